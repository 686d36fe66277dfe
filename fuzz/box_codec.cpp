// The Kaveli box's frame decoder on the bytes of a serial line, which a
// faulty or hostile device controls entirely. The first input byte cuts the
// rest into reads of that many bytes (0: one read), as the line may deliver
// them. Checks: every event is well-formed and re-encodes to itself, the
// decoder never keeps more than one unfinished frame's worth of bytes, and on
// short inputs it hands out exactly the frames of a plain rescanning
// receiver that applies the same rule the slow way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "service/BoxFrame.h"
#include "transport/Utf8.h"

namespace box = kaveli::service::box;
using kaveli::Bytes;
using kaveli::ByteSpan;

namespace {

// Reference receiver: at every call, the first SOF (in buffer order) that
// starts a complete frame with a good CRC; bytes are kept from the first SOF
// whose frame may still complete.
class Rescanning {
  public:
    void feed(ByteSpan bytes) { rx_.insert(rx_.end(), bytes.begin(), bytes.end()); }
    std::size_t buffered() const { return rx_.size(); }

    std::optional<std::pair<std::uint8_t, Bytes>> next() {
        std::optional<std::size_t> firstPending;
        for (std::size_t p = 0; p < rx_.size(); ++p) {
            if (rx_[p] != box::SOF) continue;
            if (rx_.size() - p < 3) {
                if (!firstPending) firstPending = p;
                break;
            }
            const std::size_t body = (std::size_t{rx_[p + 1]} << 8) | rx_[p + 2];
            if (body == 0 || body > box::MAX_BODY) continue;
            const std::size_t total = 3 + body + 2;
            if (rx_.size() - p < total) {
                if (!firstPending) firstPending = p;
                continue;
            }
            const auto sent =
                static_cast<std::uint16_t>((rx_[p + 3 + body] << 8) | rx_[p + 4 + body]);
            if (box::crc16(ByteSpan(rx_).subspan(p + 1, 2 + body)) != sent) continue;
            std::pair<std::uint8_t, Bytes> frame{
                rx_[p + 3], Bytes(rx_.begin() + static_cast<long>(p) + 4,
                                  rx_.begin() + static_cast<long>(p + 3 + body))};
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(p + total));
            return frame;
        }
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(firstPending.value_or(rx_.size())));
        return std::nullopt;
    }

  private:
    Bytes rx_;
};

constexpr std::size_t REFERENCE_MAX_INPUT = 512;

void check(bool ok) {
    if (!ok) std::abort();
}

// The frame's code and data, as the decoder's event carries them.
std::optional<std::pair<std::uint8_t, Bytes>> frameOf(const box::Event& event) {
    if (const auto* answer = std::get_if<box::Answer>(&event)) {
        return std::pair{static_cast<std::uint8_t>(answer->command | box::ANSWER_FLAG),
                         answer->data};
    }
    if (const auto* other = std::get_if<box::OtherFrame>(&event))
        return std::pair{other->code, other->data};
    if (const auto* code = std::get_if<box::ScannedCode>(&event)) {
        return std::pair{box::EVT_QR_CODE, Bytes(code->text.begin(), code->text.end())};
    }
    return std::nullopt;
}

void checkEvent(const box::Event& event) {
    if (const auto* skipped = std::get_if<box::Skipped>(&event)) {
        check(skipped->bytes > 0);
        return;
    }
    if (const auto* answer = std::get_if<box::Answer>(&event))
        check(!(answer->command & box::ANSWER_FLAG));
    if (const auto* other = std::get_if<box::OtherFrame>(&event))
        check(!(other->code & box::ANSWER_FLAG));
    if (const auto* code = std::get_if<box::ScannedCode>(&event))
        check(kaveli::isValidUtf8(code->text));
    // Encoding what was decoded gives a frame that decodes to the same event.
    const auto frame = frameOf(event);
    check(frame.has_value());
    if (frame->second.size() >= box::MAX_BODY) {
        // Only a code can grow, when invalid bytes became U+FFFD.
        check(std::holds_alternative<box::ScannedCode>(event));
        return;
    }
    box::FrameDecoder again;
    again.feed(box::encodeFrame(frame->first, frame->second));
    check(again.next() == event);
    check(!again.next() && again.buffered() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] == 0 ? size : data[0];
    const ByteSpan stream(data + 1, size - 1);
    const bool compare = stream.size() <= REFERENCE_MAX_INPUT;

    box::FrameDecoder decoder;
    Rescanning reference;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const ByteSpan read = stream.subspan(at, std::min(piece, stream.size() - at));
        decoder.feed(read);
        std::vector<std::pair<std::uint8_t, Bytes>> frames;
        while (auto event = decoder.next()) {
            checkEvent(*event);
            if (auto frame = frameOf(*event)) frames.push_back(std::move(*frame));
        }
        // What is kept is the start of one frame that has not completed.
        check(decoder.buffered() < box::MAX_BODY + 5);
        if (!compare) continue;
        reference.feed(read);
        std::size_t i = 0;
        while (auto expected = reference.next()) {
            check(i < frames.size());
            if (expected->first == box::EVT_QR_CODE) {
                const std::string text(expected->second.begin(), expected->second.end());
                const std::string clean = kaveli::sanitiseUtf8(text);
                expected->second.assign(clean.begin(), clean.end());
            }
            check(frames[i++] == *expected);
        }
        check(i == frames.size());
        check(reference.buffered() == decoder.buffered());
    }
    return 0;
}
