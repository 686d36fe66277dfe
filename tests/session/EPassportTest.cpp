// The document session against the virtual CCCD's chip (in-process) and a
// strict scripted reader: construction order, the lazy read with its cache,
// the 69 82 rules, the checks and the dump.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ChipReader.h"
#include "lds/DumpReader.h"
#include "lds/Identifiers.h"
#include "security/PassiveAuthentication.h"
#include "session/EPassport.h"
#include "support/ErrorMatchers.h"
#include "support/ScriptedReader.h"
#include "tools/vcard/chip/CardImage.h"
#include "transport/ProcessRunner.h"

namespace kaveli::session {
namespace {

using kaveli::test::ThrowsStatus;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

using test::ChipReader;
using test::exampleCard;
using test::GOOD_NUMBER;
namespace fid = vcard::fid;

// EF.CardAccess is selected by its file identifier 011C, with P2 0C asking for no data back, so
// the script can answer with a bare 9000.
const char* SELECT_CARD_ACCESS = "00A4020C02011C";
// Le 00 asks for up to 256 bytes from offset 0, which lets a short EF.CardAccess come whole in a
// single answer.
const char* READ_CARD_ACCESS = "00B0000000";
const char* SELECT_APPLICATION = "00A4040C07A0000002471001";

/// Collects the session's trace lines.
struct Traces {
    std::vector<std::pair<std::string, std::string>> lines;
    // The listener holds this, so the object has to stay at one address for as long as the session
    // may trace. Lines from the session's own construction are missed, as there is no finished
    // session to register with before it ends.
    explicit Traces(EPassport& ep) {
        ep.registerListener(
            [this](const std::string& s, const std::string& m) { lines.emplace_back(s, m); });
    }
    bool has(const std::string& message) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const auto& l) { return l.second == message; });
    }
    // rfind with position 0 matches at the start only: the prefix "Reading " counts "Reading DG14"
    // but not the "Read: " lines, which come during a read.
    std::size_t count(const std::string& prefix) const {
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](const auto& l) { return l.second.rfind(prefix, 0) == 0; }));
    }
};

// ------------------------------------------------------------ construction

TEST(EPassportConstruction, CardNumberNotTwelveCharacters_ThrowsBeforeAnyCommand) {
    for (const std::string number : {"00108901234", "0010890123456"}) {
        test::ScriptedReader reader;
        EXPECT_THAT([&] { EPassport ep(reader, std::nullopt, number); },
                    ThrowsMessage<EPassportException>("Wrong Length ID Number"))
            << number;
        EXPECT_TRUE(reader.sent().empty()) << number;
        // The length is checked before the reset, so even the connection stays untouched.
        EXPECT_EQ(reader.connects(), 0) << number;
    }
}

TEST(EPassportConstruction, MrzWithWrongCheckDigit_ThrowsInvalidMrzBeforeAnyCommand) {
    const auto lines = vcard::td1Lines(vcard::Profile::load(test::PROFILES / "example.json"));
    std::string mrz = lines.at(0) + lines.at(1);
    // In a TD1 first line, five characters come before the nine of the document number, so its
    // check digit is at index 14. Turning 0 into 1 and any other digit into 0 gives a wrong digit
    // whatever the card's own is.
    mrz[14] = mrz[14] == '0' ? '1' : '0';  // the document number's check digit
    test::ScriptedReader reader;
    EXPECT_THAT([&] { EPassport ep(reader, mrz); },
                ThrowsMessage<EPassportException>("Invalid MRZ"));
    EXPECT_TRUE(reader.sent().empty());
}

TEST(EPassportConstruction, GoodCard_ResetsReadsCardAccessInOneCommandThenSelectsApplication) {
    const Bytes cardAccess = exampleCard().files.at(fid::kCardAccess);
    test::ScriptedReader reader;
    // The scripted reader is strict about order, so these three lines are the whole exchange of
    // the construction: EF.CardAccess is read before the application is selected.
    reader.expect(SELECT_CARD_ACCESS, "9000", "select EF.CardAccess");
    reader.expect(READ_CARD_ACCESS, binToHexRep(cardAccess) + "9000", "read EF.CardAccess");
    reader.expect(SELECT_APPLICATION, "9000", "select the eMRTD application");
    // This connection is the first of the two counted below; the constructor then disconnects once
    // and connects again.
    reader.connect(0);
    EPassport ep(reader, std::nullopt, GOOD_NUMBER);
    EXPECT_EQ(reader.remaining(), 0u);
    EXPECT_EQ(reader.disconnects(), 1);
    EXPECT_EQ(reader.connects(), 2) << "the reset reconnects before the first command";
    EXPECT_EQ(ep.getCardAccess(), cardAccess);
    ASSERT_TRUE(ep.cardAccess().PACEInfo);
    EXPECT_EQ(ep.cardAccess().PACEInfo->oid, "0.4.0.127.0.7.2.2.4.2.2");
    EXPECT_FALSE(ep.isSecureMessaging());
}

