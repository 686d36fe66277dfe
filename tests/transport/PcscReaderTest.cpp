// PcscReader and ReaderManager behaviour that needs no PC/SC daemon: the
// driver runs over a scripted PC/SC seam.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <type_traits>

#include "support/ScriptedPcscBackend.h"
#include "transport/PcscReader.h"
#include "transport/ReaderManager.h"

using namespace kaveli;
using kaveli::test::ScriptedPcscBackend;

// A handler for ReaderException therefore lets a PcscError pass, and code that wants both has to
// catch both.
static_assert(!std::is_base_of_v<ReaderException, PcscError>,
              "PC/SC failures must not be mistaken for reader errors");

namespace {

using ::testing::ThrowsMessage;
// The test and the backend inside the reader share one state object, so a test can remove the
// card, rename readers or script answers while the reader is in use, and read the counters back.
// state must be declared before reader, because members are initialised in that order and the
// backend is built from it.
struct Fixture {
    std::shared_ptr<ScriptedPcscBackend::State> state =
        std::make_shared<ScriptedPcscBackend::State>();
    PcscReader reader{std::make_unique<ScriptedPcscBackend>(state)};
};
}  // namespace

// A name is kept when it contains "Kaveli S" with that case and a single space, at any position
// and with anything after it. That is why "My Kaveli S2 01 00" passes and the lower-case and
// double-spaced names do not.
TEST(PcscReader, GetReaderList_MixedNames_OnlyKaveliSCaseSensitiveInOrder) {
    Fixture f;
    f.state->readers = {"ACS ACR122U 00 00", "Kaveli S box 00 00", "kaveli s lower 00 00",
                        "My Kaveli S2 01 00", "Kaveli  S spaced"};
    std::vector<std::string> names;
    for (const auto& e : f.reader.getReaderList()) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Kaveli S box 00 00", "My Kaveli S2 01 00"}));
}

// Numbers count positions in the filtered list. The Kaveli reader is second among the PC/SC names
// but first after filtering, so 1 is invalid and 0 connects. The string "0" is not converted into
// a position.
TEST(PcscReader, Connect_NumberNotInFilteredList_ReaderNumberInvalid) {
    Fixture f;
    f.state->readers = {"Other 00 00", "Kaveli S 00 00"};
    for (const ReaderNum& rn : {ReaderNum{1}, ReaderNum{-1}, ReaderNum{std::string("0")}}) {
        EXPECT_THAT([&] { f.reader.connect(rn); },
                    ThrowsMessage<ReaderException>("The reader number is invalid"));
    }
    // A refused number is not remembered.
    EXPECT_FALSE(f.reader.readerNum().has_value());
    EXPECT_TRUE(f.reader.connect(0));
    EXPECT_EQ(f.state->connectedTo, "Kaveli S 00 00");
}

// A missing card is reported by the return value, not by an exception. The chosen reader is
// remembered all the same, but no connection is open, so disconnect has nothing to close and
// throws.
TEST(PcscReader, Connect_NoCard_FalseAndNumberKept) {
    Fixture f;
    f.state->cardPresent = false;
    EXPECT_FALSE(f.reader.connect(1));
    EXPECT_EQ(std::get<int>(*f.reader.readerNum()), 1);
    EXPECT_EQ(f.reader.readerName(), "Kaveli S Virtual 00 01");
    EXPECT_THROW(f.reader.disconnect(), ReaderException);
}

TEST(PcscReader, Connect_OtherPcscFailure_PcscErrorNotReaderException) {
    Fixture f;
    // The hook makes the backend fail with an error other than a missing card; it has to reach the
    // caller unchanged, neither turned into false nor into a ReaderException.
    f.state->failure = [] { throw PcscError("Internal error.", 0x80100001L); };
    EXPECT_THROW(f.reader.connect(0), PcscError);
    EXPECT_THROW(f.reader.getReaderList(), PcscError);
}

