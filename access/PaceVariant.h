#pragma once
// The protocol variants of PACE and Chip Authentication as their object
// identifiers name them (ICAO Doc 9303 Part 11, 9.2; BSI TR-03110 Part 3,
// A.1.1): the key agreement (DH or ECDH), PACE's mapping, and the symmetric
// suite that follows from the cipher arc. Looked up in tables keyed by OID.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/Bytes.h"

namespace kaveli::access {

enum class KeyAgreement : std::uint8_t { DH, ECDH };
enum class PaceMapping : std::uint8_t { Generic, Integrated, ChipAuthentication };
enum class SessionCipher : std::uint8_t { TripleDes, Aes128, Aes192, Aes256 };

/// The symmetric half of a protocol run: key derivation (SHA-1 for 3DES and
/// AES-128, SHA-256 for AES-192/256), the block cipher in CBC mode with a
/// zero IV (nonce encryption, Integrated Mapping), the 8-byte authentication
/// tokens, and the secure messaging the keys are for. Stateless.
class CipherSuite {
  public:
    explicit CipherSuite(SessionCipher cipher) : cipher_(cipher) {}

    SessionCipher cipher() const { return cipher_; }
    /// Key bytes: 16 for two-key 3DES and AES-128, 24, 32.
    std::size_t keyLength() const;
    /// Cipher block: 8 for 3DES, 16 for AES.
    std::size_t blockSize() const;
    /// "3DES", "AES-128", "AES-192", "AES-256".
    std::string name() const;

    /// KDF(secret, counter): the first keyLength() bytes of H(secret | counter32).
    Bytes kdf(ByteSpan secret, std::uint32_t counter) const;
    /// The block cipher in CBC mode with a zero IV over whole blocks.
    Bytes cbcZeroIv(ByteSpan key, ByteSpan data, bool encrypt) const;
    /// The 8-byte token over `data` (a public key data object): AES-CMAC, or
    /// the ISO/IEC 9797-1 retail MAC over padded data for 3DES.
    Bytes token(ByteSpan ksMac, ByteSpan data) const;
    /// The pseudo-random function R(s, t) of Integrated Mapping: at least
    /// primeBits + 64 bits of output.
    Bytes integratedMappingPrf(ByteSpan s, ByteSpan t, std::size_t primeBits) const;
    /// Secure messaging for these keys: "BAC" (3DES, 8-byte counter) or "PACE" (AES).
    std::string secureMessagingMode() const;

  private:
    SessionCipher cipher_;
};

/// One PACE protocol identifier.
struct PaceVariant {
    std::string oid;
    KeyAgreement agreement;
    PaceMapping mapping;
    SessionCipher cipher;

    /// The identifier's name, e.g. "id-PACE-ECDH-IM-AES-CBC-CMAC-256".
    std::string name() const;
};

/// One Chip Authentication protocol identifier (id-CA-*).
struct ChipAuthenticationVariant {
    std::string oid;
    KeyAgreement agreement;
    SessionCipher cipher;

    std::string name() const;
};

/// The PACE variant of a dotted protocol identifier; no value when the
/// identifier names none (DH with Chip Authentication Mapping is not defined).
std::optional<PaceVariant> findPaceVariant(std::string_view dottedOid);
/// The same for the identifier's content bytes as PACE sends them.
std::optional<PaceVariant> findPaceVariant(ByteSpan oidContent);
std::optional<ChipAuthenticationVariant> findChipAuthenticationVariant(std::string_view dottedOid);

/// Content bytes of a dotted identifier below 0.4.0.127.0.7 (every arc after
/// the first one byte, as the protocols send them); CryptoError otherwise.
Bytes protocolOidBytes(std::string_view dottedOid);

}  // namespace kaveli::access
