#include "security/ChipAuthentication.h"

#include <memory>

#include "access/SecureMessaging.h"
#include "lds/BerTlv.h"
#include "transport/Hex.h"

namespace kaveli::security {

namespace {

// Lc: one byte, or 00 and two bytes for data longer than a short command
// carries (a 2048-bit DH key); secure messaging sizes the protected form anew.
std::string lengthByte(std::size_t n) {
    if (n > 65535) throw ConversionError("Chip Authentication data longer than an APDU allows");
    return n > 255 ? "00" + intToHexRep(n, 4) : intToHexRep(n);
}

Bytes keyReferenceObject(std::optional<std::int64_t> keyReference) {
    if (!keyReference) return {};
    if (*keyReference < 0 || *keyReference > 255)
        throw ConversionError("Chip Authentication key reference out of range");
    return lds::tlv(0x84, Bytes{static_cast<std::uint8_t>(*keyReference)});
}

// MSE:Set AT 80 <protocol> [84 <key>], then General Authenticate 7C { 80 <key> },
// which the chip must answer with an empty 7C.
void setAtAndGeneralAuthenticate(Iso7816& iso7816, ByteSpan oid, const Bytes& publicKey,
                                 std::optional<std::int64_t> keyReference) {
    Bytes mse = lds::tlv(0x80, oid);
    const Bytes reference = keyReferenceObject(keyReference);
    mse.insert(mse.end(), reference.begin(), reference.end());
    iso7816.transmit(CommandAPDU("00", "22", "41", "A4", lengthByte(mse.size()), binToHexRep(mse)),
                     "CA MSEsetAt");
    const Bytes ga = lds::tlv(0x7C, lds::tlv(0x80, publicKey));
    Bytes answer = iso7816.transmit(
        CommandAPDU("10", "86", "00", "00", lengthByte(ga.size()), binToHexRep(ga)),
        "CA GeneralAuthenticate");
    if (binToHexRep(answer) != "7C00") throw ChipAuthenticationException();
}

}  // namespace

bool chipAuthenticationExchange(Iso7816& iso7816, const std::vector<int>& caOidArcs,
                                const Bytes& publicKey, const access::SecretBytes& ksEnc,
                                const access::SecretBytes& ksMac) {
    Bytes oid;
    for (int arc : caOidArcs) {
        if (arc < 0 || arc > 127)
            throw ConversionError("A protocol identifier arc does not fit one byte");
        oid.push_back(static_cast<std::uint8_t>(arc));
    }
    // No key reference (84): the chip of this form holds one key.
    setAtAndGeneralAuthenticate(iso7816, oid, publicKey, std::nullopt);

    // The new channel restarts its send sequence counter at zero.
    iso7816.setCiphering(
        std::make_shared<access::SecureMessaging>(ksEnc, ksMac, Bytes(16, 0x00), "PACE"));
    return true;
}

bool chipAuthenticationExchange(Iso7816& iso7816, const access::ChipAuthenticationVariant& variant,
                                const Bytes& publicKey, const access::SecretBytes& ksEnc,
                                const access::SecretBytes& ksMac,
                                std::optional<std::int64_t> keyReference) {
    const access::CipherSuite suite(variant.cipher);
    if (variant.cipher == access::SessionCipher::TripleDes) {
        // MSE:Set KAT: 91 <ephemeral public key> [84 <key>]; the status is the answer.
        Bytes kat = lds::tlv(0x91, publicKey);
        const Bytes reference = keyReferenceObject(keyReference);
        kat.insert(kat.end(), reference.begin(), reference.end());
        iso7816.transmit(
            CommandAPDU("00", "22", "41", "A6", lengthByte(kat.size()), binToHexRep(kat)),
            "CA MSEsetKat");
    } else {
        setAtAndGeneralAuthenticate(iso7816, access::protocolOidBytes(variant.oid), publicKey,
                                    keyReference);
    }
    iso7816.setCiphering(std::make_shared<access::SecureMessaging>(
        ksEnc.bytes(), ksMac.bytes(), Bytes{}, suite.secureMessagingMode()));
    return true;
}

}  // namespace kaveli::security
