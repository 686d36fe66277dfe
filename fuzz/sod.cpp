// EF.SOD as read from the card: the Document Signer summary (names and
// validity), the signer certificate, the signature check and the data-group
// hash comparison of Passive Authentication.
// The input is the whole file: tag 77, length, CMS SignedData.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lds/Asn1Length.h"
#include "lds/DataGroup.h"
#include "security/DataGroupSecurity.h"
#include "security/PassiveAuthentication.h"

using namespace kaveli;
using namespace kaveli::security;

namespace {

const std::vector<std::shared_ptr<lds::DataGroup>>& dataGroups() {
    static const std::vector<std::shared_ptr<lds::DataGroup>> dgs = {
        lds::DataGroupFactory::instance().create(
            lds::DataGroupFile({0x61, 0x07}, {0x5F, 0x1F, 0x04, 'I', 'D', 'V', 'N'})),
        lds::DataGroupFactory::instance().create(lds::DataGroupFile({0x6E, 0x02}, {0x31, 0x00})),
    };
    return dgs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);
    // The file reader hands over nothing but a file tagged 77 here.
    if (input.size() < 2 || input[0] != 0x77) return 0;
    std::size_t lengthSize = 0;
    try {
        lengthSize = lds::asn1Length(input.subspan(1)).second;
    } catch (const lds::asn1Exception&) {
        return 0;
    }
    const ByteSpan body = input.subspan(1 + lengthSize);
    const lds::SOD sod(
        lds::DataGroupFile(Bytes(input.begin(), body.begin()), Bytes(body.begin(), body.end())));

    try {
        DataGroupSecurity summary(body);
        summary.parse();
        summary.getData();
    } catch (const lds::DerException&) {
    }

    PassiveAuthentication pa;
    try {
        (void)pa.getCertificate(sod);
    } catch (const OpenSSLException&) {
    }
    try {
        (void)pa.executePA(sod, dataGroups());
    } catch (const CardException&) {
        // The signature, the decoding or the digest failed: the unit's own errors.
    }
    (void)pa.toString();
    return 0;
}
