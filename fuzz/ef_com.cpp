// EF.COM as the session parses it: LDS and Unicode versions and the list of
// data groups present, which decides what the reading sequence reads.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "session/DataGroupCommon.h"

using kaveli::ByteSpan;
using kaveli::session::DataGroupCommon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DataGroupCommon com(ByteSpan(data, size));
    const auto parsed = com.parse();
    if (!parsed) return 0;
    // Every name listed is one of the LDS files, and the list is the tag list's.
    const auto& names = std::get<2>(*parsed);
    if (!com.tagList || names.size() > com.tagList->size()) std::abort();
    for (const auto& name : names) {
        if (std::find(DataGroupCommon::DG_NAMES.begin(), DataGroupCommon::DG_NAMES.end(), name) ==
            DataGroupCommon::DG_NAMES.end())
            std::abort();
    }
    return 0;
}
