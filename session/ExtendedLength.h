#pragma once
// Whether data groups can be read with an extended Le: the chip announces it
// (ATR historical bytes, EF.ATR/INFO) and the reader carries it.

#include <cstddef>
#include <optional>

#include "transport/Bytes.h"

namespace kaveli::session {

/// What the chip announces about extended length.
struct ExtendedLengthInfo {
    /// The ATR's card capabilities (compact-TLV 7X, third byte bit 7) say so.
    bool inAtr = false;
    /// EF.ATR/INFO's extended length information (DO'7F66'): the largest
    /// response, when given.
    std::optional<std::size_t> maxResponse;
};

/// Reads the card capabilities from an ATR's historical bytes (ISO/IEC
/// 7816-3 structure, 7816-4 compact-TLV); false for anything it cannot parse.
bool atrAnnouncesExtendedLength(ByteSpan atr);

/// The largest response of DO'7F66' in EF.ATR/INFO's content; no value when
/// the object is absent or malformed.
std::optional<std::size_t> atrInfoMaxResponse(ByteSpan atrInfo);

/// The largest answer to ask for with an extended Le, or no value when short
/// APDUs must stay: the chip must announce extended length, and the answer
/// stays within what the chip and the reader (when it tells, less the two
/// status bytes) carry.
std::optional<std::size_t> extendedAnswerLimit(const ExtendedLengthInfo& chip,
                                               std::optional<std::size_t> readerMaxApdu);

}  // namespace kaveli::session
