/*
 * Turns DER bytes into a tree of typed values and gives those values back as numbers, text or
 * diagnostics. decodeDer takes one element from a TlvReader and hands it to a recursive decoder,
 * which converts primitive contents by universal tag number and opens constructed ones with a new
 * reader over their value. Constructed tags of the other classes are peeled off and remembered on
 * the value inside them. Values own copies of their encoding, so the result does not depend on the
 * input buffer. Reader faults are rethrown as DerException, with offsets counted from the start of
 * the whole input.
 */
#include "lds/Der.h"

#include <limits>

#include "lds/BerTlv.h"
#include "transport/Hex.h"
#include "transport/Utf8.h"

namespace kaveli::lds {

// Defined here because comparing the vectors needs DerValue complete, which it is not yet where
// the header declares this struct.
bool DerRecord::operator==(const DerRecord& other) const {
    return fields == other.fields;
}
bool DerCollection::operator==(const DerCollection& other) const {
    return items == other.items;
}

// ---------------------------------------------------------------- integers

std::int64_t DerInteger::toInt64() const {
    if (bytes.empty()) throw DerException("Empty INTEGER");
    // Counts bytes as stored: a hand-built value with redundant sign bytes is refused even if its
    // number would fit. Decoded integers are already minimal.
    if (bytes.size() > 8)
        throw DerException("INTEGER too large for 64 bits: " + binToHexRep(bytes));
    // Sign-extend from the first byte, then shift the rest in.
    std::uint64_t value = (bytes[0] & 0x80) ? ~std::uint64_t{0} : 0;
    // FF 7F starts from all ones and ends as -129; 00 80 starts from zero and ends as 128.
    for (auto b : bytes) value = (value << 8) | b;
    return static_cast<std::int64_t>(value);
}

namespace {

// The largest INTEGER given as decimal text: far above any key, serial number
// or count, and small enough that no hostile file makes the conversion slow
// (a card's file reaches 32 KiB).
constexpr std::size_t kMaxDecimalBytes = 4096;
// The largest power of ten below 2^32, so each remainder and each quotient fits a 32-bit limb.
constexpr std::uint32_t kNineDigits = 1000000000;

// The bytes without the leading bytes that only repeat the sign.
Bytes minimalInteger(ByteSpan in) {
    // A leading 00 or FF is dropped only while the next byte shows the same sign: 00 00 80 becomes
    // 00 80 (128), not 80, which would read as -128. The last byte stays, so zero remains 00, and
    // empty input comes back empty.
    std::size_t start = 0;
    while (start + 1 < in.size() && ((in[start] == 0x00 && !(in[start + 1] & 0x80)) ||
                                     (in[start] == 0xFF && (in[start + 1] & 0x80)))) {
        ++start;
    }
    return Bytes(in.begin() + static_cast<std::ptrdiff_t>(start), in.end());
}
}  // namespace

std::string DerInteger::toDecimal() const {
    if (bytes.empty()) throw DerException("Empty INTEGER");
    if (bytes.size() > kMaxDecimalBytes) {
        throw DerException("INTEGER of " + std::to_string(bytes.size()) +
                           " bytes is too large for decimal text");
    }
    const bool negative = (bytes[0] & 0x80) != 0;
    // Magnitude as big-endian 32-bit limbs: the sign extended to fill the
    // first limb, then two's complement negation for negative values.
    Bytes magnitude((4 - bytes.size() % 4) % 4, negative ? 0xFF : 0x00);
    magnitude.insert(magnitude.end(), bytes.begin(), bytes.end());
    // Invert, then add one; the carry moves on only while a byte wraps to 00. FF 7F, padded to FF
    // FF FF 7F, inverts to 00 00 00 80 and ends as 00 00 00 81, the magnitude of -129.
    if (negative) {
        for (auto& b : magnitude) b = static_cast<std::uint8_t>(~b);
        for (auto it = magnitude.rbegin(); it != magnitude.rend(); ++it) {
            if (++*it != 0) break;
        }
    }
    std::vector<std::uint32_t> limbs(magnitude.size() / 4);
    for (std::size_t i = 0; i < limbs.size(); ++i) {
        for (std::size_t k = 0; k < 4; ++k) limbs[i] = (limbs[i] << 8) | magnitude[4 * i + k];
    }
    // Repeated division by 10^9 gives nine digits per pass, least significant first.
    std::vector<std::uint32_t> groups;
    // Index of the first non-zero limb. Moving it past zeros shortens later passes and ends the
    // loop once the quotient is zero; the value 0 never enters the loop and leaves groups empty.
    std::size_t top = 0;
    while (top < limbs.size() && limbs[top] == 0) ++top;
    while (top < limbs.size()) {
        std::uint64_t remainder = 0;
        for (std::size_t i = top; i < limbs.size(); ++i) {
            // For 2^32 the limbs are 1 and 0. The first gives quotient 0, remainder 1; the second
            // divides 4294967296, giving 4 and the group 294967296. The next pass turns the 4 into
            // the top group.
            const std::uint64_t current = (remainder << 32) | limbs[i];
            limbs[i] = static_cast<std::uint32_t>(current / kNineDigits);
            remainder = current % kNineDigits;
        }
        groups.push_back(static_cast<std::uint32_t>(remainder));
        while (top < limbs.size() && limbs[top] == 0) ++top;
    }
    std::string digits = negative ? "-" : "";
    digits += groups.empty() ? "0" : std::to_string(groups.back());
    // Only the top group goes without padding; the lower ones need their leading zeros. Groups 5
    // and 1, least significant first, give 1000000005 and not 15.
    for (std::size_t i = groups.size(); i-- > 1;) {
        const std::string group = std::to_string(groups[i - 1]);
        digits.append(9 - group.size(), '0').append(group);
    }
    return digits;
}

// Writes all eight bytes from the low end, then trims them: 128 ends as 00 80 and -1 as FF.
DerInteger DerInteger::fromInt64(std::int64_t value) {
    Bytes out(8);
    auto u = static_cast<std::uint64_t>(value);
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u & 0xFF);
        u >>= 8;
    }
    return DerInteger{minimalInteger(out)};
}

