// kaveli-verify: checks the evidence of a card read; see --help and
// docs/evidence.md.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/KaveliVerify.h"

int main(int argc, char** argv) {
    using namespace kaveli::cli;
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The JSON owns standard output; anything the card library prints goes to
    // standard error instead.
    std::FILE* out = ::fdopen(::dup(STDOUT_FILENO), "w");
    if (out == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("kaveli-verify");
        return VERIFY_USAGE;
    }
    int status = VERIFY_USAGE;
    try {
        status = runVerify(parseVerifyArguments(args), out);
    } catch (const VerifyUsageError& e) {
        std::fprintf(stderr, "kaveli-verify: %s\n(kaveli-verify --help shows the usage)\n",
                     e.what());
    }
    if (std::fclose(out) != 0 && status == VERIFY_OK) status = VERIFY_USAGE;
    return status;
}
