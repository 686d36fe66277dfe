/*
 * Makes the keys, certificates, revocation lists and signed objects that passport verification
 * tests need, using OpenSSL at run time instead of stored fixtures. testPki builds the shared set
 * once and hands out the same constant object afterwards; build also writes two CSCA certificates
 * into a directory. The signing functions take certificates and keys as PEM text, such as the
 * fields of that set, and return DER. Results passed through check raise an exception when they
 * fail, so a broken fixture shows up as such and not as a wrong verdict in the code under test.
 */
#include "TestPki.h"

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "transport/OpenSslPtr.h"

namespace kaveli::test {

namespace {

using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = OpenSslPtr<X509, X509_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free_all>;
using CmsPtr = OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;

// Callers chain OpenSSL calls with && inside the argument, so a failing call stops those after it
// and the text names the whole group.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The data pointer belongs to the BIO and has no terminating zero, so the text is copied by length
// before the caller's BIO is freed.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

PkeyPtr newEcKey() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EC key");
    return key;
}

// No cipher and no passphrase: the key is written unencrypted, which lets readKey load it without
// a password.
std::string keyPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");
    return bioText(bio.get());
}

std::string certPem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "cert PEM");
    return bioText(bio.get());
}

// The BIO reads straight from the string's memory without copying it, so pem has to outlive the
// BIO, as it does within this function.
PkeyPtr readKey(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "read key");
    return key;
}

X509Ptr readCert(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr, "read cert");
    return cert;
}

// The context supplies the certificates that values like "hash" and "keyid:always" are computed
// from, so the subject's public key must be set before this is called. X509_add_ext stores a copy,
// so ext still frees its own object; -1 appends.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext.get(), -1);
}

