// process and the six queries of the stored result through the real
// Kaveli_Api: a private pcscd with the virtual CCCD, and the virtual box whose
// record shows the status LED.

#include <algorithm>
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
#include "support/PcscTestEnv.h"
#include "support/VirtualBoxProcess.h"

namespace kaveli::test {
namespace {

using Json = nlohmann::ordered_json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Passed as readerName and expected to match exactly: the same name in lower case is answered with
// a connection error in FailureBeforeTheRead_LeavesNoResult.
const std::string READER = "Kaveli S Virtual 00 00";
// Ends with a slash because file names are appended to it directly. The macro holds a string
// literal, and wrapping it in std::string is what makes the + possible.
const std::string PROFILES = std::string(KAVELI_SOURCE_DIR) + "/tools/vcard/profiles/";
const std::string EXAMPLE_NUMBER = "001089012345";
// Compared with the raw response body, so the member order and the spaces after colons and commas
// are part of what the tests pin down.
const std::string SUCCESS = R"({"errorCode": 0, "message": "Thành công"})";
// The general read failure. The tests expect it for an ill-formed card number, for a card lost
// during the read, and in the log when the box cannot be opened.
const std::string READ_FAILED =
    R"({"errorCode": 106, "message": "Đọc thẻ không thành công. Vui lòng thử lại."})";
// Shared by all six queries when no result is stored; only the error code beside it tells most of
// them apart.
const std::string NOT_PROCESSED = "Yêu cầu thực thi hàm process trước";
// The PACE MSE:Set AT as pcscd logs it: one per reading attempt.
const std::string PACE_START = "APDU: 00 22 C1 A4";

// Reads the whole file unchanged. A file that cannot be opened gives an empty string, so a missing
// profile shows up as a JSON parse exception, and a missing log as zero attempts.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The tests' own encoder, with the standard alphabet and padding, so that expected values do not
// come from the service under test. Three bytes become four characters; the one byte "M" becomes
// "TQ==".
std::string base64(const std::string& bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size and not i < size - 2, because the subtraction would wrap around for
    // inputs shorter than two bytes. The loop leaves zero, one or two bytes for the branches
    // below.
    for (; i + 2 < bytes.size(); i += 3) {
        // Each byte goes through unsigned char first. Where char is signed, a byte of 0x80 or more
        // would widen to a negative number and its sign bits would overwrite the neighbouring
        // bytes.
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += alphabet[(n >> shift) & 63];
    }
    if (i + 1 == bytes.size()) {
        // One byte left fills one character and two bits of the next. For "M" (0x4D) n is
        // 0x4D0000: the top six bits are 19, "T", the next six are 16, "Q", then two pad
        // characters.
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        // Two bytes left give 16 bits, which need three characters and one pad. "Ma" becomes
        // "TWE=", its third character holding the last four bits and two zero bits.
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], '='};
    }
    return out;
}

