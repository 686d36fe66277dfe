/*
 * Builds signed CSCA master lists in memory. makeMasterList() creates fresh P-256 keys, a
 * self-signed CA and a signer certificate issued by it, encodes the list with
 * cscaMasterListContent() and wraps it in CMS SignedData. The two faults act at different points:
 * SignerOutsideList changes the content before it is signed, so the signature still matches, while
 * BrokenSignature alters the finished signature and leaves the content alone. Failures caught by
 * check() end the build with std::runtime_error.
 */
#include "support/MasterListBuilder.h"

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <string>

#include "transport/OpenSslPtr.h"

namespace kaveli::test {

namespace {

using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = OpenSslPtr<X509, X509_free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("master list builder: ") + what);
}

// Encodes one DER element with the shortest length form: 5 bytes give 05, 128 give 81 80 and 300
// give 82 01 2C. The longest form has three length bytes, so value must stay below 16 MiB, and tag
// must fit one byte.
Bytes tlv(std::uint8_t tag, const Bytes& value) {
    Bytes out{tag};
    const std::size_t n = value.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFF) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else if (n <= 0xFFFF) {
        out.insert(out.end(),
                   {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x83, static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

X509Ptr makeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    X509_set_version(cert.get(), 2);
    // Both certificates carry the same issuer name, and CMS by default identifies a signer by
    // issuer and serial number, so the serials must differ.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ca ? 101 : 102);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("VN"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // A null issuer makes the certificate self-issued; the caller must then pass the certificate's
    // own key as issuerKey for the signature to verify.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
        OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free> ext(
            X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
        check(ext != nullptr, "extension");
        X509_add_ext(cert.get(), ext.get(), -1);
    };
    add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    add(NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

}  // namespace

Bytes cscaMasterListContent(const std::vector<Bytes>& certificates) {
    Bytes set;
    for (const Bytes& cert : certificates) set.insert(set.end(), cert.begin(), cert.end());
    // The version INTEGER 0 comes first, then the SET with the certificates in the order given. An
    // empty list encodes as 30 05 02 01 00 31 00.
    Bytes fields = tlv(0x02, Bytes{0x00});
    const Bytes certList = tlv(0x31, set);
    fields.insert(fields.end(), certList.begin(), certList.end());
    return tlv(0x30, fields);
}

Bytes makeMasterList(const std::vector<Bytes>& cscas, MasterListFault fault) {
    PkeyPtr listCaKey(EVP_EC_gen("P-256"));
    PkeyPtr signerKey(EVP_EC_gen("P-256"));
    check(listCaKey && signerKey, "EVP_EC_gen");
    X509Ptr listCa = makeCert("Master List CSCA", listCaKey.get(), nullptr, listCaKey.get(), true);
    X509Ptr signer =
        makeCert("Master List Signer", signerKey.get(), listCa.get(), listCaKey.get(), false);

    std::vector<Bytes> entries = cscas;
    if (fault != MasterListFault::SignerOutsideList)
        entries.push_back(derOf(i2d_X509, listCa.get()));
    const Bytes content = cscaMasterListContent(entries);

    // CMS_PARTIAL puts off the signing until CMS_final, which leaves room to set the content type
    // first; the signed attributes cover that type. CMS_BINARY keeps the DER content from being
    // changed by text line-ending conversion.
    const unsigned flags = CMS_BINARY | CMS_PARTIAL;
    OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free> cms(
        CMS_sign(signer.get(), signerKey.get(), nullptr, nullptr, flags));
    check(cms != nullptr, "CMS_sign");
    OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> type(OBJ_txt2obj("2.23.136.1.1.2", 1));
    check(CMS_set1_eContentType(cms.get(), type.get()) == 1, "eContentType");
    OpenSslPtr<BIO, BIO_free> data(
        BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    check(CMS_final(cms.get(), data.get(), nullptr, CMS_BINARY) == 1, "CMS_final");
    if (fault == MasterListFault::BrokenSignature) {
        CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
        ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(info);
        const unsigned char* raw = ASN1_STRING_get0_data(sig);
        // The library's buffer is read-only, so a copy is changed and set back. One flipped bit
        // keeps the length the same.
        Bytes flipped(raw, raw + ASN1_STRING_length(sig));
        flipped[flipped.size() / 2] ^= 0x01;
        check(ASN1_STRING_set(sig, flipped.data(), static_cast<int>(flipped.size())) == 1,
              "signature");
    }
    Bytes der = derOf(i2d_CMS_ContentInfo, cms.get());
    check(!der.empty(), "CMS DER");
    return der;
}

}  // namespace kaveli::test
