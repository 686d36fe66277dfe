#include "service/BoxFrame.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "transport/Utf8.h"

namespace kaveli::service::box {

namespace {

using CrcTable = std::array<std::uint16_t, 256>;

// BYTE_STEP[b]: the CRC register after shifting byte b into a zero register.
constexpr CrcTable makeByteStep() {
    CrcTable table{};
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

constexpr CrcTable BYTE_STEP = makeByteStep();

constexpr std::uint16_t crcStep(std::uint16_t crc, std::uint8_t byte) {
    return static_cast<std::uint16_t>((crc << 8) ^ BYTE_STEP[((crc >> 8) ^ byte) & 0xFF]);
}

// The register is linear in its start value and the bytes, so the CRC of
// bytes [i, j) of the line follows from running registers R (started at zero
// where the buffer starts):  crc = Z^(j-i)(0xFFFF ^ R[i]) ^ R[j],  where Z^n
// shifts n zero bytes in. ZERO_SHIFT[k] applies Z^(2^k), looked up by the
// register's high and low byte; frames span at most 2^11 bytes.
struct ZeroShift {
    CrcTable high;  // Z^(2^k)(h << 8)
    CrcTable low;   // Z^(2^k)(l)
    constexpr std::uint16_t operator()(std::uint16_t crc) const {
        return static_cast<std::uint16_t>(high[crc >> 8] ^ low[crc & 0xFF]);
    }
};
constexpr std::size_t ZERO_SHIFTS = 11;

constexpr std::array<ZeroShift, ZERO_SHIFTS> makeZeroShifts() {
    std::array<ZeroShift, ZERO_SHIFTS> shifts{};
    for (unsigned v = 0; v < 256; ++v) {
        shifts[0].high[v] = crcStep(static_cast<std::uint16_t>(v << 8), 0);
        shifts[0].low[v] = crcStep(static_cast<std::uint16_t>(v), 0);
    }
    for (std::size_t k = 1; k < ZERO_SHIFTS; ++k) {
        const ZeroShift& half = shifts[k - 1];
        for (unsigned v = 0; v < 256; ++v) {
            shifts[k].high[v] = half(half(static_cast<std::uint16_t>(v << 8)));
            shifts[k].low[v] = half(half(static_cast<std::uint16_t>(v)));
        }
    }
    return shifts;
}

constexpr std::array<ZeroShift, ZERO_SHIFTS> ZERO_SHIFT = makeZeroShifts();

// Frame size around the body: SOF, two length bytes, two CRC bytes.
constexpr std::size_t FRAME_OVERHEAD = 5;
// Consumed bytes are dropped from the buffer's front only past this size, so
// that many small frames do not each move the rest.
constexpr std::size_t COMPACT_AFTER = 4096;

}  // namespace

std::uint16_t crc16(ByteSpan data) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : data) crc = crcStep(crc, byte);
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
    for (std::uint8_t byte : bytes) running_.push_back(crcStep(running_.back(), byte));
}

std::uint16_t FrameDecoder::crcOf(std::size_t from, std::size_t to) const {
    const std::size_t i = head_ + (from - start_);
    const std::size_t j = head_ + (to - start_);
    auto crc = static_cast<std::uint16_t>(0xFFFF ^ running_[i]);
    for (std::size_t k = 0, n = j - i; n != 0; ++k, n >>= 1) {
        if (n & 1) crc = ZERO_SHIFT[k](crc);
    }
    return static_cast<std::uint16_t>(crc ^ running_[j]);
}

void FrameDecoder::reset() {
    buffer_.clear();
    running_.assign(1, 0);
    head_ = 0;
    start_ = 0;
    scanned_ = 0;
    pending_.clear();
    due_ = {};
    held_.reset();
}

