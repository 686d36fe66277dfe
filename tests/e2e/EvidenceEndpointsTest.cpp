// Reads a server can verify, through the real Kaveli_Api and kaveli-verify:
// process with a challenge, getEvidence, and the evidence checked away from
// the service with the card's CSCA (genuine, changed, forged, another CSCA,
// a card without DG15), on a private pcscd with the virtual CCCD.

#include <openssl/evp.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ServiceProcess.h"
#include "support/MasterListBuilder.h"
#include "support/PcscTestEnv.h"
#include "support/VirtualBoxProcess.h"
#include "transport/ProcessRunner.h"

namespace kaveli::test {
namespace {

using Json = nlohmann::ordered_json;
using testing::HasSubstr;
using testing::Not;

// The name of the reader that slot 0 shows up as: insertCard starts and awaits the card with index
// 0, process() sends this name, and the evidence must carry it back unchanged.
const std::string READER = "Kaveli S Virtual 00 00";
const std::string NUMBER = "001089012345";
// Compared with the whole response body, so the spacing, the member order and the unescaped
// Vietnamese text are part of what the tests pin.
const std::string SUCCESS = R"({"errorCode": 0, "message": "Thành công"})";
// Sixteen hex digits make the eight bytes that the route accepts. OTHER_CHALLENGE has the same
// form but differs in each byte, so a check against it fails on the value and not on the format.
const std::string CHALLENGE = "0011223344556677";
const std::string OTHER_CHALLENGE = "8899AABBCCDDEEFF";

/// kaveli-verify's exit status and outputs.
struct Verdict {
    int status = -1;
    Json report;
    std::string err;
};

/// One byte of the Base64 file changed (its last byte, whose value then
/// differs from what EF.SOD hashes).
std::string withLastByteChanged(const std::string& base64) {
    // Base64 turns four characters into three bytes, so a buffer as long as the text is more than
    // enough. The text must be non-empty, valid Base64.
    std::string bytes(base64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(base64.data()),
                                  static_cast<int>(base64.size()));
    // EVP_DecodeBlock counts padding as zero bytes, so one byte is taken off per trailing '='.
    // "QUI=" decodes to 3, less one for the '=', which leaves the 2 real bytes. Without this the
    // flipped bit would land in a padding byte appended to the file.
    std::size_t size = static_cast<std::size_t>(n);
    for (std::size_t i = base64.size(); i > 0 && base64[i - 1] == '='; --i) --size;
    bytes.resize(size);
    bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
    // EVP_EncodeBlock writes four characters per started group of three bytes plus a terminating
    // NUL: 2 bytes need 4 * ((2 + 2) / 3) + 1 = 5. Its return value leaves the NUL out, so the
    // resize below drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// Each test inserts a card, starts the service, reads through process() and passes the saved
// getEvidence answer to verify(), which sees nothing but files and command-line options. The
// service and the verifier thus share no state, and a verdict rests on the evidence and the trust
// files alone.
class EvidenceReading : public testing::Test {
  protected:
    /// Starts the card (its PKI is new at every start) with its CSCA in `csca`.
    void insertCard(const std::filesystem::path& csca, std::vector<std::string> args = {}) {
        // The old card must be seen to leave before the new one starts, or the wait for presence
        // below could be met by the old one. An ASSERT here ends this helper but not the test that
        // called it.
        if (card_.running()) {
            card_.stop();
            ASSERT_TRUE(env_.waitForCard(0, false));
        }
        // The card writes its certificate into this directory as csca.cer, and verify() later
        // hands the same directory to --csca.
        args.insert(args.end(), {"--csca-out", csca.string()});
        card_ = startVirtualCard(0, args);
        ASSERT_TRUE(env_.waitForCard(0, true));
    }

    void startService() {
        ServiceProcess::Options options;
        options.extraConfig = "box:\n  port: \"" + vbox_.port() + "\"\n";
        service_ = std::make_unique<ServiceProcess>(options);
    }

    // An empty optional leaves the member out, while a JSON null sends "challenge": null. The
    // service treats the two differently: the first is a plain read, the second is refused with
    // 400.
    HttpResult process(const std::optional<Json>& challenge) const {
        Json body{{"readerName", READER}, {"cccdNumber", NUMBER}, {"retry", 0}};
        if (challenge) body["challenge"] = *challenge;
        return service_->postJson("/api/kaveli/process", body.dump());
    }

    // An unanswered query is recorded as a failure and gives an empty string, so the null result
    // is not dereferenced.
    std::string query(const std::string& route) const {
        auto res = service_->postJson("/api/kaveli/" + route, "");
        EXPECT_TRUE(res);
        return res ? res->body : std::string();
    }

    /// The getEvidence answer kept as a file, as a server would receive it.
    std::filesystem::path saveEvidence(const std::string& name, const std::string& text) const {
        auto path = dir_.path() / name;
        // The text is written byte for byte without being parsed, so the verifier gets exactly
        // what the service sent, with errorCode and message still around the evidence.
        dir_.write(name, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        return path;
    }

    /// kaveli-verify with the CSCAs of `csca` (or `trust`, its own options).
    Verdict verify(const std::filesystem::path& evidence, const std::filesystem::path& csca,
                   const std::optional<std::string>& challenge,
                   std::vector<std::string> trust = {}) const {
        // A non-empty `trust` replaces the --csca option altogether, so callers that pass one can
        // leave `csca` empty.
        if (trust.empty()) trust = {"--csca", csca.string()};
        std::vector<std::string> args{evidence.string()};
        args.insert(args.end(), trust.begin(), trust.end());
        if (challenge) args.insert(args.end(), {"--challenge", *challenge});
        const ProgramResult ran = runProgram(KAVELI_VERIFY_PATH, args);
        // Parsing with exceptions off turns output that is not JSON into a discarded value, so a
        // failed run still reaches the status checks, which can print its error output.
        Verdict v{ran.status, Json::parse(ran.outText(), nullptr, false), ran.err};
        return v;
    }

    // The report is reached through a const reference, where operator[] does not add absent
    // members: `check` must name a check that the report contains.
    static std::string outcome(const Verdict& v, const char* check) {
        return v.report["checks"][check]["outcome"];
    }

    // Members are destroyed in reverse order, so the service goes first, then the card, the
    // directory with the evidence, the virtual box and last the environment with its pcscd. Keep
    // anything the service depends on above service_.
    PcscTestEnv env_;
    VirtualBoxProcess vbox_;
    PrivateTempDir dir_{"kaveli-evidence-"};
    ChildProcess card_;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(EvidenceReading, ChallengeRead_VerifiedElsewhereAndRefusedWhenChanged) {
    const auto csca = dir_.path() / "csca";
    insertCard(csca);
    startService();
    EXPECT_EQ(
        query("getEvidence"),
        R"({"errorCode": 118, "message": "Yêu cầu thực thi hàm process trước", "evidence": null})");

    // Without the member: no Active Authentication and the answers of today.
    EXPECT_EQ(process(std::nullopt)->body, SUCCESS);
    // Kept as the baseline for the read with a challenge, whose answer is later built from this
    // text.
    const std::string plain = query("getFullInfor");
    EXPECT_THAT(plain, Not(HasSubstr("ActiveAuthentication")));
    EXPECT_EQ(Json::parse(query("getEvidence"))["evidence"]["activeAuthentication"], nullptr);

    // With it: the same answers, one member added after the others.
    EXPECT_EQ(process(CHALLENGE)->body, SUCCESS);
    // The expected text is the plain answer with one member spliced in where cccdSecurity closes,
    // just before "cccdChipInfor". Comparing strings instead of parsed JSON also pins the position
    // of the new member and shows that nothing else moved.
    std::string expected = plain;
    const std::string end = R"("}, "cccdChipInfor")";
    expected.replace(expected.find(end), end.size(),
                     R"(", "ActiveAuthentication": true}, "cccdChipInfor")");
    EXPECT_EQ(query("getFullInfor"), expected);

    const std::string answer = query("getEvidence");
    const Json evidence = Json::parse(answer)["evidence"];
    EXPECT_EQ(evidence["reader"], READER);
    EXPECT_EQ(evidence["activeAuthentication"]["challenge"], CHALLENGE);
    const auto file = saveEvidence("evidence.json", answer);

    const Verdict good = verify(file, csca, CHALLENGE);
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.report["verified"], true);
    EXPECT_EQ(good.report["cccdPersonalInfor"],
              Json::parse(query("getPersonalInfor"))["cccdPersonalInfor"]);

