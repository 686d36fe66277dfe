/*
 * Checks the evidence of one read without the card and collects the outcome of each check together
 * with the personal data found in the files. verifyEvidence builds a Verifier, which decodes
 * EF.SOD and the data groups, and run() then makes the checks in a fixed order. The order matters
 * because they share state: the signature check decides whether the hashes count, and the hash
 * check leaves the results and the signed list that the EF.COM and Active Authentication checks
 * rely on. A failed check does not stop the later ones, so the result explains every outcome.
 * toJson() writes that result as the answer.
 */
#include "session/EvidenceVerifier.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "lds/BerTlv.h"
#include "lds/DataGroup.h"
#include "lds/Identifiers.h"
#include "security/ActiveAuthentication.h"
#include "security/DataGroupAccess.h"
#include "security/OpenSSL.h"
#include "security/PassiveAuthentication.h"
#include "security/ProtocolSelection.h"
#include "session/DataGroupBody.h"
#include "session/DataGroupCommon.h"
#include "session/EPassport.h"
#include "session/ReadCCCD.h"
#include "transport/Hex.h"

namespace kaveli::session {

namespace {

using Json = nlohmann::ordered_json;
using DataGroupPtr = std::shared_ptr<lds::DataGroup>;

// The checks in the order they run, with the standards they come from.
constexpr const char* SOD_SIGNATURE = "sodSignature";
// These names become the keys under "checks" in toJson() and are what
// EvidenceVerification::check() looks up, so changing one changes the output format.
constexpr const char* SIGNER_CERTIFICATE = "signerCertificate";
constexpr const char* DATA_GROUP_HASHES = "dataGroupHashes";
constexpr const char* COM_MATCHES = "comMatchesDataGroups";
constexpr const char* ACTIVE_AUTHENTICATION = "activeAuthentication";

constexpr const char* SOD_SIGNATURE_STANDARD =
    "RFC 5652 (CMS SignedData, 5.4 and 5.6); ICAO Doc 9303-10 (EF.SOD); ICAO Doc 9303-11 (Passive "
    "Authentication)";
constexpr const char* SIGNER_CERTIFICATE_STANDARD =
    "RFC 5280 (6, path validation; 6.3, CRLs); ICAO Doc 9303-12 (CSCA and Document Signer "
    "certificates, CRLs)";
constexpr const char* DATA_GROUP_HASHES_STANDARD =
    "ICAO Doc 9303-10 (LDSSecurityObject); ICAO Doc 9303-11 (Passive Authentication)";
constexpr const char* COM_MATCHES_STANDARD = "ICAO Doc 9303-10 (EF.COM, EF.SOD)";
constexpr const char* ACTIVE_AUTHENTICATION_STANDARD =
    "ICAO Doc 9303-11 (Active Authentication); ISO/IEC 9796-2 scheme 1 (RSA); BSI TR-03111 "
    "(ECDSA, plain signature)";

// DG3 and DG4 are listed but open only after Terminal Authentication, which
// a reader with no terminal certificate cannot run: they are never read.
bool needsTerminalAuthentication(const std::string& name) {
    return name == "DG3" || name == "DG4";
}

/// The file as header and body, decoded by the library's factory (a file
/// that does not decode keeps its bytes). The evidence has checked that it
/// is one BER-TLV element.
DataGroupPtr decoded(ByteSpan bytes) {
    // The header is what the encoding has beyond the value. For 75 82 4E 20 followed by 20000
    // bytes, that is 20004 - 20000 = 4 bytes of tag and length. Bytes that are no TLV element
    // throw from here.
    lds::TlvReader reader(bytes);
    const lds::TlvElement element = reader.next();
    const std::size_t headerSize = element.encoded.size() - element.value.size();
    lds::DataGroupFile file(Bytes(bytes.begin(), bytes.begin() + headerSize),
                            Bytes(element.value.begin(), element.value.end()));
    return lds::DataGroupFactory::instance().create(file);
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

/// The evidence's files as the library's objects, and what the checks
/// learn on their way.
class Verifier {
  public:
    // Keeps references to both arguments, so they must outlive the object. All files are decoded
    // here, before any check runs; an exception leaves through the constructor and is met in
    // verifyEvidence.
    Verifier(const Evidence& evidence, const VerifyOptions& options)
        : evidence_(evidence),
          options_(options),
          openssl_(std::make_shared<security::OpenSSL>()),
          pa_(openssl_) {
        sod_ = decoded(evidence.sod);
        for (const Evidence::File& dg : evidence.dataGroups) {
            groups_.push_back(decoded(dg.bytes));
            // groups_ and byName_ share the same decoded objects: the first is handed to the hash
            // check as a whole, the second serves lookups by name.
            byName_[dg.name] = groups_.back();
        }
    }

    // sodSignature() must come before dataGroupHashes(), which reads signatureHolds_, and
    // dataGroupHashes() before the two checks after it, which read hashes_ and signedNames_.
    EvidenceVerification run() {
        EvidenceVerification out;
        out.checks.push_back(sodSignature());
        out.checks.push_back(signerCertificate());
        out.checks.push_back(dataGroupHashes());
        out.checks.push_back(comMatchesDataGroups());
        out.checks.push_back(activeAuthentication());
        // Runs whatever the checks found, so personal data can be filled in even when verification
        // failed. Callers have to look at verified() before relying on it.
        decodePersonalData(out);
        out.read = {evidence_.readAt, evidence_.reader, evidence_.pace,
                    evidence_.chipAuthentication};
        return out;
    }

  private:
    static CheckResult make(const char* name, const char* standard) {
        CheckResult c;
        c.name = name;
        c.standard = standard;
        return c;
    }

    static void fail(CheckResult& c, std::string reason) {
        c.outcome = CheckOutcome::failed;
        c.reason = std::move(reason);
    }

    CheckResult sodSignature() {
        CheckResult c = make(SOD_SIGNATURE, SOD_SIGNATURE_STANDARD);
        try {
            // The certificate that signed is the one the SignerInfo names.
            if (!pa_.getCertificate(*sod_)) {
                fail(c, "EF.SOD carries no certificate matching its SignerInfo");
                return c;
            }
            // Called for its exception, not its result: returning normally is taken as a signature
            // that holds. signatureHolds_ is set only after both calls, so a throw from either
            // leaves it false.
            pa_.getSODContent(*sod_);
            c.outcome = CheckOutcome::passed;
            signatureHolds_ = true;
        } catch (const std::exception& e) {
            fail(c, e.what());
        }
        return c;
    }

    CheckResult signerCertificate() {
        CheckResult c = make(SIGNER_CERTIFICATE, SIGNER_CERTIFICATE_STANDARD);
        // Without a trust store there is nothing to compare the signer with. The check is marked
        // as not asked for, which keeps it distinct from a signer that was looked at and rejected.
        if (options_.trust == nullptr) {
            c.outcome = CheckOutcome::notChecked;
            c.asked = false;
            c.reason = "no CSCA was given: a re-signed EF.SOD passes every other check";
            return c;
        }
        // Does not consult signatureHolds_: the signer's trust and the signature are reported as
        // separate outcomes.
        const security::TrustVerdict verdict = options_.trust->verifySigner(sod_->body());
        if (verdict.trusted) {
            c.outcome = CheckOutcome::passed;
        } else {
            fail(c, verdict.reason);
        }
        return c;
    }

    CheckResult dataGroupHashes() {
        CheckResult c = make(DATA_GROUP_HASHES, DATA_GROUP_HASHES_STANDARD);
        if (!signatureHolds_) {
            fail(c, "EF.SOD's signature does not verify, so its hashes say nothing");
            return c;
        }
        // With no data group, both lists below could stay empty and the check would pass without
        // having compared anything.
        if (groups_.empty()) {
            fail(c, "the evidence holds no data group");
            return c;
        }
        try {
            const security::PAResult result = pa_.executePA(*sod_, groups_);
            // Filled only after executePA returned. If that throws, hashes_ stays empty, which
            // tells the later checks that no hashes were compared.
            hashes_.emplace();
            Json map = Json::object();
            std::vector<std::string> differ;
            std::vector<std::string> unsigned_;
            for (const auto& [name, same] : result) {
                (*hashes_)[name] = same;
                map[name] = same ? Json(*same) : Json(nullptr);
                // Two questions in turn: !same asks whether EF.SOD has a hash at all, !*same
                // whether that hash differs. Either one keeps the check from passing.
                if (!same) {
                    unsigned_.push_back(name);
                } else if (!*same) {
                    differ.push_back(name);
                }
            }
            c.detail["hashAlgorithm"] = pa_.sodContent()->hashAlgorithm;
            c.detail["dataGroups"] = std::move(map);
            // Takes the whole signed list, not just the data groups in the evidence. If EF.SOD
            // hashes DG1, DG2 and DG15 but only DG1 is present, all three names are kept, so the
            // later checks can notice what was left out.
            for (const auto& [number, hash] : pa_.sodContent()->dataGroupHashValues)
                signedNames_.insert(lds::toDG(number));
            // A differing hash is named ahead of a missing one; the detail above shows both.
            if (!differ.empty()) {
                fail(c, "differs from its hash in EF.SOD: " + joined(differ));
            } else if (!unsigned_.empty()) {
                fail(c, "EF.SOD holds no hash for " + joined(unsigned_));
            } else {
                c.outcome = CheckOutcome::passed;
            }
        } catch (const std::exception& e) {
            fail(c, e.what());
        }
        return c;
    }

    CheckResult comMatchesDataGroups() {
        CheckResult c = make(COM_MATCHES, COM_MATCHES_STANDARD);
        DataGroupCommon parser(evidence_.com);
        const auto parsed = parser.parse();
        if (!parsed) {
            fail(c, "EF.COM cannot be parsed");
            return c;
        }
        const std::vector<std::string>& listed = std::get<2>(*parsed);
        c.detail["listed"] = listed;
        std::vector<std::string> present;
        for (const Evidence::File& dg : evidence_.dataGroups) present.push_back(dg.name);
        const auto has = [](const std::vector<std::string>& names, const std::string& name) {
            return std::find(names.begin(), names.end(), name) != names.end();
        };
        // Problems are gathered instead of stopping at the first, so the reason lists every
        // disagreement.
        std::vector<std::string> problems;
        for (const std::string& name : present) {
            if (!has(listed, name)) problems.push_back(name + " is present but not listed");
        }
        // DG3 and DG4 may be listed without being present. With DG1, DG2 and DG3 listed and only
        // DG1 present, the one problem found here is DG2.
        for (const std::string& name : listed) {
            if (!needsTerminalAuthentication(name) && !has(present, name))
                problems.push_back(name + " is listed but missing");
        }
        // EF.COM is not signed; the list EF.SOD signs must describe the same card.
        if (hashes_) {
            // Catches a data group removed from the files and from EF.COM alike: the two loops
            // above see nothing wrong, but its name is still in the signed list. Without hashes_
            // this part is skipped, because an empty signedNames_ would make every listed name a
            // problem. DG3 and DG4 get no exception here.
            for (const std::string& name : signedNames_) {
                if (!has(listed, name))
                    problems.push_back(name + " is hashed in EF.SOD but not listed");
            }
            for (const std::string& name : listed) {
                if (signedNames_.count(name) == 0)
                    problems.push_back(name + " is listed but not hashed in EF.SOD");
            }
        }
        if (problems.empty()) {
            c.outcome = CheckOutcome::passed;
        } else {
            std::string reason;
            for (const std::string& p : problems) reason += (reason.empty() ? "" : "; ") + p;
            fail(c, reason);
        }
        return c;
    }

    /// Whether the card has an Active Authentication key: by EF.SOD's signed
    /// list when it could be read, else by the files present.
    bool cardHasDG15() const {
        // The signed list comes first because it still names DG15 when the file has been left out
        // of the evidence.
        if (hashes_) return signedNames_.count("DG15") != 0;
        return evidence_.dataGroup("DG15") != nullptr;
    }

    CheckResult activeAuthentication() {
        CheckResult c = make(ACTIVE_AUTHENTICATION, ACTIVE_AUTHENTICATION_STANDARD);
        // Depends only on the caller's options. A signature in the evidence is still checked when
        // the caller gave no challenge.
        c.asked = options_.challenge.has_value();
        const auto& run = evidence_.activeAuthentication;
        if (!run) {
            c.outcome = CheckOutcome::noChallenge;
            c.reason = "the read was made without a challenge";
            return c;
        }
        c.detail["challenge"] = binToHexRep(run->challenge);
        // Tells the reader how much a pass means. Without a challenge from the caller, the
        // signature is checked only against the challenge the evidence itself carries, which says
        // nothing about when it was made.
        c.detail["challengeCompared"] = options_.challenge.has_value();
        const DataGroupPtr dg15 = byName_.count("DG15") != 0 ? byName_.at("DG15") : nullptr;
        if (!cardHasDG15()) {
            // Without compared hashes, cardHasDG15() goes by the file itself, so dg15 is null here
            // and only a stray signature can lead to the failure.
            if (dg15 || run->signature) {
                fail(c, "a DG15 or a signature is present, but EF.SOD hashes no DG15");
            } else {
                c.outcome = CheckOutcome::notAvailable;
                c.reason = "the card has no Active Authentication key (no DG15)";
            }
            return c;
        }
        // The card has a key: leaving DG15 or the signature out is no way
        // around the check.
        if (!dg15 || !run->signature) {
            fail(c, "EF.SOD hashes DG15, but the evidence lacks DG15 or the signature");
            return c;
        }
        // Comparing an optional with true also rejects an empty one, so a DG15 without a hash
        // fails just like one whose hash differs. The key must be tied to EF.SOD before it is
        // used, or any key pair could sign the challenge.
        if (!hashes_ || hashes_->count("DG15") == 0 || (*hashes_)["DG15"] != true) {
            fail(c, "DG15 is not the key EF.SOD signs");
            return c;
        }
        // Compared before the signature is verified, so a valid signature over another challenge
        // is reported as the wrong challenge.
        if (options_.challenge && *options_.challenge != run->challenge) {
            fail(c, "the chip signed the challenge " + binToHexRep(run->challenge) + ", not " +
                        binToHexRep(*options_.challenge));
            return c;
        }
        try {
            // An ECDSA key's signature algorithm is named in DG14, which EF.SOD signs too.
            std::optional<std::string> algorithm;
            // Other keys skip this block and leave algorithm empty.
            if (security::ActiveAuthentication::usesEcdsa(*dg15)) {
                const DataGroupPtr dg14 = byName_.count("DG14") != 0 ? byName_.at("DG14") : nullptr;
                // DG14 must match its signed hash before its algorithm is used. If the map has no
                // entry, operator[] adds an empty one, which is not true either and so fails.
                if (!dg14 || (*hashes_)["DG14"] != true) {
                    fail(c, "an ECDSA key needs DG14, signed by EF.SOD, to name its algorithm");
                    return c;
                }
                // infos has to be parsed and its security infos read before the algorithm is
                // looked up in it.
                security::DataGroupAccess infos(dg14->body());
                infos.parse();
                infos.getSecurityInfo();
                algorithm = security::activeAuthenticationAlgorithm(infos);
            }
            security::ActiveAuthentication aa(openssl_);
            if (aa.checkSignature(*dg15, run->challenge, *run->signature, algorithm)) {
                c.outcome = CheckOutcome::passed;
            } else {
                fail(c, "the signature does not verify with DG15's key");
            }
        } catch (const std::exception& e) {
            // A key or signature that cannot be processed counts as a failed check and does not
            // end the run.
            fail(c, e.what());
        }
        return c;
    }

    // Each part depends only on its own file; a data group that is absent leaves its fields as
    // they were.
    void decodePersonalData(EvidenceVerification& out) const {
        if (const auto dg13 = byName_.find("DG13"); dg13 != byName_.end()) {
            try {
                DataGroupBody body(dg13->second->file());
                if (const auto records = body.parse()) out.cccdPersonalInfor.getData(*records);
            } catch (const std::exception&) {
                // A DG13 that does not decode leaves the personal fields null.
            }
        }
        if (const auto dg2 = byName_.find("DG2"); dg2 != byName_.end()) {
            // DG2 can yield several faces; only the first is passed on, as Base64.
            const std::vector<Bytes> faces = facesOf(*dg2->second);
            if (!faces.empty()) out.cccdPersonalInfor.FaceImage = toBase64(faces.front());
        }
        if (const auto dg1 = byName_.find("DG1"); dg1 != byName_.end())
            out.mrz = mrzOf(*dg1->second);
    }

    /// The MRZ and the fields DG1's decoder splits out, as text; none without the MRZ.
    static std::vector<std::pair<std::string, std::string>> mrzOf(const lds::DataGroup& dg1) {
        // "name" can come from either of two tags. If both hold bytes, both entries are added, and
        // toJson() keeps the later one, from 5F5B, since it assigns by member name.
        static const std::pair<const char*, const char*> fields[] = {
            {"documentCode", "5F03"}, {"issuingState", "5F28"}, {"documentNumber", "5A"},
            {"dateOfBirth", "5F57"},  {"sex", "5F35"},          {"dateOfExpiry", "59"},
            {"nationality", "5F2C"},  {"name", "5B"},           {"name", "5F5B"},
        };
        const lds::DataValue* mrz = dg1.get("5F1F");
        // An empty result here is what toJson() turns into a null "mrz".
        if (mrz == nullptr || !mrz->isBytes()) return {};
        const auto textOf = [](const Bytes& bytes) {
            return std::string(bytes.begin(), bytes.end());
        };
        std::vector<std::pair<std::string, std::string>> out{{"text", textOf(mrz->bytes())}};
        // Fields the decoder did not split out, or did not give as bytes, are skipped without an
        // entry.
        for (const auto& [member, tag] : fields) {
            if (const lds::DataValue* value = dg1.get(tag); value != nullptr && value->isBytes())
                out.emplace_back(member, textOf(value->bytes()));
        }
        return out;
    }

    const Evidence& evidence_;
    const VerifyOptions& options_;
    // Must stay declared before pa_, which is built from it: members are initialised in the order
    // of declaration.
    std::shared_ptr<security::OpenSSL> openssl_;
    security::PassiveAuthentication pa_;
    DataGroupPtr sod_;
    std::vector<DataGroupPtr> groups_;
    std::map<std::string, DataGroupPtr> byName_;
    // Starts false, so the hashes count for nothing until sodSignature() has succeeded.
    bool signatureHolds_ = false;
    // Per data group (null: no hash in EF.SOD), once the hashes were compared.
    std::optional<std::map<std::string, std::optional<bool>>> hashes_;
    // The data groups EF.SOD holds a hash for.
    std::set<std::string> signedNames_;
};

}  // namespace

std::string_view outcomeText(CheckOutcome outcome) {
    switch (outcome) {
        case CheckOutcome::passed:
            return "passed";
        case CheckOutcome::failed:
            return "failed";
        case CheckOutcome::notChecked:
            return "not checked";
        case CheckOutcome::notAvailable:
            return "not available";
        case CheckOutcome::noChallenge:
            return "no challenge";
    }
    // The switch has no default, so compilers can warn when a new outcome is not handled. A value
    // outside the enumeration reads as "failed", never as a pass.
    return "failed";
}

// all_of is true for an empty range, so the first test keeps a result without any checks from
// counting as verified.
bool EvidenceVerification::verified() const {
    return !checks.empty() && std::all_of(checks.begin(), checks.end(),
                                          [](const CheckResult& c) { return c.holds(); });
}

// Null when no check has that name. The pointer leads into checks and is valid only until that
// vector changes.
const CheckResult* EvidenceVerification::check(std::string_view name) const {
    for (const CheckResult& c : checks) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

Json EvidenceVerification::toJson() const {
    Json j;
    j["verified"] = verified();
    j["checks"] = Json::object();
    for (const CheckResult& c : checks) {
        Json check;
        check["outcome"] = outcomeText(c.outcome);
        check["asked"] = c.asked;
        check["standard"] = c.standard;
        if (!c.reason.empty()) check["reason"] = c.reason;
        // Details are written beside the fixed members, not in an object of their own, so a detail
        // named "outcome" would overwrite the one above.
        for (const auto& [key, value] : c.detail.items()) check[key] = value;
        j["checks"][c.name] = std::move(check);
    }
    j["cccdPersonalInfor"] = cccdPersonalInfor.toJson();
    if (mrz.empty()) {
        j["mrz"] = nullptr;
    } else {
        // Assigning by name builds the object on the first entry; a repeated name keeps its last
        // text.
        for (const auto& [member, text] : mrz) j["mrz"][member] = text;
    }
    j["read"]["readAt"] = read.readAt;
    j["read"]["reader"] = read.reader;
    j["read"]["protocols"] = protocolsJson(read.pace, read.chipAuthentication);
    return j;
}

// Exceptions derived from std::exception become a result with a reason, so callers have one path
// for evidence that fails and evidence that cannot be used.
EvidenceVerification verifyEvidence(const Evidence& evidence, const VerifyOptions& options) {
    try {
        return Verifier(evidence, options).run();
    } catch (const std::exception& e) {
        // Evidence that was not read by fromJson (built in code) may hold a
        // file that is no TLV element: the verification fails with the reason.
        EvidenceVerification out;
        // This result holds a single entry, under the first check's name. check() gives null for
        // the other names, and neither personal data nor the "read" details are filled in.
        CheckResult c;
        c.name = SOD_SIGNATURE;
        c.standard = SOD_SIGNATURE_STANDARD;
        c.reason = std::string("the evidence's files cannot be used: ") + e.what();
        out.checks.push_back(std::move(c));
        return out;
    }
}

}  // namespace kaveli::session
