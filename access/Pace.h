#pragma once
// PACE (ICAO Doc 9303 Part 11, section 4.4) in the one variant the system
// runs: ECDH with Generic Mapping on brainpoolP256r1, AES-128 session keys
// derived with SHA-1, 8-byte AES-CMAC tokens
// (id-PACE-ECDH-GM-AES-CBC-CMAC-128, standardized domain parameters 13).

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "access/PaceCrypto.h"
#include "access/SecretBytes.h"
#include "transport/Bytes.h"
#include "transport/Iso7816.h"
#include "transport/OpenSslPtr.h"

namespace kaveli::access {

/// An arbitrary-size non-negative integer (OpenSSL BIGNUM), cleared on free.
using BigInt = OpenSslPtr<BIGNUM, BN_clear_free>;
/// A point on an elliptic curve, cleared on free.
using EcPoint = OpenSslPtr<EC_POINT, EC_POINT_clear_free>;

/// The byte string read as an unsigned big-endian integer.
BigInt hex_to_int(ByteSpan bytes);
/// The integer as big-endian bytes of the least whole number of bytes (one
/// zero byte for 0), or little-endian on request.
Bytes long_to_bytearray(const BIGNUM* value, bool littleEndian = false);
/// Adds one to `counter` read as a big-endian number at `index`, carrying
/// into lower indices; a carry out of index 0 is dropped.
void incrementAtIndex(Bytes& counter, std::size_t index);

/// The arithmetic of the Generic Mapping on brainpoolP256r1, free of I/O.
/// Points are the 65-byte uncompressed encoding 04 | X | Y with 32-byte
/// coordinates; scalars are unsigned big-endian byte strings used without
/// reduction. A point from outside that is not on the curve throws CryptoError.
class PaceCurve {
  public:
    PaceCurve();
    ~PaceCurve();
    PaceCurve(const PaceCurve&) = delete;
    PaceCurve& operator=(const PaceCurve&) = delete;

    /// scalar · G (the curve's base point).
    Bytes publicKey(ByteSpan scalar) const;
    /// scalar · point.
    Bytes multiply(ByteSpan scalar, ByteSpan point) const;
    /// The mapped generator G' = s · G + h.
    Bytes mapGenerator(ByteSpan s, ByteSpan h) const;
    /// The X coordinate of an encoded point, 32 bytes.
    static Bytes xCoordinate(ByteSpan point);

  private:
    EcPoint decode(ByteSpan point) const;
    Bytes encode(const ec_point_st* point) const;

    OpenSslPtr<EC_GROUP, EC_GROUP_free> group_;
};

/// The public key data object 7F49 of a PACE token: 06 n oid, 86 len(P) P.
Bytes publicKeyDataObject(ByteSpan oid, ByteSpan point);
/// The 8-byte PACE authentication token over D(point) under KSmac.
Bytes authenticationToken(ByteSpan ksMac, ByteSpan oid, ByteSpan point);

/// The value of the data object `tag` inside the dynamic authentication data
/// (7C) of a General Authenticate answer: the nonce (80), the chip's mapping
/// key (82) or its ephemeral key (84). CryptoError when the answer is
/// malformed or lacks the object.
Bytes dynamicAuthenticationObject(ByteSpan answer, std::uint8_t tag);
/// The chip's token (86) of the mutual authentication answer: the objects
/// inside 7C go through the TLV codec with the tags 86, 87 and 88, whose
/// errors (TLVException) pass through. No value when the answer holds no 86.
std::optional<Bytes> chipAuthenticationToken(ByteSpan answer);

/// The session keys PACE agrees on.
struct PaceKeys {
    SecretBytes ksEnc;
    SecretBytes ksMac;
};

/// One PACE run with the card. Create a new object for every run; not shared.
class Pace {
  public:
    explicit Pace(Iso7816& connection);
    Pace(const Pace&) = delete;
    Pace& operator=(const Pace&) = delete;

    /// Runs the thirteen steps and answers the session keys (KSenc, KSmac).
    /// std::nullopt is the "(-1, -1)" result: the chip's token did not verify
    /// or its answer held no token. Status errors (Iso7816Exception), codec
    /// errors (TLVException), malformed answers and refused points
    /// (CryptoError) pass through. `algorithm_oid` is the protocol identifier without its first
    /// arc, one byte per value.
    std::optional<PaceKeys> performPACE(const std::vector<int>& algorithm_oid, ByteSpan password,
                                        int pw_ref);

  private:
    Iso7816& connection_;
    PaceCrypto crypto_;
    PaceCurve curve_;
};

}  // namespace kaveli::access
