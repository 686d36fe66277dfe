#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/Answer.h"
#include "service/ApiServer.h"
#include "service/Config.h"
#include "service/Platform.h"

namespace kaveli::service {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

namespace fs = std::filesystem;

TEST(Answer, DumpAnswer_Envelope_SpacedSeparatorsOrderedMembersRawUtf8) {
    nlohmann::ordered_json answer;
    answer["errorCode"] = 0;
    answer["message"] = "Thành công";
    answer["readerNames"] = {"Kaveli S 00", "x\"y\\z\n"};
    answer["isCardAvailable"] = nullptr;
    answer["nested"] = {{"b", true}, {"a", 1.5}};
    EXPECT_EQ(
        dumpAnswer(answer),
        "{\"errorCode\": 0, \"message\": \"Thành công\", \"readerNames\": [\"Kaveli S 00\", "
        "\"x\\\"y\\\\z\\n\"], \"isCardAvailable\": null, \"nested\": {\"b\": true, \"a\": 1.5}}");
    EXPECT_EQ(dumpAnswer(nlohmann::ordered_json::object()), "{}");
    EXPECT_EQ(dumpAnswer(std::string("\x01\xFF")), "\"\\u0001\xEF\xBF\xBD\"");
    EXPECT_EQ(errorBody("'readerName'"), "{\"error\": \"'readerName'\"}");
}

TEST(PortTakeover, PidFromLsofOutput_Outputs_OnePositiveDecimalOrError) {
    EXPECT_EQ(pidFromLsofOutput(""), std::nullopt);
    EXPECT_EQ(pidFromLsofOutput("  \n"), std::nullopt);
    EXPECT_EQ(pidFromLsofOutput("1234\n"), 1234);
    EXPECT_EQ(pidFromLsofOutput("foo 1234 "), 1234);
    for (const char* bad : {"12\n34\n", "abc", "0", "-1", "12a", "99999999999999999999999"}) {
        EXPECT_THROW(pidFromLsofOutput(bad), std::invalid_argument) << bad;
    }
}

TEST(RequestFields, Integer_NumbersAndTexts_ConvertedOrRefused) {
    const RequestFields fields(
        nlohmann::json{{"n", 3}, {"f", -2.9}, {"t", " 7 "}, {"bad", "1.5"}, {"b", true}});
    EXPECT_EQ(fields.integer("n", 2), 3);
    EXPECT_EQ(fields.integer("f", 2), -2);
    EXPECT_EQ(fields.integer("t", 2), 7);
    EXPECT_EQ(fields.integer("missing", 2), 2);
    EXPECT_THROW(fields.integer("bad", 2), std::exception);
    EXPECT_THROW(fields.integer("b", 2), std::exception);
    EXPECT_THAT([&] { fields.value("readerName"); }, ThrowsMessage<std::exception>("'readerName'"));
    EXPECT_EQ(fields.text("n"), "3");
}

class ConfigFile : public ::testing::Test {
  protected:
    fs::path file =
        fs::temp_directory_path() / ("kaveli-config-" + std::to_string(::getpid()) + ".yaml");
    void write(const std::string& text) { std::ofstream(file) << text; }
    void TearDown() override { fs::remove(file); }
};

TEST_F(ConfigFile, Load_RequiredAndOptionalKeys_ReadWithDefaults) {
    write(
        "api:\n  host: 127.0.0.1\n  port: '8000'\nversion: 1.10\nlog:\n  logPath: logs/a.log\n"
        "  logLevel: INFO\n  showLog: true\n");
    const Config cfg = loadConfig(file);
    EXPECT_EQ(cfg.host, "127.0.0.1");
    EXPECT_EQ(cfg.port, 8000);
    EXPECT_EQ(cfg.version, "1.10");
    EXPECT_EQ(cfg.logPath, "logs/a.log");
    EXPECT_TRUE(cfg.showLog);
    EXPECT_TRUE(cfg.allowedOrigins.empty());
    EXPECT_EQ(cfg.maxBodyBytes, 64u * 1024);
}

TEST_F(ConfigFile, Load_MissingOrBadKey_ThrowsNamingIt) {
    const std::string good =
        "api:\n  host: h\n  port: 1\n  allowedOrigins: [https://app.example]\nversion: v\nlog:\n"
        "  logPath: d/a.log\n  logLevel: DEBUG\n  showLog: false\n";
    write(good);
    EXPECT_EQ(loadConfig(file).allowedOrigins, std::vector<std::string>{"https://app.example"});
    const struct {
        std::string from, to, key;
    } cases[] = {
        {"  host: h\n", "", "api.host"},
        {"version: v\n", "", "version"},
        {"  port: 1\n", "  port: x1\n", "api.port"},
        {"d/a.log", "a.log", "log.logPath"},
        {"  showLog: false\n", "", "log.showLog"},
        {"  showLog: false\n", "  showLog: maybe\n", "Malformed"},
    };
    for (const auto& c : cases) {
        std::string text = good;
        text.replace(text.find(c.from), c.from.size(), c.to);
        write(text);
        EXPECT_THAT([&] { loadConfig(file); }, ThrowsMessage<ConfigError>(HasSubstr(c.key)))
            << c.key;
    }
    fs::remove(file);
    EXPECT_THROW(loadConfig(file), ConfigError);
}

}  // namespace
}  // namespace kaveli::service
