#pragma once
// A small codec for simple tag-length-value strings held as hex text: tags
// from a dictionary, one-byte lengths, values kept as hex text. PACE uses it
// to split the last General Authenticate answer into 86, 87 and 88.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "transport/CardException.h"

namespace kaveli::access {

/// Errors of the TLV codec; what() is the message. (The LDS walker's error is
/// lds::TLVParserException; the two units keep distinct names.)
class TLVException : public CardException {
  public:
    using CardException::CardException;
};

/// Tag text to value (or name) text, in insertion order.
class TlvMap {
  public:
    using Entry = std::pair<std::string, std::string>;

    TlvMap() = default;
    TlvMap(std::initializer_list<Entry> entries);

    /// Sets the value; a known tag keeps its first place.
    void set(const std::string& tag, std::string value);
    /// The value of a tag, nullptr when absent.
    const std::string* find(const std::string& tag) const;
    bool contains(const std::string& tag) const { return find(tag) != nullptr; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    friend bool operator==(const TlvMap&, const TlvMap&) = default;

  private:
    std::vector<Entry> entries_;
};

/// The EMV tag dictionary (144 entries, upper-case tag text to name).
const TlvMap& emv_tags();

/// The number in upper-case hex with an even number of digits (12 -> "0C",
/// 256 -> "0100"); a negative number throws TLVException.
std::string hexify(long long number);

class TLV {
  public:
    /// The default dictionary emv_tags.
    TLV();
    /// Each tag is its own name; an empty list means emv_tags.
    explicit TLV(const std::vector<std::string>& tags);
    /// The map is the tag-to-name dictionary; an empty map means emv_tags.
    explicit TLV(TlvMap tags);

    /// Splits hex text into tag -> value. Throws TLVException with
    /// "Unknown tag found: ...", "Parse error: tag ... has incorrect data
    /// length" or "Parse error: tag ... declared data of length N, but actual
    /// data length is M".
    TlvMap parse(const std::string& text);
    /// Tag, hexify(length), value for each entry; an empty value stops.
    std::string build(const TlvMap& values);
    /// One readable line per entry, with names from the dictionary and the
    /// TVR breakdown after tag "95".
    std::string dump(const TlvMap& values, const std::string& left_indent = "",
                     std::size_t desc_column_width = 48) const;

    const TlvMap& tags() const { return tags_; }
    const std::string& tlv_string() const { return tlv_string_; }
    /// Distinct tag text lengths (2 or 4 digits), ascending.
    const std::vector<std::size_t>& tag_lengths() const { return tag_lengths_; }

  private:
    void computeTagLengths();
    std::string tvrBreakdown(const std::string& value, const std::string& indent) const;

    TlvMap tags_;
    std::string tlv_string_;
    std::vector<std::size_t> tag_lengths_;
};

}  // namespace kaveli::access
