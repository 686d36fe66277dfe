// The test-PKI tool operations, run against a recording fake of the openssl
// program (and once against the real one).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "OpenSslTool.h"
#include "TestPki.h"

using namespace kaveli;
using kaveli::security::OpenSSLException;
using kaveli::test::asBytes;
using kaveli::test::DistinguishedName;
using kaveli::test::OpenSslTool;
using kaveli::test::testPki;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

namespace {

namespace fs = std::filesystem;

// A file that does not exist reads as empty text, so calls() reports no calls before the first
// run.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fake openssl that records, per call, its arguments, working directory,
// that directory's mode and files, and the export pass-phrase variable.
class FakeTool : public ::testing::Test {
  protected:
    // Gives each test its own directory, record file and script. The script appends one block per
    // run to the record, so several calls of a test pile up in order. Its first argument picks the
    // behaviour: an error message, a silent failure, a flood of output, a signing run, or a plain
    // "out-<argument>" answer.
    void SetUp() override {
        dir_ = testPki().dir / ("fake-" + std::to_string(counter_++));
        fs::create_directories(dir_);
        record_ = dir_ / "record";
        tool_ = dir_ / "openssl";
        // The stream is a temporary, so the script is closed when the statement ends; Linux
        // refuses to execute a file that is still open for writing. In the script,
        // "${KAVELI_EXPORT_PASS-unset}" tells a missing variable from an empty one, and the files
        // are listed before the signing branch creates its own.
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
        // Without the execute permission the script could not be started as a program.
        fs::permissions(tool_, fs::perms::owner_all);
    }

    struct Call {
        std::vector<std::string> args;
        std::string cwd, mode, pass, files;
    };

    // Rebuilds the calls from the record. A "CALL" line opens a new entry and the lines after it
    // fill that entry, so the script has to write it first: back() on an empty vector is
    // undefined.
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

    OpenSslTool tool(const std::string& config = "") {
        // The fake stands in for both openssl and the signing tool, so both kinds of call end up
        // in one record.
        OpenSslTool ssl(config, tool_.string(), tool_.string());
        ssl.registerListener(
            [this](const std::string&, const std::string& m) { trace_.push_back(m); });
        return ssl;
    }

    // Static because each test gets a new fixture object while the parent directory is shared; the
    // number keeps their records apart.
    static inline int counter_ = 0;
    fs::path dir_, record_, tool_;
    std::vector<std::string> trace_;
};

using Args = std::vector<std::string>;

// The inputs can be any bytes, since the fake only lists the files and does not read them in these
// cases. What is checked is the exact order of arguments and the names of the files present during
// the run.
TEST_F(FakeTool, ToolOperations_ArgumentsAndFiles) {
    const Bytes x = asBytes("x");
    OpenSslTool ssl = tool("/etc/test.cnf");
    DistinguishedName dn("/C=VN/CN=Test CSCA");
    struct Case {
        const char* name;
        std::function<Bytes()> run;
        Args args;
        // File names in listing order, each followed by one space, for example "csca.key csca.pem
        // "; an empty string means an empty directory.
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
        // Each operation in the table starts one program, so the last recorded call belongs to the
        // current case.
        const Call& call = recorded.back();
        EXPECT_EQ(call.args, c.args);
        EXPECT_EQ(call.files, c.files);
        EXPECT_EQ(call.mode, "700");
        // The directory existed while the script ran, since the script recorded its path and mode,
        // and must be gone once the operation has returned.
        EXPECT_FALSE(fs::exists(call.cwd)) << call.cwd;
        // The revocation is the one case where the fake prints nothing. It is recognised by its
        // full argument list because two other cases also begin with "ca".
        if (c.args != Args{"ca", "-revoke", "toRevoke", "-cert", "csca.pem", "-keyfile", "csca.key",
                           "-config", "/etc/test.cnf"}) {
            // For example "out-genrsa" with a line end for the first case.
            EXPECT_EQ(out, asBytes("out-" + c.args[0] + "\n"));
        } else {
            EXPECT_TRUE(out.empty());
        }
    }
}

TEST_F(FakeTool, NoConfig_NoConfigArguments) {
    tool().genX509Req(asBytes("k"));
    EXPECT_EQ(calls().back().args, (Args{"req", "-new", "-key", "ds.key", "-batch"}));
}

TEST_F(FakeTool, SignData_PassPhraseOnlyInEnvironmentAndArgument_NeverTraced) {
    const std::string secret = "s3cr3t-Pass";
    OpenSslTool ssl = tool();
    Bytes signedSod = ssl.signData(asBytes("CONTENT"), asBytes("ds"), asBytes("key"), secret);
    // The fake writes this text to its output file and prints nothing, so the result must have
    // been read from that file.
    EXPECT_EQ(signedSod, asBytes("SIGNED\nCONTENT"));

    auto recorded = calls();
    // One run each for the PKCS#12 export, the conversion to DER and the signing, in that order.
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].args, (Args{"pkcs12", "-export", "-in", "certif", "-inkey", "prK",
                                      "-passout", "env:KAVELI_EXPORT_PASS"}));
    EXPECT_EQ(recorded[0].pass, secret);
    EXPECT_EQ(recorded[1].args, (Args{"x509", "-in", "pem", "-outform", "DER"}));
    // The variable set for the export must not be passed on to the next child.
    EXPECT_EQ(recorded[1].pass, "unset");
    EXPECT_EQ(recorded[2].args,
              (Args{"--certificate", "ds.cer", "--content", "sodContent", "--keypass", secret,
                    "--privatekey", "p12", "--out", "signed"}));
    EXPECT_EQ(recorded[2].files, "ds.cer p12 sodContent ");
    for (const auto& call : recorded) EXPECT_FALSE(fs::exists(call.cwd));

    ASSERT_FALSE(trace_.empty());
    // The absence of the secret alone would also hold if the command line were not traced at all,
    // so the masked form has to be seen as well.
    bool masked = false;
    for (const auto& line : trace_) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        masked = masked || line.find("--keypass ********") != std::string::npos;
    }
    EXPECT_TRUE(masked);
}

