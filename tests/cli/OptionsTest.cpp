// kaveli-read's command line: what each mode accepts, and secrets that never
// reach a message.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/KaveliRead.h"
#include "cli/Options.h"
#include "session/CCCDRecords.h"

namespace kaveli::cli {
namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::Not;
using testing::ThrowsMessage;

// ICAO Doc 9303-5's TD1 example, first two lines.
const std::string TD1 = "I<UTOD231458907<<<<<<<<<<<<<<<7408122F1204159UTO<<<<<<<<<<<6";

// parseOptions takes standard input as a callable; here it returns fixed text, so the value "-"
// can be tested without a real stream.
Options parse(const std::vector<std::string>& args, const std::string& stdinText = "") {
    return parseOptions(args, [&] { return stdinText; });
}

// A six-digit CAN is filled with zeros on the left to 12 digits, 012345 to 000000012345, so in
// both forms the CAN is the last six digits of cardNumber. From standard input the final line
// break is dropped.
TEST(KaveliReadOptions, Can_SixDigitsOrTheCardNumberFromArgumentOrStandardInput) {
    EXPECT_EQ(parse({"--can", "012345"}).cardNumber, "000000012345");
    EXPECT_EQ(parse({"--can", "001089012345"}).cardNumber, "001089012345");
    EXPECT_EQ(parse({"--can", "-"}, "012345\n").cardNumber, "000000012345");
    const Options o = parse({"--can", "012345", "--reader", "1", "--wait", "2.5", "--retry", "0",
                             "--face", "f.jpg", "--dump", "d", "--csca", "c", "--trace"});
    EXPECT_EQ(o.mode, Mode::Read);
    // The reader stays text, since it may be an index or a name.
    EXPECT_EQ(o.reader, "1");
    // 2.5 has an exact binary form, so comparing for equality holds.
    EXPECT_EQ(o.waitSeconds, 2.5);
    EXPECT_EQ(o.retry, 0);
    EXPECT_TRUE(o.trace);
    EXPECT_EQ(o.face, "f.jpg");
    EXPECT_EQ(o.dump, "d");
    EXPECT_EQ(o.csca, "c");
}

TEST(KaveliReadOptions, Mrz_CheckDigitsVerifiedLineBreaksDropped) {
    // The 60 characters are split after 30, as printed on the card, and must come back joined.
    const Options o = parse({"--mrz", "-"}, TD1.substr(0, 30) + "\n" + TD1.substr(30) + "\n");
    EXPECT_EQ(o.mode, Mode::Read);
    EXPECT_EQ(o.mrz, TD1);
    EXPECT_FALSE(o.cardNumber);
}

TEST(KaveliReadOptions, OtherModes) {
    EXPECT_EQ(parse({"--list"}).mode, Mode::List);
    const Options replay = parse({"--replay", "dir", "--csca", "c", "--face", "f"});
    EXPECT_EQ(replay.mode, Mode::Replay);
    EXPECT_EQ(replay.replay, "dir");
    // "12" is no valid CAN, yet help wins.
    EXPECT_EQ(parse({"--can", "12", "--help"}).mode, Mode::Help) << "help before any check";
}

// Each case pairs a command line with a part of its message, and every message is also searched
// for the secrets used in the cases. Some values sit just past a limit: 601 seconds, 11 retries,
// 13 digits. "nan" is refused although it can parse as a floating-point number.
TEST(KaveliReadOptions, WrongCommandLines_UsageErrorsThatNeverQuoteTheSecret) {
    std::string badMrz = TD1;
    // The right digit is 7: D counts as 13, and the weighted sum over D23145890 is 207.
    badMrz[14] = '8';  // the document number's check digit
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "give --list, --can, --mrz or --replay"},
        {{"--can", "98765"}, "6-digit CAN or the 12-digit card number"},
        {{"--can", "00108901234x"}, "6-digit CAN or the 12-digit card number"},
        {{"--can", "0010890123456"}, "6-digit CAN or the 12-digit card number"},
        {{"--can"}, "--can needs a value"},
        {{"--can", "012345", "--can", "012345"}, "--can is given twice"},
        {{"--can", "012345", "--mrz", TD1}, "give --can or --mrz, not both"},
        {{"--mrz", badMrz}, "a check digit does not match"},
        {{"--mrz", TD1.substr(0, 50)}, "60 characters"},
        {{"--can", "012345", "--replay", "d"}, "do not go together"},
        {{"--list", "--replay", "d"}, "do not go together"},
        {{"--replay", "d", "--dump", "e"}, "go with --can or --mrz"},
        {{"--replay", "d", "--trace"}, "go with --can or --mrz"},
        {{"--list", "--wait", "1"}, "go with --can or --mrz"},
        {{"--list", "--face", "f"}, "do not go with --list"},
        {{"--can", "012345", "--wait", "601"}, "--wait takes 0 to 600 seconds"},
        {{"--can", "012345", "--wait", "nan"}, "--wait takes 0 to 600 seconds"},
        {{"--can", "012345", "--retry", "11"}, "--retry takes 0 to 10"},
        {{"--can", "012345", "--retry", "1x"}, "--retry takes 0 to 10"},
        {{"--can", "012345", "--verbose"}, "unknown argument: --verbose"},
    };
    for (const auto& c : cases) {
        // Shown only on failure, to tell which command line it was.
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_THAT([&] { parse(c.args); },
                    ThrowsMessage<UsageError>(AllOf(HasSubstr(c.message), Not(HasSubstr("98765")),
                                                    Not(HasSubstr("D23145890")))))
            << joined;
    }
}

// The second argument has three meanings: nullopt leaves the PassiveAuthentication key out, an
// optional holding false prints false, and an empty optional<bool> prints null.
TEST(KaveliReadAnswer, EmptyRecord_TheServiceEnvelopeAndNullsPassiveAuthenticationLast) {
    const session::CCCDFullInfor empty;
    const std::string plain = fullInforAnswer(empty, std::nullopt);
    // rfind with position 0 can match only at the start, so a result of 0 means the answer begins
    // with this text.
    EXPECT_EQ(
        plain.rfind(R"({"errorCode": 0, "message": "Thành công", "cccdSecurity": )"
                    R"({"ChipAuthentication": null, "VerifyDGIntegrity": null, "sod": null}, )"
                    R"("cccdChipInfor": {"PACEResult": null,)",
                    0),
        0u)
        << plain;
    const std::string checked = fullInforAnswer(empty, std::optional<bool>(false));
    EXPECT_THAT(checked, HasSubstr(R"("sod": null, "PassiveAuthentication": false}, )"));
    // An empty optional<bool> is still a value for the outer optional, so the key appears, with
    // null.
    EXPECT_THAT(fullInforAnswer(empty, std::optional<bool>()),
                HasSubstr(R"("PassiveAuthentication": null})"));
}

}  // namespace
}  // namespace kaveli::cli
