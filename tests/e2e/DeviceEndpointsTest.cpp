// The QR and device-control routes through the real Kaveli_Api, against the
// virtual box on a pseudo-terminal. Command orders come from the box's record.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ServiceProcess.h"
#include "support/VirtualBoxProcess.h"

using kaveli::test::ServiceProcess;
using kaveli::test::VirtualBoxProcess;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

namespace {

// Ends with a slash, so route names are appended as they are.
const std::string PREFIX = "/api/kaveli/";
const std::string CARD_NUMBER = "079203004567";
// Fields separated by a vertical bar, with the card number first. The card number route must
// answer only that field, and the log test checks that the name stays out of the log.
const std::string CCCD_QR =
    CARD_NUMBER +
    "|215367890|Trần Thị Bình|23071985|Nữ|45 Nguyễn Huệ, Quận 1, TP Hồ Chí Minh|01022022";

ServiceProcess::Options withBox(const std::string& port) {
    ServiceProcess::Options options;
    options.extraConfig = "box:\n  port: \"" + port + "\"\n";
    return options;
}

// A response with the time of the whole HTTP round trip, so upper bounds on it have to allow for
// more than the wait itself.
struct Timed {
    kaveli::test::HttpResult result;
    double seconds;
};

class DeviceEndpoints : public testing::Test {
  protected:
    // Relies on vbox_ being declared before service_, since the port must be known when the
    // service is configured.
    DeviceEndpoints() : service_(withBox(vbox_.port())) {}

    Timed post(const std::string& route, const std::string& body) {
        const auto start = std::chrono::steady_clock::now();
        kaveli::test::HttpResult result = service_.postJson(PREFIX + route, body);
        return {std::move(result),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    }
    // Requires status 200 for failed operations too, because their failure is told by errorCode.
    // The parsed type sorts its members, so tests that care about order compare the body text.
    static nlohmann::json json(const kaveli::test::HttpResult& result) {
        EXPECT_TRUE(result);
        EXPECT_EQ(result->status, 200);
        return nlohmann::json::parse(result->body);
    }
    // The commands the box received since `from`.
    std::vector<std::string> recordsSince(std::size_t from) const {
        const auto all = vbox_.records();
        // The start is limited to the current size, so a position beyond the end gives an empty
        // list and not an invalid range.
        return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
    }

    // Declared first so that the box exists before the service and outlives it.
    VirtualBoxProcess vbox_;
    ServiceProcess service_;
};

TEST_F(DeviceEndpoints, CardNumberWait_CodePresented_EndsEarlyWithTheNumber) {
    // The code is presented and confirmed by the box's output before the request is sent, so the
    // first trigger can already find it.
    vbox_.presentQR(CCCD_QR);
    ASSERT_TRUE(vbox_.waitForOutput("QR code presented"));
    const Timed t = post("getCCCDNumberByQRcode", R"({"waitingTimeout": 20})");
    ASSERT_TRUE(t.result);
    EXPECT_EQ(t.result->body,
              R"({"errorCode": 0, "message": "Thành công", "cccdNumber": ")" + CARD_NUMBER + "\"}");
    // Well below the 20 seconds asked for, which proves that a found code ends the wait.
    EXPECT_LT(t.seconds, 10);
    // One trigger is enough when the code is ready, and none may follow after the answer.
    EXPECT_THAT(vbox_.records(), ElementsAre("QR_TRIGGER"));
}

TEST_F(DeviceEndpoints, QRcode_CodePresented_AnswersItsText) {
    // Accented letters and quotation marks have to survive both the serial link and the JSON
    // escaping unchanged.
    const std::string text = "https://kaveli.vn/hỗ-trợ?mã=\"42\"";
    vbox_.presentQR(text);
    ASSERT_TRUE(vbox_.waitForOutput("QR code presented"));
    const Timed t = post("getQRcode", R"({"waitingTimeout": 20})");
    const auto answer = json(t.result);
    EXPECT_EQ(answer["errorCode"], 0);
    EXPECT_EQ(answer["qrcode"], text);
    EXPECT_LT(t.seconds, 10);
}

TEST_F(DeviceEndpoints, QRWaits_NoCode_AnswerNotFoundAfterTheTimeout) {
    struct Case {
        const char* route;
        int code;
        const char* message;
        const char* member;
    } cases[] = {{"getCCCDNumberByQRcode", 105, "Không đọc được số CCCD bằng QRcode", "cccdNumber"},
                 {"getQRcode", 104, "Không đọc được QR code", "qrcode"}};
    for (const Case& c : cases) {
        const std::size_t before = vbox_.records().size();
        // A fractional timeout is accepted and must be waited out, not cut to one second.
        const Timed t = post(c.route, R"({"waitingTimeout": 1.5})");
        ASSERT_TRUE(t.result) << c.route;
        EXPECT_EQ(t.result->body, std::string(R"({"errorCode": )") + std::to_string(c.code) +
                                      R"(, "message": ")" + c.message + R"(", ")" + c.member +
                                      R"(": null})");
        // The lower bound leaves 0.1 s for timing differences; the upper one only catches a wait
        // that does not end.
        EXPECT_GE(t.seconds, 1.4) << c.route;
        EXPECT_LT(t.seconds, 8) << c.route;
        // One trigger per half-second read: about three, never none.
        const auto sent = recordsSince(before);
        EXPECT_GE(sent.size(), 2u);
        EXPECT_THAT(sent, testing::Each(std::string("QR_TRIGGER")));
    }
}