// ---------------------------------------------------------------- values

DerValue::DerValue(Content content, DerTag tag, Bytes raw)
    : content_(std::move(content)), tag_(tag), raw_(std::move(raw)) {}

namespace {
const char* kindName(const DerValue::Content& c) {
    // Indexed by the variant's alternative, so the names must stay in the order of
    // DerValue::Content.
    static constexpr const char* names[] = {"record", "collection", "integer", "object identifier",
                                            "text",   "bytes",      "boolean", "null"};
    return names[c.index()];
}

// The accessors end in this call with no return after it; [[noreturn]] is what makes that valid to
// the compiler.
[[noreturn]] void wrongKind(const DerValue::Content& c, const char* wanted) {
    throw DerException(std::string("DER value is a ") + kindName(c) + ", not " + wanted);
}
}  // namespace

const std::vector<DerValue>& DerValue::elements() const {
    if (const auto* r = std::get_if<DerRecord>(&content_)) return r->fields;
    if (const auto* c = std::get_if<DerCollection>(&content_)) return c->items;
    wrongKind(content_, "a constructed value");
}

const DerInteger& DerValue::integer() const {
    if (const auto* v = std::get_if<DerInteger>(&content_)) return *v;
    wrongKind(content_, "an integer");
}

const std::string& DerValue::oid() const {
    if (const auto* v = std::get_if<DerObjectIdentifier>(&content_)) return v->dotted;
    wrongKind(content_, "an object identifier");
}

const std::string& DerValue::text() const {
    if (const auto* v = std::get_if<DerText>(&content_)) return v->utf8;
    wrongKind(content_, "a text");
}

const Bytes& DerValue::bytes() const {
    if (const auto* v = std::get_if<DerBytes>(&content_)) return v->bytes;
    wrongKind(content_, "a byte string");
}

bool DerValue::boolean() const {
    if (const auto* v = std::get_if<DerBoolean>(&content_)) return v->value;
    wrongKind(content_, "a boolean");
}

