// An ICAO CSCA Master List file as a trust store loads it: the CMS SignedData,
// its signature and signer chain, and the CscaMasterList inside. The same
// bytes also go to the content parser directly, which a fuzzer would rarely
// reach past a signature.

#include <cstddef>
#include <cstdint>

#include "security/TrustStore.h"

using namespace kaveli;
using namespace kaveli::security;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);
    try {
        TrustStore store;
        store.addMasterList(input);
        (void)store.verifySigner(input);
    } catch (const TrustStoreException&) {
    }
    try {
        (void)parseCscaMasterList(input);
    } catch (const TrustStoreException&) {
    }
    return 0;
}
