/*
 * Builds the trace line of a raw command, marked "> ".
 */
#include "transport/apduWrapper.h"

#include "transport/Hex.h"

namespace kaveli {

std::string apduWrapper::toString() const {
    return "> " + hexListToHexRep(bytes_);
}

}  // namespace kaveli
