// Passive Authentication past the signature: the input is the LDS Security
// Object (the signed content of EF.SOD). The target signs it as a Document
// Signer would, so every input reaches the decoding of the security object
// and the comparison of the data-group hashes.

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "lds/Asn1Length.h"
#include "lds/DataGroup.h"
#include "security/PassiveAuthentication.h"
#include "transport/OpenSslPtr.h"

using namespace kaveli;
using namespace kaveli::security;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// A Document Signer of the fuzz target only: a P-256 key and its own
// certificate (the signature check does not look at the chain).
struct Signer {
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key{EVP_EC_gen("P-256")};
    OpenSslPtr<X509, X509_free> cert{X509_new()};

    Signer() {
        check(key && cert);
        X509_NAME* name = X509_get_subject_name(cert.get());
        check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>("Fuzz DS"), -1, -1,
                                         0) == 1);
        check(X509_set_issuer_name(cert.get(), name) == 1);
        check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1);
        check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr);
        check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365) != nullptr);
        check(X509_set_pubkey(cert.get(), key.get()) == 1);
        check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0);
    }
};

// EF.SOD around `content`: CMS SignedData, eContentType id-icao-ldsSecurityObject.
Bytes signedSod(ByteSpan content) {
    static const Signer signer;
    const unsigned flags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
    const OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free> cms(
        CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    check(cms != nullptr);
    const OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> type(OBJ_txt2obj("2.23.136.1.1.1", 1));
    check(type != nullptr && CMS_set1_eContentType(cms.get(), type.get()) == 1);
    check(CMS_add1_signer(cms.get(), signer.cert.get(), signer.key.get(), EVP_sha256(), flags) !=
          nullptr);
    static const std::uint8_t none = 0;
    const OpenSslPtr<BIO, BIO_free> in(BIO_new_mem_buf(content.empty() ? &none : content.data(),
                                                       static_cast<int>(content.size())));
    check(CMS_final(cms.get(), in.get(), nullptr, flags) == 1);
    Bytes body = derOf(i2d_CMS_ContentInfo, cms.get());
    check(!body.empty());
    return body;
}

// A few data groups whose hashes the security object may list.
const std::vector<std::shared_ptr<lds::DataGroup>>& dataGroups() {
    static const std::vector<std::shared_ptr<lds::DataGroup>> dgs = {
        lds::DataGroupFactory::instance().create(
            lds::DataGroupFile({0x61, 0x07}, {0x5F, 0x1F, 0x04, 'I', 'D', 'V', 'N'})),
        lds::DataGroupFactory::instance().create(lds::DataGroupFile({0x6D, 0x02}, {0x30, 0x00})),
        lds::DataGroupFactory::instance().create(lds::DataGroupFile({0x6E, 0x02}, {0x31, 0x00})),
    };
    return dgs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes body = signedSod(ByteSpan(data, size));
    Bytes header = lds::toAsn1Length(body.size());
    header.insert(header.begin(), 0x77);
    const lds::SOD sod(lds::DataGroupFile(header, body));
    PassiveAuthentication pa;
    try {
        const PAResult result = pa.executePA(sod, dataGroups());
        // One answer per data group given, and the content is the input.
        if (result.size() != dataGroups().size()) std::abort();
        if (!pa.signedContent() || *pa.signedContent() != Bytes(data, data + size)) std::abort();
    } catch (const CardException&) {
        // Decoding, algorithm and digest errors are the unit's own.
    }
    (void)pa.toString();
    return 0;
}
