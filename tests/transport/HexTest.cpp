/*
 * Checks the byte, integer and hex text conversions of transport/Hex.h through one table of calls.
 * A row pairs a closure with the text it must give, and results that are not text already are
 * turned into it: bytes through binToHexRep, integers through std::to_string and lists through
 * decimals. A ConversionError is caught and replaced by its own name, so calls that must fail sit
 * in the same table as calls that succeed. Because binToHexRep renders the results of many other
 * conversions, an error in it makes rows fail that are not about it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "transport/CardException.h"
#include "transport/Hex.h"

using namespace kaveli;

namespace {

// Joins the values in decimal with commas. The separator is added only once out holds text, so
// {10, 16} gives 10,16 and an empty list gives an empty string.
std::string decimals(const HexList& list) {
    std::string out;
    for (int v : list) out += (out.empty() ? "" : ",") + std::to_string(v);
    return out;
}

// The call text is only a label for failure messages. The work waits in run until the loop reaches
// the row, so a conversion that throws cannot stop the table from being built.
struct Conversion {
    const char* call;
    std::function<std::string()> run;
    std::string expected;  // "ConversionError" when the call must throw one
};

}  // namespace

TEST(HexConversions_Table_GiveExpectedForms, AllCases) {
    // With an odd number of digits, pairs are taken from the left and the last digit stands alone:
    // ABC becomes AB 0C, or 171,12 as a list. In contrast, hexToHexRep(0x1FF) keeps its three
    // digits without a leading zero.
    const Conversion cases[] = {
        {"hexToHexRep(0)", [] { return hexToHexRep(0); }, "00"},
        {"hexToHexRep(40)", [] { return hexToHexRep(40); }, "28"},
        {"hexToHexRep(0x1FF)", [] { return hexToHexRep(0x1FF); }, "1FF"},
        {"binToHexRep(0x90)", [] { return binToHexRep(std::uint64_t{0x90}); }, "90"},
        {"binToHexRep(5)", [] { return binToHexRep(std::uint64_t{5}); }, "05"},
        {"binToHexRep(empty)", [] { return binToHexRep(Bytes{}); }, ""},
        {"binToHexRep(0A FF)",
         [] {
             return binToHexRep(Bytes{0x0A, 0xFF});
         },
         "0AFF"},
        {"binToHexRep(list)",
         [] {
             return binToHexRep(HexList{1, 171});
         },
         "01AB"},
        {"binToHex(01 00)",
         [] {
             // The first byte is the most significant: 0x01 * 256 + 0x00 = 256.
             return std::to_string(binToHex(Bytes{0x01, 0x00}));
         },
         "256"},
        {"binToHex(empty)", [] { return std::to_string(binToHex(Bytes{})); }, "ConversionError"},
        {"hexToBin(0)", [] { return binToHexRep(hexToBin(0)); }, "00"},
        {"hexToBin(40)", [] { return binToHexRep(hexToBin(40)); }, "28"},
        {"hexToBin(256)", [] { return binToHexRep(hexToBin(256)); }, "0100"},
        {"hexToBin(511)", [] { return binToHexRep(hexToBin(511)); }, "01FF"},
        {"hexToBin(4096)", [] { return binToHexRep(hexToBin(4096)); }, "1000"},
        {"intToBin(\"511\")", [] { return binToHexRep(intToBin("511")); }, "01FF"},
        {"intToBin(\"0\")", [] { return binToHexRep(intToBin("0")); }, "00"},
        {"intToBin(\"12a\")", [] { return binToHexRep(intToBin("12a")); }, "ConversionError"},
        {"intToBin(\"\")", [] { return binToHexRep(intToBin("")); }, "ConversionError"},
        {"hexRepToBin(\"0c\")", [] { return binToHexRep(hexRepToBin("0c")); }, "0C"},
        {"hexRepToBin(\"0C\")", [] { return binToHexRep(hexRepToBin("0C")); }, "0C"},
        {"hexRepToBin(\"ABC\")", [] { return binToHexRep(hexRepToBin("ABC")); }, "AB0C"},
        {"hexRepToBin(\"\")", [] { return binToHexRep(hexRepToBin("")); }, ""},
        {"hexRepToBin(\"0G\")", [] { return binToHexRep(hexRepToBin("0G")); }, "ConversionError"},
        {"hexRepToBin(\"0 \")", [] { return binToHexRep(hexRepToBin("0 ")); }, "ConversionError"},
        {"hexRepToList(\"0a10\")", [] { return decimals(hexRepToList("0a10")); }, "10,16"},
        {"hexRepToList(\"ABC\")", [] { return decimals(hexRepToList("ABC")); }, "171,12"},
        {"hexRepToHex(\"0100\")", [] { return std::to_string(hexRepToHex("0100")); }, "256"},
        {"hexRepToHex(\"xy\")", [] { return std::to_string(hexRepToHex("xy")); },
         "ConversionError"},
        {"hexListToBin({0,255})",
         [] {
             // 0 and 255 are the ends of the byte range; the rows with 256 and -1 show that values
             // just outside it are refused.
             return binToHexRep(hexListToBin({0, 255}));
         },
         "00FF"},
        {"hexListToBin({256})", [] { return binToHexRep(hexListToBin({256})); }, "ConversionError"},
        {"hexListToHexRep({10,255})",
         [] {
             return hexListToHexRep({10, 255});
         },
         "0AFF"},
        {"hexListToHexRep({-1})", [] { return hexListToHexRep({-1}); }, "ConversionError"},
        {"intToHexRep(5)", [] { return intToHexRep(5); }, "05"},
        {"intToHexRep(5, 4)", [] { return intToHexRep(5, 4); }, "0005"},
        {"intToHexRep(0x12345, 2)", [] { return intToHexRep(0x12345, 2); }, "12345"},
        {"rawbytes(01 02)",
         [] {
             return binToHexRep(rawbytes(Bytes{1, 2}));
         },
         "0102"},
    };
    for (const auto& c : cases) {
        std::string actual;
        // Only ConversionError becomes a result. Another exception type leaves the loop and fails
        // the whole test, so a wrong error type cannot pass as the expected one.
        try {
            actual = c.run();
        } catch (const ConversionError&) {
            actual = "ConversionError";
        }
        EXPECT_EQ(actual, c.expected) << c.call;
    }
}
