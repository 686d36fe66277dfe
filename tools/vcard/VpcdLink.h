#pragma once
// The virtual card's side of vsmartcard's vpcd socket protocol.

#include <atomic>
#include <cstdint>
#include <string>

#include "CardHandler.h"
#include "transport/UniqueFd.h"

namespace kaveli::vcard {

/// Connects as a TCP client to vpcd (the reader driver inside pcscd) and
/// serves its frames: a two-byte big-endian length precedes every frame in
/// both directions. One-byte frames are control frames (0 power off, 1 power
/// on, 2 reset, 4 ATR request, answered with the ATR); every longer frame is
/// a command APDU, answered with CardHandler::apdu. While vpcd does not yet
/// listen, or after it closed the connection, the link reconnects after a
/// short back-off. A card that leaves (CardHandler::leaveSeconds) closes the
/// connection and comes back after that time.
class VpcdLink {
  public:
    static constexpr std::uint8_t POWER_OFF = 0;
    static constexpr std::uint8_t POWER_ON = 1;
    static constexpr std::uint8_t RESET = 2;
    static constexpr std::uint8_t GET_ATR = 4;

    VpcdLink(CardHandler& card, int port, std::string host = "127.0.0.1");

    /// Serves until `stop` becomes true (checked at least every 200 ms).
    void run(const std::atomic<bool>& stop);

  private:
    /// A connected socket, or none while vpcd does not listen.
    UniqueFd connectOnce() const;
    /// Serves one connection; returns when vpcd closes it or `stop` is set.
    void serve(int fd, const std::atomic<bool>& stop);

    CardHandler& card_;
    int port_;
    std::string host_;
    double awaySeconds_ = 0;  // after serve(): how long the card stays off
};

}  // namespace kaveli::vcard
