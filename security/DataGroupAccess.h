#pragma once
// EF.CardAccess: the SET OF SecurityInfo read in the clear before PACE.

#include <optional>
#include <vector>

#include "lds/DataGroupParser.h"
#include "security/SecurityInfo.h"

namespace kaveli::security {

/// Decodes EF.CardAccess (or DG14, whose SET lies inside its 6E tag) and
/// keeps, for each kind of SecurityInfo, the last one found, and every one of
/// the kinds a chip may offer several of.
class DataGroupAccess : public lds::DataGroupParser {
  public:
    /// Decodes the first DER value of the file content; bytes after it are
    /// ignored. Undecodable content throws lds::DerException.
    explicit DataGroupAccess(ByteSpan bytes);

    /// Fills `data_parse` with the element list of every SecurityInfo, in encoded order.
    void parse();
    /// Classifies every entry of `data_parse` and keeps the last record of each
    /// kind. An entry of fewer than two elements throws SecurityInfoException.
    void getSecurityInfo();

    std::vector<std::vector<lds::DerValue>> data_parse;

    std::optional<security::PACEDomainParameterInfo> PACEDomainParameterInfo;
    std::optional<security::PACEInfo> PACEInfo;
    std::optional<security::TerminalAuthenticationInfo> TerminalAuthenticationInfo;
    std::optional<security::ChipAuthenticationInfo> ChipAuthenticationInfo;
    std::optional<security::ChipAuthenticationPublicKeyInfo> ChipAuthenticationPublicKeyInfo;
    std::optional<security::ActiveAuthenticationInfo> ActiveAuthenticationInfo;

    /// Every record of these kinds, in encoded order (a chip may offer several
    /// PACE variants or Chip Authentication keys).
    std::vector<security::PACEInfo> PACEInfos;
    std::vector<security::PACEDomainParameterInfo> PACEDomainParameterInfos;
    std::vector<security::ChipAuthenticationInfo> ChipAuthenticationInfos;
    std::vector<security::ChipAuthenticationPublicKeyInfo> ChipAuthenticationPublicKeyInfos;
};

}  // namespace kaveli::security