FrameDecoder::Candidate FrameDecoder::judge(std::size_t at, std::size_t& total) const {
    const std::uint8_t* p = byteAt(at);
    const std::size_t available = end() - at;
    total = 3;  // SOF and length
    if (available < total) return Candidate::Pending;
    const std::size_t body = (std::size_t{p[1]} << 8) | p[2];
    if (body == 0 || body > MAX_BODY) return Candidate::Dead;
    total = body + FRAME_OVERHEAD;
    if (available < total) return Candidate::Pending;
    const auto sent = static_cast<std::uint16_t>((p[3 + body] << 8) | p[4 + body]);
    return crcOf(at + 1, at + 3 + body) == sent ? Candidate::Good : Candidate::Dead;
}

void FrameDecoder::wait(std::size_t at, std::size_t need) {
    if (pending_.empty() || pending_.back().at < at) {
        pending_.push_back({at, need});
    } else {
        pendingAt(at)->need = need;  // judged again: its length is known now
    }
    due_.emplace(need, at);
}

std::deque<FrameDecoder::Pending>::iterator FrameDecoder::pendingAt(std::size_t at) {
    const auto it = std::lower_bound(pending_.begin(), pending_.end(), at,
                                     [](const Pending& p, std::size_t a) { return p.at < a; });
    return it != pending_.end() && it->at == at ? it : pending_.end();
}

void FrameDecoder::dropSettled() {
    while (!pending_.empty() && (pending_.front().need == 0 || pending_.front().at < start_)) {
        pending_.pop_front();
    }
}

std::optional<FrameDecoder::Found> FrameDecoder::findFrame() {
    // Pending SOFs lie before the unjudged ones, so a good frame among them
    // wins: the first by position. Any other good one lies inside it (its SOF
    // was seen while the first was still incomplete) and goes with it.
    std::optional<Found> found;
    while (!due_.empty() && due_.top().first <= end()) {
        const auto [need, at] = due_.top();
        due_.pop();
        const auto it = pendingAt(at);
        if (it == pending_.end() || it->need != need) continue;  // consumed, dead or re-queued
        std::size_t total = 0;
        switch (judge(at, total)) {
            case Candidate::Dead:
                it->need = 0;
                dropSettled();
                break;
            case Candidate::Pending:
                wait(at, at + total);
                break;
            case Candidate::Good:
                if (!found || at < found->at) found = Found{at, total};
                break;
        }
    }
    if (found) return found;

    for (; scanned_ < end(); ++scanned_) {
        if (*byteAt(scanned_) != SOF) continue;
        std::size_t total = 0;
        switch (judge(scanned_, total)) {
            case Candidate::Good:
                return Found{scanned_++, total};
            case Candidate::Pending:
                wait(scanned_, scanned_ + total);
                break;
            case Candidate::Dead:
                break;
        }
    }
    return std::nullopt;
}

void FrameDecoder::consume(std::size_t count) {
    head_ += count;
    start_ += count;
    scanned_ = std::max(scanned_, start_);
    dropSettled();
    if (head_ == buffer_.size() || (head_ > COMPACT_AFTER && head_ > buffer_.size() / 2)) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(head_));
        running_.erase(running_.begin(), running_.begin() + static_cast<long>(head_));
        head_ = 0;
    }
}

Event FrameDecoder::frameEvent(const Found& frame) const {
    const std::uint8_t* p = byteAt(frame.at);
    const std::uint8_t code = p[3];
    Bytes data(p + 4, p + frame.total - 2);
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
        Event frame = frameEvent(*found);
        const std::size_t skipped = found->at - start_;
        consume(skipped + found->total);
        if (skipped == 0) return frame;
        held_ = std::move(frame);
        return Skipped{skipped};
    }
    // No good frame: keep only what may still become one.
    const std::size_t dropped = pending_.empty() ? buffered() : pending_.front().at - start_;
    if (dropped == 0) return std::nullopt;
    consume(dropped);
    return Skipped{dropped};
}

}  // namespace kaveli::service::box
