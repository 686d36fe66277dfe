#pragma once
// Small builders the parser tests share: DER/BER TLV, concatenation, and the
// capture of what a parser prints on standard output.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "lds/Asn1Length.h"
#include "transport/Bytes.h"

namespace kaveli::test {

/// The parts one after the other.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

/// Tag bytes, the shortest definite length, the value.
inline Bytes tlv(std::initializer_list<std::uint8_t> tag, const Bytes& value) {
    Bytes out(tag);
    const Bytes len = lds::toAsn1Length(value.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

inline Bytes tlv(std::uint8_t tag, const Bytes& value) {
    return tlv({tag}, value);
}

/// What f() writes to standard output.
template <typename F>
std::string stdoutOf(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

}  // namespace kaveli::test
