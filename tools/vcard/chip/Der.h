#pragma once
// A small DER writer: just what the chip's files need (ICAO 9303-10 LDS,
// BSI TR-03110 SecurityInfos). Builds whole encodings bottom-up.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace kaveli::vcard::der {

using Bytes = std::vector<std::uint8_t>;

/// Length octets in short or long form.
Bytes length(std::size_t n);
/// Tag (one or two bytes, as written), length and content.
Bytes tlv(std::uint32_t tag, const Bytes& content);
Bytes concat(std::initializer_list<Bytes> parts);

Bytes integer(long value);
/// A non-negative integer from big-endian magnitude bytes (adds 00 when the top bit is set).
Bytes unsignedInteger(const Bytes& magnitude);
/// Dotted-decimal text to an OBJECT IDENTIFIER encoding.
Bytes oid(const std::string& dotted);
Bytes utf8(const std::string& text);
Bytes printable(const std::string& text);
Bytes octets(const Bytes& value);
/// BIT STRING with no unused bits.
Bytes bits(const Bytes& value);
Bytes sequence(const std::vector<Bytes>& components);
/// SET OF in DER order: components sorted by their encodings.
Bytes setOf(std::vector<Bytes> components);

}  // namespace kaveli::vcard::der
