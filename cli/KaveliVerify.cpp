/*
 * Turns the command line into one verification run and its exit status. parseVerifyArguments fills
 * VerifyArguments or throws; runVerify then builds the trust store, reads and parses the evidence,
 * hands both to session::verifyEvidence and writes the verdicts as JSON to `out`, with messages on
 * standard error. That order decides the status when both inputs are bad: an unusable CSCA source
 * is reported before an unreadable evidence file. The helpers signal trouble by exception, and
 * runVerify maps each kind to its status, while errors of the parser go to its caller.
 */
#include "cli/KaveliVerify.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include "security/TrustStore.h"
#include "session/Evidence.h"

namespace kaveli::cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* PROGRAM = "kaveli-verify";

// Returns `code` unchanged, so that a caller can report and leave in one statement.
int failed(int code, const std::string& message) {
    std::cerr << PROGRAM << ": " << message << std::endl;
    return code;
}

/// At most `limit` bytes of `in`; none when there are more.
std::optional<std::string> readAtMost(std::istream& in, std::size_t limit) {
    // One byte more than allowed is asked for, so that too long a text is noticed without reading
    // all of it. With a limit of 4, a 4-byte input gives a count of 4 and passes; a longer one
    // gives 5 and is refused.
    std::string text(limit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A short input sets the stream's fail bit, which is normal here, so the count and not the
    // stream state says how much was read.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > limit) return std::nullopt;
    return text;
}

std::string evidenceText(const fs::path& path) {
    const std::size_t limit = session::Evidence::MAX_TEXT_BYTES;
    std::optional<std::string> text;
    // A file that is really named "-" has to be given as "./-".
    if (path == "-") {
        text = readAtMost(std::cin, limit);
    } else {
        std::ifstream in(path, std::ios::binary);
        // Thrown as EvidenceException so that a missing file ends in the same status as a text
        // that is no evidence.
        if (!in) throw session::EvidenceException("cannot open " + path.string());
        text = readAtMost(in, limit);
    }
    if (!text) {
        throw session::EvidenceException(path.string() + " is longer than " +
                                         std::to_string(limit) + " bytes");
    }
    return *text;
}

/// The CSCAs and CRLs the arguments name; none without --csca and --master-list.
std::unique_ptr<security::TrustStore> trustOf(const VerifyArguments& a) {
    // The null pointer reaches VerifyOptions::trust as it is. It means that no trust source was
    // asked for, unlike a store that was asked for and stayed empty, which is refused below.
    if (!a.csca && !a.masterList) return nullptr;
    auto store = std::make_unique<security::TrustStore>();
    // A skipped file costs a message, not the run; the count at the end catches the case where
    // nothing usable was left.
    const security::SkippedFile skipped = [](const std::string& file, const std::string& reason) {
        std::cerr << PROGRAM << ": skipped " << file << ": " << reason << "\n";
    };
    try {
        if (a.csca) store->addCscaDirectory(*a.csca, skipped);
        if (a.masterList) {
            std::ifstream in(*a.masterList, std::ios::binary);
            // Thrown inside the try so that the handler below gives it the same prefix as the
            // store's own errors.
            if (!in) throw security::TrustStoreException("cannot open the file");
            const Bytes data((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            store->addMasterList(data);
        }
        if (a.crl) store->addCrlDirectory(*a.crl, skipped);
    } catch (const security::TrustStoreException& e) {
        throw VerifyUsageError(std::string("cannot use the trust store: ") + e.what());
    }
    // Going on without a CSCA would blame the evidence (status 1) for what is a wrong directory or
    // list (status 2).
    if (store->cscaCount() == 0)
        throw VerifyUsageError("no CSCA certificate could be read: every signer would fail");
    return store;
}

}  // namespace

VerifyArguments parseVerifyArguments(const std::vector<std::string>& args) {
    VerifyArguments a;
    std::optional<fs::path> evidence;
    // Moves `i` onto the value, so that the loop's own step then passes over it. `option` was
    // bound before that and still names the option in the messages.
    const auto path = [&](std::optional<fs::path>& slot, std::size_t& i) {
        const std::string& option = args[i];
        if (i + 1 >= args.size()) throw VerifyUsageError(option + " needs a value");
        if (slot) throw VerifyUsageError(option + " is given twice");
        slot = args[++i];
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Arguments are judged from left to right: "--help --bogus" shows the help, "--bogus
        // --help" is an error. `evidence` stays empty here, so runVerify has to look at `help`
        // first.
        if (arg == "--help" || arg == "-h") {
            a.help = true;
            return a;
        }
        if (arg == "--csca") {
            path(a.csca, i);
        } else if (arg == "--master-list") {
            path(a.masterList, i);
        } else if (arg == "--crl") {
            path(a.crl, i);
        } else if (arg == "--challenge") {
            if (i + 1 >= args.size()) throw VerifyUsageError("--challenge needs a value");
            if (a.challenge) throw VerifyUsageError("--challenge is given twice");
            a.challenge = session::parseChallenge(args[++i]);
            if (!a.challenge) throw VerifyUsageError("--challenge takes 16 hex digits (8 bytes)");
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw VerifyUsageError("unknown option " + arg);
        } else {
            if (evidence) throw VerifyUsageError("give one evidence file");
            evidence = arg;
        }
    }
    if (!evidence) throw VerifyUsageError("give the evidence file (- for standard input)");
    // trustOf loads CRLs only into a store that a CSCA source made it create; without this check
    // --crl alone would be ignored in silence.
    if (a.crl && !a.csca && !a.masterList)
        throw VerifyUsageError("--crl goes with --csca or --master-list");
    a.evidence = *evidence;
    return a;
}

// The exit list in this text repeats VerifyExit by hand, so the two have to change together.
const char* verifyHelpText() {
    return R"(usage: kaveli-verify EVIDENCE.json [--csca DIR] [--master-list FILE] [--crl DIR]
                     [--challenge HEX]

Checks the evidence of a card read (the "evidence" of POST
/api/kaveli/getEvidence, or that whole answer; - reads standard input) and
prints each check's verdict and the decoded data as JSON:

  sodSignature          EF.SOD's CMS signature, with the certificate its SignerInfo names
  signerCertificate     that certificate up to a trusted CSCA (with --csca or --master-list)
  dataGroupHashes       every data group against its hash in EF.SOD
  comMatchesDataGroups  EF.COM's list, the data groups present and EF.SOD's list agree
  activeAuthentication  the chip's signature of the challenge with DG15's key

  --csca DIR           CSCA certificates (DER or PEM), every file of DIR
  --master-list FILE   an ICAO CSCA Master List (its own signature is checked)
  --crl DIR            CRLs (DER or PEM) of those CSCAs
  --challenge HEX      the 8-byte challenge your server gave the read (16 hex
                       digits): the chip must have signed exactly this one

Without --csca and --master-list the signer is "not checked" (a re-signed
EF.SOD passes every other check); without --challenge the signature is
checked against the evidence's own challenge, which proves no freshness.

Exit status:
  0  every check asked for holds
  1  a check failed: the evidence is not what it claims
  2  the command line is wrong, or the CSCA sources are unusable
  3  the file cannot be read or is no evidence
  4  --challenge given, but the read was made without a challenge
  5  --challenge given, but the card has no Active Authentication key (no DG15)
)";
}

int verifyExitStatus(const session::EvidenceVerification& verification) {
    // An empty list of checks counts as a failure, so that a run which checked nothing cannot end
    // with 0.
    bool failedCheck = verification.checks.empty();
    int status = VERIFY_OK;
    for (const session::CheckResult& c : verification.checks) {
        if (c.outcome == session::CheckOutcome::failed) failedCheck = true;
        // The two special outcomes matter only for a check that does not hold. If both occur, the
        // later one in the list sets `status`; a failed check overrides either, so noChallenge
        // followed by failed gives 1, not 4.
        if (!c.holds() && c.outcome == session::CheckOutcome::noChallenge)
            status = VERIFY_NO_CHALLENGE;
        if (!c.holds() && c.outcome == session::CheckOutcome::notAvailable) status = VERIFY_NO_AA;
    }
    return failedCheck ? VERIFY_FAILED : status;
}

int runVerify(const VerifyArguments& arguments, std::FILE* out) {
    if (arguments.help) {
        std::fputs(verifyHelpText(), out);
        return VERIFY_OK;
    }
    // Declared outside the try because `options` below borrows the raw pointer: the store has to
    // live until verifyEvidence has returned.
    std::unique_ptr<security::TrustStore> trust;
    try {
        trust = trustOf(arguments);
    } catch (const VerifyUsageError& e) {
        return failed(VERIFY_USAGE, e.what());
    }
    session::Evidence evidence;
    try {
        evidence = session::Evidence::fromJson(evidenceText(arguments.evidence));
    } catch (const session::EvidenceException& e) {
        return failed(VERIFY_UNREADABLE, e.what());
    }

    session::VerifyOptions options;
    options.trust = trust.get();
    options.challenge = arguments.challenge;
    const session::EvidenceVerification verification = session::verifyEvidence(evidence, options);
    // Text outside ASCII is written as UTF-8. Bytes that are not valid UTF-8 become the
    // replacement character; with the default handler dump() would throw and no report would
    // appear.
    const std::string json = verification.toJson().dump(
                                 2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                             "\n";
    std::fwrite(json.data(), 1, json.size(), out);
    // Flushed before the messages, so that the report comes first when both streams end in the
    // same place.
    std::fflush(out);

    for (const session::CheckResult& c : verification.checks) {
        // Each check that did not pass is named, those that were not carried out included, so a
        // message here does not by itself mean status 1.
        if (c.outcome == session::CheckOutcome::passed) continue;
        std::cerr << PROGRAM << ": " << c.name << " " << session::outcomeText(c.outcome)
                  << (c.reason.empty() ? "" : ": " + c.reason) << "\n";
    }
    return verifyExitStatus(verification);
}

}  // namespace kaveli::cli
