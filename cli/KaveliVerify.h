#pragma once
// kaveli-verify: checks the evidence of a read (getEvidence) away from the
// counter with the library's verifier, and prints each check's verdict and
// the decoded data as JSON.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "session/EvidenceVerifier.h"
#include "transport/Bytes.h"

namespace kaveli::cli {

/// The exit status of kaveli-verify (listed in --help and docs/evidence.md).
enum VerifyExit : int {
    VERIFY_OK = 0,            // every check asked for holds
    VERIFY_FAILED = 1,        // a check failed: the evidence is not what it claims
    VERIFY_USAGE = 2,         // the command line is wrong, or a CSCA source is unusable
    VERIFY_UNREADABLE = 3,    // the file cannot be read or is no evidence
    VERIFY_NO_CHALLENGE = 4,  // --challenge given, but the read was made without one
    VERIFY_NO_AA = 5,         // --challenge given, but the card has no Active Authentication key
};

/// A command line that cannot be run.
class VerifyUsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct VerifyArguments {
    bool help = false;
    /// The evidence file; "-" reads standard input.
    std::filesystem::path evidence;
    std::optional<std::filesystem::path> csca;
    std::optional<std::filesystem::path> masterList;
    std::optional<std::filesystem::path> crl;
    std::optional<Bytes> challenge;
};

/// Parses the arguments after the program name; throws VerifyUsageError.
VerifyArguments parseVerifyArguments(const std::vector<std::string>& args);

/// The --help text.
const char* verifyHelpText();

/// The exit status of a verification: a failed check first, then a
/// challenge asked for that the read cannot answer.
int verifyExitStatus(const session::EvidenceVerification& verification);

/// Verifies: the report on `out`, messages on standard error. Returns the
/// exit status.
int runVerify(const VerifyArguments& arguments, std::FILE* out);

}  // namespace kaveli::cli
