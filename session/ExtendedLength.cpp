/*
 * Works out how large an answer one extended-length read may ask for. Two stateless parsers walk
 * the chip's ATR and the content of EF.ATR/INFO; their results match the two fields of
 * ExtendedLengthInfo, which the last function combines with the reader's buffer size. Input the
 * parsers cannot follow gives false or no value, and when neither source announces support the
 * answer is no value, so short APDUs stay.
 */
#include "session/ExtendedLength.h"

#include <algorithm>
#include <bit>

namespace kaveli::session {

namespace {
constexpr std::size_t kShortAnswer = 256;
constexpr std::size_t kExtendedAnswer = 65536;
}  // namespace

bool atrAnnouncesExtendedLength(ByteSpan atr) {
    // TS T0, then the interface bytes TA TB TC TD that T0 and each TDi announce.
    if (atr.size() < 2) return false;
    const std::size_t historical = atr[1] & 0x0F;
    unsigned present = atr[1] & 0xF0;
    std::size_t start = 2;
    for (;;) {
        // Counts TA, TB and TC only; TD is stepped over below, once its own high bits are read.
        // With T0 = 8F, TD1 = 80 and TD2 = 01, start goes 2, 3, 4 and the 15 historical bytes
        // begin at index 4.
        start += static_cast<std::size_t>(std::popcount(present & 0x70U));
        if ((present & 0x80) == 0) break;
        if (start >= atr.size()) return false;
        present = atr[start] & 0xF0;
        start += 1;
    }
    if (historical == 0 || start + historical > atr.size()) return false;
    const ByteSpan bytes = atr.subspan(start, historical);
    // Category indicator 80 (or 00 with three status bytes at the end): compact-TLV.
    if (bytes[0] != 0x80 && bytes[0] != 0x00) return false;
    // The max keeps the unsigned subtraction from wrapping: a lone 00 byte gives end 1 and the
    // loop is skipped.
    const std::size_t end =
        bytes[0] == 0x00 ? std::max<std::size_t>(bytes.size(), 4) - 3 : bytes.size();
    for (std::size_t i = 1; i < end;) {
        const std::size_t tag = bytes[i] >> 4;
        const std::size_t length = bytes[i] & 0x0F;
        // Also keeps bytes[i + 3] below in range once length is at least 3.
        if (i + 1 + length > end) return false;
        // Card capabilities: the third software function table, bit 7.
        if (tag == 0x7 && length >= 3) return (bytes[i + 3] & 0x40) != 0;
        i += 1 + length;
    }
    return false;
}

std::optional<std::size_t> atrInfoMaxResponse(ByteSpan info) {
    // Top-level BER-TLV objects; DO'7F66' holds two INTEGERs: the largest
    // command, then the largest response.
    std::size_t i = 0;
    while (i < info.size()) {
        std::size_t tag = info[i++];
        if ((tag & 0x1F) == 0x1F) {
            if (i >= info.size()) return std::nullopt;
            tag = (tag << 8) | info[i++];
        }
        if (i >= info.size()) return std::nullopt;
        std::size_t length = info[i++];
        if (length == 0x81 || length == 0x82) {
            const std::size_t count = length & 0x7F;
            if (i + count > info.size()) return std::nullopt;
            length = 0;
            for (std::size_t k = 0; k < count; ++k) length = (length << 8) | info[i++];
        } else if (length > 0x80) {
            return std::nullopt;
        }
        if (length > info.size() - i) return std::nullopt;
        if (tag == 0x7F66) {
            const ByteSpan value = info.subspan(i, length);
            std::size_t j = 0;
            std::optional<std::size_t> last;
            // Both INTEGERs must be well formed, one to three bytes each, and the second
            // overwrites the first: 02 02 01 05 02 03 01 00 00 returns 65536.
            for (int n = 0; n < 2; ++n) {
                if (j + 2 > value.size() || value[j] != 0x02 || value[j + 1] == 0 ||
                    value[j + 1] > 3 || j + 2 + value[j + 1] > value.size())
                    return std::nullopt;
                std::size_t number = 0;
                for (std::size_t k = 0; k < value[j + 1]; ++k)
                    number = (number << 8) | value[j + 2 + k];
                last = number;
                j += 2 + value[j + 1];
            }
            return last;
        }
        i += length;
    }
    return std::nullopt;
}

std::optional<std::size_t> extendedAnswerLimit(const ExtendedLengthInfo& chip,
                                               std::optional<std::size_t> readerMaxApdu) {
    if (!chip.inAtr && !chip.maxResponse) return std::nullopt;
    // Support announced only in the ATR carries no size, so the extended maximum stands in.
    std::size_t limit = std::min(chip.maxResponse.value_or(kExtendedAnswer), kExtendedAnswer);
    // The reader's buffer holds the answer and its status word.
    if (readerMaxApdu) limit = std::min(limit, *readerMaxApdu > 2 ? *readerMaxApdu - 2 : 0);
    // A short Le already reaches 256 bytes: a reader limit of 258 leaves 256 and gives no value,
    // while 261 leaves 259.
    if (limit <= kShortAnswer) return std::nullopt;
    return limit;
}

}  // namespace kaveli::session
