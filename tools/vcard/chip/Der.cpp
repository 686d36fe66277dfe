/*
 * Builds DER encodings as byte vectors from the inside out. The type functions prepare their
 * content and hand it to tlv, which puts the tag and the length in front, so a finished element
 * can serve directly as content of the next one. Lengths are computed from complete content, which
 * is why inner elements have to be built first. No state is kept between calls.
 */
#include "tools/vcard/chip/Der.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace kaveli::vcard::der {

// Up to 127 the length is its own single byte. Beyond that, the first byte is 80 plus the number
// of length bytes that follow: 200 gives 81 C8 and 300 gives 82 01 2C.
Bytes length(std::size_t n) {
    if (n < 0x80) {
        return {static_cast<std::uint8_t>(n)};
    }
    Bytes digits;
    for (std::size_t v = n; v != 0; v >>= 8) {
        digits.insert(digits.begin(), static_cast<std::uint8_t>(v & 0xFF));
    }
    Bytes out{static_cast<std::uint8_t>(0x80 | digits.size())};
    out.insert(out.end(), digits.begin(), digits.end());
    return out;
}

// The tag is written as its number reads in hex, without leading zero bytes: 0x30 gives 30 and
// 0x7F49 gives 7F 49. Up to three bytes are written; bits above the lowest 24 are not.
Bytes tlv(std::uint32_t tag, const Bytes& content) {
    Bytes out;
    if (tag > 0xFFFF) {
        out.push_back(static_cast<std::uint8_t>(tag >> 16));
    }
    if (tag > 0xFF) {
        out.push_back(static_cast<std::uint8_t>(tag >> 8));
    }
    out.push_back(static_cast<std::uint8_t>(tag));
    const Bytes len = length(content.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes integer(long value) {
    Bytes content;
    // Two's complement, minimal length.
    for (int shift = 56; shift >= 0; shift -= 8) {
        // Writes all eight bytes first, top byte first, which takes long to be 64 bits wide.
        content.push_back(
            static_cast<std::uint8_t>((static_cast<unsigned long>(value) >> shift) & 0xFF));
    }
    // Drops a leading byte only while the next one still shows the same sign. 127 shrinks to 7F,
    // 128 stays 00 80 because 80 alone would be negative, and -1 becomes FF.
    while (content.size() > 1 && ((content[0] == 0x00 && (content[1] & 0x80) == 0) ||
                                  (content[0] == 0xFF && (content[1] & 0x80) != 0))) {
        content.erase(content.begin());
    }
    return tlv(0x02, content);
}

Bytes unsignedInteger(const Bytes& magnitude) {
    Bytes content(magnitude);
    // Surplus zeros go, but one in front of a set top bit stays: 00 00 8F becomes 00 8F. Below, a
    // bare 8F gains that zero, and empty input becomes 00, the number zero.
    while (content.size() > 1 && content[0] == 0x00 && (content[1] & 0x80) == 0) {
        content.erase(content.begin());
    }
    if (content.empty() || (content[0] & 0x80) != 0) {
        content.insert(content.begin(), 0x00);
    }
    return tlv(0x02, content);
}

Bytes oid(const std::string& dotted) {
    std::vector<unsigned long> arcs;
    std::stringstream in(dotted);
    std::string part;
    while (std::getline(in, part, '.')) {
        // An arc that does not begin with a number makes std::stoul throw.
        arcs.push_back(std::stoul(part));
    }
    if (arcs.size() < 2) {
        throw std::invalid_argument("object identifier needs two arcs: " + dotted);
    }
    Bytes content;
    // Writes seven bits per byte, most significant first, with the top bit set on all bytes but
    // the last. 840 is 6 * 128 + 72 and gives 86 48.
    auto base128 = [&content](unsigned long v) {
        Bytes chunk{static_cast<std::uint8_t>(v & 0x7F)};
        for (v >>= 7; v != 0; v >>= 7) {
            chunk.insert(chunk.begin(), static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
        }
        content.insert(content.end(), chunk.begin(), chunk.end());
    };
    // The first two arcs share one number: 1.2 becomes 42, or 2A. Thus 1.2.840 encodes as 06 03 2A
    // 86 48.
    base128(arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) {
        base128(arcs[i]);
    }
    return tlv(0x06, content);
}

Bytes utf8(const std::string& text) {
    return tlv(0x0C, Bytes(text.begin(), text.end()));
}
Bytes printable(const std::string& text) {
    return tlv(0x13, Bytes(text.begin(), text.end()));
}
Bytes octets(const Bytes& value) {
    return tlv(0x04, value);
}

Bytes bits(const Bytes& value) {
    // The leading 00 is part of the content and counts in the length; it gives the number of
    // unused bits in the last byte.
    Bytes content{0x00};
    content.insert(content.end(), value.begin(), value.end());
    return tlv(0x03, content);
}

Bytes sequence(const std::vector<Bytes>& components) {
    Bytes content;
    for (const Bytes& c : components) {
        content.insert(content.end(), c.begin(), c.end());
    }
    return tlv(0x30, content);
}

Bytes setOf(std::vector<Bytes> components) {
    // Compares whole encodings byte by byte as unsigned values, so the same set gives the same
    // bytes whatever order the caller used. The parameter is a copy, which leaves the caller's
    // vector unsorted. Duplicates are kept.
    std::sort(components.begin(), components.end());
    Bytes content;
    for (const Bytes& c : components) {
        content.insert(content.end(), c.begin(), c.end());
    }
    return tlv(0x31, content);
}

}  // namespace kaveli::vcard::der
