/*
 * Narrows the shared BER-TLV reader and writer to the LDS limits and turns reader faults into
 * asn1Exception.
 */
#include "lds/Asn1Length.h"

#include "lds/BerTlv.h"
#include "transport/Hex.h"

namespace kaveli::lds {

std::pair<std::size_t, std::size_t> asn1Length(ByteSpan data) {
    TlvReader reader(data, TLV_LENGTH_BYTES_LDS);
    try {
        const std::size_t value = reader.readLength();
        return {value, reader.position()};
    } catch (const BerTlvException&) {
        throw asn1Exception("Cannot decode the asn1 length from this field: " + binToHexRep(data));
    }
}

Bytes toAsn1Length(std::size_t n) {
    // FFFF still fits 82 plus two bytes, the longest field asn1Length reads.
    if (n > 0xFFFF) throw asn1Exception("The value is too big, must be <= FFFF");
    return berLength(n);
}

}  // namespace kaveli::lds
