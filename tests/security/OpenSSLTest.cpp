// Certificate toolkit: CMS content and signer checks, chain verification
// against a CSCA directory, raw RSA.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestPki.h"
#include "security/OpenSSL.h"
#include "transport/OpenSslPtr.h"

using namespace kaveli;
using namespace kaveli::security;
using kaveli::test::asBytes;
using kaveli::test::testPki;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

namespace {

namespace fs = std::filesystem;

// The CMS tests only look at this as a run of bytes. It is embedded unchanged in the encoded
// signed data, which lets the tamper test find it again by a plain byte search.
const Bytes kContent = asBytes("LDS security object stand-in: any DER bytes would do");

TEST(OpenSSLCms, GetPkcs7SignatureContent_SignedByEmbeddedDs_ReturnsContent) {
    const auto& pki = testPki();
    Bytes sod = test::makeSignedData(kContent, pki.dsPem, pki.dsKeyPem);
    EXPECT_EQ(OpenSSL().getPkcs7SignatureContent(sod), kContent);
}

TEST(OpenSSLCms, GetPkcs7SignatureContent_OneContentByteChanged_Throws) {
    const auto& pki = testPki();
    Bytes sod = test::makeSignedData(kContent, pki.dsPem, pki.dsKeyPem);
    // Locating the content first makes the change hit the signed payload and not the ASN.1
    // framing, so the structure still parses and only the signature check can fail.
    auto at = std::search(sod.begin(), sod.end(), kContent.begin(), kContent.end());
    ASSERT_NE(at, sod.end());
    // Index 5 is the "e" of "security"; flipping its lowest bit turns 0x65 into 0x64, and the
    // length stays the same.
    at[5] ^= 0x01;
    EXPECT_THROW(OpenSSL().getPkcs7SignatureContent(sod), OpenSSLException);
}

TEST(OpenSSLCms, GetPkcs7SignatureContent_NotCms_ThrowsWithLibraryError) {
    // Well-formed DER, a SEQUENCE of three bytes that holds INTEGER 0, so the refusal concerns the
    // missing CMS structure and not broken encoding.
    Bytes junk{0x30, 0x03, 0x02, 0x01, 0x00};
    EXPECT_THAT([&] { OpenSSL().getPkcs7SignatureContent(junk); },
                ThrowsMessage<OpenSSLException>(HasSubstr("Cannot parse the CMS signed data")));
}

TEST(OpenSSLCms, RetrievePkcs7Certificate_WithAndWithoutCertificates) {
    const auto& pki = testPki();
    OpenSSL ssl;
    EXPECT_EQ(ssl.retrievePkcs7Certificate(test::makeSignedData(kContent, pki.dsPem, pki.dsKeyPem)),
              pki.dsPem);
    // The last argument leaves the certificates out of the signed data. That is a normal answer
    // without a value, while input that does not parse throws.
    EXPECT_EQ(ssl.retrievePkcs7Certificate(
                  test::makeSignedData(kContent, pki.dsPem, pki.dsKeyPem, false)),
              std::nullopt);
    EXPECT_THROW(ssl.retrievePkcs7Certificate(Bytes{0x01, 0x02}), OpenSSLException);
}

// Directory iteration has no defined order, so the names are sorted before a test compares them.
std::vector<std::string> fileNames(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The CSCA directory as delivered (csca.cer in DER, csca-2.cer in PEM), never hashed.
TEST(OpenSSLChain, VerifyX509Certificate_PerCertificate_DirectoryUntouched) {
    const auto& pki = testPki();
    OpenSSL ssl;
    struct Case {
        const char* name;
        const std::string& pem;
        bool expected;
    } cases[] = {{"valid DS", pki.dsPem, true},
                 {"expired DS", pki.expiredDsPem, false},
                 {"DS of another CSCA", pki.foreignDsPem, false},
                 {"DS of the next CSCA generation (same CSCA subject)", pki.rolloverDsPem, true}};
    // The two CSCA generations share one subject, yet the first and the last case must both pass.
    // A lookup that stopped at the first certificate with a matching subject would fail one of
    // them.
    for (const auto& c : cases) {
        EXPECT_EQ(ssl.verifyX509Certificate(c.pem, pki.cscaDir.string()), c.expected) << c.name;
    }
    // Verification must leave no link or index files behind. "csca-2.cer" sorts first because "-"
    // (0x2D) comes before "." (0x2E).
    EXPECT_EQ(fileNames(pki.cscaDir), (std::vector<std::string>{"csca-2.cer", "csca.cer"}));
}

TEST(OpenSSLChain, VerifyX509Certificate_NotPem_Throws) {
    EXPECT_THROW(OpenSSL().verifyX509Certificate("not a certificate", testPki().cscaDir.string()),
                 OpenSSLException);
}

// Files that hold no CA certificate are skipped with their name traced; a
// directory that cannot be read gives false, as a failed chain does.
TEST(OpenSSLChain, VerifyX509Certificate_DirectoryContents) {
    const auto& pki = testPki();
    const fs::path dir = pki.dir / "mixed";
    fs::create_directory(dir);
    // Each temporary stream closes at the end of its statement, so the contents are on disk before
    // the verification reads the directory.
    std::ofstream(dir / "bad.cer") << "not a certificate";
    std::ofstream(dir / "notes.txt") << "garbage";
    std::ofstream(dir / "ds.pem") << pki.dsPem;  // no CA
    OpenSSL ssl;
    std::vector<std::string> trace;
    ssl.registerListener([&](const std::string&, const std::string& m) { trace.push_back(m); });

    // The directory holds the DS itself but no CA yet, so a certificate must not serve as its own
    // trust anchor.
    EXPECT_FALSE(ssl.verifyX509Certificate(pki.dsPem, dir.string()));
    EXPECT_THAT(trace.back(), HasSubstr("Certificate verification failed"));
    // The CSCA is stored in DER under a name without an extension: it has to be recognised by its
    // content.
    std::ofstream(dir / "national", std::ios::binary)
        .write(reinterpret_cast<const char*>(pki.cscaDer.data()),
               static_cast<std::streamsize>(pki.cscaDer.size()));
    // Without this the skip lines of the first call would be counted too, giving two per file
    // instead of one.
    trace.clear();
    EXPECT_TRUE(ssl.verifyX509Certificate(pki.dsPem, dir.string()));
    for (const char* skipped : {"bad.cer", "ds.pem", "notes.txt"}) {
        EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                                [&](const std::string& line) {
                                    return line.find((dir / skipped).string()) != std::string::npos;
                                }),
                  1)
            << skipped;
    }

