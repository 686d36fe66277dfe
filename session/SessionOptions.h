#pragma once
// How a document session talks to the chip beyond what every card takes.

#include <optional>

#include "transport/Bytes.h"

namespace kaveli::session {

struct SessionOptions {
    /// Read data groups with an extended Le when the chip announces extended
    /// length (ATR, EF.ATR/INFO) and the reader carries it; off: short APDUs
    /// only, the command sequence every chip takes.
    bool extendedLength = false;
    /// A verifier's 8-byte challenge: the reading sequence runs Active
    /// Authentication on it after the data groups when the card lists DG15,
    /// and keeps the signature in the evidence. None: no Active
    /// Authentication, as always.
    std::optional<Bytes> activeAuthenticationChallenge;
};

}  // namespace kaveli::session
