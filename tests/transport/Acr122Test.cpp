// The ACR122 driver against a scripted PC/SC connection. Expected bytes are
// built from the ACR122U pseudo-APDU layout (FF 00 00 00 Lc, PN532 frame) and
// the PN532 answer layout (D5, command + 1, status, data).

#include <gtest/gtest.h>

#include <memory>

#include "support/ScriptedPcscBackend.h"
#include "transport/Acr122.h"
#include "transport/Hex.h"

using namespace kaveli;
using kaveli::test::ScriptedPcscBackend;

namespace {

// The command is 12 bytes: four header bytes, Lc 07 and seven data bytes, with no Le.
// WRAPPED_SELECT spells out the same bytes and counts them in its own Lc, so the two constants
// change together.
const CommandAPDU SELECT_EMRTD("00", "A4", "04", "0C", "07", "A0000002471001");
// FF 00 00 00, Lc 0F (3 + 12), InDataExchange D4 40 01, then the SELECT.
const std::string WRAPPED_SELECT = "FF0000000FD4400100A4040C07A0000002471001";

// The driver owns the backend, while the test keeps a second pointer to the same State to script
// answers and read back what was sent. state is declared before reader because reader's
// initialiser copies it.
struct Fixture {
    std::shared_ptr<ScriptedPcscBackend::State> state =
        std::make_shared<ScriptedPcscBackend::State>();
    Acr122 reader{std::make_unique<ScriptedPcscBackend>(state)};

