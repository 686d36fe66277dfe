#include "service/BoxFrame.h"

#include <array>
#include <string_view>

#include "transport/Utf8.h"

namespace kaveli::service::box {

namespace {

constexpr std::array<std::uint16_t, 256> makeCrcTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        auto crc = static_cast<std::uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
        }
        table[byte] = crc;
    }
    return table;
}

// A table, because the receiver may check the CRC of many overlapping
// candidates when the line carries noise.
constexpr std::array<std::uint16_t, 256> CRC_TABLE = makeCrcTable();

// Frame size around the body: SOF, two length bytes, two CRC bytes.
constexpr std::size_t FRAME_OVERHEAD = 5;
// Consumed bytes are dropped from the buffer's front only past this size, so
// that many small frames do not each move the rest.
constexpr std::size_t COMPACT_AFTER = 4096;

}  // namespace

std::uint16_t crc16(ByteSpan data) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : data) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ CRC_TABLE[((crc >> 8) ^ byte) & 0xFF]);
    }
    return crc;
}

Bytes encodeFrame(std::uint8_t code, ByteSpan data) {
    if (data.size() + 1 > MAX_BODY) {
        throw COMCommandException("Box frame too long: " + std::to_string(data.size()) +
                                  " data bytes");
    }
    const std::size_t body = data.size() + 1;
    Bytes frame;
    frame.reserve(body + FRAME_OVERHEAD);
    frame.push_back(SOF);
    frame.push_back(static_cast<std::uint8_t>(body >> 8));
    frame.push_back(static_cast<std::uint8_t>(body));
    frame.push_back(code);
    frame.insert(frame.end(), data.begin(), data.end());
    const std::uint16_t crc = crc16(ByteSpan(frame).subspan(1));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc));
    return frame;
}

void FrameDecoder::feed(ByteSpan bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void FrameDecoder::reset() {
    buffer_.clear();
    head_ = 0;
    scanned_ = 0;
    pending_.clear();
    held_.reset();
}

FrameDecoder::Candidate FrameDecoder::judge(std::size_t at, std::size_t& total) const {
    const std::uint8_t* p = buffer_.data() + head_ + at;
    const std::size_t available = buffered() - at;
    if (available < 3) return Candidate::Pending;
    const std::size_t body = (std::size_t{p[1]} << 8) | p[2];
    if (body == 0 || body > MAX_BODY) return Candidate::Dead;
    total = body + FRAME_OVERHEAD;
    if (available < total) return Candidate::Pending;
    const std::uint16_t sent = static_cast<std::uint16_t>((p[3 + body] << 8) | p[4 + body]);
    return crc16(ByteSpan(p + 1, 2 + body)) == sent ? Candidate::Good : Candidate::Dead;
}

std::optional<std::pair<std::size_t, std::size_t>> FrameDecoder::findFrame() {
    // SOFs judged before come first: all lie before the unjudged ones.
    std::size_t kept = 0;
    std::optional<std::pair<std::size_t, std::size_t>> found;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        std::size_t total = 0;
        const Candidate candidate = found ? Candidate::Pending : judge(pending_[i], total);
        if (candidate == Candidate::Good) found = {pending_[i], total};
        if (candidate != Candidate::Dead) pending_[kept++] = pending_[i];
    }
    pending_.resize(kept);
    if (found) return found;

    const std::uint8_t* p = buffer_.data() + head_;
    for (; scanned_ < buffered(); ++scanned_) {
        if (p[scanned_] != SOF) continue;
        std::size_t total = 0;
        switch (judge(scanned_, total)) {
            case Candidate::Good:
                return std::pair{scanned_++, total};
            case Candidate::Pending:
                pending_.push_back(scanned_);
                break;
            case Candidate::Dead:
                break;
        }
    }
    return std::nullopt;
}

void FrameDecoder::consume(std::size_t count) {
    head_ += count;
    scanned_ = scanned_ > count ? scanned_ - count : 0;
    std::size_t kept = 0;
    for (std::size_t at : pending_) {
        if (at >= count) pending_[kept++] = at - count;
    }
    pending_.resize(kept);
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
    } else if (head_ > COMPACT_AFTER && head_ > buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(head_));
        head_ = 0;
    }
}

Event FrameDecoder::frameEvent(std::size_t at, std::size_t total) const {
    const std::uint8_t* p = buffer_.data() + head_ + at;
    const std::uint8_t code = p[3];
    Bytes data(p + 4, p + total - 2);
    if (code == EVT_QR_CODE) {
        return ScannedCode{sanitiseUtf8(
            std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))};
    }
    if (code & ANSWER_FLAG) {
        return Answer{static_cast<std::uint8_t>(code & ~ANSWER_FLAG), std::move(data)};
    }
    return OtherFrame{code, std::move(data)};
}

std::optional<Event> FrameDecoder::next() {
    if (held_) {
        Event event = std::move(*held_);
        held_.reset();
        return event;
    }
    if (const auto found = findFrame()) {
        const auto [at, total] = *found;
        Event frame = frameEvent(at, total);
        consume(at + total);
        if (at == 0) return frame;
        held_ = std::move(frame);
        return Skipped{at};
    }
    // No good frame: keep only what may still become one.
    const std::size_t dropped = pending_.empty() ? buffered() : pending_.front();
    if (dropped == 0) return std::nullopt;
    consume(dropped);
    return Skipped{dropped};
}

}  // namespace kaveli::service::box
