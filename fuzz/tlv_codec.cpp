// The hex-text TLV codec: the first byte picks the dictionary (PACE's tags
// 86, 87, 88 or the EMV tags), the rest is the text. A parsed map dumps, and
// built again it parses back to itself (values in upper case).

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "access/TLV.h"

using namespace kaveli::access;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool pace = (data[0] & 1) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    TLV codec = pace ? TLV(std::vector<std::string>{"86", "87", "88"}) : TLV();

    TlvMap parsed;
    try {
        parsed = codec.parse(text);
    } catch (const TLVException&) {
        return 0;
    }
    require(codec.tlv_string() == text);
    bool rebuildable = true;
    for (const auto& [tag, value] : parsed) {
        require(codec.tags().contains(tag));
        require(value.size() % 2 == 0 && value.size() <= std::size_t{2} * 255);
        rebuildable = rebuildable && !value.empty();
    }
    try {
        (void)codec.dump(parsed);
    } catch (const TLVException&) {
        // A TVR (95) value that is not hex text.
        require(parsed.contains("95"));
    }
    if (!rebuildable) return 0;  // an empty value ends the building
    TlvMap expected;
    for (const auto& [tag, value] : parsed) expected.set(tag, upper(value));
    require(codec.parse(codec.build(parsed)) == expected);
    return 0;
}
