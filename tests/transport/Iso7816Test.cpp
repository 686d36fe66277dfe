/*
 * Runs Iso7816 against a ScriptedReader, which pairs an expected command with the answer to give,
 * so the exact bytes sent can be checked without a card. The tests cover how commands are built,
 * how status words turn into messages or an Iso7816Exception, how a ProtectionLayer is put around
 * an exchange, and what trace listeners are told. The script is filled first and Iso7816 is then
 * built on the reader. Where remaining() is compared with 0, a scripted command that was never
 * sent fails the test.
 */
#include "transport/Iso7816.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <vector>

#include "support/ErrorMatchers.h"
#include "support/ScriptedReader.h"
#include "transport/Hex.h"

namespace kaveli {
namespace {

using ::testing::AllOf;
using ::testing::Property;
using ::testing::Throws;

using test::ScriptedReader;

// P1, P2 and the data are given as hex text, and the length byte is worked out from the data: 011C
// gives 02, the application name gives 07. Without data the command still ends in 00.
TEST(Iso7816Test, SelectFile_ByFileIdentifierAndByName_SendsIsoForms) {
    ScriptedReader reader;
    reader.expect("00A4020C02011C", "9000", "select EF.CardAccess");
    reader.expect("00A4040C00", "9000", "select without data");
    reader.expect("00A4040C07A0000002471001", "9000", "select eMRTD application");
    Iso7816 iso(reader);
    EXPECT_TRUE(iso.selectFile("02", "0C", "011C").empty());
    iso.selectFile("04", "0C");
    iso.selectFile("04", "0C", "A0000002471001");
    EXPECT_EQ(reader.remaining(), 0u);
}

// The offset is split over P1 (high byte) and P2 (low byte), so 0x0104 goes out as 01 04, and a
// length of 224 as E0. Length 0 is sent as Le 00, which in the short form asks for up to 256
// bytes.
TEST(Iso7816Test, ReadBinary_OffsetAndLength_GoToP1P2AndLe) {
    ScriptedReader reader;
    reader.expect("00B0000000", "0102039000", "whole short file");
    reader.expect("00B00104E0", "AABB9000", "offset 0x0104, 224 bytes");
    reader.expect("00B09E0004", "9000", "SFI form");
    Iso7816 iso(reader);
    EXPECT_EQ(iso.readBinary(0, 0), (Bytes{1, 2, 3}));
    EXPECT_EQ(iso.readBinary(0x0104, 224), (Bytes{0xAA, 0xBB}));
    // A set top bit in P1 selects the file by its short identifier: 0x9E is 0x80 plus identifier
    // 0x1E, and P2 alone is then the offset.
    iso.readBinary(0x9E00, 4);
    EXPECT_EQ(reader.remaining(), 0u);
}

// The answer carries the bytes 01 02 as well as the warning 62 82. The call throws instead of
// returning them, so a caller never takes a short read for a complete one.
TEST(Iso7816Test, ReadBinary_EndOfFileWarning_IsAnErrorAndDropsData) {
    ScriptedReader reader;
    reader.expect("00B0000000", "01026282");
    Iso7816 iso(reader);
    EXPECT_THAT([&] { iso.readBinary(0, 0); },
                Throws<Iso7816Exception>(
                    AllOf(Property(&Iso7816Exception::message,
                                   "End of file/record reached before reading Le bytes"),
                          test::HasStatus(0x62, 0x82))));
}

TEST(Iso7816Test, OtherCommands_SendDocumentedForms) {
    ScriptedReader reader;
    reader.expect("0084000008", "01020304050607089000", "get challenge");
    // The two adjacent literals join into one command: the header 00 88 00 00, length 04, the four
    // challenge bytes and Le 00.
    reader.expect(
        "008800000401020304"
        "00",
        "A1A29000", "internal authenticate");
    // Offset 10 becomes 00 0A in P1-P2, 02 counts the data bytes, and no Le is sent.
    reader.expect("00D6000A02AABB", "9000", "update binary");
    Iso7816 iso(reader);
    EXPECT_EQ(iso.getChallenge().size(), 8u);
    EXPECT_EQ(iso.internalAuthentication(Bytes{1, 2, 3, 4}), (Bytes{0xA1, 0xA2}));
    iso.updateBinary(10, Bytes{0xAA, 0xBB});
    EXPECT_EQ(reader.remaining(), 0u);
}

// Some first bytes decide the text alone: 61, 64, 66 and 6C are tried with a non-zero second byte
// and still get their message. Others need an exact pair, so 67 01 and 90 01 are unknown although
// 67 00 and 90 00 are listed. For 63 Cx the low half of SW2 is the counter: 0xC3 gives 3 and 0xCF
// gives 15.
TEST(Iso7816Test, StatusTable_EachStatus_GivesItsMessage) {
    const std::vector<std::tuple<int, int, std::string>> cases = {
        {0x61, 0x10, "SW2 indicates the number of response bytes still available"},
        {0x62, 0x00, "No information given"},
        {0x62, 0x82, "End of file/record reached before reading Le bytes"},
        {0x63, 0x00, "No information given"},
        {0x63, 0xC3, "Counter provided by 3 (exact meaning depending on the command)"},
        {0x63, 0xCF, "Counter provided by 15 (exact meaning depending on the command)"},
        {0x63, 0x89, "Key length is not correct"},
        {0x64, 0x17, "State of non-volatile memory unchanged (SW2=00, other values are RFU)"},
        {0x65, 0x00, "No information given"},
        {0x65, 0x81, "Memory failure"},
        {0x66, 0x01,
         "Reserved for security-related issues (not defined in this part of ISO/IEC 7816)"},
        {0x67, 0x00, "Wrong length"},
        {0x68, 0x00, "No information given"},
        {0x68, 0x82, "Secure messaging not supported"},
        {0x69, 0x00, "No information given"},
        {0x69, 0x82, "Security status not satisfied"},
        {0x69, 0x88, "Incorrect secure messaging data objects"},
        {0x6A, 0x00, "No information given"},
        {0x6A, 0x82, "File not found"},
        {0x6A, 0x8A, "DF name already exists"},
        {0x6B, 0x00, "Wrong parameter(s) P1-P2"},
        {0x6C, 0x20, "Wrong length Le: SW2 indicates the exact length"},
        {0x6D, 0x00, "Instruction code not supported or invalid"},
        {0x6E, 0x00, "Class not supported"},
        {0x6F, 0x00, "No precise diagnosis"},
        {0x90, 0x00, "Success"},
        {0x90, 0x01, "Unknown error"},
        {0x91, 0x00, "Unknown error"},
        {0x63, 0x8A, "Unknown error"},
        {0x67, 0x01, "Unknown error"},
    };
    for (const auto& [sw1, sw2, message] : cases) {
        // std::hex stays set on the stream, so both status bytes print in the notation the table
        // uses.
        EXPECT_EQ(statusMessage(sw1, sw2), message) << std::hex << sw1 << " " << sw2;
    }
}

// The exception's text form shows the status bytes in decimal: 105 is 0x69 and 130 is 0x82.
TEST(Iso7816Test, Transmit_NonSuccessStatus_ThrowsWithItemsAndText) {
    ScriptedReader reader;
    reader.expect("00B0000004", "6982");
    // SW1 90 alone does not mean success; 90 01 has to throw as well.
    reader.expect("00B0000004", "9001");
    Iso7816 iso(reader);
    EXPECT_THAT([&] { iso.readBinary(0, 4); },
                Throws<Iso7816Exception>(
                    AllOf(Property(&Iso7816Exception::message, "Security status not satisfied"),
                          test::HasStatus(105, 130),
                          test::Message("('Security status not satisfied', 105, 130)"))));
    EXPECT_THROW(iso.readBinary(0, 4), Iso7816Exception);
}

// A layer that wraps commands visibly and hands back unchanged any trailer
// other than 90 00, as secure messaging does.
class MarkingLayer : public ProtectionLayer {
  public:
    CommandAPDU protect(const CommandAPDU& c) override {
        ++protects;
        // The caller's command is left alone and only the class byte of the copy changes. A
        // scripted command that starts with 0C therefore proves that the layer was used.
        CommandAPDU p = c;
        p.setCla("0C");
        return p;
    }
    ResponseAPDU unprotect(const ResponseAPDU& r) override {
        ++unprotects;
        if (r.getSW1() != 0x90 || r.getSW2() != 0x00) return r;
        // 0x42 occurs in none of the scripted answers, so finding it in a result shows that the
        // data came from unprotect and not from the raw answer.
        return ResponseAPDU(Bytes{0x42}, 0x90, 0x00);
    }
    int protects = 0;
    int unprotects = 0;
};

// An answer with an error status passes through unprotect too, exactly once, and its status is
// then looked up as in a plain exchange.
TEST(Iso7816Test, ProtectedExchange_FileNotFoundTrailer_ReachesTheTable) {
    ScriptedReader reader;
    reader.expect("0CA4020C020101", "6A82", "protected select");
    Iso7816 iso(reader);
    // The test keeps its own pointer to the layer, to read the counters afterwards and to compare
    // it with what getCiphering returns.
    auto layer = std::make_shared<MarkingLayer>();
    iso.setCiphering(layer);
    EXPECT_THAT(
        [&] { iso.selectFile("02", "0C", "0101"); },
        Throws<Iso7816Exception>(AllOf(Property(&Iso7816Exception::message, "File not found"),
                                       test::HasStatus(0x6A, 0x82))));
    EXPECT_EQ(layer->protects, 1);
    EXPECT_EQ(layer->unprotects, 1);
    EXPECT_EQ(iso.getCiphering(), layer);
}

TEST(Iso7816Test, ProtectedExchange_Success_ReturnsUnprotectedData) {
    ScriptedReader reader;
    reader.expect("0CB0000004", "8E0811223344556677889000");
    Iso7816 iso(reader);
    iso.setCiphering(std::make_shared<MarkingLayer>());
    EXPECT_EQ(iso.readBinary(0, 4), Bytes{0x42});
}

TEST(Iso7816Test, Reset_WithLayerInstalled_ReconnectsAndSendsPlain) {
    ScriptedReader reader;
    // This is the first of the two connects counted below. It also gives the reader the number 3
    // that reset must use again.
    reader.connect(ReaderNum{3});
    // The class byte 00 is the point here: with the layer still installed the command would go out
    // as 0C and not match the script.
    reader.expect("00A4040C00", "9000", "plain after reset");
    Iso7816 iso(reader);
    iso.setCiphering(std::make_shared<MarkingLayer>());
    iso.reset();
    EXPECT_EQ(iso.getCiphering(), nullptr);
    EXPECT_EQ(reader.disconnects(), 1);
    EXPECT_EQ(reader.connects(), 2);
    EXPECT_EQ(std::get<int>(*reader.readerNum()), 3);
    iso.selectFile("04", "0C");
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(Iso7816Test, Transmit_TracesStepCommandAndResponse) {
    ScriptedReader reader;
    reader.expect("00B0000004", "01029000");
    Iso7816 iso(reader);
    std::vector<std::string> lines;
    iso.registerListener([&](const std::string& source, const std::string& message) {
        EXPECT_EQ(source, "ISO7816");
        lines.push_back(message);
    });
    iso.readBinary(0, 4);
    // Fatal on purpose, since the next lines index into the vector.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Read Binary");
    EXPECT_NE(lines[2].find(" // Success"), std::string::npos);
}

// With a layer installed, the trace gives the length of the deciphered data instead of its
// content, so that personal data read from a chip does not end up in a log.
TEST(Iso7816Test, ProtectedExchange_Trace_ShowsLengthNotDeciphered) {
    ScriptedReader reader;
    reader.expect("0CB0000004", "8E0811223344556677889000");
    Iso7816 iso(reader);
    iso.setCiphering(std::make_shared<MarkingLayer>());
    std::vector<std::string> lines;
    iso.registerListener(
        [&](const std::string&, const std::string& message) { lines.push_back(message); });
    iso.readBinary(0, 4);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "< [1 bytes] 90 00 // Success");
    // [42] is how the deciphered byte would look in the bracketed form used for plain answers; no
    // line may contain it.
    for (const auto& line : lines) EXPECT_EQ(line.find("[42]"), std::string::npos) << line;
}

}  // namespace
}  // namespace kaveli
