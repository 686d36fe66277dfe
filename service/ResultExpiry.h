#pragma once
// An end for the stored result, when the configuration asks for one: when
// the card it was read from leaves its reader (result.clearOnCardRemoval),
// or a number of seconds after the read (result.keepSeconds). Without either
// setting nothing runs and the result stays until the next read.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "transport/PcscReader.h"

namespace kaveli::service {

class ResultExpiry {
  public:
    struct Settings {
        bool onCardRemoval = false;                // result.clearOnCardRemoval
        std::optional<std::chrono::seconds> keep;  // result.keepSeconds
        bool active() const { return onCardRemoval || keep.has_value(); }
    };
    /// A reader's card state, from the reader's state alone (nothing reaches
    /// the card); none when it cannot be read (the reader went, no PC/SC).
    using CardProbe = std::function<std::optional<PcscBackend::CardState>(const std::string&)>;
    /// Clears the stored result `generation` if it is still the one stored.
    using Clear = std::function<void(std::uint64_t generation, const std::string& why)>;

    /// How often the watched reader is looked at.
    static constexpr std::chrono::milliseconds kPollInterval{250};

    /// The watcher thread runs only when `settings` ask for an end.
    ResultExpiry(Settings settings, CardProbe probe, Clear clear);
    ~ResultExpiry();
    ResultExpiry(const ResultExpiry&) = delete;
    ResultExpiry& operator=(const ResultExpiry&) = delete;

    /// Result `generation` was read from the card on `reader` just now: it
    /// ends when that card leaves (a card lifted, or another laid down in its
    /// place, or the reader gone) or once it has been kept long enough. It
    /// replaces the result watched before.
    void watch(std::uint64_t generation, const std::string& reader);
    /// The result watched has gone anyway (a new read began).
    void forget();

  private:
    struct Watch {
        std::uint64_t generation = 0;
        std::string reader;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        std::optional<std::uint32_t> events;  // the card's, at the first look
    };
    void run(const std::stop_token& stop);

    Settings settings_;
    CardProbe probe_;
    Clear clear_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<Watch> watch_;
    bool fresh_ = false;  // a new watch waits for its first look
    std::jthread watcher_;
};

/// The system PC/SC layer's readers, as ResultExpiry looks at them (one
/// context for the watcher's life, made anew after a failure).
ResultExpiry::CardProbe systemCardProbe();

}  // namespace kaveli::service
