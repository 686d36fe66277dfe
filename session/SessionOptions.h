#pragma once
// How a document session talks to the chip beyond what every card takes.

namespace kaveli::session {

struct SessionOptions {
    /// Read data groups with an extended Le when the chip announces extended
    /// length (ATR, EF.ATR/INFO) and the reader carries it; off: short APDUs
    /// only, the command sequence every chip takes.
    bool extendedLength = false;
};

}  // namespace kaveli::session