TEST(EPassportConstruction, CardAccessAnswered6282_FailsWithThatStatusError) {
    vcard::ChipFaults faults;
    // 62 82 is a warning that the end of the file came early. Data may come with it, yet
    // construction is to take the status for an error and give no session.
    faults.cardAccessEndOfFile = true;
    ChipReader reader(exampleCard(), faults);
    EXPECT_THAT([&] { EPassport ep(reader, std::nullopt, GOOD_NUMBER); }, ThrowsStatus(0x62, 0x82));
}

// ------------------------------------------------------------ PACE

TEST(EPassportPace, WrongCardNumber_StatusErrorNoInformationGiven) {
    ChipReader reader(exampleCard());
    // Twelve characters pass the length check, so the mistake shows in PACE: the CAN becomes
    // 012399 where the card has 012345.
    EPassport ep(reader, std::nullopt, "001089012399");
    EXPECT_THAT([&] { ep.doPACE(); },
                ThrowsMessage<Iso7816Exception>(HasSubstr("No information given")));
    EXPECT_FALSE(ep.isSecureMessaging());
}

/// The example card's TD1 MRZ (its first two lines).
std::string exampleMrz() {
    const auto lines = vcard::td1Lines(vcard::Profile::load(test::PROFILES / "example.json"));
    return lines.at(0) + lines.at(1);
}

TEST(EPassportPace, CardNumberOrMrz_ItsPasswordReferenceOpensSecureMessaging) {
    // MSE:Set AT in the clear names the password: 02 the CAN (the card
    // number's last six digits), 01 the MRZ when there is no card number.
    const struct {
        // The expected command is 0022C1A4 and 0F = 15 bytes of data: 80 0A with the ten bytes of
        // the OID, then 83 01 with the password reference. The two strings differ in that last
        // byte alone, 02 or 01.
        std::optional<std::string> mrz;
        std::optional<std::string> cardNumber;
        const char* mse;
    } cases[] = {
        {std::nullopt, GOOD_NUMBER, "0022C1A40F800A04007F00070202040202830102"},
        {exampleMrz(), std::nullopt, "0022C1A40F800A04007F00070202040202830101"},
    };
    for (const auto& c : cases) {
        ChipReader reader(exampleCard());
        // Done in both cases, so the chip would take either password and the outcome depends on
        // which one the session names. Without this call the chip refuses the MRZ, as the next
        // test shows.
        reader.chip().acceptMrzPassword(exampleCard().mrzPassword);
        EPassport ep(reader, c.mrz, c.cardNumber);
        EXPECT_TRUE(ep.doPACE()) << c.mse;
        EXPECT_TRUE(ep.isSecureMessaging()) << c.mse;
        EXPECT_TRUE(reader.chip().secureMessagingActive()) << c.mse;
        const auto& sent = reader.commands();
        const auto mse =
            std::find_if(sent.begin(), sent.end(), [](const Bytes& cmd) { return cmd[1] == 0x22; });
        ASSERT_NE(mse, sent.end()) << c.mse;
        EXPECT_EQ(binToHexRep(*mse), c.mse);
        // Reading a protected file shows that both sides hold the same session keys, which the two
        // flags alone would not.
        EXPECT_TRUE(ep["DG1"]) << c.mse;
    }
}

TEST(EPassportPace, MrzOnAChipThatTakesOnlyTheCan_Refused) {
    ChipReader reader(exampleCard());
    EPassport ep(reader, exampleMrz());
    EXPECT_THROW(ep.doPACE(), Iso7816Exception);
    EXPECT_FALSE(ep.isSecureMessaging());
}