TEST_F(FakeTool, SignData_NoSigningToolSet_Throws) {
    OpenSslTool ssl("", tool_.string());
    EXPECT_THROW(ssl.signData(asBytes("c"), asBytes("d"), asBytes("k"), "p"), OpenSSLException);
    // No record file means that no program was started before the missing tool was noticed.
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(FakeTool, Execute_FailuresBecomeOpenSSLException) {
    OpenSslTool ssl = tool();
    PrivateTempDir dir;
    // The message is the error text of the tool as it stands, including its line end.
    EXPECT_THAT([&] { ssl._execute(tool_.string(), {"fail"}, false, dir.path()); },
                ThrowsMessage<OpenSSLException>("bad things\n"));
    // A failing exit status is a failure even where empty output is allowed.
    EXPECT_THROW(ssl._execute(tool_.string(), {"quietfail"}, true, dir.path()), OpenSSLException);
    // A program that cannot be started must surface as the same exception type, even with empty
    // output allowed.
    EXPECT_THROW(ssl._execute((dir_ / "missing").string(), {}, true, dir.path()), OpenSSLException);
}

TEST_F(FakeTool, Execute_LargeOutputOnBothPipes_AllCollected) {
    PrivateTempDir dir;
    // 300000 bytes are more than a Linux pipe holds by default (65536). The script fills the error
    // stream first, so a runner that read standard output to its end before turning to the other
    // pipe would block forever.
    Bytes out = tool()._execute(tool_.string(), {"flood"}, false, dir.path());
    EXPECT_EQ(out, Bytes(300000, 'o'));
    ASSERT_FALSE(trace_.empty());
    // The error text is traced after the command line, which makes it the last entry.
    EXPECT_EQ(trace_.back(), std::string(300000, 'e'));
}

TEST_F(FakeTool, IsOpenSSL_VersionTextOrNothing) {
    EXPECT_EQ(tool()._isOpenSSL(), "out-version\n");
    EXPECT_EQ(OpenSslTool("", (dir_ / "missing").string())._isOpenSSL(), std::nullopt);
}

// Needs a real openssl program on the search path; the fake is not involved.
TEST(OpenSslRealTool, RealOpensslProgram_ConvertsAndGenerates) {
    OpenSslTool ssl;
    // An assertion and not an expectation, because the next line dereferences the optional.
    ASSERT_TRUE(ssl._isOpenSSL().has_value());
    EXPECT_THAT(*ssl._isOpenSSL(), HasSubstr("OpenSSL"));
    EXPECT_EQ(ssl.x509ToDER(asBytes(testPki().cscaPem)), testPki().cscaDer);
    Bytes key = ssl.genRSAprKey(1024);
    // The shortened text fits both "BEGIN PRIVATE KEY" and "BEGIN RSA PRIVATE KEY", as the header
    // depends on the tool's version.
    EXPECT_THAT(std::string(key.begin(), key.end()), HasSubstr("PRIVATE KEY-----"));
}

}  // namespace
