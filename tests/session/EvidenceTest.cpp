// The evidence of a read and its verifier: reads of the virtual CCCD's chip
// (in-process) with and without a challenge, verified as a server would,
// and evidence that was changed on its way refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ChipReader.h"
#include "security/TrustStore.h"
#include "session/Evidence.h"
#include "session/EvidenceVerifier.h"
#include "session/ReadCCCD.h"
#include "transport/Hex.h"

namespace kaveli::session {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

using test::ChipReader;
using test::exampleCard;
using test::GOOD_NUMBER;
using Json = nlohmann::ordered_json;

const Bytes CHALLENGE = hexRepToBin("0011223344556677");
const Bytes OTHER_CHALLENGE = hexRepToBin("8899AABBCCDDEEFF");

/// A whole read of `card`, with `challenge` when given; the INTERNAL
/// AUTHENTICATE commands it sent (always under secure messaging: CLA 0C).
struct Read {
    CCCDFullInfor record;
    std::size_t internalAuthenticates = 0;
};

Read readCard(const vcard::CardImage& card, const std::optional<Bytes>& challenge) {
    ChipReader reader(card);
    SessionOptions options;
    options.activeAuthenticationChallenge = challenge;
    Read read;
    read.record = readCCCDOn(
        reader, std::nullopt, GOOD_NUMBER, nullptr, 0, [](double) {}, {}, nullptr, options);
    read.internalAuthenticates = static_cast<std::size_t>(
        std::count_if(reader.commands().begin(), reader.commands().end(),
                      [](const Bytes& c) { return c.size() > 2 && c[1] == 0x88; }));
    return read;
}

security::TrustStore trustOf(const vcard::CardImage& card) {
    security::TrustStore trust;
    trust.addCsca(card.cscaCertificate);
    return trust;
}

std::vector<std::string> outcomes(const EvidenceVerification& v) {
    std::vector<std::string> out;
    for (const CheckResult& c : v.checks)
        out.push_back(c.name + " " + std::string(outcomeText(c.outcome)));
    return out;
}

/// The evidence as a server receives it: written and read back.
Evidence received(const Evidence& evidence) {
    return Evidence::fromJson(evidence.toJson().dump());
}

TEST(Evidence, ReadWithChallenge_VerifiedAsTheServiceAnswers) {
    const vcard::CardImage& card = exampleCard();
    const Read read = readCard(card, CHALLENGE);
    EXPECT_EQ(read.internalAuthenticates, 1u);
    ASSERT_TRUE(read.record.evidence);
    const Evidence evidence = received(*read.record.evidence);

    // The files exactly as the chip holds them, in reading order.
    EXPECT_EQ(evidence.sod, card.files.at(vcard::fid::kSod));
    EXPECT_EQ(evidence.com, card.files.at(vcard::fid::kCom));
    EXPECT_EQ(evidence.cardAccess, card.files.at(vcard::fid::kCardAccess));
    std::vector<std::string> names;
    for (const auto& dg : evidence.dataGroups) {
        names.push_back(dg.name);
        const int number = std::stoi(dg.name.substr(2));
        EXPECT_EQ(dg.bytes, card.files.at(vcard::fid::dataGroup(number))) << dg.name;
    }
    EXPECT_THAT(names, ElementsAre("DG1", "DG2", "DG13", "DG14", "DG15"));
    ASSERT_TRUE(evidence.pace && evidence.chipAuthentication);
    EXPECT_EQ(evidence.pace->name, "id-PACE-ECDH-GM-AES-CBC-CMAC-128");
    EXPECT_EQ(evidence.chipAuthentication->oid, "0.4.0.127.0.7.2.2.3.2.2");
    EXPECT_THAT(evidence.readAt,
                ::testing::MatchesRegex("20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-9:]{8}Z"));
    ASSERT_TRUE(evidence.activeAuthentication);
    EXPECT_EQ(evidence.activeAuthentication->challenge, CHALLENGE);

    const security::TrustStore trust = trustOf(card);
    const EvidenceVerification v = verifyEvidence(evidence, {&trust, CHALLENGE});
    EXPECT_TRUE(v.verified());
    EXPECT_THAT(outcomes(v), ElementsAre("sodSignature passed", "signerCertificate passed",
                                         "dataGroupHashes passed", "comMatchesDataGroups passed",
                                         "activeAuthentication passed"));
    // The same personal data members, decoded from the same bytes.
    EXPECT_EQ(v.cccdPersonalInfor.toJson(), read.record.cccdPersonalInfor.toJson());
    EXPECT_EQ(v.toJson()["mrz"]["documentCode"], "ID");
    EXPECT_EQ(v.toJson()["mrz"]["documentNumber"], "089012345");
}

TEST(Evidence, ChangedOrForeign_Refused) {
    const vcard::CardImage& card = exampleCard();
    const Evidence genuine = received(*readCard(card, CHALLENGE).record.evidence);
    const security::TrustStore trust = trustOf(card);
    const security::TrustStore foreignCsca = trustOf(test::cardWith({}));

    Evidence oneByte = genuine;
    std::find_if(oneByte.dataGroups.begin(), oneByte.dataGroups.end(), [](const auto& dg) {
        return dg.name == "DG13";
    })->bytes.back() ^= 0x01;
    // Leaving the key and its signature out does not make the card one without.
    Evidence withoutKey = genuine;
    std::erase_if(withoutKey.dataGroups, [](const auto& dg) { return dg.name == "DG15"; });
    withoutKey.activeAuthentication->signature.reset();

    struct Case {
        const char* what;
        const Evidence& evidence;
        const security::TrustStore& trust;
        Bytes challenge;
        const char* failedCheck;
        const char* reason;
    } cases[] = {
        {"another challenge", genuine, trust, OTHER_CHALLENGE, "activeAuthentication",
         "the chip signed the challenge 0011223344556677, not 8899AABBCCDDEEFF"},
        {"one data group byte changed", oneByte, trust, CHALLENGE, "dataGroupHashes",
         "differs from its hash in EF.SOD: DG13"},
        {"a CSCA that is not the card's", genuine, foreignCsca, CHALLENGE, "signerCertificate", ""},
        {"DG15 and the signature left out", withoutKey, trust, CHALLENGE, "activeAuthentication",
         "EF.SOD hashes DG15, but the evidence lacks DG15 or the signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EvidenceVerification v = verifyEvidence(c.evidence, {&c.trust, c.challenge});
        EXPECT_FALSE(v.verified());
        for (const CheckResult& check : v.checks) {
            const bool expectedToFail = check.name == c.failedCheck ||
                                        (std::string(c.what) == "DG15 and the signature left out" &&
                                         check.name == "comMatchesDataGroups");
            EXPECT_EQ(check.outcome == CheckOutcome::failed, expectedToFail) << check.name;
        }
        EXPECT_THAT(v.check(c.failedCheck)->reason, HasSubstr(c.reason));
    }
}

TEST(Evidence, ChipRefusesToSign_ReadKeptAndTheEvidenceFails) {
    // DG15 and its hash stay, but the chip holds no key: it answers
    // INTERNAL AUTHENTICATE with 6D 00, as a copy of the files would.
    vcard::CardImage card = test::cardWith({});
    card.aaKey.reset();
    const Read read = readCard(card, CHALLENGE);
    EXPECT_EQ(read.internalAuthenticates, 1u);
    const Evidence evidence = received(*read.record.evidence);
    ASSERT_TRUE(evidence.activeAuthentication);
    EXPECT_FALSE(evidence.activeAuthentication->signature);
    const security::TrustStore trust = trustOf(card);
    const EvidenceVerification v = verifyEvidence(evidence, {&trust, CHALLENGE});
    EXPECT_EQ(v.check("activeAuthentication")->outcome, CheckOutcome::failed);
    EXPECT_EQ(v.check("dataGroupHashes")->outcome, CheckOutcome::passed);
}

TEST(Evidence, ForgedCard_OnlyTheSignerGivesItAway) {
    vcard::GeneratorOptions options;
    options.forged = true;
    const vcard::CardImage card = test::cardWith(options);
    const Evidence evidence = received(*readCard(card, CHALLENGE).record.evidence);
    const security::TrustStore trust = trustOf(card);
    const EvidenceVerification v = verifyEvidence(evidence, {&trust, CHALLENGE});
    EXPECT_FALSE(v.verified());
    EXPECT_THAT(outcomes(v), ElementsAre("sodSignature passed", "signerCertificate failed",
                                         "dataGroupHashes passed", "comMatchesDataGroups passed",
                                         "activeAuthentication passed"));
    EXPECT_THAT(*v.cccdPersonalInfor.FullName, HasSubstr("Xguyễn"));
}

TEST(Evidence, MissingChallengeKeyOrSigner_DistinctOutcomes) {
    vcard::GeneratorOptions noDg15;
    noDg15.withDg15 = false;
    const vcard::CardImage withoutKey = test::cardWith(noDg15);
    const Read keyless = readCard(withoutKey, CHALLENGE);
    EXPECT_EQ(keyless.internalAuthenticates, 0u) << "a card without DG15 is read as it is";
    const Evidence noKey = received(*keyless.record.evidence);
    ASSERT_TRUE(noKey.activeAuthentication);
    EXPECT_FALSE(noKey.activeAuthentication->signature);

    const Read plain = readCard(exampleCard(), std::nullopt);
    EXPECT_EQ(plain.internalAuthenticates, 0u) << "no challenge, no Active Authentication";
    const Evidence noChallenge = received(*plain.record.evidence);
    EXPECT_FALSE(noChallenge.activeAuthentication);
    EXPECT_EQ(noChallenge.toJson()["activeAuthentication"], nullptr);

    const security::TrustStore trust = trustOf(withoutKey);
    const security::TrustStore exampleTrust = trustOf(exampleCard());
    struct Case {
        const char* what;
        const Evidence& evidence;
        const security::TrustStore* trust;
        std::optional<Bytes> challenge;
        CheckOutcome signer;
        CheckOutcome aa;
        bool verified;
    } cases[] = {
        {"no DG15, challenge asked", noKey, &trust, CHALLENGE, CheckOutcome::passed,
         CheckOutcome::notAvailable, false},
        {"no DG15, challenge not asked", noKey, &trust, std::nullopt, CheckOutcome::passed,
         CheckOutcome::notAvailable, true},
        {"no challenge in the read, one asked", noChallenge, &exampleTrust, CHALLENGE,
         CheckOutcome::passed, CheckOutcome::noChallenge, false},
        {"no challenge in the read, none asked", noChallenge, &exampleTrust, std::nullopt,
         CheckOutcome::passed, CheckOutcome::noChallenge, true},
        {"no trust store", noChallenge, nullptr, std::nullopt, CheckOutcome::notChecked,
         CheckOutcome::noChallenge, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EvidenceVerification v = verifyEvidence(c.evidence, {c.trust, c.challenge});
        EXPECT_EQ(v.check("signerCertificate")->outcome, c.signer);
        EXPECT_EQ(v.check("activeAuthentication")->outcome, c.aa);
        EXPECT_EQ(v.verified(), c.verified);
    }
}

TEST(Evidence, EcdsaKey_SignatureCheckedWithTheAlgorithmOfDG14) {
    vcard::GeneratorOptions options;
    options.aaEcdsa = true;
    const vcard::CardImage card = test::cardWith(options);
    const Evidence evidence = received(*readCard(card, CHALLENGE).record.evidence);
    const security::TrustStore trust = trustOf(card);
    EXPECT_TRUE(verifyEvidence(evidence, {&trust, CHALLENGE}).verified());
    EXPECT_EQ(
        verifyEvidence(evidence, {&trust, OTHER_CHALLENGE}).check("activeAuthentication")->outcome,
        CheckOutcome::failed);
}

TEST(Evidence, FromJson_RefusesWhatIsNoEvidence) {
    const Json good = readCard(exampleCard(), CHALLENGE).record.evidence->toJson();
    const auto with = [&good](const std::function<void(Json&)>& change) {
        Json j = good;
        change(j);
        return j.dump();
    };
    const std::string dg1 = good["dataGroups"]["DG1"];
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"[1, 2]", "the text is not a JSON object"},
        {"{\"format\": ", "the text is not JSON"},
        {with([](Json& j) { j["format"] = "other"; }), "\"format\" is not \"kaveli-evidence\""},
        {with([](Json& j) { j["version"] = 2; }), "version 2 is not known (this reader takes 1)"},
        {with([](Json& j) { j.erase("sod"); }), "\"sod\" is missing"},
        {with([](Json& j) { j["sod"] = "not base64!"; }), "\"sod\" is not Base64"},
        {with([&](Json& j) { j["sod"] = dg1; }), "\"sod\" has the tag 61, not 77"},
        {with([](Json& j) { j["com"] = toBase64(hexRepToBin("6003010203FF")); }),
         "\"com\" has bytes after its element"},
        {with([](Json& j) { j["com"] = toBase64(hexRepToBin("6005010203")); }),
         "\"com\" is not one BER-TLV element"},
        {with([&](Json& j) { j["dataGroups"]["DG2"] = dg1; }),
         "\"dataGroups\".DG2 has the tag 61, not 75"},
        {with([&](Json& j) { j["dataGroups"]["EF.COM"] = dg1; }),
         "\"EF.COM\" is no data group name (DG1 to DG16)"},
        {with([](Json& j) { j["activeAuthentication"]["challenge"] = "0011"; }),
         "\"activeAuthentication\".challenge is not 16 hex digits"},
        {R"({"format": "kaveli-evidence", "format": "kaveli-evidence"})",
         "the member \"format\" appears twice"},
        {std::string(20, '[') + std::string(20, ']'), "it nests deeper than 8 levels"},
    };
    for (const Case& c : cases) {
        EXPECT_THAT([&] { Evidence::fromJson(c.text); },
                    ThrowsMessage<EvidenceException>(HasSubstr(c.message)))
            << c.text.substr(0, 80);
    }

    // The service's whole answer is taken too, and every member survives a
    // round trip.
    Json answer;
    answer["errorCode"] = 0;
    answer["message"] = "Thành công";
    answer["evidence"] = good;
    EXPECT_EQ(Evidence::fromJson(answer.dump()).toJson(), good);

    // Evidence made in code, which fromJson would refuse, fails instead of throwing.
    const EvidenceVerification empty = verifyEvidence(Evidence{});
    EXPECT_FALSE(empty.verified());
    EXPECT_THAT(empty.checks.at(0).reason, HasSubstr("the evidence's files cannot be used"));
}

TEST(Evidence, ParseChallenge_SixteenHexDigitsOnly) {
    EXPECT_EQ(parseChallenge("00112233aabbCCDD"), hexRepToBin("00112233AABBCCDD"));
    for (const char* bad : {"", "0011223344556677 ", "001122334455667", "00112233445566778",
                            "0x11223344556677", "00112233445566G7"}) {
        EXPECT_FALSE(parseChallenge(bad)) << bad;
    }
}

}  // namespace
}  // namespace kaveli::session
