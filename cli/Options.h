#pragma once
// The command line of kaveli-read.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kaveli::cli {

enum class Mode { Help, List, Read, Replay };

/// The exit status of kaveli-read (listed in --help and the README).
enum ExitCode : int {
    EXIT_OK = 0,              // done; every check true
    EXIT_OUTPUT_FAILED = 1,   // an output file (--face, --dump) could not be written
    EXIT_USAGE = 2,           // the command line is wrong
    EXIT_NO_CARD = 3,         // no PC/SC service, no such reader, or no card within --wait
    EXIT_ACCESS_REFUSED = 4,  // the card refused the CAN or MRZ
    EXIT_READ_FAILED = 5,     // the read or the replay failed; no JSON
    EXIT_CHECK_FAILED = 6,    // JSON written, but a check is not true
};

/// A command line that cannot be run; what() says why without quoting a secret.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The largest --wait and --retry accepted.
inline constexpr double MAX_WAIT_SECONDS = 600;
inline constexpr int MAX_RETRY = 10;

struct Options {
    Options() = default;
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    Options(Options&&) = default;
    Options& operator=(Options&&) = default;
    /// Wipes the secrets.
    ~Options();

    Mode mode = Mode::Help;
    /// The 12-character card number the reading sequence takes (a 6-digit
    /// CAN is given six leading zeros: the session uses the last six). Secret.
    std::optional<std::string> cardNumber;
    /// The MRZ without line breaks, its check digits verified. Secret.
    std::optional<std::string> mrz;
    /// A reader name as listed, or its position in the list.
    std::optional<std::string> reader;
    double waitSeconds = 5;
    int retry = 2;
    bool trace = false;
    std::optional<std::filesystem::path> face;
    std::optional<std::filesystem::path> dump;
    std::optional<std::filesystem::path> replay;
    std::optional<std::filesystem::path> csca;
};

/// Reads the secret given as "-" (one line, or all of standard input).
using SecretSource = std::function<std::string()>;

/// Parses the arguments after the program name; "--can -" and "--mrz -" take
/// the value from `readStdin`. Throws UsageError.
Options parseOptions(const std::vector<std::string>& args, const SecretSource& readStdin);

/// The --help text.
const char* helpText();

}  // namespace kaveli::cli
