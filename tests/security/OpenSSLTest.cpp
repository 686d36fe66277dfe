// Certificate toolkit: CMS content and signer checks, chain verification
// against a hashed CSCA directory, raw RSA, and the tool operations (run
// against a recording fake of the openssl program).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "TestPki.h"
#include "security/OpenSSL.h"
#include "transport/OpenSslPtr.h"

using namespace kaveli;
using namespace kaveli::security;
using kaveli::test::testPki;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

namespace {

namespace fs = std::filesystem;

Bytes toBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const Bytes kContent = toBytes("LDS security object stand-in: any DER bytes would do");

TEST(OpenSSLCms, GetPkcs7SignatureContent_SignedByEmbeddedDs_ReturnsContent) {
    const auto& pki = testPki();
    Bytes sod = test::makeSignedData(kContent, pki.dsPem, pki.dsKeyPem);
    EXPECT_EQ(OpenSSL().getPkcs7SignatureContent(sod), kContent);
}

TEST(OpenSSLCms, GetPkcs7SignatureContent_OneContentByteChanged_Throws) {
    const auto& pki = testPki();
    Bytes sod = test::makeSignedData(kContent, pki.dsPem, pki.dsKeyPem);
    auto at = std::search(sod.begin(), sod.end(), kContent.begin(), kContent.end());
    ASSERT_NE(at, sod.end());
    at[5] ^= 0x01;
    EXPECT_THROW(OpenSSL().getPkcs7SignatureContent(sod), OpenSSLException);
}

TEST(OpenSSLCms, GetPkcs7SignatureContent_NotCms_ThrowsWithLibraryError) {
    Bytes junk{0x30, 0x03, 0x02, 0x01, 0x00};
    EXPECT_THAT([&] { OpenSSL().getPkcs7SignatureContent(junk); },
                ThrowsMessage<OpenSSLException>(HasSubstr("Cannot parse the CMS signed data")));
}

TEST(OpenSSLCms, RetrievePkcs7Certificate_WithAndWithoutCertificates) {
    const auto& pki = testPki();
    OpenSSL ssl;
    EXPECT_EQ(ssl.retrievePkcs7Certificate(test::makeSignedData(kContent, pki.dsPem, pki.dsKeyPem)),
              pki.dsPem);
    EXPECT_EQ(ssl.retrievePkcs7Certificate(
                  test::makeSignedData(kContent, pki.dsPem, pki.dsKeyPem, false)),
              std::nullopt);
    EXPECT_THROW(ssl.retrievePkcs7Certificate(Bytes{0x01, 0x02}), OpenSSLException);
}

// The CSCA directory is hashed once; the certificate files are never touched.
class OpenSSLChain : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { CAManager(testPki().cscaDir.string()).toHashes(); }
};

TEST_F(OpenSSLChain, VerifyX509Certificate_PerCertificate) {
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
    for (const auto& c : cases) {
        EXPECT_EQ(ssl.verifyX509Certificate(c.pem, pki.cscaDir.string()), c.expected) << c.name;
    }
}

TEST_F(OpenSSLChain, VerifyX509Certificate_NotPem_Throws) {
    EXPECT_THROW(OpenSSL().verifyX509Certificate("not a certificate", testPki().cscaDir.string()),
                 OpenSSLException);
}

TEST(CAManagerTest, ToHashes_DerCerFile_WritesHashNamedPemAndSkipsOthers) {
    const auto& pki = testPki();
    fs::path dir = pki.dir / "hashes";
    fs::create_directory(dir);
    std::ofstream(dir / "country.cer", std::ios::binary)
        .write(reinterpret_cast<const char*>(pki.cscaDer.data()),
               static_cast<std::streamsize>(pki.cscaDer.size()));
    // Not ".cer": neither hashed nor an error, although not certificates.
    std::ofstream(dir / "stale.0") << "garbage";
    std::ofstream(dir / "notes.txt") << "garbage";

    CAManager(dir.string()).toHashes();

    const unsigned char* p = pki.cscaDer.data();
    OpenSslPtr<X509, X509_free> cert(d2i_X509(nullptr, &p, static_cast<long>(pki.cscaDer.size())));
    ASSERT_NE(cert, nullptr);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));

    ASSERT_TRUE(fs::exists(dir / name));
    EXPECT_EQ(readText(dir / name), pki.cscaPem);
    std::string original = readText(dir / "country.cer");
    EXPECT_EQ(Bytes(original.begin(), original.end()), pki.cscaDer);
    EXPECT_EQ(readText(dir / "stale.0"), "garbage");
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 4);

    // The same certificate again, as PEM: no second copy; running again changes nothing.
    std::ofstream(dir / "country-copy.cer") << pki.cscaPem;
    CAManager(dir.string()).toHashes();
    files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 5);
}

