// kaveli-read: a command-line card reader for support staff; see --help and
// the README ("kaveli-read").

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "access/SecretBytes.h"
#include "cli/KaveliRead.h"
#include "cli/Options.h"

namespace {

/// A secret given as "-": the whole of standard input (blanks and line
/// breaks are dropped by the parser).
std::string readStandardInput() {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

/// Blanks the values of --can and --mrz in the process's own argument
/// strings, which the process list shows.
void blankSecrets(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--can") == 0 || std::strcmp(argv[i], "--mrz") == 0) {
            std::memset(argv[i + 1], 'x', std::strlen(argv[i + 1]));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kaveli::cli;
    std::vector<std::string> args(argv + 1, argv + argc);
    blankSecrets(argc, argv);

    // The face and the dump hold personal data: owner only.
    ::umask(077);
    // The JSON owns standard output; anything the card library prints goes to
    // standard error instead.
    std::FILE* out = ::fdopen(::dup(STDOUT_FILENO), "w");
    if (out == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("kaveli-read");
        return EXIT_OUTPUT_FAILED;
    }

    int status = EXIT_USAGE;
    try {
        const Options options = parseOptions(args, readStandardInput);
        for (std::string& arg : args) kaveli::access::wipe(arg);
        status = run(options, out);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "kaveli-read: %s\n(kaveli-read --help shows the usage)\n", e.what());
        status = EXIT_USAGE;
    }
    if (std::fclose(out) != 0 && status == EXIT_OK) status = EXIT_OUTPUT_FAILED;
    return status;
}
