/*
 * Keeps an ordered list of driver factories and uses it to find a reader with an eMRTD card on it.
 * A wait repeats sweeps; a sweep builds a fresh driver from each factory in turn and probes it
 * with a connect and a SELECT, and the first driver that passes goes to the caller still
 * connected. The mutex is held only while the registry, black list or sleep function is copied or
 * changed, so factories, probes and pauses run without it.
 */
#include "transport/ReaderManager.h"

#include <algorithm>
#include <thread>

#include "transport/Acr122.h"
#include "transport/PcscReader.h"

namespace kaveli {

namespace {

/// SELECT of the eMRTD application by name, in the clear.
CommandAPDU probeCommand() {
    // 07 is the length of the name after it: A0000002471001 is 14 hex digits, so 7 bytes.
    return CommandAPDU("00", "A4", "04", "0C", "07", "A0000002471001");
}

bool probe(Reader& driver, const ReaderNum& readerNum) {
    if (!driver.connect(readerNum)) return false;
    ResponseAPDU answer = driver.transmit(probeCommand());
    return answer.getSW1() == 0x90 && answer.getSW2() == 0x00;
}

// A probe that failed with a reader error closes the driver's connection; a
// driver without one throws here, which ends the caller's sweep at once (an
// invalid reader number is not waited out).
bool probeOrDisconnect(Reader& driver, const ReaderNum& readerNum) {
    // Only reader errors count as a failed probe; other exceptions, TimeOutException among them,
    // pass through to the caller.
    try {
        return probe(driver, readerNum);
    } catch (const ReaderException&) {
        driver.disconnect();
        return false;
    }
}

}  // namespace

ReaderManager::ReaderManager() {
    registry_.emplace_back("PcscReader", [] { return std::make_unique<PcscReader>(); });
    registry_.emplace_back("Acr122", [] { return std::make_unique<Acr122>(); });
}

void ReaderManager::initialise() {
    std::lock_guard lock(mutex_);
    blackList_ = {"Acr122", "DumpReader"};
}

void ReaderManager::registerDriver(std::string name, Factory factory) {
    // Uses sharedInstance() rather than instance(), so that registering a driver does not run
    // initialise().
    ReaderManager& manager = sharedInstance();
    std::lock_guard lock(manager.mutex_);
    for (const auto& entry : manager.registry_) {
        if (entry.first == name) return;
    }
    manager.registry_.emplace_back(std::move(name), std::move(factory));
}

std::vector<std::pair<std::string, ReaderManager::Factory>> ReaderManager::registry() const {
    std::lock_guard lock(mutex_);
    // Returned by value: callers loop over their copy unlocked, and a factory may call back into
    // the manager without locking the mutex twice.
    return registry_;
}

std::vector<std::string> ReaderManager::driverNames() const {
    std::vector<std::string> names;
    for (const auto& entry : registry()) names.push_back(entry.first);
    return names;
}

std::vector<std::string> ReaderManager::blackList() const {
    std::lock_guard lock(mutex_);
    return blackList_;
}

void ReaderManager::setSleepFunction(SleepFunction sleep) {
    std::lock_guard lock(mutex_);
    sleep_ = std::move(sleep);
}

void ReaderManager::pause() const {
    SleepFunction sleep;
    {
        std::lock_guard lock(mutex_);
        // Copied out so that the mutex is free during the sleep.
        sleep = sleep_;
    }
    if (sleep) {
        sleep(SWEEP_PAUSE);
    } else {
        std::this_thread::sleep_for(SWEEP_PAUSE);
    }
}

std::unique_ptr<Reader> ReaderManager::create(const std::string& reader) const {
    for (const auto& [name, factory] : registry()) {
        if (name == reader) return factory();
    }
    throw ReaderException("Unsupported reader: " + reader);
}

std::vector<ReaderEntry> ReaderManager::getReaderList() const {
    const std::vector<std::string> hidden = blackList();
    std::vector<ReaderEntry> entries;
    for (const auto& [name, factory] : registry()) {
        if (std::find(hidden.begin(), hidden.end(), name) != hidden.end()) continue;
        for (auto& entry : factory()->getReaderList()) entries.push_back(std::move(entry));
    }
    return entries;
}

std::unique_ptr<Reader> ReaderManager::sweep(const ReaderNum& readerNum) const {
    for (const auto& [name, factory] : registry()) {
        std::unique_ptr<Reader> driver = factory();
        if (probeOrDisconnect(*driver, readerNum)) return driver;
    }
    return nullptr;
}

std::unique_ptr<Reader> ReaderManager::autoDetectSweep() const {
    // The count comes from the listed drivers, but hidden ones are probed with the same numbers:
    // with two entries PcscReader gets 0 and 1, then Acr122 gets 0 and 1, until a probe passes.
    // With no entries nothing is probed.
    const int readers = static_cast<int>(getReaderList().size());
    for (const auto& [name, factory] : registry()) {
        std::unique_ptr<Reader> driver = factory();
        for (int number = 0; number < readers; ++number) {
            if (probeOrDisconnect(*driver, number)) return driver;
        }
    }
    return nullptr;
}

bool ReaderManager::isCardAvailable(const ReaderNum& readerNum) const {
    return sweep(readerNum) != nullptr;
}

std::unique_ptr<Reader> ReaderManager::waitForCard(
    double timeout, const std::optional<ReaderNum>& readerNum) const {
    const double step = std::chrono::duration<double>(SWEEP_PAUSE).count();
    double elapsed = 0;
    if (readerNum) {
        // elapsed adds up the pauses, not the time spent probing, so a wait can outlast timeout. A
        // timeout of 1 gives two sweeps, at 0 and 0.5.
        while (elapsed < timeout) {
            if (auto driver = sweep(*readerNum)) return driver;
            pause();
            elapsed += step;
        }
        throw TimeOutException();
    }
    // This sweep comes before the time check, so even a timeout of 0 probes once; a timeout of 1
    // gives up to three sweeps.
    std::unique_ptr<Reader> driver = autoDetectSweep();
    while (!driver && elapsed < timeout) {
        driver = autoDetectSweep();
        pause();
        elapsed += step;
    }
    if (driver) return driver;
    throw TimeOutException();
}

}  // namespace kaveli
