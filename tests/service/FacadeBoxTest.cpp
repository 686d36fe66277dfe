// The façade's box operations in-process, against the virtual box: a client's
// JSON value is checked here, before the typed channel sees anything.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "answer/Answer.h"
#include "answer/ErrorCode.h"
#include "service/Config.h"
#include "service/Kaveli_S.h"
#include "service/Logger.h"
#include "support/VirtualBoxProcess.h"

namespace kaveli::service {
namespace {

using nlohmann::json;
using testing::ElementsAre;

// The log goes into a subdirectory of the virtual box's own directory, which keeps it apart from
// the box's files.
Config logConfig(const std::filesystem::path& dir) {
    Config cfg;
    cfg.logPath = (dir / "log" / "api.log").string();
    cfg.logLevel = "DEBUG";
    return cfg;
}

// Builds the expected answer as text. The ordered JSON type keeps errorCode ahead of message,
// which matters because the tests compare whole strings.
std::string failure(int code, const std::string& message) {
    nlohmann::ordered_json answer;
    answer["errorCode"] = code;
    answer["message"] = message;
    return answer::dumpAnswer(answer);
}

class FacadeBox : public testing::Test {
  protected:
    // Declaration order is construction order: the logger needs the box's directory and the façade
    // needs the logger and the box's port.
    test::VirtualBoxProcess vbox_;
    Logger logger_{logConfig(vbox_.dir())};
    KaveliS kaveli_{"test", logger_, vbox_.port()};
};

TEST_F(FacadeBox, ClientValuesTheBoxCannotTake_AreRefusedBeforeAnythingIsSent) {
    const struct {
        json value;
        const char* shown;
    } indexes[] = {{8, "8"},          {-1, "-1"},
                   {1.5, "1.5"},      {"2", "\"2\""},
                   {nullptr, "null"}, {json::array({1}), "[1]"},
                   {1e300, "1e+300"}, {18446744073709551615u, "18446744073709551615"}};
    // Covers values out of range, fractions, other JSON types and numbers too large for an int.
    // The largest unsigned one would become -1 if simply cast, yet the message must show it as the
    // client wrote it.
    for (const auto& index : indexes) {
        EXPECT_EQ(
            kaveli_.ledRgbControl(index.value),
            failure(KAVELI_LED_RGB_ERROR, std::string("Invalid LED colour index ") + index.shown +
                                              ": the box takes an integer from 0 to 7"))
            << index.shown;
    }
    // powerQR's state goes to the LED command first, which names it.
    EXPECT_EQ(kaveli_.powerQR(2), failure(KAVELI_POWER_QR_ERROR,
                                          "Invalid LED state 2: the box takes an integer from "
                                          "0 to 1"));
    EXPECT_EQ(kaveli_.powerNFC("1"),
              failure(KAVELI_POWER_NFC_ERROR,
                      "Invalid NFC power state \"1\": the box takes an integer from 0 to 1"));
    // With its quotes the value is 62 characters of JSON. The message keeps the first 40, the
    // opening quote and 39 letters, and then adds "...".
    const std::string longText(60, 'x');
    EXPECT_EQ(
        kaveli_.powerNFC(longText),
        failure(KAVELI_POWER_NFC_ERROR, "Invalid NFC power state \"" + longText.substr(0, 39) +
                                            "...: the box takes an integer from 0 to 1"));
    // A refused read still carries the qrcode key, set to null, beside the error.
    EXPECT_EQ(kaveli_.getQRcode("5"),
              "{\"errorCode\": 104, \"message\": \"waitingTimeout must be a number of seconds, "
              "not \\\"5\\\"\", \"qrcode\": null}");
    EXPECT_TRUE(vbox_.records().empty());
}

TEST_F(FacadeBox, BooleansAndWholeNumbers_ReachTheBoxAsIntegers) {
    const std::string success = R"({"errorCode": 0, "message": "Thành công"})";
    // 5.0 is a floating-point JSON number but whole, so it passes where 1.5 is refused; false and
    // true become 0 and 1.
    EXPECT_EQ(kaveli_.ledRgbControl(5.0), success);
    EXPECT_EQ(kaveli_.ledRgbControl(false), success);
    EXPECT_EQ(kaveli_.powerNFC(true), success);
    EXPECT_THAT(vbox_.records(), ElementsAre("LED_RGB 5", "LED_RGB 0", "NFC_POWER 1"));
}

}  // namespace
}  // namespace kaveli::service