std::string DerValue::textForm() const {
    if (const auto* t = std::get_if<DerText>(&content_)) return t->utf8;
    if (const auto* i = std::get_if<DerInteger>(&content_)) return i->toDecimal();
    if (const auto* o = std::get_if<DerObjectIdentifier>(&content_)) return o->dotted;
    wrongKind(content_, "a text or a number");
}

std::string DerValue::describe() const {
    struct Visitor {
        std::string operator()(const DerRecord& r) const { return list("record", r.fields); }
        std::string operator()(const DerCollection& c) const { return list("collection", c.items); }
        std::string operator()(const DerInteger& i) const {
            // Tested first because toDecimal throws above this size, which would cost the caller
            // the whole rendering.
            if (i.bytes.size() > kMaxDecimalBytes) {
                return "integer of " + std::to_string(i.bytes.size()) + " bytes";
            }
            return i.toDecimal();
        }
        std::string operator()(const DerObjectIdentifier& o) const { return "oid " + o.dotted; }
        std::string operator()(const DerText& t) const { return "'" + t.utf8 + "'"; }
        std::string operator()(const DerBytes& b) const {
            return "h'" + binToHexRep(b.bytes) + "'";
        }
        std::string operator()(const DerBoolean& b) const { return b.value ? "true" : "false"; }
        std::string operator()(const DerNull&) const { return "null"; }
        static std::string list(const char* name, const std::vector<DerValue>& values) {
            std::string out = std::string(name) + "(";
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (i) out += ", ";
                // Recursion goes as deep as the value tree; for decoded values the decoder's depth
                // limit bounds it.
                out += values[i].describe();
            }
            return out + ")";
        }
    };
    return std::visit(Visitor{}, content_);
}

std::string derFieldName(std::size_t index) {
    return "field-" + std::to_string(index);
}

// ---------------------------------------------------------------- decoder

namespace {

std::string decodeBmp(ByteSpan in) {
    if (in.size() % 2) throw DerException("BMPString of odd length " + std::to_string(in.size()));
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 2) {
        std::uint32_t unit = (static_cast<std::uint32_t>(in[i]) << 8) | in[i + 1];
        // Surrogate pairs do not belong in a BMPString, but decode them rather than lose text.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < in.size()) {
            const std::uint32_t low = (static_cast<std::uint32_t>(in[i + 2]) << 8) | in[i + 3];
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // In hex, D83D DE00 becomes 10000 + (3D << 10) + 200 = 1F600. The extra step of 2
                // skips the low half, which the loop would otherwise emit as a character of its
                // own.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        appendUtf8(out, unit);
    }
    return out;
}

std::string decodeUniversal(ByteSpan in) {
    if (in.size() % 4) {
        throw DerException("UniversalString length not a multiple of 4: " +
                           std::to_string(in.size()));
    }
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const std::uint32_t cp = (static_cast<std::uint32_t>(in[i]) << 24) |
                                 (static_cast<std::uint32_t>(in[i + 1]) << 16) |
                                 (static_cast<std::uint32_t>(in[i + 2]) << 8) | in[i + 3];
        appendUtf8(out, cp);
    }
    return out;
}

std::string decodeLatin1(ByteSpan in) {
    std::string out;
    out.reserve(in.size());
    // Each byte is taken as the code point of the same number, E9 as U+00E9, whichever single-byte
    // string type it came from.
    for (auto b : in) appendUtf8(out, b);
    return out;
}

