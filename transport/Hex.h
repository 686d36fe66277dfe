#pragma once
// Conversions between byte strings, hex text, hex lists and integers.

#include <cstdint>
#include <string>
#include <string_view>

#include "transport/Bytes.h"

namespace kaveli {

/// Each byte as two upper-case hex digits, concatenated.
std::string binToHexRep(ByteSpan bytes);
/// Hex list elements as two upper-case hex digits each.
std::string binToHexRep(const HexList& list);
/// One integer as upper-case hex with at least two digits (5 -> "05").
std::string binToHexRep(std::uint64_t value);
/// The bytes as one unsigned big-endian number; empty input is a ConversionError.
std::uint64_t binToHex(ByteSpan bytes);
/// Hex text (either case) to bytes; an odd final digit becomes one byte.
Bytes hexRepToBin(std::string_view hex);
/// Hex text to a hex list, paired as hexRepToBin.
HexList hexRepToList(std::string_view hex);
/// The bytes of the hex text as one unsigned big-endian number.
std::uint64_t hexRepToHex(std::string_view hex);
/// Each integer of the list as one byte.
Bytes hexListToBin(const HexList& list);
/// Each element of the list as two upper-case hex digits.
std::string hexListToHexRep(const HexList& list);
/// An integer as upper-case hex, at least two digits (0 -> "00").
std::string hexToHexRep(std::uint64_t value);
/// An integer as upper-case hex zero-filled to `width` digits.
std::string intToHexRep(std::uint64_t value, int width = 2);
/// The shortest big-endian byte string holding the value, at least one byte.
Bytes hexToBin(std::uint64_t value);
/// As hexToBin, after reading decimal text; bad text is a ConversionError.
Bytes intToBin(std::string_view decimal);
Bytes intToBin(std::uint64_t value);
/// Returns its argument unchanged.
inline Bytes rawbytes(ByteSpan bytes) {
    return Bytes(bytes.begin(), bytes.end());
}

}  // namespace kaveli
