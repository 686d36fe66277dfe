#pragma once
// The verifier of a read's evidence, away from the counter: Passive
// Authentication again from the bytes (EF.SOD's signature, its signer up to
// a trusted CSCA, every data group's hash), EF.COM against the data groups,
// the chip's Active Authentication signature of the verifier's challenge,
// and the personal data decoded as the service answers it. kaveli-verify
// and the service run this same code.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "security/TrustStore.h"
#include "session/CCCDRecords.h"
#include "session/Evidence.h"
#include "transport/Bytes.h"

namespace kaveli::session {

/// How one check came out. Only `passed` is a pass; the other outcomes
/// besides `failed` say why a check could not be made.
enum class CheckOutcome {
    passed,
    failed,
    /// No trust store was given: the signer's chain was not checked.
    notChecked,
    /// The card has no Active Authentication key (EF.SOD hashes no DG15).
    notAvailable,
    /// The read was made without a challenge: no signature to check.
    noChallenge,
};

/// "passed", "failed", "not checked", "not available", "no challenge".
std::string_view outcomeText(CheckOutcome outcome);

struct CheckResult {
    /// "sodSignature", "signerCertificate", "dataGroupHashes",
    /// "comMatchesDataGroups", "activeAuthentication".
    std::string name;
    /// The standard the check comes from.
    std::string standard;
    CheckOutcome outcome = CheckOutcome::failed;
    /// Whether the caller asked for it: an asked check holds only when passed.
    bool asked = true;
    /// Why, when not passed.
    std::string reason;
    /// What the check found (per data group results, the challenge...).
    nlohmann::ordered_json detail = nlohmann::ordered_json::object();

    bool holds() const {
        return outcome == CheckOutcome::passed || (!asked && outcome != CheckOutcome::failed);
    }
};

/// What the verifier found: every check in order, and the decoded data.
struct EvidenceVerification {
    std::vector<CheckResult> checks;
    /// DG13 and the DG2 face as the service answers them (null where a file
    /// is absent or does not decode). Trust them only when verified().
    CCCCDPersonalInfor cccdPersonalInfor;
    /// The MRZ of DG1 ("text") and the fields its decoder splits out, as
    /// text; empty without a DG1 that decodes.
    std::vector<std::pair<std::string, std::string>> mrz;
    /// What the reading side says of the read: its word only, nothing here
    /// can check it.
    struct Read {
        std::string readAt;
        std::string reader;
        std::optional<Evidence::Protocol> pace;
        std::optional<Evidence::Protocol> chipAuthentication;
    } read;

    /// Every check asked for holds, and none failed.
    bool verified() const;
    /// The check named `name`; null when there is none.
    const CheckResult* check(std::string_view name) const;
    /// {"verified", "checks": {name: {"outcome", "asked", "standard", "reason"?,
    /// detail...}}, "cccdPersonalInfor", "mrz", "read"}.
    nlohmann::ordered_json toJson() const;
};

struct VerifyOptions {
    /// The CSCAs (and CRLs) to chain the Document Signer to; none: the
    /// signer is not checked (notChecked, not asked).
    const security::TrustStore* trust = nullptr;
    /// The challenge the verifier chose for the read; none: the signature,
    /// if any, is checked against the evidence's own challenge and freshness
    /// is not asked.
    std::optional<Bytes> challenge;
};

/// Runs every check on `evidence`. Never throws for what the evidence holds:
/// a file that cannot be used fails its check with the reason.
EvidenceVerification verifyEvidence(const Evidence& evidence, const VerifyOptions& options = {});

}  // namespace kaveli::session
