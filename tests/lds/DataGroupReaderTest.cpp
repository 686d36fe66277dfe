#include "lds/DataGroupReader.h"

#include <gtest/gtest.h>

#include "lds/Asn1Length.h"
#include "lds/Identifiers.h"
#include "support/ScriptedReader.h"
#include "transport/Hex.h"

namespace kaveli::lds {
namespace {

using test::ScriptedReader;

Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

std::string hexOf(const Bytes& b, std::size_t from, std::size_t n) {
    return binToHexRep(ByteSpan(b).subspan(from, n));
}

std::string readCmd(std::size_t offset, std::size_t le) {
    return "00B0" + intToHexRep(offset, 4) + intToHexRep(le);
}

// A file of `bodySize` bytes with tag `tagHex`: the whole file, header first.
Bytes fileBytes(const std::string& tagHex, std::size_t bodySize) {
    Bytes f = hexRepToBin(tagHex);
    Bytes len = toAsn1Length(bodySize);
    f.insert(f.end(), len.begin(), len.end());
    Bytes body = pattern(bodySize, 3);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

struct ReaderFixture : ::testing::Test {
    ScriptedReader card;
    Iso7816 iso{card};
    FSDataGroupReader reader{iso};
};

TEST_F(ReaderFixture, Body224_OneFullChunk) {
    const Bytes f = fileBytes("61", 224);  // header 61 81 E0
    card.expect("00A4020C020101", "9000", "select DG1");
    card.expect(readCmd(0, 4), hexOf(f, 0, 4) + "9000", "header");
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
    for (const Case c : {Case{0x5B, 2}, Case{0x90, 3}, Case{0x1C0, 4}}) {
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
    card.expect(readCmd(0, 4), "6E0530039000");
    EXPECT_EQ(messageOf([&] { reader.readDG("DG13"); }), "Wrong AID: 6E instead of 6D");
}

TEST_F(ReaderFixture, ShortChunk_LeadsToMoreChunks) {
    const Bytes f = fileBytes("61", 300);  // 61 82 01 2C
    card.expect("00A4020C020101", "9000");
    card.expect(readCmd(0, 4), hexOf(f, 0, 4) + "9000");
    card.expect(readCmd(4, 224), hexOf(f, 4, 200) + "9000", "chip answers 200");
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
    card.expect(readCmd(450, 1), hexOf(f, 450, 1) + "9000");
    EXPECT_EQ(reader.readDG("DG2").file(), f);
    EXPECT_EQ(card.remaining(), 0u);
}

TEST_F(ReaderFixture, ShortFile_EmptyAnswer_NotEntirelyRead) {
    const Bytes f = fileBytes("61", 10);
    card.expect("00A4020C020101", "9000");
    card.expect(readCmd(0, 4), hexOf(f, 0, 4) + "9000");
    card.expect(readCmd(2, 10), hexOf(f, 2, 4) + "9000", "the file ends early");
    card.expect(readCmd(6, 6), "9000", "nothing more");
    EXPECT_EQ(messageOf([&] { reader.readDG("DG1"); }),
              "The file is not entirely read: expected: 10 read: 4");
}

TEST_F(ReaderFixture, OverlongAnswer_NotEntirelyRead) {
    const Bytes f = fileBytes("61", 4);
    card.expect("00A4020C020101", "9000");
    card.expect(readCmd(0, 4), hexOf(f, 0, 4) + "9000");
    card.expect(readCmd(2, 4), hexOf(f, 2, 4) + "AABB9000");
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
        if (p > 2 && p < 100) reader.stop();
    });
    std::vector<std::string> traces;
    reader.registerListener([&](const std::string&, const std::string& m) { traces.push_back(m); });
    EXPECT_EQ(messageOf([&] { reader.readDG("DG1"); }), "reading aborded");
    EXPECT_EQ(card.remaining(), 0u);
    EXPECT_EQ(traces.back(), "reading aborded");
    EXPECT_FALSE(reader.stopRequested());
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

    card.expect("00A4020C020101", "9000");
    card.expect(readCmd(0, 4), hexOf(g, 0, 4) + "9000");
    card.expect(readCmd(2, 20), hexOf(g, 2, 20) + "9000");
    EXPECT_EQ(reader.readDG("DG1").file(), g);
}

TEST_F(ReaderFixture, FileBeyondPlainOffsets_RefusedBeforeAnyBodyRead) {
    card.expect("00A4020C020102", "9000");
    card.expect(readCmd(0, 4), "75827FFD9000");  // 4 + 32765 bytes: last byte at 0x8000
    const std::string msg = messageOf([&] { reader.readDG("DG2"); });
    EXPECT_NE(msg.find("too long"), std::string::npos) << msg;
    EXPECT_EQ(card.remaining(), 0u);
}

TEST_F(ReaderFixture, EmptyBody_NoBodyRead) {
    card.expect("00A4020C020101", "9000");
    card.expect(readCmd(0, 4), "61009000");
    const DataGroupFile got = reader.readDG("DG1");
    EXPECT_EQ(binToHexRep(got.file()), "6100");
    EXPECT_EQ(card.remaining(), 0u);
}

TEST_F(ReaderFixture, BadHeaders_AreErrors) {
    card.expect("00A4020C020101", "9000");
    card.expect(readCmd(0, 4), "61809000");
    EXPECT_THROW(reader.readDG("DG1"), asn1Exception);
    card.expect("00A4020C020101", "9000");
    card.expect(readCmd(0, 4), "619000");
    EXPECT_THROW(reader.readDG("DG1"), DataGroupReaderException);
    card.expect("00A4020C020101", "6A82");
    EXPECT_THROW(reader.readDG("DG1"), Iso7816Exception);
    EXPECT_THROW(reader.readDG("DG99"), LookupError);
}

TEST(SFIDataGroupReaderTest, HeaderReadCarriesShortIdentifier) {
    ScriptedReader card;
    Iso7816 iso(card);
    auto reader = DataGroupReaderFactory::instance().create(iso, "SFI");
    const Bytes f = fileBytes("6D", 5);
    card.expect(readCmd(0x8D00, 4), hexOf(f, 0, 4) + "9000", "SFI 0D in P1");
    card.expect(readCmd(2, 5), hexOf(f, 2, 5) + "9000");
    EXPECT_EQ(reader->readDG("DG13").file(), f);
    EXPECT_EQ(card.remaining(), 0u);
    EXPECT_NE(
        dynamic_cast<FSDataGroupReader*>(DataGroupReaderFactory::instance().create(iso).get()),
        nullptr);
    EXPECT_THROW(DataGroupReaderFactory::instance().create(iso, "XX"), DataGroupReaderException);
}

}  // namespace
}  // namespace kaveli::lds