// A certificate for `key`, signed by `issuerKey` (self-signed when issuer is null).
X509Ptr makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                 long fromDays, long toDays, bool ca, long serial) {
    X509Ptr cert(X509_new());
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Offsets are in days from now, at 86400 seconds each. A start of -1 is yesterday, which
    // tolerates small clock differences, and -30 to -2 gives a certificate that ran out two days
    // ago. Ten years, 3650 * 86400 = 315360000, still fits a 32-bit long.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), toDays * 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("VN"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Kaveli Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Without an issuer the certificate's own subject is used, so the subject has to be complete
    // by now; the name is copied at this point.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);
    // A self-signed certificate acts as its own issuer in the extension context.
    X509* issuerCert = issuer ? issuer : cert.get();
    // A CA may sign certificates and revocation lists, while a document signer may only sign data.
    // Both usages are critical, so a verifier can't ignore them.
    if (ca) {
        addExt(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExt(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature");
    }
    // The subject key identifier comes first because on a self-signed certificate the authority
    // key identifier is taken from it.
    addExt(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
    addExt(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
    // Signing comes last, as the signature covers everything set above. X509_sign returns the
    // signature's size, hence the test for more than zero instead of one.
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign cert");
    return cert;
}

// The key is an ordinary brainpool key; the setting changes how it is encoded. Certificates made
// from it spell out the curve's numbers instead of giving its identifier.
PkeyPtr newExplicitBrainpoolKey() {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "brainpoolP512r1"));
    check(key != nullptr, "brainpool key");
    check(EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_ENCODING,
                                         OSSL_PKEY_EC_ENCODING_EXPLICIT) == 1,
          "explicit parameters");
    return key;
}

// brainpoolP512r1 with 2G for G: a sound curve, but none that OpenSSL names.
PkeyPtr newUnnamedCurveKey() {
    OpenSslPtr<EC_GROUP, EC_GROUP_free> group(EC_GROUP_new_by_curve_name(NID_brainpoolP512r1));
    OpenSslPtr<BN_CTX, BN_CTX_free> bn(BN_CTX_new());
    OpenSslPtr<BIGNUM, BN_free> p(BN_new()), a(BN_new()), b(BN_new());
    OpenSslPtr<EC_POINT, EC_POINT_free> twoG(EC_POINT_new(group.get()));
    // Doubling the generator keeps the group: the order is an odd prime, so 2G generates the same
    // points, and the order and cofactor of the named curve can be reused below.
    check(group && bn && p && a && b && twoG &&
              EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), bn.get()) == 1 &&
              EC_POINT_dbl(group.get(), twoG.get(), EC_GROUP_get0_generator(group.get()),
                           bn.get()) == 1,
          "curve arithmetic");
    // An uncompressed point is the byte 04 and two coordinates of 512 bits: 1 + 2 * 64 = 129.
    unsigned char generator[129];
    check(EC_POINT_point2oct(group.get(), twoG.get(), POINT_CONVERSION_UNCOMPRESSED, generator,
                             sizeof generator, bn.get()) == sizeof generator,
          "generator");
    OpenSslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
    // No group name is pushed, so the curve is described by its numbers alone. The builder keeps
    // pointers to the numbers and the generator until the parameters are produced, so those
    // objects must live that long.
    check(build &&
              OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_EC_FIELD_TYPE,
                                              SN_X9_62_prime_field, 0) == 1 &&
              OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_EC_P, p.get()) == 1 &&
              OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_EC_A, a.get()) == 1 &&
              OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_EC_B, b.get()) == 1 &&
              OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_EC_ORDER,
                                     EC_GROUP_get0_order(group.get())) == 1 &&
              OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_EC_COFACTOR,
                                     EC_GROUP_get0_cofactor(group.get())) == 1 &&
              OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_EC_GENERATOR, generator,
                                               sizeof generator) == 1,
          "curve parameters");
    OpenSslPtr<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.get()));
    OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> fromData(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    // Key generation needs a template, so the curve is first imported as a key object with domain
    // parameters and no key pair. The second context then generates a real pair from it.
    EVP_PKEY* domain = nullptr;
    check(
        params && fromData && EVP_PKEY_fromdata_init(fromData.get()) == 1 &&
            EVP_PKEY_fromdata(fromData.get(), &domain, EVP_PKEY_KEY_PARAMETERS, params.get()) == 1,
        "domain parameters");
    PkeyPtr domainKey(domain);
    OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> gen(
        EVP_PKEY_CTX_new_from_pkey(nullptr, domainKey.get(), nullptr));
    EVP_PKEY* key = nullptr;
    check(gen && EVP_PKEY_keygen_init(gen.get()) == 1 && EVP_PKEY_keygen(gen.get(), &key) == 1,
          "unnamed-curve key");
    // The raw pointer gets its owner here; nothing between generation and this return can throw.
    return PkeyPtr(key);
}

// The next update is given in seconds from now, and a negative value makes an overdue list. With
// -3600 it lies an hour back but still after the last update two hours ago, so the dates stay in
// order.
Bytes makeCrl(X509* issuer, EVP_PKEY* issuerKey, const std::vector<long>& revoked,
              long nextUpdateSeconds = 30L * 86400) {
    OpenSslPtr<X509_CRL, X509_CRL_free> crl(X509_CRL_new());
    // Counts from zero as for certificates: 1 means a version 2 list.
    check(crl && X509_CRL_set_version(crl.get(), 1) == 1, "CRL");
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer));
    OpenSslPtr<ASN1_TIME, ASN1_TIME_free> last(X509_gmtime_adj(nullptr, -7200));
    OpenSslPtr<ASN1_TIME, ASN1_TIME_free> next(X509_gmtime_adj(nullptr, nextUpdateSeconds));
    X509_CRL_set1_lastUpdate(crl.get(), last.get());
    X509_CRL_set1_nextUpdate(crl.get(), next.get());
    for (long serial : revoked) {
        X509_REVOKED* entry = X509_REVOKED_new();
        OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free> number(ASN1_INTEGER_new());
        // The entry copies the serial number, so number frees its own object. The entry itself
        // passes to the list with add0 and must not be freed here.
        ASN1_INTEGER_set(number.get(), serial);
        X509_REVOKED_set_serialNumber(entry, number.get());
        X509_REVOKED_set_revocationDate(entry, last.get());
        check(X509_CRL_add0_revoked(crl.get(), entry) == 1, "revoked entry");
    }
    // Sorting by serial number has to precede signing, because the signature covers the order of
    // the entries.
    X509_CRL_sort(crl.get());
    check(X509_CRL_sign(crl.get(), issuerKey, EVP_sha256()) > 0, "CRL sign");
    return derOf(i2d_X509_CRL, crl.get());
}

