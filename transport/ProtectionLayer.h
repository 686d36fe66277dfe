#pragma once
// The protect/unprotect layer that the ISO 7816 command layer calls.

#include <cstddef>

#include "transport/CommandAPDU.h"
#include "transport/ResponseAPDU.h"

namespace kaveli {

/// Secure messaging as seen from the command layer: protect() gives the
/// command to send in place of the plain one, unprotect() the response to
/// interpret in place of the one received.
class ProtectionLayer {
  public:
    virtual ~ProtectionLayer() = default;
    virtual CommandAPDU protect(const CommandAPDU& command) = 0;
    virtual ResponseAPDU unprotect(const ResponseAPDU& response) = 0;
    /// The largest plain answer whose protected form stays within
    /// `protectedLimit` bytes of response data (a short answer holds 256).
    virtual std::size_t plainAnswerLimit(std::size_t protectedLimit) const {
        return protectedLimit;
    }
};

}  // namespace kaveli
