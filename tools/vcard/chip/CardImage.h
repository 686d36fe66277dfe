#pragma once
// Everything a virtual CCCD holds: its files by file identifier and its keys.
// Built by the generator (CardGenerator.h) from an identity profile.

#include "tools/vcard/chip/ChipCrypto.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kaveli::vcard {

namespace fid {
inline constexpr std::uint16_t kCardAccess = 0x011C;
inline constexpr std::uint16_t kCom = 0x011E;
inline constexpr std::uint16_t kSod = 0x011D;
/// EF.ATR/INFO (master file): the extended length information.
inline constexpr std::uint16_t kAtrInfo = 0x2F01;
/// DG1 is 0101, DG16 is 0110.
constexpr std::uint16_t dataGroup(int number) {
    return static_cast<std::uint16_t>(0x0100 + number);
}
}  // namespace fid

/// The protocol variants of a chip; EF.CardAccess and DG14 announce them.
struct ChipProtocols {
    /// Key bytes of the PACE and Chip Authentication AES suites: 16, 24 or 32
    /// (AES-128, -192, -256).
    std::size_t paceKeyLength = 16;
    std::size_t caKeyLength = 16;
    /// PACE's standardized domain parameters: 8-18 for ECDH, 0-2 for DH.
    int paceParameterId = 13;
    /// Chip Authentication Mapping (ECDH on 13 only, the curve of the chip's
    /// static key) or Integrated Mapping in place of Generic Mapping.
    bool paceChipAuthenticationMapping = false;
    bool paceIntegratedMapping = false;
    /// PACE on a DH group in place of ECDH.
    bool paceDh = false;
    /// Chip Authentication with a DH key in place of brainpoolP256r1, on the
    /// group of the standardized parameters 0-2 (RFC 5114).
    bool caDh = false;
    int caDhParameterId = 0;
    /// Two-key triple DES (retail MAC, 8-byte counter) in place of AES for
    /// PACE (Generic Mapping only) or Chip Authentication (MSE:Set KAT).
    bool paceTripleDes = false;
    bool caTripleDes = false;
};

/// The largest command and response (in bytes) a chip with extended length takes.
inline constexpr std::size_t kExtendedMaxCommand = 1024;
inline constexpr std::size_t kExtendedMaxResponse = 4096;

struct CardImage {
    /// File contents by file identifier, exactly as READ BINARY returns them.
    std::map<std::uint16_t, crypto::Bytes> files;
    /// Files that exist but need Terminal Authentication (DG3): they answer 69 82 even under SM.
    std::vector<std::uint16_t> terminalAuthOnly;
    /// The 12-digit card number; its last six digits are the CAN.
    std::string cardNumber;
    /// SHA-1 of the MRZ information (document number, birth, expiry with check digits):
    /// the PACE password for reference 01.
    crypto::Bytes mrzPassword;
    /// Chip Authentication static private key on brainpoolP256r1 (32 bytes).
    crypto::Bytes caPrivateKey;
    /// The PACE and Chip Authentication variants the chip runs.
    ChipProtocols protocols;
    /// Active Authentication key pair, RSA or EC (public half in DG15).
    std::shared_ptr<EVP_PKEY> aaKey;
    /// Test CSCA and Document Signer certificates (DER).
    crypto::Bytes cscaCertificate;
    crypto::Bytes documentSignerCertificate;
    /// A DER CRL of the genuine CSCA that revokes its Document Signer.
    crypto::Bytes crlRevokingDs;

    std::string can() const {
        return cardNumber.size() >= 6 ? cardNumber.substr(cardNumber.size() - 6) : cardNumber;
    }
};

}  // namespace kaveli::vcard
