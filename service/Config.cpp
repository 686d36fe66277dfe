/*
 * Reads a YAML file into a Config or throws ConfigError. The required keys are copied first, then
 * the optional ones, each of which replaces its default only when present; rules that span several
 * keys are checked last, on the filled Config. The helpers name the offending key in their errors,
 * while a failed yaml-cpp conversion is caught around the whole copy and rethrown as a
 * ConfigError. Keys that the code does not look up are ignored without a message.
 */
#include "service/Config.h"

#include <charconv>

#include <yaml-cpp/yaml.h>

namespace kaveli::service {

namespace {

YAML::Node required(const YAML::Node& parent, const std::string& section, const std::string& key) {
    // An empty section stands for the top level, so the name reads "version" and not ".version".
    const std::string name = section.empty() ? key : section + "." + key;
    if (!parent.IsMap() || !parent[key]) throw ConfigError("Missing configuration key: " + name);
    const YAML::Node node = parent[key];
    // A key written without a value (`host:`) exists but is null, so it passes the test above and
    // is refused here, as are lists and mappings.
    if (!node.IsScalar())
        throw ConfigError("Configuration key " + name + " must be a single value");
    return node;
}

YAML::Node section(const YAML::Node& root, const std::string& name) {
    // A section with nothing under it is null rather than a map and is reported as missing too.
    if (!root[name] || !root[name].IsMap())
        throw ConfigError("Missing configuration section: " + name);
    return root[name];
}

int parseInteger(const std::string& text, const std::string& name, int low, int high) {
    int value = 0;
    // from_chars skips no blanks and takes no plus sign, so " 80" and "+80" fail. "80a" yields 80
    // but stops before the end of the text, which the `end` test catches, and a number too big for
    // int sets `ec`. Digits are read as decimal: "010" is 10.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < low ||
        value > high) {
        throw ConfigError("Configuration key " + name + " must be an integer from " +
                          std::to_string(low) + " to " + std::to_string(high) + ", not '" + text +
                          "'");
    }
    return value;
}

}  // namespace

