#pragma once
// BER-TLV as ISO/IEC 8825-1 and ISO/IEC 7816-4 lay it out: one reader over a
// byte span and one writer. Every unit that walks or builds tag-length-value
// data (data groups, the DER decoder, the length codec, EF.COM, secure
// messaging, PACE, Chip Authentication) goes through here, so bounds are
// checked in one place.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "transport/Bytes.h"
#include "transport/CardException.h"

namespace kaveli::lds {

/// Why an element could not be read.
enum class TlvFault : std::uint8_t {
    MissingTag,        ///< the data ends where a tag should start
    TruncatedTag,      ///< the data ends inside a multi-byte tag
    TagTooLong,        ///< a tag of more than TLV_MAX_TAG_SIZE bytes
    MissingLength,     ///< the data ends where a length field should start
    IndefiniteLength,  ///< the length byte 80 (indefinite form)
    LengthTooLong,     ///< 8N with N above the reader's limit of length bytes
    TruncatedLength,   ///< the data ends inside the length field
    ValueTooLong,      ///< the declared length reaches past the end of the data
    TooDeep,           ///< a nested walk went deeper than its limit
};

/// Error of the BER-TLV reader. The message of a length fault is the length
/// codec's ("Cannot decode the asn1 length from this field: " and the hex of
/// the data from the field on), so its façades can pass it on unchanged.
class BerTlvException : public CardException {
  public:
    BerTlvException(TlvFault fault, std::size_t offset, std::size_t declared,
                    const std::string& message)
        : CardException(message), fault_(fault), offset_(offset), declared_(declared) {}

    TlvFault fault() const { return fault_; }
    /// Offset in the reader's data of the field at fault: the tag, the length
    /// field or, for ValueTooLong, the first value byte.
    std::size_t offset() const { return offset_; }
    /// The declared length (ValueTooLong) or the number of length bytes
    /// announced (LengthTooLong); 0 otherwise.
    std::size_t declared() const { return declared_; }

  private:
    TlvFault fault_;
    std::size_t offset_;
    std::size_t declared_;
};

/// Most bytes a tag may take, its first byte included (tag numbers below 2^21;
/// ISO/IEC 7816-4 itself uses at most three).
inline constexpr std::size_t TLV_MAX_TAG_SIZE = 4;
/// Length bytes after 81..8N that the LDS length codec reads: 81 and 82.
inline constexpr std::size_t TLV_LENGTH_BYTES_LDS = 2;
/// Length bytes after 81..8N read by default: up to 84.
inline constexpr std::size_t TLV_LENGTH_BYTES_MAX = 4;

/// The class bits of a tag's first byte.
enum class TlvClass : std::uint8_t {
    Universal = 0,
    Application = 1,
    ContextSpecific = 2,
    Private = 3
};

/// One element as it stands in the data; the spans point into the reader's data.
struct TlvElement {
    ByteSpan tag;      ///< the tag bytes
    ByteSpan value;    ///< the value bytes
    ByteSpan encoded;  ///< tag, length field and value
    std::size_t offset = 0;

    TlvClass tagClass() const { return static_cast<TlvClass>(tag[0] >> 6); }
    bool constructed() const { return (tag[0] & 0x20) != 0; }
    /// The tag number: the low five bits, or the base-128 digits that follow.
    std::uint32_t tagNumber() const;
    /// The tag bytes read as one big-endian number: 0x86, 0x7F49.
    std::uint32_t tagCode() const;
    /// Upper-case hex text of the tag bytes: "86", "7F49".
    std::string tagText() const;
    /// The elements inside the value, read with the same length limit.
    std::vector<TlvElement> children(std::size_t maxLengthBytes = TLV_LENGTH_BYTES_MAX) const;
};

/// Reads elements one after another from a byte span. Nothing is read past
/// the span's end: every fault is a BerTlvException, and a failed read leaves
/// the position where it was.
class TlvReader {
  public:
    explicit TlvReader(ByteSpan data, std::size_t maxLengthBytes = TLV_LENGTH_BYTES_MAX);

    ByteSpan data() const { return data_; }
    std::size_t position() const { return position_; }
    /// Moves to `position` (at most the data's size).
    void seek(std::size_t position);
    std::size_t remaining() const { return data_.size() - position_; }
    bool atEnd() const { return position_ >= data_.size(); }

    /// The tag at the position (BER: a first byte whose five low bits are all
    /// set is followed by bytes up to one without bit 8); moves past it.
    ByteSpan readTag();
    /// The value of the length field at the position; moves past the field.
    /// The value is not checked against the data.
    std::size_t readLength();
    /// A length field and that many value bytes, which must lie in the data.
    ByteSpan readValue();
    /// The next element: tag, length, value within the data.
    TlvElement next();
    /// Every element from the position to the end of the data.
    std::vector<TlvElement> rest();

  private:
    [[noreturn]] void fail(TlvFault fault, std::size_t offset, std::size_t declared = 0) const;

    ByteSpan data_;
    std::size_t position_ = 0;
    std::size_t maxLengthBytes_;
};

/// The elements of `data`, which must consist of whole elements.
std::vector<TlvElement> tlvElements(ByteSpan data,
                                    std::size_t maxLengthBytes = TLV_LENGTH_BYTES_MAX);

/// Find by path: the first element tagged path[0] among the elements of
/// `data`, then the first tagged path[1] inside its value, and so on (tags as
/// tagCode gives them). No value when a step finds nothing; a fault met on
/// the way throws. Elements after a match are not read.
std::optional<TlvElement> tlvFind(ByteSpan data, std::initializer_list<std::uint32_t> path,
                                  std::size_t maxLengthBytes = TLV_LENGTH_BYTES_MAX);

/// Nested walk: calls visit(element, depth) for every element of `data` in
/// document order, descending into the value of each constructed element.
/// Nesting deeper than `maxDepth` is a BerTlvException.
void tlvWalk(ByteSpan data, const std::function<void(const TlvElement&, std::size_t)>& visit,
             std::size_t maxDepth, std::size_t maxLengthBytes = TLV_LENGTH_BYTES_MAX);

// ------------------------------------------------------------------ writer

/// The shortest definite length field for n: one byte below 128, otherwise
/// 81..88 and the big-endian value (DER's rule; no upper bound).
Bytes berLength(std::size_t n);
/// The bytes of a tag code: 0x86 -> 86, 0x7F49 -> 7F 49 (0 -> 00).
Bytes berTag(std::uint32_t code);
/// Tag, shortest length, value.
Bytes tlv(std::uint32_t tag, ByteSpan value);
/// Tag, shortest length, then the parts one after another (a constructed value).
Bytes tlv(std::uint32_t tag, std::initializer_list<ByteSpan> parts);

}  // namespace kaveli::lds
