#pragma once
// Chip Authentication key agreement (ICAO Doc 9303 Part 11, 6.2; BSI
// TR-03110): an ephemeral key pair on the domain parameters of the chip's
// static key from DG14, DH or ECDH with that key, and the session keys of
// the protocol's cipher (by default brainpoolP256r1 and AES-128).

#include <optional>
#include <tuple>

#include "access/PaceGroup.h"
#include "access/PaceVariant.h"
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
    /// The agreement on `group` (the static key's domain parameters) with
    /// session keys for `cipher`; `publicKeyChip` in the group's encoding.
    KeyManagement(const access::PaceGroup& group, const Bytes& publicKeyChip,
                  access::SessionCipher cipher);

    /// The terminal's ephemeral public key (04 X Y, 65 bytes), ksEnc, ksMac.
    std::tuple<Bytes, access::SecretBytes, access::SecretBytes> getKey() const;

    const Bytes& public_key() const { return publicKey_; }

    const access::SecretBytes& ksEnc() const { return ksEnc_; }
    const access::SecretBytes& ksMac() const { return ksMac_; }

  private:
    void agree(const access::PaceGroup& group, access::SessionCipher cipher);

    access::SecretBytes privateKey_;
    Bytes publicKey_;
    Bytes publicKeyChip_;
    access::SecretBytes sharedSecret_;
    access::SecretBytes ksEnc_;
    access::SecretBytes ksMac_;
};

}  // namespace kaveli::security
