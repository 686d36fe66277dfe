#include "lds/Der.h"

#include <algorithm>
#include <limits>

#include "transport/Hex.h"
#include "transport/Utf8.h"

namespace kaveli::lds {

bool DerRecord::operator==(const DerRecord& other) const {
    return fields == other.fields;
}
bool DerCollection::operator==(const DerCollection& other) const {
    return items == other.items;
}

// ---------------------------------------------------------------- integers

std::int64_t DerInteger::toInt64() const {
    if (bytes.empty()) throw DerException("Empty INTEGER");
    if (bytes.size() > 8)
        throw DerException("INTEGER too large for 64 bits: " + binToHexRep(bytes));
    // Sign-extend from the first byte, then shift the rest in.
    std::uint64_t value = (bytes[0] & 0x80) ? ~std::uint64_t{0} : 0;
    for (auto b : bytes) value = (value << 8) | b;
    return static_cast<std::int64_t>(value);
}

std::string DerInteger::toDecimal() const {
    if (bytes.empty()) throw DerException("Empty INTEGER");
    const bool negative = (bytes[0] & 0x80) != 0;
    // Magnitude as big-endian bytes: two's complement negation for negative values.
    Bytes magnitude = bytes;
    if (negative) {
        for (auto& b : magnitude) b = static_cast<std::uint8_t>(~b);
        for (auto it = magnitude.rbegin(); it != magnitude.rend(); ++it) {
            if (++*it != 0) break;
        }
    }
    std::string digits;
    // Repeated division by 10 over the big-endian bytes.
    while (std::any_of(magnitude.begin(), magnitude.end(), [](std::uint8_t b) { return b != 0; })) {
        unsigned remainder = 0;
        for (auto& b : magnitude) {
            const unsigned current = (remainder << 8) | b;
            b = static_cast<std::uint8_t>(current / 10);
            remainder = current % 10;
        }
        digits.push_back(static_cast<char>('0' + remainder));
    }
    if (digits.empty()) digits = "0";
    if (negative) digits.push_back('-');
    std::reverse(digits.begin(), digits.end());
    return digits;
}

DerInteger DerInteger::fromInt64(std::int64_t value) {
    Bytes out(8);
    auto u = static_cast<std::uint64_t>(value);
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u & 0xFF);
        u >>= 8;
    }
    // Drop leading bytes that only repeat the sign.
    std::size_t start = 0;
    while (start + 1 < out.size() && ((out[start] == 0x00 && !(out[start + 1] & 0x80)) ||
                                      (out[start] == 0xFF && (out[start + 1] & 0x80)))) {
        ++start;
    }
    return DerInteger{Bytes(out.begin() + static_cast<std::ptrdiff_t>(start), out.end())};
}

// ---------------------------------------------------------------- values

DerValue::DerValue(Content content, DerTag tag, Bytes raw)
    : content_(std::move(content)), tag_(tag), raw_(std::move(raw)) {}

namespace {
const char* kindName(const DerValue::Content& c) {
    static constexpr const char* names[] = {"record", "collection", "integer", "object identifier",
                                            "text",   "bytes",      "boolean", "null"};
    return names[c.index()];
}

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
        std::string operator()(const DerInteger& i) const { return i.toDecimal(); }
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
    for (auto b : in) appendUtf8(out, b);
    return out;
}

std::string decodeOid(ByteSpan in) {
    if (in.empty()) throw DerException("Empty OBJECT IDENTIFIER");
    std::string out;
    std::uint64_t arc = 0;
    bool first = true;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (arc > (std::numeric_limits<std::uint64_t>::max() >> 7)) {
            throw DerException("OBJECT IDENTIFIER arc too large: " + binToHexRep(in));
        }
        arc = (arc << 7) | (in[i] & 0x7F);
        if (in[i] & 0x80) continue;
        if (first) {
            // The first subidentifier packs the first two arcs (X.690 8.19.4).
            const std::uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
            out = std::to_string(top) + "." + std::to_string(arc - top * 40);
            first = false;
        } else {
            out += "." + std::to_string(arc);
        }
        arc = 0;
    }
    if (in.back() & 0x80) throw DerException("Truncated OBJECT IDENTIFIER: " + binToHexRep(in));
    return out;
}

