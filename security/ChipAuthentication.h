#pragma once
// The Chip Authentication exchange (ICAO Doc 9303 Part 11, 6.2; BSI
// TR-03110 3.4): MSE:Set AT and General Authenticate under the PACE secure
// messaging, then secure messaging restarted on the Chip Authentication keys.

#include <vector>

#include "access/SecretBytes.h"
#include "transport/Bytes.h"
#include "transport/CardException.h"
#include "transport/Iso7816.h"

namespace kaveli::security {

/// The chip did not answer General Authenticate with an empty 7C object.
/// Its message is always "Chip Authentication Failed".
class ChipAuthenticationException : public CardException {
  public:
    ChipAuthenticationException() : CardException("Chip Authentication Failed") {}
};

/// Runs the exchange on `iso7816` (PACE secure messaging installed) with the
/// protocol identifier arcs after the first (one byte each), the terminal's
/// ephemeral public key and the new keys. On success installs
/// SecureMessaging(ksEnc, ksMac, SSC 0, "PACE") and returns true. Throws
/// ChipAuthenticationException when the answer is not exactly 7C 00 (the PACE
/// secure messaging then stays); status errors pass through.
bool chipAuthenticationExchange(Iso7816& iso7816, const std::vector<int>& caOidArcs,
                                const Bytes& publicKey, const access::SecretBytes& ksEnc,
                                const access::SecretBytes& ksMac);

}  // namespace kaveli::security
