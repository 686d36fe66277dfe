// Passive authentication up to a trusted CSCA through the real Kaveli_Api: a
// private pcscd with the virtual CCCD (genuine, forged, revoked, national-
// style explicit curve), the service configured with a CSCA directory, a
// master list or CRLs.

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ServiceProcess.h"
#include "support/MasterListBuilder.h"
#include "support/PcscTestEnv.h"
#include "support/VirtualBoxProcess.h"

namespace kaveli::test {
namespace {

using Json = nlohmann::ordered_json;
using testing::ElementsAre;
using testing::HasSubstr;

const std::string READER = "Kaveli S Virtual 00 00";
const std::string NUMBER = "001089012345";
const std::string SUCCESS = R"({"errorCode": 0, "message": "Thành công"})";
const std::string UNTRUSTED = R"({"errorCode": 106, "message": "PassiveAuthentication Fail "})";

Bytes fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

/// pcscd and the box for the whole test; the card and the service are
/// started per case, the service after the card, since the card makes its
/// PKI anew at every start and the service loads its CSCAs at start-up.
class TrustedReading : public testing::Test {
  protected:
    std::filesystem::path cscaDir() const { return pki_.path() / "csca"; }
    std::filesystem::path crlDir() const { return pki_.path() / "crl"; }

    void insertCard(std::vector<std::string> args = {}) {
        if (card_.running()) {
            card_.stop();
            ASSERT_TRUE(env_.waitForCard(0, false));
        }
        std::filesystem::remove_all(pki_.path() / "csca");
        std::filesystem::remove_all(pki_.path() / "crl");
        args.insert(args.end(), {"--csca-out", cscaDir().string(), "--crl-out", crlDir().string()});
        card_ = startVirtualCard(0, args);
        ASSERT_TRUE(env_.waitForCard(0, true));
    }

    /// `security` holds the lines under "security:" (none: no section).
    void startService(const std::string& security, bool waitUntilReady = true) {
        service_.reset();
        ServiceProcess::Options options;
        options.extraConfig = "box:\n  port: \"" + vbox_.port() + "\"\n";
        if (!security.empty()) options.extraConfig += "security:\n" + security;
        options.waitUntilReady = waitUntilReady;
        service_ = std::make_unique<ServiceProcess>(options);
    }

    std::string process() const {
        auto res = service_->postJson(
            "/api/kaveli/process",
            Json{{"readerName", READER}, {"cccdNumber", NUMBER}, {"retry", 0}}.dump());
        EXPECT_TRUE(res);
        return res ? res->body : std::string();
    }

    std::string fullInfor() const {
        auto res = service_->postJson("/api/kaveli/getFullInfor", "");
        EXPECT_TRUE(res);
        return res ? res->body : std::string();
    }

