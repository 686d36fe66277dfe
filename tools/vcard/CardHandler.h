#pragma once
// What a virtual card answers on vpcd's socket: the link (VpcdLink) turns
// control frames into these calls and passes every APDU to apdu().

#include <cstdint>
#include <vector>

namespace kaveli::vcard {

using Bytes = std::vector<std::uint8_t>;

class CardHandler {
  public:
    virtual ~CardHandler() = default;
    virtual void powerOff() {}
    virtual void powerOn() {}
    virtual void reset() {}
    /// The answer to reset sent on an ATR request.
    virtual Bytes atr() = 0;
    /// One command APDU in, its response (data, SW1, SW2) out.
    virtual Bytes apdu(const Bytes& command) = 0;
    /// Asked after each answer: seconds the card now leaves the reader (it
    /// is lifted and laid back); 0 when it stays.
    virtual double leaveSeconds() { return 0; }
};

}  // namespace kaveli::vcard