TEST(CAManagerTest, ToHashes_TwoCscasSameSubject_NumberedCopies) {
    fs::path dir = testPki().cscaDir;
    CAManager(dir.string()).toHashes();
    int copies = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.size() == 10 && name[8] == '.') ++copies;
    }
    EXPECT_EQ(copies, 2);
}

TEST(CAManagerTest, ToHashes_CerFileThatIsNoCertificate_FailsNamingIt) {
    fs::path dir = testPki().dir / "badcer";
    fs::create_directory(dir);
    std::ofstream(dir / "bad.cer") << "not a certificate";
    EXPECT_THAT(
        [&] { CAManager(dir.string()).toHashes(); },
        ThrowsMessage<OpenSSLException>("The certificate format is unknow for file: " +
                                        (dir / "bad.cer").string() + "\nor OpenSSL is not set"));
}

TEST(OpenSSLRsa, RetrieveSignedData_RawPublicOperation) {
    auto key = test::makeRsaKey(1024);
    Bytes block(128, 0x00);
    block[0] = 0x6A;
    for (std::size_t i = 1; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i);
    Bytes signature = test::rsaPrivateRaw(key, block);
    OpenSSL ssl;
    EXPECT_EQ(ssl.retrieveSignedData(key.publicDer, signature), block);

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
    OpenSslPtr<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> back(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(derOf(i2d_PUBKEY, back.get()), key.publicDer);
}

// --- tool operations ---

// A fake openssl that records, per call, its arguments, working directory,
// that directory's mode and files, and the export pass-phrase variable.
class FakeTool : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testPki().dir / ("fake-" + std::to_string(counter_++));
        fs::create_directories(dir_);
        record_ = dir_ / "record";
        tool_ = dir_ / "openssl";
        std::ofstream(tool_)
            << "#!/bin/sh\n"
               "{ echo CALL; for a in \"$@\"; do echo \"ARG $a\"; done\n"
               "  echo \"CWD $(pwd)\"; echo \"MODE $(stat -c %a .)\"\n"
               "  echo \"PASS ${KAVELI_EXPORT_PASS-unset}\"\n"
               "  echo \"FILES $(ls | tr '\\n' ' ')\"; } >> '"
            << record_.string()
            << "'\n"
               "if [ \"$1\" = fail ]; then echo 'bad things' >&2; exit 1; fi\n"
               "if [ \"$1\" = quietfail ]; then exit 3; fi\n"
               "if [ \"$1\" = flood ]; then head -c 300000 /dev/zero | tr '\\0' e >&2; "
               "head -c 300000 /dev/zero | tr '\\0' o; exit 0; fi\n"
               "if [ \"$1\" = --certificate ]; then { echo SIGNED; cat "
               "sodContent; } > signed; exit 0; fi\n"
               "if [ \"$1\" = ca ] && [ \"$2\" = -revoke ]; then exit 0; fi\n"
               "echo out-$1\n";
        fs::permissions(tool_, fs::perms::owner_all);
    }

    struct Call {
        std::vector<std::string> args;
        std::string cwd, mode, pass, files;
    };

    std::vector<Call> calls() const {
        std::vector<Call> out;
        std::istringstream in(readText(record_));
        std::string line;
        while (std::getline(in, line)) {
            if (line == "CALL")
                out.emplace_back();
            else if (line.rfind("ARG ", 0) == 0)
                out.back().args.push_back(line.substr(4));
            else if (line.rfind("CWD ", 0) == 0)
                out.back().cwd = line.substr(4);
            else if (line.rfind("MODE ", 0) == 0)
                out.back().mode = line.substr(5);
            else if (line.rfind("PASS ", 0) == 0)
                out.back().pass = line.substr(5);
            else if (line.rfind("FILES ", 0) == 0)
                out.back().files = line.substr(6);
        }
        return out;
    }

    OpenSSL tool(const std::string& config = "") {
        OpenSSL ssl(config, tool_.string(), tool_.string());
        ssl.registerListener(
            [this](const std::string&, const std::string& m) { trace_.push_back(m); });
        return ssl;
    }

    static inline int counter_ = 0;
    fs::path dir_, record_, tool_;
    std::vector<std::string> trace_;
};