TEST(EPassportPace, NoCardNumber_AsksForIt) {
    ChipReader reader(exampleCard());
    // An empty card number passes the length check that eleven characters fail, so the want of it
    // comes up when PACE needs a password.
    EPassport ep(reader, std::nullopt, "");
    EXPECT_THAT([&] { ep.doPACE(); },
                ThrowsMessage<EPassportException>(
                    "The object must be initialized with the ePassport ID Number"));
}

TEST(EPassportBac, NoMrz_AsksForIt) {
    ChipReader reader(exampleCard());
    // The card number is no substitute here: basic access control derives its keys from the MRZ,
    // and none was given.
    EPassport ep(reader, std::nullopt, GOOD_NUMBER);
    EXPECT_THAT(
        [&] { ep.doBasicAccessControl(); },
        ThrowsMessage<EPassportException>("The object must be initialized with the ePassport MRZ"));
}

TEST(EPassportPace, CardAccessWithoutPaceInfo_ClearError) {
    // EF.CardAccess holding only a ChipAuthenticationInfo (id-CA-ECDH-AES-CBC-CMAC-128, version 1).
    test::ScriptedReader reader;
    reader.expect(SELECT_CARD_ACCESS, "9000");
    // A SET of 0x11 = 17 bytes holds one SEQUENCE of 0x0F = 15: the OID takes 12 and the version
    // 3. It is well formed, so construction passes and the gap is reported when PACE looks for its
    // parameters.
    reader.expect(READ_CARD_ACCESS,
                  "3111300F060A04007F00070202030202020101"
                  "9000");
    reader.expect(SELECT_APPLICATION, "9000");
    EPassport ep(reader, std::nullopt, GOOD_NUMBER);
    EXPECT_THAT([&] { ep.doPACE(); }, ThrowsMessage<EPassportException>(HasSubstr("PACEInfo")));
    EXPECT_EQ(reader.remaining(), 0u);
}

// ------------------------------------------------------------ item access

struct Opened {
    // The order of declaration matters: members are initialised from top to bottom, the session
    // sends commands to the reader while it is constructed, and traces registers with the finished
    // session. Destruction runs the other way, so the reader outlives the session.
    ChipReader reader;
    EPassport ep;
    Traces traces;
    explicit Opened(const vcard::CardImage& card = exampleCard(), bool pace = true)
        : reader(card), ep(reader, std::nullopt, GOOD_NUMBER), traces(ep) {
        if (pace) ep.doPACE();
    }
};

TEST(EPassportItemAccess, DG14TwiceAndThen6E_ReadFromTheCardOnce) {
    Opened o;
    const auto first = o.ep["DG14"];
    ASSERT_TRUE(first);
    // From here on the count must not move: the name, the tag 6E and the name with EF. in front
    // all have to come from the cache. The comparisons are of shared pointers, so they ask for the
    // very same object, not an equal copy.
    const std::size_t sent = o.reader.commands().size();
    EXPECT_EQ(o.ep["DG14"], first);
    EXPECT_EQ(o.ep["6E"], first);
    EXPECT_EQ(o.ep.get("EF.DG14"), first);
    EXPECT_EQ(o.reader.commands().size(), sent);
    EXPECT_EQ(o.traces.count("Reading "), 1u);
    EXPECT_EQ(first->file(), exampleCard().files.at(fid::dataGroup(14)));
    EXPECT_TRUE(o.traces.has("getitem DG14"));
    EXPECT_TRUE(o.traces.has("getitem converted 6E"));
    EXPECT_TRUE(o.traces.has("Reading DG14"));
}

TEST(EPassportItemAccess, FailedDG2_SecondRequestNothingAndNoCommand) {
    vcard::CardImage card = exampleCard();
    // Removing the file makes the chip answer 6A 82, a status that has nothing to do with access
    // rights and so starts neither PACE nor a reset.
    card.files.erase(fid::dataGroup(2));
    Opened o(card);
    EXPECT_THAT([&] { o.ep["DG2"]; }, ThrowsMessage<lds::DataGroupException>(
                                          Iso7816Exception("File not found", 0x6A, 0x82).what()));
    const std::size_t sent = o.reader.commands().size();
    // The failure is kept under the identifier, so the second request gives a null pointer without
    // asking the card or throwing again.
    EXPECT_EQ(o.ep["DG2"], nullptr);
    EXPECT_EQ(o.reader.commands().size(), sent);
    EXPECT_TRUE(o.ep.isSecureMessaging())
        << "a status other than 69 82 leaves the session as it is";
}

