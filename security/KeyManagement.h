#pragma once
// Chip Authentication key agreement (ICAO Doc 9303 Part 11, 6.2; BSI
// TR-03110): ephemeral brainpoolP256r1 key pair, ECDH with the chip's static
// key from DG14, AES-128 session keys derived with SHA-1.

#include <optional>
#include <tuple>

#include "access/SecretBytes.h"
#include "transport/Bytes.h"
#include "transport/CardException.h"

namespace kaveli::security {

/// The key agreement could not run (no chip key, a point off the curve).
class KeyManagementException : public CardException {
  public:
    using CardException::CardException;
};

/// Does the whole agreement at construction; the private key and the shared
/// secret are wiped with the object.
class KeyManagement {
  public:
    /// `publicKeyChip`: the chip's encoded point (04 X Y). No value throws.
    explicit KeyManagement(const std::optional<Bytes>& publicKeyChip);

    /// The terminal's ephemeral public key (04 X Y, 65 bytes), ksEnc, ksMac.
    std::tuple<Bytes, access::SecretBytes, access::SecretBytes> getKey() const;

    const Bytes& public_key() const { return publicKey_; }

  private:
    access::SecretBytes privateKey_;
    Bytes publicKey_;
    Bytes publicKeyChip_;
    access::SecretBytes sharedSecret_;
    access::SecretBytes ksEnc_;
    access::SecretBytes ksMac_;
};

}  // namespace kaveli::security
