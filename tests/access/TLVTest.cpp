/*
 * Checks how hex TLV text is parsed, built and printed, and how numbers become hex. Parsing walks
 * the text as tag, length and value into a map that keeps insertion order, and building goes the
 * other way. A TLV made with a tag list accepts just those tags, while a default one goes by the
 * EMV dictionary. Bad input surfaces as TLVException.
 */
#include "access/TLV.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kaveli::access {
namespace {

using ::testing::ThrowsMessage;

// Turns only TLVException into text; another exception type escapes and fails the test. A parse
// that succeeds gives "no error", so a missing throw shows up as a mismatch.
std::string errorOf(TLV& tlv, const std::string& text) {
    try {
        tlv.parse(text);
    } catch (const TLVException& e) {
        return e.what();
    }
    return "no error";
}

TEST(TLV_Parse, PaceTagsSplitInOrder) {
    TLV tlv(std::vector<std::string>{"86", "87", "88"});
    // Lengths count bytes, not digits: 08 takes the 16 digits after it, and the next two digits
    // are tag 87.
    const TlvMap parsed = tlv.parse("86083abb9674bce93c0887024445");
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed.begin()->first, "86");
    EXPECT_EQ(*parsed.find("86"), "3abb9674bce93c08");
    EXPECT_EQ(*parsed.find("87"), "4445");
    EXPECT_EQ(tlv.tlv_string(), "86083abb9674bce93c0887024445");
    EXPECT_EQ(*tlv.parse("8600").find("86"), "");
    EXPECT_TRUE(tlv.parse("").empty());
    // A repeated tag keeps its first place and takes the last value.
    const TlvMap repeated = tlv.parse("8601AA8701BB8601CC");
    EXPECT_EQ(repeated, (TlvMap{{"86", "CC"}, {"87", "BB"}}));
}

TEST(TLV_Parse, ErrorsCarryTheirMessages) {
    TLV tlv(std::vector<std::string>{"86", "87", "88"});
    // 05 declares ten digits, but only the six of AABBCC are left.
    EXPECT_EQ(errorOf(tlv, "8605AABBCC"),
              "Parse error: tag 86 declared data of length 5, but actual data length is 3");
    EXPECT_EQ(errorOf(tlv, "86"), "Parse error: tag 86 has incorrect data length");
    EXPECT_EQ(errorOf(tlv, "86G1"), "Parse error: tag 86 has incorrect data length");
    // The message quotes at most ten characters from the unknown tag on, so 9901020304050607 is
    // cut to 9901020304.
    EXPECT_EQ(errorOf(tlv, "8601AA9901020304050607"), "Unknown tag found: 9901020304");
    EXPECT_EQ(errorOf(tlv, "8601AA99"), "Unknown tag found: 99");
}

TEST(TLV_Parse, TagCaseMatters) {
    TLV emv;
    EXPECT_EQ(errorOf(emv, "9f0201AA"), "Unknown tag found: 9f0201AA");
    EXPECT_EQ(*emv.parse("9F0201aa").find("9F02"), "aa");
    // One-byte tags are tried before two-byte ones: 5F20 is read as 5F20,
    // since no one-byte tag is 5F.
    EXPECT_EQ(*emv.parse("5F200141").find("5F20"), "41");
}

TEST(TLV_Build, WritesTagLengthValueAndStopsAtEmptyValue) {
    TLV tlv;
    EXPECT_EQ(tlv.build(TlvMap{{"9f02", "000000001000"}, {"95", "80000480aa"}}),
              "9F0206000000001000950580000480AA");
    EXPECT_EQ(tlv.tlv_string(), "9F0206000000001000950580000480AA");
    // An empty value ends the output instead of being written with length 00, so 87 is dropped
    // here and 88 in the next case.
    EXPECT_EQ(tlv.build(TlvMap{{"86", ""}, {"87", "AA"}}), "");
    EXPECT_EQ(tlv.build(TlvMap{{"86", "AA"}, {"87", ""}, {"88", "BB"}}), "8601AA");
    EXPECT_THROW(tlv.build(TlvMap{{"86", "AAA"}}), TLVException);
    // 512 digits are 256 bytes, more than one length byte can hold, so the length is written as
    // 0100.
    const std::string big(512, 'A');
    EXPECT_EQ(tlv.build(TlvMap{{"86", big}}).substr(0, 6), "860100");
}

TEST(TLV_Hexify, EvenDigitsUpperCase) {
    EXPECT_EQ(hexify(0), "00");
    EXPECT_EQ(hexify(12), "0C");
    EXPECT_EQ(hexify(255), "FF");
    EXPECT_EQ(hexify(256), "0100");
    EXPECT_THAT([&] { hexify(-1); },
                ThrowsMessage<TLVException>("Invalid number to hexify - must be positive"));
}

TEST(TLV_EmvTags, DictionaryShape) {
    const TlvMap& tags = emv_tags();
    EXPECT_EQ(tags.size(), 144u);
    std::size_t oneByte = 0;
    for (const auto& [tag, name] : tags) oneByte += tag.size() == 2 ? 1 : 0;
    EXPECT_EQ(oneByte, 40u);
    EXPECT_EQ(tags.begin()->first, "9F01");
    EXPECT_EQ(*tags.find("9F02"), "Amount, Authorised (Numeric)");
    EXPECT_EQ(*tags.find("95"), "Terminal Verification Results");
    EXPECT_EQ(*tags.find("86"), "Issuer Script Command");
    EXPECT_EQ(*tags.find("9F6E"), *tags.find("9F7D"));
    EXPECT_EQ(*tags.find("5A"), *tags.find("5F34"));
    EXPECT_EQ(*tags.find("DF01"), "Reference PIN");
    EXPECT_EQ(TLV().tag_lengths(), (std::vector<std::size_t>{2, 4}));
}

TEST(TLV_Dump, LinesWithNamesAndTvrBreakdown) {
    TLV tlv;
    const std::string out =
        tlv.dump(TlvMap{{"9f02", "000000001000"}, {"95", "8000000001"}}, "", 10);
    const std::string indent(5, ' ');
    const std::string expected =
        "[9F02] [Amount, Au]:[000000001000]\n"
        "[  95] [Terminal V]:[8000000001]\n" +
        indent + "======================== TVR ========================" + "\n" + indent +
        "Byte 1: [10000000]\n" + indent + std::string(7, ' ') +
        "Offline data processing was not performed: [1]\n" + "\n" + indent +
        "Byte 5: [00000001]\n" + indent + std::string(45, ' ') + "RFU: [1]\n" + indent +
        std::string(53, '=') + "\n";
    EXPECT_EQ(out, expected);
    // Without a width, the 29-character name is padded by 19 spaces to 48. An all-zero value gets
    // no breakdown.
    EXPECT_EQ(tlv.dump(TlvMap{{"95", "0000000000"}}, ">"),
              ">[  95] [" + std::string(19, ' ') + "Terminal Verification Results]:[0000000000]\n");
    EXPECT_THROW(tlv.dump(TlvMap{{"AB", "00"}}), TLVException);
}

}  // namespace
}  // namespace kaveli::access
