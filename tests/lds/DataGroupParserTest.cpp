/*
 * Checks the parser that lists the parts of a decoded value under keys and hands them out again by
 * key. Input is either a DER value or plain bytes, and the kind of input decides the kind of key:
 * position names for a SEQUENCE, the members themselves for a SET, and single bytes for a byte
 * string. The tests call parse before they use list_tags, while component also works on a record
 * that was never parsed.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "lds/DataGroupParser.h"
#include "support/TestBytes.h"
#include "transport/Hex.h"

using namespace kaveli;
using namespace kaveli::lds;

namespace {

using kaveli::test::stdoutOf;
using kaveli::test::tlv;
}  // namespace

TEST(DataGroupParser_Assign, KeepsOnlyPresentNonEmptyValues) {
    DataGroupParser parser(decodeDer(hexRepToBin("3006020101040100")));
    ASSERT_TRUE(parser.hasData());
    // A copy, so that the four empty inputs below can be shown to leave the stored value
    // untouched.
    const auto before = std::get<DerValue>(parser.data);
    parser.assign(std::nullopt);
    parser.assign(Bytes{});
    parser.assign(decodeDer(hexRepToBin("3000")));
    parser.assign(decodeDer(hexRepToBin("0400")));
    EXPECT_EQ(std::get<DerValue>(parser.data), before);
    // A non-empty value replaces the old one even when its type differs, here bytes in place of a
    // DER value.
    parser.assign(Bytes{0x5C});
    EXPECT_EQ(std::get<Bytes>(parser.data), (Bytes{0x5C}));
    EXPECT_FALSE(DataGroupParser(Bytes{}).hasData());
}

TEST(DataGroupParser_Parse, KeysOfRecordsCollectionsAndBytes) {
    DataGroupParser record(decodeDer(hexRepToBin("3006020101040100")));
    ASSERT_EQ(record.parse().size(), 2u);
    EXPECT_EQ(std::get<std::string>(record.list_tags[1]), "field-1");
    EXPECT_EQ(record.component(record.list_tags[1]).bytes(), (Bytes{0x00}));
    EXPECT_THROW(record.component(std::string("field-2")), DerException);

    // Tag 31 is a SET, whose members have no position names. The keys are the members themselves,
    // and component refuses such a key.
    DataGroupParser collection(decodeDer(hexRepToBin("3106020101020102")));
    ASSERT_EQ(collection.parse().size(), 2u);
    EXPECT_EQ(std::get<DerValue>(collection.list_tags[1]).toInt64(), 2);
    EXPECT_THROW(collection.component(collection.list_tags[0]), DerException);

    DataGroupParser bytes(Bytes{0x60, 0x5C});
    EXPECT_EQ(bytes.parse(),
              (std::vector<DataGroupParser::Key>{std::uint8_t{0x60}, std::uint8_t{0x5C}}));
}

TEST(DataGroupParser_Component, OnlyAnExactPositionNameAddressesAComponent) {
    // Components 0 to 10 of one record: INTEGER i at position i, then a NULL.
    Bytes body;
    for (std::uint8_t i = 0; i < 10; ++i) body.insert(body.end(), {0x02, 0x01, i});
    // The NULL takes position 10, so a name with two digits is covered as well.
    body.insert(body.end(), {0x05, 0x00});
    const DataGroupParser record(decodeDer(tlv(0x30, body)));
    for (const auto& [name, position] :
         std::vector<std::pair<std::string, int>>{{"field-0", 0}, {"field-7", 7}, {"field-9", 9}}) {
        EXPECT_EQ(record.component(name).toInt64(), position) << name;
    }
    EXPECT_TRUE(record.component(std::string("field-10")).isNull());
    // Near misses that a lenient number parser would let through: leading zeros, signs, blanks and
    // trailing letters. 18446744073709551616 is 2 to the 64th and would wrap to position 0 in
    // 64-bit arithmetic without an overflow check.
    for (const std::string name : {"field-11", "field-01", "field-00", "field-", "field-1x",
                                   "field--1", "field-+1", "field- 1", "Field-1", "field1", "",
                                   "field-18446744073709551616", "field-99999999999999999999999"}) {
        EXPECT_THROW(record.component(name), DerException) << name;
    }
}

TEST(DataGroupParser_Component, EveryComponentOfALargeRecordInLinearTime) {
    // 16,371 components in 32 KiB: an INTEGER, then empty UTF8Strings and NULLs.
    Bytes body{0x02, 0x01, 0x02};
    // Each round adds two components, so 1 + 2 * 8185 makes 16,371, and 8185 of them are NULLs.
    for (int i = 0; i < 8185; ++i) body.insert(body.end(), {0x0C, 0x00, 0x05, 0x00});
    DataGroupParser record(decodeDer(tlv(0x30, body)));
    const auto start = std::chrono::steady_clock::now();
    std::size_t nulls = 0;
    for (const auto& key : record.parse()) nulls += record.component(key).isNull() ? 1 : 0;
    EXPECT_EQ(nulls, 8185u);
    // Milliseconds when linear at -O2 (seconds when it was quadratic); the
    // bound leaves room for unoptimised sanitizer builds on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(DataGroupParser_Parse, NothingToGoThroughPrintsTheLine) {
    DataGroupParser empty;
    EXPECT_EQ(stdoutOf([&] { empty.parse(); }), "Không phân tích được cú pháp file CCCD\n");
    // A lone INTEGER has no components, so it is treated like no data at all: the line is printed
    // and the key list stays empty.
    DataGroupParser scalar(decodeDer(hexRepToBin("020105")));
    EXPECT_EQ(stdoutOf([&] { scalar.parse(); }), "Không phân tích được cú pháp file CCCD\n");
    EXPECT_TRUE(scalar.list_tags.empty());
}
