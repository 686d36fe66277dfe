// The reader manager and the PC/SC driver against a real pcscd with vpcd
// readers and the virtual card.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/ErrorMatchers.h"
#include "support/PcscTestEnv.h"
#include "transport/PcscReader.h"
#include "transport/ReaderManager.h"

using namespace kaveli;
using namespace kaveli::test;

namespace {

using ::testing::Throws;
using ::testing::ThrowsMessage;

/// Replaces the manager's pause with one that records the sweeps and may act
/// at a given sweep; restores the real pause on destruction.
class SweepCounter {
  public:
    // The installed lambda keeps a pointer to this object, so the counter must stay alive for as
    // long as the manager may pause; the destructor takes the lambda out again. The count goes up
    // before the hook runs, so the hook sees 1 at the first pause. No time passes in a pause
    // unless the hook itself spends some.
    explicit SweepCounter(std::function<void(int)> onPause = {}) : onPause_(std::move(onPause)) {
        ReaderManager::instance().setSleepFunction([this](std::chrono::milliseconds pause) {
            EXPECT_EQ(pause, std::chrono::milliseconds(500));
            ++pauses_;
            if (onPause_) onPause_(pauses_);
        });
    }
    ~SweepCounter() { ReaderManager::instance().setSleepFunction({}); }
    int pauses() const { return pauses_; }

