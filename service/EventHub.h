#pragma once
// The service's events for browsers (GET /api/kaveli/events): reader list
// changes, card present or absent, read progress, a QR code scanned. Events
// are framed once as Server-Sent Events and queued to every subscriber; a
// publisher never waits for a subscriber, and a subscriber whose queue
// overflows is dropped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kaveli::service {

class Logger;

/// The readers the watcher sees, each with whether a card lies on it (no
/// value when its state cannot be read).
struct ReaderState {
    std::string name;
    std::optional<bool> cardPresent;
    bool operator==(const ReaderState&) const = default;
};
/// Looks at the readers once; throws when PC/SC cannot be reached.
using ReaderPoll = std::function<std::vector<ReaderState>()>;

/// The "Kaveli S" readers of the system PC/SC layer with their card
/// presence, read from the readers' states: no command reaches a card, so a
/// poll never disturbs a read in progress.
ReaderPoll systemReaderPoll();

class EventHub {
  public:
    /// Queued bytes a subscriber may hold before it is dropped: far more than
    /// the burst of one read's events, which a reading client takes at once.
    static constexpr std::size_t kMaxQueuedBytes = std::size_t{64} * 1024;
    /// The pause between two looks at the readers while anyone listens.
    static constexpr std::chrono::milliseconds kPollInterval{500};

    /// The event names (the SSE `event:` field).
    static constexpr std::string_view kReaders = "readers";
    static constexpr std::string_view kCard = "card";
    static constexpr std::string_view kProgress = "progress";
    static constexpr std::string_view kQr = "qr";

    class Subscription;

    /// `poll` is how the watcher sees the readers (systemReaderPoll() in the
    /// service); the watcher thread runs only while there are subscribers.
    EventHub(const Logger& logger, ReaderPoll poll);
    ~EventHub();
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    /// A new subscriber. `wake` is called (briefly, under the hub's lock)
    /// whenever its queue gains bytes or it is dropped; the subscriber then
    /// take()s. Its queue starts with the current reader list and card states
    /// when they are known.
    std::shared_ptr<Subscription> subscribe(std::function<void()> wake);
    /// Ends a subscription; `wake` is not called afterwards.
    void unsubscribe(const std::shared_ptr<Subscription>& subscription);
    /// Ends every subscription (the HTTP server stops); later publishes reach nobody.
    void closeAll();

    /// Everything queued for `subscription`, taken; empty when nothing is.
    std::string take(const Subscription& subscription);
    /// Whether the hub has dropped it (a queue overflow, or closeAll()).
    bool dropped(const Subscription& subscription) const;
    /// Queues a comment line (a keep-alive) to one subscriber.
    void comment(const Subscription& subscription, std::string_view text);

    /// Frames `data` as event `name` and queues it to every subscriber.
    void publish(std::string_view name, const nlohmann::ordered_json& data);

    /// One read's step on `reader`: {"reader", "step", "dg", "percent"},
    /// "dg" null outside the "dg" step.
    void progress(const std::string& reader, std::string_view step, const std::string& dg,
                  int percent);

    std::size_t subscribers() const;

    /// The SSE frame of one event: "event: NAME\ndata: JSON\n\n".
    static std::string frame(std::string_view name, const nlohmann::ordered_json& data);

  private:
    struct Queue;
    void queueLocked(Queue& queue, std::string_view bytes);
    void watch();
    void look();
    void snapshotLocked(Queue& queue) const;

    const Logger& logger_;
    ReaderPoll poll_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<const Subscription*, std::shared_ptr<Queue>> queues_;
    // What the watcher saw last; none before its first look.
    std::optional<std::vector<ReaderState>> seen_;
    bool stopping_ = false;
    std::thread watcher_;  // started with the first subscriber
};

/// A subscriber's handle; its queue lives in the hub.
class EventHub::Subscription {};

}  // namespace kaveli::service
