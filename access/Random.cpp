/*
 * Supplies random bytes from OpenSSL unless a scoped override is active on the calling thread.
 * Overrides form a stack through previous_, so they must be destroyed in reverse order, on the
 * thread that created them.
 */
#include "access/Random.h"

#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <string>
#include <utility>

namespace kaveli::access {

namespace {
// Per thread: a test's override must not leak into other threads' sessions.
thread_local ScopedRandomSource* activeSource = nullptr;
}  // namespace

ScopedRandomSource::ScopedRandomSource(Source source)
    : source_(std::move(source)), previous_(activeSource) {
    // Stores this object's address, so it must stay in place until its destructor runs.
    activeSource = this;
}

// The lambda holds the queue through a shared_ptr, so copies of it draw from one queue and its
// const call operator can still pop entries.
ScopedRandomSource::ScopedRandomSource(std::deque<Bytes> queue)
    : ScopedRandomSource(
          Source([q = std::make_shared<std::deque<Bytes>>(std::move(queue))](std::size_t n) {
              if (q->empty()) {
                  throw RandomException("Scripted random source is exhausted");
              }
              Bytes next = std::move(q->front());
              // The entry is consumed before its size is checked, so a mismatch uses it up too.
              q->pop_front();
              if (next.size() != n) {
                  throw RandomException("Scripted random source: " + std::to_string(n) +
                                        " bytes requested, " + std::to_string(next.size()) +
                                        " scripted");
              }
              return next;
          })) {}

ScopedRandomSource::~ScopedRandomSource() {
    activeSource = previous_;
}

Bytes randomBytes(std::size_t n) {
    if (activeSource != nullptr) {
        Bytes out = activeSource->source_(n);
        // Holds custom sources to the exact length that callers asked for.
        if (out.size() != n) {
            throw RandomException("Random source returned " + std::to_string(out.size()) +
                                  " bytes instead of " + std::to_string(n));
        }
        return out;
    }
    Bytes out(n);
    // RAND_bytes takes its length as an int, so a larger n would not survive the cast below.
    if (n > static_cast<std::size_t>(INT_MAX)) {
        throw RandomException("Random request too large");
    }
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        throw RandomException("RAND_bytes failed");
    }
    return out;
}

}  // namespace kaveli::access
