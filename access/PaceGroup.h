#pragma once
// Domain parameters of PACE and Chip Authentication, DH (a prime-order
// subgroup of Z_p*) or ECDH (a prime curve), with the arithmetic the
// protocols need and nothing else: key pairs, key agreement, public key
// checks, and PACE's Generic and Integrated Mappings. Free of I/O.
//
// Encodings: an ECDH public key is the uncompressed point 04 | X | Y with
// coordinates of the field's byte length; a DH public key and a DH shared
// secret are unsigned big-endian numbers of the byte length of p; an ECDH
// shared secret is the X coordinate of the shared point.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "access/PaceVariant.h"
#include "access/SecretBytes.h"
#include "lds/Der.h"
#include "transport/Bytes.h"

namespace kaveli::access {

class PaceGroup {
  public:
    virtual ~PaceGroup() = default;

    virtual KeyAgreement agreement() const = 0;
    /// A readable name: the curve's, "1024-bit MODP group" or "explicit ...".
    virtual std::string name() const = 0;
    /// Bits of the prime p (for the length of Integrated Mapping's output).
    virtual std::size_t primeBits() const = 0;
    /// Tag of the public key in a public key data object: 86 (ECDH) or 84 (DH).
    std::uint32_t publicKeyTag() const { return agreement() == KeyAgreement::ECDH ? 0x86 : 0x84; }

    /// A private key in [1, order - 1], drawn from the library's random source
    /// (bytes of the order's length, high bits above the order's masked off,
    /// drawn again when out of range) so that tests can supply known keys.
    virtual SecretBytes generatePrivateKey() const = 0;
    /// The public key of a private key (any non-zero integer is taken as given).
    virtual Bytes publicKey(ByteSpan privateKey) const = 0;
    /// CryptoError unless `publicKey` is a well-formed public key of the group:
    /// on the curve (04 prefix, coordinate lengths) or 1 < y < p - 1 with y^q = 1.
    virtual void checkPublicKey(ByteSpan publicKey) const = 0;
    /// The shared secret of our private key and the peer's (checked) public key.
    virtual SecretBytes sharedSecret(ByteSpan privateKey, ByteSpan peerPublicKey) const = 0;

    /// Generic Mapping: the group with generator g^s·h (DH) or s·G + H (ECDH),
    /// where h / H is the agreement of our mapping key with the chip's.
    virtual std::unique_ptr<PaceGroup> genericMapping(ByteSpan nonce, ByteSpan privateKey,
                                                      ByteSpan chipMappingKey) const = 0;
    /// Integrated Mapping of the pseudo-random output R: Rp = R mod p, then
    /// Rp^((p-1)/q) (DH) or the point encoding f_G(Rp) (ECDH, p = 3 mod 4).
    virtual std::unique_ptr<PaceGroup> integratedMapping(ByteSpan prfOutput) const = 0;
    /// The public key that `scalar` times `publicKey` gives (ECDH: scalar · P;
    /// DH: y^scalar), for the terminal's check of Chip Authentication Mapping.
    virtual Bytes multiplyPublicKey(ByteSpan scalar, ByteSpan publicKey) const = 0;
    /// The order of the (sub)group, big-endian.
    virtual Bytes order() const = 0;
};

/// Standardized domain parameters by identifier (ICAO Doc 9303 Part 11,
/// 9.5.1): 0-2 the RFC 5114 MODP groups, 8-18 the NIST and Brainpool curves.
/// No value for an identifier that names none.
std::unique_ptr<PaceGroup> standardizedDomainParameters(std::int64_t parameterId);

/// Domain parameters from an AlgorithmIdentifier (a PACEDomainParameterInfo's
/// or a Chip Authentication key's): id-ecPublicKey with a named curve or
/// explicit prime-field ECParameters, dhpublicnumber with DomainParameters
/// {p, g, q}, or standardizedDomainParameters with an identifier. CryptoError
/// when it is none of these or is malformed.
std::unique_ptr<PaceGroup> domainParametersFrom(const lds::DerValue& algorithmIdentifier);

/// The value of a Chip Authentication public key (the content of the
/// subjectPublicKey BIT STRING) as the group's encoding: an EC point as is,
/// a DH key's DER INTEGER y as y padded to the length of p.
Bytes chipAuthenticationPublicKey(const PaceGroup& group, ByteSpan subjectPublicKey);

}  // namespace kaveli::access