std::string hostAndPort(const std::string& host, int port) {
    // A colon in the host marks an IPv6 address; one already in brackets is left alone. front() is
    // reached only after a colon was found, so an empty host does no harm.
    const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Config loadConfig(const std::filesystem::path& file) {
    YAML::Node root;
    try {
        root = YAML::LoadFile(file.string());
    } catch (const YAML::BadFile&) {
        // BadFile derives from YAML::Exception, so its handler has to stand before the general
        // one.
        throw ConfigError("Cannot read configuration file " + file.string());
    } catch (const YAML::Exception& e) {
        throw ConfigError("Malformed configuration file " + file.string() + ": " + e.what());
    }
    // An empty file loads as a null node and ends here.
    if (!root.IsMap())
        throw ConfigError("Configuration file " + file.string() + " must hold a mapping");

    Config cfg;
    // ConfigError is not a YAML::Exception, so the errors thrown inside this block pass the
    // handler below with their own text.
    try {
        const YAML::Node api = section(root, "api");
        const YAML::Node log = section(root, "log");
        cfg.host = required(api, "api", "host").as<std::string>();
        cfg.port =
            parseInteger(required(api, "api", "port").as<std::string>(), "api.port", 0, 65535);
        cfg.version = required(root, "", "version").as<std::string>();
        cfg.logPath = required(log, "log", "logPath").as<std::string>();
        cfg.logLevel = required(log, "log", "logLevel").as<std::string>();
        cfg.showLog = required(log, "log", "showLog").as<bool>();
        if (const YAML::Node backups = log["backupCount"]) {
            cfg.logBackupCount =
                parseInteger(backups.as<std::string>(), "log.backupCount", 0, 99999);
        }

        if (const YAML::Node origins = api["allowedOrigins"]) {
            // Even a single origin has to be written as a list; a bare string is refused.
            if (!origins.IsSequence())
                throw ConfigError("Configuration key api.allowedOrigins must be a list");
            for (const auto& origin : origins)
                cfg.allowedOrigins.push_back(origin.as<std::string>());
        }
        if (const YAML::Node limit = api["maxBodyBytes"]) {
            cfg.maxBodyBytes = static_cast<std::size_t>(
                parseInteger(limit.as<std::string>(), "api.maxBodyBytes", 1, 64 * 1024 * 1024));
        }
        if (const YAML::Node threads = api["threads"]) {
            cfg.threads = parseInteger(threads.as<std::string>(), "api.threads", 1, 256);
        }
        if (const YAML::Node connections = api["maxConnections"]) {
            cfg.maxConnections = static_cast<std::size_t>(
                parseInteger(connections.as<std::string>(), "api.maxConnections", 8, 4096));
        }
        if (const YAML::Node box = root["box"]) {
            if (!box.IsMap()) throw ConfigError("Configuration key box must be a mapping");
            if (const YAML::Node port = box["port"]) {
                std::string name = port.as<std::string>();
                if (name == NO_BOX_PORT) {
                    // Needed because boxPort starts out as the default device: leaving the key out
                    // selects that device, and only "none" selects no box.
                    cfg.boxPort.reset();
                } else {
                    cfg.boxPort = std::move(name);
                }
            }
        }
        if (const YAML::Node card = root["card"]) {
            if (!card.IsMap()) throw ConfigError("Configuration key card must be a mapping");
            if (const YAML::Node extended = card["extendedLength"]) {
                // Read as text, so an unquoted off stays the word "off" and is not turned into a
                // boolean.
                const std::string value = extended.as<std::string>();
                if (value != "auto" && value != "off")
                    throw ConfigError("Configuration key card.extendedLength must be auto or off");
                cfg.extendedLength = value == "auto";
            }
        }
        if (const YAML::Node result = root["result"]) {
            if (!result.IsMap()) throw ConfigError("Configuration key result must be a mapping");
            if (result["clearOnCardRemoval"]) {
                cfg.clearOnCardRemoval =
                    required(result, "result", "clearOnCardRemoval").as<bool>();
            }
            if (result["keepSeconds"]) {
                // One week at most: 7 * 24 * 3600 = 604800 seconds.
                cfg.keepSeconds =
                    parseInteger(required(result, "result", "keepSeconds").as<std::string>(),
                                 "result.keepSeconds", 1, 7 * 24 * 3600);
            }
        }
        if (const YAML::Node security = root["security"]) {
            if (!security.IsMap())
                throw ConfigError("Configuration key security must be a mapping");
            // A missing key leaves the field empty, which means "none". Only the text is stored;
            // whether the path exists is not checked here.
            auto path = [&](const char* key, std::string& into) {
                if (security[key]) into = required(security, "security", key).as<std::string>();
            };
            path("cscaDir", cfg.cscaDir);
            path("masterList", cfg.masterList);
            path("crlDir", cfg.crlDir);
            if (security["requireTrustedSigner"]) {
                cfg.requireTrustedSigner =
                    required(security, "security", "requireTrustedSigner").as<bool>();
            }
        }
    } catch (const YAML::Exception& e) {
        // Reached, for instance, by `showLog: maybe`, a single value that as<bool>() cannot
        // convert.
        throw ConfigError("Malformed configuration value: " + std::string(e.what()));
    }
    // "api.log" has no parent and is refused, while "./api.log" has the parent "." and passes.
    if (std::filesystem::path(cfg.logPath).parent_path().empty()) {
        throw ConfigError("Configuration key log.logPath must have a directory part: '" +
                          cfg.logPath + "'");
    }
    // Asking for a trusted signer, or for CRLs, with no CSCA to trust would
    // silently check nothing.
    if (!cfg.hasTrustStore() && (cfg.requireTrustedSigner || !cfg.crlDir.empty())) {
        throw ConfigError(
            "Configuration keys security.requireTrustedSigner and security.crlDir need "
            "security.cscaDir or security.masterList");
    }
    return cfg;
}

}  // namespace kaveli::service
