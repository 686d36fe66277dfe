/*
 * Checks the small pieces around the service's HTTP interface: finding the processes that listen
 * on its port, reading request bodies and their fields, and loading the YAML configuration. The
 * port and request tests call the functions directly with texts and compare results or error
 * messages. The configuration tests share a fixture that writes a temporary file, which loadConfig
 * then reads. They mostly start from a valid base text and append or replace one part, so a
 * refusal can be traced to that part.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/ApiServer.h"
#include "service/Config.h"
#include "service/posix/Lsof.h"

namespace kaveli::service {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

namespace fs = std::filesystem;

// Blank output means no listener and is not an error. One bad line rejects the whole output, as
// "12\nx\n" shows, and a number too large for long is refused, not clamped. Zero and negative
// values must not pass as process ids, because kill() takes them to mean groups of processes.
TEST(PortTakeover, PidsFromLsofOutput_OnePositiveDecimalALineOrError) {
    EXPECT_TRUE(pidsFromLsofOutput("").empty());
    EXPECT_TRUE(pidsFromLsofOutput("  \n").empty());
    EXPECT_EQ(pidsFromLsofOutput("1234\n"), std::vector<long>{1234});
    EXPECT_EQ(pidsFromLsofOutput("12\n34\n"), (std::vector<long>{12, 34}));
    for (const char* bad : {"abc", "0", "-1", "12a", "12\nx\n", "99999999999999999999999"}) {
        EXPECT_THROW(pidsFromLsofOutput(bad), std::invalid_argument) << bad;
    }
}

TEST(PortTakeover, LsofArguments_ListenersOnTheConfiguredAddressOnly) {
    const struct {
        std::string host, select;
    } cases[] = {
        {"127.0.0.1", "-iTCP@127.0.0.1:8000"},
        {"localhost", "-iTCP@localhost:8000"},
        {"::1", "-iTCP@[::1]:8000"},
        {"[::1]", "-iTCP@[::1]:8000"},
        {"0.0.0.0", "-i4TCP:8000"},
        {"::", "-i6TCP:8000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lsofListenerArguments(c.host, 8000),
                  (std::vector<std::string>{"-t", "-n", "-P", c.select, "-sTCP:LISTEN"}))
            << c.host;
    }
}

TEST(RequestFields, Integer_NumbersAndTexts_ConvertedOrRefused) {
    const RequestFields fields(
        nlohmann::json{{"n", 3}, {"f", -2.9}, {"t", " 7 "}, {"bad", "1.5"}, {"b", true}});
    EXPECT_EQ(fields.integer("n", 2), 3);
    // A JSON number is cut toward zero, so -2.9 gives -2, whereas the text "1.5" is refused below.
    // Text may have spaces around it, and the default serves only a missing field, not a bad one.
    EXPECT_EQ(fields.integer("f", 2), -2);
    EXPECT_EQ(fields.integer("t", 2), 7);
    EXPECT_EQ(fields.integer("missing", 2), 2);
    EXPECT_THROW(fields.integer("bad", 2), std::exception);
    EXPECT_THROW(fields.integer("b", 2), std::exception);
    // For a missing field the whole message is its name in single quotes.
    EXPECT_THAT([&] { fields.value("readerName"); }, ThrowsMessage<std::exception>("'readerName'"));
    EXPECT_EQ(fields.text("n"), "3");
}

// The outer object is the first level, so nestedBody(3) gives {"readerName": [[1]]}. levels must
// be at least 1, since the array count levels - 1 would otherwise turn into a huge string length.
// A container passed as inside adds one more level.
std::string nestedBody(int levels, const std::string& inside = "1") {
    // {"readerName": [[...]]} with `levels` arrays and objects in all.
    return "{\"readerName\": " + std::string(levels - 1, '[') + inside +
           std::string(levels - 1, ']') + "}";
}

TEST(ParseRequestBody, NestingBeyondTheLimit_IsAMalformedRequest) {
    // At the limit of 64 the field holds 63 arrays around the digit 1, which dump to 63 + 1 + 63 =
    // 127 characters.
    EXPECT_EQ(parseRequestBody(nestedBody(kMaxBodyDepth))["readerName"].dump().size(),
              2 * (kMaxBodyDepth - 1) + 1u);
    const std::string tooDeep = "Request body nests deeper than 64 levels";
    for (const std::string& body :
         {nestedBody(kMaxBodyDepth + 1), nestedBody(110000), nestedBody(2000, "{}"),
          std::string(100000, '['), "[" + nestedBody(kMaxBodyDepth) + "]"}) {
        // The unclosed run of brackets must also report the depth and not invalid JSON, so the
        // limit has to take effect before the end of the text is reached.
        EXPECT_THAT([&] { parseRequestBody(body); }, testing::ThrowsMessage<RequestError>(tooDeep))
            << body.substr(0, 80);
    }
    std::string objects;
    // Objects count toward the depth just as arrays do.
    for (int i = 0; i < 5000; ++i) objects += "{\"a\": ";
    objects += "0" + std::string(5000, '}');
    EXPECT_THAT([&] { parseRequestBody(objects); }, testing::ThrowsMessage<RequestError>(tooDeep));
    // Brackets inside a text are no nesting.
    EXPECT_EQ(parseRequestBody("{\"a\": \"" + std::string(1000, '[') + "\"}")["a"].size(), 1u);
    // A field's text is written recursively, so it follows the same rule when
    // the fields come from a tree rather than a parsed text.
    nlohmann::json deep = nlohmann::json::array();
    // inner follows the innermost array. deep is level 1 and the loop adds levels 2 to 64. Only
    // the innermost array grows, so no parent moves its elements and the pointer stays valid.
    nlohmann::json* inner = &deep;
    for (int level = 2; level <= kMaxBodyDepth; ++level) {
        inner = &inner->emplace_back(nlohmann::json::array());
    }
    // The depth is counted from the field's value, not from the object around it: 64 arrays inside
    // that object are still written.
    RequestFields fields(nlohmann::json{{"readerName", deep}});
    EXPECT_EQ(fields.text("readerName"),
              std::string(kMaxBodyDepth, '[') + std::string(kMaxBodyDepth, ']'));
    // An empty object as level 65 is enough to pass the limit. fields holds its own copy of the
    // tree, so it has to be built again.
    inner->push_back(nlohmann::json::object());
    fields = RequestFields(nlohmann::json{{"readerName", deep}});
    EXPECT_THAT([&] { fields.text("readerName"); }, testing::ThrowsMessage<RequestError>(tooDeep));
    // Broken but shallow JSON gets the other message, so callers can tell the two refusals apart.
    EXPECT_THAT([] { parseRequestBody("{\"a\": [1,}"); },
                testing::ThrowsMessage<RequestError>("Request body is not valid JSON"));
}

// The process id in the file name keeps test programs running at the same time from overwriting
// each other's configuration.
class ConfigFile : public ::testing::Test {
  protected:
    fs::path file =
        fs::temp_directory_path() / ("kaveli-config-" + std::to_string(::getpid()) + ".yaml");
    // The temporary stream closes at the end of the statement, so the text is on file before
    // loadConfig reads it. Each call replaces the earlier contents.
    void write(const std::string& text) { std::ofstream(file) << text; }
    // Removing a file that is already gone is no error, which the test that deletes it itself
    // relies on.
    void TearDown() override { fs::remove(file); }
};

// A quoted port is still read as a number, while the version keeps its spelling: 1.10 must not
// turn into 1.1.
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
    EXPECT_EQ(cfg.maxConnections, 128u);
    EXPECT_FALSE(cfg.extendedLength);
}

TEST_F(ConfigFile, CardExtendedLength_AutoOrOff) {
    const std::string base =
        "api:\n  host: h\n  port: 1\nversion: v\nlog:\n  logPath: d/a.log\n  logLevel: DEBUG\n"
        "  showLog: false\n";
    write(base + "card:\n  extendedLength: auto\n");
    EXPECT_TRUE(loadConfig(file).extendedLength);
    write(base + "card:\n  extendedLength: off\n");
    EXPECT_FALSE(loadConfig(file).extendedLength);
    // "on" is refused, not taken as "auto", and card has to be a section with keys, not a plain
    // value.
    for (const char* bad : {"card:\n  extendedLength: on\n", "card: auto\n"}) {
        write(base + bad);
        EXPECT_THAT([&] { loadConfig(file); }, ThrowsMessage<ConfigError>(HasSubstr("card")))
            << bad;
    }
}

TEST_F(ConfigFile, BoxPort_DefaultPathOrNone) {
    const std::string base =
        "api:\n  host: h\n  port: 1\nversion: v\nlog:\n  logPath: d/a.log\n  logLevel: DEBUG\n"
        "  showLog: false\n";
    // A missing section and "none" differ: the first gives the default path, the second no port at
    // all.
    const struct {
        std::string lines;
        std::optional<std::string> port;
    } cases[] = {
        {"", "/dev/ttyACM0"},
        {"box:\n  port: /dev/ttyUSB1\n", "/dev/ttyUSB1"},
        {"box:\n  port: none\n", std::nullopt},
        // Only the exact word means no box; anything else is a path as before.
        {"box:\n  port: None\n", "None"},
    };
    for (const auto& c : cases) {
        write(base + c.lines);
        EXPECT_EQ(loadConfig(file).boxPort, c.port) << c.lines;
    }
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
        {"  port: 1\n", "  port: 1\n  maxConnections: 7\n", "api.maxConnections"},
    };
    for (const auto& c : cases) {
        std::string text = good;
        // Each case changes one place in the valid text. from must occur in it, or find returns
        // npos and replace throws out_of_range; only the first occurrence is replaced.
        text.replace(text.find(c.from), c.from.size(), c.to);
        write(text);
        EXPECT_THAT([&] { loadConfig(file); }, ThrowsMessage<ConfigError>(HasSubstr(c.key)))
            << c.key;
    }
    // An absent file has to give the same error type as a bad key.
    fs::remove(file);
    EXPECT_THROW(loadConfig(file), ConfigError);
}

TEST_F(ConfigFile, LogBackupsAndResultEnd_OptionalWithTodaysDefaults) {
    // The log section has to come last here: the indented backupCount lines appended below
    // continue it, while result: starts a section of its own.
    const std::string base =
        "api:\n  host: h\n  port: 1\nversion: v\nlog:\n  logPath: d/a.log\n  logLevel: DEBUG\n"
        "  showLog: false\n";
    write(base);
    const Config plain = loadConfig(file);
    EXPECT_EQ(plain.logBackupCount, 99999);
    EXPECT_FALSE(plain.clearOnCardRemoval);
    EXPECT_FALSE(plain.keepSeconds);

    write(base + "  backupCount: 7\nresult:\n  clearOnCardRemoval: true\n  keepSeconds: '90'\n");
    const Config set = loadConfig(file);
    EXPECT_EQ(set.logBackupCount, 7);
    EXPECT_TRUE(set.clearOnCardRemoval);
    EXPECT_EQ(set.keepSeconds, 90);

    // The default of 99999 backups is also the largest count accepted, as 100000 is refused.
    // Seconds must be a whole number above zero, though they may be quoted.
    for (const char* bad : {"  backupCount: -1\n", "  backupCount: 100000\n",
                            "result:\n  keepSeconds: 0\n", "result:\n  keepSeconds: 1.5\n",
                            "result:\n  clearOnCardRemoval: maybe\n", "result: [a]\n"}) {
        write(base + bad);
        EXPECT_THROW(loadConfig(file), ConfigError) << bad;
    }
}

TEST_F(ConfigFile, Load_SecurityKeys_OptionalAndNeverWithoutACscaSource) {
    const std::string base =
        "api:\n  host: h\n  port: 1\nversion: v\nlog:\n  logPath: d/a.log\n  logLevel: DEBUG\n"
        "  showLog: false\n";
    write(base);
    const Config plain = loadConfig(file);
    EXPECT_FALSE(plain.hasTrustStore());
    EXPECT_FALSE(plain.requireTrustedSigner);

    write(base +
          "security:\n  masterList: /x/list.ml\n  crlDir: /x/crl\n  requireTrustedSigner: true\n");
    // The test creates neither path, so loading only records them and does not need them to exist.
    const Config trusted = loadConfig(file);
    EXPECT_TRUE(trusted.hasTrustStore());
    EXPECT_EQ(trusted.masterList, "/x/list.ml");
    EXPECT_EQ(trusted.crlDir, "/x/crl");
    EXPECT_TRUE(trusted.requireTrustedSigner);

    // Requiring a trusted signer, or CRLs, with no CSCA to trust would check nothing.
    for (const char* section :
         {"security:\n  requireTrustedSigner: true\n", "security:\n  crlDir: /x/crl\n",
          "security: [a]\n", "security:\n  cscaDir: [a, b]\n"}) {
        write(base + section);
        EXPECT_THROW(loadConfig(file), ConfigError) << section;
    }
}

}  // namespace
}  // namespace kaveli::service