using Args = std::vector<std::string>;

TEST_F(FakeTool, ToolOperations_ArgumentsAndFiles) {
    const Bytes x = toBytes("x");
    OpenSSL ssl = tool("/etc/test.cnf");
    DistinguishedName dn("/C=VN/CN=Test CSCA");
    struct Case {
        const char* name;
        std::function<Bytes()> run;
        Args args;
        std::string files;
    } cases[] = {
        {"genRSAprKey", [&] { return ssl.genRSAprKey(2048); }, {"genrsa", "2048"}, ""},
        {"genRootX509",
         [&] { return ssl.genRootX509(x, 365, dn); },
         {"req", "-new", "-x509", "-key", "csca.key", "-batch", "-text", "-config", "/etc/test.cnf",
          "-subj", "/C=VN/CN=Test CSCA", "-days", "365"},
         "csca.key "},
        {"genRootX509 bare",
         [&] { return ssl.genRootX509(x); },
         {"req", "-new", "-x509", "-key", "csca.key", "-batch", "-text", "-config",
          "/etc/test.cnf"},
         "csca.key "},
        {"genX509Req",
         [&] { return ssl.genX509Req(x, dn); },
         {"req", "-new", "-key", "ds.key", "-batch", "-config", "/etc/test.cnf", "-subj",
          "/C=VN/CN=Test CSCA"},
         "ds.key "},
        {"genX509Req without name",
         [&] { return ssl.genX509Req(x); },
         {"req", "-new", "-key", "ds.key", "-batch", "-config", "/etc/test.cnf"},
         "ds.key "},
        {"signX509Req",
         [&] { return ssl.signX509Req(x, x, x, 30); },
         {"ca", "-in", "ds.csr", "-keyfile", "csca.key", "-cert", "csca.pem", "-batch", "-config",
          "/etc/test.cnf", "-days", "30"},
         "csca.key csca.pem ds.csr "},
        {"genCRL",
         [&] { return ssl.genCRL(x, x); },
         {"ca", "-gencrl", "-cert", "csca.pem", "-keyfile", "csca.key", "-config", "/etc/test.cnf"},
         "csca.key csca.pem "},
        {"revokeX509 (empty output allowed)",
         [&] { return ssl.revokeX509(x, x, x); },
         {"ca", "-revoke", "toRevoke", "-cert", "csca.pem", "-keyfile", "csca.key", "-config",
          "/etc/test.cnf"},
         "csca.key csca.pem toRevoke "},
        {"x509ToDER",
         [&] { return ssl.x509ToDER(x); },
         {"x509", "-in", "pem", "-outform", "DER"},
         "pem "},
        {"prRSAToDERPb",
         [&] { return ssl.prRSAToDERPb(x); },
         {"rsa", "-pubout", "-in", "dg15", "-outform", "der"},
         "dg15 "},
        {"RSAKeyToText",
         [&] { return ssl.RSAKeyToText(x); },
         {"rsa", "-text", "-in", "key"},
         "key "},
        {"crlToDER",
         [&] { return ssl.crlToDER(x); },
         {"crl", "-inform", "PEM", "-in", "crl", "-outform", "DER"},
         "crl "},
        {"printCrl",
         [&] { return ssl.printCrl(x); },
         {"crl", "-in", "crl", "-text", "-noout", "-inform", "DER"},
         "crl "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out = c.run();
        auto recorded = calls();
        ASSERT_FALSE(recorded.empty());
        const Call& call = recorded.back();
        EXPECT_EQ(call.args, c.args);
        EXPECT_EQ(call.files, c.files);
        EXPECT_EQ(call.mode, "700");
        EXPECT_FALSE(fs::exists(call.cwd)) << call.cwd;
        if (c.args != Args{"ca", "-revoke", "toRevoke", "-cert", "csca.pem", "-keyfile", "csca.key",
                           "-config", "/etc/test.cnf"}) {
            EXPECT_EQ(out, toBytes("out-" + c.args[0] + "\n"));
        } else {
            EXPECT_TRUE(out.empty());
        }
    }
}

TEST_F(FakeTool, NoConfig_NoConfigArguments) {
    tool().genX509Req(toBytes("k"));
    EXPECT_EQ(calls().back().args, (Args{"req", "-new", "-key", "ds.key", "-batch"}));
}

TEST_F(FakeTool, SignData_PassPhraseOnlyInEnvironmentAndArgument_NeverTraced) {
    const std::string secret = "s3cr3t-Pass";
    OpenSSL ssl = tool();
    Bytes signedSod = ssl.signData(toBytes("CONTENT"), toBytes("ds"), toBytes("key"), secret);
    EXPECT_EQ(signedSod, toBytes("SIGNED\nCONTENT"));

    auto recorded = calls();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].args, (Args{"pkcs12", "-export", "-in", "certif", "-inkey", "prK",
                                      "-passout", "env:KAVELI_EXPORT_PASS"}));
    EXPECT_EQ(recorded[0].pass, secret);
    EXPECT_EQ(recorded[1].args, (Args{"x509", "-in", "pem", "-outform", "DER"}));
    EXPECT_EQ(recorded[1].pass, "unset");
    EXPECT_EQ(recorded[2].args,
              (Args{"--certificate", "ds.cer", "--content", "sodContent", "--keypass", secret,
                    "--privatekey", "p12", "--out", "signed"}));
    EXPECT_EQ(recorded[2].files, "ds.cer p12 sodContent ");
    for (const auto& call : recorded) EXPECT_FALSE(fs::exists(call.cwd));

    ASSERT_FALSE(trace_.empty());
    bool masked = false;
    for (const auto& line : trace_) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        masked = masked || line.find("--keypass ********") != std::string::npos;
    }
    EXPECT_TRUE(masked);
}