// An encoding failure shows as empty bytes, which are turned into an exception so that no empty
// certificate reaches a test.
Bytes certDer(X509* cert) {
    Bytes der = derOf(i2d_X509, cert);
    check(!der.empty(), "cert DER");
    return der;
}

TestPki build() {
    TestPki pki;
    pki.cscaDir = pki.dir / "csca";
    // Creates just the last path level, so pki.dir has to exist already.
    std::filesystem::create_directory(pki.cscaDir);

    PkeyPtr cscaKey = newEcKey();
    // Serial numbers run from 1 to 11 without repeats, so a revocation entry can mean just one of
    // these certificates.
    X509Ptr csca = makeCert("CSCA", cscaKey.get(), nullptr, nullptr, -1, 3650, true, 1);
    PkeyPtr dsKey = newEcKey();
    X509Ptr ds = makeCert("DS", dsKey.get(), csca.get(), cscaKey.get(), -1, 365, false, 2);
    // Uses the same key and issuer as the valid signer, so a signature made with that key also
    // fits this certificate, whose validity has ended.
    X509Ptr expired =
        makeCert("DS expired", dsKey.get(), csca.get(), cscaKey.get(), -30, -2, false, 3);
    PkeyPtr foreignCaKey = newEcKey();
    // This CA is never written to the CSCA directory, so a signer below it finds no issuer there.
    X509Ptr foreignCa =
        makeCert("Other CSCA", foreignCaKey.get(), nullptr, nullptr, -1, 3650, true, 4);
    PkeyPtr foreignKey = newEcKey();
    X509Ptr foreign = makeCert("DS other", foreignKey.get(), foreignCa.get(), foreignCaKey.get(),
                               -1, 365, false, 5);

    // A key rollover: the next CSCA keeps the subject name, so its hash too.
    PkeyPtr nextCaKey = newEcKey();
    // Issuer and subject names are equal for both CSCAs but the keys differ, so a lookup by name
    // gives two candidates and only the signature or key identifier tells which one issued the
    // signer.
    X509Ptr nextCa = makeCert("CSCA", nextCaKey.get(), nullptr, nullptr, -1, 3650, true, 6);
    X509Ptr nextDs =
        makeCert("DS next", dsKey.get(), nextCa.get(), nextCaKey.get(), -1, 365, false, 7);
    pki.rolloverDsPem = certPem(nextDs.get());
    // Saved as PEM, while csca.cer further down is saved as DER, so a reader of the directory
    // meets both encodings.
    std::ofstream(pki.cscaDir / "csca-2.cer") << certPem(nextCa.get());

    pki.cscaPem = certPem(csca.get());
    pki.cscaKeyPem = keyPem(cscaKey.get());
    pki.dsPem = certPem(ds.get());
    pki.dsKeyPem = keyPem(dsKey.get());
    pki.expiredDsPem = certPem(expired.get());
    pki.foreignDsPem = certPem(foreign.get());
    pki.foreignDsKeyPem = keyPem(foreignKey.get());
    pki.cscaDer = certDer(csca.get());
    // Serial 2 is the regular document signer. The other lists revoke nothing and vary in when
    // their next update is due.
    pki.crlRevokingDs = makeCrl(csca.get(), cscaKey.get(), {2});
    pki.crlEmpty = makeCrl(csca.get(), cscaKey.get(), {});
    pki.crlExpired = makeCrl(csca.get(), cscaKey.get(), {}, -3600);
    pki.crlDueInAnHour = makeCrl(csca.get(), cscaKey.get(), {}, 3600);

    // CA and signer both carry explicit parameters, so reading either public key involves them.
    PkeyPtr explicitCaKey = newExplicitBrainpoolKey();
    X509Ptr explicitCa =
        makeCert("CSCA explicit", explicitCaKey.get(), nullptr, nullptr, -1, 3650, true, 8);
    PkeyPtr explicitDsKey = newExplicitBrainpoolKey();
    X509Ptr explicitDs = makeCert("DS explicit", explicitDsKey.get(), explicitCa.get(),
                                  explicitCaKey.get(), -1, 365, false, 9);
    pki.explicitCscaDer = certDer(explicitCa.get());
    pki.explicitDsPem = certPem(explicitDs.get());
    pki.explicitDsKeyPem = keyPem(explicitDsKey.get());

    PkeyPtr unnamedCaKey = newUnnamedCurveKey();
    X509Ptr unnamedCa =
        makeCert("CSCA unnamed curve", unnamedCaKey.get(), nullptr, nullptr, -1, 3650, true, 10);
    // Only the issuing CA is on the unnamed curve. The signer reuses the P-256 key, so the
    // difficulty lies in checking the certificate and not the data signature.
    X509Ptr unnamedDs = makeCert("DS unnamed curve", dsKey.get(), unnamedCa.get(),
                                 unnamedCaKey.get(), -1, 365, false, 11);
    pki.unnamedCurveCscaDer = certDer(unnamedCa.get());
    pki.unnamedCurveDsPem = certPem(unnamedDs.get());
    std::ofstream(pki.cscaDir / "csca.cer", std::ios::binary)
        .write(reinterpret_cast<const char*>(pki.cscaDer.data()),
               static_cast<std::streamsize>(pki.cscaDer.size()));
    return pki;
}

}  // namespace

