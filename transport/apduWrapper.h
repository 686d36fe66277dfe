#pragma once
// Raw command bytes that are not a CommandAPDU (ACR122 pseudo-APDUs).

#include <string>
#include <utility>

#include "transport/Bytes.h"

namespace kaveli {

/// Holds a hex list of raw bytes and hands it out as the command to send.
class apduWrapper {
  public:
    apduWrapper() = default;
    explicit apduWrapper(HexList bytes) : bytes_(std::move(bytes)) {}

    const HexList& getHexListAPDU() const { return bytes_; }
    /// Trace form: "> " followed by the bytes in hex text.
    std::string toString() const;

  private:
    HexList bytes_;
};

}  // namespace kaveli
