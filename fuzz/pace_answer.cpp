// PACE answer decoding: the data objects of the General Authenticate answers
// (nonce 80, mapping key 82, ephemeral key 84) and the mutual authentication
// answer through the TLV codec; a chip point that comes out is put on the
// curve as the run would.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "access/CryptoSupport.h"
#include "access/Pace.h"
#include "access/TLV.h"
#include "transport/Hex.h"

using namespace kaveli;
using namespace kaveli::access;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

const Bytes kScalar =
    hexRepToBin("7F4EF07B9EA82FD78AD689B38D0BC78CF21F249D953BC46F4C6E19259C010F99");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan answer(data, size);
    static const PaceCurve curve;
    for (const std::uint8_t tag : {0x80, 0x82, 0x84}) {
        try {
            const Bytes object = dynamicAuthenticationObject(answer, tag);
            require(object.size() + 4 <= answer.size());
            if (tag != 0x80) require(curve.multiply(kScalar, object).size() == 65);
        } catch (const CryptoError&) {
        }
    }
    try {
        const std::optional<Bytes> token = chipAuthenticationToken(answer);
        if (token) require(token->size() + 4 <= answer.size());
    } catch (const CryptoError&) {
    } catch (const TLVException&) {
    }
    return 0;
}
