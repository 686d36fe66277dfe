// Kaveli_Api: the HTTP card-reading service.
//
// Usage: Kaveli_Api [--headless]
// Reads config_api.yaml from the working directory. --headless skips the
// start-up notice (service managers, CI, the demo).

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "service/ApiServer.h"
#include "service/Config.h"
#include "service/EventHub.h"
#include "service/Kaveli_S.h"
#include "service/Logger.h"
#include "service/Platform.h"
#include "service/PortTakeover.h"
#include "service/Routes.h"
#include "service/TrustSetup.h"

int main(int argc, char** argv) {
    using namespace kaveli::service;
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) {
            headless = true;
        } else {
            std::fprintf(stderr, "usage: %s [--headless]\n", argv[0]);
            return 2;
        }
    }

    std::unique_ptr<Logger> logger;
    try {
        const Config cfg = loadConfig("config_api.yaml");
        logger = std::make_unique<Logger>(cfg);
        // Outlives the façade and the server, which both reach it.
        EventHub events(*logger, systemReaderPoll());
        KaveliS kaveli(cfg.version, *logger, cfg.boxPort);
        kaveli.setExtendedLength(cfg.extendedLength);
        kaveli.setTrust(loadTrustStore(cfg, *logger), cfg.requireTrustedSigner);
        ResultExpiry::Settings expiry;
        expiry.onCardRemoval = cfg.clearOnCardRemoval;
        if (cfg.keepSeconds) expiry.keep = std::chrono::seconds(*cfg.keepSeconds);
        kaveli.setResultExpiry(expiry, systemCardProbe());
        ApiServer server(cfg, *logger);
        registerRoutes(server, kaveli, events);
        // Only a start that has read and checked everything replaces the
        // instance that serves now.
        takeOverPort(cfg.host, cfg.port, *logger);
        if (!headless) showStartupNotice(cfg.version);
        // Never a second server on a port another one holds: start-up fails.
        if (!server.listen()) throw std::runtime_error(server.listenError());
    } catch (const std::exception& e) {
        if (logger) logger->log(e.what());
        std::fprintf(stderr, "Kaveli_Api: %s\n", e.what());
        return 1;
    }
    return 0;
}
