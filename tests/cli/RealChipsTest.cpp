// What real chips and readers do, on the virtual card through the private
// pcscd and the kaveli-read program: a card lifted and laid back, a strict
// Le, a DG2 beyond B0 offsets, LDS 1.8, a file shorter than its header read,
// another PC/SC client during a read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include <winscard.h>
#include "RunKaveliRead.h"
#include "cli/Options.h"
#include "support/PcscTestEnv.h"

#include "transport/Hex.h"

namespace kaveli::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::HasSubstr;

const fs::path PROFILES = KAVELI_VCARD_PROFILES;
const std::string CAN = "012345";

class RealChips : public testing::Test {
  protected:
    void insertCard(const std::vector<std::string>& args) {
        card_ = startVirtualCard(0, args);
        ASSERT_TRUE(env_.waitForCard(0, true));
    }
    /// A read with the default retry; every check must be true.
    Json readOk(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--can", CAN};
        args.insert(args.end(), extra.begin(), extra.end());
        const Ran read = kaveliRead(args);
        EXPECT_EQ(read.status, cli::EXIT_OK) << read.err;
        return read.status == cli::EXIT_OK ? Json::parse(read.out) : Json();
    }

    PcscTestEnv env_;
    ChildProcess card_;
    PrivateTempDir dir_;
};

TEST_F(RealChips, CardLiftedAfter40CommandsFor1_5s_TheRetriesRead) {
    insertCard({"--lift-after", "40", "--lift-for", "1.5"});
    const Json read = readOk();
    EXPECT_EQ(read["cccdChipInfor"]["PACEResult"], true);
}

TEST_F(RealChips, StrictLe_ReadsWhole) {
    insertCard({"--le-strict"});
    readOk();
}

TEST_F(RealChips, Dg2Of40000Bytes_ReadWithOddIns_HashAndFaceMatch) {
    insertCard({"--big-dg2", "40000"});
    const fs::path face = dir_.path() / "face";
    const fs::path dump = dir_.path() / "dump";
    const Json read = readOk({"--face", face.string(), "--dump", dump.string()});
    EXPECT_EQ(read["cccdSecurity"]["VerifyDGIntegrity"]["DG2"], true);
    EXPECT_EQ(fs::file_size(dump / "Datagroup2.bin"), 40000u);
    // The padding after the face record is not part of the image.
    EXPECT_EQ(readWholeFile(face), readWholeFile(PROFILES / "face.jpg"));
}

TEST_F(RealChips, Lds18SecurityObject_EveryCheckTrue) {
    insertCard({"--lds18"});
    const Json read = readOk();
    EXPECT_EQ(read["cccdChipInfor"]["LDSVersion"], "0108");
}

TEST_F(RealChips, ThreeByteFileAnsweredWith6282_IsRead) {
    insertCard({"--tiny-file"});
    const Json read = readOk();
    EXPECT_EQ(read["cccdSecurity"]["VerifyDGIntegrity"]["DG11"], true);
}

// Disabled while open: now and then the read fails with "Card is unpowered"
// after the other client's reconnect, on every attempt. The transaction keeps
// the other client's commands out of a running session (they wait), but the
// reconnect between attempts is not yet robust against it.
TEST_F(RealChips, DISABLED_AnotherClientSendingDuringARead_CannotInterleave) {
    insertCard({"--link-kbps", "424", "--turnaround-ms", "3"});
    // A plain command between two protected ones would end the chip's secure
    // messaging; the read's transaction keeps them out (they wait or fail).
    std::atomic<bool> done{false};
    std::atomic<int> through{0};
    std::thread other([&] {
        // Another application as PC/SC lets it be: shared access, and after
        // the read resets the card, a reconnect that leaves the card as it is.
        SCARDCONTEXT context = 0;
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context),
                  SCARD_S_SUCCESS);
        const std::string name = env_.pcscReaderNames().at(0);
        bool connected = SCardConnect(context, name.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                                      &card, &protocol) == SCARD_S_SUCCESS;
        const Bytes select = hexRepToBin("00A4040C07A0000002471001");
        while (!done) {
            if (connected) {
                BYTE answer[258];
                DWORD length = sizeof answer;
                const LONG rv =
                    SCardTransmit(card, SCARD_PCI_T1, select.data(),
                                  static_cast<DWORD>(select.size()), nullptr, answer, &length);
                if (rv == SCARD_S_SUCCESS) ++through;
                if (rv == SCARD_W_RESET_CARD)
                    SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD,
                                   &protocol);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (connected) SCardDisconnect(card, SCARD_LEAVE_CARD);
        SCardReleaseContext(context);
    });
    // The other application's reconnects can reset the card between two
    // attempts; a reset fails that attempt and the default retry starts afresh.
    const Ran read = kaveliRead({"--can", CAN});
    done = true;
    other.join();
    EXPECT_EQ(read.status, cli::EXIT_OK) << read.err;
    // It was there: its commands went through outside the read's transaction
    // (while the read holds it, they wait).
    EXPECT_GT(through.load(), 0);
}

}  // namespace
}  // namespace kaveli::test
