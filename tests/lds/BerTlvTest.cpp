/*
 * Checks the BER-TLV reader, the path search, the nested walk and the writer against short byte
 * strings worked out by hand. Elements are views into the caller's bytes, so the tests keep each
 * buffer in a named variable while they look at an element. Faults are checked by kind, offset and
 * message, and a failed read must not move the reader. The writer is tested last, partly by
 * reading its output back.
 */
#include "lds/BerTlv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/Hex.h"

namespace kaveli::lds {
namespace {

// The single element of `data`; its spans point into `data`.
TlvElement only(const Bytes& data) {
    // The buffer must outlive the returned element, so do not pass a temporary whose element is
    // used later.
    TlvReader reader(data);
    const TlvElement e = reader.next();
    EXPECT_TRUE(reader.atEnd());
    return e;
}

TEST(BerTlvReader, TagsFollowTheBerMultiByteRule) {
    struct Case {
        const char* hex;
        const char* tag;
        TlvClass tagClass;
        bool constructed;
        std::uint32_t number;
    };
    // A first byte whose low five bits are all set announces more tag bytes, each adding seven
    // bits: 5F 81 01 gives 1 * 128 + 1 = 129. In BF 80 80 01 the two 80 bytes add nothing, so the
    // number is 1, and four bytes is still an accepted size.
    const Case cases[] = {
        {"8600", "86", TlvClass::ContextSpecific, false, 6},
        {"7C00", "7C", TlvClass::Application, true, 28},
        {"5F1F00", "5F1F", TlvClass::Application, false, 31},
        {"7F4900", "7F49", TlvClass::Application, true, 73},
        // Bit 8 of a following byte continues the tag: 5F 81 01 is one tag.
        {"5F810100", "5F8101", TlvClass::Application, false, 129},
        {"BF8080010100", "BF808001", TlvClass::ContextSpecific, true, 1},
    };
    for (const Case& c : cases) {
        const Bytes data = hexRepToBin(c.hex);
        const TlvElement e = only(data);
        EXPECT_EQ(e.tagText(), c.tag) << c.hex;
        // The code is the tag bytes read as one big-endian number, so 7F 49 becomes 7F49 hex.
        EXPECT_EQ(e.tagCode(), static_cast<std::uint32_t>(std::stoul(c.tag, nullptr, 16)));
        EXPECT_EQ(e.tagClass(), c.tagClass) << c.hex;
        EXPECT_EQ(e.constructed(), c.constructed) << c.hex;
        EXPECT_EQ(e.tagNumber(), c.number) << c.hex;
    }
}

TEST(BerTlvReader, LengthFormsUpToTheLimit) {
    struct Case {
        std::string header;  // tag 04 and the length field
        std::size_t length;
    };
    const Case cases[] = {{"0400", 0},           {"047F", 127},          {"048180", 128},
                          {"0481FF", 255},       {"04820100", 256},      {"0482FFFF", 65535},
                          {"0483010000", 65536}, {"048400010001", 65537}};
    for (const Case& c : cases) {
        Bytes data = hexRepToBin(c.header);
        const std::size_t headerSize = data.size();
        // Must happen before the element is read, because growing the vector may move the bytes
        // the spans point to.
        data.resize(headerSize + c.length, 0xAB);
        const TlvElement e = only(data);
        EXPECT_EQ(e.value.size(), c.length) << c.header;
        // Comparing addresses proves that the value is a view into the input and not a copy.
        EXPECT_EQ(e.value.data(), data.data() + headerSize) << c.header;
        EXPECT_EQ(e.encoded.size(), data.size()) << c.header;
    }
    // The LDS length codec's limit: 83 and 84 are refused.
    Bytes three = hexRepToBin("0483000001AA");
    // Three length bytes holding 1 are longer than needed, yet the reader accepts them: the limit
    // is on the number of bytes, not on the shortest form.
    EXPECT_EQ(TlvReader(three).next().value.size(), 1u);
    TlvReader lds(three, TLV_LENGTH_BYTES_LDS);
    EXPECT_THROW(lds.next(), BerTlvException);
}

TEST(BerTlvReader, FaultsAreNamedAndLeaveThePositionAlone) {
    struct Case {
        const char* hex;
        TlvFault fault;
        std::size_t offset;
        std::size_t declared;
        const char* message;
    };
    // Offsets count from the start of the faulty element: 0 for its tag, 1 for the length field
    // after a one-byte tag, 2 for a value after a one-byte length. In the 85 case the declared 5
    // is the number of length bytes; in the 05 case it is the value size.
    const Case cases[] = {
        {"", TlvFault::MissingTag, 0, 0, "The data ends where a tag was expected"},
        {"5F", TlvFault::TruncatedTag, 0, 0, "The data ends inside the tag 5F"},
        {"5F81", TlvFault::TruncatedTag, 0, 0, "The data ends inside the tag 5F81"},
        {"5F8181810100", TlvFault::TagTooLong, 0, 0, "The tag 5F818181... is longer than 4 bytes"},
        {"86", TlvFault::MissingLength, 1, 0, "The data ends where a length field was expected"},
        {"8680", TlvFault::IndefiniteLength, 1, 0,
         "Cannot decode the asn1 length from this field: 80"},
        {"86850000000001AA", TlvFault::LengthTooLong, 1, 5,
         "Cannot decode the asn1 length from this field: 850000000001AA"},
        {"868201", TlvFault::TruncatedLength, 1, 0,
         "Cannot decode the asn1 length from this field: 8201"},
        {"8605AABB", TlvFault::ValueTooLong, 2, 5,
         "The value of 5 bytes is cut short: 2 bytes remain"},
    };
    for (const Case& c : cases) {
        // One good element first: the fault's offset counts from the data's start.
        const Bytes data = hexRepToBin(std::string("0101FF") + c.hex);
        TlvReader reader(data);
        reader.next();
        try {
            reader.next();
            ADD_FAILURE() << "no fault for " << c.hex;
        } catch (const BerTlvException& e) {
            EXPECT_EQ(e.fault(), c.fault) << c.hex;
            // The leading good element 01 01 FF takes three bytes.
            EXPECT_EQ(e.offset(), 3 + c.offset) << c.hex;
            EXPECT_EQ(e.declared(), c.declared) << c.hex;
            EXPECT_STREQ(e.what(), c.message) << c.hex;
        }
        // After a fault the reader still stands at the start of the broken element, not somewhere
        // inside it.
        EXPECT_EQ(reader.position(), 3u) << c.hex;
    }
}

TEST(BerTlvReader, EveryTruncationOfANestedSampleIsAFault) {
    // 7C { 86 08 …, A1 { 80 01 AA } }
    const Bytes sample = hexRepToBin("7C0F86080102030405060708A1038001AA");
    ASSERT_EQ(tlvElements(sample).size(), 1u);
    // The outer length 0F promises 15 bytes after the two header bytes, so any shorter prefix
    // breaks at least the outer element.
    for (std::size_t cut = 1; cut < sample.size(); ++cut) {
        const Bytes prefix(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_THROW(tlvElements(prefix), BerTlvException) << cut;
    }
}

TEST(BerTlvReader, NestedWalkAndFindByPath) {
    // 7C holds 12 bytes: 81 with two bytes and A1 with a nested 86. The closing FF announces
    // further tag bytes that never come, so it is broken on purpose.
    const Bytes data = hexRepToBin(
        "0102AABB"
        "7C0C"
        "8102CCDD"
        "A106"
        "8604DEADBEEF"
        "0100"
        "FF");
    const auto inner = tlvFind(data, {0x7C, 0xA1, 0x86});
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(binToHexRep(inner->value), "DEADBEEF");
    EXPECT_EQ(inner->offset, 0u);  // offsets count inside the enclosing value
    // Tag 01 occurs twice at this level; the first one wins.
    EXPECT_EQ(binToHexRep(tlvFind(data, {0x01})->value), "AABB");
    // Each step of a path looks at direct children, and 86 lies one level deeper, inside A1.
    EXPECT_FALSE(tlvFind(data, {0x7C, 0x86}).has_value());
    // A search stops at its match: the broken byte after 7C is not read…
    EXPECT_TRUE(tlvFind(data, {0x7C}).has_value());
    // …but a search that has to go on past it meets the fault.
    EXPECT_THROW(tlvFind(data, {0x99}), BerTlvException);

    // The walk visits all elements, so the broken last byte has to go first.
    const Bytes clean(data.begin(), data.end() - 1);
    std::vector<std::string> seen;
    tlvWalk(
        clean,
        [&](const TlvElement& e, std::size_t depth) {
            seen.push_back(std::to_string(depth) + ":" + e.tagText());
        },
        4);
    // A parent comes before its children, and the whole of 7C before the second 01.
    EXPECT_EQ(seen, (std::vector<std::string>{"0:01", "0:7C", "1:81", "1:A1", "2:86", "0:01"}));
    // The sample nests down to depth 2. With a limit of 1 the walk throws and does not silently
    // skip the deeper part.
    EXPECT_THROW(tlvWalk(
                     clean, [](const TlvElement&, std::size_t) {}, 1),
                 BerTlvException);
    EXPECT_EQ(tlvFind(data, {0x7C})->children().size(), 2u);
}

TEST(BerTlvWriter, ShortestLengthsOfAnySizeReadBack) {
    // 127 is the last length that fits the single-byte form. From 128 on, the first byte is 80 hex
    // plus the number of length bytes that follow.
    EXPECT_EQ(binToHexRep(berLength(0)), "00");
    EXPECT_EQ(binToHexRep(berLength(127)), "7F");
    EXPECT_EQ(binToHexRep(berLength(128)), "8180");
    EXPECT_EQ(binToHexRep(berLength(255)), "81FF");
    EXPECT_EQ(binToHexRep(berLength(256)), "820100");
    EXPECT_EQ(binToHexRep(berLength(65535)), "82FFFF");
    EXPECT_EQ(binToHexRep(berLength(65536)), "83010000");
    EXPECT_EQ(binToHexRep(berLength(0x01000000)), "8401000000");
    EXPECT_EQ(binToHexRep(berTag(0x86)), "86");
    EXPECT_EQ(binToHexRep(berTag(0x7F49)), "7F49");
    EXPECT_EQ(binToHexRep(berTag(0x00)), "00");

    EXPECT_EQ(binToHexRep(tlv(0x7C, tlv(0x80, Bytes{0x04, 0x05}))), "7C0480020405");
    EXPECT_EQ(binToHexRep(tlv(0x7F49, {tlv(0x06, Bytes{0x2B}), tlv(0x86, Bytes{})})),
              "7F4905"
              "06012B"
              "8600");
    // These sizes cover the short form and the forms with one, two and three length bytes: 200
    // gives 81 C8, 300 gives 82 01 2C.
    for (const std::size_t size : {0u, 125u, 126u, 200u, 300u, 70000u}) {
        const Bytes value(size, 0x5A);
        const Bytes encoded = tlv(0x5F2E, value);
        const TlvElement e = only(encoded);
        EXPECT_EQ(e.tagCode(), 0x5F2Eu) << size;
        EXPECT_EQ(Bytes(e.value.begin(), e.value.end()), value) << size;
    }
}

}  // namespace
}  // namespace kaveli::lds