TEST_F(DeviceEndpoints, CardNumberWait_OtherCode_DoesNotEndIt) {
    // A readable code that holds no card number. It must neither end the wait early nor appear in
    // the answer.
    vbox_.presentQR("WIFI:S:Kaveli;T:WPA;P:secret;;");
    ASSERT_TRUE(vbox_.waitForOutput("QR code presented"));
    const Timed t = post("getCCCDNumberByQRcode", R"({"waitingTimeout": 1.5})");
    const auto answer = json(t.result);
    EXPECT_EQ(answer["errorCode"], 105);
    EXPECT_TRUE(answer["cccdNumber"].is_null());
    EXPECT_GE(t.seconds, 1.4);
    ASSERT_TRUE(vbox_.waitForOutput("sent a QR code"));  // it was read, and ignored
}

TEST_F(DeviceEndpoints, QRWaits_ZeroOrNegativeTimeout_SendNoCommand) {
    // Without any time to wait, the routes answer their not-found codes and the box is not
    // triggered even once.
    for (const char* body : {R"({"waitingTimeout": 0})", R"({"waitingTimeout": -3})"}) {
        EXPECT_EQ(json(post("getCCCDNumberByQRcode", body).result)["errorCode"], 105);
        EXPECT_EQ(json(post("getQRcode", body).result)["errorCode"], 104);
    }
    // A command that follows shows that the box is recording.
    EXPECT_EQ(json(post("ledRgbControl", R"({"ledRgbIndex": 3})").result)["errorCode"], 0);
    EXPECT_THAT(vbox_.records(), ElementsAre("LED_RGB 3"));
}

TEST_F(DeviceEndpoints, QRWaits_TimeoutNotANumber_AnswerTheErrorText) {
    // The text "5" is refused here, although process accepts the text "0" for retry. The error
    // comes back with status 200 and the route's own code, and its message names the parameter.
    for (const char* body : {R"({"waitingTimeout": "5"})", R"({"waitingTimeout": null})"}) {
        const auto number = json(post("getCCCDNumberByQRcode", body).result);
        EXPECT_EQ(number["errorCode"], 105);
        EXPECT_THAT(number["message"].get<std::string>(), HasSubstr("waitingTimeout"));
        EXPECT_TRUE(number["cccdNumber"].is_null());
        const auto code = json(post("getQRcode", body).result);
        EXPECT_EQ(code["errorCode"], 104);
        EXPECT_THAT(code["message"].get<std::string>(), HasSubstr("waitingTimeout"));
        EXPECT_TRUE(code["qrcode"].is_null());
    }
    EXPECT_TRUE(vbox_.records().empty());
}

TEST_F(DeviceEndpoints, PowerNFC_Off_SendsLedThenQrOffThenNfcOff) {
    // The number 0 and the JSON value false must lead to the same sequence.
    for (const char* off : {"0", "false"}) {
        const std::size_t before = vbox_.records().size();
        const Timed t = post("powerNFC", std::string(R"({"nfcState": )") + off + "}");
        ASSERT_TRUE(t.result);
        EXPECT_EQ(t.result->body, R"({"errorCode": 0, "message": "Thành công"})");
        EXPECT_THAT(recordsSince(before), ElementsAre("LED 0 30", "QR_POWER 0", "NFC_POWER 0"));
        // The pauses add up to 1.2 s; the bound lies a little lower to allow for timing
        // differences.
        EXPECT_GE(t.seconds, 1.1);  // the pauses 0.5 + 0.5 + 0.2 s
    }
}

