#pragma once
// The facial record header of ISO/IEC 19794-5 (the biometric data block of DG2).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lds/DataValue.h"
#include "transport/Bytes.h"

namespace kaveli::lds {

class ISO19794_5 {
  public:
    /// Decodes the header of a biometric data block given as hex text.
    /// Returns (header size in bytes, fields in record order). Coded fields
    /// hold their name, or the code as an integer when it is not in the table.
    /// Integer-keyed maps (Features, FeaturePoint) have decimal-text keys.
    /// Throws DataGroupException for a block without the "FAC" identifier or
    /// cut short inside the header; no partial result is returned.
    static std::pair<std::size_t, DataMap> analyse(std::string_view block);

    /// A 46-byte header without feature points for one image. `imageType` is
    /// "JPEG"/"JPG" or "JPEG2000"/"JP2"; anything else throws LookupError.
    static Bytes createHeader(std::string_view imageType, std::uint16_t imageHeight,
                              std::uint16_t imageWidth, std::uint32_t imageSize);
};

}  // namespace kaveli::lds