const TestPki& testPki() {
    // Built on the first call, and C++ makes other threads wait until it is done. If build throws,
    // the next call tries again. The reference stays valid until the program ends.
    static const TestPki pki = build();
    return pki;
}

Bytes makeSignedData(const Bytes& content, const std::string& certPemText,
                     const std::string& keyPemText, bool withCertificates) {
    X509Ptr cert = readCert(certPemText);
    PkeyPtr key = readKey(keyPemText);
    BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // CMS_PARTIAL leaves the structure open so the content type can still be changed, and
    // CMS_BINARY keeps line endings as they are. CMS_NOCERTS leaves out the signer's certificate,
    // so a verifier has to get it elsewhere.
    unsigned flags = CMS_BINARY | CMS_PARTIAL | (withCertificates ? 0 : CMS_NOCERTS);
    CmsPtr cms(CMS_sign(cert.get(), key.get(), nullptr, nullptr, flags));
    check(cms != nullptr, "CMS_sign");
    OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> type(OBJ_txt2obj("2.23.136.1.1.1", 1));
    // The content type is one of the signed attributes, so it must be set before CMS_final
    // computes the digest and the signature.
    check(CMS_set1_eContentType(cms.get(), type.get()) == 1, "eContentType");
    check(CMS_final(cms.get(), data.get(), nullptr, CMS_BINARY) == 1, "CMS_final");
    Bytes der = derOf(i2d_CMS_ContentInfo, cms.get());
    check(!der.empty(), "CMS DER");
    return der;
}

Bytes makeSignedDataWithDecoy(const Bytes& content, const std::string& decoyPem,
                              const std::string& certPemText, const std::string& keyPemText) {
    X509Ptr decoy = readCert(decoyPem);
    X509Ptr cert = readCert(certPemText);
    PkeyPtr key = readKey(keyPemText);
    const unsigned flags = CMS_BINARY | CMS_PARTIAL;
    // Starts without a signer so that the decoy can go in before the real one is added.
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    check(cms != nullptr, "CMS_sign");
    OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> type(OBJ_txt2obj("2.23.136.1.1.1", 1));
    check(CMS_set1_eContentType(cms.get(), type.get()) == 1, "eContentType");
    check(CMS_add1_cert(cms.get(), decoy.get()) == 1, "decoy certificate");
    // The flags lack CMS_NOCERTS, so the signer's certificate is embedded beside the decoy and a
    // verifier must pick by the signer identifier. The returned pointer belongs to the message and
    // isn't freed here.
    check(CMS_add1_signer(cms.get(), cert.get(), key.get(), EVP_sha256(), flags) != nullptr,
          "signer");
    BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    check(CMS_final(cms.get(), data.get(), nullptr, CMS_BINARY) == 1, "CMS_final");
    Bytes der = derOf(i2d_CMS_ContentInfo, cms.get());
    check(!der.empty(), "CMS DER");
    return der;
}

