// The machine-readable zone as typed in by a client (process's mrzData) or
// read from DG1: the check digits of every form and the field clean-up.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "access/MRZ.h"

using kaveli::access::MRZ;
using kaveli::access::MRZException;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    MRZ mrz(text);
    try {
        const bool valid = mrz.checkMRZ();
        // A zone of a known form always yields the three key fields.
        if (!mrz.docNumber() || !mrz.dateOfBirth() || !mrz.dateOfExpiry()) std::abort();
        if (mrz.checked() != valid) std::abort();
    } catch (const MRZException&) {
        if (text.size() == 60 || text.size() == 44) std::abort();
    }
    (void)MRZ::checkDigit(text);
    try {
        const std::string field = MRZ::_transformField(text, 44);
        if (field.size() != 44) std::abort();
    } catch (const MRZException&) {
    }
    return 0;
}