    // The evidence is the genuine file from above. Only the challenge given to the verifier
    // differs, so this is what a server sees when an answer to someone else's challenge is handed
    // to it.
    const Verdict otherChallenge = verify(file, csca, OTHER_CHALLENGE);
    EXPECT_EQ(otherChallenge.status, 1);
    EXPECT_EQ(outcome(otherChallenge, "activeAuthentication"), "failed");

    // This file holds the bare evidence object, while evidence.json holds the whole answer; the
    // verifier reaches its checks with both. EF.SOD is left as it was, so the changed DG13 no
    // longer fits the hash signed there.
    Json changed = evidence;
    changed["dataGroups"]["DG13"] = withLastByteChanged(changed["dataGroups"]["DG13"]);
    const Verdict tampered = verify(saveEvidence("changed.json", changed.dump()), csca, CHALLENGE);
    EXPECT_EQ(tampered.status, 1);
    EXPECT_EQ(outcome(tampered, "dataGroupHashes"), "failed");
    EXPECT_EQ(tampered.report["checks"]["dataGroupHashes"]["dataGroups"]["DG13"], false);

    // A query like the others: never logged, Host rules, cleared with the result.
    const std::string sod = evidence["sod"];
    // Forty Base64 characters stand for 30 bytes of EF.SOD, so the search would find it in the log
    // even if the line had been cut short.
    EXPECT_THAT(service_->log(), Not(HasSubstr(sod.substr(0, 40))));
    EXPECT_THAT(service_->logMessages("DEBUG"), testing::Contains("('getEvidence : Thành công',)"));
    const auto foreign = service_->client()->Post("/api/kaveli/getEvidence", "", "text/plain",
                                                  {{"Host", "attacker.example"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    // A process that fails, here with 106 for an unknown reader, also drops the result of the
    // earlier good read, and getEvidence goes back to the 118 it gave before the first read.
    const auto unknown =
        service_->postJson("/api/kaveli/process",
                           Json{{"readerName", "No such reader"}, {"cccdNumber", NUMBER}}.dump());
    ASSERT_TRUE(unknown);
    EXPECT_THAT(unknown->body, HasSubstr(R"("errorCode": 106)"));
    EXPECT_THAT(query("getEvidence"), HasSubstr(R"("errorCode": 118)"));
}

// A good read comes first so that there is a stored result and a box command count to compare
// with. Each refusal must leave both untouched.
TEST_F(EvidenceReading, MalformedChallenge_RefusedBeforeTheCard) {
    const auto csca = dir_.path() / "csca";
    insertCard(csca);
    startService();
    EXPECT_EQ(process(CHALLENGE)->body, SUCCESS);
    const std::string kept = query("getEvidence");
    const std::size_t boxCommands = vbox_.records().size();

    // In order: 8 digits, 17 digits, 16 characters with one that is not hex, a leading space that
    // makes 17, a number, null, and a valid string wrapped in an array. Strings are thus not
    // trimmed, and other JSON types are not converted.
    const std::vector<Json> malformed{"00112233",
                                      "00112233445566778",
                                      "001122334455667G",
                                      " 0011223344556677",
                                      11223344556677,
                                      nullptr,
                                      Json::array({"0011223344556677"})};
    for (const Json& challenge : malformed) {
        const HttpResult res = process(challenge);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << challenge.dump();
        EXPECT_THAT(res->body,
                    HasSubstr(R"({"error": "'challenge' must be 16 hex digits (8 bytes), not )"));
    }
    // No LED command, no card command: the stored result is still the last read's.
    EXPECT_EQ(vbox_.records().size(), boxCommands);
    EXPECT_EQ(query("getEvidence"), kept);
}

// Both cards are read by the same running service; what changes between the verdicts is the trust
// material given to the verifier.
TEST_F(EvidenceReading, ForgedCardAnotherCscaAndRevokedSigner_Refused) {
    const auto first = dir_.path() / "first";
    const auto second = dir_.path() / "second";
    // The forged card writes the genuine CSCA; its EF.SOD is re-signed by another.
    insertCard(first, {"--forged"});
    startService();
    EXPECT_EQ(process(CHALLENGE)->body, SUCCESS);
    const auto forged = saveEvidence("forged.json", query("getEvidence"));
    const Verdict caught = verify(forged, first, CHALLENGE);
    EXPECT_EQ(caught.status, 1);
    EXPECT_EQ(outcome(caught, "signerCertificate"), "failed");
    // The data groups match the re-signed EF.SOD and the chip answers the challenge, so these two
    // checks pass on a forged card. The signer's certificate is the one check here that tells it
    // from a genuine card.
    EXPECT_EQ(outcome(caught, "dataGroupHashes"), "passed");
    EXPECT_EQ(outcome(caught, "activeAuthentication"), "passed");

    // A genuine card of a second PKI: its own CSCA verifies it (from a
    // directory or a master list), the first does not, nor its CRL that
    // revokes the card's Document Signer.
    const auto crl = dir_.path() / "crl";
    // This replaces the forged card while the service keeps running. From here on `first` holds
    // the CSCA of a PKI whose card is no longer in the reader.
    insertCard(second, {"--crl-out", crl.string()});
    EXPECT_EQ(process(CHALLENGE)->body, SUCCESS);
    const auto genuine = saveEvidence("genuine.json", query("getEvidence"));
    EXPECT_EQ(verify(genuine, second, CHALLENGE).status, 0);
    // The list is built from the certificate the second card wrote, so both ways of giving trust
    // lead to the same CSCA and must give the same status 0.
    const Bytes list = makeMasterList({dir_.read("second/csca.cer")});
    dir_.write("list.ml", list);
    EXPECT_EQ(verify(genuine, {}, CHALLENGE, {"--master-list", (dir_.path() / "list.ml").string()})
                  .status,
              0);
    const Verdict foreign = verify(genuine, first, CHALLENGE);
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(outcome(foreign, "signerCertificate"), "failed");
    // The same evidence with the same CSCA was accepted above, so the added CRL alone accounts for
    // the refusal. The reason is checked too, since an unknown signer also gives status 1.
    const Verdict revoked =
        verify(genuine, {}, CHALLENGE, {"--csca", second.string(), "--crl", crl.string()});
    EXPECT_EQ(revoked.status, 1);
    EXPECT_THAT(revoked.report["checks"]["signerCertificate"]["reason"].get<std::string>(),
                HasSubstr("revoked"));
}

TEST_F(EvidenceReading, CardWithoutDG15_ReadAsItIsActiveAuthenticationNotAvailable) {
    const auto csca = dir_.path() / "csca";
    insertCard(csca, {"--no-dg15"});
    startService();
    EXPECT_EQ(process(CHALLENGE)->body, SUCCESS);
    EXPECT_EQ(Json::parse(query("getFullInfor"))["cccdSecurity"]["ActiveAuthentication"], nullptr);
    const std::string answer = query("getEvidence");
    EXPECT_EQ(Json::parse(answer)["evidence"]["activeAuthentication"],
              Json::parse(R"({"challenge": "0011223344556677", "signature": null})"));

    const auto file = saveEvidence("evidence.json", answer);
    // Status 5 sets a check that could not be made apart from one that failed, which gives 1. The
    // evidence is still not verified, because the server asked for a proof that this card cannot
    // give.
    const Verdict asked = verify(file, csca, CHALLENGE);
    EXPECT_EQ(asked.status, 5) << asked.err;
    EXPECT_EQ(outcome(asked, "activeAuthentication"), "not available");
    EXPECT_EQ(asked.report["verified"], false);
    // Same file, no challenge: the outcome is still "not available", but it no longer counts
    // against the card and the status is 0.
    const Verdict notAsked = verify(file, csca, std::nullopt);
    EXPECT_EQ(notAsked.status, 0) << notAsked.err;
    EXPECT_EQ(outcome(notAsked, "activeAuthentication"), "not available");
}

}  // namespace
}  // namespace kaveli::test
