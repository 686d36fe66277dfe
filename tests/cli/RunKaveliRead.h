/*
 * Starts the program with posix_spawn, its three standard streams bound to files in a private
 * temporary directory, waits for it to end and hands back the exit status and both outputs. With
 * files instead of pipes, a long output cannot block the child while the parent waits.
 */
#pragma once
// Runs the kaveli-read program of this build, as the end-to-end tests do.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "ServiceProcess.h"
#include "transport/ProcessRunner.h"

extern char** environ;

namespace kaveli::test {

struct Ran {
    // Stays -1 if the program could not be started or was ended by a signal.
    int status = -1;
    std::string out;
    std::string err;
};

/// Runs kaveli-read with `input` on its standard input.
inline Ran kaveliRead(const std::vector<std::string>& args, const std::string& input = "") {
    const PrivateTempDir io;
    // The temporary stream closes here, so the input is complete before the child opens it.
    std::ofstream(io.path() / "in") << input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (io.path() / "in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (io.path() / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (io.path() / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv{KAVELI_READ_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers lead into argv, which must not change until the spawn.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = -1;
    Ran ran;
    if (posix_spawn(&pid, KAVELI_READ_PATH, &actions, nullptr, cargv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ran.out = readWholeFile(io.path() / "out");
    ran.err = readWholeFile(io.path() / "err");
    return ran;
}

}  // namespace kaveli::test
