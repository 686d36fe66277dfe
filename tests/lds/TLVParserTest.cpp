/*
 * Checks the ASN.1 length codec in both directions and the tag-length-value walk. The walker
 * leaves the tag rule to a derived class, so the tests supply two: one takes a single byte and
 * moves the read position past it, the other falls back to the base. A parse fills a map from hex
 * tag to value, which the tests then query.
 */
#include "lds/TLVParser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "lds/Asn1Length.h"
#include "support/ErrorMatchers.h"
#include "transport/Hex.h"

namespace kaveli::lds {
namespace {

using ::testing::AllOf;
using ::testing::Throws;
using ::testing::ThrowsMessage;

// One-byte tags, the simplest rule a derived walker can give.
class ByteTagParser : public TLVParser {
  public:
    using TLVParser::TLVParser;

  protected:
    // Moves position_ past the tag, so the length field is what comes next. The hex string
    // returned is the key the tests look up in the map.
    std::string _getTag() override {
        if (position_ >= data_.size()) throw TLVParserException("no tag");
        return binToHexRep(Bytes{data_[position_++]});
    }
};

// A derived walker that keeps the base rule.
class NoRuleParser : public TLVParser {
  public:
    using TLVParser::TLVParser;

  protected:
    std::string _getTag() override { return TLVParser::_getTag(); }
};

TEST(Asn1LengthTest, Decode_DefiniteForms_GiveValueAndSize) {
    EXPECT_EQ(asn1Length(Bytes{0x22}), std::make_pair(std::size_t{34}, std::size_t{1}));
    EXPECT_EQ(asn1Length(Bytes{0x81, 0xAA}), std::make_pair(std::size_t{170}, std::size_t{2}));
    // 0xAABB is 43707. The size 3 covers 82 and its two length bytes, not the trailing 01.
    EXPECT_EQ(asn1Length(Bytes{0x82, 0xAA, 0xBB, 0x01}),
              std::make_pair(std::size_t{43707}, std::size_t{3}));
    // 80 is the indefinite form and 83 announces three length bytes, and neither is accepted. The
    // others stop before the announced bytes, or are empty.
    for (const Bytes& bad : {Bytes{0x80, 0x01}, Bytes{0x83, 0x01, 0x02, 0x03}, Bytes{0x81},
                             Bytes{0x82, 0x01}, Bytes{}}) {
        EXPECT_THAT([&] { asn1Length(bad); },
                    ThrowsMessage<asn1Exception>("Cannot decode the asn1 length from this field: " +
                                                 binToHexRep(bad)))
            << binToHexRep(bad);
    }
}

TEST(Asn1LengthTest, Encode_Boundaries_AreShortest) {
    EXPECT_EQ(toAsn1Length(34), Bytes{0x22});
    EXPECT_EQ(toAsn1Length(127), Bytes{0x7F});
    EXPECT_EQ(toAsn1Length(128), (Bytes{0x81, 0x80}));
    EXPECT_EQ(toAsn1Length(170), (Bytes{0x81, 0xAA}));
    EXPECT_EQ(toAsn1Length(255), (Bytes{0x81, 0xFF}));
    EXPECT_EQ(toAsn1Length(256), (Bytes{0x82, 0x01, 0x00}));
    EXPECT_EQ(toAsn1Length(43707), (Bytes{0x82, 0xAA, 0xBB}));
    EXPECT_EQ(toAsn1Length(65535), (Bytes{0x82, 0xFF, 0xFF}));
    EXPECT_THAT([&] { toAsn1Length(65536); },
                ThrowsMessage<asn1Exception>("The value is too big, must be <= FFFF"));
}

TEST(TLVParserTest, Walk_RepeatedTagAndEmptyValue_KeepFirstPlace) {
    // Reads as 01 02 AAAA, 02 00, 03 01 01, 01 01 BB. The second 01 replaces the value AAAA but
    // keeps the key's first position.
    ByteTagParser p(hexRepToBin("0102AAAA02000301010101BB"));
    p.parse();
    EXPECT_EQ(p.keys(), (std::vector<std::string>{"01", "02", "03"}));
    EXPECT_EQ(p.at("01").bytes(), Bytes{0xBB});
    EXPECT_TRUE(p.at("02").bytes().empty());
    EXPECT_EQ(p.at("03").bytes(), Bytes{0x01});
    // A second parse starts again and gives the same map.
    DataMap first = p.map();
    p.parse();
    EXPECT_EQ(p.map(), first);
}

TEST(TLVParserTest, Walk_ShortInputsAndTrailingByte_AreIgnored) {
    for (const char* hex : {"", "01"}) {
        ByteTagParser p(hexRepToBin(hex));
        EXPECT_TRUE(p.parse().empty()) << hex;
    }
    // After 01 01 AA a lone FF remains, too short for a tag and a length, so the walk ends without
    // an error.
    ByteTagParser p(hexRepToBin("0101AAFF"));
    p.parse();
    EXPECT_EQ(p.keys(), std::vector<std::string>{"01"});
}

TEST(TLVParserTest, Walk_LengthPastEnd_YieldsRemainingBytes) {
    // The second element announces five bytes but two are left; the value is cut to those two.
    ByteTagParser p(hexRepToBin("0101AA0205BBCC"));
    p.parse();
    EXPECT_EQ(p.at("02").bytes(), (Bytes{0xBB, 0xCC}));
}

TEST(TLVParserTest, Walk_TruncatedOrBadLength_ThrowsWithCodecMessage) {
    struct Case {
        const char* hex;
        const char* message;
    };
    // In these cases the message quotes what is left after the tag, starting at the length field:
    // 02 82 01 reports 8201.
    const Case cases[] = {
        {"0101AA0281", "Cannot decode the asn1 length from this field: 81"},
        {"028201", "Cannot decode the asn1 length from this field: 8201"},
        {"0283010203", "Cannot decode the asn1 length from this field: 83010203"},
        {"02800000", "Cannot decode the asn1 length from this field: 800000"},
    };
    for (const auto& c : cases) {
        ByteTagParser p(hexRepToBin(c.hex));
        EXPECT_THAT([&] { p.parse(); }, ThrowsMessage<TLVParserException>(c.message)) << c.hex;
    }
    // The elements before the bad one stay in the map.
    ByteTagParser p(hexRepToBin("0101AA0281"));
    EXPECT_THROW(p.parse(), TLVParserException);
    EXPECT_TRUE(p.contains("01"));
}

TEST(TLVParserTest, BaseTagRule_IsMissing_ShouldBeImplemented) {
    NoRuleParser p(hexRepToBin("0101AA"));
    // A missing rule is a plain error, not a TLVParserException.
    EXPECT_THAT([&] { p.parse(); },
                Throws<std::logic_error>(AllOf(test::Message("Should be implemented"),
                                               test::IsNotA<TLVParserException>())));
}

}  // namespace
}  // namespace kaveli::lds
