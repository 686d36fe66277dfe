#pragma once
// Schema-less DER decoding into one generic value type (ITU-T X.690).
//
// A constructed universal value (SEQUENCE, SET) becomes a record when its
// components carry at least two different tags, and a collection otherwise
// (SEQUENCE OF / SET OF, or empty). A constructed application, context-specific
// or private value is taken as an explicit tag: the result is the first value
// inside it. Primitive values come out typed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "lds/BerTlv.h"
#include "transport/Bytes.h"
#include "transport/CardException.h"

namespace kaveli::lds {

/// Malformed, truncated or unsupported DER input, or a value used as the wrong kind.
class DerException : public CardException {
  public:
    using CardException::CardException;
};

using DerTagClass = TlvClass;

/// The identifier octets of an encoding: class, primitive/constructed, tag number.
struct DerTag {
    DerTagClass tagClass = DerTagClass::Universal;
    bool constructed = false;
    std::uint32_t number = 0;

    bool operator==(const DerTag&) const = default;
    /// Universal tag numbers used by the decoder and its callers.
    static constexpr std::uint32_t BOOLEAN = 1, INTEGER = 2, BIT_STRING = 3, OCTET_STRING = 4,
                                   NULL_ = 5, OBJECT_IDENTIFIER = 6, SEQUENCE = 16, SET = 17;
};

class DerValue;

/// A constructed value whose components carry different tags; components by position.
struct DerRecord {
    std::vector<DerValue> fields;
    bool operator==(const DerRecord& other) const;
};

/// A constructed value whose components all carry one tag (or none).
struct DerCollection {
    std::vector<DerValue> items;
    bool operator==(const DerCollection& other) const;
};

/// An INTEGER (or ENUMERATED) of any size: minimal big-endian two's complement bytes.
struct DerInteger {
    Bytes bytes;

    bool operator==(const DerInteger&) const = default;
    /// The value as int64; a DerException when it does not fit.
    std::int64_t toInt64() const;
    /// The value in decimal digits, with a leading '-' when negative. An
    /// INTEGER of more than 4096 bytes (no key or count is that long; a
    /// hostile file can be) is a DerException rather than a slow conversion.
    std::string toDecimal() const;
    /// Minimal encoding of a machine integer (handy for building values).
    static DerInteger fromInt64(std::int64_t value);
};

/// An OBJECT IDENTIFIER as dotted-decimal text, e.g. "2.23.136.1.1.1".
struct DerObjectIdentifier {
    std::string dotted;
    bool operator==(const DerObjectIdentifier&) const = default;
};

/// A character string, converted from its ASN.1 character set to UTF-8.
struct DerText {
    std::string utf8;
    bool operator==(const DerText&) const = default;
};

/// The content of an OCTET STRING, of a BIT STRING (without its unused-bits
/// byte) or of a primitive value of a type the decoder does not interpret.
struct DerBytes {
    Bytes bytes;
    bool operator==(const DerBytes&) const = default;
};

struct DerBoolean {
    bool value = false;
    bool operator==(const DerBoolean&) const = default;
};

struct DerNull {
    bool operator==(const DerNull&) const = default;
};

/// One decoded value: its content, its own tag and its own encoding (tag,
/// length, value). A value that was found inside explicit tags also keeps
/// those tags (outermost first) and the encoding that included them.
/// Equality compares content only, recursively.
class DerValue {
  public:
    using Content = std::variant<DerRecord, DerCollection, DerInteger, DerObjectIdentifier, DerText,
                                 DerBytes, DerBoolean, DerNull>;

    DerValue(Content content, DerTag tag, Bytes raw);

    const Content& content() const { return content_; }
    /// The tag of the value itself (inside any explicit tags).
    const DerTag& tag() const { return tag_; }
    /// The tag as it stands in the enclosing encoding: the outermost explicit tag, if any.
    const DerTag& encodedTag() const {
        return explicitTags_.empty() ? tag_ : explicitTags_.front();
    }
    /// The explicit tags peeled off to reach this value, outermost first.
    const std::vector<DerTag>& explicitTags() const { return explicitTags_; }
    /// The value's own encoding (tag, length, content).
    const Bytes& raw() const { return raw_; }
    /// The encoding as it stands in the input, explicit tags included.
    const Bytes& encoded() const { return explicitTags_.empty() ? raw_ : encoded_; }

    bool isRecord() const { return std::holds_alternative<DerRecord>(content_); }
    bool isCollection() const { return std::holds_alternative<DerCollection>(content_); }
    /// A record or a collection.
    bool isConstructed() const { return isRecord() || isCollection(); }
    bool isInteger() const { return std::holds_alternative<DerInteger>(content_); }
    bool isObjectIdentifier() const {
        return std::holds_alternative<DerObjectIdentifier>(content_);
    }
    bool isText() const { return std::holds_alternative<DerText>(content_); }
    bool isBytes() const { return std::holds_alternative<DerBytes>(content_); }
    bool isBoolean() const { return std::holds_alternative<DerBoolean>(content_); }
    bool isNull() const { return std::holds_alternative<DerNull>(content_); }

    /// The components of a record or the items of a collection; DerException otherwise.
    const std::vector<DerValue>& elements() const;
    /// Accessors for one kind; each throws DerException when the value is of another kind.
    const DerInteger& integer() const;
    std::int64_t toInt64() const { return integer().toInt64(); }
    const std::string& oid() const;
    const std::string& text() const;
    const Bytes& bytes() const;
    bool boolean() const;

    /// The text used when a record field is filled: the text of a character
    /// string, the decimal digits of an integer, the dotted text of an object
    /// identifier. DerException for any other kind.
    std::string textForm() const;

    /// A short readable rendering for diagnostics and test failure output
    /// (an INTEGER too large for decimal text shows its size).
    std::string describe() const;

    bool operator==(const DerValue& other) const { return content_ == other.content_; }

  private:
    friend class DerDecoder;

    Content content_;
    DerTag tag_;
    Bytes raw_;
    std::vector<DerTag> explicitTags_;
    Bytes encoded_;
};

/// Deepest nesting of constructed values (explicit tags included) accepted by default.
inline constexpr std::size_t DER_MAX_DEPTH = 32;

/// Decodes the first value of `input`; bytes after it are ignored. Only
/// definite lengths are accepted, every length is checked against the input,
/// and nesting deeper than `maxDepth` is refused: every fault is a DerException.
DerValue decodeDer(ByteSpan input, std::size_t maxDepth = DER_MAX_DEPTH);

/// Position name of the component at `index` of a record: "field-0", "field-1", ...
std::string derFieldName(std::size_t index);

}  // namespace kaveli::lds