TEST(EPassportItemAccess, Status6982WithoutSecureMessaging_RunsPaceAndReadsAgain) {
    Opened o(exampleCard(), /*pace=*/false);
    // The chip answers 69 82 because no secure messaging is active. The session runs PACE with the
    // card number it was made with and reads once more, hence the two "Reading " lines expected
    // below.
    const auto dg1 = o.ep["DG1"];
    ASSERT_TRUE(dg1);
    EXPECT_EQ(dg1->file(), exampleCard().files.at(fid::dataGroup(1)));
    EXPECT_TRUE(o.ep.isSecureMessaging());
    EXPECT_TRUE(o.traces.has("Enabling Secure Messaging"));
    EXPECT_EQ(o.traces.count("Reading "), 2u);
}

TEST(EPassportItemAccess, Status6982UnderSecureMessaging_ResetsAndRethrows) {
    Opened o;
    const int connects = o.reader.connects();
    // DG3 needs Terminal Authentication.
    EXPECT_THAT([&] { o.ep["DG3"]; }, ThrowsStatus(0x69, 0x82));
    // After the reset the keys are gone and the session is back in the clear. It does not run PACE
    // and try again here, as the chip would refuse DG3 just the same.
    EXPECT_FALSE(o.ep.isSecureMessaging());
    EXPECT_EQ(o.reader.connects(), connects + 1);
    EXPECT_TRUE(o.traces.has(
        "Security status not satisfied, while secure messaging. Will reset connection"));
    EXPECT_EQ(o.ep["DG3"], nullptr);
}

TEST(EPassportItemAccess, UnknownIdentifier_LookupErrorUnwrappedWithoutCommand) {
    Opened o;
    const std::size_t sent = o.reader.commands().size();
    // The identifier is resolved before a command is sent, and the error keeps its own type, where
    // a missing file such as DG2 above comes as a DataGroupException.
    EXPECT_THAT([&] { o.ep["DG17"]; }, ThrowsMessage<lds::LookupError>("Invalid Data Group: DG17"));
    EXPECT_EQ(o.reader.commands().size(), sent);
}

TEST(EPassportItemAccess, StopReading_AbortsTheReadAsDataGroupError) {
    Opened o;
    // Asked while the first chunk of DG2's body comes in (as another thread would).
    o.ep.registerListener([&o](const std::string&, const std::string& message) {
        // These lines appear while a file is being read, so the stop falls in the middle of DG2.
        // stopReading is called from inside the read, on the same thread, and must therefore not
        // wait for the read to end.
        if (message.rfind("Read: ", 0) == 0) o.ep.stopReading();
    });
    EXPECT_THAT([&] { o.ep["DG2"]; }, ThrowsMessage<lds::DataGroupException>("reading aborded"));
    EXPECT_TRUE(o.ep.isSecureMessaging());
    EXPECT_TRUE(o.ep["DG1"]) << "the next read runs normally";
}

TEST(EPassportItemAccess, FailedRead_KeptForItsIdentifierAnotherFormReadsAgain) {
    Opened o;
    bool stopOnce = true;  // DG2's first read is stopped, as another thread would
    // This listener joins the one of Traces and does not replace it; the count of "Reading " lines
    // at the end needs the first still at work.
    o.ep.registerListener([&](const std::string&, const std::string& message) {
        if (stopOnce && message.rfind("Read: ", 0) == 0) {
            stopOnce = false;
            o.ep.stopReading();
        }
    });
    EXPECT_THROW(o.ep["DG2"], lds::DataGroupException);
    const std::size_t sent = o.reader.commands().size();
    EXPECT_EQ(o.ep["DG2"], nullptr);
    EXPECT_EQ(o.reader.commands().size(), sent);

    // 75 is DG2's tag. The kept failure belongs to the string DG2, so this form finds no entry and
    // goes to the card.
    const auto dg2 = o.ep["75"];
    ASSERT_TRUE(dg2);
    EXPECT_GT(o.reader.commands().size(), sent);
    EXPECT_EQ(o.ep["DG2"], dg2) << "the tag now holds the data group";
    EXPECT_EQ(o.ep["EF.DG2"], dg2);
    EXPECT_EQ(o.traces.count("Reading "), 2u);
    // Identifiers are listed in the form they were asked for, in order of first request; DG2 keeps
    // the first place it got from its failed read.
    EXPECT_EQ(o.ep.dataGroupsAvailable(), (std::vector<std::string>{"DG2", "75", "EF.DG2"}));
}