    trace.clear();
    EXPECT_FALSE(ssl.verifyX509Certificate(pki.dsPem, (dir / "missing").string()));
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_THAT(trace[0], HasSubstr("Cannot use the CSCA directory"));
}

TEST(OpenSSLRsa, RetrieveSignedData_RawPublicOperation) {
    auto key = test::makeRsaKey(1024);
    Bytes block(128, 0x00);
    // The block as a number must stay below the modulus. A 1024-bit modulus has its top bit set,
    // so its first byte is at least 0x80, and 0x6A is smaller.
    block[0] = 0x6A;
    for (std::size_t i = 1; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i);
    Bytes signature = test::rsaPrivateRaw(key, block);
    OpenSSL ssl;
    EXPECT_EQ(ssl.retrieveSignedData(key.publicDer, signature), block);

    // 127 bytes instead of 128: the signature has to be exactly as long as the modulus.
    Bytes shortSignature(signature.begin(), signature.end() - 1);
    EXPECT_THROW(ssl.retrieveSignedData(key.publicDer, shortSignature), OpenSSLException);
    // A value above the modulus cannot be opened.
    EXPECT_THAT([&] { ssl.retrieveSignedData(key.publicDer, Bytes(128, 0xFF)); },
                ThrowsMessage<OpenSSLException>("Decrypting signature failed"));
    EXPECT_THROW(ssl.retrieveSignedData(Bytes{0x30, 0x00}, signature), OpenSSLException);
}

TEST(OpenSSLRsa, RetrieveRsaPubKey_DerToPem) {
    auto key = test::makeRsaKey(1024);
    std::string pem = OpenSSL().retrieveRsaPubKey(key.publicDer);
    EXPECT_THAT(pem, HasSubstr("-----BEGIN PUBLIC KEY-----"));
    // The memory BIO reads straight from the string without copying it, so pem has to outlive bio.
    OpenSslPtr<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> back(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(back, nullptr);
    // Encoding the parsed key again must give the very bytes that went in, which shows that the
    // PEM form lost nothing.
    EXPECT_EQ(derOf(i2d_PUBKEY, back.get()), key.publicDer);
}

}  // namespace
