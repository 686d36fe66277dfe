/*
 * Reads and writes tag-length-value data over borrowed bytes. TlvReader is a cursor: readTag and
 * readLength check the bounds and advance it, readValue and next build on them, and faults leave
 * through fail. Search and walk open a new reader on the value of each element they enter.
 * Elements hold spans and copy nothing, so the data must outlive them. The writer needs the size
 * of a value before its header, so nested structures are built from the inside out.
 */
#include "lds/BerTlv.h"

#include "transport/Hex.h"

namespace kaveli::lds {

// ---------------------------------------------------------------- elements

std::uint32_t TlvElement::tagNumber() const {
    // Low five bits all set mean that the number follows in groups of seven bits: 7F 49 gives 0x49
    // = 73, and 7F 81 01 gives (1 << 7) | 1 = 129.
    if ((tag[0] & 0x1F) != 0x1F) return tag[0] & 0x1F;
    std::uint32_t number = 0;
    for (std::size_t i = 1; i < tag.size(); ++i) number = (number << 7) | (tag[i] & 0x7F);
    return number;
}

std::uint32_t TlvElement::tagCode() const {
    std::uint32_t code = 0;
    // A tag from readTag has at most TLV_MAX_TAG_SIZE = 4 bytes, which just fills the 32 bits.
    for (const std::uint8_t b : tag) code = (code << 8) | b;
    return code;
}

std::string TlvElement::tagText() const {
    return binToHexRep(tag);
}

std::vector<TlvElement> TlvElement::children(std::size_t maxLengthBytes) const {
    return tlvElements(value, maxLengthBytes);
}

// ------------------------------------------------------------------ reader

TlvReader::TlvReader(ByteSpan data, std::size_t maxLengthBytes)
    : data_(data), maxLengthBytes_(maxLengthBytes) {}

void TlvReader::seek(std::size_t position) {
    // Clamping keeps position_ within the data, so the subtraction in remaining() cannot wrap.
    position_ = position < data_.size() ? position : data_.size();
}

void TlvReader::fail(TlvFault fault, std::size_t offset, std::size_t declared) const {
    std::string message;
    switch (fault) {
        case TlvFault::MissingTag:
            message = "The data ends where a tag was expected";
            break;
        case TlvFault::TruncatedTag:
            message = "The data ends inside the tag " + binToHexRep(data_.subspan(offset));
            break;
        case TlvFault::TagTooLong:
            message = "The tag " + binToHexRep(data_.subspan(offset, TLV_MAX_TAG_SIZE)) +
                      "... is longer than " + std::to_string(TLV_MAX_TAG_SIZE) + " bytes";
            break;
        case TlvFault::MissingLength:
            message = "The data ends where a length field was expected";
            break;
        case TlvFault::IndefiniteLength:
        case TlvFault::LengthTooLong:
        case TlvFault::TruncatedLength:
            message = "Cannot decode the asn1 length from this field: " +
                      binToHexRep(data_.subspan(offset));
            break;
        case TlvFault::ValueTooLong:
            message = "The value of " + std::to_string(declared) +
                      " bytes is cut short: " + std::to_string(data_.size() - offset) +
                      " bytes remain";
            break;
        case TlvFault::TooDeep:
            break;  // raised by tlvWalk with its own text
    }
    throw BerTlvException(fault, offset, declared, message);
}

ByteSpan TlvReader::readTag() {
    const std::size_t start = position_;
    if (start >= data_.size()) fail(TlvFault::MissingTag, start);
    std::size_t end = start + 1;
    if ((data_[start] & 0x1F) == 0x1F) {
        // High tag number form: continuation bytes carry bit 8.
        do {
            // The end of the data is tested before the size limit, so a tag that stops after four
            // bytes with bit 8 still set is a TruncatedTag. TagTooLong needs a fifth byte to be
            // present.
            if (end >= data_.size()) fail(TlvFault::TruncatedTag, start);
            if (end - start >= TLV_MAX_TAG_SIZE) fail(TlvFault::TagTooLong, start);
        } while (data_[end++] & 0x80);
    }
    // The position moves only once the tag is complete, which leaves it unchanged after a fault.
    position_ = end;
    return data_.subspan(start, end - start);
}

std::size_t TlvReader::readLength() {
    const std::size_t start = position_;
    if (start >= data_.size()) fail(TlvFault::MissingLength, start);
    const std::uint8_t first = data_[start];
    if (first < 0x80) {
        position_ = start + 1;
        return first;
    }
    if (first == 0x80) fail(TlvFault::IndefiniteLength, start);
    const std::size_t count = first & 0x7F;
    // The limit is tested before the bytes are counted, so a field that is both too long and cut
    // short reports LengthTooLong.
    if (count > maxLengthBytes_) fail(TlvFault::LengthTooLong, start, count);
    if (count > data_.size() - start - 1) fail(TlvFault::TruncatedLength, start);
    std::size_t length = 0;
    // For 82 01 02 the count is 2, the length becomes 0x0102 = 258 and the position moves on by
    // three. Longer forms than needed, such as 81 05, are accepted too.
    for (std::size_t i = 1; i <= count; ++i) length = (length << 8) | data_[start + i];
    position_ = start + 1 + count;
    return length;
}

ByteSpan TlvReader::readValue() {
    const std::size_t start = position_;
    const std::size_t length = readLength();
    // Comparing with remaining() avoids adding a declared length to the position, a sum that could
    // overflow.
    if (length > remaining()) {
        const std::size_t valueStart = position_;
        // readLength has already moved past the field, so the position is put back; the fault
        // still carries the offset of the first value byte.
        position_ = start;
        fail(TlvFault::ValueTooLong, valueStart, length);
    }
    const ByteSpan value = data_.subspan(position_, length);
    position_ += length;
    return value;
}

TlvElement TlvReader::next() {
    const std::size_t start = position_;
    TlvElement element;
    try {
        element.tag = readTag();
        element.value = readValue();
    } catch (const BerTlvException&) {
        // The tag may have been read before the value failed, so going back to the start makes the
        // element count as unread.
        position_ = start;
        throw;
    }
    element.offset = start;
    element.encoded = data_.subspan(start, position_ - start);
    return element;
}

// A fault in a later element throws and drops those already collected: the caller gets the whole
// list or none.
std::vector<TlvElement> TlvReader::rest() {
    std::vector<TlvElement> out;
    while (!atEnd()) out.push_back(next());
    return out;
}

std::vector<TlvElement> tlvElements(ByteSpan data, std::size_t maxLengthBytes) {
    return TlvReader(data, maxLengthBytes).rest();
}

// Only the first match at each step is entered. If it lacks the next tag the result is empty, even
// when a later sibling with the same tag has it. An empty path finds nothing.
std::optional<TlvElement> tlvFind(ByteSpan data, std::initializer_list<std::uint32_t> path,
                                  std::size_t maxLengthBytes) {
    std::optional<TlvElement> found;
    ByteSpan scope = data;
    for (const std::uint32_t tag : path) {
        // `scope` is a span into the data, not into `found`, so it stays valid after the reset.
        found.reset();
        TlvReader reader(scope, maxLengthBytes);
        while (!reader.atEnd()) {
            TlvElement e = reader.next();
            if (e.tagCode() == tag) {
                found = e;
                break;
            }
        }
        if (!found) return std::nullopt;
        scope = found->value;
    }
    return found;
}

namespace {

// Depth starts at 0 and an element is visited before its children. With maxDepth 1, a constructed
// element at depth 1 is still visited and then raises TooDeep, even if it is empty. The offset in
// that exception counts from the start of the enclosing value.
void walk(ByteSpan data, const std::function<void(const TlvElement&, std::size_t)>& visit,
          std::size_t depth, std::size_t maxDepth, std::size_t maxLengthBytes) {
    TlvReader reader(data, maxLengthBytes);
    while (!reader.atEnd()) {
        const TlvElement e = reader.next();
        visit(e, depth);
        if (!e.constructed()) continue;
        if (depth >= maxDepth) {
            throw BerTlvException(
                TlvFault::TooDeep, e.offset, 0,
                "TLV nesting deeper than " + std::to_string(maxDepth) + " levels");
        }
        walk(e.value, visit, depth + 1, maxDepth, maxLengthBytes);
    }
}

}  // namespace

void tlvWalk(ByteSpan data, const std::function<void(const TlvElement&, std::size_t)>& visit,
             std::size_t maxDepth, std::size_t maxLengthBytes) {
    walk(data, visit, 0, maxDepth, maxLengthBytes);
}

// ------------------------------------------------------------------ writer

Bytes berLength(std::size_t n) {
    if (n < 0x80) return {static_cast<std::uint8_t>(n)};
    Bytes out;
    // The low byte comes out first and each further one goes in front: 300 = 0x012C yields 2C,
    // then 01 2C, and the count byte makes it 82 01 2C.
    for (std::size_t rest = n; rest != 0; rest >>= 8) {
        out.insert(out.begin(), static_cast<std::uint8_t>(rest & 0xFF));
    }
    out.insert(out.begin(), static_cast<std::uint8_t>(0x80 | out.size()));
    return out;
}

Bytes berTag(std::uint32_t code) {
    Bytes out;
    // The body runs at least once, so code 0 still gives one byte.
    do {
        out.insert(out.begin(), static_cast<std::uint8_t>(code & 0xFF));
        code >>= 8;
    } while (code != 0);
    return out;
}

Bytes tlv(std::uint32_t tag, ByteSpan value) {
    return tlv(tag, {value});
}

Bytes tlv(std::uint32_t tag, std::initializer_list<ByteSpan> parts) {
    std::size_t size = 0;
    for (const ByteSpan part : parts) size += part.size();
    Bytes out = berTag(tag);
    const Bytes length = berLength(size);
    out.reserve(out.size() + length.size() + size);
    out.insert(out.end(), length.begin(), length.end());
    for (const ByteSpan part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace kaveli::lds