// The last two bytes of an answer are the status and the rest is data. 6C 08 is not a success, yet
// transmit returns it like any other status, because judging it is the work of Iso7816. The second
// scripted answer has one byte, too few for a status, and must throw.
TEST(PcscReader, Transmit_SplitsStatusAndTraces_WithoutInterpreting) {
    Fixture f;
    f.state->script = {{"0084000008", "01020304050607086C08"}, {"00B0000000", "6A"}};
    std::vector<std::string> trace;
    f.reader.registerListener([&](const std::string& source, const std::string& m) {
        trace.push_back(source + " " + m);
    });
    ASSERT_TRUE(f.reader.connect(0));
    ResponseAPDU answer = f.reader.transmit(CommandAPDU("00", "84", "00", "00", "", "", "08"));
    EXPECT_EQ(answer.getRes(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(answer.getSW1(), 0x6C);
    EXPECT_EQ(answer.getSW2(), 0x08);
    // The two spaces before the brackets come from the empty length field, which is still given
    // its place in the line.
    EXPECT_EQ(trace, (std::vector<std::string>{"READER > 00 84 00 00  [] 08",
                                               "READER < [0102030405060708] 6C 08"}));
    EXPECT_THROW(f.reader.transmit(CommandAPDU("00", "B0", "00", "00", "", "", "00")),
                 ReaderException)
        << "an answer without a status word";
}

// The text is compared whole, including the space before the second line break.
TEST(PcscReader, UnavailableText_Linux_ThreeLines) {
    EXPECT_EQ(pcscUnavailableText(),
              "The smart card daemon is not started.\n"
              "Please execute the following command in your os shell: \n"
              "Linux: sudo /etc/init.d/pcscd start");
}

TEST(ReaderManager, Create_UnknownName_UnsupportedReader) {
    EXPECT_THAT([&] { ReaderManager::instance().create("Omnikey"); },
                ThrowsMessage<ReaderException>("Unsupported reader: Omnikey"));
}

// The first registration of a name wins. Neither the second TestDriver nor the attempt to replace
// the built-in PcscReader has an effect, and laterMade, shared by both rejected factories, stays
// at 0.
TEST(ReaderManager, RegisterDriver_AppendsAfterBuiltInsOnce) {
    // The registry lives for the process: the factories own their counters.
    auto firstMade = std::make_shared<int>(0);
    auto laterMade = std::make_shared<int>(0);
    ReaderManager::registerDriver("TestDriver", [firstMade] {
        ++*firstMade;
        return std::make_unique<Reader>();
    });
    ReaderManager::instance().registerDriver("TestDriver", [laterMade] {
        ++*laterMade;
        return std::make_unique<Reader>();
    });
    ReaderManager::registerDriver("PcscReader", [laterMade] {
        ++*laterMade;
        return std::make_unique<Reader>();
    });
    // The exact list holds only as long as no other test in the same process has registered
    // another driver name.
    EXPECT_EQ(ReaderManager::instance().driverNames(),
              (std::vector<std::string>{"PcscReader", "Acr122", "TestDriver"}));
    EXPECT_NE(ReaderManager::instance().create("TestDriver"), nullptr);
    EXPECT_EQ(*firstMade, 1);
    EXPECT_EQ(*laterMade, 0);
}

TEST(PcscReader, Reconnect_CardStillThere_ResetOnTheConnectionItHolds) {
    // Closing and opening again would unpower the card under other applications.
    Fixture f;
    ASSERT_TRUE(f.reader.connect(1));
    EXPECT_TRUE(f.reader.reconnect());
    EXPECT_TRUE(f.reader.reconnect());
    EXPECT_EQ(f.state->resets, 2);
    EXPECT_EQ(f.state->connects, 1);
    // Lifted: that connection is gone; laid back: a new one.
    f.state->cardPresent = false;
    // A failed reconnect drops the held connection, so the next success is counted as a connect
    // and not as a third reset.
    EXPECT_FALSE(f.reader.reconnect());
    f.state->cardPresent = true;
    EXPECT_TRUE(f.reader.reconnect());
    EXPECT_EQ(f.state->connects, 2);
    EXPECT_EQ(f.state->connectedTo, "Kaveli S Virtual 00 01");
}

// The first failed reconnect already gives up the connection. The second must accept that nothing
// is open and report false again instead of throwing.
TEST(PcscReader, Reconnect_CardAwayThenBack_ConnectsWithoutDisconnectingNothing) {
    Fixture f;
    ASSERT_TRUE(f.reader.connect(1));
    f.state->cardPresent = false;  // lifted
    EXPECT_FALSE(f.reader.reconnect());
    EXPECT_FALSE(f.reader.isConnected());
    EXPECT_FALSE(f.reader.reconnect());  // still away: no "No card connection is open"
    f.state->cardPresent = true;         // laid back
    EXPECT_TRUE(f.reader.reconnect());
    EXPECT_EQ(f.state->connectedTo, "Kaveli S Virtual 00 01");
}

// The reader is found again by the name stored at connect time, and its number is updated to the
// new position, here from 1 to 0. A false result means that the reader is there without a card; a
// missing reader is an exception.
TEST(PcscReader, Reconnect_FollowsTheReaderByName_FailsWhenItIsGone) {
    Fixture f;
    ASSERT_TRUE(f.reader.connect(1));
    // The first reader is unplugged: position 1 no longer exists, the name moved to 0.
    f.state->readers = {"Kaveli S Virtual 00 01"};
    EXPECT_TRUE(f.reader.reconnect());
    EXPECT_EQ(f.state->connectedTo, "Kaveli S Virtual 00 01");
    EXPECT_EQ(std::get<int>(*f.reader.readerNum()), 0);

    // Unplugged, another reader at its place: never taken instead.
    f.state->readers = {"Kaveli S Virtual 00 00"};
    EXPECT_THAT([&] { f.reader.reconnect(); },
                ThrowsMessage<ReaderException>(
                    "The reader \"Kaveli S Virtual 00 01\" is no longer available"));
    EXPECT_FALSE(f.reader.isConnected());
}

// The counter goes up on begin and down on end, so 0 at the end shows that the pair is balanced. A
// transaction needs an open connection and is refused after disconnect.
TEST(PcscReader, Transactions_GoToTheBackend) {
    Fixture f;
    ASSERT_TRUE(f.reader.connect(0));
    f.reader.beginTransaction();
    EXPECT_EQ(f.state->transactions, 1);
    f.reader.endTransaction();
    EXPECT_EQ(f.state->transactions, 0);
    f.reader.disconnect();
    EXPECT_THROW(f.reader.beginTransaction(), ReaderException);
}
