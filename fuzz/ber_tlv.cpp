// The BER-TLV toolkit: flat reads with both length limits, the nested walk,
// find by path, the length codec on top of it, and the writer read back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lds/Asn1Length.h"
#include "lds/BerTlv.h"

using namespace kaveli;
using namespace kaveli::lds;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// A span that lies inside the input.
bool inside(ByteSpan part, ByteSpan input) {
    return part.empty() || (part.data() >= input.data() &&
                            part.data() + part.size() <= input.data() + input.size());
}

// Elements come out in order, whole and inside the data; a fault leaves the
// reader where it was. Each element written again reads back the same.
void readFlat(ByteSpan input, std::size_t maxLengthBytes) {
    TlvReader reader(input, maxLengthBytes);
    std::size_t expected = 0;
    try {
        while (!reader.atEnd()) {
            const TlvElement e = reader.next();
            require(e.offset == expected);
            require(e.encoded.data() == input.data() + e.offset);
            require(inside(e.encoded, input) && inside(e.tag, input) && inside(e.value, input));
            require(!e.tag.empty() && e.tag.size() <= TLV_MAX_TAG_SIZE);
            require(e.value.data() + e.value.size() == e.encoded.data() + e.encoded.size());
            require(reader.position() == e.offset + e.encoded.size());
            expected = reader.position();

            const Bytes again = tlv(e.tagCode(), e.value);
            const TlvElement back = TlvReader(again).next();
            require(back.tagCode() == e.tagCode() && back.tagNumber() == e.tagNumber());
            require(back.value.size() == e.value.size() &&
                    std::equal(back.value.begin(), back.value.end(), e.value.begin()));
        }
    } catch (const BerTlvException& e) {
        require(reader.position() == expected);
        require(e.offset() <= input.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);
    readFlat(input, TLV_LENGTH_BYTES_LDS);
    readFlat(input, TLV_LENGTH_BYTES_MAX);

    try {
        tlvWalk(
            input,
            [&](const TlvElement& e, std::size_t depth) {
                require(depth <= 8 && inside(e.encoded, input));
            },
            8);
    } catch (const BerTlvException&) {
    }
    try {
        // The paths that the card answers use.
        for (const auto path : {std::initializer_list<std::uint32_t>{0x7C, 0x86},
                                std::initializer_list<std::uint32_t>{0x6D, 0x30, 0x02}}) {
            if (const auto found = tlvFind(input, path)) {
                require(inside(found->encoded, input) && found->tagCode() == *(path.end() - 1));
            }
        }
    } catch (const BerTlvException&) {
    }
    try {
        const auto [length, fieldSize] = asn1Length(input);
        require(fieldSize >= 1 && fieldSize <= 3 && fieldSize <= input.size());
        require(toAsn1Length(length).size() <= fieldSize);
    } catch (const asn1Exception&) {
    }
    return 0;
}