std::string decodeOid(ByteSpan in) {
    if (in.empty()) throw DerException("Empty OBJECT IDENTIFIER");
    std::string out;
    std::uint64_t arc = 0;
    bool first = true;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Checked before the shift: above this bound, seven more bits would push the top bits out
        // and silently give a wrong arc.
        if (arc > (std::numeric_limits<std::uint64_t>::max() >> 7)) {
            throw DerException("OBJECT IDENTIFIER arc too large: " + binToHexRep(in));
        }
        // Seven bits per byte, with the high bit set while the arc continues: 88 37 gives 8 * 128
        // + 55 = 1079.
        arc = (arc << 7) | (in[i] & 0x7F);
        if (in[i] & 0x80) continue;
        if (first) {
            // The first subidentifier packs the first two arcs (X.690 8.19.4).
            const std::uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
            // Under 0 and 1 the second arc stays below 40, so everything from 80 up belongs to 2:
            // 2A is 42 and gives 1.2, while 1079 gives 2.999.
            out = std::to_string(top) + "." + std::to_string(arc - top * 40);
            first = false;
        } else {
            out += "." + std::to_string(arc);
        }
        arc = 0;
    }
    // An arc still open here was never added to the text; returning would pass off a shortened
    // identifier as complete.
    if (in.back() & 0x80) throw DerException("Truncated OBJECT IDENTIFIER: " + binToHexRep(in));
    return out;
}

bool isSingleByteString(std::uint32_t number) {
    switch (number) {
        case 7:   // ObjectDescriptor
        case 18:  // NumericString
        case 19:  // PrintableString
        case 20:  // T61String
        case 21:  // VideotexString
        case 22:  // IA5String
        case 23:  // UTCTime
        case 24:  // GeneralizedTime
        case 25:  // GraphicString
        case 26:  // VisibleString
        case 27:  // GeneralString
            return true;
        default:
            return false;
    }
}

}  // namespace

class DerDecoder {
  public:
    DerDecoder(ByteSpan input, std::size_t maxDepth) : input_(input), maxDepth_(maxDepth) {}

    // The next element of `reader`, whose data lies inside the input.
    TlvElement read(TlvReader& reader) const {
        try {
            return reader.next();
        } catch (const BerTlvException& e) {
            throw DerException(describeFault(e, reader.data()));
        }
    }

    DerValue decode(const TlvElement& element, std::size_t depth) {
        const DerTag tag{element.tagClass(), element.constructed(), element.tagNumber()};
        Bytes raw(element.encoded.begin(), element.encoded.end());

        if (!tag.constructed) return DerValue(primitive(tag, element.value), tag, std::move(raw));

        // Primitives have already returned, so only constructed levels count: with a limit of 32
        // they may stand at depths 0 to 31, and a primitive at 32. This also bounds the recursion
        // on the stack.
        if (depth >= maxDepth_) {
            throw DerException("DER nesting deeper than " + std::to_string(maxDepth_) + " levels");
        }
        TlvReader inner(element.value);
        if (tag.tagClass != DerTagClass::Universal) {
            if (inner.atEnd()) {
                // An empty explicit tag has no inner value; keep it as an empty collection.
                return DerValue(DerCollection{}, tag, std::move(raw));
            }
            // Reads just the first element; bytes after it under this tag remain only in the
            // encoding kept below.
            DerValue value = decode(read(inner), depth + 1);
            // Inner levels return first, so inserting at the front puts the outermost tag first,
            // and the outermost encoding is the last to be stored in encoded_. raw_ is left alone
            // and still covers only the inner value.
            value.explicitTags_.insert(value.explicitTags_.begin(), tag);
            value.encoded_ = std::move(raw);
            return value;
        }

        std::vector<DerValue> components;
        while (!inner.atEnd()) components.push_back(decode(read(inner), depth + 1));
        bool distinctTags = false;
        for (std::size_t i = 1; i < components.size() && !distinctTags; ++i) {
            // Comparing with the first component is enough: if none differs from it, all are
            // alike. encodedTag makes [0] INTEGER and [1] INTEGER count as different. Two plain
            // INTEGERs thus form a collection, an INTEGER and an OBJECT IDENTIFIER a record.
            distinctTags = !(components[i].encodedTag() == components[0].encodedTag());
        }
        if (distinctTags) return DerValue(DerRecord{std::move(components)}, tag, std::move(raw));
        return DerValue(DerCollection{std::move(components)}, tag, std::move(raw));
    }