Bytes minimalInteger(ByteSpan in) {
    std::size_t start = 0;
    while (start + 1 < in.size() && ((in[start] == 0x00 && !(in[start + 1] & 0x80)) ||
                                     (in[start] == 0xFF && (in[start + 1] & 0x80)))) {
        ++start;
    }
    return Bytes(in.begin() + static_cast<std::ptrdiff_t>(start), in.end());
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

    // Decodes the value at `pos`, which must end by `end`; returns it and advances `pos`.
    DerValue decode(std::size_t& pos, std::size_t end, std::size_t depth) {
        const std::size_t start = pos;
        const DerTag tag = readTag(pos, end);
        const std::size_t length = readLength(pos, end);
        const std::size_t contentStart = pos;
        pos += length;
        const ByteSpan content = input_.subspan(contentStart, length);
        Bytes raw(input_.begin() + static_cast<std::ptrdiff_t>(start),
                  input_.begin() + static_cast<std::ptrdiff_t>(pos));

        if (!tag.constructed) return DerValue(primitive(tag, content), tag, std::move(raw));

        if (depth >= maxDepth_) {
            throw DerException("DER nesting deeper than " + std::to_string(maxDepth_) + " levels");
        }
        if (tag.tagClass != DerTagClass::Universal) {
            if (length == 0) {
                // An empty explicit tag has no inner value; keep it as an empty collection.
                return DerValue(DerCollection{}, tag, std::move(raw));
            }
            std::size_t inner = contentStart;
            DerValue value = decode(inner, pos, depth + 1);
            value.explicitTags_.insert(value.explicitTags_.begin(), tag);
            value.encoded_ = std::move(raw);
            return value;
        }

        std::vector<DerValue> components;
        std::size_t inner = contentStart;
        while (inner < pos) components.push_back(decode(inner, pos, depth + 1));
        bool distinctTags = false;
        for (std::size_t i = 1; i < components.size() && !distinctTags; ++i) {
            distinctTags = !(components[i].encodedTag() == components[0].encodedTag());
        }
        if (distinctTags) return DerValue(DerRecord{std::move(components)}, tag, std::move(raw));
        return DerValue(DerCollection{std::move(components)}, tag, std::move(raw));
    }

  private:
    [[noreturn]] void truncated(const char* what, std::size_t pos) const {
        throw DerException(std::string("Truncated DER input: ") + what + " at offset " +
                           std::to_string(pos));
    }

    DerTag readTag(std::size_t& pos, std::size_t end) {
        if (pos >= end) truncated("missing tag", pos);
        const std::uint8_t first = input_[pos++];
        DerTag tag;
        tag.tagClass = static_cast<DerTagClass>(first >> 6);
        tag.constructed = (first & 0x20) != 0;
        tag.number = first & 0x1F;
        if (tag.number == 0x1F) {
            // High tag number form: base-128 digits, at most 28 bits worth.
            std::uint32_t number = 0;
            for (int count = 0;; ++count) {
                if (pos >= end) truncated("tag number", pos);
                if (count == 4) throw DerException("DER tag number too large");
                const std::uint8_t b = input_[pos++];
                number = (number << 7) | (b & 0x7F);
                if (!(b & 0x80)) break;
            }
            tag.number = number;
        }
        return tag;
    }

    std::size_t readLength(std::size_t& pos, std::size_t end) {
        if (pos >= end) truncated("missing length", pos);
        const std::uint8_t first = input_[pos++];
        std::size_t length = first;
        if (first == 0x80) throw DerException("Indefinite length is not DER");
        if (first > 0x80) {
            const std::size_t count = first & 0x7F;
            if (count > 4)
                throw DerException("DER length field of " + std::to_string(count) + " bytes");
            if (end - pos < count) truncated("length field", pos);
            length = 0;
            for (std::size_t i = 0; i < count; ++i) length = (length << 8) | input_[pos++];
        }
        if (length > end - pos) {
            throw DerException("DER length " + std::to_string(length) + " exceeds the " +
                               std::to_string(end - pos) + " bytes available at offset " +
                               std::to_string(pos));
        }
        return length;
    }

    DerValue::Content primitive(const DerTag& tag, ByteSpan content) {
        if (tag.tagClass != DerTagClass::Universal) return DerBytes{rawbytes(content)};
        switch (tag.number) {
            case 0:
                throw DerException(
                    "Universal tag 0 (end of contents) outside an indefinite length");
            case DerTag::BOOLEAN:
                if (content.size() != 1)
                    throw DerException("BOOLEAN of length " + std::to_string(content.size()));
                return DerBoolean{content[0] != 0};
            case DerTag::INTEGER:
            case 10:  // ENUMERATED
                if (content.empty()) throw DerException("Empty INTEGER");
                return DerInteger{minimalInteger(content)};
            case DerTag::BIT_STRING:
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
    std::size_t pos = 0;
    return DerDecoder(input, maxDepth).decode(pos, input.size(), 0);
}

}  // namespace kaveli::lds
