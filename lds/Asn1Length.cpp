#include "lds/Asn1Length.h"

#include "transport/Hex.h"

namespace kaveli::lds {

namespace {
[[noreturn]] void cannotDecode(ByteSpan data) {
    throw asn1Exception("Cannot decode the asn1 length from this field: " + binToHexRep(data));
}
}  // namespace

std::pair<std::size_t, std::size_t> asn1Length(ByteSpan data) {
    if (data.empty()) cannotDecode(data);
    const std::uint8_t first = data[0];
    if (first < 0x80) return {first, 1};
    if (first == 0x81) {
        if (data.size() < 2) cannotDecode(data);
        return {data[1], 2};
    }
    if (first == 0x82) {
        if (data.size() < 3) cannotDecode(data);
        return {(static_cast<std::size_t>(data[1]) << 8) | data[2], 3};
    }
    cannotDecode(data);
}

Bytes toAsn1Length(std::size_t n) {
    if (n < 0x80) return {static_cast<std::uint8_t>(n)};
    if (n <= 0xFF) return {0x81, static_cast<std::uint8_t>(n)};
    if (n <= 0xFFFF)
        return {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)};
    throw asn1Exception("The value is too big, must be <= FFFF");
}

}  // namespace kaveli::lds
