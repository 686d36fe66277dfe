#pragma once
// AES primitives of PACE and of the secure messaging that PACE and Chip
// Authentication establish (ICAO Doc 9303 Part 11): single-block AES,
// AES-CBC with the SSC-derived IV, AES-CMAC, ISO/IEC 7816-4 padding and the
// SHA-1 key derivation function.

#include "transport/Bytes.h"

namespace kaveli::access {

/// Stateless; any instance may be used from any thread. Errors (a key length
/// AES does not take, input that is not whole blocks) throw CryptoError.
class PaceCrypto {
  public:
    /// AES-ECB over whole 16-byte blocks, no padding.
    Bytes encryptBlock(ByteSpan key, ByteSpan plaintext) const;
    Bytes decryptBlock(ByteSpan key, ByteSpan ciphertext) const;
    /// AES-CBC of addPadding(plaintext), IV = encryptBlock(key, ssc).
    Bytes encrypt(ByteSpan key, ByteSpan ssc, ByteSpan plaintext) const;
    /// AES-CBC decryption with the same IV, padding removed.
    Bytes decrypt(ByteSpan key, ByteSpan ssc, ByteSpan ciphertext) const;
    /// Secure-messaging MAC: AES-CMAC over addPadding(ssc | data), 16 bytes.
    Bytes getMAC(ByteSpan key, ByteSpan ssc, ByteSpan data) const;
    /// PACE-token MAC: AES-CMAC over the data as given, 16 bytes.
    Bytes getCMAC(ByteSpan key, ByteSpan data) const;
    /// First 16 bytes of SHA-1(password | 00 00 00 c).
    Bytes kdf(ByteSpan password, int c) const;
    /// Data, 80, then 00 up to a multiple of 16 (always at least one byte).
    Bytes addPadding(ByteSpan data) const;
};

}  // namespace kaveli::access
