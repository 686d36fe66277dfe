#pragma once
// Symmetric primitives shared by PACE, secure messaging and BAC, on OpenSSL 3
// EVP interfaces. Single DES runs as DES-EDE3 with the key repeated (K|K|K),
// so the legacy provider is never needed.

#include <string>

#include "transport/Bytes.h"
#include "transport/CardException.h"

namespace kaveli::access {

/// A cryptographic operation could not run: wrong key or block length,
/// a point off the curve, an OpenSSL failure. Never carries key material.
class CryptoError : public CardException {
  public:
    using CardException::CardException;
};

namespace crypto {

/// AES in ECB mode without padding; key of 16, 24 or 32 bytes.
Bytes aesEcb(ByteSpan key, ByteSpan data, bool encrypt);
/// AES in CBC mode without padding.
Bytes aesCbc(ByteSpan key, ByteSpan iv, ByteSpan data, bool encrypt);
/// AES-CMAC (NIST SP 800-38B), 16-byte tag.
Bytes aesCmac(ByteSpan key, ByteSpan data);
/// Single DES in ECB mode on whole 8-byte blocks; 8-byte key.
Bytes desEcb(ByteSpan key, ByteSpan data, bool encrypt);
/// Single DES in CBC mode on whole blocks.
Bytes desCbc(ByteSpan key, ByteSpan iv, ByteSpan data, bool encrypt);
/// Two-key triple DES (K1 K2 K1) in CBC mode with a zero IV; 16-byte key.
Bytes tdesCbc(ByteSpan key, ByteSpan data, bool encrypt);
/// SHA-1 digest, 20 bytes.
Bytes sha1(ByteSpan data);
/// The digest of `data` under the OpenSSL algorithm name ("SHA1", "SHA256", ...).
Bytes digest(const char* algorithm, ByteSpan data);
/// Constant-time equality of two byte strings (length is not secret).
bool equalConstantTime(ByteSpan a, ByteSpan b);
/// The bytes read as one unsigned big-endian integer, in decimal.
std::string toDecimal(ByteSpan bytes);

}  // namespace crypto
}  // namespace kaveli::access