TEST(EPassportItemAccess, ReadPassport_EveryListedGroupAndSod) {
    // DG3 refused under secure messaging ends the walk, as the chip demands.
    vcard::CardImage card = exampleCard();
    card.files[fid::kCom] = vcard::buildCom({0x61, 0x75, 0x6D, 0x6E, 0x6F});
    Opened o(card);
    EXPECT_EQ(o.ep.readCom(), (std::vector<std::string>{"DG1", "DG2", "DG13", "DG14", "DG15"}));
    // readCom returned the listed groups alone; tags also shows EF.COM itself (60) in front and
    // EF.SOD (77) at the end, so both were read along the way.
    EXPECT_EQ(o.ep.tags(), (std::vector<std::string>{"60", "61", "75", "6D", "6E", "6F", "77"}));
}

TEST(EPassportItemAccess, ReadComListingOtherThanDataGroups_SessionError) {
    // 5F 0E is one tag, since the low five bits of 5F are all set and announce a second byte,
    // while 6D 42 is two. The refusals of listedDataGroups come out here as session errors.
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases{
        {{0x61, 0x99}, "EF.COM lists the tag 99, which names no data group"},
        {{0x61, 0x01}, "EF.COM lists the tag 01, which names no data group"},
        {{0x5F, 0x0E}, "EF.COM lists the tag 5F0E, which names no data group"},
        {{0x61, 0x77}, "EF.COM lists the tag 77, which names no data group"},
        {{0x60}, "EF.COM lists the tag 60, which names no data group"},
        {{0x6D, 0x42}, "EF.COM lists the tag 42, which names no data group"},
        {{0x61, 0x6E, 0x61}, "EF.COM lists DG1 twice"},
    };
    for (const auto& [tags, message] : cases) {
        vcard::CardImage card = exampleCard();
        card.files[fid::kCom] = vcard::buildCom(tags);
        Opened o(card);
        EXPECT_THAT([&] { o.ep.readCom(); }, ThrowsMessage<EPassportException>(message)) << message;
    }
}

// ------------------------------------------------------------ checks and extractions

TEST(EPassportChecks, GoodCard_ChipAuthenticationIntegrityActiveAuthentication) {
    Opened o;
    EXPECT_TRUE(o.ep.doCA());
    EXPECT_EQ(o.reader.protectedMseCount(), 1u);
    // The reads come after Chip Authentication, which replaces the session keys, so they also show
    // that both sides moved on to the new ones.
    const std::vector<EPassport::DataGroupPtr> dgs{o.ep["DG1"], o.ep["DG2"], o.ep["DG13"],
                                                   o.ep["DG14"], o.ep["DG15"]};
    // The result pairs the verdicts, in the order the groups were given, with the EF.SOD they were
    // checked against.
    const auto verified = o.ep.doVerifyDGIntegrity(dgs);
    ASSERT_TRUE(verified);
    const security::PAResult expected{
        {"DG1", true}, {"DG2", true}, {"DG13", true}, {"DG14", true}, {"DG15", true}};
    EXPECT_EQ(verified->first, expected);
    EXPECT_EQ(verified->second->file(), exampleCard().files.at(fid::kSod));
    EXPECT_EQ(o.traces.lines.back().second,
              "Data Groups integrity verification: {DG1: true, DG2: true, DG13: true, DG14: true, "
              "DG15: true}");
    EXPECT_TRUE(o.ep.doActiveAuthentication());
    EXPECT_EQ(o.traces.lines.back().second, "Active Authentication: true");
}

TEST(EPassportChecks, TamperedDG13_IntegrityFalseForIt) {
    vcard::GeneratorOptions options;
    // The mismatch is a verdict and not an error: the call still returns a result, and DG1, whose
    // hash holds, stays true.
    options.tamperDataGroup = 13;
    Opened o(test::cardWith(options));
    const auto verified =
        o.ep.doVerifyDGIntegrity(std::vector<EPassport::DataGroupPtr>{o.ep["DG1"], o.ep["DG13"]});
    ASSERT_TRUE(verified);
    const security::PAResult expected{{"DG1", true}, {"DG13", false}};
    EXPECT_EQ(verified->first, expected);
}

