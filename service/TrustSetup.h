#pragma once
// Builds the trust store of the service from its configuration at start-up.

#include <memory>

#include "security/TrustStore.h"
#include "service/Config.h"

namespace kaveli::service {

class Logger;

/// No value when the configuration names no CSCA source. Each file that
/// cannot be read or parsed, or is larger than 16 MiB, is logged with its
/// name and skipped; throws ConfigError only when every configured source is
/// unusable. The CRL directory is read again as its files change or its
/// CRLs expire, each time with an INFO line saying why. `logger` must outlive
/// the store.
std::shared_ptr<const security::TrustStore> loadTrustStore(const Config& cfg, const Logger& logger);

}  // namespace kaveli::service
