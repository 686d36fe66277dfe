// The trust store: CSCAs from files and master lists, CRLs, and the signer
// chain check of a CMS SignedData.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "TestPki.h"
#include "security/OpenSSL.h"
#include "security/PassiveAuthentication.h"
#include "security/TrustStore.h"
#include "support/MasterListBuilder.h"
#include "transport/Hex.h"
#include "transport/ProcessRunner.h"

using namespace kaveli;
using namespace kaveli::security;
using kaveli::test::asBytes;
using kaveli::test::testPki;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

namespace {

// Feeds a TrustStore with CSCA certificates and CRLs, singly, from directories and from master
// lists, then asks it for a verdict on SignedData made with keys from testPki(). That PKI is
// shared and constant, so the tests build stores and temporary directories of their own and do not
// depend on one another's order. A signer that fails the check comes back as an untrusted verdict
// with a reason, while unreadable input to a loading call throws TrustStoreException. The signed
// content is mostly irrelevant here: kContent is just a DER SEQUENCE holding the INTEGER 0.
const Bytes kContent{0x30, 0x03, 0x02, 0x01, 0x00};

// Returns a new store by value, with one CSCA and no CRL. Callers can add CRLs to theirs without
// touching another's, and a DS still passes when the store holds no CRL at all.
TrustStore storeWithCsca() {
    TrustStore store;
    store.addCsca(testPki().cscaDer);
    return store;
}

TEST(TrustStoreTest, VerifySigner_ChainsTheCertificateThatSigned) {
    const auto& pki = testPki();
    const TrustStore store = storeWithCsca();
    struct Case {
        const char* name;
        Bytes signedData;
        bool trusted;
    };
    // The rows vary one thing at a time against the genuine one. The expired DS is signed with the
    // same dsKeyPem, so only the certificate differs, and the row without certificates leaves the
    // verifier nothing to chain. The last row, an empty SEQUENCE, must give an untrusted verdict
    // and not an exception.
    const Case cases[] = {
        {"genuine DS", test::makeSignedData(kContent, pki.dsPem, pki.dsKeyPem), true},
        {"DS of another CSCA",
         test::makeSignedData(kContent, pki.foreignDsPem, pki.foreignDsKeyPem), false},
        // The genuine DS travels first, the signature is the foreign key's.
        {"genuine DS first, foreign signer",
         test::makeSignedDataWithDecoy(kContent, pki.dsPem, pki.foreignDsPem, pki.foreignDsKeyPem),
         false},
        {"expired DS", test::makeSignedData(kContent, pki.expiredDsPem, pki.dsKeyPem), false},
        {"no certificates", test::makeSignedData(kContent, pki.dsPem, pki.dsKeyPem, false), false},
        {"not CMS", Bytes{0x30, 0x00}, false},
    };
    for (const Case& c : cases) {
        const TrustVerdict verdict = store.verifySigner(c.signedData);
        EXPECT_EQ(verdict.trusted, c.trusted) << c.name << ": " << verdict.reason;
        // The reason is empty exactly when the signer is trusted, so callers can show it whenever
        // trusted is false.
        EXPECT_EQ(verdict.reason.empty(), c.trusted) << c.name;
    }
    // A signature that does not verify is refused before any chain is built.
    Bytes broken = test::makeSignedData(kContent, pki.dsPem, pki.dsKeyPem);
    // The signature value closes the encoding, so flipping a bit three bytes from the end damages
    // the signature and leaves the surrounding structure parseable. The refusal then has to name
    // the signature and not a parse error.
    broken[broken.size() - 3] ^= 0x01;
    EXPECT_THAT(store.verifySigner(broken).reason, HasSubstr("signature"));
    // With no CSCA loaded even the genuine DS is refused: an empty store trusts nobody.
    EXPECT_FALSE(
        TrustStore().verifySigner(test::makeSignedData(kContent, pki.dsPem, pki.dsKeyPem)).trusted);
}

TEST(TrustStoreTest, Crl_RevokedSignerRefusedOnlyWhenListed) {
    const auto& pki = testPki();
    // One SOD serves all the stores below, so a different verdict can only come from what was
    // loaded into the store.
    const Bytes sod = test::makeSignedData(kContent, pki.dsPem, pki.dsKeyPem);
    TrustStore revoking = storeWithCsca();
    revoking.addCrl(pki.crlRevokingDs);
    EXPECT_THAT(revoking.verifySigner(sod).reason, HasSubstr("revoked"));
    TrustStore clean = storeWithCsca();
    clean.addCrl(pki.crlEmpty);
    EXPECT_TRUE(clean.verifySigner(sod).trusted);
    // A CRL of an unrelated issuer does not demand one of the DS's CSCA.
    TrustStore foreignCrl;
    foreignCrl.addCsca(pki.explicitCscaDer);
    foreignCrl.addCsca(pki.cscaDer);
    EXPECT_TRUE(foreignCrl.verifySigner(sod).trusted);
    // Bytes that are no CRL throw at load time; they are not kept to surface later as a failed
    // verdict.
    EXPECT_THROW(clean.addCrl(asBytes("not a CRL")), TrustStoreException);
}

TEST(TrustStoreTest, ExplicitCurveParameters_NamedCurveVerifies) {
    const auto& pki = testPki();
    TrustStore store;
    store.addCsca(pki.explicitCscaDer);
    const TrustVerdict verdict =
        store.verifySigner(test::makeSignedData(kContent, pki.explicitDsPem, pki.explicitDsKeyPem));
    EXPECT_TRUE(verdict.trusted) << verdict.reason;
    // Explicit parameters lift no other check: the same DS against the wrong CSCA fails.
    EXPECT_FALSE(storeWithCsca().verifyCertificate(asBytes(pki.explicitDsPem)).trusted);
    // Parameters that are no named curve's stay refused.
    TrustStore unnamed;
    // Loading this CSCA succeeds; the refusal comes when a chain is built on it. The DS has a
    // P-256 key, so the explicit parameters complained of are those of its issuer.
    unnamed.addCsca(pki.unnamedCurveCscaDer);
    EXPECT_THAT(unnamed.verifyCertificate(asBytes(pki.unnamedCurveDsPem)).reason,
                HasSubstr("explicit"));

    // The CSCA directory check of the toolkit gets the same treatment.
    PrivateTempDir dir("kaveli-explicit-");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the directory is read below.
    std::ofstream(dir.path() / "csca.cer", std::ios::binary)
        .write(reinterpret_cast<const char*>(pki.explicitCscaDer.data()),
               static_cast<std::streamsize>(pki.explicitCscaDer.size()));
    EXPECT_TRUE(OpenSSL().verifyX509Certificate(pki.explicitDsPem, dir.path().string()));
}

TEST(TrustStoreTest, CscaDirectory_AnyNameDerOrPemBadFilesSkipped) {
    const auto& pki = testPki();
    PrivateTempDir dir("kaveli-cscas-");
    std::ofstream(dir.path() / "national", std::ios::binary)
        .write(reinterpret_cast<const char*>(pki.cscaDer.data()),
               static_cast<std::streamsize>(pki.cscaDer.size()));
    std::ofstream(dir.path() / "b.pem") << pki.cscaPem << pki.cscaPem;  // twice: counted once
    std::ofstream(dir.path() / "c.txt") << "garbage";
    std::ofstream(dir.path() / "d.pem") << pki.dsPem;  // no CA: would trust its own signatures
    std::vector<std::string> skipped;
    TrustStore store;
    // One CSCA reaches the store three times, once as DER in "national" and twice in b.pem, yet
    // the count is 1. Duplicates are recognised across files and encodings, not just within one
    // file.
    EXPECT_EQ(store.addCscaDirectory(dir.path(),
                                     [&](const std::string& file, const std::string&) {
                                         skipped.push_back(
                                             std::filesystem::path(file).filename().string());
                                     }),
              1u);
    // Comparing whole vectors also fixes the order of the reports: by file name, although
    // directory iteration in std::filesystem promises no order.
    EXPECT_EQ(skipped, (std::vector<std::string>{"c.txt", "d.pem"}));
    EXPECT_TRUE(
        store.verifySigner(test::makeSignedData(kContent, pki.dsPem, pki.dsKeyPem)).trusted);
    // A bad file inside the directory is only reported, but a directory that does not exist
    // throws.
    EXPECT_THROW(store.addCscaDirectory(dir.path() / "missing", {}), TrustStoreException);
}

// Replaces the whole file, so a test can swap the CRL under an unchanged name. The temporary
// stream closes before the function returns, which lets the caller set the write time afterwards
// without a late flush overwriting it.
void writeBytes(const std::filesystem::path& file, const Bytes& data) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

TEST(TrustStoreTest, FilesOverTheSizeCap_SkippedByName) {
    const auto& pki = testPki();
    PrivateTempDir dir("kaveli-cscas-");
    writeBytes(dir.path() / "csca.cer", pki.cscaDer);
    // Sparse: its size is what counts, not what it holds.
    std::ofstream(dir.path() / "huge.cer").close();
    // One byte over the limit, against exactly the limit for the next file: the cap is inclusive.
    // Growing a file this way fills it with zeros, so neither holds a certificate and only the
    // reported reason tells them apart.
    std::filesystem::resize_file(dir.path() / "huge.cer", kMaxTrustFileBytes + 1);
    std::ofstream(dir.path() / "at-the-cap.cer").close();
    std::filesystem::resize_file(dir.path() / "at-the-cap.cer", kMaxTrustFileBytes);
    std::vector<std::pair<std::string, std::string>> skipped;
    TrustStore store;
    EXPECT_EQ(store.addCscaDirectory(
                  dir.path(),
                  [&](const std::string& file, const std::string& reason) {
                      skipped.emplace_back(std::filesystem::path(file).filename().string(), reason);
                  }),
              1u);
    // Must stop the test on failure, since the lines below index both entries.
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].first, "at-the-cap.cer");  // read, and no certificate in it
    EXPECT_THAT(skipped[0].second, HasSubstr("No certificate"));
    EXPECT_EQ(skipped[1].first, "huge.cer");
    EXPECT_EQ(skipped[1].second, "The file is larger than 16 MiB");
    // Read directly, the oversized file throws; the directory scan above turned the same condition
    // into a skip report.
    EXPECT_THAT([&] { readTrustFile(dir.path() / "huge.cer"); },
                ThrowsMessage<TrustStoreException>(HasSubstr("larger than 16 MiB")));
}

