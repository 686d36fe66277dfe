#pragma once
// Byte strings that hold secrets (keys, K_pi, nonces, the CAN, MRZ data):
// wiped with OPENSSL_cleanse when they are replaced or destroyed.

#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/Bytes.h"

namespace kaveli::access {

/// Overwrites the bytes with zeros in a way the optimiser cannot drop.
void wipe(Bytes& bytes) noexcept;
void wipe(std::string& text) noexcept;

/// An owned secret byte string. Copies are independent secrets; every
/// instance wipes its own buffer. Never put one into a trace, a log or an
/// exception message.
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
    explicit SecretBytes(ByteSpan bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecretBytes(const SecretBytes& other) = default;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
        other.bytes_.clear();
    }
    SecretBytes& operator=(const SecretBytes& other) {
        if (this != &other) {
            wipe(bytes_);
            bytes_ = other.bytes_;
        }
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe(bytes_);
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    ~SecretBytes() { wipe(bytes_); }

    /// The secret bytes (borrowed).
    const Bytes& bytes() const { return bytes_; }
    ByteSpan span() const { return bytes_; }
    operator ByteSpan() const { return bytes_; }  // NOLINT: a secret reads as a span
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
        return a.bytes_ == b.bytes_;
    }

  private:
    Bytes bytes_;
};

}  // namespace kaveli::access
