// The PC/SC driver beside another application on the same card, through a
// real pcscd with vpcd readers and the virtual card: whatever our resets and
// disconnects do, the card stays usable for both.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <winscard.h>

#include <string>

#include "support/ErrorMatchers.h"
#include "support/PcscTestEnv.h"
#include "transport/Hex.h"
#include "transport/PcscReader.h"

using namespace kaveli;
using namespace kaveli::test;

namespace {

using ::testing::ThrowsMessage;

const std::string READER = "Kaveli S Virtual 00 00";
const Bytes SELECT_EMRTD = hexRepToBin("00A4040C07A0000002471001");

/// Another application: its own context, at most one shared connection.
class OtherApplication {
  public:
    /// Connected unless told otherwise.
    explicit OtherApplication(bool connected = true) {
        EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_),
                  SCARD_S_SUCCESS);
        if (connected) {
            EXPECT_EQ(connect(), SCARD_S_SUCCESS);
        }
    }
    ~OtherApplication() {
        if (connected_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        SCardReleaseContext(context_);
    }
    OtherApplication(const OtherApplication&) = delete;
    OtherApplication& operator=(const OtherApplication&) = delete;

    LONG connect() {
        DWORD protocol = 0;
        const LONG rv = SCardConnect(context_, READER.c_str(), SCARD_SHARE_SHARED,
                                     SCARD_PROTOCOL_T1, &card_, &protocol);
        connected_ = rv == SCARD_S_SUCCESS;
        return rv;
    }
    LONG disconnect(DWORD disposition) {
        connected_ = false;
        return SCardDisconnect(card_, disposition);
    }
    LONG transmit(ByteSpan command) {
        BYTE answer[258];
        DWORD length = sizeof answer;
        return SCardTransmit(card_, SCARD_PCI_T1, command.data(),
                             static_cast<DWORD>(command.size()), nullptr, answer, &length);
    }
    /// What an application does after SCARD_W_RESET_CARD: takes note, leaves the card as it is.
    LONG acknowledgeReset() {
        DWORD protocol = 0;
        return SCardReconnect(card_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD,
                              &protocol);
    }
    /// Sees the reset someone else made, acknowledges it and is served again.
    void expectServedAfterAReset() {
        EXPECT_EQ(transmit(SELECT_EMRTD), SCARD_W_RESET_CARD);
        EXPECT_EQ(acknowledgeReset(), SCARD_S_SUCCESS);
        EXPECT_EQ(transmit(SELECT_EMRTD), SCARD_S_SUCCESS);
    }

  private:
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
    bool connected_ = false;
};

void expectSelectAnswered(PcscReader& reader) {
    const ResponseAPDU answer =
        reader.transmit(CommandAPDU("00", "A4", "04", "0C", "07", "A0000002471001"));
    EXPECT_EQ(answer.getSW1(), 0x90);
    EXPECT_EQ(answer.getSW2(), 0x00);
}

struct CardOnReader {
    PcscTestEnv env;
    ChildProcess card = startVirtualCard(0);
    CardOnReader() { EXPECT_TRUE(env.waitForCard(0, true)); }
};

}  // namespace

TEST(PcscSharing, OurResetsAndDisconnect_OtherApplicationAndNextConnectionServed) {
    CardOnReader setup;
    OtherApplication other;
    PcscReader reader;
    ASSERT_TRUE(reader.connect(0));
    // The reset between two reading attempts.
    ASSERT_TRUE(reader.reconnect());
    expectSelectAnswered(reader);
    other.expectServedAfterAReset();

    // Unpowering at the end would leave the card unpowered under the other
    // application's connection, and every later connection refused.
    reader.disconnect();
    other.expectServedAfterAReset();
    PcscReader next;
    ASSERT_TRUE(next.connect(0));
    expectSelectAnswered(next);
}

TEST(PcscSharing, CardLeftUnpoweredByAThirdApplication_ConnectPowersItUp) {
    CardOnReader setup;
    OtherApplication holder;
    {
        // A third application unpowers the card on its way out; the holder
        // acknowledges the reset and keeps its connection to an unpowered card.
        OtherApplication leaving;
        ASSERT_EQ(leaving.disconnect(SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
    }
    ASSERT_EQ(holder.transmit(SELECT_EMRTD), SCARD_W_RESET_CARD);
    ASSERT_EQ(holder.acknowledgeReset(), SCARD_S_SUCCESS);
    // The state this is about: a plain shared connection is refused.
    ASSERT_EQ(OtherApplication(false).connect(), SCARD_W_UNPOWERED_CARD);

    PcscReader reader;
    ASSERT_TRUE(reader.connect(0));
    expectSelectAnswered(reader);
    holder.expectServedAfterAReset();
}

TEST(PcscSharing, ResetByAnotherApplication_BeforeOurFirstCommandTakenNoteOf_AfterItFailsTheWork) {
    CardOnReader setup;
    PcscReader reader;
    ASSERT_TRUE(reader.connect(0));
    ASSERT_TRUE(reader.reconnect());
    OtherApplication(true).disconnect(SCARD_RESET_CARD);
    // Nothing of ours was on the card: the transaction begins.
    reader.beginTransaction();
    expectSelectAnswered(reader);
    reader.endTransaction();
    // Our application is selected: a reset took it away.
    OtherApplication(true).disconnect(SCARD_RESET_CARD);
    EXPECT_THAT([&] { reader.beginTransaction(); },
                ThrowsMessage<ReaderException>("Card was reset."));
    // The next attempt's reset starts afresh.
    ASSERT_TRUE(reader.reconnect());
    reader.beginTransaction();
    expectSelectAnswered(reader);
    reader.endTransaction();
}
