#pragma once
// Which PACE and Chip Authentication the terminal runs, chosen from what the
// chip announces (EF.CardAccess, DG14) by protocol identifier and key
// identifier, never by position.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "access/PaceGroup.h"
#include "access/PaceVariant.h"
#include "lds/Der.h"
#include "security/DataGroupAccess.h"
#include "transport/Bytes.h"
#include "transport/CardException.h"

namespace kaveli::security {

class ProtocolSelectionException : public CardException {
  public:
    using CardException::CardException;
};

/// The PACE run the chip's PACEInfos allow.
struct PaceChoice {
    std::string oid;  ///< dotted protocol identifier
    access::PaceVariant variant;
    std::unique_ptr<access::PaceGroup> group;
    /// The domain parameter identifier for MSE:Set AT (DO'84'), when the chip
    /// offers several PACEInfos or explicit domain parameters; otherwise none,
    /// so that a chip with one PACEInfo sees the command it always saw.
    std::optional<std::int64_t> parameterReference;
};

/// The strongest supported PACEInfo of `cardAccess` (cipher first, then ECDH
/// over DH, then the larger group, then CAM over IM over GM), with its domain
/// parameters: standardized ones by identifier, or the PACEDomainParameterInfo
/// whose identifier matches. ProtocolSelectionException when none is usable.
PaceChoice choosePace(const DataGroupAccess& cardAccess);

/// The Chip Authentication run: protocol, the chip's static key on its
/// domain parameters, and the key identifier to send when the chip holds
/// several keys.
struct ChipAuthenticationChoice {
    access::ChipAuthenticationVariant variant;
    std::unique_ptr<access::PaceGroup> group;
    Bytes chipPublicKey;  ///< in the group's encoding
    std::optional<std::int64_t> keyReference;
};

/// The Chip Authentication of the first supported ChipAuthenticationInfo of
/// EF.CardAccess, or of DG14 when EF.CardAccess names none (passports), with
/// the ChipAuthenticationPublicKeyInfo of DG14 whose key identifier matches
/// (the only key when neither names one); infos whose protocol this reader
/// does not run are passed over. ProtocolSelectionException otherwise.
ChipAuthenticationChoice chooseChipAuthentication(const DataGroupAccess& cardAccess,
                                                  const DataGroupAccess& dg14);

/// The static public key of a ChipAuthenticationPublicKeyInfo of DG14 with
/// this key identifier (any when none is given), for the check of Chip
/// Authentication Mapping; its group alongside.
std::pair<std::unique_ptr<access::PaceGroup>, Bytes> chipStaticKey(
    const DataGroupAccess& dg14, std::optional<std::int64_t> keyId);

/// The dotted signature algorithm of DG14's ActiveAuthenticationInfo, if any.
std::optional<std::string> activeAuthenticationAlgorithm(const DataGroupAccess& dg14);

}  // namespace kaveli::security
