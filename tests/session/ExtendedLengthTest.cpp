#include "session/ExtendedLength.h"

#include <gtest/gtest.h>

#include "transport/Hex.h"

namespace kaveli::session {
namespace {

TEST(ExtendedLength, AtrHistoricalBytes_CardCapabilities) {
    const struct {
        const char* atr;
        bool extended;
    } cases[] = {
        {"3B8580018073000060", true},               // TD1 TD2, then 80 73 00 00 60
        {"3B8580018073000040", true},               // extended Lc/Le alone
        {"3B8580018073000020", false},              // EF.ATR/INFO bit alone
        {"3B88800180311C7300004000", true},         // another object first
        {"3B8A80014B4156454C49434343441F", false},  // free-form historical bytes
        {"3B0200", false},                          // no compact-TLV
        {"3B858001807300", false},                  // cut short
        {"", false},
        {"3BF5", false},  // interface bytes missing
    };
    for (const auto& c : cases)
        EXPECT_EQ(atrAnnouncesExtendedLength(hexRepToBin(c.atr)), c.extended) << c.atr;
}

TEST(ExtendedLength, AtrInfo_LargestResponseOf7F66) {
    EXPECT_EQ(atrInfoMaxResponse(hexRepToBin("7F66080202040002021000")), 4096u);
    EXPECT_EQ(atrInfoMaxResponse(hexRepToBin("4301007F6608020104020300FF00")), 0xFFu << 8);
    EXPECT_EQ(atrInfoMaxResponse(hexRepToBin("7F660402020400")), std::nullopt);      // one number
    EXPECT_EQ(atrInfoMaxResponse(hexRepToBin("7F6608020204000202")), std::nullopt);  // cut short
    EXPECT_EQ(atrInfoMaxResponse(hexRepToBin("4F01AA")), std::nullopt);
}

TEST(ExtendedLength, Limit_ChipAndReaderBothBound) {
    EXPECT_EQ(extendedAnswerLimit({false, std::nullopt}, 65538), std::nullopt);
    EXPECT_EQ(extendedAnswerLimit({true, std::nullopt}, std::nullopt), 65536u);
    EXPECT_EQ(extendedAnswerLimit({true, 4096}, std::nullopt), 4096u);
    EXPECT_EQ(extendedAnswerLimit({true, 4096}, 1024), 1022u);
    EXPECT_EQ(extendedAnswerLimit({false, 4096}, 258), std::nullopt);  // the reader: short only
    EXPECT_EQ(extendedAnswerLimit({true, 200}, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kaveli::session
