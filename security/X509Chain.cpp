#include "security/X509Chain.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "transport/OpenSslPtr.h"

namespace kaveli::security {

namespace {

using StoreCtxPtr = OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;

// OpenSSL decodes explicit parameters that match a built-in curve into that
// curve (and remembers they were explicit); parameters of no known curve keep
// no group name. Only the former is the named curve written out longhand.
bool explicitButNamed(X509* cert) {
    EVP_PKEY* key = cert == nullptr ? nullptr : X509_get0_pubkey(cert);
    if (key == nullptr || EVP_PKEY_is_a(key, "EC") != 1) return false;
    char name[80] = {};
    std::size_t length = 0;
    return EVP_PKEY_get_group_name(key, name, sizeof name, &length) == 1 && length > 0;
}

int acceptNamedExplicitCurves(int ok, X509_STORE_CTX* ctx) {
    if (ok == 0 && X509_STORE_CTX_get_error(ctx) == X509_V_ERR_EC_KEY_EXPLICIT_PARAMS &&
        explicitButNamed(X509_STORE_CTX_get_current_cert(ctx))) {
        X509_STORE_CTX_set_error(ctx, X509_V_OK);
        return 1;
    }
    return ok;
}

}  // namespace

bool verifyChain(X509* cert, X509_STORE* store, STACK_OF(X509) * untrusted, std::string& reason,
                 unsigned long flags, STACK_OF(X509_CRL) * crls) {
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, cert, untrusted) != 1) {
        reason = "Cannot set up the verification";
        ERR_clear_error();
        return false;
    }
    X509_STORE_CTX_set_verify_cb(ctx.get(), acceptNamedExplicitCurves);
    if (crls != nullptr) X509_STORE_CTX_set0_crls(ctx.get(), crls);
    if (flags != 0) X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(ctx.get()), flags);
    const bool verified = X509_verify_cert(ctx.get()) == 1;
    if (!verified) reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    ERR_clear_error();
    return verified;
}

}  // namespace kaveli::security
