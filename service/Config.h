#pragma once
// The service configuration, read once at start-up from config_api.yaml.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kaveli::service {

/// A missing or malformed configuration file or key; start-up stops on it.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The value of box.port that runs the service without a box.
inline constexpr const char* NO_BOX_PORT = "none";

struct Config {
    // Required keys.
    std::string host;      // api.host
    int port = 0;          // api.port (an integer, or digits as text)
    std::string version;   // version
    std::string logPath;   // log.logPath (must have a directory part)
    std::string logLevel;  // log.logLevel
    bool showLog = false;  // log.showLog

    // Optional keys (added; their defaults keep older files working).
    /// log.backupCount: rotated log files kept (path.1 ... path.N).
    int logBackupCount = 99999;
    /// api.allowedOrigins: origins allowed to read answers from a browser.
    /// Empty means the default: http://localhost and http://127.0.0.1 on any port.
    std::vector<std::string> allowedOrigins;
    /// api.maxBodyBytes: largest request body accepted.
    std::size_t maxBodyBytes = std::size_t{64} * 1024;
    /// api.threads: number of request threads.
    int threads = 8;
    /// api.maxConnections: open connections at most; at the cap a new one
    /// closes the oldest connection that has no request running.
    std::size_t maxConnections = 128;
    /// box.port: the serial port of the Kaveli box (docs/box-protocol.md);
    /// empty for `box.port: none`, a counter with a PC/SC reader only.
    std::optional<std::string> boxPort = "/dev/ttyACM0";
    /// result.clearOnCardRemoval: the stored result is cleared when the card
    /// it was read from leaves its reader (default: kept until the next read).
    bool clearOnCardRemoval = false;
    /// result.keepSeconds: the stored result is cleared this many seconds
    /// after the read; none (the default): kept until the next read.
    std::optional<int> keepSeconds;
    /// card.extendedLength: "auto" reads data groups with extended length
    /// where the chip announces it and the reader carries it; "off" (the
    /// default) keeps to short APDUs.
    bool extendedLength = false;

    // The trust store (docs/api.md, "Passive authentication"); empty paths
    // mean none, and without a CSCA source no signer is chain-checked.
    std::string cscaDir;     // security.cscaDir: CSCA certificates, DER or PEM
    std::string masterList;  // security.masterList: an ICAO CSCA Master List file
    std::string crlDir;      // security.crlDir: CRLs, checked where present
    /// security.requireTrustedSigner: a card whose signer does not chain
    /// fails the read (106).
    bool requireTrustedSigner = false;

    bool hasTrustStore() const { return !cscaDir.empty() || !masterList.empty(); }
};

/// "host:port", an IPv6 address in brackets ("[::1]:8000").
std::string hostAndPort(const std::string& host, int port);

/// Reads and checks the configuration file; throws ConfigError naming the
/// missing or malformed key.
Config loadConfig(const std::filesystem::path& file);

}  // namespace kaveli::service
