// Security infos: EF.CardAccess (read in the clear before PACE) and DG14
// (the chip's key for Chip Authentication), and the check that the two agree.
// The input is taken as both; a DG14 file is also taken, without its 6E
// wrapper, as EF.CardAccess, so that the agreement check sees related infos.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "lds/Asn1Length.h"
#include "security/DataGroupAccess.h"
#include "security/DataGroupDG14.h"

using namespace kaveli;
using namespace kaveli::security;

namespace {

std::unique_ptr<DataGroupAccess> cardAccess(ByteSpan bytes) {
    try {
        auto access = std::make_unique<DataGroupAccess>(bytes);
        access->parse();
        access->getSecurityInfo();
        return access;
    } catch (const lds::DerException&) {
    } catch (const SecurityInfoException&) {
    }
    return nullptr;
}

// The content of a 6E wrapper; empty for anything else.
ByteSpan unwrapped(ByteSpan bytes) {
    if (bytes.size() < 2 || bytes[0] != 0x6E) return {};
    try {
        const auto [length, lengthSize] = lds::asn1Length(bytes.subspan(1));
        const ByteSpan rest = bytes.subspan(1 + lengthSize);
        return rest.first(std::min(length, rest.size()));
    } catch (const lds::asn1Exception&) {
        return {};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);
    (void)cardAccess(input);
    std::optional<DataGroupDG14> dg14;
    try {
        dg14.emplace(input);
        dg14->parse();
        (void)dg14->getPublicKeyChip();
    } catch (const lds::DerException&) {
        return 0;
    } catch (const DataGroupDG14Exception&) {
        return 0;
    }
    if (auto access = cardAccess(unwrapped(input))) (void)check_coherent(*access, *dg14);
    return 0;
}
