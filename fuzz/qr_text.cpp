// The text of a CCCD's printed QR code, as the box's scanner sends it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/COMCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto number = kaveli::service::cccdNumberFromQRText(text);
    if (!number) return 0;
    // A card number is twelve digits, taken from the text's start.
    if (number->size() != 12 || text.substr(0, 12) != *number ||
        !std::all_of(number->begin(), number->end(), [](char c) { return c >= '0' && c <= '9'; }))
        std::abort();
    return 0;
}
