#include "security/ChipAuthentication.h"

#include <memory>

#include "access/SecureMessaging.h"
#include "transport/Hex.h"

namespace kaveli::security {

namespace {

std::string lengthByte(std::size_t n) {
    if (n > 255) throw ConversionError("Chip Authentication data longer than a short APDU allows");
    return intToHexRep(n);
}

}  // namespace

bool chipAuthenticationExchange(Iso7816& iso7816, const std::vector<int>& caOidArcs,
                                const Bytes& publicKey, const Bytes& ksEnc, const Bytes& ksMac) {
    // MSE:Set AT: 80 <protocol OID content bytes>; no key reference (84).
    Bytes oid;
    for (int arc : caOidArcs) {
        if (arc < 0 || arc > 127)
            throw ConversionError("A protocol identifier arc does not fit one byte");
        oid.push_back(static_cast<std::uint8_t>(arc));
    }
    Bytes mse{0x80, static_cast<std::uint8_t>(oid.size())};
    mse.insert(mse.end(), oid.begin(), oid.end());
    iso7816.transmit(CommandAPDU("00", "22", "41", "A4", lengthByte(mse.size()), binToHexRep(mse)),
                     "CA MSEsetAt");

    // General Authenticate: 7C { 80 <ephemeral public key> }, short-form lengths.
    if (publicKey.size() > 125) throw ConversionError("The ephemeral public key is too long");
    Bytes inner{0x80, static_cast<std::uint8_t>(publicKey.size())};
    inner.insert(inner.end(), publicKey.begin(), publicKey.end());
    Bytes ga{0x7C, static_cast<std::uint8_t>(inner.size())};
    ga.insert(ga.end(), inner.begin(), inner.end());
    Bytes answer = iso7816.transmit(
        CommandAPDU("10", "86", "00", "00", lengthByte(ga.size()), binToHexRep(ga)),
        "CA GeneralAuthenticate");
    if (binToHexRep(answer) != "7C00") throw ChipAuthenticationException();

    // The new channel restarts its send sequence counter at zero.
    iso7816.setCiphering(
        std::make_shared<access::SecureMessaging>(ksEnc, ksMac, Bytes(16, 0x00), "PACE"));
    return true;
}

}  // namespace kaveli::security
