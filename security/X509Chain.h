#pragma once
// X.509 chain verification shared by the CSCA directory check and the trust
// store: OpenSSL's verifier, plus acceptance of EC keys whose explicit curve
// parameters equal a named curve (national CSCAs are issued that way).

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

namespace kaveli::security {

/// Verifies `cert` against `store` (the current time; `untrusted` may be
/// null; `flags` are X509_V_FLAG_* added to the store's). On failure `reason` gets the verifier's
/// text. Only the explicit- parameter refusal is lifted, and only for parameters that are a named
/// curve's; every other check stays.
bool verifyChain(X509* cert, X509_STORE* store, STACK_OF(X509) * untrusted, std::string& reason,
                 unsigned long flags = 0);

}  // namespace kaveli::security