TEST(EPassportChecks, IntegrityErrors_DataGroupErrorsPassOthersGiveNoResult) {
    vcard::CardImage card = exampleCard();
    card.files.erase(fid::kSod);
    Opened noSod(card);
    EXPECT_THROW(noSod.ep.doVerifyDGIntegrity(), lds::DataGroupException);
    const std::string notFound = Iso7816Exception("File not found", 0x6A, 0x82).what();
    EXPECT_EQ(noSod.traces.lines.back().second, "Data Groups integrity verification: " + notFound);
    // Asked again: EF.SOD's failed read is named.
    EXPECT_THAT([&] { noSod.ep.doVerifyDGIntegrity(); },
                ThrowsMessage<lds::DataGroupException>("The data group '77' could not be read: " +
                                                       notFound));

    // A data group made without a file has no tag: the lookup error is no
    // kind the operation passes on, so it gives no result.
    Opened o;
    EXPECT_FALSE(o.ep.doVerifyDGIntegrity(
        std::vector<EPassport::DataGroupPtr>{std::make_shared<lds::DataGroup>()}));
    EXPECT_EQ(o.traces.lines.back().second,
              "Data Groups integrity verification: Invalid Data Group: ");
}

TEST(EPassportChecks, ActiveAuthenticationErrors_DataGroupErrorsPassOthersBecomeItsKind) {
    vcard::CardImage card = exampleCard();
    card.files.erase(fid::dataGroup(15));
    Opened noDg15(card);
    EXPECT_THROW(noDg15.ep["DG15"], lds::DataGroupException);
    const std::string dg15Error =
        "The data group '6F' could not be read: " +
        std::string(Iso7816Exception("File not found", 0x6A, 0x82).what());
    EXPECT_THAT([&] { noDg15.ep.doActiveAuthentication(); },
                ThrowsMessage<lds::DataGroupException>(dg15Error));
    EXPECT_EQ(noDg15.traces.lines.back().second, "Active Authentication: " + dg15Error);

    // INTERNAL AUTHENTICATE after a reset: the chip's status error becomes
    // an Active Authentication error with the same message.
    Opened o;
    // Read before the reset and passed in, so that the operation does not have to fetch DG15 and
    // the refused command is INTERNAL AUTHENTICATE.
    const auto dg15 = o.ep["DG15"];
    ASSERT_TRUE(dg15);
    o.ep.reset();
    const std::string refused =
        Iso7816Exception("Security status not satisfied", 0x69, 0x82).what();
    EXPECT_THAT([&] { o.ep.doActiveAuthentication(dg15); },
                ThrowsMessage<security::ActiveAuthenticationException>(refused));
    EXPECT_EQ(o.traces.lines.back().second, "Active Authentication: " + refused);
}

TEST(EPassportChecks, ChipRefusesTerminalKey_ChipAuthenticationFailed) {
    vcard::ChipFaults faults;
    faults.caWrongAnswer = true;
    ChipReader reader(exampleCard(), faults);
    EPassport ep(reader, std::nullopt, GOOD_NUMBER);
    ep.doPACE();
    EXPECT_THAT([&] { ep.doCA(); },
                ThrowsMessage<EPassportException>("Chip Authentication Failed"));
}

TEST(EPassportChecks, SodCertificateWithoutCscaDirectory_PassiveAuthenticationError) {
    Opened o;
    // With no directory set there is nothing to check against, which is an error; an empty
    // directory, in the next test, gives false.
    EXPECT_THROW(o.ep.doVerifySODCertificate(), security::PassiveAuthenticationException);
    EXPECT_EQ(o.traces.lines.back().second.rfind("Document Signer Certificate verification: ", 0),
              0u);
}

// The directory is read as delivered, at each check, and never written to
// (the hash flag included).
TEST(EPassportChecks, SodCertificate_CscaDirectoryReadAtEachCheckUntouched) {
    Opened o;
    const PrivateTempDir dir("kaveli-session-csca-");
    o.ep.setCSCADirectory(dir.path().string(), true);
    EXPECT_FALSE(o.ep.doVerifySODCertificate());
    EXPECT_EQ(o.traces.lines.back().second, "Document Signer Certificate verification: false");

    const Bytes& csca = exampleCard().cscaCertificate;
    std::ofstream(dir.path() / "csca.cer", std::ios::binary)
        .write(reinterpret_cast<const char*>(csca.data()),
               static_cast<std::streamsize>(csca.size()));
    // The stream above is a temporary, closed at the end of its statement, so the file is complete
    // by now. The same session changes its answer from false to true, so neither the directory's
    // content nor the verdict may be cached.
    EXPECT_TRUE(o.ep.doVerifySODCertificate());
    EXPECT_EQ(o.traces.lines.back().second, "Document Signer Certificate verification: true");
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        files.push_back(e.path().filename().string());
    // No hash-named links or copies may appear beside the certificate, though the flag was set.
    EXPECT_EQ(files, std::vector<std::string>{"csca.cer"});
}

