#pragma once
// A private PC/SC stack for tests: pcscd with vsmartcard's vpcd driver, in
// private namespaces, and the virtual card that plugs into it.
//
// Use:
//
//     #include "support/PcscTestEnv.h"
//     using namespace kaveli::test;
//
//     TEST(Thing_Condition_Expected, ...) {
//         PcscTestEnv env;                      // pcscd with "Kaveli S Virtual 00 00" and "... 00
//         01" auto card = startVirtualCard(0);      // kaveli-vcard --port 35963 (slot 0)
//         env.waitForCard(0, true);             // until PC/SC sees the card on slot 0
//         ... ReaderManager / PcscReader / the service ...
//     }                                         // card and pcscd are stopped by their destructors
//
// - The constructor first calls enterPrivateNetworkNamespace(), so vpcd's ports
//   (35963, 35964, ...) never clash between test processes running in
//   parallel; every child started afterwards (pcscd, the virtual card, the
//   service) shares the namespace. Call it yourself first (from the main
//   thread, before any thread is started) if you start children before the
//   environment.
// - pcscd runs in a private mount namespace with a private directory over
//   /run/pcscd. PCSCLITE_CSOCK_NAME in this process's environment points at
//   its socket; pcsc-lite reads that variable once per process, so it is set
//   to one fixed path per process (pcscSocketPath()) before the first PC/SC
//   call and every environment of the process serves that path. Children
//   inherit it. Only one PcscTestEnv may exist at a time in a process.
// - usePcscWithoutDaemon() points the clients at that path while no daemon
//   runs: PC/SC is then unreachable (the "no pcscd" case).
// - Readers: by default one vpcd entry whose FRIENDLYNAME is "Kaveli S
//   Virtual" on base port 35963, giving the two readers "Kaveli S Virtual 00 00"
//   (port 35963) and "Kaveli S Virtual 00 01" (port 35964). Options::readers
//   may list other entries (names without "Kaveli S", other ports, two ports
//   apart); an entry with a name of its own gives "NAME 00 00" and "NAME 00 01",
//   listed by PC/SC in the order of the entries. Such entries serve listing
//   tests only: vpcd keeps its card state per slot number, so a card started
//   on any entry's port shows in that slot of every entry.
// - Needs root (namespaces, bind mounts). The constructor throws
//   std::runtime_error when pcscd cannot be started or its readers do not appear.

#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "transport/ProcessRunner.h"

namespace kaveli::test {

/// vpcd's default port of slot 0; slot 1 listens on the port + 1.
inline constexpr int VPCD_BASE_PORT = 35963;

/// unshare(CLONE_NEWNET) and bring `lo` up, once per process. Logs to stderr
/// and carries on in the current namespace where that is not possible.
/// Returns true when the process runs in a private network namespace.
bool enterPrivateNetworkNamespace();

/// The per-process socket path that PCSCLITE_CSOCK_NAME points at (sets the
/// variable on first call).
const std::string& pcscSocketPath();

/// Points PC/SC clients of this process at pcscSocketPath() with no daemon
/// behind it (throws if a PcscTestEnv is alive).
void usePcscWithoutDaemon();

/// Starts the virtual card (kaveli-vcard) on slot `slot` of the vpcd entry
/// whose base port is `basePort`, with extra arguments (e.g. "--not-emrtd").
ChildProcess startVirtualCard(int slot, const std::vector<std::string>& extraArgs = {},
                              int basePort = VPCD_BASE_PORT);

/// The path of the kaveli-vcard binary of this build.
std::string virtualCardPath();

class PcscTestEnv {
  public:
    struct ReaderConf {
        std::string friendlyName = "Kaveli S Virtual";
        int basePort = VPCD_BASE_PORT;
    };
    struct Options {
        std::vector<ReaderConf> readers{ReaderConf{}};
        /// How long to wait for pcscd and its readers, in seconds.
        double startTimeout = 20;
        /// pcscd writes every command and answer to daemonLog() ("APDU: 00 A4 ...", "SW: ...").
        bool logApdus = false;
    };

    PcscTestEnv();
    explicit PcscTestEnv(Options options);
    ~PcscTestEnv();
    PcscTestEnv(const PcscTestEnv&) = delete;
    PcscTestEnv& operator=(const PcscTestEnv&) = delete;

    /// All reader names PC/SC lists, unfiltered, in PC/SC order.
    std::vector<std::string> pcscReaderNames() const;
    /// Waits until the card on PC/SC reader `pcscIndex` (unfiltered order) is
    /// present (or absent); false on time-out.
    bool waitForCard(int pcscIndex, bool present, double timeoutSeconds = 10) const;
    /// pcscd's pid, and its log file (pcscd -f output).
    pid_t daemonPid() const { return daemon_.pid(); }
    const std::string& daemonLog() const { return logPath_; }

  private:
    Options options_;
    PrivateTempDir confDir_{"kaveli-pcscd-conf-"};
    std::string logPath_;
    ChildProcess daemon_;
};

}  // namespace kaveli::test
