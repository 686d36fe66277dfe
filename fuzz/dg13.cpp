// DG13, the CCCD's personal data: the field records and the personal record
// the service hands to clients as JSON.

#include <cstddef>
#include <cstdint>

#include "lds/Der.h"
#include "session/CCCDRecords.h"
#include "session/DataGroupBody.h"

using namespace kaveli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        session::DataGroupBody body(ByteSpan(data, size));
        const auto records = body.parse();
        if (!records) return 0;
        session::CCCCDPersonalInfor personal;
        personal.getData(*records);
        (void)personal.toJson().dump();
    } catch (const lds::DerException&) {
    }
    return 0;
}
