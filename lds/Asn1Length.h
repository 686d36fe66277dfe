#pragma once
// BER definite lengths of one to three bytes: the LDS length codec, a façade
// over the BER-TLV reader and writer (lds/BerTlv.h) with its own limits and texts.

#include <cstddef>
#include <utility>

#include "transport/Bytes.h"
#include "transport/CardException.h"

namespace kaveli::lds {

/// Error of the length codec.
class asn1Exception : public CardException {
  public:
    using CardException::CardException;
};

/// Decodes the length field at the start of `data`: (value, field size 1..3).
/// Reads only the field's bytes; a field cut short or of another form throws.
std::pair<std::size_t, std::size_t> asn1Length(ByteSpan data);
/// Shortest encoding of 0..65535.
Bytes toAsn1Length(std::size_t n);

}  // namespace kaveli::lds
