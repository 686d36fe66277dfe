/*
 * Pins how command and response APDUs are rendered as trace text, hex string and byte list, with
 * most cases on empty fields, where the trace and the serialised bytes differ.
 */
#include <gtest/gtest.h>

#include "transport/CommandAPDU.h"
#include "transport/ResponseAPDU.h"

using namespace kaveli;

TEST(CommandAPDU_TraceForm, EmptyFieldsKeepTheirBlanks) {
    EXPECT_EQ(CommandAPDU("00", "A4", "02", "0C", "02", "011C").toString(),
              "> 00 A4 02 0C 02 [011C] ");
    // Empty Lc still leaves its blank, hence two spaces before the brackets; an empty Le leaves a
    // trailing one.
    EXPECT_EQ(CommandAPDU("00", "84", "00", "00", "", "", "08").toString(), "> 00 84 00 00  [] 08");
}

TEST(CommandAPDU_Serialise, EmptyFieldsAreAbsent) {
    CommandAPDU getChallenge("00", "84", "00", "00", "", "", "08");
    // With no Lc or data, Le 08 follows P2 directly.
    EXPECT_EQ(getChallenge.getBinAPDU(), (Bytes{0x00, 0x84, 0x00, 0x00, 0x08}));
    EXPECT_EQ(CommandAPDU("00", "A4", "04", "0C", "00").getHexRepAPDU(), "00A4040C00");
}

TEST(ResponseAPDU_Forms, EmptyDataSuccess) {
    ResponseAPDU r({}, 0x90, 0x00);
    EXPECT_EQ(r.getHexRepAPDU(), "9000");
    EXPECT_EQ(r.getBinAPDU(), (Bytes{0x90, 0x00}));
    EXPECT_EQ(r.toString(), "< [] 90 00");
    EXPECT_EQ(ResponseAPDU({0x6A, 0x82}, 0x90, 0x00).toString(), "< [6A82] 90 00");
}

TEST(CommandAPDU_TraceForm, SelectWithoutFileKeepsLcZero) {
    // Lc given as "00" is a real field, unlike an empty string, so it stays in both forms.
    CommandAPDU select("00", "A4", "04", "0C", "00");
    EXPECT_EQ(select.toString(), "> 00 A4 04 0C 00 [] ");
    EXPECT_EQ(select.getHexListAPDU(), (HexList{0x00, 0xA4, 0x04, 0x0C, 0x00}));
}

TEST(ResponseAPDU_Forms, DataAndStatus_HexListAndTrace) {
    ResponseAPDU r({0x01, 0xAB}, 0x6A, 0x82);
    EXPECT_EQ(r.getHexListAPDU(), (HexList{0x01, 0xAB, 0x6A, 0x82}));
    EXPECT_EQ(r.getHexRepAPDU(), "01AB6A82");
    EXPECT_EQ(r.toString(), "< [01AB] 6A 82");
}