TEST_F(FakeTool, SignData_NoSigningToolSet_Throws) {
    OpenSSL ssl("", tool_.string());
    EXPECT_THROW(ssl.signData(toBytes("c"), toBytes("d"), toBytes("k"), "p"), OpenSSLException);
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(FakeTool, Execute_FailuresBecomeOpenSSLException) {
    OpenSSL ssl = tool();
    PrivateTempDir dir;
    EXPECT_THAT([&] { ssl._execute(tool_.string(), {"fail"}, false, dir.path()); },
                ThrowsMessage<OpenSSLException>("bad things\n"));
    // A failing exit status is a failure even where empty output is allowed.
    EXPECT_THROW(ssl._execute(tool_.string(), {"quietfail"}, true, dir.path()), OpenSSLException);
    EXPECT_THROW(ssl._execute((dir_ / "missing").string(), {}, true, dir.path()), OpenSSLException);
}

TEST_F(FakeTool, Execute_LargeOutputOnBothPipes_AllCollected) {
    PrivateTempDir dir;
    Bytes out = tool()._execute(tool_.string(), {"flood"}, false, dir.path());
    EXPECT_EQ(out, Bytes(300000, 'o'));
    ASSERT_FALSE(trace_.empty());
    EXPECT_EQ(trace_.back(), std::string(300000, 'e'));
}

TEST_F(FakeTool, IsOpenSSL_VersionTextOrNothing) {
    EXPECT_EQ(tool()._isOpenSSL(), "out-version\n");
    EXPECT_EQ(OpenSSL("", (dir_ / "missing").string())._isOpenSSL(), std::nullopt);
}

TEST(OpenSSLRealTool, RealOpensslProgram_ConvertsAndGenerates) {
    OpenSSL ssl;
    ASSERT_TRUE(ssl._isOpenSSL().has_value());
    EXPECT_THAT(*ssl._isOpenSSL(), HasSubstr("OpenSSL"));
    EXPECT_EQ(ssl.x509ToDER(toBytes(testPki().cscaPem)), testPki().cscaDer);
    Bytes key = ssl.genRSAprKey(1024);
    EXPECT_THAT(std::string(key.begin(), key.end()), HasSubstr("PRIVATE KEY-----"));
}

}  // namespace
