// The schema-less DER decoder and the ASN.1 schemas on top of it (the LDS
// Security Object, a subject public key): every decoded value is gone
// through the way its readers go through it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lds/Asn1Schema.h"
#include "lds/Der.h"

using namespace kaveli;
using namespace kaveli::lds;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void visit(const DerValue& value, std::size_t depth) {
    require(depth <= DER_MAX_DEPTH);
    require(!value.raw().empty() && value.encoded().size() >= value.raw().size());
    try {
        (void)value.textForm();
    } catch (const DerException&) {
        // not a text, a number or an identifier, or a number too large for text
    }
    if (value.isInteger()) {
        try {
            (void)value.toInt64();
        } catch (const DerException&) {
            require(value.integer().bytes.size() > 8);
        }
    }
    if (value.isConstructed()) {
        for (const DerValue& element : value.elements()) visit(element, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);
    try {
        const DerValue value = decodeDer(input);
        require(value.encoded().size() <= input.size());
        visit(value, 0);
        (void)value.describe();
    } catch (const DerException&) {
    }
    try {
        const LDSSecurityObject lso = LDSSecurityObject::decode(input);
        (void)lso.version.toDecimal();
        for (const auto& entry : lso.dataGroupHashValues) (void)entry.dataGroupNumber.toDecimal();
        try {
            (void)algorithmName(lso.hashAlgorithm.algorithm);
        } catch (const OIDException&) {
        }
    } catch (const DerException&) {
    }
    try {
        const SubjectPublicKeyInfo key = SubjectPublicKeyInfo::decode(input);
        if (key.algorithm.parameters) visit(*key.algorithm.parameters, 1);
    } catch (const DerException&) {
    }
    return 0;
}
