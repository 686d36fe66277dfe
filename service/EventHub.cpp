/*
 * Polls the card readers on a background thread and delivers changes, along with events published
 * by other code, to subscribers as Server-Sent Events text. look() polls without the lock,
 * compares the result with seen_ under mutex_, then hands the differences to publish(), which
 * frames an event once and appends it to the queues. A queue's wake callback tells its subscriber
 * to fetch the text with take(). mutex_ guards queues_, seen_ and stopping_; methods ending in
 * Locked expect it to be held already.
 */
#include "service/EventHub.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "answer/Answer.h"
#include "service/Logger.h"
#include "transport/PcscReader.h"

namespace kaveli::service {

using answer::dumpAnswer;

using Json = nlohmann::ordered_json;

ReaderPoll systemReaderPoll() {
    // One PC/SC context for the watcher's life, made anew after a failure
    // (the daemon restarted).
    auto backend = std::make_shared<std::unique_ptr<PcscBackend>>();
    return [backend]() {
        try {
            if (!*backend) *backend = makeSystemPcscBackend();
            std::vector<ReaderState> readers;
            for (const std::string& name : (*backend)->listReaders()) {
                if (!isKaveliReader(name)) continue;
                readers.push_back({name, (*backend)->cardPresent(name)});
            }
            return readers;
        } catch (...) {
            backend->reset();
            throw;
        }
    };
}

struct EventHub::Queue {
    std::string bytes;
    // Runs with mutex_ held, so it must not call back into the hub: the mutex is not recursive.
    std::function<void()> wake;
    bool dropped = false;
};

EventHub::EventHub(const Logger& logger, ReaderPoll poll)
    : logger_(logger), poll_(std::move(poll)) {}

EventHub::~EventHub() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that the watcher cannot miss it between testing its condition and
        // going to sleep.
        stopping_ = true;
        queues_.clear();
    }
    changed_.notify_all();
    // Joined with the lock released, because the watcher needs mutex_ to wake up and leave its
    // loop.
    if (watcher_.joinable()) watcher_.join();
}

std::string EventHub::frame(std::string_view name, const Json& data) {
    // The data is compact JSON, one line: one "data:" field.
    std::string out = "event: ";
    out += name;
    out += "\ndata: ";
    out += dumpAnswer(data);
    out += "\n\n";
    return out;
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe(std::function<void()> wake) {
    auto subscription = std::make_shared<Subscription>();
    auto queue = std::make_shared<Queue>();
    queue->wake = std::move(wake);
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            queue->dropped = true;
        } else {
            // Snapshot and registration share one lock, so no change falls between them. A
            // subscriber arriving after look() has stored a state but before it is published gets
            // that state twice.
            snapshotLocked(*queue);
            // The key is the handle's address and the hub holds no reference to the handle, so the
            // caller keeps it alive until unsubscribe().
            queues_.emplace(subscription.get(), queue);
            if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
        }
    }
    // Wakes a watcher that sleeps for lack of subscribers. One that is in its pause between looks
    // finishes the pause first.
    changed_.notify_all();
    return subscription;
}

void EventHub::unsubscribe(const std::shared_ptr<Subscription>& subscription) {
    std::lock_guard lock(mutex_);
    queues_.erase(subscription.get());
    // A later subscriber must not be told a stale state.
    if (queues_.empty()) seen_.reset();
}

// Calls no wake; subscribers find out through dropped(). stopping_ stays false, so subscribe()
// still works afterwards.
void EventHub::closeAll() {
    std::lock_guard lock(mutex_);
    queues_.clear();
    seen_.reset();
}

std::string EventHub::take(const Subscription& subscription) {
    std::lock_guard lock(mutex_);
    const auto found = queues_.find(&subscription);
    // An ended subscription looks like an empty queue here; dropped() tells the two apart.
    if (found == queues_.end()) return {};
    return std::exchange(found->second->bytes, {});
}

bool EventHub::dropped(const Subscription& subscription) const {
    std::lock_guard lock(mutex_);
    const auto found = queues_.find(&subscription);
    // Both tests are needed: publish() removes an overflowing queue at once, while an overflow in
    // comment() only sets the flag and leaves the entry for the next publish().
    return found == queues_.end() || found->second->dropped;
}

void EventHub::comment(const Subscription& subscription, std::string_view text) {
    std::lock_guard lock(mutex_);
    const auto found = queues_.find(&subscription);
    if (found == queues_.end()) return;
    queueLocked(*found->second, ": " + std::string(text) + "\n\n");
}

