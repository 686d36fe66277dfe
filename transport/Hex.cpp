/*
 * Converts between bytes, hex text, hex lists and integers, with most conversions built from a few
 * basic ones. Text is read by hexRepToBin and integers are written by intToHexRep; the other
 * functions mostly chain these. Input that cannot be converted throws ConversionError rather than
 * being cut to fit.
 */
#include "transport/Hex.h"

#include <charconv>

#include "transport/CardException.h"

namespace kaveli {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw ConversionError(std::string("Non-hexadecimal digit in hex text: '") + c + "'");
}

void appendByte(std::string& out, unsigned value) {
    out.push_back(kDigits[(value >> 4) & 0x0F]);
    out.push_back(kDigits[value & 0x0F]);
}

// Guards the narrowing to a byte: without it 256 would silently become 00.
int checkedByte(int value) {
    if (value < 0 || value > 255) {
        throw ConversionError("Hex list element out of range: " + std::to_string(value));
    }
    return value;
}

}  // namespace

std::string binToHexRep(ByteSpan bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) appendByte(out, b);
    return out;
}

std::string binToHexRep(const HexList& list) {
    return hexListToHexRep(list);
}

std::string binToHexRep(std::uint64_t value) {
    return hexToHexRep(value);
}

std::uint64_t binToHex(ByteSpan bytes) {
    if (bytes.empty()) throw ConversionError("Cannot convert an empty byte string to an integer");
    // Eight bytes fill the 64-bit result; a ninth would push the first one out of the shift.
    if (bytes.size() > 8) throw ConversionError("Byte string too long for an integer");
    std::uint64_t value = 0;
    for (auto b : bytes) value = (value << 8) | b;
    return value;
}

Bytes hexRepToBin(std::string_view hex) {
    Bytes out;
    out.reserve((hex.size() + 1) / 2);
    std::size_t i = 0;
    for (; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(digitValue(hex[i]) * 16 + digitValue(hex[i + 1])));
    }
    // The leftover digit becomes the low half of its own byte: "ABC" gives AB 0C.
    if (i < hex.size()) out.push_back(static_cast<std::uint8_t>(digitValue(hex[i])));
    return out;
}

HexList hexRepToList(std::string_view hex) {
    Bytes bytes = hexRepToBin(hex);
    return HexList(bytes.begin(), bytes.end());
}

std::uint64_t hexRepToHex(std::string_view hex) {
    return binToHex(hexRepToBin(hex));
}

Bytes hexListToBin(const HexList& list) {
    Bytes out;
    out.reserve(list.size());
    for (int v : list) out.push_back(static_cast<std::uint8_t>(checkedByte(v)));
    return out;
}

std::string hexListToHexRep(const HexList& list) {
    std::string out;
    for (int v : list) out += hexToHexRep(static_cast<std::uint64_t>(checkedByte(v)));
    return out;
}

std::string hexToHexRep(std::uint64_t value) {
    // Two is a minimum, not a fixed width: 0x1A3 gives the three digits "1A3".
    return intToHexRep(value, 2);
}

std::string intToHexRep(std::uint64_t value, int width) {
    std::string digits;
    // The body runs once even for zero, which therefore yields "0" before the fill.
    do {
        digits.insert(digits.begin(), kDigits[value & 0x0F]);
        value >>= 4;
    } while (value != 0);
    while (static_cast<int>(digits.size()) < width) digits.insert(digits.begin(), '0');
    return digits;
}

Bytes hexToBin(std::uint64_t value) {
    std::string digits = intToHexRep(value, 1);
    // Padding in front keeps the value intact: 0x1A3 becomes "01A3" and then 01 A3, where the
    // unpadded text would pair as 1A 03.
    if (digits.size() % 2 != 0) digits.insert(digits.begin(), '0');
    return hexRepToBin(digits);
}

Bytes intToBin(std::uint64_t value) {
    return hexToBin(value);
}

Bytes intToBin(std::string_view decimal) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(decimal.data(), decimal.data() + decimal.size(), value);
    // Overflow shows up in ec and trailing characters in end; signs and leading blanks are refused
    // too.
    if (ec != std::errc() || end != decimal.data() + decimal.size() || decimal.empty()) {
        throw ConversionError("Not a decimal integer: '" + std::string(decimal) + "'");
    }
    return hexToBin(value);
}

}  // namespace kaveli
