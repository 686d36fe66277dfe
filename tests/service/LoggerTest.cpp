/*
 * Checks how log text is quoted and escaped, how level names map to spdlog levels, and how lines
 * reach a file that rotates and may have several writers. The sink tests write through spdlog
 * loggers into a temporary directory, then read the files back and compare names, sizes and lines.
 * The tests with several writers search the joined contents of that directory, so a line is found
 * wherever rotation has moved it. LineFold is first driven alone with made-up times, then inside a
 * whole Logger in real time, where a summary has to appear without a further line.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "service/Config.h"
#include "service/Logger.h"
#include "transport/ProcessRunner.h"

namespace kaveli::service {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, which lets the flood test poll a log that
// may not exist yet.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Single quotes are the default; double quotes are chosen only when the text holds a single quote
// and no double one. With both present, single quotes stay and the inner one gets a backslash.
// Printable UTF-8 passes unchanged, while the no-break space, the zero-width space and a byte that
// is not valid UTF-8 become escapes.
TEST(Logger, QuoteText_SpecialCharacters_EscapedAsInBracketedForm) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"getSOD : Thành công", "'getSOD : Thành công'"},
        {"it's", "\"it's\""},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"a\\b", "'a\\\\b'"},
        {"l1\nl2\r\t", "'l1\\nl2\\r\\t'"},
        {std::string("\x01\x7f", 2), "'\\x01\\x7f'"},
        {"\xC2\xA0nbsp\xE2\x80\x8Bzw", "'\\xa0nbsp\\u200bzw'"},
        {"\xF0\x9F\x98\x80", "'\xF0\x9F\x98\x80'"},
        {"bad\xFF", "'bad\\xff'"},
        {"", "''"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteText(c.text), c.quoted) << c.text;
    // The trailing comma belongs to the expected form: one quoted item inside brackets.
    EXPECT_EQ(bracketed("getSOD : Thành công"), "('getSOD : Thành công',)");
}

// The limit counts bytes, not characters: "aà" is two characters but three bytes, so a limit of 2
// cuts it. The three dots come on top of the limit and are added only when something was cut.
// Backslashes and quotes stay as they are, unlike in quoteText.
TEST(Logger, EscapeControls_NoControlCharacterLeftAndCutAtACharacter) {
    const struct {
        std::string text;
        std::size_t max;
        std::string escaped;
    } cases[] = {
        {"a\nb\rc\td", 100, "a\\nb\\rc\\td"},
        {"\x1b[2J\x7f\x01", 100, "\\x1b[2J\\x7f\\x01"},
        {"Thành công \\ 'x'", 100, "Thành công \\ 'x'"},
        {"abcdef", 3, "abc..."},
        {"aà", 2, "a..."},  // the cut does not split the two bytes of "à"
        {"aàb", 3, "aà..."},
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeControls(c.text, c.max), c.escaped) << c.text;
}

// Matching is exact in case and spacing, so "debug" and " DEBUG" select error, and so does "INFO".
TEST(Logger, LevelFromName_AnyOtherThanExactDebugOrWarning_SelectsError) {
    EXPECT_EQ(levelFromName("DEBUG"), spdlog::level::debug);
    EXPECT_EQ(levelFromName("WARNING"), spdlog::level::warn);
    for (const char* other : {"INFO", "debug", "Warning", "ERROR", "", " DEBUG"}) {
        EXPECT_EQ(levelFromName(other), spdlog::level::err) << other;
    }
}

TEST(RotatingFileSink, LimitReached_RotatesBeforeNextLineBackupsInOrder) {
    const PrivateTempDir dir("kaveli-log-");
    const fs::path log = dir.path() / "k.log";
    auto sink = std::make_shared<RotatingFileSink>(log, 100, 3);
    spdlog::logger logger("t", sink);
    logger.set_level(spdlog::level::debug);
    // Each line is 23 + 3 + 5 + 3 + 30 + 1 bytes: two lines pass the limit, so
    // every file holds two lines and the third starts a new one.
    for (int i = 0; i < 9; ++i) logger.error("line {:02} {}", i, std::string(22, 'x'));

    // Lines 0-1 were dropped with the fourth rotation (three backups kept).
    EXPECT_FALSE(fs::exists(dir.path() / "k.log.4"));
    const std::pair<fs::path, std::string> expected[] = {{dir.path() / "k.log.3", "line 02"},
                                                         {dir.path() / "k.log.2", "line 04"},
                                                         {dir.path() / "k.log.1", "line 06"},
                                                         {log, "line 08"}};
    for (const auto& [file, first] : expected) {
        const std::string text = readFile(file);
        // The message starts after the 23-byte time, a 3-byte separator, the 5-byte level and
        // another separator: 23 + 3 + 5 + 3 = 34. A match at that offset also proves that the line
        // is the first in its file.
        EXPECT_EQ(text.find(first), 34u) << file << "\n" << text;
    }
    static const std::regex line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| ERROR \| line \d\d x{22}\n)");
    std::istringstream lines(readFile(dir.path() / "k.log.2"));
    int count = 0;
    // getline strips the newline that the pattern expects, so it is put back before matching.
    for (std::string text; std::getline(lines, text); ++count)
        EXPECT_TRUE(std::regex_match(text + "\n", line)) << text;
    EXPECT_EQ(count, 2);
}

TEST(RotatingFileSink, TwoWritersOneFile_NoLineLostOrDuplicated) {
    // Two sinks stand for two processes: separate descriptors and locks.
    const PrivateTempDir dir("kaveli-log-");
    const fs::path log = dir.path() / "k.log";
    // A line takes 39 bytes, so a file fills after 13 lines (507 bytes) and 200 lines make about
    // 15 backups. The allowance of 1000 keeps any from being dropped, which would look like a lost
    // line.
    spdlog::logger a("a", std::make_shared<RotatingFileSink>(log, 500, 1000));
    spdlog::logger b("b", std::make_shared<RotatingFileSink>(log, 500, 1000));
    for (int i = 0; i < 100; ++i) {
        a.error("a{:03}", i);
        b.error("b{:03}", i);
    }
    std::string all;
    for (const auto& entry : fs::directory_iterator(dir.path())) all += readFile(entry.path());
    for (int i = 0; i < 100; ++i) {
        for (const char* who : {"a", "b"}) {
            char tag[16];
            // The separator in front and the newline behind make the tag match a whole message,
            // not a part of one.
            std::snprintf(tag, sizeof tag, "| %s%03d\n", who, i);
            const auto first = all.find(tag);
            // This has to stop the test on a miss: npos + 1 wraps to 0, and the search for a
            // duplicate would start over from the beginning.
            ASSERT_NE(first, std::string::npos) << tag;
            EXPECT_EQ(all.find(tag, first + 1), std::string::npos) << tag;
        }
    }
    // Each file was rotated once it had reached the limit, never earlier.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path() != log) {
            EXPECT_GE(fs::file_size(entry.path()), 500u) << entry.path();
        }
    }
}

TEST(RotatingFileSink, ThreeProcessesOneFile_NoLineLostOrDuplicatedEveryBackupFull) {
    const PrivateTempDir dir("kaveli-log-");
    const fs::path log = dir.path() / "k.log";
    constexpr int kLines = 300;
    std::vector<pid_t> writers;
    for (char who : {'a', 'b', 'c'}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The sink is opened after the fork, so each child has its own descriptor. The child
            // leaves through _exit, which runs no destructors and keeps it out of the rest of the
            // loop and the test runner; its lines count only if the sink has already handed them
            // to the system.
            spdlog::logger logger("w", std::make_shared<RotatingFileSink>(log, 2000, 1000));
            for (int i = 0; i < kLines; ++i) logger.error("{}{:03}", who, i);
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    // The files are read only after all writers have ended, as a rotation during the directory
    // walk could hide or repeat a file.
    for (const pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string all;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        all += readFile(entry.path());
        ++files;
        if (entry.path() != log) {
            EXPECT_GE(fs::file_size(entry.path()), 2000u) << entry.path();
        }
    }
    // Backups stay contiguous: k.log.1 ... k.log.(files - 1).
    for (std::size_t n = 1; n < files; ++n)
        EXPECT_TRUE(fs::exists(log.string() + "." + std::to_string(n))) << n;
    for (char who : {'a', 'b', 'c'}) {
        for (int i = 0; i < kLines; ++i) {
            char tag[16];
            std::snprintf(tag, sizeof tag, "| %c%03d\n", who, i);
            const auto first = all.find(tag);
            ASSERT_NE(first, std::string::npos) << tag;
            EXPECT_EQ(all.find(tag, first + 1), std::string::npos) << tag;
        }
    }
}

TEST(LineFold, BurstsOfOneText_FoldedBeyondTheRateAndSummedUpOncePerInterval) {
    using Clock = LineFold::Clock;
    // Time is passed in by the caller, so the intervals are tested to the millisecond without
    // sleeping.
    const Clock::time_point t0{};
    const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    LineFold fold;
    std::vector<std::string> due;
    // 25 lines of one text in its first second: 20 written, 5 folded; another
    // text is not held back by it.
    int written = 0;
    // admit returns whether the line is to be written now; summaries of ended intervals are
    // appended to due.
    for (int i = 0; i < 25; ++i) written += fold.admit("box : no box", at(i * 10), due) ? 1 : 0;
    EXPECT_EQ(written, 20);
    EXPECT_TRUE(fold.admit("other", at(300), due));
    EXPECT_TRUE(due.empty());
    EXPECT_EQ(fold.nextEnd(), at(1000));
    EXPECT_TRUE(fold.expire(at(999)).empty());
    // The interval ends: one summary line, then a fresh interval.
    EXPECT_EQ(fold.expire(at(1000)), std::vector<std::string>{"box : no box … repeated 5 times"});
    // "other" came less than a second earlier but had nothing folded, so it leaves no end to wait
    // for.
    EXPECT_FALSE(fold.nextEnd());
    // 20 of these 21 are written and one is folded, in an interval that starts at 1100 ms and is
    // over by 2200 ms.
    for (int i = 0; i < 21; ++i) fold.admit("box : no box", at(1100 + i), due);
    // A line of the next interval brings the summary of the last one first.
    EXPECT_TRUE(fold.admit("box : no box", at(2200), due));
    EXPECT_EQ(due, std::vector<std::string>{"box : no box … repeated 1 times"});

    // At the rate normal use reaches, every line is written and none is summed up.
    LineFold steady;
    due.clear();
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(steady.admit("steady", at(i * 50), due)) << i;
    EXPECT_TRUE(due.empty());
    EXPECT_TRUE(steady.expire(at(100000)).empty());
    // More texts than followed at once are all written.
    LineFold many;
    for (std::size_t i = 0; i < LineFold::kMaxTexts + 50; ++i)
        EXPECT_TRUE(many.admit("text " + std::to_string(i), at(1), due));
}

TEST(Logger, FloodOfOneErrorLine_FoldedAndSummedUpWithoutAnotherLine) {
    const PrivateTempDir dir("kaveli-log-");
    Config cfg;
    cfg.logPath = (dir.path() / "k.log").string();
    cfg.logLevel = "DEBUG";
    {
        // The inner block destroys the logger before the totals are taken, so nothing is written
        // while they are counted.
        Logger logger(cfg);
        for (int i = 0; i < 1000; ++i) logger.log("getSerialNumber : no box");
        // The summary comes when the second ends, with no line to bring it.
        for (int i = 0; i < 60 && readFile(cfg.logPath).find("repeated") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::istringstream lines(readFile(cfg.logPath));
    std::size_t plain = 0;
    std::size_t folded = 0;
    static const std::regex summary(
        R"(.* \| ERROR \| getSerialNumber : no box … repeated (\d+) times)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, summary)) {
            folded += std::stoul(m[1]);
        } else {
            EXPECT_NE(line.find(" | ERROR | getSerialNumber : no box"), std::string::npos) << line;
            ++plain;
        }
    }
    EXPECT_LE(plain, 3 * LineFold::kLinesPerInterval);  // the burst may straddle seconds
    // Each logged line is either written or counted in a summary. If the burst fits in one second,
    // that is 20 plain lines and "repeated 980 times".
    EXPECT_EQ(plain + folded, 1000u);
}

}  // namespace
}  // namespace kaveli::service
