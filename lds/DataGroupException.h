#pragma once

#include "transport/CardException.h"

namespace kaveli::lds {

/// Error of the data-group unit: decoding, reading and dumping LDS files.
class DataGroupException : public CardException {
  public:
    using CardException::CardException;
};

}  // namespace kaveli::lds
