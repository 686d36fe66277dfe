// getReaders and isCardAvailable against a private pcscd with vpcd readers
// and the virtual card.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ServiceProcess.h"
#include "support/PcscTestEnv.h"

namespace kaveli::test {
namespace {

// The daemon runs and has a reader here, so both refusals come from the reader's name. Listing
// answers 102 and the card question 103, each with null in place of a result.
TEST(ReaderEndpoints, OnlyForeignReaders_ReaderNotFound) {
    PcscTestEnv::Options pcsc;
    pcsc.readers = {PcscTestEnv::ReaderConf{"Other Brand Reader", VPCD_BASE_PORT}};
    PcscTestEnv env(pcsc);
    ServiceProcess service;

    auto readers = service.get("/api/kaveli/getReaders");
    ASSERT_TRUE(readers);
    EXPECT_EQ(readers->body,
              R"({"errorCode": 102, "message": "Reader not found", "readerNames": null})");
    auto card = service.postJson("/api/kaveli/isCardAvailable",
                                 R"({"readerName": "Other Brand Reader 00 00"})");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->body,
              R"({"errorCode": 103, "message": "Reader not found", "isCardAvailable": null})");
    const auto errors = service.logMessages("ERROR");
    // One ERROR line for each request; stopping here on another count also guards the index below.
    ASSERT_EQ(errors.size(), 2u) << service.log();
    EXPECT_EQ(errors[1], std::string(card->body) + " : Kaveli_S.cpp");
}

TEST(ReaderEndpoints, VirtualReaders_ListedCardFoundNameMatchedExactly) {
    PcscTestEnv env;
    auto card = startVirtualCard(0);
    // Waiting for the card before the service starts keeps the first case from depending on how
    // fast the card is inserted.
    ASSERT_TRUE(env.waitForCard(0, true));
    ServiceProcess service;

    auto readers = service.get("/api/kaveli/getReaders");
    ASSERT_TRUE(readers);
    const std::string readersAnswer =
        R"({"errorCode": 0, "message": "Thành công", "readerNames": ["Kaveli S Virtual 00 00", "Kaveli S Virtual 00 01"]})";
    EXPECT_EQ(readers->body, readersAnswer);

    // At 200 bytes the name is well past the 120 that the log line keeps, so the answer and its
    // log line must differ.
    const std::string longName(200, 'x');
    const struct {
        std::string readerName, answer;
        std::string logged = {};  // the DEBUG line's message when not ('answer',)
    } cases[] = {
        {"Kaveli S Virtual 00 00",
         R"({"errorCode": 0, "message": "Thành công", "isCardAvailable": true})"},
        {"Kaveli S Virtual 00 01",
         R"({"errorCode": 0, "message": "Thành công", "isCardAvailable": false})"},
        {"kaveli s virtual 00 00",
         R"({"errorCode": 103, "message": "Không thể kết nối đầu đọc thẻ : kaveli s virtual 00 00", "isCardAvailable": false})"},
        {"Kaveli S Virtual 00 00 ",
         R"({"errorCode": 103, "message": "Không thể kết nối đầu đọc thẻ : Kaveli S Virtual 00 00 ", "isCardAvailable": false})"},
        // The client's name: escaped once as JSON, once by the log's quoting.
        {"O'Reader\t\\",
         R"({"errorCode": 103, "message": "Không thể kết nối đầu đọc thẻ : O'Reader\t\\", "isCardAvailable": false})",
         R"(('{"errorCode": 103, "message": "Không thể kết nối đầu đọc thẻ : O\'Reader\\t\\\\", "isCardAvailable": false}',))"},
        // A long one is cut at 120 bytes in the log line only.
        {longName,
         R"({"errorCode": 103, "message": "Không thể kết nối đầu đọc thẻ : )" + longName +
             R"(", "isCardAvailable": false})",
         R"(('{"errorCode": 103, "message": "Không thể kết nối đầu đọc thẻ : )" +
             longName.substr(0, 120) + R"(...", "isCardAvailable": false}',))"},
    };
    for (const auto& c : cases) {
        // Building the request with the JSON library escapes the tab and the backslash, so the
        // service receives the name exactly as the table holds it.
        auto res = service.postJson("/api/kaveli/isCardAvailable",
                                    nlohmann::json{{"readerName", c.readerName}}.dump());
        ASSERT_TRUE(res) << c.readerName;
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, c.answer);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    }

    // Every answer is logged whole at DEBUG in the bracketed form, the
    // Vietnamese text as it is.
    const auto debug = service.logMessages("DEBUG");
    // Seven lines are due: the getReaders answer first, then the six cases in table order. That
    // order is why the loop below compares case i with line i + 1.
    ASSERT_EQ(debug.size(), 1 + std::size(cases)) << service.log();
    EXPECT_EQ(debug[0], "('" + readersAnswer + "',)");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(debug[i + 1],
                  cases[i].logged.empty() ? "('" + cases[i].answer + "',)" : cases[i].logged);
    }
    // Code 103 alone does not make an ERROR line: the unmatched names above answer false and are
    // logged at DEBUG, while the answer with null in the foreign-reader test is logged as an
    // ERROR.
    EXPECT_TRUE(service.logMessages("ERROR").empty()) << service.log();
}

// Level names are matched by case, so "debug" acts like the unlisted "INFO". Each level gets a
// fresh service, and the two requests would give one line at each severity; only the ERROR one may
// appear.
TEST(ReaderEndpoints, LogLevelOtherThanDebugOrWarning_SelectsError) {
    PcscTestEnv env;
    for (const std::string& level : std::vector<std::string>{"INFO", "debug"}) {
        ServiceProcess::Options options;
        options.logLevel = level;
        ServiceProcess service(options);
        ASSERT_TRUE(service.get("/api/kaveli/getReaders"));                  // a DEBUG answer
        ASSERT_TRUE(service.postJson("/api/kaveli/isCardAvailable", "{}"));  // an ERROR line
        EXPECT_TRUE(service.logMessages("DEBUG").empty()) << level << "\n" << service.log();
        // Comparing the whole list checks the text and also that nothing else was logged as an
        // error. The empty object lacks readerName, which gives the quoted field name.
        EXPECT_EQ(service.logMessages("ERROR"),
                  std::vector<std::string>{"isCardAvailable : 'readerName'"})
            << level;
    }
}

}  // namespace
}  // namespace kaveli::test
