// The box's frame codec on byte strings: no terminal, no timing.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/BoxFrame.h"
#include "transport/Utf8.h"

namespace kaveli::service::box {
namespace {

using testing::ElementsAre;

// Builds frames with encodeFrame, feeds them to a FrameDecoder whole, in pieces or damaged, and
// compares the events that next() yields. The decoder keeps unfinished bytes between feeds, so the
// helpers create a new one per stream and drain it after feeding. Noise may be reported in
// different portions depending on arrival, which is why the split tests merge neighbouring Skipped
// events before comparing. The cases table serves both the whole-stream test and the split test.
Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Takes a std::string and not a char pointer because answer data starts with a zero status byte,
// which would end a C string. Callers pass the length explicitly for the same reason.
Bytes frame(std::uint8_t code, const std::string& data) {
    return encodeFrame(code, bytesOf(data));
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Stops when next() has nothing more to give, which does not mean the buffer is empty: the start
// of an unfinished frame stays there for the next feed.
std::vector<Event> drain(FrameDecoder& decoder) {
    std::vector<Event> events;
    while (auto event = decoder.next()) events.push_back(std::move(*event));
    return events;
}

// Adjacent Skipped events merged: how noise is cut into reports depends on
// how the bytes arrived.
std::vector<Event> merged(const std::vector<Event>& events) {
    std::vector<Event> out;
    for (const Event& event : events) {
        const auto* skipped = std::get_if<Skipped>(&event);
        // Looked up afresh on each pass, because push_back may move the elements. Skipped{1},
        // Skipped{4}, Answer, Skipped{2} becomes Skipped{5}, Answer, Skipped{2}; noise on either
        // side of a frame stays apart.
        auto* last = out.empty() ? nullptr : std::get_if<Skipped>(&out.back());
        if (skipped && last) {
            last->bytes += skipped->bytes;
        } else {
            out.push_back(event);
        }
    }
    return out;
}

std::vector<Event> decodeWhole(const Bytes& stream) {
    FrameDecoder decoder;
    decoder.feed(stream);
    return drain(decoder);
}

std::vector<Event> decodeInPieces(const Bytes& stream, std::size_t piece) {
    FrameDecoder decoder;
    std::vector<Event> events;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        // The last piece may be shorter, hence the min. Draining after each feed matters: it makes
        // the decoder decide on partial data, as it would on a slow line.
        decoder.feed(ByteSpan(stream).subspan(at, std::min(piece, stream.size() - at)));
        for (Event& event : drain(decoder)) events.push_back(std::move(event));
    }
    return merged(events);
}

// Flips the last byte, which belongs to the CRC, so length, code and data stay intact and only the
// checksum is wrong.
Bytes corrupted(Bytes bytes) {
    bytes.back() ^= 0xFF;
    return bytes;
}

struct Case {
    const char* name;
    Bytes stream;
    std::vector<Event> events;
    std::size_t left;  // bytes still buffered at the end
};

std::vector<Case> cases() {
    const Bytes serial = frame(0x81, std::string("\0SN-42", 6));
    const Answer serialAnswer{0x01, bytesOf(std::string("\0SN-42", 6))};
    // A frame cut short: a plausible length whose bytes never all come.
    const Bytes cut = {SOF, 0x00, 0x40, 0x81, 0x00};
    // A frame is SOF, two length bytes with the high one first, the code, the data and two CRC
    // bytes, so the serial answer takes 4 + 6 + 2 = 12 bytes. The length counts code and data: 0
    // is impossible, and 0x0402 is 1026, one more than the longest frame's 1025. An answer's code
    // loses its top bit, 0x81 giving 0x01. A cut frame at the end stays buffered, but is skipped
    // once a good frame follows it.
    return {
        {"answer", serial, {serialAnswer}, 0},
        {"scanned code", frame(EVT_QR_CODE, "001099012345|x"), {ScannedCode{"001099012345|x"}}, 0},
        {"code with invalid UTF-8",
         frame(EVT_QR_CODE, "A\xC3(B\xFF"),
         {ScannedCode{"A\xEF\xBF\xBD(B\xEF\xBF\xBD"}},
         0},
        {"unknown event", frame(0x30, "x"), {OtherFrame{0x30, bytesOf("x")}}, 0},
        {"answer without status", frame(0x82, ""), {Answer{0x02, {}}}, 0},
        {"noise around a frame",
         join({{0x55, 0xAA}, serial, {0x17}}),
         {Skipped{2}, serialAnswer, Skipped{1}},
         0},
        {"impossible lengths before a frame",
         join({{SOF, 0x00, 0x00, SOF, 0xFF, 0xFF, SOF, 0x04, 0x02}, serial}),
         {Skipped{9}, serialAnswer},
         0},
        {"bad CRC, then the good frame",
         join({corrupted(serial), serial}),
         {Skipped{serial.size()}, serialAnswer},
         0},
        {"stray SOF with a plausible length, then a frame",
         join({cut, serial}),
         {Skipped{cut.size()}, serialAnswer},
         0},
        {"a frame cut short waits for the rest", join({serial, cut}), {serialAnswer}, cut.size()},
        {"frames back to back",
         join({frame(EVT_QR_CODE, "one"), serial, frame(EVT_QR_CODE, "two")}),
         {ScannedCode{"one"}, serialAnswer, ScannedCode{"two"}},
         0},
        {"longest frame", frame(0x81, std::string(1024, 'x')), {Answer{0x01, Bytes(1024, 'x')}}, 0},
        {"a lone SOF at the end waits", join({serial, {SOF}}), {serialAnswer}, 1},
        {"noise alone", {0x00, 0xFF, 0x55}, {Skipped{3}}, 0},
    };
}

TEST(BoxCrc, EveryLength_MatchesTheBitwiseDefinition) {
    // The reference works a bit at a time from the top, with start value 0xFFFF and polynomial
    // 0x1021. An empty span therefore gives 0xFFFF.
    const auto bitwise = [](ByteSpan data) {
        std::uint16_t crc = 0xFFFF;
        for (std::uint8_t byte : data) {
            crc ^= static_cast<std::uint16_t>(byte << 8);
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                     : static_cast<std::uint16_t>(crc << 1);
            }
        }
        return crc;
    };
    Bytes data(70);
    // 167 is odd, so the 70 bytes, starting 13, 180, 91, are all different and a byte taken from
    // the wrong position shows up in the result.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 167 + 13);
    for (std::size_t length = 0; length <= data.size(); ++length) {
        const ByteSpan part = ByteSpan(data).first(length);
        EXPECT_EQ(crc16(part), bitwise(part)) << length;
    }
}

TEST(FrameDecoder, ByteStreams_GiveTheirEvents) {
    for (const Case& c : cases()) {
        FrameDecoder decoder;
        decoder.feed(c.stream);
        // Compared without merging: when a stream arrives in one feed, a run of noise has to come
        // as a single Skipped.
        EXPECT_EQ(drain(decoder), c.events) << c.name;
        EXPECT_EQ(decoder.buffered(), c.left) << c.name;
    }
}

std::vector<Event> decodeInTwo(const Bytes& stream, std::size_t cut) {
    FrameDecoder decoder;
    decoder.feed(ByteSpan(stream).first(cut));
    std::vector<Event> events = drain(decoder);
    decoder.feed(ByteSpan(stream).subspan(cut));
    for (Event& event : drain(decoder)) events.push_back(std::move(event));
    return merged(events);
}

// This holds because no stream in the table carries a complete good frame inside another. For
// nested frames the result does depend on arrival, as a later test shows.
TEST(FrameDecoder, AnySplitOfTheStream_GivesTheSameEvents) {
    for (const Case& c : cases()) {
        const auto whole = merged(decodeWhole(c.stream));
        for (std::size_t piece : {1u, 2u, 3u, 7u, 512u}) {
            EXPECT_EQ(decodeInPieces(c.stream, piece), whole) << c.name << ", pieces of " << piece;
        }
        // Starts at 1 and stops before the end, so both halves hold at least one byte.
        for (std::size_t cut = 1; cut < c.stream.size(); ++cut) {
            EXPECT_EQ(decodeInTwo(c.stream, cut), whole) << c.name << ", cut at " << cut;
        }
    }
}

TEST(FrameDecoder, GoodFrameInsideACorruptOne_IsFoundAndTheRestSkipped) {
    // The outer frame's CRC is wrong, so the frame carried in its data counts.
    const Bytes inner = frame(0x81, std::string("\0in", 3));
    Bytes outerData = {0x00};
    outerData.insert(outerData.end(), inner.begin(), inner.end());
    // The outer frame has 16 bytes. The first five, up to and including its zero status, are
    // skipped, the inner frame takes nine, and the two CRC bytes left over are skipped as well.
    const Bytes outer = corrupted(encodeFrame(0x82, outerData));
    EXPECT_THAT(decodeWhole(outer),
                ElementsAre(Event(Skipped{5}), Event(Answer{0x01, bytesOf(std::string("\0in", 3))}),
                            Event(Skipped{2})));
}

TEST(FrameDecoder, GoodFrameInsideAGoodOne_DependsOnWhatHasArrived) {
    const Bytes inner = frame(0x81, std::string("\0in", 3));
    const Bytes outer = encodeFrame(EVT_QR_CODE, inner);
    // The inner frame holds the byte 0x81, which is not valid UTF-8 on its own, so the expected
    // text has to go through the same clean-up as a scanned code.
    const Event code = ScannedCode{sanitiseUtf8(std::string(inner.begin(), inner.end()))};
    // Both complete in the same read: the first SOF wins.
    EXPECT_THAT(decodeWhole(outer), ElementsAre(code));
    // The outer frame has 15 bytes and the inner one ends at byte 13. Cutting at 12 leaves both
    // incomplete, so they complete together in the second read.
    EXPECT_THAT(decodeInTwo(outer, outer.size() - 3), ElementsAre(code));
    // The inner one completes first: it is taken and the outer one is lost,
    // the price of not waiting for a stray SOF's length.
    EXPECT_THAT(decodeInPieces(outer, 1),
                ElementsAre(Event(Skipped{4}), Event(Answer{0x01, bytesOf(std::string("\0in", 3))}),
                            Event(Skipped{2})));
}

TEST(FrameDecoder, Reset_ForgetsWhatWasFed) {
    FrameDecoder decoder;
    const Bytes serial = frame(0x81, std::string("\0SN", 3));
    // Four bytes are SOF, length and code. If reset kept them, the next feed would complete the
    // frame and a second Answer would appear.
    decoder.feed(ByteSpan(serial).first(4));
    ASSERT_EQ(decoder.next(), std::nullopt);
    decoder.reset();
    EXPECT_EQ(decoder.buffered(), 0u);
    decoder.feed(ByteSpan(serial).subspan(4));  // the rest alone is noise
    decoder.feed(serial);
    EXPECT_EQ(merged(drain(decoder)),
              (std::vector<Event>{Skipped{serial.size() - 4},
                                  Answer{0x01, bytesOf(std::string("\0SN", 3))}}));
}

TEST(FrameDecoder, FrameTooLong_IsNotEncoded) {
    // 1024 data bytes is the limit for sending, matching the longest frame the decoder accepts;
    // one more throws and is not truncated.
    EXPECT_NO_THROW(encodeFrame(0x81, Bytes(1024)));
    EXPECT_THROW(encodeFrame(0x81, Bytes(1025)), COMCommandException);
}

}  // namespace
}  // namespace kaveli::service::box