  private:
    // The reader's fault in DER's words, with offsets into the whole input.
    std::string describeFault(const BerTlvException& e, ByteSpan scope) const {
        // A nested reader counts from the start of its own data, so its distance from the input's
        // start is added. Both must lie in one buffer for the subtraction to be valid.
        const std::size_t base = static_cast<std::size_t>(scope.data() - input_.data());
        const std::size_t at = base + e.offset();
        const std::size_t end = base + scope.size();
        const auto truncated = [](const char* what, std::size_t pos) {
            return std::string("Truncated DER input: ") + what + " at offset " +
                   std::to_string(pos);
        };
        switch (e.fault()) {
            case TlvFault::MissingTag:
                return truncated("missing tag", at);
            case TlvFault::TruncatedTag:
                return truncated("tag number", end);
            case TlvFault::TagTooLong:
                return "DER tag number too large";
            case TlvFault::MissingLength:
                return truncated("missing length", at);
            case TlvFault::IndefiniteLength:
                return "Indefinite length is not DER";
            case TlvFault::LengthTooLong:
                return "DER length field of " + std::to_string(e.declared()) + " bytes";
            case TlvFault::TruncatedLength:
                return truncated("length field", at + 1);
            case TlvFault::ValueTooLong:
                // The bytes available end with the enclosing value, not with the whole input, as
                // an element may not outgrow its parent.
                return "DER length " + std::to_string(e.declared()) + " exceeds the " +
                       std::to_string(end - at) + " bytes available at offset " +
                       std::to_string(at);
            case TlvFault::TooDeep:
                break;
        }
        return e.what();
    }

    DerValue::Content primitive(const DerTag& tag, ByteSpan content) {
        // What such a tag number means depends on a schema, which this decoder does not have, so
        // the content stays raw.
        if (tag.tagClass != DerTagClass::Universal) return DerBytes{rawbytes(content)};
        switch (tag.number) {
            case 0:
                throw DerException(
                    "Universal tag 0 (end of contents) outside an indefinite length");
            case DerTag::BOOLEAN:
                if (content.size() != 1)
                    throw DerException("BOOLEAN of length " + std::to_string(content.size()));
                // Any non-zero byte counts as true, not just FF.
                return DerBoolean{content[0] != 0};
            case DerTag::INTEGER:
            case 10:  // ENUMERATED
                if (content.empty()) throw DerException("Empty INTEGER");
                // With padding dropped, 02 02 00 05 and 02 01 05 compare equal; raw() still shows
                // the difference.
                return DerInteger{minimalInteger(content)};
            case DerTag::BIT_STRING:
                // The first byte counts the unused bits of the last one, 0 to 7. With no byte
                // after it the count must be 0, as in 03 01 00, an empty bit string. The count is
                // left out of the content and survives only in raw().
                if (content.empty() || content[0] > 7 || (content.size() == 1 && content[0] != 0)) {
                    throw DerException("Malformed BIT STRING: " + binToHexRep(content));
                }
                return DerBytes{rawbytes(content.subspan(1))};
            case DerTag::OCTET_STRING:
                return DerBytes{rawbytes(content)};
            case DerTag::NULL_:
                if (!content.empty()) throw DerException("NULL with content");
                return DerNull{};
            case DerTag::OBJECT_IDENTIFIER:
                return DerObjectIdentifier{decodeOid(content)};
            case 12:  // UTF8String
                return DerText{sanitiseUtf8(std::string_view(
                    reinterpret_cast<const char*>(content.data()), content.size()))};
            case 28:  // UniversalString: UTF-32BE
                return DerText{decodeUniversal(content)};
            case 30:  // BMPString: UTF-16BE
                return DerText{decodeBmp(content)};
            default:
                if (isSingleByteString(tag.number)) return DerText{decodeLatin1(content)};
                return DerBytes{rawbytes(content)};
        }
    }

    ByteSpan input_;
    std::size_t maxDepth_;
};

DerValue decodeDer(ByteSpan input, std::size_t maxDepth) {
    DerDecoder decoder(input, maxDepth);
    TlvReader reader(input);
    // Fetched through the decoder's read, not reader.next(), so that a fault in the outermost
    // header becomes a DerException too.
    return decoder.decode(decoder.read(reader), 0);
}

}  // namespace kaveli::lds
