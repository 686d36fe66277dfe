#pragma once
// UTF-8 checks shared by every layer that turns card, box or client bytes
// into text for JSON answers and log lines.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kaveli {

/// One decoded character: its code point and byte length. A length of 0 marks
/// an invalid sequence (overlong, surrogate, above U+10FFFF, cut short); the
/// code point is then the lead byte.
struct Utf8Char {
    std::uint32_t codePoint;
    std::size_t length;
};

/// Decodes the character at text[i] (RFC 3629, strict). i must be < size.
Utf8Char decodeUtf8At(std::string_view text, std::size_t i);
/// True when the whole text is well-formed UTF-8.
bool isValidUtf8(std::string_view text);
/// The text with every invalid byte replaced by U+FFFD.
std::string sanitiseUtf8(std::string_view text);
/// Appends a code point; surrogates and values above U+10FFFF become U+FFFD.
void appendUtf8(std::string& out, std::uint32_t cp);

}  // namespace kaveli
