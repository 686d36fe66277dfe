/*
 * Runs the file readers against a scripted card that lists each expected command with its answer,
 * so offsets, lengths and the order of commands are all pinned down. A read selects the file,
 * fetches four header bytes, works out where the body starts and then reads the body in chunks
 * until its declared size is reached. The tests vary chunk size, short and overlong answers, error
 * statuses, stop requests and large offsets. Many of them end by checking that no scripted command
 * is left over.
 */
#include "lds/DataGroupReader.h"

#include <gtest/gtest.h>

#include "lds/Asn1Length.h"
#include "lds/Identifiers.h"
#include "support/ScriptedReader.h"
#include "transport/Hex.h"

namespace kaveli::lds {
namespace {

using test::ScriptedReader;

// Steps of 7 modulo 256 repeat only after 256 bytes, so a chunk taken from a wrong offset, such as
// 224 too far, does not match by accident.
Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

std::string hexOf(const Bytes& b, std::size_t from, std::size_t n) {
    return binToHexRep(ByteSpan(b).subspan(from, n));
}

// The offset fills P1 and P2 as four hex digits, followed by the length in Le: offset 227 and
// length 1 give 00B000E301.
std::string readCmd(std::size_t offset, std::size_t le) {
    return "00B0" + intToHexRep(offset, 4) + intToHexRep(le);
}

// A file of `bodySize` bytes with tag `tagHex`: the whole file, header first.
Bytes fileBytes(const std::string& tagHex, std::size_t bodySize) {
    // The length field is encoded as short as the size allows, so the header takes 2, 3 or 4 bytes
    // and the body offset moves with it.
    Bytes f = hexRepToBin(tagHex);
    Bytes len = toAsn1Length(bodySize);
    f.insert(f.end(), len.begin(), len.end());
    Bytes body = pattern(bodySize, 3);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// When nothing is thrown, the placeholder text makes the comparison fail with a readable message.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Each layer is built on the one above it, so the declaration order must stay: card, command
// layer, reader.
struct ReaderFixture : ::testing::Test {
    ScriptedReader card;
    Iso7816 iso{card};
    FSDataGroupReader reader{iso};
};

TEST_F(ReaderFixture, Body224_OneFullChunk) {
    const Bytes f = fileBytes("61", 224);  // header 61 81 E0
    card.expect("00A4020C020101", "9000", "select DG1");
    card.expect(readCmd(0, 4), hexOf(f, 0, 4) + "9000", "header");
    // The four header bytes already held the first body byte, yet the body read starts at offset 3
    // and fetches it again. Header and body stay separate reads.
    card.expect(readCmd(3, 224), hexOf(f, 3, 224) + "9000", "body");
    const DataGroupFile got = reader.readDG("DG1");
    EXPECT_EQ(card.remaining(), 0u);
    EXPECT_EQ(got.file(), f);
    EXPECT_EQ(binToHexRep(got.header()), "6181E0");
    EXPECT_EQ(got.tag(), "61");
}

TEST_F(ReaderFixture, Body225_FullChunkThenOneByte) {
    const Bytes f = fileBytes("61", 225);
    card.expect("00A4020C020101", "9000");
    card.expect(readCmd(0, 4), hexOf(f, 0, 4) + "9000");
    card.expect(readCmd(3, 224), hexOf(f, 3, 224) + "9000");
    card.expect(readCmd(227, 1), hexOf(f, 227, 1) + "9000");
    // The percentages are cut down to whole numbers: 4 of 225 gives 1, 227 of 228 gives 99, and
    // 228 of 228 gives 100.
    std::vector<int> progress;
    reader.processed().registerListener([&](int p) { progress.push_back(p); });
    std::vector<std::string> traces;
    reader.registerListener([&](const std::string& source, const std::string& m) {
        EXPECT_EQ(source, "DataGroupReader");
        traces.push_back(m);
    });
    EXPECT_EQ(reader.readDG("61").file(), f);
    EXPECT_EQ(traces, (std::vector<std::string>{"READ DG 61", "Body Size: 225 Offset 3",
                                                "Read: 224 Expected: 224", "Read: 1 Expected: 1"}));
    EXPECT_EQ(card.remaining(), 0u);
    // Header read against the body size alone, then against the whole file.
    EXPECT_EQ(progress, (std::vector<int>{1, 99, 100}));
}

TEST_F(ReaderFixture, HeaderLengthForms_SetBodyOffset) {
    struct Case {
        std::size_t body;
        std::size_t headerSize;
    };
    // 5B hex is below 128 and needs one length byte, 90 hex needs 81 90, and 1C0 hex needs 82 01
    // C0. With the tag byte that makes headers of 2, 3 and 4 bytes.
    for (const Case c : {Case{0x5B, 2}, Case{0x90, 3}, Case{0x1C0, 4}}) {
        // Each case gets a fresh card and reader, so neither script nor chunk size carries over.
        ScriptedReader chip;
        Iso7816 layer(chip);
        FSDataGroupReader r(layer);
        const Bytes f = fileBytes("75", c.body);
        chip.expect("00A4020C020102", "9000");
        chip.expect(readCmd(0, 4), hexOf(f, 0, 4) + "9000");
        for (std::size_t off = c.headerSize; off < f.size(); off += 224) {
            const std::size_t n = std::min<std::size_t>(224, f.size() - off);
            chip.expect(readCmd(off, n), hexOf(f, off, n) + "9000");
        }
        const DataGroupFile got = r.readDG("EF.DG2");
        EXPECT_EQ(got.header().size(), c.headerSize);
        EXPECT_EQ(got.file(), f);
        EXPECT_EQ(chip.remaining(), 0u);
    }
}

TEST_F(ReaderFixture, WrongFirstByte_WrongAid) {
    card.expect("00A4020C02010D", "9000");
    // The answer begins with 6E where DG13 must begin with 6D. No body command is scripted,
    // because the reader must stop at the header.
    card.expect(readCmd(0, 4), "6E0530039000");
    EXPECT_EQ(messageOf([&] { reader.readDG("DG13"); }), "Wrong AID: 6E instead of 6D");
}

TEST_F(ReaderFixture, ShortChunk_LeadsToMoreChunks) {
    const Bytes f = fileBytes("61", 300);  // 61 82 01 2C
    card.expect("00A4020C020101", "9000");
    card.expect(readCmd(0, 4), hexOf(f, 0, 4) + "9000");
    card.expect(readCmd(4, 224), hexOf(f, 4, 200) + "9000", "chip answers 200");
    // The next offset follows the bytes received, not the bytes asked for: 4 + 200 = 204, with 300
    // - 200 = 100 left.
    card.expect(readCmd(204, 100), hexOf(f, 204, 100) + "9000");
    EXPECT_EQ(reader.readDG("DG1").file(), f);
    EXPECT_EQ(card.remaining(), 0u);
}

TEST_F(ReaderFixture, Body447_ChipAnswering223_IsReadWhole) {
    // Under AES secure messaging a short answer carries at most 223 bytes.
    const Bytes f = fileBytes("75", 447);  // 75 82 01 BF
    card.expect("00A4020C020102", "9000");
    card.expect(readCmd(0, 4), hexOf(f, 0, 4) + "9000");
    card.expect(readCmd(4, 224), hexOf(f, 4, 223) + "9000");
    card.expect(readCmd(227, 224), hexOf(f, 227, 223) + "9000");
    // Two answers of 223 bytes leave one byte at 4 + 446 = 450. Counting the requested 224 each
    // time would skip bytes and end too early.
    card.expect(readCmd(450, 1), hexOf(f, 450, 1) + "9000");
    EXPECT_EQ(reader.readDG("DG2").file(), f);
    EXPECT_EQ(card.remaining(), 0u);
}

TEST_F(ReaderFixture, ShortFile_EmptyAnswer_NotEntirelyRead) {
    const Bytes f = fileBytes("61", 10);
    card.expect("00A4020C020101", "9000");
    card.expect(readCmd(0, 4), hexOf(f, 0, 4) + "9000");
    card.expect(readCmd(2, 10), hexOf(f, 2, 4) + "9000", "the file ends early");
    // An empty answer ends the loop. Without that rule the reader would ask for the same six bytes
    // for ever.
    card.expect(readCmd(6, 6), "9000", "nothing more");
    EXPECT_EQ(messageOf([&] { reader.readDG("DG1"); }),
              "The file is not entirely read: expected: 10 read: 4");
}

TEST_F(ReaderFixture, OverlongAnswer_NotEntirelyRead) {
    const Bytes f = fileBytes("61", 4);
    card.expect("00A4020C020101", "9000");
    card.expect(readCmd(0, 4), hexOf(f, 0, 4) + "9000");
    card.expect(readCmd(2, 4), hexOf(f, 2, 4) + "AABB9000");
    // An answer longer than requested is treated like a refused length: one more try with half the
    // size, 2 for 4. When that is overlong too, its 6 bytes are counted and fail against the
    // expected 4.
    card.expect(readCmd(2, 2), hexOf(f, 2, 4) + "AABB9000", "the one smaller retry");
    EXPECT_EQ(messageOf([&] { reader.readDG("DG1"); }),
              "The file is not entirely read: expected: 4 read: 6");
}

TEST_F(ReaderFixture, StopFlag_AbortsThenNextReadWorks) {
    const Bytes f = fileBytes("61", 500);
    card.expect("00A4020C020101", "9000");
    card.expect(readCmd(0, 4), hexOf(f, 0, 4) + "9000");
    card.expect(readCmd(4, 224), hexOf(f, 4, 224) + "9000");
    // Stop asked while the first chunk is in flight, as another thread would.
    const auto stopper = reader.processed().registerListener([&](int p) {
        // The header read reports 4 of 500, which is below 1 percent, so the condition first holds
        // after the first chunk, at 228 of 504 or 45 percent. The script has no second chunk, so
        // the flag must be honoured before the next command.
        if (p > 2 && p < 100) reader.stop();
    });
    std::vector<std::string> traces;
    reader.registerListener([&](const std::string&, const std::string& m) { traces.push_back(m); });
    EXPECT_EQ(messageOf([&] { reader.readDG("DG1"); }), "reading aborded");
    EXPECT_EQ(card.remaining(), 0u);
    EXPECT_EQ(traces.back(), "reading aborded");
    // The abort also clears the request, or the next read on this reader would be stopped by it.
    EXPECT_FALSE(reader.stopRequested());
    // Left in place, this listener would stop the read at the end of the test as well: its header
    // alone reports 4 of 20, or 20 percent.
    reader.processed().unregisterListener(stopper);

    ScriptedReader chip;
    Iso7816 layer(chip);
    FSDataGroupReader fresh(layer);
    fresh.stop();  // a stale request before the read starts is cleared
    const Bytes g = fileBytes("61", 20);
    chip.expect("00A4020C020101", "9000");
    chip.expect(readCmd(0, 4), hexOf(g, 0, 4) + "9000");
    chip.expect(readCmd(2, 20), hexOf(g, 2, 20) + "9000");
    EXPECT_EQ(fresh.readDG("DG1").file(), g);

    // The same reader that was aborted now reads a whole file, starting again with SELECT.
    card.expect("00A4020C020101", "9000");
    card.expect(readCmd(0, 4), hexOf(g, 0, 4) + "9000");
    card.expect(readCmd(2, 20), hexOf(g, 2, 20) + "9000");
    EXPECT_EQ(reader.readDG("DG1").file(), g);
}

TEST_F(ReaderFixture, FileBeyondPlainOffsets_ReadOnWithOddInsAndOffsetObject) {
    // 4 + 33300 bytes: B0 while the offset fits P1-P2 (below 8000), then B1
    // with the offset in DO'54' and the bytes in DO'53' (ISO/IEC 7816-4).
    const Bytes f = fileBytes("75", 33300);  // 75 82 82 14
    card.expect("00A4020C020102", "9000");
    card.expect(readCmd(0, 4), hexOf(f, 0, 4) + "9000");
    std::size_t offset = 4;
    // The check is on the start of a chunk. The last plain read begins at 32708, below 32768, and
    // may run past that limit; the next offset is 4 + 147 * 224 = 32932, or 80A4 hex.
    for (; offset < 0x8000; offset += 224)
        card.expect(readCmd(offset, 224), hexOf(f, offset, 224) + "9000");
    ASSERT_EQ(offset, 0x80A4u);
    // The 224 bytes asked for include the wrapper: 53 81 DD takes three, which leaves 221 for file
    // data.
    card.expect("00B1000004540280A4E0", "5381DD" + hexOf(f, offset, 221) + "9000", "B1, full");
    // 4 + 33300 - 33153 = 151 bytes are left, and with three wrapper bytes the request is for 154,
    // or 9A hex.
    offset += 221;  // 151 bytes remain: 53 81 97 and the bytes
    card.expect("00B10000045402" + intToHexRep(offset, 4) + "9A",
                "538197" + hexOf(f, offset, 151) + "9000");
    EXPECT_EQ(reader.readDG("DG2").file(), f);
    EXPECT_EQ(card.remaining(), 0u);
}

// A stand-in for secure messaging that leaves commands and answers as they
// are, but bounds answers as AES secure messaging does (223 bytes in 256).
struct AesSizedLayer : ProtectionLayer {
    CommandAPDU protect(const CommandAPDU& c) override { return c; }
    ResponseAPDU unprotect(const ResponseAPDU& r) override { return r; }
    // 256 - 33 = 223. The result is unsigned, so the limit passed in must be at least 33.
    std::size_t plainAnswerLimit(std::size_t limit) const override { return limit - 33; }
};

TEST(DataGroupReaderLength, ChipBehavioursTable) {
    const Bytes f = fileBytes("61", 300);  // 61 82 01 2C: body from offset 4
    // Captures the file by reference and appends 9000, so a row reads as offset and length of what
    // the chip returns.
    const auto part = [&f](std::size_t from, std::size_t n) { return hexOf(f, from, n) + "9000"; };
    struct Case {
        const char* chip;
        bool secure;
        std::vector<std::pair<std::string, std::string>> body;  // after header read
        // A part of the expected message, searched for inside the full text.
        const char* error;                                      // nullptr: the file is read
        // The reader's own chunk size after the read. It stays 224 when the protection layer
        // merely caps a request at 223, and drops when the chip has refused a length.
        std::size_t keptChunk;
    };
    // A refused length is halved with integer division, 224 to 112 and 223 to 111, and the smaller
    // size is kept for the rest of the file. 6C 80 names the length itself, 80 hex or 128. There
    // is one retry, so a second 67 00 ends the read, and 69 82 is not about length and gets no
    // retry.
    const std::vector<Case> cases{
        {"plain, takes 224",
         false,
         {{readCmd(4, 224), part(4, 224)}, {readCmd(228, 76), part(228, 76)}},
         nullptr,
         224},
        {"secure: 223 fits a short protected answer",
         true,
         {{readCmd(4, 223), part(4, 223)}, {readCmd(227, 77), part(227, 77)}},
         nullptr,
         224},
        {"67 00: once smaller, kept",
         false,
         {{readCmd(4, 224), "6700"},
          {readCmd(4, 112), part(4, 112)},
          {readCmd(116, 112), part(116, 112)},
          {readCmd(228, 76), part(228, 76)}},
         nullptr,
         112},
        {"secure, 67 00 at 223: half",
         true,
         {{readCmd(4, 223), "6700"},
          {readCmd(4, 111), part(4, 111)},
          {readCmd(115, 111), part(115, 111)},
          {readCmd(226, 78), part(226, 78)}},
         nullptr,
         111},
        {"6C 80: the length the chip names",
         true,
         {{readCmd(4, 223), "6C80"},
          {readCmd(4, 128), part(4, 128)},
          {readCmd(132, 128), part(132, 128)},
          {readCmd(260, 44), part(260, 44)}},
         nullptr,
         128},
        {"answer longer than asked: once smaller",
         false,
         {{readCmd(4, 224), part(4, 226)},
          {readCmd(4, 112), part(4, 112)},
          {readCmd(116, 112), part(116, 112)},
          {readCmd(228, 76), part(228, 76)}},
         nullptr,
         112},
        {"67 00 again: the error stands",
         false,
         {{readCmd(4, 224), "6700"}, {readCmd(4, 112), "6700"}},
         "Wrong length",
         112},
        {"other statuses are not retried",
         false,
         {{readCmd(4, 224), "6982"}},
         "Security status not satisfied",
         224},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip);
        ScriptedReader card;
        Iso7816 iso(card);
        // The layer must be in place before the read, since it decides how many bytes the first
        // body command may ask for.
        if (c.secure) iso.setCiphering(std::make_shared<AesSizedLayer>());
        FSDataGroupReader reader(iso);
        card.expect("00A4020C020101", "9000");
        card.expect(readCmd(0, 4), part(0, 4));
        for (const auto& [command, answer] : c.body) card.expect(command, answer);
        if (c.error) {
            EXPECT_NE(messageOf([&] { reader.readDG("DG1"); }).find(c.error), std::string::npos);
        } else {
            EXPECT_EQ(reader.readDG("DG1").file(), f);
        }
        EXPECT_EQ(card.remaining(), 0u);
        EXPECT_EQ(reader.maxSize(), c.keptChunk);
    }
}

TEST_F(ReaderFixture, FileShorterThanTheHeaderRead_ItsBytesWith6282AreData) {
    card.expect("00A4020C020110", "9000");
    // The file has three bytes and four were asked for, so the warning 62 82 is expected and the
    // bytes count. The body is then one byte at offset 2.
    card.expect(readCmd(0, 4), "7001AB6282", "3 bytes, end of file");
    card.expect(readCmd(2, 1), "AB9000");
    EXPECT_EQ(binToHexRep(reader.readDG("DG16").file()), "7001AB");
    // Without bytes, 62 82 stays the error it is.
    card.expect("00A4020C020110", "9000");
    card.expect(readCmd(0, 4), "6282");
    EXPECT_THROW(reader.readDG("DG16"), Iso7816Exception);
    EXPECT_EQ(card.remaining(), 0u);
}

TEST_F(ReaderFixture, EmptyBody_NoBodyRead) {
    card.expect("00A4020C020101", "9000");
    // A length of 0 means the file is complete after its header, so no further command may follow.
    card.expect(readCmd(0, 4), "61009000");
    const DataGroupFile got = reader.readDG("DG1");
    EXPECT_EQ(binToHexRep(got.file()), "6100");
    EXPECT_EQ(card.remaining(), 0u);
}

TEST_F(ReaderFixture, BadHeaders_AreErrors) {
    card.expect("00A4020C020101", "9000");
    // 80 is the indefinite length form, which gives no size to read up to.
    card.expect(readCmd(0, 4), "61809000");
    EXPECT_THROW(reader.readDG("DG1"), asn1Exception);
    card.expect("00A4020C020101", "9000");
    // A single byte holds the tag but no length field.
    card.expect(readCmd(0, 4), "619000");
    EXPECT_THROW(reader.readDG("DG1"), DataGroupReaderException);
    card.expect("00A4020C020101", "6A82");
    EXPECT_THROW(reader.readDG("DG1"), Iso7816Exception);
    // The name is unknown, so the lookup fails and no SELECT is scripted for it. All four failures
    // use one reader, which shows that a failed read does not block the next.
    EXPECT_THROW(reader.readDG("DG99"), LookupError);
}

TEST(SFIDataGroupReaderTest, HeaderReadCarriesShortIdentifier) {
    ScriptedReader card;
    Iso7816 iso(card);
    auto reader = DataGroupReaderFactory::instance().create(iso, "SFI");
    const Bytes f = fileBytes("6D", 5);
    // No SELECT comes first. P1 is 8D, the top bit plus the short identifier 0D, and P2 holds
    // offset 0. This read also makes the file current, so the body read goes back to plain
    // offsets.
    card.expect(readCmd(0x8D00, 4), hexOf(f, 0, 4) + "9000", "SFI 0D in P1");
    card.expect(readCmd(2, 5), hexOf(f, 2, 5) + "9000");
    EXPECT_EQ(reader->readDG("DG13").file(), f);
    EXPECT_EQ(card.remaining(), 0u);
    // Without a mode the factory returns the reader that selects by file identifier. The temporary
    // object lives until the end of this statement, which is long enough for the type check.
    EXPECT_NE(
        dynamic_cast<FSDataGroupReader*>(DataGroupReaderFactory::instance().create(iso).get()),
        nullptr);
    EXPECT_THROW(DataGroupReaderFactory::instance().create(iso, "XX"), DataGroupReaderException);
}

}  // namespace
}  // namespace kaveli::lds
