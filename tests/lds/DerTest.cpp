#include <gtest/gtest.h>

#include "lds/Der.h"
#include "transport/Hex.h"

using namespace kaveli;
using namespace kaveli::lds;

namespace {
DerValue decodeHex(const std::string& hex) {
    return decodeDer(hexRepToBin(hex));
}
}  // namespace

TEST(DerDecode_Constructed, DifferentComponentTagsMakeARecord) {
    // SEQUENCE { OID 0.4.0.127.0.7.2.2.4.2.2, INTEGER 2, INTEGER 13 }
    const auto v = decodeHex("3012060A04007F0007020204020202010202010D");
    ASSERT_TRUE(v.isRecord());
    ASSERT_EQ(v.elements().size(), 3u);
    EXPECT_EQ(v.elements()[0].oid(), "0.4.0.127.0.7.2.2.4.2.2");
    EXPECT_EQ(v.elements()[1].toInt64(), 2);
    EXPECT_EQ(v.elements()[2].toInt64(), 13);
    EXPECT_EQ(v.tag(), (DerTag{DerTagClass::Universal, true, DerTag::SEQUENCE}));
    EXPECT_EQ(binToHexRep(v.raw()), "3012060A04007F0007020204020202010202010D");
}

TEST(DerDecode_Constructed, SameOrNoComponentTagsMakeACollection) {
    const auto same = decodeHex("3106020101020102");  // SET { INTEGER 1, INTEGER 2 }
    ASSERT_TRUE(same.isCollection());
    EXPECT_EQ(same.elements().size(), 2u);
    EXPECT_EQ(same.elements()[1].toInt64(), 2);
    // Components in any order: SET OF order is not enforced.
    EXPECT_EQ(decodeHex("3106020102020101").elements()[0].toInt64(), 2);
    EXPECT_TRUE(decodeHex("3000").isCollection());
    EXPECT_TRUE(decodeHex("3000").elements().empty());
    EXPECT_TRUE(decodeHex("3003020101").isCollection());
}

TEST(DerDecode_ExplicitTag, ConstructedApplicationValueYieldsItsFirstInnerValue) {
    // 6D { SEQUENCE { INTEGER 1, UTF8String "a" } } with a second inner value that is ignored
    const auto v = decodeHex("6D0B30060201010C0161020105");
    ASSERT_TRUE(v.isRecord());
    EXPECT_EQ(v.elements()[1].text(), "a");
    EXPECT_EQ(v.tag().number, DerTag::SEQUENCE);
    ASSERT_EQ(v.explicitTags().size(), 1u);
    EXPECT_EQ(v.encodedTag(), (DerTag{DerTagClass::Application, true, 13}));
    EXPECT_EQ(binToHexRep(v.raw()), "30060201010C0161");
    EXPECT_EQ(binToHexRep(v.encoded()), "6D0B30060201010C0161020105");
    // A context-specific wrapper inside a sequence: its tag decides the record rule.
    const auto rec = decodeHex("3008A003020101020102");
    EXPECT_TRUE(rec.isRecord());
    EXPECT_EQ(rec.elements()[0].toInt64(), 1);
    EXPECT_EQ(rec.elements()[0].encodedTag().tagClass, DerTagClass::ContextSpecific);
}