  private:
    std::function<void(int)> onPause_;
    int pauses_ = 0;
};

/// A third driver, registered through the hook as the dump reader is: it
/// records every reader number a sweep hands it and never finds a card.
class RecordingDriver : public Reader {
  public:
    // The records are static because the manager builds its own driver objects through the
    // registered factory, and a test never gets hold of one. Objects made for separate sweeps
    // share the list, so the numbers line up in call order.
    static std::vector<int>& numbers() {
        static std::vector<int> seen;
        return seen;
    }
    /// Registers the driver (once per process) and forgets earlier records.
    static void install() {
        ReaderManager::registerDriver("RecordingDriver",
                                      [] { return std::make_unique<RecordingDriver>(); });
        // The registration outlives the test that made it, and sweeps of later tests may go on
        // adding numbers; clearing here gives the calling test an empty record to start from.
        numbers().clear();
    }
    // std::get<int> throws std::bad_variant_access if the reader is given as something other than
    // a number, such as a dump directory. The false answer sends a sweep on to whatever it tries
    // next.
    bool connect(const ReaderNum& readerNum) override {
        numbers().push_back(std::get<int>(readerNum));
        return false;
    }
    void disconnect() override { throw ReaderException("No card connection is open"); }
    // With no entries of its own the driver adds nothing to the listing, so the numbers an
    // auto-detect sweep hands it come from the other drivers' lists.
    std::vector<ReaderEntry> getReaderList() override { return {}; }
};

std::vector<std::string> names(const std::vector<ReaderEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

}  // namespace

// Each configured reader appears under two PC/SC names, ending in 00 00 and 00 01, and the ports
// are spaced two apart. Three readers thus give six names, of which four must be left.
TEST(ReaderManagerPcsc, ReaderList_MixedReaders_OnlyKaveliReadersInPcscOrder) {
    PcscTestEnv::Options options;
    // PC/SC order is not alphabetical here, so a sorted listing would show.
    options.readers = {{"Kaveli S Zeta", VPCD_BASE_PORT},
                       {"Other Virtual PCD", VPCD_BASE_PORT + 2},
                       {"Kaveli S Alpha", VPCD_BASE_PORT + 4}};
    PcscTestEnv env(options);
    // Checked first so that the expectations below mean something: PC/SC does show the other
    // reader, and it lists Zeta before Alpha.
    ASSERT_EQ(env.pcscReaderNames(),
              (std::vector<std::string>{"Kaveli S Zeta 00 00", "Kaveli S Zeta 00 01",
                                        "Other Virtual PCD 00 00", "Other Virtual PCD 00 01",
                                        "Kaveli S Alpha 00 00", "Kaveli S Alpha 00 01"}));
    const std::vector<std::string> expected{"Kaveli S Zeta 00 00", "Kaveli S Zeta 00 01",
                                            "Kaveli S Alpha 00 00", "Kaveli S Alpha 00 01"};
    EXPECT_EQ(names(ReaderManager::instance().getReaderList()), expected);
    EXPECT_EQ(names(PcscReader().getReaderList()), expected);
}

TEST(ReaderManagerPcsc, ReaderList_NoKaveliReader_Empty) {
    PcscTestEnv::Options options;
    options.readers = {{"Virtual PCD", VPCD_BASE_PORT}};
    PcscTestEnv env(options);
    // Two PC/SC names exist, so the empty list below comes from the name filter and not from a
    // missing reader.
    EXPECT_EQ(env.pcscReaderNames().size(), 2u);
    EXPECT_TRUE(ReaderManager::instance().getReaderList().empty());
}

TEST(ReaderManagerPcsc, IsCardAvailable_CardStates_AnswersProbe) {
    PcscTestEnv env;
    ReaderManager& manager = ReaderManager::instance();
    EXPECT_FALSE(manager.isCardAvailable(0)) << "empty reader";

    auto card = startVirtualCard(0);
    // The card is a process of its own, so its arrival has to be awaited before the manager is
    // asked; otherwise the answer would depend on timing.
    ASSERT_TRUE(env.waitForCard(0, true));
    EXPECT_TRUE(manager.isCardAvailable(0));
    EXPECT_FALSE(manager.isCardAvailable(1)) << "the card lies on the first reader only";
    EXPECT_EQ(card.stop(), 0) << "the virtual card ends cleanly on SIGTERM";
    // The old card must be gone before the next one starts on the same reader, or the next wait
    // could be satisfied by the card that is just leaving.
    ASSERT_TRUE(env.waitForCard(0, false));

    // A card that is present but refuses the eMRTD application counts as no card, so a false
    // answer does not mean that the reader is empty.
    auto notEmrtd = startVirtualCard(0, {"--not-emrtd"});
    ASSERT_TRUE(env.waitForCard(0, true));
    // Installed just before the probe, so the record holds this one call. With braces,
    // std::vector<int>{0} is a single element, the reader number 0.
    RecordingDriver::install();
    EXPECT_FALSE(manager.isCardAvailable(0)) << "6A 82 to the eMRTD SELECT";
    EXPECT_EQ(RecordingDriver::numbers(), std::vector<int>{0})
        << "every registered driver was tried";
}

// The environment has readers 0 and 1, so 2 is the first number past the end. A bad number throws,
// where an empty reader merely answers false.
TEST(ReaderManagerPcsc, IsCardAvailable_InvalidReaderNumber_ThrowsReaderException) {
    PcscTestEnv env;
    EXPECT_THROW(ReaderManager::instance().isCardAvailable(2), ReaderException);
    EXPECT_THROW(ReaderManager::instance().isCardAvailable(-1), ReaderException);
}

TEST(ReaderManagerPcsc, PcscReader_CardOnSecondReader_TransmitsAndDisconnects) {
    PcscTestEnv env;
    auto card = startVirtualCard(1);
    ASSERT_TRUE(env.waitForCard(1, true));
    PcscReader reader;
    std::vector<std::string> trace;
    reader.registerListener([&](const std::string& source, const std::string& message) {
        EXPECT_EQ(source, "READER");
        trace.push_back(message);
    });
    EXPECT_FALSE(reader.connect(0)) << "no card on the first reader";
    ASSERT_TRUE(reader.connect(1));
    EXPECT_EQ(reader.readerName(), "Kaveli S Virtual 00 01");
    EXPECT_EQ(std::get<int>(*reader.readerNum()), 1);
    // The empty strings leave out Lc and the data; Le is hexadecimal, so 10 asks for 16 bytes. In
    // the trace the missing Lc shows as two spaces before the empty brackets, and an answer
    // without data as [] ahead of its status word.
    ResponseAPDU answer = reader.transmit(CommandAPDU("00", "B0", "00", "00", "", "", "10"));
    // No file selected yet: the chip refuses the read, and the status word comes through.
    EXPECT_EQ(answer.getSW1(), 0x69) << "status words are passed through";
    EXPECT_EQ(answer.getSW2(), 0x86);
    EXPECT_EQ(trace, (std::vector<std::string>{"> 00 B0 00 00  [] 10", "< [] 69 86"}));
    reader.disconnect();
    // Disconnecting is not repeatable: the first call ends the connection, after which a second
    // disconnect and a transmit both throw.
    EXPECT_THROW(reader.disconnect(), ReaderException);
    EXPECT_THROW(reader.transmit(CommandAPDU("00", "84", "00", "00", "", "", "08")),
                 ReaderException);
    // A number with no reader behind it throws, unlike reader 0 above, which exists but has no
    // card and gives false.
    EXPECT_THROW(reader.connect(2), ReaderException);
}

TEST(ReaderManagerPcsc, WaitForCard_EmptyReader_TimesOutAfterTenSweeps) {
    PcscTestEnv env;
    RecordingDriver::install();
    SweepCounter counter;
    // Five seconds at 500 ms a pause make 10 pauses. The replaced pause returns at once, so the
    // limit has to be counted in pauses, not read from a clock, for this figure to hold.
    EXPECT_THAT([&] { ReaderManager::instance().waitForCard(5, 0); },
                ThrowsMessage<TimeOutException>("Time-out"));
    EXPECT_EQ(counter.pauses(), 10);
    EXPECT_EQ(RecordingDriver::numbers(), std::vector<int>(10, 0))
        << "ten sweeps, each to the last driver";
}

TEST(ReaderManagerPcsc, WaitForCard_CardArrivesDuringWait_ReturnsConnectedDriverAtNextSweep) {
    PcscTestEnv env;
    // Belongs to the test and not to the hook, so the card process is still held when the sweep
    // after the third pause runs.
    ChildProcess card;
    SweepCounter counter([&](int pause) {
        if (pause == 3) {
            card = startVirtualCard(0);
            // Waits inside the pause until pcscd sees the card, so the very next sweep finds it
            // and the count stays at 3.
            ASSERT_TRUE(env.waitForCard(0, true));
        }
    });
    std::unique_ptr<Reader> driver = ReaderManager::instance().waitForCard(5, 0);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(counter.pauses(), 3);
    EXPECT_EQ(driver->readerName(), "Kaveli S Virtual 00 00");
    ResponseAPDU answer =
        driver->transmit(CommandAPDU("00", "A4", "04", "0C", "07", "A0000002471001"));
    EXPECT_EQ(answer.getSW1(), 0x90) << "the returned driver is still connected";
    driver->disconnect();
}

TEST(ReaderManagerPcsc, WaitForCard_AutoDetect_FindsCardOnSecondReader) {
    PcscTestEnv env;
    auto card = startVirtualCard(1);
    ASSERT_TRUE(env.waitForCard(1, true));
    SweepCounter counter;
    // Without a reader number the listed readers are tried. The first sweep comes before any
    // pause, hence a count of 0 although reader 0 is empty.
    std::unique_ptr<Reader> driver = ReaderManager::instance().waitForCard(5);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->readerName(), "Kaveli S Virtual 00 01");
    EXPECT_EQ(counter.pauses(), 0);
    driver->disconnect();
}

