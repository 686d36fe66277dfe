/*
 * Wraps libcrypto for the certificate and signature work: verifying CMS signed data, picking
 * certificates out of it, checking a certificate against a directory of CSCAs, and handling RSA
 * public keys. Each public method empties libcrypto's error queue before it starts, so that the
 * message of a later exception describes its own failure. Inputs are parsed from memory, results
 * are copied out of memory BIOs, and smart pointers release the library objects on every path,
 * including exceptions.
 */
#include "security/OpenSSL.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "security/TrustStore.h"
#include "security/X509Chain.h"
#include "transport/OpenSslPtr.h"

namespace kaveli::security {

namespace {

using BioPtr = OpenSslPtr<BIO, BIO_free_all>;
using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// The queued library errors as one text (and the queue emptied).
std::string libraryError(const std::string& context) {
    std::string text = context;
    // ERR_get_error() hands out the oldest entry and removes it, so the text runs from the first
    // cause to the last and the queue is empty at the end.
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += (text.empty() ? "" : ": ") + std::string(buffer);
    }
    return text;
}

[[noreturn]] void fail(const std::string& context) {
    throw OpenSSLException(libraryError(context));
}

// The BIO reads the caller's buffer without copying it, so that buffer has to outlive the BIO.
BioPtr memoryBio(ByteSpan data) {
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!bio) fail("Cannot allocate a memory buffer");
    return bio;
}

Bytes bioBytes(BIO* bio) {
    // The pointer received here refers to memory owned by the BIO, so the bytes are copied before
    // the BIO is freed.
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? Bytes(data, data + size) : Bytes{};
}

std::string bioText(BIO* bio) {
    Bytes b = bioBytes(bio);
    return std::string(b.begin(), b.end());
}

CmsPtr readCms(ByteSpan der) {
    // The d2i functions advance the pointer they are given, hence the local copy.
    const unsigned char* p = der.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    if (!cms) fail("Cannot parse the CMS signed data");
    return cms;
}

PkeyPtr readPublicKey(ByteSpan der) {
    const unsigned char* p = der.data();
    PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key) fail("Cannot parse the public key");
    return key;
}

}  // namespace

Bytes OpenSSL::getPkcs7SignatureContent(ByteSpan p7b) const {
    ERR_clear_error();
    CmsPtr cms = readCms(p7b);
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out) fail("Cannot allocate a memory buffer");
    // The signer certificate inside the signed data gives the key; whether it
    // chains to a CSCA is verifyX509Certificate's question.
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(),
                   CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        fail("Verifying the signed data failed");
    }
    return bioBytes(out.get());
}

std::optional<std::string> OpenSSL::retrievePkcs7Certificate(ByteSpan derFile) const {
    ERR_clear_error();
    CmsPtr cms = readCms(derFile);
    // The get1 call returns a stack with its own references, which CertStackPtr releases; the
    // signer infos fetched with get0 further down still belong to the CMS object.
    CertStackPtr certs(CMS_get1_certs(cms.get()));
    if (!certs || sk_X509_num(certs.get()) == 0) return std::nullopt;
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), sk_X509_value(certs.get(), 0)) != 1) {
        fail("Cannot write the certificate");
    }
    return bioText(out.get());
}

std::optional<std::string> OpenSSL::retrieveSignerCertificate(ByteSpan derFile) const {
    ERR_clear_error();
    CmsPtr cms = readCms(derFile);
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    const int count = infos == nullptr ? 0 : sk_CMS_SignerInfo_num(infos);
    // With several signers it would be unclear which certificate the answer stands for, so zero
    // and two are both refused.
    if (count != 1) {
        throw OpenSSLException("The signed data has " + std::to_string(count) +
                               " signers; one is expected");
    }
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(infos, 0);
    CertStackPtr certs(CMS_get1_certs(cms.get()));
    for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i) {
        X509* cert = sk_X509_value(certs.get(), i);
        // The comparison returns 0 for a match, as strcmp does. It looks at the signer identifier
        // (issuer and serial number, or subject key identifier), not at the signature itself.
        if (CMS_SignerInfo_cert_cmp(info, cert) != 0) continue;
        BioPtr out(BIO_new(BIO_s_mem()));
        if (!out || PEM_write_bio_X509(out.get(), cert) != 1) fail("Cannot write the certificate");
        return bioText(out.get());
    }
    return std::nullopt;
}

bool OpenSSL::verifyX509Certificate(const std::string& certif,
                                    const std::string& trustedCertif) const {
    ERR_clear_error();
    BioPtr in =
        memoryBio(ByteSpan(reinterpret_cast<const std::uint8_t*>(certif.data()), certif.size()));
    X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) fail("Cannot read the certificate");
    // The certificate arrives as PEM and the trust store is given DER, so it is parsed and encoded
    // again.
    const Bytes der = derOf(i2d_X509, cert.get());
    if (der.empty()) fail("Cannot encode the certificate");

    TrustVerdict verdict;
    try {
        // The CSCAs are read in memory, whatever their files are named: the
        // directory needs no hashed names and is never written to.
        TrustStore store;
        // Files that cannot serve as a CSCA are only traced through the callback, so one stray
        // file does not stop the check.
        store.addCscaDirectory(trustedCertif,
                               [this](const std::string& file, const std::string& reason) {
                                   log("Not a CSCA certificate, skipped: " + file + ": " + reason);
                               });
        verdict = store.verifyCertificate(der);
    } catch (const TrustStoreException& e) {
        // An unusable directory ends in false with a trace line, just as a failed chain does;
        // callers tell the two apart only by the log.
        log(std::string("Cannot use the CSCA directory: ") + e.what());
        return false;
    }
    if (!verdict.trusted) log("Certificate verification failed: " + verdict.reason);
    return verdict.trusted;
}

std::string OpenSSL::retrieveRsaPubKey(ByteSpan derFile) const {
    ERR_clear_error();
    PkeyPtr key = readPublicKey(derFile);
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_PUBKEY(out.get(), key.get()) != 1)
        fail("Cannot write the public key");
    return bioText(out.get());
}

Bytes OpenSSL::retrieveSignedData(ByteSpan pubK, ByteSpan signature) const {
    ERR_clear_error();
    PkeyPtr key = readPublicKey(pubK);
    if (EVP_PKEY_is_a(key.get(), "RSA") != 1)
        throw OpenSSLException("The public key is not an RSA key");
    const auto modulus = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
    // An unpadded RSA operation takes exactly one block of the modulus length: a 2048-bit key
    // needs 256 bytes. Checking here gives a message with both lengths instead of a general
    // library error.
    if (signature.size() != modulus) {
        throw OpenSSLException("The signature is " + std::to_string(signature.size()) +
                               " bytes long, the modulus " + std::to_string(modulus));
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    Bytes out(modulus);
    std::size_t outLen = out.size();
    // Applying the public key undoes the private-key operation that made the signature, which is
    // why an encrypt call recovers the signed block. Without padding handling, the block comes
    // back whole, and any padding inside is left to the caller.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &outLen, signature.data(), signature.size()) != 1) {
        // The queued library errors are dropped here because this exception carries a fixed text.
        ERR_clear_error();
        throw OpenSSLException("Decrypting signature failed");
    }
    out.resize(outLen);
    return out;
}

}  // namespace kaveli::security
