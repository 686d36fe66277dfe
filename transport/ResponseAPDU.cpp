/*
 * Builds the byte, hex and trace forms of a response; the byte and hex forms all start from
 * getBinAPDU(), so they share one layout.
 */
#include "transport/ResponseAPDU.h"

#include "transport/Hex.h"

namespace kaveli {

Bytes ResponseAPDU::getBinAPDU() const {
    Bytes out = res_;
    // The cast keeps the low byte only: data 01 02 with status 0x90, 0x00 gives 01 02 90 00.
    out.push_back(static_cast<std::uint8_t>(sw1_));
    out.push_back(static_cast<std::uint8_t>(sw2_));
    return out;
}

std::string ResponseAPDU::getHexRepAPDU() const {
    return binToHexRep(getBinAPDU());
}

HexList ResponseAPDU::getHexListAPDU() const {
    Bytes bin = getBinAPDU();
    return HexList(bin.begin(), bin.end());
}

std::string ResponseAPDU::toString() const {
    return "< [" + binToHexRep(res_) + "] " + intToHexRep(static_cast<std::uint64_t>(sw1_)) + " " +
           intToHexRep(static_cast<std::uint64_t>(sw2_));
}

}  // namespace kaveli
