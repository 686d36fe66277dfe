#include "security/ChipAuthentication.h"

#include <memory>

#include "access/SecureMessaging.h"
#include "lds/BerTlv.h"
#include "transport/Hex.h"

namespace kaveli::security {

namespace {

std::string lengthByte(std::size_t n) {
    if (n > 255) throw ConversionError("Chip Authentication data longer than a short APDU allows");
    return intToHexRep(n);
}

}  // namespace

bool chipAuthenticationExchange(Iso7816& iso7816, const std::vector<int>& caOidArcs,
                                const Bytes& publicKey, const access::SecretBytes& ksEnc,
                                const access::SecretBytes& ksMac) {
    // MSE:Set AT: 80 <protocol OID content bytes>; no key reference (84).
    Bytes oid;
    for (int arc : caOidArcs) {
        if (arc < 0 || arc > 127)
            throw ConversionError("A protocol identifier arc does not fit one byte");
        oid.push_back(static_cast<std::uint8_t>(arc));
    }
    const Bytes mse = lds::tlv(0x80, oid);
    iso7816.transmit(CommandAPDU("00", "22", "41", "A4", lengthByte(mse.size()), binToHexRep(mse)),
                     "CA MSEsetAt");

    // General Authenticate: 7C { 80 <ephemeral public key> }.
    const Bytes ga = lds::tlv(0x7C, lds::tlv(0x80, publicKey));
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
