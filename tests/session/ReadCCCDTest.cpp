// The CCCD reading sequence against the virtual CCCD's chip (in-process),
// with the pauses counted instead of waited.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ChipReader.h"
#include "lds/DataGroupDump.h"
#include "lds/DumpReader.h"
#include "session/EPassport.h"
#include "session/ReadCCCD.h"
#include "tools/vcard/chip/CardImage.h"
#include "transport/Iso7816.h"

namespace kaveli::session {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

using test::ChipReader;
using test::exampleCard;
using test::GOOD_NUMBER;
namespace fid = vcard::fid;

// The sleeper stores each requested pause and returns at once, so a test can compare the exact
// sequence the read asked for. The lambda holds a pointer to this object, so it must stay in place
// and outlive the sleeper.
struct Pauses {
    std::vector<double> seconds;
    Sleeper sleeper() {
        return [this](double s) { seconds.push_back(s); };
    }
};

// Both overrides count before they throw, so a count of 1 proves that the call was made, and a
// finished read proves that the exception did not end it.
struct CountingBox : DeviceChannel {
    int powerCalls = 0;
    int ledCalls = 0;
    void power_qr(int state) override {
        ++powerCalls;
        EXPECT_EQ(state, 0);
        throw std::runtime_error("box unplugged");
    }
    void led_control(int state, int second) override {
        ++ledCalls;
        EXPECT_EQ(state, 0);
        EXPECT_EQ(second, 0);
        throw std::runtime_error("box unplugged");
    }
};

TEST(ReadCCCD, GoodCard_FillsEveryFieldWithFivePauses) {
    ChipReader reader(exampleCard());
    Pauses pauses;
    CountingBox box;
    const CCCDFullInfor r =
        readCCCDOn(reader, std::nullopt, GOOD_NUMBER, &box, 2, pauses.sleeper());

    // One pause of 0.1 s goes with each listed data group that is read: DG1, DG2, DG13, DG14 and
    // DG15 make five. A failed attempt would add 1.0 to the list, so the exact comparison also
    // rules out a retry.
    EXPECT_EQ(pauses.seconds, std::vector<double>(5, 0.1)) << "DG3 is skipped; no retry";
    EXPECT_EQ(box.powerCalls, 1);
    EXPECT_EQ(box.ledCalls, 1) << "a failing box call does not stop the read";
    EXPECT_EQ(reader.protectedMseCount(), 1u) << "Chip Authentication ran once";
    // Class byte 0x0C marks a command sent under secure messaging and 0xA4 is SELECT, so selects
    // sent in the clear are not counted. EF.COM, five data groups and EF.SOD give seven; selecting
    // DG14 a second time for its hash would give eight.
    const auto protectedSelects =
        std::count_if(reader.commands().begin(), reader.commands().end(),
                      [](const Bytes& c) { return c[0] == 0x0C && c[1] == 0xA4; });
    EXPECT_EQ(protectedSelects, 7)
        << "EF.COM, DG14 once (for Chip Authentication), DG1, DG2, DG13, DG15, EF.SOD";

    const auto& chip = r.cccdChipInfor;
    EXPECT_EQ(chip.PACEResult, true);
    EXPECT_EQ(chip.LDSVersion, "0107");
    EXPECT_EQ(chip.UnicodeVersion, "040000");
    // This is the list from EF.COM, not the list of what was read, so DG3 appears here but not in
    // the integrity map below.
    EXPECT_EQ(chip.DGAvailable,
              (std::vector<std::string>{"DG1", "DG2", "DG3", "DG13", "DG14", "DG15"}));
    EXPECT_EQ(chip.Features, "PACE,EAC,AA");

    const auto& security = r.cccdSecurity;
    EXPECT_EQ(security.ChipAuthentication, true);
    const DGIntegrityMap expected{
        {"DG1", true}, {"DG2", true}, {"DG13", true}, {"DG14", true}, {"DG15", true}};
    EXPECT_EQ(security.VerifyDGIntegrity, expected)
        << "DG3 neither read nor verified, order of EF.COM";
    EXPECT_EQ(security.sod, toBase64(exampleCard().files.at(fid::kSod)));

    const auto& person = r.cccdPersonalInfor;
    EXPECT_EQ(person.IdNumber, GOOD_NUMBER);
    EXPECT_EQ(person.FullName, "Nguyễn Văn An");
    EXPECT_EQ(person.DateOfBirth, "15/03/1989");
    EXPECT_EQ(person.PlaceOfBirth, "Xã Đông Hội, Huyện Đông Anh, Thành phố Hà Nội");
    EXPECT_EQ(person.Father, "Nguyễn Văn Bình");
    EXPECT_EQ(person.Mother, "Trần Thị Hoa");
    EXPECT_EQ(person.Spouse, "Lê Thị Mai");
    EXPECT_EQ(person.ChipID, "0411A2B3C4D5E6");
    EXPECT_EQ(person.FaceImage, toBase64(test::fileBytes(test::PROFILES / "face.jpg")));
    EXPECT_NO_THROW((void)r.toJson().dump());
}

// PassiveAuthentication has three outcomes: true or false when a trust store is passed, and unset
// when none is. In the last case the JSON leaves the key out instead of reporting false.
TEST(ReadCCCD, TrustStore_DecidesPassiveAuthenticationOnlyWhenGiven) {
    for (const bool forged : {false, true}) {
        SCOPED_TRACE(forged ? "forged" : "genuine");
        vcard::GeneratorOptions options;
        options.forged = forged;
        const vcard::CardImage card = test::cardWith(options);
        security::TrustStore trust;
        trust.addCsca(card.cscaCertificate);
        ChipReader reader(card);
        Pauses pauses;
        const CCCDFullInfor r =
            readCCCDOn(reader, std::nullopt, GOOD_NUMBER, nullptr, 0, pauses.sleeper(), {}, &trust);
        EXPECT_EQ(r.cccdSecurity.PassiveAuthentication, !forged);
        EXPECT_EQ(r.cccdSecurity.passiveAuthenticationReason.empty(), !forged);
        EXPECT_EQ(r.toJson()["cccdSecurity"]["PassiveAuthentication"], !forged);
        // A forger re-signs EF.SOD: the hashes themselves all match.
        for (const auto& entry : *r.cccdSecurity.VerifyDGIntegrity)
            EXPECT_EQ(entry.second, true) << entry.first;
    }
    ChipReader reader(test::cardWith({}));
    Pauses pauses;
    const CCCDFullInfor untested =
        readCCCDOn(reader, std::nullopt, GOOD_NUMBER, nullptr, 0, pauses.sleeper());
    EXPECT_FALSE(untested.cccdSecurity.PassiveAuthentication.has_value());
    EXPECT_FALSE(untested.toJson()["cccdSecurity"].contains("PassiveAuthentication"));
}

// A missing DG14 is no error: the read finishes with ChipAuthentication false, which differs from
// the unset value used when the outcome is unknown. Zero protected MSE commands show that the
// false comes from the absent file and not from a failed exchange.
TEST(ReadCCCD, NoDG14_ChipAuthenticationFalseAndNoChipAuthenticationCommand) {
    vcard::GeneratorOptions options;
    options.withDg14 = false;
    options.withDg15 = false;
    ChipReader reader(test::cardWith(options));
    Pauses pauses;
    const CCCDFullInfor r =
        readCCCDOn(reader, std::nullopt, GOOD_NUMBER, nullptr, 2, pauses.sleeper());
    EXPECT_EQ(r.cccdSecurity.ChipAuthentication, false);
    EXPECT_EQ(reader.protectedMseCount(), 0u);
    const DGIntegrityMap expected{{"DG1", true}, {"DG2", true}, {"DG13", true}};
    EXPECT_EQ(r.cccdSecurity.VerifyDGIntegrity, expected);
    EXPECT_EQ(r.cccdChipInfor.Features, "PACE,EAC") << "no DG15 listed";
    EXPECT_EQ(pauses.seconds, std::vector<double>(3, 0.1));
}

// The retry value is the number of extra attempts, so 2 gives 3 connects. A wrong card number
// fails before any data group is read, which is why no 0.1 s pause shows up.
TEST(ReadCCCD, WrongCardNumber_RetryCountsAttemptsAndWaits) {
    struct Case {
        int retry;
        int attempts;
    };
    for (const Case c : {Case{0, 1}, Case{2, 3}}) {
        ChipReader reader(exampleCard());
        Pauses pauses;
        EXPECT_THAT(
            [&] {
                readCCCDOn(reader, std::nullopt, "001089999999", nullptr, c.retry,
                           pauses.sleeper());
            },
            ThrowsMessage<Iso7816Exception>(HasSubstr("No information given")))
            << c.retry;
        EXPECT_EQ(reader.connects(), c.attempts)
            << "one new session per attempt, retry " << c.retry;
        // A 1.0 s pause falls between attempts and not after the last: 3 attempts give {1.0, 1.0},
        // and 1 attempt gives an empty vector.
        EXPECT_EQ(pauses.seconds,
                  std::vector<double>(static_cast<std::size_t>(c.attempts - 1), 1.0))
            << "retry " << c.retry;
    }
}

// The length is checked before anything is sent, so the chip sees no command. The failure still
// counts as an attempt: retry 1 gives two attempts with a single 1.0 s pause between them.
TEST(ReadCCCD, CardNumberOfElevenDigits_WrongLengthAfterEveryAttempt) {
    ChipReader reader(exampleCard());
    Pauses pauses;
    EXPECT_THAT(
        [&] { readCCCDOn(reader, std::nullopt, "00108901234", nullptr, 1, pauses.sleeper()); },
        ThrowsMessage<EPassportException>("Wrong Length ID Number"));
    EXPECT_TRUE(reader.commands().empty());
    EXPECT_EQ(pauses.seconds, std::vector<double>{1.0});
}

TEST(ReadCCCD, MissingResults_FailTheAttemptWithAClearError) {
    struct Case {
        const char* name;
        Bytes com;
        const char* message;
    };
    // The first list can be parsed but lacks DG13, so the error names that data group. An unknown
    // tag, EF.SOD's tag or a repeated tag makes the whole EF.COM invalid, while the last case
    // fails on its version text.
    const std::vector<Case> cases{
        {"DG13 not listed", vcard::buildCom({0x61, 0x75, 0x6E, 0x6F}),
         "DG13 was not read: EF.COM does not list it"},
        {"unknown tag in the list", vcard::buildCom({0x61, 0x01}), "EF.COM could not be parsed"},
        {"EF.SOD's tag in the list", vcard::buildCom({0x61, 0x75, 0x6D, 0x77}),
         "EF.COM could not be parsed"},
        {"a data group listed twice", vcard::buildCom({0x61, 0x75, 0x6D, 0x75}),
         "EF.COM could not be parsed"},
        {"LDS version not UTF-8",
         hexRepToBin("60155F0104FF3031375F3606303430303030"
                     "5C0361756D"),
         "EF.COM: the LDS version is not UTF-8 text"},
    };
    for (const Case& c : cases) {
        vcard::CardImage card = exampleCard();
        card.files[fid::kCom] = c.com;
        ChipReader reader(card);
        Pauses pauses;
        EXPECT_THAT(
            [&] { readCCCDOn(reader, std::nullopt, GOOD_NUMBER, nullptr, 0, pauses.sleeper()); },
            ThrowsMessage<ReaderCheckException>(c.message))
            << c.name;
    }
}

// Unlike a card without DG14, a chip that answers Chip Authentication wrongly ends the attempt
// with an exception; no record with a false value is returned.
TEST(ReadCCCD, ChipRefusesChipAuthentication_AttemptFails) {
    vcard::ChipFaults faults;
    faults.caWrongAnswer = true;
    ChipReader reader(exampleCard(), faults);
    Pauses pauses;
    EXPECT_THROW(readCCCDOn(reader, std::nullopt, GOOD_NUMBER, nullptr, 0, pauses.sleeper()),
                 EPassportException);
}

// A hash mismatch is a result and not an error: the read goes on and returns a record with DG1
// marked false.
TEST(ReadCCCD, TamperedDataGroup_ReadCompletesWithItFalse) {
    vcard::GeneratorOptions options;
    options.tamperDataGroup = 1;
    ChipReader reader(test::cardWith(options));
    Pauses pauses;
    const CCCDFullInfor r =
        readCCCDOn(reader, std::nullopt, GOOD_NUMBER, nullptr, 0, pauses.sleeper());
    ASSERT_TRUE(r.cccdSecurity.VerifyDGIntegrity);
    EXPECT_EQ(r.cccdSecurity.VerifyDGIntegrity->front(),
              (std::pair<std::string, std::optional<bool>>{"DG1", false}));
}

TEST(ReadCCCD, FaceRecordWithoutImage_IsNoFace) {
    vcard::CardImage card = exampleCard();
    // Only DG2 is replaced, and EF.SOD stays as it was. The expected message shows that the
    // missing image ends the read, not the hash mismatch.
    card.files[fid::dataGroup(2)] = vcard::buildDg2({});
    ChipReader reader(card);
    Pauses pauses;
    EXPECT_THAT(
        [&] { readCCCDOn(reader, std::nullopt, GOOD_NUMBER, nullptr, 0, pauses.sleeper()); },
        testing::ThrowsMessage<ReaderCheckException>(testing::StrEq("DG2 holds no face image")));
}

TEST(ReadCCCD, MrzWithoutCardNumber_ReadsTheWholeCardWithPaceOnTheMrz) {
    ChipReader reader(exampleCard());
    reader.chip().acceptMrzPassword(exampleCard().mrzPassword);
    const auto lines = vcard::td1Lines(vcard::Profile::load(test::PROFILES / "example.json"));
    Pauses pauses;
    const CCCDFullInfor r =
        readCCCDOn(reader, lines.at(0) + lines.at(1), std::nullopt, nullptr, 0, pauses.sleeper());
    // A second read with the card number serves as the reference. Equal JSON means that the record
    // does not depend on the kind of password, and that IdNumber is filled even when no number was
    // passed in.
    ChipReader canReader(exampleCard());
    const CCCDFullInfor byCan =
        readCCCDOn(canReader, std::nullopt, GOOD_NUMBER, nullptr, 0, pauses.sleeper());
    EXPECT_EQ(r.toJson(), byCan.toJson());
}

/// Fails one command, as a card lifted for a moment.
class FlakyReader : public ChipReader {
  public:
    FlakyReader(const vcard::CardImage& card, int failing) : ChipReader(card), failing_(failing) {}
    ResponseAPDU transmit(const CommandAPDU& apdu) override {
        // The failing_ position counts from 1 and sent_ is not reset by a new connection, so one
        // command in the reader's lifetime fails and the next attempt runs undisturbed. The
        // failing command does not reach the chip.
        if (++sent_ == failing_) throw ReaderException("card lifted");
        return ChipReader::transmit(apdu);
    }

