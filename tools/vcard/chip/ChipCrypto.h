#pragma once
// The chip's cryptography, straight on OpenSSL 3 primitives: AES, AES-CMAC,
// SHA, the ICAO 9303-11 key derivation and brainpoolP256r1 point arithmetic.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/OpenSslPtr.h"

namespace kaveli::vcard::crypto {

using Bytes = std::vector<std::uint8_t>;

/// Any failure of an OpenSSL call on the chip side.
class CryptoError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// A peer's point that is not on the curve (or not an uncompressed encoding).
class InvalidPoint : public CryptoError {
  public:
    using CryptoError::CryptoError;
};

using BigNum = OpenSslPtr<BIGNUM, BN_clear_free>;
using BnCtx = OpenSslPtr<BN_CTX, BN_CTX_free>;
using Group = OpenSslPtr<EC_GROUP, EC_GROUP_free>;
using Point = OpenSslPtr<EC_POINT, EC_POINT_free>;
using Pkey = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;

Bytes sha1(const Bytes& data);
Bytes sha256(const Bytes& data);
Bytes randomBytes(std::size_t n);

Bytes aesEcbEncrypt(const Bytes& key, const Bytes& data);
Bytes aesEcbDecrypt(const Bytes& key, const Bytes& data);
Bytes aesCbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& data);
Bytes aesCbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& data);
/// AES-CMAC (NIST SP 800-38B), full 16-byte tag.
Bytes cmac(const Bytes& key, const Bytes& data);

/// Two-key triple DES (16-byte key) in CBC mode, on whole 8-byte blocks.
Bytes desCbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& data);
Bytes desCbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& data);
/// ISO/IEC 9797-1 MAC algorithm 3 (retail MAC) with DES and a 16-byte key
/// over whole 8-byte blocks (the caller pads).
Bytes retailMac(const Bytes& key, const Bytes& data);
/// ISO/IEC 7816-4 padding to `block`-byte blocks (always at least one byte).
Bytes pad(const Bytes& data, std::size_t block);

/// ICAO 9303-11 KDF for AES-128: first 16 bytes of SHA-1(secret || 00 00 00 c).
Bytes kdf(const Bytes& secret, std::uint8_t counter);
/// The KDF for an AES key of `keyLength` bytes: SHA-1 for 16, SHA-256 for 24 and 32.
Bytes kdf(const Bytes& secret, std::uint8_t counter, std::size_t keyLength);
/// ISO/IEC 7816-4 padding to 16-byte blocks (always at least one byte).
Bytes pad16(const Bytes& data);
/// Removes ISO/IEC 7816-4 padding; throws when there is none.
Bytes unpad(const Bytes& data);

/// brainpoolP256r1.
Group brainpool();
BigNum toBn(const Bytes& bigEndian);
Bytes fromBn(const BIGNUM* bn, std::size_t width);
/// A named curve by OpenSSL NID.
Group curve(int nid);
/// Bytes of a coordinate of the curve's field.
std::size_t fieldBytes(const EC_GROUP* group);
/// Uncompressed encoding 04 X Y (65 bytes on a 256-bit curve).
Bytes encodePoint(const EC_GROUP* group, const EC_POINT* point);
/// Decodes an uncompressed point; throws when it is not on the curve.
Point decodePoint(const EC_GROUP* group, const Bytes& encoded);
/// n·G + m·Q (either term may be left out with a null pointer).
Point multiply(const EC_GROUP* group, const BIGNUM* n, const EC_POINT* q, const BIGNUM* m);
/// A fresh private scalar in [1, order - 1].
Bytes randomScalar(const EC_GROUP* group);

/// Integrated Mapping's pseudo-random function R(s, t) with AES of t's key
/// length: at least primeBits + 64 bits.
Bytes integratedMappingPrf(const Bytes& s, const Bytes& t, std::size_t primeBits);
/// Integrated Mapping's point encoding f_G of R mod p (curves with p = 3 mod 4).
Point integratedMappingPoint(const EC_GROUP* group, const Bytes& prfOutput);

/// p, q, g of the RFC 5114 groups of the standardized parameters 0-2.
struct DhGroup {
    BigNum p, q, g;
    std::size_t bytes() const { return static_cast<std::size_t>(BN_num_bytes(p.get())); }
};
DhGroup dhGroup(int parameterId);
/// base^exponent mod p as p's byte length.
Bytes modExp(const DhGroup& group, const BIGNUM* base, const BIGNUM* exponent);
/// A peer's DH public key: 1 < y < p - 1 and y^q = 1.
bool validDhKey(const DhGroup& group, const Bytes& key);
/// A private exponent in [1, q - 1].
BigNum dhPrivateKey(const DhGroup& group);

}  // namespace kaveli::vcard::crypto