namespace {

// Lengths use the shortest DER form: one byte below 128, 81 and a byte below 256, otherwise 82 and
// two bytes. A value of 300 bytes gets 82 01 2C. Two length bytes are the most written, so a value
// may have at most 65535.
Bytes tlv(std::uint8_t tag, const Bytes& value) {
    Bytes out{tag};
    std::size_t n = value.size();
    if (n < 128) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 256) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(),
                   {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Accepts dotted numbers only, not names, because of the 1. The result already includes tag and
// length.
Bytes oidDer(const std::string& dotted) {
    OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> obj(OBJ_txt2obj(dotted.c_str(), 1));
    check(obj != nullptr, "oid");
    return derOf(i2d_ASN1_OBJECT, obj.get());
}

}  // namespace

// Assembles version, digest algorithm and hash list in that order. The hashes are written as
// given, without sorting or looking for duplicates, so a test controls the exact content. The
// result is the bare object, ready to be the content for makeSignedData.
Bytes makeLdsSecurityObject(const std::string& digestOid,
                            const std::vector<std::pair<int, Bytes>>& hashes) {
    Bytes algorithm = oidDer(digestOid);
    Bytes null{0x05, 0x00};
    algorithm.insert(algorithm.end(), null.begin(), null.end());
    Bytes list;
    for (const auto& [number, hash] : hashes) {
        // The number is written as one byte, enough for data groups 1 to 16. For group 1 with a
        // 32-byte hash the entry is 3 + 34 = 37 bytes, so its SEQUENCE starts 30 25.
        Bytes entry{0x02, 0x01, static_cast<std::uint8_t>(number)};
        Bytes h = tlv(0x04, hash);
        entry.insert(entry.end(), h.begin(), h.end());
        Bytes seq = tlv(0x30, entry);
        list.insert(list.end(), seq.begin(), seq.end());
    }
    Bytes body{0x02, 0x01, 0x00};
    Bytes alg = tlv(0x30, algorithm);
    Bytes values = tlv(0x30, list);
    body.insert(body.end(), alg.begin(), alg.end());
    body.insert(body.end(), values.begin(), values.end());
    return tlv(0x30, body);
}

Bytes digest(const std::string& name, const Bytes& data) {
    // Sized for the longest digest OpenSSL supports; len then gives the real size, for example 20
    // for SHA-1, and only that many bytes are returned.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    check(EVP_Digest(data.data(), data.size(), md, &len, EVP_get_digestbyname(name.c_str()),
                     nullptr) == 1,
          "digest");
    return Bytes(md, md + len);
}

// The private half is kept as PEM because rsaPrivateRaw loads it through readKey; the public half
// is a DER SubjectPublicKeyInfo.
RsaKey makeRsaKey(int bits) {
    PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
    check(key != nullptr, "RSA key");
    RsaKey out;
    out.privatePem = keyPem(key.get());
    out.publicDer = derOf(i2d_PUBKEY, key.get());
    check(!out.publicDer.empty(), "public DER");
    return out;
}

Bytes rsaPrivateRaw(const RsaKey& key, const Bytes& block) {
    PkeyPtr pkey = readKey(key.privatePem);
    OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    check(ctx && EVP_PKEY_sign_init(ctx.get()) == 1, "sign init");
    // Without padding the block goes into the private key operation as it is. The caller must lay
    // it out in full, exactly as long as the modulus (256 bytes for 2048 bits) and smaller than it
    // as a number, or signing fails and check throws.
    check(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) == 1, "padding");
    // The key size is an upper bound for the output; signing overwrites len with the count
    // actually written, which the resize then applies.
    std::size_t len = static_cast<std::size_t>(EVP_PKEY_get_size(pkey.get()));
    Bytes out(len);
    check(EVP_PKEY_sign(ctx.get(), out.data(), &len, block.data(), block.size()) == 1, "raw sign");
    out.resize(len);
    return out;
}

}  // namespace kaveli::test