    Fixture() {
        state->cardPresent = true;
        // Connect without the configuration commands: open the PC/SC connection only.
        state->connected = true;
    }
    // Steps are consumed strictly in order, one per command. A differing or surplus command makes
    // the backend throw std::logic_error.
    void expect(std::string command, std::string answer) {
        state->script.emplace_back(std::move(command), std::move(answer));
    }
};

// Catches ReaderException alone, so a std::logic_error from a script mismatch is not returned as
// if it were a driver error text.
std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const ReaderException& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

// One transmit takes two exchanges: 61 07 makes the driver send GetResponse with 07 as its last
// byte. From D5 41 00 6F 10 AB 90 00 it drops D5 41 00 and splits off 90 00 as the card's status,
// leaving 6F 10 AB.
TEST(Acr122, Transmit_InDataExchange_WrapsFetchesAndStripsHeader) {
    Fixture f;
    f.expect(WRAPPED_SELECT, "6107");
    f.expect("FFC0000007",
             "D541006F10AB9000"
             "9000");
    ResponseAPDU answer = f.reader.transmit(SELECT_EMRTD);
    EXPECT_EQ(binToHexRep(answer.getRes()), "6F10AB");
    EXPECT_EQ(answer.getSW1(), 0x90);
    EXPECT_EQ(answer.getSW2(), 0x00);
    EXPECT_EQ(f.state->next, 2u);
}

TEST(Acr122, Transmit_OtherPn532Command_UsesItsBytesInTheWrapper) {
    Fixture f;
    // Lc 06 counts D4 4A 01 01 plus the two wrapped bytes 02 03.
    f.expect(
        "FF00000006D44A0101"
        "0203",
        "6104");
    f.expect("FFC0000004", "D54B9000");
    ResponseAPDU answer = f.reader.transmit(apduWrapper({0x02, 0x03}), "InListPassiveTarget");
    EXPECT_TRUE(answer.getRes().empty());
    EXPECT_EQ(answer.getSW1(), 0xD5);  // a two-byte PN532 answer has no card status
    EXPECT_EQ(answer.getSW2(), 0x4B);
    // The script is used up here, so sending anything would raise std::logic_error; the name has
    // to be rejected before a command goes out.
    EXPECT_EQ(errorOf([&] { f.reader.transmit(SELECT_EMRTD, "NoSuchCommand"); }),
              "Unknown PN532 command: NoSuchCommand");
}

TEST(Acr122, StripHeader_AnswerForms_PayloadAndCardStatus) {
    struct Case {
        const char* pn532Answer;  // data of the GetResponse answer
        const char* payload;
        int sw1, sw2;
    };
    const Case cases[] = {
        {"D541006F109000", "6F10", 0x90, 0x00},    // InDataExchange, status 00
        {"D54F00AA6A82", "AA", 0x6A, 0x82},        // InCommunicateThru, status 00
        {"D541016F109000", "016F10", 0x90, 0x00},  // status byte not 00: kept
        {"D5419000", "", 0x90, 0x00},              // header and status only
        {"D5336A82", "", 0x6A, 0x82},              // other command: two-byte header
        {"D533", "", 0xD5, 0x33},
    };
    // Every row sends the same InDataExchange command, so the answer's own bytes decide how much
    // is stripped. With D5 41 01 6F 10 90 00 only D5 41 goes and 01 stays in the payload. The
    // outer 90 00 belongs to the reader; the status returned is the inner one, such as 6A 82.
    for (const auto& c : cases) {
        Fixture f;
        f.expect(WRAPPED_SELECT, "6110");
        f.expect("FFC0000010", std::string(c.pn532Answer) + "9000");
        ResponseAPDU answer = f.reader.transmit(SELECT_EMRTD);
        EXPECT_EQ(binToHexRep(answer.getRes()), c.payload) << c.pn532Answer;
        EXPECT_EQ(answer.getSW1(), c.sw1) << c.pn532Answer;
        EXPECT_EQ(answer.getSW2(), c.sw2) << c.pn532Answer;
    }
}

// The step matters as well as the status: 63 55 as the first answer raises "Unknown error", but
// after GetResponse it has no table entry and the payload 6F 10 is returned.
TEST(Acr122, Transmit_ReaderStatuses_ErrorsTableTexts) {
    struct Case {
        const char* first;   // answer to DirectTransmit
        const char* second;  // answer to GetResponse, when sent
        const char* error;   // expected ReaderException text, or "" for a response
    };
    const Case cases[] = {
        {"9000", nullptr, "Success"},  // 90 00 without 61 xx is an error too
        {"6300", nullptr, "The operation is failed."},
        {"6301", nullptr, "The PN532 does not response."},
        {"6327", nullptr, "Command not acceptable in context of PN532"},
        {"637F", nullptr, "The PN532_Contactless Command is wrong."},
        {"6355", nullptr, "Unknown error"},
        {"6D00", nullptr, "Unknown error"},
        {"6105", "6105", "SW2 Bytes left to read"},
        {"6105", "D5416301", "The PN532 does not response."},
        {"6105",
         "D541006F109000"
         "6355",
         ""},  // no 63 55 entry: returned all the same
        {"6105",
         "D541006F109000"
         "6A82",
         ""},  // no 6A entry: returned all the same
        {"6105",
         "01"
         "9000",
         "The PN532 answer is too short"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.expect(WRAPPED_SELECT, c.first);
        // Rows without a second answer script no GetResponse, so a driver that went on after the
        // first status would hit the end of the script.
        if (c.second) f.expect("FFC0000005", c.second);
        std::string error = errorOf([&] {
            ResponseAPDU answer = f.reader.transmit(SELECT_EMRTD);
            EXPECT_EQ(binToHexRep(answer.getRes()), "6F10") << c.first << " " << c.second;
        });
        // An empty error text marks a row that must return a response, which errorOf reports as
        // "(no error)".
        EXPECT_EQ(error, *c.error ? c.error : "(no error)")
            << c.first << " " << (c.second ? c.second : "");
    }
}

TEST(Acr122, Errors_LookUp_WholeSw1OrPerSw2) {
    // 61 and 90 match whatever SW2 is, whereas 63 needs a listed SW2: 27 has a text and 28 gives
    // nullopt.
    EXPECT_EQ(Acr122::errorText(0x61, 0x33), "SW2 Bytes left to read");
    EXPECT_EQ(Acr122::errorText(0x90, 0x01), "Success");
    EXPECT_EQ(Acr122::errorText(0x63, 0x27), "Command not acceptable in context of PN532");
    EXPECT_EQ(Acr122::errorText(0x63, 0x28), std::nullopt);
    EXPECT_EQ(Acr122::errorText(0x6A, 0x82), std::nullopt);
}

TEST(Acr122, Connect_CardPresent_SendsFiveConfigurationCommandsInOrder) {
    Fixture f;
    // Undoes the open connection set by Fixture, so the connection has to come from connect()
    // itself.
    f.state->connected = false;
    const char* config[] = {"FF00000004D4320100", "FF00000004D4320101", "FF00000006D43205000000",
                            "FF00000004D44A0100", "FF00000005D44E010202"};
    for (const char* command : config) {
        f.expect(command, "6102");
        f.expect("FFC0000002", "D5339000");
    }
    EXPECT_TRUE(f.reader.connect(1));
    EXPECT_EQ(f.state->connectedTo, "Kaveli S Virtual 00 01");
    // Five commands, each followed by its GetResponse, use ten steps.
    EXPECT_EQ(f.state->next, 10u);
}

TEST(Acr122, Connect_NoCardOrFailingConfiguration_FalseOrReaderException) {
    Fixture empty;
    empty.state->connected = false;
    empty.state->cardPresent = false;
    EXPECT_FALSE(empty.reader.connect(0));
    EXPECT_TRUE(empty.state->sent.empty());

    Fixture failing;
    failing.state->connected = false;
    failing.expect("FF00000004D4320100", "6A82");  // not an ACR122: no 61 xx
    EXPECT_EQ(errorOf([&] { failing.reader.connect(0); }), "Unknown error");
    // The first refusal ends the configuration, so the other four commands are not sent.
    EXPECT_EQ(failing.state->sent.size(), 1u);
}

TEST(Acr122, Transmit_CommandTooLongForPn532_ReaderException) {
    Fixture f;
    // Two hex digits make one byte, giving 253 data bytes. With five bytes before them and the
    // three PN532 bytes the frame is 261 bytes, more than the wrapper's one-byte Lc can count.
    CommandAPDU big("00", "D6", "00", "00", "FF", std::string(std::size_t{2} * 253, 'A'));
    EXPECT_EQ(errorOf([&] { f.reader.transmit(big); }), "The command is too long for the PN532");
    EXPECT_TRUE(f.state->sent.empty());
}
