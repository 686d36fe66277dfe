#pragma once
// A summary of the Document Signer certificate carried in EF.SOD: issuer and
// subject names and the validity period.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lds/DataGroupParser.h"
#include "security/NestedList.h"
#include "transport/Bytes.h"

namespace kaveli::security {

/// Parser over the DER CMS SignedData of EF.SOD (its body).
class DataGroupSecurity : public lds::DataGroupParser {
  public:
    /// Name attribute or validity bound to its value, in first-seen order.
    using Fields = std::vector<std::pair<std::string, std::string>>;

    /// Decodes the signed data; bad DER throws the decoder's error.
    explicit DataGroupSecurity(ByteSpan signedData);

    /// Flattens the decoded tree into nested lists (kept in `flat`).
    void parse();
    /// Fills Issuer, Validity and Subject from the first certificate of the
    /// signed data; a signed data without one throws lds::DerException.
    void getData();

    std::optional<NestedElement> flat;
    /// "C", "O", "serialNumber", "CN" of the issuer.
    Fields Issuer;
    /// "Not_Before" and "Not_After" as "YYYY-MM-DD HH:MM:SS" (UTC).
    Fields Validity;
    /// As Issuer, plus "OU".
    Fields Subject;
};

}  // namespace kaveli::security