// Inverse of base64(). It collects six bits per character and emits a byte whenever eight are
// ready. A character outside the alphabet gives an empty result, which the caller's size check
// then catches.
std::string unbase64(const std::string& text) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        // Padding carries no data. The bits still waiting at this point number fewer than eight
        // and are dropped.
        if (c == '=') break;
        const auto at =
            std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
                .find(c);
        if (at == std::string_view::npos) return {};
        // The buffer is never cleared: old bits move out at the top of the unsigned value, and
        // only the low `bits` bits count. With "TQ==" it goes from 19 to 19 * 64 + 16 = 1232 with
        // 12 bits waiting; shifting right by 4 gives 77, which is "M".
        buffer = (buffer << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

/// The personal record the card holds, built from its profile.
Json personalOf(const std::string& profileFile) {
    // Members are read with at(), so a profile that lacks one ends the test with an exception and
    // does not yield a half-filled expectation.
    const auto profile = nlohmann::json::parse(fileText(PROFILES + profileFile));
    const auto& p = profile.at("personal");
    std::string spouse;
    // Several names are joined by a comma without a space: "A" and "B" give "A,B". An empty list
    // leaves the string empty, which becomes null further down.
    for (const auto& name : p.at("spouse"))
        spouse += (spouse.empty() ? "" : ",") + name.get<std::string>();
    // An ordered object compares its members in sequence, so the order of the assignments below is
    // part of the expectation. Moving one would make the comparison fail even with equal values.
    Json personal;
    personal["IdNumber"] = profile.at("cardNumber");
    // Left is the member name in the service's answer, right the key in the profile. The list is a
    // vector and not a map, because a map would sort the members.
    for (const auto& [member, key] : std::vector<std::pair<const char*, const char*>>{
             {"FullName", "fullName"},
             {"DateOfBirth", "dateOfBirth"},
             {"Sex", "sex"},
             {"Nationality", "nationality"},
             {"Ethnic", "ethnic"},
             {"Religion", "religion"},
             {"PlaceOfBirth", "placeOfBirth"},
             {"PermanentAddress", "permanentAddress"},
             {"IdentificationTraits", "identificationTraits"},
             {"DateOfIssuance", "dateOfIssuance"},
             {"DateOfExpiry", "dateOfExpiry"},
             {"Father", "father"},
             {"Mother", "mother"}}) {
        personal[member] = p.at(key);
    }
    // A card without a spouse is expected to answer null, not an empty string.
    personal["Spouse"] = spouse.empty() ? Json(nullptr) : Json(spouse);
    personal["OldIDNumber"] = p.at("oldIdNumber");
    personal["ChipID"] = p.at("chipId");
    // The profile names the image relative to its own directory. The expected text encodes the
    // complete file, so a face image that was cut short or converted would be noticed.
    personal["FaceImage"] = base64(fileText(PROFILES + profile.at("faceImage").get<std::string>()));
    return personal;
}

// The port is quoted so that YAML takes it as a plain string whatever characters the path holds.
// The tests that run without a box write the unquoted word none themselves.
ServiceProcess::Options withBox(const std::string& port) {
    ServiceProcess::Options options;
    options.extraConfig = "box:\n  port: \"" + port + "\"\n";
    return options;
}

// attempts() counts command lines in the daemon's log, so the fixture needs a pcscd that writes
// the APDUs there.
PcscTestEnv::Options loggingApdus() {
    PcscTestEnv::Options options;
    options.logApdus = true;
    return options;
}

/// pcscd with the two virtual readers, the box, and the service pointed at
/// both; the card is started by each test.
class CardEndpoints : public testing::Test {
  protected:
    // The service's configuration needs the port of a box that already exists. This works because
    // members are built in the order of their declaration, not of this list.
    CardEndpoints() : env_(loggingApdus()), service_(withBox(vbox_.port())) {}

    // Uses the first reader and returns once pcscd reports the card. A card already in that reader
    // must be stopped and seen to leave first, or the wait could be met by the old one. The
    // assertion leaves only this helper, so the calling test goes on after a failure.
    void insertCard(const std::vector<std::string>& args = {}) {
        card_ = startVirtualCard(0, args);
        ASSERT_TRUE(env_.waitForCard(0, true));
    }

    // Sends the request as given and checks nothing, for tests that need odd value types or want
    // to look at the response themselves.
    HttpResult process(const Json& request) const {
        return service_.postJson("/api/kaveli/process", request.dump());
    }
    // Expects status 200 even for a failed read, because the failure is told by errorCode in the
    // body. Without a response it records a failure and returns an empty string, which then also
    // fails the caller's comparison.
    std::string processBody(const std::string& number, int retry = 0,
                            const std::string& reader = READER) const {
        auto res = process(Json{{"readerName", reader}, {"cccdNumber", number}, {"retry", retry}});
        EXPECT_TRUE(res);
        if (!res) return {};
        EXPECT_EQ(res->status, 200);
        return res->body;
    }
    // The queries take no parameters, so the posted body is empty. Parsing into the ordered type
    // keeps the member order for later comparisons but loses the spacing; tests of the exact text
    // read the body directly.
    Json query(const std::string& name) const {
        auto res = service_.postJson("/api/kaveli/" + name, "");
        EXPECT_TRUE(res) << name;
        if (!res) return nullptr;
        EXPECT_EQ(res->status, 200) << name;
        return Json::parse(res->body);
    }
    /// Reading attempts seen by the card so far.
    std::size_t attempts() const {
        // The log is read afresh and holds everything since pcscd started. The count therefore
        // covers the whole test, and tests with several reads must compare it before and after.
        const std::string log = fileText(env_.daemonLog());
        std::size_t n = 0;
        for (auto at = log.find(PACE_START); at != std::string::npos;
             at = log.find(PACE_START, at + 1))
            ++n;
        return n;
    }

    // The order of these members matters. pcscd and the box come up before the service that uses
    // them, and destruction runs backwards: first the card, then the service, then the box and
    // pcscd.
    PcscTestEnv env_;
    VirtualBoxProcess vbox_;
    ServiceProcess service_;
    ChildProcess card_;
};

TEST_F(CardEndpoints, GoodCard_ProcessSucceedsLedGreenAndQueriesAnswerTheCard) {
    insertCard();
    EXPECT_EQ(processBody(EXAMPLE_NUMBER), SUCCESS) << service_.log();
    // Colour 0 is sent when processing starts and 2 on success; a failed read or check ends with
    // 1. The list must match completely, so an extra command would fail here too.
    EXPECT_THAT(vbox_.records(), ElementsAre("LED_RGB 0", "LED_RGB 2"));
    // With retry 0, one attempt is the most allowed, and a good card must not need a second.
    EXPECT_EQ(attempts(), 1u);

    const Json full = query("getFullInfor");
    EXPECT_EQ(full["errorCode"], 0);
    EXPECT_EQ(full["message"], "Thành công");
    const Json& security = full["cccdSecurity"];
    EXPECT_EQ(security["ChipAuthentication"], true);
    // Comparing the dumped text checks the order of the groups as well as their values. DG3 has no
    // entry here although DGAvailable below lists it.
    EXPECT_EQ(security["VerifyDGIntegrity"].dump(),
              R"({"DG1":true,"DG2":true,"DG13":true,"DG14":true,"DG15":true})");
    // EF.SOD whole: tag 77 and a length that covers exactly the rest.
    const std::string sod = unbase64(security["sod"].get<std::string>());
    // Stops the test before the four header bytes are read from a shorter string. Text that
    // unbase64() refuses ends here as well, since it comes back empty.
    ASSERT_GT(sod.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(sod[0]), 0x77);
    // 0x82 means that the length follows in two bytes, so the header takes four: the tag, this
    // byte and the length itself.
    EXPECT_EQ(static_cast<unsigned char>(sod[1]), 0x82);
    // The high byte is shifted up and joined with the low one, then the four header bytes are
    // added. A length of 07 3C would be 1852, and the whole file 1856 bytes.
    EXPECT_EQ((static_cast<unsigned char>(sod[2]) << 8 | static_cast<unsigned char>(sod[3])) + 4u,
              sod.size());
    // Encoding again proves the form of the text. unbase64() stops at the first pad character, so
    // wrong padding or anything after it would otherwise go unnoticed.
    EXPECT_EQ(base64(sod), security["sod"]);

    EXPECT_EQ(
        full["cccdChipInfor"].dump(),
        R"({"PACEResult":true,"UnicodeVersion":"040000","LDSVersion":"0107",)"
        R"("DGAvailable":["DG1","DG2","DG3","DG13","DG14","DG15"],"Features":"PACE,EAC,AA"})");
    EXPECT_EQ(full["cccdPersonalInfor"], personalOf("example.json"));

    // Each query answers its part of the same record, members in order.
    const struct {
        std::string route;
        Json data;
    } parts[] = {
        {"getChipAuthentication", {{"chipAuthentication", security["ChipAuthentication"]}}},
        {"getSOD", {{"sod", security["sod"]}}},
        {"getVerifyDGIntergrity", {{"verifyDGIntegrity", security["VerifyDGIntegrity"]}}},
        {"getChipInfor", {{"cccdChipInfor", full["cccdChipInfor"]}}},
        {"getPersonalInfor", {{"cccdPersonalInfor", full["cccdPersonalInfor"]}}},
    };
    for (const auto& part : parts) {
        Json expected = {{"errorCode", 0}, {"message", "Thành công"}};
        // Appends the part after errorCode and message, which is where the ordered comparison
        // expects it.
        expected.update(part.data);
        EXPECT_EQ(query(part.route), expected) << part.route;
    }

    const auto debug = service_.logMessages("DEBUG");
    // These are complete log messages, not fragments. The query entries consist of the route and
    // the message only, without the data that was answered.
    EXPECT_THAT(debug, testing::Contains("('" + SUCCESS + "',)"));
    EXPECT_THAT(debug, testing::Contains("('getSOD : Thành công',)"));
    EXPECT_THAT(debug, testing::Contains("('getPersonalInfor : Thành công',)"));
    // The number came in with the request and went out in the personal record, so this covers the
    // logging of both directions.
    EXPECT_THAT(service_.log(), Not(HasSubstr(EXAMPLE_NUMBER)));
}

TEST_F(CardEndpoints, FailedCheck_Answers106LedRedAndTheResultStaysQueryable) {
    // Each failing check adds its name and "Fail " to the message, so the trailing space belongs
    // to the answer and two failures simply follow each other. A card without DG14 fails chip
    // authentication, and the group is then absent from the integrity object, not false. Changed
    // data in DG1 leaves chip authentication true.
    const struct {
        std::vector<std::string> cardArgs;
        std::string answer;
        bool chipAuthentication;
        std::string integrity;
    } cases[] = {
        {{"--no-dg14"},
         R"({"errorCode": 106, "message": "ChipAuthentication Fail "})",
         false,
         R"({"DG1":true,"DG2":true,"DG13":true,"DG15":true})"},
        {{"--tamper-dg", "1"},
         R"({"errorCode": 106, "message": "VerifyDGIntegrity Fail "})",
         true,
         R"({"DG1":false,"DG2":true,"DG13":true,"DG14":true,"DG15":true})"},
        {{"--no-dg14", "--tamper-dg", "13"},
         R"({"errorCode": 106, "message": "ChipAuthentication Fail VerifyDGIntegrity Fail "})",
         false,
         R"({"DG1":true,"DG2":true,"DG13":false,"DG15":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // The old card has to be gone from pcscd's view before the next one starts; otherwise
        // insertCard() could return while the previous card is still the one reported.
        card_.stop();
        ASSERT_TRUE(env_.waitForCard(0, false));
        insertCard(c.cardArgs);
        // The box's record grows over all cases, so only the entries added after this point belong
        // to the current one.
        const std::size_t before = vbox_.records().size();
        EXPECT_EQ(processBody(EXAMPLE_NUMBER), c.answer) << service_.log();
        const auto records = vbox_.records();
        EXPECT_THAT(
            std::vector<std::string>(records.begin() + static_cast<long>(before), records.end()),
            ElementsAre("LED_RGB 0", "LED_RGB 1"));

        // Although process answered 106, the query answers 0: the card was read to the end, and
        // the stored result shows which check failed. A read that breaks off leaves nothing to
        // query.
        const Json full = query("getFullInfor");
        EXPECT_EQ(full["errorCode"], 0);
        EXPECT_EQ(full["cccdSecurity"]["ChipAuthentication"], c.chipAuthentication);
        EXPECT_EQ(query("getVerifyDGIntergrity")["verifyDGIntegrity"].dump(), c.integrity);
        EXPECT_EQ(query("getChipAuthentication")["chipAuthentication"], c.chipAuthentication);
        EXPECT_EQ(full["cccdPersonalInfor"]["IdNumber"], EXAMPLE_NUMBER);
    }
}

TEST_F(CardEndpoints, CardVariants_ReadWithEveryCheckTrueAndAnswersOfTheSameForm) {
    // Other ciphers and a passport's layout of the security infos; the
    // answers keep their form, Features what the card announces.
    const struct {
        std::vector<std::string> cardArgs;
        std::string features;
    } cases[] = {
        {{"--pace-cipher", "aes256", "--ca-cipher", "aes192", "--aa-ecdsa"}, "PACE,EAC,AA"},
        {{"--passport-layout"}, "PACE,AA"},
        {{"--pace", "ecdh-cam", "--pace-cipher", "aes192"}, "PACE,EAC,AA"},
        {{"--pace-param", "16"}, "PACE,EAC,AA"},
        {{"--pace", "ecdh-im", "--pace-cipher", "aes256"}, "PACE,EAC,AA"},
        {{"--pace", "dh-im"}, "PACE,EAC,AA"},
        {{"--pace", "dh-gm", "--pace-param", "2", "--ca-dh"}, "PACE,EAC,AA"},
        {{"--pace-cipher", "3des", "--ca-cipher", "3des"}, "PACE,EAC,AA"},
    };
    for (const auto& c : cases) {
        // The joined arguments label a failure, since the rows share nearly all their expected
        // values.
        std::string name;
        for (const std::string& arg : c.cardArgs) name += arg + " ";
        SCOPED_TRACE(name);
        // Replaces the card while pcscd and the service keep running, so each row also shows that
        // nothing from the previous variant disturbs the next read.
        card_.stop();
        ASSERT_TRUE(env_.waitForCard(0, false));
        insertCard(c.cardArgs);
        EXPECT_EQ(processBody(EXAMPLE_NUMBER), SUCCESS) << service_.log();
        const Json full = query("getFullInfor");
        EXPECT_EQ(full["cccdSecurity"]["ChipAuthentication"], true);
        EXPECT_EQ(full["cccdSecurity"]["VerifyDGIntegrity"].dump(),
                  R"({"DG1":true,"DG2":true,"DG13":true,"DG14":true,"DG15":true})");
        EXPECT_EQ(full["cccdChipInfor"]["PACEResult"], true);
        EXPECT_EQ(full["cccdChipInfor"]["Features"], c.features);
        // The personal record must not depend on the ciphers or the layout, so every row is held
        // to the same profile.
        EXPECT_EQ(full["cccdPersonalInfor"], personalOf("example.json"));
    }
}

TEST_F(CardEndpoints, ReflectingChip_NeverSucceeds) {
    // The card number is the right one, so the refusal comes from the way this card behaves and
    // not from the input.
    insertCard({"--reflect"});
    const std::string body = processBody(EXAMPLE_NUMBER);
    EXPECT_EQ(body,
              R"({"errorCode": 106, "message": "Đọc thẻ không thành công. Vui lòng thử lại."})")
        << service_.log();
    // No partial result may remain after this failure. The exact code is left open; the point is
    // that the query does not report success.
    EXPECT_NE(query("getFullInfor")["errorCode"], 0);
}

TEST_F(CardEndpoints, WrongCardNumber_RefusedAfterRetryPlusOneAttempts) {
    insertCard();
    // Right length, wrong last six digits: the card refuses PACE each time.
    const struct {
        Json retry;
        std::size_t attempts;
    } cases[] = {{1.7, 2u}, {"0", 1u}, {0, 1u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry.dump());
        // The daemon's log still holds the attempts of the earlier rows, hence the difference.
        const std::size_t before = attempts();
        auto res = process(
            Json{{"readerName", READER}, {"cccdNumber", "001089999999"}, {"retry", c.retry}});
        ASSERT_TRUE(res);
        EXPECT_EQ(
            res->body,
            R"({"errorCode": 106, "message": "Đọc thẻ không thành công: Số CCCD nhập vào không đúng"})");
        EXPECT_EQ(attempts() - before, c.attempts);
    }
    // Three requests give three pairs. The first row makes two attempts but still only one pair,
    // so the LED follows the request and not the single attempt.
    EXPECT_THAT(vbox_.records(), ElementsAre("LED_RGB 0", "LED_RGB 1", "LED_RGB 0", "LED_RGB 1",
                                             "LED_RGB 0", "LED_RGB 1"));
    // The ERROR line names the façade; the card's own error text stays out.
    const auto errors = service_.logMessages("ERROR");
    // Must hold before back() is called, which is undefined on an empty vector.
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(
        errors.back(),
        R"({"errorCode": 106, "message": "Đọc thẻ không thành công: Số CCCD nhập vào không đúng"} : Kaveli_S.cpp)");
    EXPECT_THAT(service_.log(), Not(HasSubstr("No information given")));
}

TEST_F(CardEndpoints, FailureBeforeTheRead_LeavesNoResult) {
    insertCard();
    // A result has to be stored first. Without one, the later check that getSOD answers 109 would
    // pass without showing that the failed request removed anything.
    ASSERT_EQ(processBody(EXAMPLE_NUMBER), SUCCESS) << service_.log();
    ASSERT_EQ(query("getSOD")["errorCode"], 0);

    // The first number has 11 digits instead of 12, the second arrives as a JSON number instead of
    // text, and the third request names the reader in lower case. The first two turn the LED red;
    // a reader that is not found leaves it at the starting colour.
    const struct {
        Json number;
        std::string reader;
        int retry;
        std::string answer;
        std::vector<std::string> leds;
    } cases[] = {
        {Json("00108901234"), READER, 0, READ_FAILED, {"LED_RGB 0", "LED_RGB 1"}},
        {Json(1089012345), READER, 1, READ_FAILED, {"LED_RGB 0", "LED_RGB 1"}},
        {Json(EXAMPLE_NUMBER),
         "kaveli s virtual 00 00",
         0,
         R"({"errorCode": 106, "message": "Không thể kết nối đầu đọc thẻ : kaveli s virtual 00 00"})",
         {"LED_RGB 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer + " " + c.number.dump());
        // Both counters are taken anew for each case, because the successful read at the end of
        // the loop adds LED commands and an attempt of its own.
        const std::size_t before = vbox_.records().size();
        const std::size_t attemptsBefore = attempts();
        auto res =
            process(Json{{"readerName", c.reader}, {"cccdNumber", c.number}, {"retry", c.retry}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, c.answer);
        const auto records = vbox_.records();
        EXPECT_EQ(
            std::vector<std::string>(records.begin() + static_cast<long>(before), records.end()),
            c.leds);
        // A reader miss never reaches the card.
        if (c.leds.size() == 1) {
            EXPECT_EQ(attempts(), attemptsBefore);
        }
        const Json sod = query("getSOD");
        // Comparing the dumped text also fixes the member order, and the sod member must be there
        // with null, not left out.
        EXPECT_EQ(sod.dump(),
                  Json({{"errorCode", 109}, {"message", NOT_PROCESSED}, {"sod", nullptr}}).dump());
        // Bring the result back for the next case.
        ASSERT_EQ(processBody(EXAMPLE_NUMBER), SUCCESS);
    }
}

TEST_F(CardEndpoints, CardTakenAwayDuringTheRead_AsksToTryAgain) {
    // Gone after PACE and the first file reads.
    insertCard({"--remove-after", "16"});
    // Access had already succeeded when the card vanished, so the answer is the general failure
    // and not the one about a wrong number.
    EXPECT_EQ(processBody(EXAMPLE_NUMBER), READ_FAILED) << service_.log();
    EXPECT_THAT(vbox_.records(), ElementsAre("LED_RGB 0", "LED_RGB 1"));
    // With retry 0 the lost card must not start a second attempt.
    EXPECT_EQ(attempts(), 1u);
    // 107 is what getFullInfor answers before anything was processed, so the files read up to the
    // removal are not kept.
    EXPECT_EQ(query("getFullInfor")["errorCode"], 107);
}

TEST_F(CardEndpoints, Dg13BodyOf447Bytes_ReadCompletely) {
    // The same profile file drives the card and builds the expected record below. The number in
    // the request has to belong to this card, because access to the chip depends on it.
    insertCard({"--profile", PROFILES + "dg13-447.json"});
    EXPECT_EQ(processBody("079196004721"), SUCCESS) << service_.log();
    EXPECT_EQ(query("getPersonalInfor")["cccdPersonalInfor"], personalOf("dg13-447.json"));
}

TEST_F(CardEndpoints, NothingProcessed_QueriesAnswerTheirCodesWithNullFields) {
    // Without a result every member is still present and holds null, so a client finds the same
    // structure as after a read. The text carries the service's own spacing, since it is compared
    // as raw bytes.
    const std::string nullSecurity =
        R"({"ChipAuthentication": null, "VerifyDGIntegrity": null, "sod": null})";
    const std::string nullChip =
        R"({"PACEResult": null, "UnicodeVersion": null, "LDSVersion": null, "DGAvailable": null, "Features": null})";
    const std::string nullPersonal =
        R"({"IdNumber": null, "FullName": null, "DateOfBirth": null, "Sex": null, "Nationality": null, )"
        R"("Ethnic": null, "Religion": null, "PlaceOfBirth": null, "PermanentAddress": null, )"
        R"("IdentificationTraits": null, "DateOfIssuance": null, "DateOfExpiry": null, "Father": null, )"
        R"("Mother": null, "Spouse": null, "OldIDNumber": null, "ChipID": null, "FaceImage": null})";
    const std::string head = R"({"errorCode": )";
    const std::string message = R"(, "message": "Yêu cầu thực thi hàm process trước", )";
    // Each route has its own code, except that getPersonalInfor shares 107 with getFullInfor. The
    // null blocks are reused because the full answer nests the same objects that the single routes
    // return.
    const struct {
        std::string route, body;
    } cases[] = {
        {"getFullInfor", head + "107" + message + R"("cccdSecurity": )" + nullSecurity +
                             R"(, "cccdChipInfor": )" + nullChip + R"(, "cccdPersonalInfor": )" +
                             nullPersonal + "}"},
        {"getChipAuthentication", head + "108" + message + R"("chipAuthentication": null})"},
        {"getSOD", head + "109" + message + R"("sod": null})"},
        {"getVerifyDGIntergrity", head + "110" + message + R"("verifyDGIntegrity": null})"},
        {"getChipInfor", head + "111" + message + R"("cccdChipInfor": )" + nullChip + "}"},
        {"getPersonalInfor",
         head + "107" + message + R"("cccdPersonalInfor": )" + nullPersonal + "}"},
    };
    for (const auto& c : cases) {
        // Posts directly instead of through query(), which parses the body and would lose the
        // spacing and the header checked here.
        auto res = service_.postJson("/api/kaveli/" + c.route, "");
        ASSERT_TRUE(res) << c.route;
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, c.body);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    }
    EXPECT_THAT(service_.logMessages("DEBUG"),
                testing::Contains("('getChipInfor : Yêu cầu thực thi hàm process trước',)"));

    // No card on the reader: the wait gives up after 5 s.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(processBody(EXAMPLE_NUMBER),
              R"({"errorCode": 106, "message": "Yêu cầu đưa thẻ vào đầu đọc"})");
    // The bound sits 100 ms below the wait so that small timing differences do not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    // Only the starting colour is sent. A missing card is answered as a request to the user and
    // does not turn the LED red.
    EXPECT_THAT(vbox_.records(), ElementsAre("LED_RGB 0"));
}

TEST_F(CardEndpoints, MalformedRequest_Status400) {
    // A missing member is answered with its quoted name. For a retry that cannot be read as a
    // number only the form of the error is checked, shown by the empty text in the last two rows.
    const struct {
        std::string body, error;
    } cases[] = {
        {R"({"cccdNumber": "001089012345"})", R"({"error": "'readerName'"})"},
        {R"({"readerName": "x"})", R"({"error": "'cccdNumber'"})"},
        {R"({"readerName": "x", "cccdNumber": "1", "retry": "two"})", ""},
        {R"({"readerName": "x", "cccdNumber": "1", "retry": null})", ""},
    };
    for (const auto& c : cases) {
        auto res = service_.postJson("/api/kaveli/process", c.body);
        ASSERT_TRUE(res) << c.body;
        EXPECT_EQ(res->status, 400) << c.body;
        if (!c.error.empty()) {
            EXPECT_EQ(res->body, c.error);
        }
        EXPECT_THAT(res->body, HasSubstr(R"({"error": ")"));
    }
    // The requests are refused before any command goes to the box, so not even the starting colour
    // is set.
    EXPECT_TRUE(vbox_.records().empty());
}

TEST(CardEndpointsWithoutBox, LedFailsAfterAFailure_ErrorReachesTheHttpLayer) {
    PcscTestEnv env;
    // Unlike port none, a path that cannot be opened leaves a box configured, so the LED commands
    // are tried and fail.
    ServiceProcess::Options options = withBox("/nonexistent/kaveli-box");
    ServiceProcess service(options);
    auto res = service.postJson(
        "/api/kaveli/process",
        Json{{"readerName", READER}, {"cccdNumber", EXAMPLE_NUMBER}, {"retry", 0}}.dump());
    ASSERT_TRUE(res);
    // A failed read normally answers 200 with code 106. Here setting the LED after the failure
    // fails as well, and that second error decides the response.
    EXPECT_EQ(res->status, 400);
    EXPECT_THAT(res->body, HasSubstr(R"({"error": ")"));
    const auto errors = service.logMessages("ERROR");
    // Exactly two entries, in this order: the read failure the service meant to answer, then the
    // error that replaced it. The assertion also guards the two index accesses.
    ASSERT_EQ(errors.size(), 2u) << service.log();
    EXPECT_EQ(errors[0], READ_FAILED + " : Kaveli_S.cpp");
    EXPECT_THAT(errors[1], testing::StartsWith("process : "));
}

// A counter with a PC/SC reader and no box: reads make no box call, so they
// answer as with a box; the box routes answer their own codes.
TEST(CardEndpointsWithoutBox, BoxPortNone_ReadsTheCardAndTheBoxRoutesAnswerTheirCodes) {
    PcscTestEnv env;
    ServiceProcess::Options options;
    // Unquoted, in contrast to withBox(): the word selects running without a box and is not a
    // device path.
    options.extraConfig = "box:\n  port: none\n";
    ServiceProcess service(options);
    ChildProcess card = startVirtualCard(0);
    ASSERT_TRUE(env.waitForCard(0, true));

    // Does the work of processBody() without the fixture. The early return names std::string
    // because all returns of a lambda without a declared type must agree.
    const auto process = [&](const std::string& number) {
        auto res = service.postJson(
            "/api/kaveli/process",
            Json{{"readerName", READER}, {"cccdNumber", number}, {"retry", 0}}.dump());
        EXPECT_TRUE(res);
        if (!res) return std::string();
        EXPECT_EQ(res->status, 200);
        return res->body;
    };
    EXPECT_EQ(process(EXAMPLE_NUMBER), SUCCESS) << service.log();
    const Json full = Json::parse(service.postJson("/api/kaveli/getFullInfor", "")->body);
    EXPECT_EQ(full["cccdPersonalInfor"], personalOf("example.json"));
    // A failed read sets no red LED either, so its answer stays 106.
    EXPECT_EQ(
        process("001089999999"),
        R"({"errorCode": 106, "message": "Đọc thẻ không thành công: Số CCCD nhập vào không đúng"})");

    const std::string message = "No Kaveli box configured (box.port: none)";
    // The codes are those each route also gives for a box that is absent; only the message
    // differs. The last column names the data member that must come back as null, and nullptr
    // marks routes that have none.
    const struct {
        const char* route;
        const char* body;
        int code;
        const char* member;
    } boxRoutes[] = {
        {"ledRgbControl", R"({"ledRgbIndex": 2})", 114, nullptr},
        {"powerNFC", R"({"nfcState": 0})", 117, nullptr},
        {"getCCCDNumberByQRcode", R"({"waitingTimeout": 1})", 105, "cccdNumber"},
    };
    for (const auto& c : boxRoutes) {
        auto res = service.postJson(std::string("/api/kaveli/") + c.route, c.body);
        ASSERT_TRUE(res) << c.route;
        Json expected = {{"errorCode", c.code}, {"message", message}};
        if (c.member) expected[c.member] = nullptr;
        EXPECT_EQ(Json::parse(res->body), expected) << c.route;
    }
    auto serial = service.get("/api/kaveli/getSerialNumber");
    ASSERT_TRUE(serial);
    EXPECT_EQ(serial->body,
              R"({"errorCode": 115, "message": ")" + message + R"(", "serialNumber": null})");
    // Only the box routes' failures are logged: the reads opened no port.
    const auto errors = service.logMessages("ERROR");
    // The three routes above and getSerialNumber make four. The refused card number is logged as
    // an error too, but its line lacks this message and is not counted.
    EXPECT_EQ(std::count_if(
                  errors.begin(), errors.end(),
                  [&](const std::string& line) { return line.find(message) != std::string::npos; }),
              4);
    EXPECT_THAT(service.log(), Not(HasSubstr("Kaveli box not found")));
}

// ------------------------------------------------ an end for the stored result

/// The answers of every query of the stored result, face included.
std::vector<std::string> storedAnswers(const ServiceProcess& service) {
    // Bodies are kept as raw text in a fixed order, so two snapshots can be compared as a whole
    // and a change in any route shows.
    std::vector<std::string> answers;
    for (const char* name : {"getFullInfor", "getChipAuthentication", "getSOD",
                             "getVerifyDGIntergrity", "getChipInfor", "getPersonalInfor"}) {
        auto res = service.postJson(std::string("/api/kaveli/") + name, "");
        // A placeholder keeps the positions stable when a request gets no response, so that the
        // snapshot differs from a good one instead of being shorter.
        answers.push_back(res ? res->body : "(no answer)");
    }
    // The face image is fetched by GET with the header a browser sends when the user opens an
    // address directly. Its status is stored with the body, because the route may answer
    // differently once the result is gone.
    auto face = service.client()->Get("/api/kaveli/faceImage", {{"Sec-Fetch-Site", "none"}});
    answers.push_back(face ? std::to_string(face->status) + " " + face->body : "(no answer)");
    return answers;
}

/// Polls until the stored answers are `expected` or `seconds` pass.
bool answersBecome(const ServiceProcess& service, const std::vector<std::string>& expected,
                   double seconds) {
    // The time is checked before each round, so the function can return slightly later than the
    // limit, and zero seconds means no check at all.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (storedAnswers(service) == expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(StoredResultEnd, CardLifted_ClearedOnlyWhenAskedThenEveryQueryAnswersAsBeforeAnyRead) {
    PcscTestEnv env;
    const struct {
        std::string config;
        bool cleared;
    } cases[] = {
        {"", false},  // the default: the result outlives the card, as always
        {"result:\n  clearOnCardRemoval: true\n", true},
    };
    // pcscd is shared by both rows, but the card and the service are new in each, so the second
    // row starts without a stored result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        ChildProcess card = startVirtualCard(0);
        ASSERT_TRUE(env.waitForCard(0, true));
        ServiceProcess::Options options;
        options.extraConfig = "box:\n  port: none\n" + c.config;
        ServiceProcess service(options);
        // Taken from the same service before any read, this is the exact state that clearing has
        // to restore.
        const std::vector<std::string> before = storedAnswers(service);
        const std::string request =
            Json{{"readerName", READER}, {"cccdNumber", EXAMPLE_NUMBER}, {"retry", 0}}.dump();
        ASSERT_EQ(service.postJson("/api/kaveli/process", request)->body, SUCCESS);
        const std::vector<std::string> read = storedAnswers(service);
        // If a read changed nothing, the comparisons below could not tell a kept result from a
        // cleared one.
        ASSERT_NE(read, before);
        // Probing the card connects and resets it: that is no card leaving.
        for (int i = 0; i < 3; ++i) {
            service.postJson("/api/kaveli/isCardAvailable", Json{{"readerName", READER}}.dump());
        }
        // Leaves time for a wrong clearing to happen. Comparing at once could pass just because
        // the service had not reacted yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_EQ(storedAnswers(service), read);

        card.stop();
        // Waits until pcscd itself reports the empty reader, so the periods below begin only when
        // the removal is visible.
        ASSERT_TRUE(env.waitForCard(0, false));
        if (c.cleared) {
            EXPECT_TRUE(answersBecome(service, before, 5)) << service.log();
            EXPECT_THAT(service.logMessages("DEBUG"),
                        testing::Contains("('clear : the card left " + READER + "',)"));
        } else {
            // That nothing happens can only be shown by waiting for a while and then finding the
            // result unchanged.
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            EXPECT_EQ(storedAnswers(service), read);
        }
    }
}

TEST(StoredResultEnd, KeepSeconds_ClearedThatLongAfterTheReadWithTheCardStillThere) {
    PcscTestEnv env;
    ChildProcess card = startVirtualCard(0);
    ASSERT_TRUE(env.waitForCard(0, true));
    ServiceProcess::Options options;
    options.extraConfig = "box:\n  port: none\nresult:\n  keepSeconds: 1\n";
    ServiceProcess service(options);
    const std::vector<std::string> before = storedAnswers(service);
    const std::string request =
        Json{{"readerName", READER}, {"cccdNumber", EXAMPLE_NUMBER}, {"retry", 0}}.dump();
    ASSERT_EQ(service.postJson("/api/kaveli/process", request)->body, SUCCESS);
    // The clock starts after the response. The check that follows has to finish within the one
    // second during which the result is kept.
    const auto read = std::chrono::steady_clock::now();
    EXPECT_NE(storedAnswers(service), before);
    // The card stays in the reader throughout, so only the elapsed time can have cleared the
    // result. The five seconds are merely the limit for polling.
    EXPECT_TRUE(answersBecome(service, before, 5)) << service.log();
    EXPECT_GE(std::chrono::steady_clock::now() - read, std::chrono::seconds(1));
    EXPECT_THAT(service.logMessages("DEBUG"), testing::Contains("('clear : kept 1 s',)"));
    // The next read is stored as before.
    ASSERT_EQ(service.postJson("/api/kaveli/process", request)->body, SUCCESS);
    EXPECT_NE(storedAnswers(service), before);
}

}  // namespace
}  // namespace kaveli::test
