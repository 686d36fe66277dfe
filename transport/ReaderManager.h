#pragma once
// Finds the box's reader, probes for an eMRTD card and waits for one.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/Reader.h"
#include "transport/Singleton.h"

namespace kaveli {

/// The one driver registry of the process. Drivers are tried in registry
/// order: "PcscReader", "Acr122", then drivers added through registerDriver
/// (the dump reader registers itself as "DumpReader"). The black list only
/// hides drivers from getReaderList(); probes and waits try every driver.
/// All state is guarded; the probes themselves run unlocked, so concurrent
/// callers may probe at the same time (the caller serialises card use).
class ReaderManager : public Singleton<ReaderManager> {
  public:
    using Factory = std::function<std::unique_ptr<Reader>()>;
    using SleepFunction = std::function<void(std::chrono::milliseconds)>;

    /// The pause between two sweeps of a wait.
    static constexpr std::chrono::milliseconds SWEEP_PAUSE{500};

    /// Appends a driver after the built-in ones; registering a name again
    /// keeps its first place and replaces nothing.
    static void registerDriver(std::string name, Factory factory);

    /// A new instance of the named driver; "Unsupported reader: <name>" when unknown.
    std::unique_ptr<Reader> create(const std::string& reader = "PcscReader") const;
    /// The reader entries of every driver that is not black-listed, in registry order.
    std::vector<ReaderEntry> getReaderList() const;
    /// True when a card that answers the eMRTD SELECT lies on the reader; no
    /// connection stays open.
    bool isCardAvailable(const ReaderNum& readerNum) const;
    /// Waits up to `timeout` seconds (a multiple of 0.5) for a card that
    /// answers the probe and returns its driver, connected; the caller owns it
    /// and disconnects it. Without a reader number every listed reader is
    /// tried. Throws TimeOutException "Time-out".
    std::unique_ptr<Reader> waitForCard(
        double timeout = 15, const std::optional<ReaderNum>& readerNum = std::nullopt) const;

    /// Driver names in registry order.
    std::vector<std::string> driverNames() const;
    std::vector<std::string> blackList() const;
    /// Replaces the pause between sweeps (tests count sweeps with it); an
    /// empty function restores the real sleep.
    void setSleepFunction(SleepFunction sleep);

    /// Run by instance() each time: restores the black list.
    void initialise();

  private:
    friend class Singleton<ReaderManager>;
    ReaderManager();

    std::vector<std::pair<std::string, Factory>> registry() const;
    void pause() const;
    std::unique_ptr<Reader> sweep(const ReaderNum& readerNum) const;
    std::unique_ptr<Reader> autoDetectSweep() const;

    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Factory>> registry_;
    std::vector<std::string> blackList_;
    SleepFunction sleep_;
};

}  // namespace kaveli
