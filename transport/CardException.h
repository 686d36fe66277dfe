#pragma once
// Base of every error the card library throws.

#include <stdexcept>
#include <string>

namespace kaveli {

/// Base of the card library's error kinds; what() is the error's message.
class CardException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Malformed hex text or an impossible byte conversion.
class ConversionError : public CardException {
  public:
    using CardException::CardException;
};

}  // namespace kaveli