TEST(ReaderManagerPcsc, WaitForCard_AutoDetectEmpty_TimesOut) {
    PcscTestEnv env;
    RecordingDriver::install();
    SweepCounter counter;
    EXPECT_THROW(ReaderManager::instance().waitForCard(1), TimeOutException);
    // One second holds two pauses of 500 ms. Auto-detect sweeps once more than it pauses, whereas
    // the wait on a given reader makes ten of each in five seconds.
    EXPECT_EQ(counter.pauses(), 2);
    // One sweep at once, then two more before the time is up; each tries the
    // listed reader numbers 0 and 1 on every driver.
    EXPECT_EQ(RecordingDriver::numbers(), (std::vector<int>{0, 1, 0, 1, 0, 1}));
}

TEST(ReaderManagerPcsc, WaitForCard_InvalidReaderNumber_FailsAtOnceWithoutTimeOut) {
    PcscTestEnv env;
    SweepCounter counter;
    // A reader error, not a TimeOutException: the invalid number is not waited out.
    EXPECT_THAT([&] { ReaderManager::instance().waitForCard(5, 7); },
                Throws<ReaderException>(IsNotA<TimeOutException>()));
    EXPECT_EQ(counter.pauses(), 0);
}

TEST(ReaderManagerPcsc, PcscReader_NoDaemon_ThrowsLinuxText) {
    usePcscWithoutDaemon();
    EXPECT_THAT(
        [&] { PcscReader reader; },
        ThrowsMessage<ReaderException>("The smart card daemon is not started.\n"
                                       "Please execute the following command in your os shell: \n"
                                       "Linux: sudo /etc/init.d/pcscd start"));
    // The manager lets the error through instead of answering false or an empty list, so a stopped
    // daemon can be told from a missing card or reader.
    EXPECT_THROW(ReaderManager::instance().isCardAvailable(0), ReaderException);
    EXPECT_THROW(ReaderManager::instance().getReaderList(), ReaderException);
}

TEST(ReaderManagerPcsc, VirtualCard_StartedBeforePcscd_ConnectsOnceVpcdListens) {
    auto card = startVirtualCard(0);  // vpcd does not listen yet: the card retries
    PcscTestEnv env;
    // This wait would fail if the card gave up after its first refused connection.
    ASSERT_TRUE(env.waitForCard(0, true));
    EXPECT_TRUE(ReaderManager::instance().isCardAvailable(0));
}