  private:
    int failing_;
    int sent_ = 0;
};

TEST(ReadCCCD, CompletedHook_OnceWithTheSessionOfTheAttemptThatCompleted) {
    // The tenth command falls in the first attempt, before the record is complete, so the hook
    // must stay silent for that attempt and run in the second.
    FlakyReader reader(exampleCard(), 10);
    Pauses pauses;
    int calls = 0;
    int connectsAtCall = 0;
    const CCCDFullInfor r = readCCCDOn(
        reader, std::nullopt, GOOD_NUMBER, nullptr, 2, pauses.sleeper(),
        [&](EPassport& ep, const CCCDFullInfor& record) {
            ++calls;
            connectsAtCall = reader.connects();
            EXPECT_TRUE(ep.isSecureMessaging());
            EXPECT_EQ(record.cccdSecurity.ChipAuthentication, true);
            EXPECT_EQ(ep.getFaces().size(), 1u) << "the session still holds its data groups";
        });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(connectsAtCall, 2) << "the second attempt's session";
    EXPECT_EQ(r.cccdSecurity.ChipAuthentication, true);
}

// The hook runs after the read is complete, so its exception goes to the caller instead of being
// treated as a failed attempt, although two retries are left.
TEST(ReadCCCD, CompletedHookThrows_NotRetried) {
    ChipReader reader(exampleCard());
    Pauses pauses;
    EXPECT_THROW(
        readCCCDOn(reader, std::nullopt, GOOD_NUMBER, nullptr, 2, pauses.sleeper(),
                   [](EPassport&, const CCCDFullInfor&) { throw std::runtime_error("disk full"); }),
        std::runtime_error);
    EXPECT_EQ(reader.connects(), 1);
    EXPECT_EQ(pauses.seconds, std::vector<double>(5, 0.1)) << "no pause for a new attempt";
}

TEST(ReplayCCCD, DumpOfARead_SameRecordWithTheRecordedLiveChecks) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("kaveli-replay-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ChipReader reader(exampleCard());
    Pauses pauses;
    const CCCDFullInfor live = readCCCDOn(
        reader, std::nullopt, GOOD_NUMBER, nullptr, 0, pauses.sleeper(),
        [&](EPassport& ep, const CCCDFullInfor&) {
            // The dump is made inside the hook, where the session still holds the files it read.
            // EF.CardAccess is written by a separate call.
            ep.dump(dir.string());
            lds::DataGroupDump(dir.string()).dumpData(ep.getCardAccess(), "EF_CARDACCESS.bin");
        });

    lds::DumpReader dump;
    ASSERT_TRUE(dump.connect(dir.string()));
    int calls = 0;
    // The two true values supply the outcomes of PACE and Chip Authentication, which need a live
    // chip; with them the record from the files must equal the live one in full.
    const CCCDFullInfor replayed = replayCCCDOn(dump, LiveChecks{true, true},
                                                [&](EPassport&, const CCCDFullInfor&) { ++calls; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(replayed.toJson(), live.toJson());

    // What the files cannot show comes from the recorded outcome only.
    const CCCDFullInfor unknown = replayCCCDOn(dump, LiveChecks{});
    EXPECT_EQ(unknown.cccdChipInfor.PACEResult, std::nullopt);
    EXPECT_EQ(unknown.cccdSecurity.ChipAuthentication, std::nullopt);
    EXPECT_EQ(unknown.cccdSecurity.VerifyDGIntegrity, live.cccdSecurity.VerifyDGIntegrity);

    // The files are checked again: a changed data group shows.
    {
        // Opening for both input and output keeps the existing content, and only the last byte is
        // overwritten. The inner block closes the stream, so the change is on disk before the next
        // replay.
        std::fstream dg1(dir / "Datagroup1.bin", std::ios::in | std::ios::out | std::ios::binary);
        dg1.seekp(-1, std::ios::end);
        dg1.put('X');
    }
    const CCCDFullInfor tampered = replayCCCDOn(dump, LiveChecks{true, true});
    ASSERT_TRUE(tampered.cccdSecurity.VerifyDGIntegrity);
    EXPECT_EQ(tampered.cccdSecurity.VerifyDGIntegrity->front(),
              (std::pair<std::string, std::optional<bool>>{"DG1", false}));
    std::filesystem::remove_all(dir);
}

TEST(ReadCCCDBase64, Rfc4648Vectors_PaddedWithoutLineBreaks) {
    const std::vector<std::pair<std::string, std::string>> vectors{{"", ""},
                                                                   {"f", "Zg=="},
                                                                   {"fo", "Zm8="},
                                                                   {"foo", "Zm9v"},
                                                                   {"foob", "Zm9vYg=="},
                                                                   {"fooba", "Zm9vYmE="},
                                                                   {"foobar", "Zm9vYmFy"}};
    for (const auto& [in, out] : vectors) {
        EXPECT_EQ(toBase64(Bytes(in.begin(), in.end())), out) << in;
        // An empty string encodes to an empty string but does not decode back: fromBase64 rejects
        // it, as the next loop checks.
        if (!out.empty()) {
            EXPECT_EQ(fromBase64(out), Bytes(in.begin(), in.end())) << out;
        }
    }
    for (const char* notBase64 : {"", "Zg=", "Zm9v\n", "Zm!v"})
        EXPECT_EQ(fromBase64(notBase64), std::nullopt) << notBase64;
    // 300 bytes are 100 groups of three, hence 400 characters without padding, long enough to show
    // a line break if the encoder added any. The bits of FB FB FB split into 62, 63, 47 and 59,
    // which are +, /, v and 7, so the standard alphabet is checked as well.
    const std::string long64 = toBase64(Bytes(300, 0xFB));
    EXPECT_EQ(long64.size(), 400u);
    EXPECT_EQ(long64.find('\n'), std::string::npos);
    EXPECT_EQ(long64.substr(0, 4), "+/v7");
}

}  // namespace
}  // namespace kaveli::session
