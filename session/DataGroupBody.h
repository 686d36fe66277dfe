#pragma once
// DG13 parser: the Vietnamese personal data of the CCCD.
//
// Layout: 6D { SEQUENCE { ..., ..., SET OF SEQUENCE { INTEGER fieldNumber, value... } } }

#include <optional>
#include <vector>

#include "lds/DataGroupParser.h"
#include "transport/Bytes.h"

namespace kaveli::session {

class DataGroupBody : public lds::DataGroupParser {
  public:
    /// One DG13 field record: its components in order, the field number first.
    using FieldRecord = std::vector<lds::DerValue>;

    /// Decodes the whole DG13 file at once; undecodable bytes throw lds::DerException.
    explicit DataGroupBody(ByteSpan fileBytes);

    /// The field records kept, in order; records whose components all carry
    /// one tag (or none) are dropped. Prints the parse failure line and returns
    /// no value when the layout does not match.
    std::optional<std::vector<FieldRecord>> parse();

    /// The collection of field records (third component of the top SEQUENCE) once found.
    std::optional<lds::DerValue> dataBody;
};

}  // namespace kaveli::session
