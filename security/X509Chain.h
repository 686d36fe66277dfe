#pragma once
// X.509 chain verification of the trust store (which the CSCA directory check
// goes through too): OpenSSL's verifier, plus acceptance of EC keys whose
// explicit curve parameters equal a named curve (national CSCAs are issued
// that way).

#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "transport/OpenSslPtr.h"

namespace kaveli::security {

// Owning handles of the certificate work.
using X509Ptr = OpenSslPtr<X509, X509_free>;
using CmsPtr = OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
using StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
inline void freeCertStack(STACK_OF(X509) * certs) {
    sk_X509_pop_free(certs, X509_free);
}
using CertStackPtr = OpenSslPtr<STACK_OF(X509), freeCertStack>;

/// Verifies `cert` against `store` (the current time; `untrusted` may be
/// null; `flags` are X509_V_FLAG_* added to the store's; `crls`, when given,
/// are looked at before the store's). On failure `reason` gets the verifier's
/// text. Only the explicit- parameter refusal is lifted, and only for parameters that are a named
/// curve's; every other check stays.
bool verifyChain(X509* cert, X509_STORE* store, STACK_OF(X509) * untrusted, std::string& reason,
                 unsigned long flags = 0, STACK_OF(X509_CRL) * crls = nullptr);

}  // namespace kaveli::security