    PcscTestEnv env_;
    VirtualBoxProcess vbox_;
    PrivateTempDir pki_{"kaveli-trust-"};
    ChildProcess card_;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(TrustedReading, CscaDirectory_GenuineTrustedForgedCaught) {
    insertCard();
    startService("  cscaDir: \"" + cscaDir().string() + "\"\n");
    EXPECT_EQ(process(), SUCCESS) << service_->log();
    const Json genuine = Json::parse(fullInfor());
    std::vector<std::string> members;
    for (const auto& [key, value] : genuine["cccdSecurity"].items()) members.push_back(key);
    // Appended after the members that were there before.
    EXPECT_THAT(members, ElementsAre("ChipAuthentication", "VerifyDGIntegrity", "sod",
                                     "PassiveAuthentication"));
    EXPECT_EQ(genuine["cccdSecurity"]["PassiveAuthentication"], true);

    // Every hash matches and Chip Authentication passes: only the chain tells.
    insertCard({"--forged"});
    startService("  cscaDir: \"" + cscaDir().string() + "\"\n");
    EXPECT_EQ(process(), SUCCESS) << service_->log();
    const Json forged = Json::parse(fullInfor());
    EXPECT_EQ(forged["cccdSecurity"]["PassiveAuthentication"], false);
    EXPECT_EQ(forged["cccdSecurity"]["ChipAuthentication"], true);
    EXPECT_EQ(forged["cccdSecurity"]["VerifyDGIntegrity"].dump(),
              R"({"DG1":true,"DG2":true,"DG13":true,"DG14":true,"DG15":true})");
    EXPECT_THAT(forged["cccdPersonalInfor"]["FullName"].get<std::string>(), HasSubstr("Xguyễn"));
    EXPECT_THAT(service_->logMessages("ERROR"),
                testing::Contains(testing::StartsWith("PassiveAuthentication: ")));

    // Required: the read fails like the other checks, the result stays queryable.
    startService("  cscaDir: \"" + cscaDir().string() + "\"\n  requireTrustedSigner: true\n");
    EXPECT_EQ(process(), UNTRUSTED) << service_->log();
    EXPECT_THAT(vbox_.records(), testing::IsSupersetOf({"LED_RGB 1"}));
    const Json stored = Json::parse(fullInfor());
    EXPECT_EQ(stored["errorCode"], 0);
    EXPECT_EQ(stored["cccdSecurity"]["PassiveAuthentication"], false);
}

TEST_F(TrustedReading, NoTrustStore_AnswersWithoutTheMember) {
    insertCard({"--forged"});
    startService("");
    EXPECT_EQ(process(), SUCCESS);
    const std::string body = fullInfor();
    EXPECT_THAT(body, testing::Not(HasSubstr("PassiveAuthentication")));
    EXPECT_THAT(body, HasSubstr(R"("sod": ")"));
    EXPECT_EQ(Json::parse(body)["cccdSecurity"].size(), 3u);
}

TEST_F(TrustedReading, MasterList_WorksLikeTheDirectoryBrokenListRefused) {
    insertCard();
    const Bytes csca = fileBytes(cscaDir() / "csca.cer");
    ASSERT_FALSE(csca.empty());
    const auto list = pki_.path() / "list.ml";
    writeBytes(list, makeMasterList({csca}));
    startService("  masterList: \"" + list.string() + "\"\n  requireTrustedSigner: true\n");
    EXPECT_EQ(process(), SUCCESS) << service_->log();
    EXPECT_EQ(Json::parse(fullInfor())["cccdSecurity"]["PassiveAuthentication"], true);

    // The only source unusable: the service does not start, and says why.
    writeBytes(list, makeMasterList({csca}, MasterListFault::BrokenSignature));
    startService("  masterList: \"" + list.string() + "\"\n", false);
    for (int i = 0; i < 100 && service_->running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(service_->running());
    EXPECT_THAT(service_->log(), HasSubstr("cannot use " + list.string()));
    EXPECT_THAT(service_->log(), HasSubstr("does not verify"));

    // Beside a usable directory the broken list is logged and skipped.
    startService("  masterList: \"" + list.string() + "\"\n  cscaDir: \"" + cscaDir().string() +
                 "\"\n");
    EXPECT_EQ(process(), SUCCESS) << service_->log();
    EXPECT_EQ(Json::parse(fullInfor())["cccdSecurity"]["PassiveAuthentication"], true);
}

TEST_F(TrustedReading, RevokedSignerAndExplicitCurveCsca) {
    insertCard();
    startService("  cscaDir: \"" + cscaDir().string() + "\"\n  crlDir: \"" + crlDir().string() +
                 "\"\n  requireTrustedSigner: true\n");
    EXPECT_EQ(process(), UNTRUSTED) << service_->log();
    EXPECT_EQ(Json::parse(fullInfor())["cccdSecurity"]["PassiveAuthentication"], false);
    EXPECT_THAT(service_->log(), HasSubstr("revoked"));

    // A national-style CSCA: brainpoolP512r1 with its parameters written out.
    insertCard({"--signer-curve", "brainpoolP512r1"});
    startService("  cscaDir: \"" + cscaDir().string() + "\"\n  requireTrustedSigner: true\n");
    EXPECT_EQ(process(), SUCCESS) << service_->log();
    EXPECT_EQ(Json::parse(fullInfor())["cccdSecurity"]["PassiveAuthentication"], true);
}

}  // namespace
}  // namespace kaveli::test
