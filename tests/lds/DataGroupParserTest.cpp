#include <gtest/gtest.h>

#include "lds/DataGroupParser.h"
#include "support/TestBytes.h"
#include "transport/Hex.h"

using namespace kaveli;
using namespace kaveli::lds;

namespace {

using kaveli::test::stdoutOf;
}  // namespace

TEST(DataGroupParser_Assign, KeepsOnlyPresentNonEmptyValues) {
    DataGroupParser parser(decodeDer(hexRepToBin("3006020101040100")));
    ASSERT_TRUE(parser.hasData());
    const auto before = std::get<DerValue>(parser.data);
    parser.assign(std::nullopt);
    parser.assign(Bytes{});
    parser.assign(decodeDer(hexRepToBin("3000")));
    parser.assign(decodeDer(hexRepToBin("0400")));
    EXPECT_EQ(std::get<DerValue>(parser.data), before);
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

    DataGroupParser collection(decodeDer(hexRepToBin("3106020101020102")));
    ASSERT_EQ(collection.parse().size(), 2u);
    EXPECT_EQ(std::get<DerValue>(collection.list_tags[1]).toInt64(), 2);
    EXPECT_THROW(collection.component(collection.list_tags[0]), DerException);

    DataGroupParser bytes(Bytes{0x60, 0x5C});
    EXPECT_EQ(bytes.parse(),
              (std::vector<DataGroupParser::Key>{std::uint8_t{0x60}, std::uint8_t{0x5C}}));
}

TEST(DataGroupParser_Parse, NothingToGoThroughPrintsTheLine) {
    DataGroupParser empty;
    EXPECT_EQ(stdoutOf([&] { empty.parse(); }), "Không phân tích được cú pháp file CCCD\n");
    DataGroupParser scalar(decodeDer(hexRepToBin("020105")));
    EXPECT_EQ(stdoutOf([&] { scalar.parse(); }), "Không phân tích được cú pháp file CCCD\n");
    EXPECT_TRUE(scalar.list_tags.empty());
}
