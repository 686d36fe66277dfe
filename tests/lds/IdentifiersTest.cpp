/*
 * Pins the lookup tables that translate between the names of a data group and from tags to
 * readable names. A conversion takes text from any column, finds its row and returns the cell of
 * the wanted column. Some texts occur in more than one row, so the column search order is part of
 * the behaviour and is tested separately. The tag table is checked for content, uniqueness and
 * order.
 */
#include "lds/Identifiers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include "support/ErrorMatchers.h"
#include "transport/CardException.h"
#include "transport/Hex.h"

namespace kaveli::lds {
namespace {

using ::testing::AllOf;
using ::testing::Throws;

TEST(IdentifiersTest, Conversions_DocumentedCases_GiveTableCells) {
    EXPECT_EQ(toTAG("DG13"), "6D");
    EXPECT_EQ(toFID("6D"), "010D");
    EXPECT_EQ(toSEF("61"), "01");
    EXPECT_EQ(toClass("77"), "SOD");
    EXPECT_EQ(toDG("77"), "SecurityData");
    EXPECT_EQ(toOther("DG14"), "14");
    EXPECT_EQ(toGRT("0101"), "Datagroup1");
    EXPECT_EQ(toDG("Common"), "Common");
    EXPECT_EQ(toTAG("CardAccess"), "42");
    EXPECT_EQ(toEF("42"), "EF.CARDACCESS");
    EXPECT_EQ(toOrder("EF_SOD"), "17");
    EXPECT_EQ(to(types::FID, "EF.DG2"), "0102");
}

// Changing the column order would silently redirect ambiguous texts. "10" is the SEF of DG16 and
// is found there before the later columns are tried, so it never reaches DG10.
TEST(IdentifiersTest, SearchOrder_AmbiguousTexts_ResolveByFirstColumn) {
    // Texts held by several columns: the first column in search order wins.
    const std::vector<std::tuple<std::string, std::string>> dgOf = {
        {"10", "DG16"},  // SEF before OTHER/ORDER
        {"01", "DG1"},
        {"09", "DG9"},
        {"0A", "DG10"},
        {"11", "DG11"},
        {"16", "DG16"},
        {"17", "SecurityData"},
        {"18", "CardAccess"},
        {"00", "Common"},
        {"1", "DG1"},
        {"9", "DG9"},
        {"EF", "Common"},
        {"SOD", "SecurityData"},
        {"CardAccess", "CardAccess"},
        {"1E", "Common"},
        {"6E", "DG14"},
    };
    for (const auto& [text, dg] : dgOf) EXPECT_EQ(toDG(text), dg) << text;
    // The input "10" resolves to the DG16 row whichever column is asked for, so OTHER and ORDER
    // both give 16.
    EXPECT_EQ(toOther("10"), "16");
    EXPECT_EQ(toTAG("75"), "75");
    EXPECT_EQ(toSEF("10"), "10");
    EXPECT_EQ(toOrder("10"), "16");
    EXPECT_EQ(toDG(7), "DG7");
    // The integer form is not a data group number: 7 happens to give DG7, but 10 gives DG16.
    EXPECT_EQ(toDG(10), "DG16");  // looked up as the text "10"
}

TEST(IdentifiersTest, Lookup_UnknownOrLowercase_ThrowsDistinctLookupError) {
    // Matching is case-sensitive, so "6d" fails although "6D" is a valid tag. The message repeats
    // the rejected text unchanged, and for empty text it ends after the colon and space.
    for (const char* text : {"6d", "0a", "DG17", "", "ef.com"}) {
        // The lookup error must not be a card error.
        EXPECT_THAT(
            [&] { (void)toTAG(text); },
            Throws<LookupError>(AllOf(test::Message(std::string("Invalid Data Group: ") + text),
                                      test::IsNotA<CardException>())))
            << text;
    }
    // An unknown target column is an error even when the data group itself is known.
    EXPECT_THROW((void)to("NOFORM", "DG1"), LookupError);
}

TEST(IdentifiersTest, TagToName_Table_Has136UniqueKeysInOrderWithKeptNames) {
    const auto& entries = tagToNameEntries();
    ASSERT_EQ(entries.size(), 136u);
    // Duplicate keys would collapse in the set and bring its size below 136.
    std::set<std::string> keys;
    for (const auto& e : entries) keys.insert(e.first);
    EXPECT_EQ(keys.size(), 136u);
    EXPECT_EQ(entries.front().first, "02");
    EXPECT_EQ(entries[1].first, "5C");
    EXPECT_EQ(entries.back().first, "6F");
    EXPECT_EQ(tagToName("02"), "Document Number");
    EXPECT_EQ(tagToName("60"), "Index");
    EXPECT_EQ(tagToName("6F"), "Active Authentication Public Key Info");
    EXPECT_EQ(tagToName("66"), "Reserved for Future Use");
    EXPECT_EQ(tagToName("7F61"), "Biometric Information Group Template");
    EXPECT_EQ(tagToName("8C"), "Context specific tags");
    // For A0 to AF and B0 to BF the low digit is the occurrence number in the name, so A1 gives 1
    // and AF gives 15.
    EXPECT_EQ(tagToName("A1"), "Repeating template, 1 occurrence Biometric header");
    EXPECT_EQ(tagToName("AF"), "Repeating template, 15 occurrence Biometric header");
    EXPECT_EQ(tagToName("B0"), "Repeating template, 0 occurrence Biometric header");
    EXPECT_EQ(tagToName("BF"), "Repeating template, 15 occurrence Biometric header");
    EXPECT_EQ(tagToName("5F2E"), "Biometric data block");
    // An unknown tag gives an empty name instead of throwing, unlike the conversions above.
    EXPECT_EQ(tagToName("ZZ"), "");
    // Key order as listed: ranges written first:last.
    const std::string listed =
        "02 5C 5F01 5F08 5F09 5F0A 5F0B 5F0C 5F0E 5F0F 5F10 5F11 5F12 5F13 5F14 5F15 5F16 5F17 "
        "5F18 5F19 5F1A 5F1B 5F1C 5F1D 5F1E 5F1F 5F26 5F2B 5F2E 5F36 5F40 5F42 5F43 5F50 5F51 5F52 "
        "5F53 5F55 5F56 60 61 63 65 67 68 69 6A 6B 6C 6D 6E 70 75 76 77 7F2E 7F60 7F61 80:8F 90 "
        "A0:AF B0:BF 53 59 5F02 5F03 5F04 5F05 5F06 5F07 5F20 5F2C 5F35 5F57 5F28 5F5B 5B 5A "
        "5F44:5F4B 71 72 73 66 6F";
    std::vector<std::string> expected;
    std::istringstream in(listed);
    for (std::string item; in >> item;) {
        auto colon = item.find(':');
        if (colon == std::string::npos) {
            expected.push_back(item);
            continue;
        }
        // Range ends are read as hex and included. The text length selects the key width: "80:8F"
        // has 5 characters and gives two digits, while "5F44:5F4B" has 9 and gives four.
        const unsigned first = std::stoul(item.substr(0, colon), nullptr, 16);
        const unsigned last = std::stoul(item.substr(colon + 1), nullptr, 16);
        for (unsigned v = first; v <= last; ++v)
            expected.push_back(intToHexRep(v, item.size() > 5 ? 4 : 2));
    }
    std::vector<std::string> actual;
    for (const auto& e : entries) actual.push_back(e.first);
    // Comparing the vectors checks position as well as content, so moving an entry in the table
    // fails here.
    EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace kaveli::lds
