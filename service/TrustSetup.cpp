/*
 * Builds the trust store from up to three configured sources: a CSCA directory, a master list and
 * a CRL directory. Each goes through one helper that logs a failure and carries on, so a single
 * bad source does not by itself stop the load. The checks at the end throw ConfigError when no
 * source was usable or no CSCA certificate was loaded. With no trust store configured the result
 * is null, which callers must expect.
 */
#include "service/TrustSetup.h"

#include "service/Logger.h"

namespace kaveli::service {

std::shared_ptr<const security::TrustStore> loadTrustStore(const Config& cfg,
                                                           const Logger& logger) {
    if (!cfg.hasTrustStore()) return nullptr;
    auto store = std::make_shared<security::TrustStore>();
    const security::SkippedFile skipped = [&](const std::string& file, const std::string& reason) {
        logger.log("Trust store: skipped " + file + ": " + reason);
    };
    int usable = 0;
    int configured = 0;
    auto source = [&](const std::string& setting, const std::string& what, auto load) {
        if (setting.empty()) return;
        ++configured;
        try {
            const std::size_t added = load();
            logger.logger()->info("Trust store: {} from {}: {}", added, what, setting);
            // A source that loads without an error but adds nothing still counts as configured,
            // not as usable.
            if (added > 0) ++usable;
        } catch (const std::exception& e) {
            logger.log("Trust store: cannot use " + setting + ": " + e.what());
        }
    };
    source(cfg.cscaDir, "security.cscaDir",
           [&] { return store->addCscaDirectory(cfg.cscaDir, skipped); });
    source(cfg.masterList, "security.masterList",
           [&] { return store->addMasterList(security::readTrustFile(cfg.masterList)); });
    // A CRL passes its nextUpdate, or a new one is dropped in, while the
    // service runs: it is read again without a restart.
    const security::CrlsReread reread = [&logger](const std::string& reason, std::size_t crls) {
        // Can run long after loadTrustStore has returned, so the logger must outlive the store.
        logger.log_info("Trust store: read security.crlDir again (" + reason +
                        "): " + std::to_string(crls) + " CRLs");
    };
    source(cfg.crlDir, "security.crlDir",
           [&] { return store->addCrlDirectory(cfg.crlDir, skipped, reread); });
    if (usable == 0) {
        throw ConfigError("None of the " + std::to_string(configured) +
                          " trust store sources in the configuration is usable");
    }
    // CRLs alone pass the check above: 0 certificates and 3 CRLs give usable = 1, yet cscaCount()
    // is 0.
    if (store->cscaCount() == 0) {
        throw ConfigError("The trust store holds no CSCA certificate: every signer would fail");
    }
    return store;
}

}  // namespace kaveli::service
