// Passive Authentication against SODs the tests sign with their own PKI.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestPki.h"
#include "lds/Asn1Schema.h"
#include "lds/DataGroup.h"
#include "security/DataGroupSecurity.h"
#include "security/PassiveAuthentication.h"
#include "transport/Hex.h"

using namespace kaveli;
using namespace kaveli::security;
using kaveli::test::testPki;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

namespace {

constexpr const char* kSha1 = "1.3.14.3.2.26";
constexpr const char* kSha256 = "2.16.840.1.101.3.4.2.1";
// Identifies an algorithm that is not a digest, for the test in which the SOD names it as its hash
// algorithm.
constexpr const char* kRsa = "1.2.840.113549.1.1.1";

// Builds the header with a one-byte length, so the body has to stay below 128 bytes, the limit of
// the DER short form. A body of 20 bytes under tag 0x61 gets the header 61 14.
std::shared_ptr<lds::DataGroup> dataGroup(std::uint8_t tag, const Bytes& body) {
    Bytes header{tag, static_cast<std::uint8_t>(body.size())};
    return std::make_shared<lds::DataGroup>(lds::DataGroupFile(header, body));
}

lds::SOD sodOf(const Bytes& signedData) {
    // 0x82 announces two length bytes, high byte first: 1500 bytes of signed data give 77 82 05
    // DC. The form holds up to 65535 bytes and is also used for short bodies.
    Bytes header{0x77, 0x82, static_cast<std::uint8_t>(signedData.size() >> 8),
                 static_cast<std::uint8_t>(signedData.size())};
    return lds::SOD(lds::DataGroupFile(header, signedData));
}

// A small document with three data groups that differ in tag, length and filling, so their hashes
// differ too.
struct Card {
    std::vector<std::shared_ptr<lds::DataGroup>> dgs{dataGroup(0x61, Bytes(20, 0x11)),
                                                     dataGroup(0x75, Bytes(40, 0x22)),
                                                     dataGroup(0x6D, Bytes(30, 0x33))};
    // An SOD over DG1, DG2 and DG13 (hashed with `digestName`), signed by the DS.
    lds::SOD sod(const std::string& oid, const std::string& digestName, bool withCerts = true,
                 const std::string* certPem = nullptr, const std::string* keyPem = nullptr) const {
        std::vector<std::pair<int, Bytes>> hashes;
        for (const auto& [n, dg] :
             {std::pair{1, dgs[0]}, std::pair{2, dgs[1]}, std::pair{13, dgs[2]}}) {
            // The hash is taken over file() and not over body(), and must match what the code
            // under test hashes.
            hashes.emplace_back(n, test::digest(digestName, dg->file()));
        }
        Bytes lso = test::makeLdsSecurityObject(oid, hashes);
        // A null pointer selects the regular DS. Certificate and key have to be replaced together,
        // or the signature would not belong to the certificate.
        return sodOf(test::makeSignedData(lso, certPem ? *certPem : testPki().dsPem,
                                          keyPem ? *keyPem : testPki().dsKeyPem, withCerts));
    }
};

TEST(PassiveAuthenticationTest, ExecutePA_PicksDigestFromSod) {
    for (auto [oid, name] : {std::pair{kSha1, "SHA1"}, std::pair{kSha256, "SHA256"}}) {
        SCOPED_TRACE(name);
        Card card;
        card.dgs.push_back(dataGroup(0x70, Bytes(5, 0x44)));  // DG16: not in the SOD
        // Signed before DG2 is altered below; otherwise the SOD would hold the hash of the altered
        // group and the mismatch would vanish.
        lds::SOD sod = card.sod(oid, name);
        Bytes tampered = card.dgs[1]->body();
        // Turns one filling byte from 0x22 into 0xA2 and leaves the length alone, so only the hash
        // can reveal it.
        tampered[7] ^= 0x80;
        card.dgs[1] = dataGroup(0x75, tampered);

        PassiveAuthentication pa;
        PAResult result = pa.executePA(sod, card.dgs);
        // A group without a hash in the SOD has no value, which is different from false, the
        // result of a failed comparison.
        PAResult expected{{"DG1", true}, {"DG2", false}, {"DG13", true}, {"DG16", std::nullopt}};
        EXPECT_EQ(result, expected);
        ASSERT_TRUE(pa.sodContent());
        EXPECT_EQ(pa.sodContent()->hashAlgorithm, oid);
    }
}

// The object keeps the content of the first SOD, so one instance belongs to one document. A new
// document needs a new instance.
TEST(PassiveAuthenticationTest, ExecutePA_SecondCall_ReusesFirstSodContent) {
    Card card;
    PassiveAuthentication pa;
    std::vector<std::string> trace;
    pa.registerListener([&](const std::string& source, const std::string& m) {
        EXPECT_EQ(source, "PA");
        trace.push_back(m);
    });
    PAResult first = pa.executePA(card.sod(kSha256, "SHA256"), card.dgs);
    // An SOD that does not even parse: the second call never looks at it.
    lds::SOD other = sodOf(Bytes{0x30, 0x03, 0x02, 0x01, 0x00});
    EXPECT_EQ(pa.executePA(other, card.dgs), first);
    // The first two steps appear once, while hashing and comparing appear once per call. The texts
    // are compared exactly, including the doubled bracket.
    EXPECT_EQ(trace,
              (std::vector<std::string>{
                  "Verify SOD by using Document Signer Public Key (KPuDS))",
                  "Read the relevant Data Groups from the LDS",
                  "Calculate the hashes of the relevant Data Groups",
                  "Compare the calculated hashes with the corresponding hash values in the SOD",
                  "Calculate the hashes of the relevant Data Groups",
                  "Compare the calculated hashes with the corresponding hash values in the SOD"}));
}

// The identifier is known but does not name a digest, so the failure comes from Passive
// Authentication and names the algorithm. An identifier that is not known at all raises
// lds::OIDException, as the next test shows.
TEST(PassiveAuthenticationTest, ExecutePA_RsaRowAsDigest_FailsNamingIt) {
    Card card;
    PassiveAuthentication pa;
    EXPECT_THAT([&] { pa.executePA(card.sod(kRsa, "SHA256"), card.dgs); },
                ThrowsMessage<PassiveAuthenticationException>(
                    AllOf(HasSubstr("RSA (PKCS #1 v1.5)"), HasSubstr(kRsa))));
}

TEST(PassiveAuthenticationTest, ExecutePA_UnknownDigestOid_OIDException) {
    Card card;
    EXPECT_THAT([&] { PassiveAuthentication().executePA(card.sod("1.2.3.4", "SHA256"), card.dgs); },
                ThrowsMessage<lds::OIDException>("No such algorithm for OID 1.2.3.4"));
}

TEST(PassiveAuthenticationTest, ExecutePA_BadSignatureOrNotSod_Fails) {
    Card card;
    lds::SOD sod = card.sod(kSha256, "SHA256");
    // Works on a copy of the body and wraps it again, which leaves the length and the header
    // unchanged.
    Bytes body = sod.body();
    body[body.size() - 3] ^= 0x01;  // inside the signature value
    EXPECT_THROW(PassiveAuthentication().executePA(sodOf(body), card.dgs), OpenSSLException);
    // An empty body gives the header 77 82 00 00 and nothing to parse, which is reported like a
    // bad signature.
    EXPECT_THROW(PassiveAuthentication().executePA(sodOf(Bytes{}), card.dgs), OpenSSLException);
    // A data group in place of the SOD is refused for its kind, with a different exception type
    // from that of a bad signature.
    EXPECT_THAT([&] { PassiveAuthentication().executePA(*card.dgs[0], card.dgs); },
                ThrowsMessage<PassiveAuthenticationException>("sodObj must be a sod object"));
}

TEST(PassiveAuthenticationTest, VerifySODandCDS_ChainAndErrors) {
    const auto& pki = testPki();
    const CAManager csca(pki.cscaDir.string());
    Card card;
    EXPECT_TRUE(PassiveAuthentication().verifySODandCDS(card.sod(kSha256, "SHA256"), &csca));
    // The foreign DS signs with its own key, so the signature itself holds and only the chain
    // fails. That is the answer false and not an exception.
    EXPECT_FALSE(PassiveAuthentication().verifySODandCDS(
        card.sod(kSha256, "SHA256", true, &pki.foreignDsPem, &pki.foreignDsKeyPem), &csca));
    // The genuine DS travelling first does not vouch for another key's signature.
    const Bytes lso =
        test::makeLdsSecurityObject(kSha256, {{1, test::digest("SHA256", card.dgs[0]->file())}});
    const lds::SOD decoyFirst =
        sodOf(test::makeSignedDataWithDecoy(lso, pki.dsPem, pki.foreignDsPem, pki.foreignDsKeyPem));
    PassiveAuthentication decoyPa;
    // The certificate returned must be the one that made the signature, not the first in the list;
    // otherwise the chain check would pass for the wrong signer.
    EXPECT_EQ(decoyPa.getCertificate(decoyFirst), pki.foreignDsPem);
    EXPECT_FALSE(decoyPa.verifySODandCDS(decoyFirst, &csca));

    // Returns the exception text, or "no exception" so that a missing throw shows up as a readable
    // mismatch. Other exception types are not caught and fail the test.
    auto message = [&](auto&& call) {
        try {
            call();
        } catch (const PassiveAuthenticationException& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    PassiveAuthentication pa;
    lds::SOD sod = card.sod(kSha256, "SHA256");
    EXPECT_EQ(message([&] { pa.verifySODandCDS(sod, nullptr); }), "CSCADirectory is not set");
    // A CA manager that exists but has no directory gets its own message, distinct from the one
    // for a null pointer.
    CAManager empty("");
    EXPECT_EQ(message([&] { pa.verifySODandCDS(sod, &empty); }), "The CA is not set");
    EXPECT_EQ(message([&] { pa.verifySODandCDS(card.sod(kSha256, "SHA256", false), &csca); }),
              "The certificate could not be retrieved");
    // Called directly, since through verifySODandCDS a missing certificate is already reported
    // with another message.
    EXPECT_EQ(message([&] { pa.verifyDSC("", pki.cscaDir.string()); }), "The CDS is not set");
}

TEST(PassiveAuthenticationTest, ToString_ListsSodContent) {
    PassiveAuthentication pa;
    EXPECT_EQ(pa.toString(), "");
    std::vector<std::shared_ptr<lds::DataGroup>> one{dataGroup(0x61, Bytes{0x01})};
    // The hashes are made up and far too short, because only the listing matters here. DG14 is
    // listed although no such group is passed in: the text reflects the SOD, not the groups read.
    // Hex digits are upper case and keep the leading zero, as in 0F.
    Bytes lso = test::makeLdsSecurityObject(kSha1, {{1, Bytes{0xAB, 0xCD}}, {14, Bytes{0x0F}}});
    pa.executePA(sodOf(test::makeSignedData(lso, testPki().dsPem, testPki().dsKeyPem)), one);
    EXPECT_EQ(pa.toString(),
              "version: V0\nhashAlgorithm: 1.3.14.3.2.26\ndataGroupHashValues: \n"
              "dataGroupNumber: 1\ndataGroupHashValue: ABCD\n"
              "dataGroupNumber: 14\ndataGroupHashValue: 0F\n");
}

TEST(DataGroupSecurityTest, GetData_DocumentSignerNamesAndValidity) {
    Card card;
    DataGroupSecurity summary(card.sod(kSha256, "SHA256").body());
    summary.parse();
    ASSERT_TRUE(summary.flat && summary.flat->isList());
    summary.getData();
    // Issuer and subject differ only in their last field, CSCA against DS, so swapping the two
    // would be noticed.
    EXPECT_EQ(summary.Issuer,
              (DataGroupSecurity::Fields{{"C", "VN"}, {"O", "Kaveli Test"}, {"CN", "CSCA"}}));
    EXPECT_EQ(summary.Subject,
              (DataGroupSecurity::Fields{{"C", "VN"}, {"O", "Kaveli Test"}, {"CN", "DS"}}));
    // An assertion, because the lines below index both entries.
    ASSERT_EQ(summary.Validity.size(), 2u);
    EXPECT_EQ(summary.Validity[0].first, "Not_Before");
    // The pattern has to match the whole text but fixes only its shape: a year from 2000 to 2099,
    // month and day, then anything after a space.
    EXPECT_THAT(summary.Validity[1].second,
                ::testing::MatchesRegex("20[0-9][0-9]-[01][0-9]-[0-3][0-9] .*"));

    // Without an embedded certificate there is nothing to summarise, which is an error and not a
    // set of empty fields.
    DataGroupSecurity bare(card.sod(kSha256, "SHA256", false).body());
    EXPECT_THROW(bare.getData(), lds::DerException);
}

TEST(DataGroupSecurityTest, GetData_MalformedCertificate_IsDerException) {
    // ContentInfo { 1.2.840, [0] { 3, [0] { certificate } } } whose certificate is
    // hollow, or whose validity starts with "ZZ" instead of the year's digits.
    const Bytes badTime = hexRepToBin(
        "305806032A8648A051304F020103A04A30483046020101300306012A300D310B3009060355040"
        "30C024453301E170D5A5A303130313030303030305A170D3330303130313030303030305A300D"
        "310B300906035504030C024453");
    const Bytes hollow = hexRepToBin("301006032A8648A0093007020103A0023000");
    for (const Bytes& signedData : {badTime, hollow}) {
        // Constructed outside the expectation: the constructor has to accept malformed bytes, and
        // the error must come from getData.
        DataGroupSecurity summary(signedData);
        EXPECT_THROW(summary.getData(), lds::DerException) << binToHexRep(signedData);
    }
}

}  // namespace
