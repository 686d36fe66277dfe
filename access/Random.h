#pragma once
// The one random source of the card library. Protocol nonces and ephemeral
// keys (PACE, BAC, Active Authentication challenges) all come from here, so
// known-answer tests can supply published values through ScopedRandomSource.

#include <cstddef>
#include <deque>
#include <functional>

#include "transport/Bytes.h"
#include "transport/CardException.h"

namespace kaveli::access {

/// The random source could not deliver (OpenSSL failure or a scripted
/// source that ran dry or gave the wrong length).
class RandomException : public CardException {
  public:
    using CardException::CardException;
};

/// n cryptographically random bytes (OpenSSL RAND_bytes), or the bytes of
/// the innermost active ScopedRandomSource.
Bytes randomBytes(std::size_t n);

/// Replaces the random source for the current thread while it lives.
/// Sources nest: the innermost one wins; the previous one comes back when
/// it is destroyed. Meant for tests only.
class ScopedRandomSource {
  public:
    using Source = std::function<Bytes(std::size_t)>;

    /// Every request is answered by `source(n)`; its result must hold n bytes.
    explicit ScopedRandomSource(Source source);
    /// Requests are answered in order from `queue`; each entry must have
    /// exactly the length asked for, and an empty queue is an error.
    explicit ScopedRandomSource(std::deque<Bytes> queue);
    ~ScopedRandomSource();

    ScopedRandomSource(const ScopedRandomSource&) = delete;
    ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

  private:
    Source source_;
    ScopedRandomSource* previous_;
    friend Bytes randomBytes(std::size_t n);
};

}  // namespace kaveli::access