TEST(TrustStoreTest, CrlDirectory_ReadAgainWhenItsFilesChangeOrACrlExpiresAtMostOnceAMinute) {
    const auto& pki = testPki();
    const Bytes sod = test::makeSignedData(kContent, pki.dsPem, pki.dsKeyPem);
    PrivateTempDir dir("kaveli-crls-");
    writeBytes(dir.path() / "csca.crl", pki.crlExpired);
    std::vector<std::string> reasons;
    TrustStore store = storeWithCsca();
    // The refreshes below get made-up times counted from here, so hours pass without waiting.
    // Verdicts take no time argument and do not follow these jumps.
    const auto start = std::chrono::system_clock::now();
    // The store keeps this callback and calls it from later refreshes. It captures reasons by
    // reference, so reasons is declared before the store and outlives it.
    EXPECT_EQ(store.addCrlDirectory(
                  dir.path(), {},
                  [&](const std::string& reason, std::size_t) { reasons.push_back(reason); }),
              1u);
    // An expired CRL fails every signer of its CSCA.
    EXPECT_THAT(store.verifySigner(sod).reason, HasSubstr("expired"));

    // The CSCA publishes a fresh one: read once a minute has passed, not before.
    writeBytes(dir.path() / "csca.crl", pki.crlRevokingDs);
    // Moves the write time clearly ahead, so the change shows even if both writes fall within one
    // tick of the file system's clock.
    std::filesystem::last_write_time(
        dir.path() / "csca.crl",
        std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
    EXPECT_EQ(store.refreshCrls(start + std::chrono::seconds(30)), std::nullopt);
    EXPECT_THAT(store.verifySigner(sod).reason, HasSubstr("expired"));
    // 61 seconds and not 60, because the directory was loaded slightly after start was taken.
    const auto changed = store.refreshCrls(start + std::chrono::seconds(61));
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, "the files of " + dir.path().string() + " changed");
    EXPECT_THAT(store.verifySigner(sod).reason, HasSubstr("revoked"));
    // Nothing changed since: nothing read.
    EXPECT_EQ(store.refreshCrls(start + std::chrono::seconds(200)), std::nullopt);

    // A CRL that is due passes its nextUpdate: read again once, though its file stays.
    writeBytes(dir.path() / "csca.crl", pki.crlDueInAnHour);
    // No write time is set here: an ordinary write already differs from the stamp placed five
    // seconds ahead above.
    ASSERT_TRUE(store.refreshCrls(start + std::chrono::seconds(300)));
    EXPECT_TRUE(store.verifySigner(sod).trusted);
    // The CRL falls due an hour after the PKI was built, so two hours on it has lapsed although
    // the file is untouched.
    const auto due = store.refreshCrls(start + std::chrono::hours(2));
    ASSERT_TRUE(due);
    EXPECT_THAT(*due, HasSubstr("passed its nextUpdate"));
    EXPECT_THAT(*due, HasSubstr("CSCA"));
    // The file still holds the lapsed CRL, but it has been read again once for that. Without this
    // rule every refresh after the minute's pause would reload it.
    EXPECT_EQ(store.refreshCrls(start + std::chrono::hours(3)), std::nullopt);

    // A directory that cannot be read keeps the CRLs held.
    writeBytes(dir.path() / "csca.crl", pki.crlRevokingDs);
    std::filesystem::last_write_time(
        dir.path() / "csca.crl",
        std::filesystem::file_time_type::clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(store.refreshCrls(start + std::chrono::hours(4)));
    std::filesystem::remove_all(dir.path());
    // The refresh returns a text although it loaded nothing, so the caller learns why the CRLs are
    // old.
    const auto gone = store.refreshCrls(start + std::chrono::hours(5));
    ASSERT_TRUE(gone);
    EXPECT_THAT(*gone, HasSubstr("kept the CRLs held"));
    EXPECT_EQ(store.crlCount(), 1u);
    // Dropping the CRLs along with the directory would make the revoked DS pass, since a store
    // without CRLs demands none.
    EXPECT_THAT(store.verifySigner(sod).reason, HasSubstr("revoked"));
    // One report for each refresh that returned a text: at 61 s, 300 s, 2 h, 4 h and 5 h. The
    // first load and the refreshes at 30 s, 200 s and 3 h add nothing.
    EXPECT_EQ(reasons.size(), 5u);
}

TEST(TrustStoreTest, MasterList_OwnSignatureCheckedBeforeItsCscasCount) {
    const auto& pki = testPki();
    const Bytes sod = test::makeSignedData(kContent, pki.dsPem, pki.dsKeyPem);
    TrustStore store;
    EXPECT_EQ(store.addMasterList(test::makeMasterList({pki.cscaDer})), 2u);  // + its own CSCA
    EXPECT_TRUE(store.verifySigner(sod).trusted);

    struct Case {
        const char* name;
        Bytes list;
        const char* message;
    };
    // Each row fails at a different stage: the signature, the signer's chain, the content type,
    // the CMS parsing. The EF.SOD is properly signed and is refused only for what it contains.
    const Case refused[] = {
        {"broken signature",
         test::makeMasterList({pki.cscaDer}, test::MasterListFault::BrokenSignature),
         "The signature of the signed data does not verify"},
        {"signer outside the list",
         test::makeMasterList({pki.cscaDer}, test::MasterListFault::SignerOutsideList),
         "The master list signer does not chain to a CSCA of the list"},
        {"an EF.SOD is no master list", sod, "The signed data is not a CSCA Master List"},
        {"not CMS", asBytes("garbage"), "Cannot parse the CMS signed data"},
    };
    for (const Case& c : refused) {
        TrustStore fresh;
        EXPECT_THAT([&] { fresh.addMasterList(c.list); },
                    ThrowsMessage<TrustStoreException>(HasSubstr(c.message)))
            << c.name;
        // A refused list leaves no trace: its CSCAs must not be added before the checks have
        // passed.
        EXPECT_EQ(fresh.cscaCount(), 0u) << c.name;
    }
}

TEST(TrustStoreTest, ParseCscaMasterList_Structure) {
    const auto& pki = testPki();
    // The certificates come back byte for byte and in the order of the list.
    EXPECT_EQ(parseCscaMasterList(test::cscaMasterListContent({pki.cscaDer, pki.explicitCscaDer})),
              (std::vector<Bytes>{pki.cscaDer, pki.explicitCscaDer}));
    EXPECT_TRUE(parseCscaMasterList(test::cscaMasterListContent({})).empty());
    // The well-formed empty list is 30 05 02 01 00 31 00: a SEQUENCE of five bytes with version 0
    // and an empty SET. In the third row the length 05 ends before FF, so that byte lies outside.
    // In the fifth the SET claims two bytes where none are left.
    const char* malformed[] = {
        "",                    // nothing
        "3003020101",          // version 1
        "30050201003100FF",    // trailing byte after the list
        "30050201003000",      // certList not a SET
        "30050201003102",      // SET runs past the end
        "3007020100310202FF",  // an entry that is no SEQUENCE
    };
    for (const char* hex : malformed) {
        EXPECT_THROW(parseCscaMasterList(hexRepToBin(hex)), TrustStoreException) << hex;
    }
}

}  // namespace