TEST(EPassportExtractions, GoodCard_FaceCertificateAndPublicKey) {
    Opened o;
    const std::vector<Bytes> faces = o.ep.getFaces();
    ASSERT_EQ(faces.size(), 1u);
    // The image must come out without the biometric headers around it, byte for byte the JPEG of
    // the profile.
    EXPECT_EQ(faces[0], test::fileBytes(test::PROFILES / "face.jpg"));
    EXPECT_TRUE(o.traces.has("DG2 A1"));
    const auto typed = o.ep.getFaceImages();
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].image, faces[0]);
    EXPECT_EQ(typed[0].type, lds::IMAGE_JPEG);
    const auto certificate = o.ep.getCertificate();
    ASSERT_TRUE(certificate);
    EXPECT_EQ(certificate->rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    const auto key = o.ep.getPublicKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    EXPECT_TRUE(o.ep.getSignatures().empty()) << "the CCCD has no DG7";
}

// ------------------------------------------------------------ dump

TEST(EPassportDump, GoodCard_ReplaysThroughDumpReaderByteIdentical) {
    const PrivateTempDir home("kaveli-session-dump-");
    const auto& dir = home.path();
    {
        // The block ends the card's session before the replay, so what follows can come from the
        // files alone.
        Opened o;
        o.ep.dump(dir.string());
        // EF.CardAccess is not a data group of the session: the replay needs it added.
        std::ofstream(dir / "EF_CARDACCESS.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(o.ep.getCardAccess().data()),
                   static_cast<std::streamsize>(o.ep.getCardAccess().size()));
    }
    const auto& files = exampleCard().files;
    for (const auto& [name, id] :
         std::vector<std::pair<std::string, std::uint16_t>>{{"EF_COM.bin", fid::kCom},
                                                            {"Datagroup1.bin", fid::dataGroup(1)},
                                                            {"Datagroup2.bin", fid::dataGroup(2)},
                                                            {"Datagroup13.bin", fid::dataGroup(13)},
                                                            {"Datagroup14.bin", fid::dataGroup(14)},
                                                            {"Datagroup15.bin", fid::dataGroup(15)},
                                                            {"EF_SOD.bin", fid::kSod}}) {
        EXPECT_EQ(test::fileBytes(dir / name), files.at(id)) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "Datagroup3.bin")) << "refused by the chip";
    EXPECT_EQ(test::fileBytes(dir / "face0.jpg"), test::fileBytes(test::PROFILES / "face.jpg"));
    EXPECT_TRUE(std::filesystem::exists(dir / "DG15PubKey.pk"));
    EXPECT_TRUE(std::filesystem::exists(dir / "DocumentSigner.cer"));

    lds::DumpReader dumpReader;
    ASSERT_TRUE(dumpReader.connect(dir.string()));
    // Neither a card number nor an MRZ is given: the dumped files are read in the clear, so the
    // replay needs no password.
    EPassport replay(dumpReader);
    // Common and SecurityData stand for EF.COM and EF.SOD, next to the plain DG names; each
    // identifier must lead to the right dumped file.
    for (const auto& [identifier, id] :
         std::vector<std::pair<std::string, std::uint16_t>>{{"Common", fid::kCom},
                                                            {"DG1", fid::dataGroup(1)},
                                                            {"DG2", fid::dataGroup(2)},
                                                            {"DG13", fid::dataGroup(13)},
                                                            {"DG14", fid::dataGroup(14)},
                                                            {"DG15", fid::dataGroup(15)},
                                                            {"SecurityData", fid::kSod}}) {
        const auto dg = replay[identifier];
        ASSERT_TRUE(dg) << identifier;
        EXPECT_EQ(dg->file(), files.at(id)) << identifier;
    }
    EXPECT_EQ(replay.getFaces().size(), 1u);
}

}  // namespace
}  // namespace kaveli::session
