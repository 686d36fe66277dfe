/*
 * Ends a stored result from a background thread. watch() replaces the current watch under the
 * mutex and wakes run(), which waits for the deadline or the next poll, asks the probe about the
 * reader and passes the clear callback a reason. Both callbacks run with the mutex released, so
 * the generation number ties a probe answer and a clear call to the result they were meant for.
 */
#include "service/ResultExpiry.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace kaveli::service {

ResultExpiry::ResultExpiry(Settings settings, CardProbe probe, Clear clear)
    : settings_(settings), probe_(std::move(probe)), clear_(std::move(clear)) {
    if (settings_.active())
        watcher_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

ResultExpiry::~ResultExpiry() {
    if (watcher_.joinable()) {
        watcher_.request_stop();
        watcher_.join();
    }
}

void ResultExpiry::watch(std::uint64_t generation, const std::string& reader) {
    if (!settings_.active()) return;
    {
        std::lock_guard lock(mutex_);
        Watch next{generation, reader, std::nullopt, std::nullopt};
        if (settings_.keep) next.deadline = std::chrono::steady_clock::now() + *settings_.keep;
        watch_ = std::move(next);
        fresh_ = true;
    }
    changed_.notify_all();
}

void ResultExpiry::forget() {
    if (!settings_.active()) return;
    std::lock_guard lock(mutex_);
    // No notify is needed: run() checks watch_ again after its timed wait, and a later watch()
    // wakes it through fresh_.
    watch_.reset();
    fresh_ = false;
}

void ResultExpiry::run(const std::stop_token& stop) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        if (!watch_) {
            changed_.wait(lock, stop, [this] { return watch_.has_value(); });
            continue;
        }
        // The first look at a new watch at once; then at the poll interval,
        // or at the deadline when only time ends the result.
        if (!fresh_) {
            Clock::time_point next =
                Clock::now() + (settings_.onCardRemoval ? Clock::duration(kPollInterval)
                                                        : Clock::duration(std::chrono::hours(1)));
            // With polling on and a deadline 100 ms away, the wait is 100 ms instead of 250.
            if (watch_->deadline) next = std::min(next, *watch_->deadline);
            changed_.wait_until(lock, stop, next, [this] { return fresh_; });
            if (stop.stop_requested() || !watch_) continue;
        }
        fresh_ = false;
        // A copy, because watch() or forget() may change watch_ while the probe runs unlocked.
        const Watch looked = *watch_;
        std::string why;
        if (looked.deadline && Clock::now() >= *looked.deadline) {
            why = "kept " + std::to_string(settings_.keep->count()) + " s";
        } else if (settings_.onCardRemoval) {
            lock.unlock();
            const auto card = probe_(looked.reader);
            lock.lock();
            // A new read may have begun meanwhile: its watch is another's.
            if (!watch_ || watch_->generation != looked.generation || fresh_) continue;
            if (!card || !card->present) {
                why = "the card left " + looked.reader;
            } else if (!watch_->events) {
                // The first look only records the event count as the baseline. A different count
                // later reveals a swap that fell between two polls, although a card was present at
                // both.
                watch_->events = card->events;
            } else if (*watch_->events != card->events) {
                why = "another card lies on " + looked.reader;
            }
        }
        if (why.empty()) continue;
        watch_.reset();
        // Released first, so that the callback can call watch() or forget(), which take this
        // mutex, without a deadlock.
        lock.unlock();
        clear_(looked.generation, why);
        lock.lock();
    }
}

ResultExpiry::CardProbe systemCardProbe() {
    // std::function needs a copyable callable, so the unique_ptr sits inside a shared_ptr; copies
    // of the probe then share one backend.
    auto backend = std::make_shared<std::unique_ptr<PcscBackend>>();
    return [backend](const std::string& reader) -> std::optional<PcscBackend::CardState> {
        try {
            if (!*backend) *backend = makeSystemPcscBackend();
            auto state = (*backend)->cardState(reader);
            if (!state) backend->reset();  // the daemon may have restarted
            return state;
        } catch (...) {
            backend->reset();
            return std::nullopt;
        }
    };
}

}  // namespace kaveli::service