TEST(DerDecode_Primitive, TypedValues) {
    EXPECT_TRUE(decodeHex("0101FF").boolean());
    EXPECT_FALSE(decodeHex("010100").boolean());
    EXPECT_TRUE(decodeHex("0500").isNull());
    EXPECT_EQ(decodeHex("0403010203").bytes(), (Bytes{1, 2, 3}));
    EXPECT_EQ(decodeHex("030400AABBCC").bytes(),
              (Bytes{0xAA, 0xBB, 0xCC}));  // unused-bits byte dropped
    EXPECT_EQ(decodeHex("0606678108010105").oid(), "2.23.136.1.1.5");
    EXPECT_EQ(decodeHex("06052B0E03021A").oid(), "1.3.14.3.2.26");
    EXPECT_EQ(decodeHex("0609608648016503040201").oid(), "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(decodeHex("800201FF").bytes(), (Bytes{0x01, 0xFF}));  // implicit primitive: bytes
    EXPECT_EQ(decodeHex("800201FF").tag(), (DerTag{DerTagClass::ContextSpecific, false, 0}));
    EXPECT_EQ(decodeHex("9F2001AA").tag().number, 32u);  // high tag number form
}

TEST(DerDecode_Integer, ArbitrarySizeAndSign) {
    struct Case {
        const char* hex;
        const char* decimal;
    };
    const Case cases[] = {
        {"020100", "0"},
        {"02017F", "127"},
        {"02020080", "128"},
        {"020180", "-128"},
        {"0202FF7F", "-129"},
        {"02087FFFFFFFFFFFFFFF", "9223372036854775807"},
        {"02088000000000000000", "-9223372036854775808"},
        {"0209010000000000000000", "18446744073709551616"},
        {"020C0102030405060708090A0B0C", "311917102708983781990730508"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeHex(c.hex).integer().toDecimal(), c.decimal) << c.hex;
        EXPECT_EQ(decodeHex(c.hex).textForm(), c.decimal) << c.hex;
    }
    EXPECT_EQ(decodeHex("0202FF7F").toInt64(), -129);
    EXPECT_EQ(decodeHex("02088000000000000000").toInt64(), INT64_MIN);
    EXPECT_THROW(decodeHex("0209010000000000000000").toInt64(), DerException);
    // A redundant leading byte does not change the value or equality.
    EXPECT_EQ(decodeHex("0202000D"), decodeHex("02010D"));
    EXPECT_EQ(DerInteger::fromInt64(-129).bytes, (Bytes{0xFF, 0x7F}));
    EXPECT_EQ(DerInteger::fromInt64(128).bytes, (Bytes{0x00, 0x80}));
}

// 2^bits in decimal, by doubling a digit string: an oracle independent of
// the decoder's conversion.
std::string powerOfTwo(std::size_t bits) {
    std::string digits = "1";  // least significant first
    for (std::size_t i = 0; i < bits; ++i) {
        int carry = 0;
        for (char& d : digits) {
            const int v = (d - '0') * 2 + carry;
            d = static_cast<char>('0' + v % 10);
            carry = v / 10;
        }
        if (carry) digits.push_back('1');
    }
    return std::string(digits.rbegin(), digits.rend());
}

TEST(DerDecode_Integer, LargeValuesUpToTheDecimalLimit) {
    // Values around the nine-digit groups of the conversion.
    EXPECT_EQ((DerInteger{hexRepToBin("3B9ACA00")}.toDecimal()), "1000000000");
    EXPECT_EQ((DerInteger{hexRepToBin("0DE0B6B3A7640001")}.toDecimal()), "1000000000000000001");
    EXPECT_EQ((DerInteger{hexRepToBin("FF0000000000000000")}.toDecimal()), "-18446744073709551616");
    // 2^4088 and -(2^4088), against the oracle.
    Bytes power(512, 0x00);
    power[0] = 0x01;
    const std::string expected = powerOfTwo(std::size_t{8} * 511);
    EXPECT_EQ(DerInteger{power}.toDecimal(), expected);
    power[0] = 0xFF;
    EXPECT_EQ(DerInteger{power}.toDecimal(), "-" + expected);
    // 4096 bytes is the largest INTEGER given in decimal.
    Bytes atLimit(4096, 0x00);
    atLimit.back() = 0x2A;
    EXPECT_EQ(DerInteger{atLimit}.toDecimal(), "42");
    // Larger ones (a hostile file) are refused rather than converted slowly;
    // a diagnostic rendering names the size instead.
    const Bytes huge(30000, 0x7F);
    EXPECT_THROW(DerInteger{huge}.toDecimal(), DerException);
    Bytes encoded = hexRepToBin("02827530");
    encoded.insert(encoded.end(), huge.begin(), huge.end());
    EXPECT_THROW(decodeDer(encoded).textForm(), DerException);
    EXPECT_EQ(decodeDer(encoded).describe(), "integer of 30000 bytes");
}

TEST(DerDecode_Strings, CharacterSetsBecomeUtf8) {
    // UTF8String "Việt"
    EXPECT_EQ(decodeHex("0C065669E1BB8774").text(), "Vi\xE1\xBB\x87t");
    // BMPString "Việt" as UTF-16BE
    EXPECT_EQ(decodeHex("1E08005600691EC70074").text(), "Vi\xE1\xBB\x87t");
    // BMPString with a surrogate pair (U+1F600)
    EXPECT_EQ(decodeHex("1E04D83DDE00").text(), "\xF0\x9F\x98\x80");
    // UniversalString "Aệ" as UTF-32BE
    EXPECT_EQ(decodeHex("1C080000004100001EC7").text(), "A\xE1\xBB\x87");
    // PrintableString, and Latin-1 bytes in a T61String
    EXPECT_EQ(decodeHex("130341425A").text(), "ABZ");
    EXPECT_EQ(decodeHex("1402E9FF").text(), "\xC3\xA9\xC3\xBF");
    // UTCTime stays text
    EXPECT_EQ(decodeHex("170D3234303130313030303030305A").textForm(), "240101000000Z");
    // An ill-formed UTF8String byte becomes U+FFFD rather than invalid output
    EXPECT_EQ(decodeHex("0C0241FF").text(), "A\xEF\xBF\xBD");
    EXPECT_THROW(decodeHex("1E03004100"), DerException);  // odd BMPString
    EXPECT_THROW(decodeHex("1C03000041"), DerException);  // UniversalString not in 4-byte units
}

TEST(DerDecode_Input, TrailingBytesAreIgnored) {
    const auto v = decodeHex("020105FFFFFF0000");
    EXPECT_EQ(v.toInt64(), 5);
    EXPECT_EQ(v.raw().size(), 3u);
}

TEST(DerDecode_Input, EveryTruncationOfASampleIsAnError) {
    const Bytes sample = hexRepToBin("31143012060A04007F0007020204020202010202010D");
    ASSERT_NO_THROW(decodeDer(sample));
    for (std::size_t cut = 0; cut < sample.size(); ++cut) {
        const Bytes prefix(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_THROW(decodeDer(prefix), DerException) << "cut at " << cut;
    }
}

TEST(DerDecode_Input, MalformedEncodingsAreErrors) {
    const char* bad[] = {
        "3080020101 0000",  // indefinite length
        "0285FFFFFFFFFF",   // five-byte length field
        "0284FFFFFFFF00",   // length beyond the input
        "3005020101",       // constructed length beyond the input
        "3003020201",       // inner length beyond its parent
        "30030201",         // inner value cut inside its parent
        "0200",             // empty INTEGER
        "0102FFFF",         // BOOLEAN of two bytes
        "050100",           // NULL with content
        "0600",             // empty OID
        "06022B86",         // OID ending in a continuation byte
        "030108",           // BIT STRING with unused bits but no content
        "0000",             // end-of-contents outside indefinite form
        "1F",               // high tag number cut short
        "9FFFFFFFFF7F00",   // tag number too large
        "",                 // nothing at all
    };
    for (const char* hex : bad) {
        std::string clean;
        for (const char* p = hex; *p; ++p)
            if (*p != ' ') clean.push_back(*p);
        EXPECT_THROW(decodeHex(clean), DerException) << hex;
    }
}

TEST(DerDecode_Input, DeepNestingIsRefused) {
    auto nested = [](std::size_t depth) {
        Bytes b{0x05, 0x00};
        for (std::size_t i = 0; i < depth; ++i) {
            Bytes outer{0x30, static_cast<std::uint8_t>(b.size())};
            if (b.size() > 127) outer = {0x30, 0x81, static_cast<std::uint8_t>(b.size())};
            outer.insert(outer.end(), b.begin(), b.end());
            b = std::move(outer);
        }
        return b;
    };
    EXPECT_NO_THROW(decodeDer(nested(DER_MAX_DEPTH)));
    EXPECT_THROW(decodeDer(nested(DER_MAX_DEPTH + 1)), DerException);
    // Deep explicit tags count too.
    Bytes tags{0x05, 0x00};
    for (int i = 0; i < 40; ++i)
        tags.insert(tags.begin(), {0xA0, static_cast<std::uint8_t>(tags.size())});
    EXPECT_THROW(decodeDer(tags), DerException);
}

TEST(DerDecode_Input, LongFormLengthsAreRead) {
    Bytes big{0x04, 0x82, 0x01, 0x00};
    big.resize(4 + 256, 0xAB);
    EXPECT_EQ(decodeDer(big).bytes().size(), 256u);
    Bytes four{0x04, 0x84, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02};
    EXPECT_EQ(decodeDer(four).bytes(), (Bytes{1, 2}));
}

TEST(DerValue_Equality, ComparesContentRecursively) {
    EXPECT_EQ(decodeHex("3006020101040100"), decodeHex("3006020101040100"));
    EXPECT_NE(decodeHex("3006020101040100"), decodeHex("3006020101040101"));
    // Content decides, not the tag: a SET and a SEQUENCE of the same items are equal.
    EXPECT_EQ(decodeHex("3003020101"), decodeHex("3103020101"));
    EXPECT_NE(decodeHex("020101"), decodeHex("0C0131"));  // the integer 1 is not the text "1"
    EXPECT_NE(decodeHex("3006020101020102"), decodeHex("3006020101020101"));
}

TEST(DerValue_Accessors, WrongKindThrows) {
    const auto v = decodeHex("020101");
    EXPECT_THROW(v.elements(), DerException);
    EXPECT_THROW(v.oid(), DerException);
    EXPECT_THROW(v.text(), DerException);
    EXPECT_THROW(v.bytes(), DerException);
    EXPECT_THROW(decodeHex("0401AA").textForm(), DerException);
    EXPECT_EQ(decodeHex("3006020101020102").describe(), "collection(1, 2)");
}

TEST(DerDecode_Input, EverySingleByteMutationIsDecodedOrRefusedCleanly) {
    // DG13-like sample: explicit tag, record, SET OF records, UTF-8, BMP and Universal texts.
    const auto tlv = [](std::uint8_t tag, const std::string& hex) {
        const Bytes value = hexRepToBin(hex);
        return binToHexRep(Bytes{tag, static_cast<std::uint8_t>(value.size())}) + hex;
    };
    const std::string records = tlv(0x30, "020101" + tlv(0x0C, "4142")) +
                                tlv(0x30, "020102" + tlv(0x1E, "00410042")) +
                                tlv(0x30, "020103" + tlv(0x1C, "00000041"));
    const Bytes sample = hexRepToBin(tlv(0x6D, tlv(0x30,
                                                   "06032B0601"
                                                   "020101" +
                                                       tlv(0x31, records))));
    ASSERT_EQ(decodeDer(sample).elements()[2].elements().size(), 3u);
    // Only a DerException may come out (ASan/UBSan builds check that nothing is read
    // past the buffer on the way).
    std::size_t refused = 0;
    for (std::size_t pos = 0; pos < sample.size(); ++pos) {
        for (int value = 0; value < 256; ++value) {
            Bytes mutated = sample;
            mutated[pos] = static_cast<std::uint8_t>(value);
            try {
                decodeDer(mutated);
            } catch (const DerException&) {
                ++refused;
            }
        }
    }
    EXPECT_GT(refused, 0u);
}
