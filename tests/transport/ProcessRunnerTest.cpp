/*
 * Tests runProgram with real child processes and PrivateTempDir on the real file system. The
 * children are short sh scripts whose output, error text and exit status reveal what was passed in
 * and what was collected. The directory tests read permissions with stat and check which paths
 * still exist after destruction or a move.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "transport/ProcessRunner.h"

namespace kaveli {
namespace {

namespace fs = std::filesystem;

// Copies by range, so zero bytes and the full length are kept.
std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The argument after the script becomes $0, so "two words" is $1; it arrives as one piece because
// the arguments are not split at spaces.
TEST(RunProgram, ChildGetsArgumentsEnvironmentDirectoryAndEmptyInput) {
    const PrivateTempDir dir;
    // `cat` would wait forever if standard input were inherited from a terminal.
    const ProgramResult r = runProgram(
        "sh",
        {"-c", "printf '%s|%s|' \"$1\" \"$KAVELI_PROBE\"; pwd; cat; echo oops >&2; exit 3", "sh",
         "two words"},
        dir.path(), {{"KAVELI_PROBE", "on"}});
    // canonical resolves symbolic links in the temporary path, since pwd may print the resolved
    // form.
    EXPECT_EQ(text(r.out), "two words|on|" + fs::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(r.outText(), text(r.out));
    EXPECT_EQ(r.err, "oops\n");
    EXPECT_EQ(r.status, 3);
}

// 200000 bytes exceed the usual Linux pipe capacity of 65536, so a runner that drained one stream
// before the other would block together with the child. The last 1000 bytes make 201000 on
// standard output.
TEST(RunProgram, BothPipesFullAtOnce_NothingLostNoDeadlock) {
    const ProgramResult r = runProgram(
        "sh", {"-c",
               "head -c 200000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2; "
               "head -c 1000 /dev/zero | tr '\\0' o"});
    EXPECT_EQ(text(r.out), std::string(201000, 'o'));
    EXPECT_EQ(r.err, std::string(200000, 'e'));
    EXPECT_EQ(r.status, 0);
}

// $$ is the shell's own process id. A killed process has no exit code, and -1 lies outside the
// range 0 to 255 of real ones.
TEST(RunProgram, KilledBySignal_NoExitStatus) {
    EXPECT_EQ(runProgram("sh", {"-c", "kill -9 $$"}).status, -1);
}

TEST(RunProgram, MissingProgram_SystemError) {
    EXPECT_THROW(runProgram("kaveli-no-such-program", {}), std::system_error);
}

TEST(PrivateTempDir, OwnerOnlyAndRemovedWithItsContent) {
    fs::path where;
    {
        const PrivateTempDir dir("kaveli-test-");
        where = dir.path();
        EXPECT_EQ(where.parent_path(), fs::temp_directory_path());
        EXPECT_EQ(where.filename().string().rfind("kaveli-test-", 0), 0u);
        struct stat info {};
        ASSERT_EQ(::stat(where.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);

        // The zero byte in the middle shows that content is treated as binary and not cut at a
        // terminator.
        dir.write("key.pem", Bytes{'k', 0, 'y'});
        EXPECT_EQ(dir.read("key.pem"), (Bytes{'k', 0, 'y'}));
        ASSERT_EQ(::stat((where / "key.pem").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // A filled subdirectory makes sure that removal is recursive.
        fs::create_directory(where / "sub");
        std::ofstream(where / "sub" / "f") << "x";
        EXPECT_THROW(dir.read("absent"), std::system_error);
    }
    EXPECT_FALSE(fs::exists(where));
}

// After a move the source has an empty path and no longer owns the directory. Move assignment
// first removes the directory that the target held.
TEST(PrivateTempDir, MoveHandsOverTheDirectory) {
    PrivateTempDir first;
    const fs::path where = first.path();
    PrivateTempDir second(std::move(first));
    EXPECT_TRUE(first.path().empty());  // NOLINT(bugprone-use-after-move): checked on purpose
    EXPECT_EQ(second.path(), where);

    PrivateTempDir third;
    const fs::path replaced = third.path();
    third = std::move(second);
    EXPECT_FALSE(fs::exists(replaced));
    EXPECT_EQ(third.path(), where);
    EXPECT_TRUE(fs::is_directory(where));
}

}  // namespace
}  // namespace kaveli