void EventHub::queueLocked(Queue& queue, std::string_view bytes) {
    if (queue.dropped) return;
    // With 65,000 bytes queued, 536 more just fit the limit of 65,536; 537 drop the subscriber.
    if (queue.bytes.size() + bytes.size() > kMaxQueuedBytes) {
        // The subscriber does not read: it goes, and nobody waits for it.
        queue.dropped = true;
        queue.bytes.clear();
    } else {
        queue.bytes += bytes;
    }
    // Called after a drop too, so that the subscriber notices it.
    if (queue.wake) queue.wake();
}

void EventHub::publish(std::string_view name, const Json& data) {
    const std::string text = frame(name, data);
    std::size_t droppedNow = 0;
    {
        std::lock_guard lock(mutex_);
        for (auto it = queues_.begin(); it != queues_.end();) {
            queueLocked(*it->second, text);
            if (it->second->dropped) {
                ++droppedNow;
                it = queues_.erase(it);
            } else {
                ++it;
            }
        }
        if (queues_.empty()) seen_.reset();
    }
    // Logged outside the lock, once however many were dropped.
    if (droppedNow != 0) logger_.log_info("events: a subscriber that did not read was dropped");
}

void EventHub::progress(const std::string& reader, std::string_view step, const std::string& dg,
                        int percent) {
    Json data;
    data["reader"] = reader;
    data["step"] = step;
    data["dg"] = dg.empty() ? Json(nullptr) : Json(dg);
    data["percent"] = percent;
    publish(kProgress, data);
}

std::size_t EventHub::subscribers() const {
    std::lock_guard lock(mutex_);
    return queues_.size();
}

namespace {

Json readersData(const std::vector<ReaderState>& readers) {
    // An explicit array, so that no readers gives [] and not null.
    Json names = Json::array();
    for (const auto& reader : readers) names.push_back(reader.name);
    Json data;
    data["readerNames"] = std::move(names);
    return data;
}

Json cardData(const ReaderState& reader) {
    Json data;
    data["reader"] = reader.name;
    // Needs a known state; both callers test cardPresent first.
    data["present"] = *reader.cardPresent;
    return data;
}

}  // namespace

void EventHub::snapshotLocked(Queue& queue) const {
    if (!seen_) return;  // the watcher's first look tells everyone
    // Appended directly, without queueLocked(): the queue is not registered yet, so there is
    // nobody to wake.
    queue.bytes += frame(kReaders, readersData(*seen_));
    for (const auto& reader : *seen_) {
        if (reader.cardPresent) queue.bytes += frame(kCard, cardData(reader));
    }
}

void EventHub::watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (queues_.empty()) {
            changed_.wait(lock, [this] { return stopping_ || !queues_.empty(); });
            continue;
        }
        // Polling may be slow and look() locks mutex_ itself, so the lock is released around it.
        lock.unlock();
        look();
        lock.lock();
        changed_.wait_for(lock, kPollInterval, [this] { return stopping_; });
    }
}

void EventHub::look() {
    std::vector<ReaderState> now;
    try {
        now = poll_();
    } catch (...) {
        // No PC/SC: no readers, as getReaders would say.
    }
    std::vector<std::pair<std::string_view, Json>> events;
    {
        std::lock_guard lock(mutex_);
        // Everyone left during the poll: seen_ stays empty, and the next subscriber gets a full
        // first look.
        if (queues_.empty()) return;
        const std::vector<ReaderState> before = seen_.value_or(std::vector<ReaderState>{});
        const bool first = !seen_;
        std::vector<std::string> namesBefore;
        std::vector<std::string> namesNow;
        for (const auto& r : before) namesBefore.push_back(r.name);
        for (const auto& r : now) namesNow.push_back(r.name);
        // The first look is published even with no readers. The comparison includes order, so the
        // same names in another order count as a change.
        if (first || namesBefore != namesNow) events.emplace_back(kReaders, readersData(now));
        for (const auto& reader : now) {
            if (!reader.cardPresent) continue;
            const auto old = std::find_if(before.begin(), before.end(), [&](const ReaderState& r) {
                return r.name == reader.name;
            });
            // An unreadable state sends nothing but is stored, so present, unreadable, present
            // sends "present" twice.
            if (old == before.end() || old->cardPresent != reader.cardPresent)
                events.emplace_back(kCard, cardData(reader));
        }
        seen_ = std::move(now);
    }
    // Published after the lock: publish() takes it for each event.
    for (const auto& [name, data] : events) publish(name, data);
}

}  // namespace kaveli::service
