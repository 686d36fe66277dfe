/*
 * Joins the seven text fields into one hex string and derives the binary and list forms from it,
 * so the forms cannot disagree. Fields are not checked until that conversion, where a bad digit
 * throws ConversionError.
 */
#include "transport/CommandAPDU.h"

#include "transport/Hex.h"

namespace kaveli {

CommandAPDU::CommandAPDU(std::string cla, std::string ins, std::string p1, std::string p2,
                         std::string lc, std::string data, std::string le)
    : cla_(std::move(cla)),
      ins_(std::move(ins)),
      p1_(std::move(p1)),
      p2_(std::move(p2)),
      lc_(std::move(lc)),
      data_(std::move(data)),
      le_(std::move(le)) {}

std::string CommandAPDU::getHexRepAPDU() const {
    // A field with an odd digit count would shift the pairing of those after it.
    return cla_ + ins_ + p1_ + p2_ + lc_ + data_ + le_;
}

Bytes CommandAPDU::getBinAPDU() const {
    return hexRepToBin(getHexRepAPDU());
}

HexList CommandAPDU::getHexListAPDU() const {
    return hexRepToList(getHexRepAPDU());
}

std::string CommandAPDU::toString() const {
    return "> " + cla_ + " " + ins_ + " " + p1_ + " " + p2_ + " " + lc_ + " [" + data_ + "] " + le_;
}

}  // namespace kaveli
