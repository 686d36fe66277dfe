#pragma once
// DG14: the chip's security infos (ICAO Doc 9303 Part 10, 4.7.14), kept as
// nested element lists, and the chip's Chip Authentication public key.

#include <optional>
#include <vector>

#include "lds/DataGroupParser.h"
#include "security/DataGroupAccess.h"
#include "security/NestedList.h"
#include "transport/Bytes.h"
#include "transport/CardException.h"

namespace kaveli::security {

/// DG14 names no usable chip key (no ChipAuthenticationPublicKeyInfo, or
/// none with the key identifier asked for).
class DataGroupDG14Exception : public CardException {
  public:
    using CardException::CardException;
};

/// Parser of the whole DG14 file (tag 6E taken as an explicit wrapper).
class DataGroupDG14 : public lds::DataGroupParser {
  public:
    /// Decodes the file; bad DER throws the decoder's error.
    explicit DataGroupDG14(ByteSpan dg14File);

    /// Fills data_parse (one nested list per security info, in encoded order)
    /// and takes the first ChipAuthenticationPublicKeyInfo (recognised by its
    /// protocol identifier, id-PK-DH or id-PK-ECDH, wherever it stands) as
    /// the chip's public key info. DG14 without one throws DataGroupDG14Exception.
    void parse();
    /// Chooses the ChipAuthenticationPublicKeyInfo whose key identifier is
    /// `keyId` (DataGroupDG14Exception when none has it); no value keeps the first.
    void selectKey(std::optional<std::int64_t> keyId);

    /// The subjectPublicKey content (an EC point 04 X Y) of the chosen entry;
    /// no value (and a console line) when the entry is not shaped like a
    /// ChipAuthenticationPublicKeyInfo.
    std::optional<Bytes> getPublicKeyChip() const;

    std::vector<NestedList> data_parse;
    std::optional<NestedList> ChipAuthenticationPublicKeyInfo;

  private:
    std::vector<const NestedList*> chipKeys() const;
};

/// True when every entry of EF.CardAccess's security infos (each its flat
/// element list) equals by content some entry of the parsed DG14.
bool check_coherent(const std::vector<std::vector<lds::DerValue>>& accessEntries,
                    const DataGroupDG14& dg14);
/// The same over a parsed EF.CardAccess.
inline bool check_coherent(const DataGroupAccess& access, const DataGroupDG14& dg14) {
    return check_coherent(access.data_parse, dg14);
}

}  // namespace kaveli::security
