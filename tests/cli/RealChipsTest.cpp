// What real chips and readers do, on the virtual card through the private
// pcscd and the kaveli-read program: a card lifted and laid back, a strict
// Le, a DG2 beyond B0 offsets, LDS 1.8, a file shorter than its header read,
// another PC/SC client during a read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

TEST_F(RealChips, CardLiftedAtOtherMoments_TheRetriesRead) {
    // At the first commands, before PACE; and for a moment only, back before
    // the first retry's reset (the connection held is stale by then).
    const std::vector<std::pair<std::string, std::string>> lifts{{"2", "1.5"}, {"40", "0.2"}};
    for (const auto& [after, seconds] : lifts) {
        SCOPED_TRACE("lifted after " + after + " commands for " + seconds + " s");
        card_.stop();
        ASSERT_TRUE(env_.waitForCard(0, false));
        insertCard({"--lift-after", after, "--lift-for", seconds});
        const Json read = readOk();
        EXPECT_EQ(read["cccdChipInfor"]["PACEResult"], true);
    }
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

/// Another application on the card during a read: shared access, and every
/// 2 ms `step` with its connection, until the read is done.
template <class Step>
Ran readBesideAnotherApplication(const PcscTestEnv& env, Step step) {
    std::atomic<bool> done{false};
    std::thread other([&] {
        SCARDCONTEXT context = 0;
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context),
                  SCARD_S_SUCCESS);
        const std::string name = env.pcscReaderNames().at(0);
        const bool connected = SCardConnect(context, name.c_str(), SCARD_SHARE_SHARED,
                                            SCARD_PROTOCOL_T1, &card, &protocol) == SCARD_S_SUCCESS;
        while (!done) {
            if (connected) step(card);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (connected) SCardDisconnect(card, SCARD_LEAVE_CARD);
        SCardReleaseContext(context);
    });
    Ran read = kaveliRead({"--can", CAN});
    done = true;
    other.join();
    return read;
}

TEST_F(RealChips, AnotherClientSendingDuringARead_CannotInterleave) {
    insertCard({"--link-kbps", "424", "--turnaround-ms", "3"});
    // A plain command between two protected ones would end the chip's secure
    // messaging; the read's transaction keeps them out (they wait or fail).
    std::atomic<int> through{0};
    const Bytes select = hexRepToBin("00A4040C07A0000002471001");
    // Another application as PC/SC lets it be: after the read resets the
    // card, a reconnect that leaves the card as it is.
    const Ran read = readBesideAnotherApplication(env_, [&](SCARDHANDLE card) {
        BYTE answer[258];
        DWORD length = sizeof answer;
        const LONG rv = SCardTransmit(card, SCARD_PCI_T1, select.data(),
                                      static_cast<DWORD>(select.size()), nullptr, answer, &length);
        if (rv == SCARD_S_SUCCESS) ++through;
        DWORD protocol = 0;
        if (rv == SCARD_W_RESET_CARD)
            SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD,
                           &protocol);
    });
    EXPECT_EQ(read.status, cli::EXIT_OK) << read.err;
    // It was there: its commands went through outside the read's transaction
    // (while the read holds it, they wait).
    EXPECT_GT(through.load(), 0);
}

TEST_F(RealChips, AnotherClientResettingTheCardDuringARead_TheReadSucceeds) {
    insertCard({"--link-kbps", "424", "--turnaround-ms", "3"});
    // Its resets wait for the attempt's transaction; one before the first
    // command of an attempt costs nothing, and one that slips into an attempt
    // (pcscd checks the transaction before it resets) fails that attempt and
    // the retry starts afresh with PACE.
    std::atomic<int> resets{0};
    const Ran read = readBesideAnotherApplication(env_, [&](SCARDHANDLE card) {
        DWORD protocol = 0;
        if (SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_RESET_CARD,
                           &protocol) == SCARD_S_SUCCESS)
            ++resets;
    });
    EXPECT_EQ(read.status, cli::EXIT_OK) << read.err;
    EXPECT_GT(resets.load(), 0);
}

}  // namespace
}  // namespace kaveli::test