TEST_F(DeviceEndpoints, PowerNFC_On_SendsOnlyTheNfcCommand) {
    const Timed t = post("powerNFC", R"({"nfcState": 1})");
    EXPECT_EQ(json(t.result)["errorCode"], 0);
    // Switching on touches neither the LED nor the QR reader, so they are not restored by this
    // call.
    EXPECT_THAT(vbox_.records(), ElementsAre("NFC_POWER 1"));
}

TEST_F(DeviceEndpoints, PowerQR_SendsLedThenQrPower) {
    const Timed off = post("powerQR", R"({"qrState": 0})");
    ASSERT_TRUE(off.result);
    EXPECT_EQ(off.result->body, R"({"errorCode": 0, "message": "Thành công"})");
    // Slightly below the time of the two half-second pauses.
    EXPECT_GE(off.seconds, 0.9);
    EXPECT_EQ(json(post("powerQR", R"({"qrState": 1})").result)["errorCode"], 0);
    // The LED command comes first in both directions and carries the same state as the QR power
    // command after it.
    EXPECT_THAT(vbox_.records(), ElementsAre("LED 0 30", "QR_POWER 0", "LED 1 30", "QR_POWER 1"));
    const auto log = service_.logMessages("DEBUG");
    EXPECT_THAT(log, testing::Contains("('powerQR : Thành công',)"));
}

TEST_F(DeviceEndpoints, PowerNFCOff_WithConcurrentLedRequests_KeepsItsSequenceTogether) {
    // The pauses inside the power-off sequence leave other requests ample time to slip in between
    // its commands, which is what this test provokes.
    std::thread power(
        [&] { EXPECT_EQ(json(post("powerNFC", R"({"nfcState": 0})").result)["errorCode"], 0); });
    std::vector<std::thread> leds;
    for (int i = 0; i < 4; ++i) {
        leds.emplace_back([&] {
            EXPECT_EQ(json(post("ledRgbControl", R"({"ledRgbIndex": 4})").result)["errorCode"], 0);
        });
    }
    // All threads must end before the record is read, or commands could still be missing from it.
    power.join();
    for (auto& t : leds) t.join();
    const auto records = vbox_.records();
    // Three commands from switching off and four from the LED requests. None may be lost or sent
    // twice.
    ASSERT_EQ(records.size(), 7u);
    // The LED requests may come before or after the sequence in any number, so its start is
    // searched for and only the three entries from there are compared.
    const auto led = std::find(records.begin(), records.end(), "LED 0 30");
    ASSERT_NE(led, records.end());
    ASSERT_LE(led + 3, records.end());
    EXPECT_THAT(std::vector<std::string>(led, led + 3),
                ElementsAre("LED 0 30", "QR_POWER 0", "NFC_POWER 0"));
}

TEST_F(DeviceEndpoints, LedRgbControl_PassesTheIndexThroughAndRefusesOthers) {
    EXPECT_EQ(post("ledRgbControl", R"({"ledRgbIndex": 2})").result->body,
              R"({"errorCode": 0, "message": "Thành công"})");
    EXPECT_EQ(json(post("ledRgbControl", R"({"ledRgbIndex": 1})").result)["errorCode"], 0);
    // A number out of range, a text and a fraction. Each is refused with 114, and the record at
    // the end shows that none of them reached the box.
    for (const char* bad : {"9", "\"2\"", "1.5"}) {
        const auto answer =
            json(post("ledRgbControl", std::string(R"({"ledRgbIndex": )") + bad + "}").result);
        EXPECT_EQ(answer["errorCode"], 114) << bad;
        EXPECT_THAT(answer["message"].get<std::string>(), HasSubstr("Invalid LED colour index"))
            << bad;
    }
    EXPECT_THAT(vbox_.records(), ElementsAre("LED_RGB 2", "LED_RGB 1"));
}

TEST_F(DeviceEndpoints, SerialAndFirmware_AreTheBoxValues) {
    auto serial = service_.get(PREFIX + "getSerialNumber");
    ASSERT_TRUE(serial);
    EXPECT_EQ(serial->body,
              R"({"errorCode": 0, "message": "Thành công", "serialNumber": "KVS-2412-000731"})");
    auto firmware = service_.get(PREFIX + "getFirmwareVersion");
    ASSERT_TRUE(firmware);
    EXPECT_EQ(firmware->body,
              R"({"errorCode": 0, "message": "Thành công", "firmwareVersion": "2.3.1"})");
    // Each value is fetched from the box by its own command, one per request.
    EXPECT_THAT(vbox_.records(), ElementsAre("GET_SERIAL", "GET_FW_VERSION"));
}

TEST_F(DeviceEndpoints, Log_HoldsNeitherTheCardNumberNorTheScannedText) {
    const std::string text = "WIFI:S:Kaveli;P:hunter2-secret;;";
    vbox_.presentQR(CCCD_QR);
    ASSERT_TRUE(vbox_.waitForOutput("QR code presented"));
    EXPECT_EQ(json(post("getCCCDNumberByQRcode", R"({"waitingTimeout": 20})").result)["cccdNumber"],
              CARD_NUMBER);
    vbox_.presentQR(text);
    ASSERT_TRUE(vbox_.waitForOutput("QR code presented", 2));
    EXPECT_EQ(json(post("getQRcode", R"({"waitingTimeout": 20})").result)["qrcode"], text);

    const std::string log = service_.log();
    EXPECT_THAT(log, Not(HasSubstr(CARD_NUMBER)));
    // The last six digits alone must not appear either, so a number that is only partly masked
    // would fail.
    EXPECT_THAT(log, Not(HasSubstr(CARD_NUMBER.substr(6))));
    EXPECT_THAT(log, Not(HasSubstr("hunter2")));
    EXPECT_THAT(log, Not(HasSubstr("Trần Thị Bình")));
    // The answers are still logged, with the secret member hidden.
    EXPECT_THAT(log, HasSubstr("\"cccdNumber\": \"<hidden, 12 bytes>\""));
    EXPECT_THAT(log,
                HasSubstr("\"qrcode\": \"<hidden, " + std::to_string(text.size()) + " bytes>\""));
}

// A service whose box is absent: every operation answers its own code.
TEST(DeviceEndpointsWithoutBox, EachOperation_AnswersItsCodeWithTheChannelMessage) {
    const std::string port = "/nonexistent/kaveli-box";
    ServiceProcess service(withBox(port));
    // The last part is the system's own text for a missing file, passed through to the client.
    const std::string message = "Kaveli box not found on " + port + ": No such file or directory";
    // powerNFC appears twice because switching on and off run different command sequences. The QR
    // routes answer the channel error and not their usual not-found message.
    struct Case {
        const char* route;
        const char* body;  // nullptr: GET
        int code;
        const char* member;  // nullptr: no data member
    } cases[] = {
        {"powerQR", R"({"qrState": 1})", 113, nullptr},
        {"ledRgbControl", R"({"ledRgbIndex": 2})", 114, nullptr},
        {"getSerialNumber", nullptr, 115, "serialNumber"},
        {"getFirmwareVersion", nullptr, 116, "firmwareVersion"},
        {"powerNFC", R"({"nfcState": 1})", 117, nullptr},
        {"powerNFC", R"({"nfcState": 0})", 117, nullptr},
        {"getCCCDNumberByQRcode", R"({"waitingTimeout": 2})", 105, "cccdNumber"},
        {"getQRcode", R"({"waitingTimeout": 2})", 104, "qrcode"},
    };
    for (const Case& c : cases) {
        auto result =
            c.body ? service.postJson(PREFIX + c.route, c.body) : service.get(PREFIX + c.route);
        ASSERT_TRUE(result) << c.route;
        EXPECT_EQ(result->status, 200) << c.route;
        nlohmann::ordered_json expected;
        expected["errorCode"] = c.code;
        expected["message"] = message;
        // Routes that carry data must still name their member, with null, when they fail.
        if (c.member) expected[c.member] = nullptr;
        EXPECT_EQ(nlohmann::ordered_json::parse(result->body), expected) << c.route;
    }
    // Each failure is logged at ERROR with the façade's file name.
    const auto errors = service.logMessages("ERROR");
    // Eight rows, eight entries: each failed request is logged once, even where it consists of
    // several commands or a repeated wait.
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [&](const std::string& line) {
                                return line.find(message) != std::string::npos &&
                                       line.ends_with(" : Kaveli_S.cpp");
                            }),
              8);
}

}  // namespace
