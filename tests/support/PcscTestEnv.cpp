/*
 * Runs a pcscd with virtual readers that belongs to the test process. The PcscTestEnv constructor
 * writes a reader configuration, starts the daemon with this process's socket directory mounted
 * over /run/pcscd, and returns once the expected readers are listed. The socket path is fixed for
 * the whole process, so environments can only follow one another, which envAlive enforces. Daemon
 * and virtual cards meet on TCP ports, so both are started after the attempt to enter a private
 * network namespace. The destructor stops the daemon before it removes the socket files.
 */
#include "support/PcscTestEnv.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <winscard.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "transport/UniqueFd.h"

#ifndef KAVELI_VCARD_PATH
#error "KAVELI_VCARD_PATH must name the kaveli-vcard binary"
#endif

namespace kaveli::test {

namespace fs = std::filesystem;

namespace {

bool envAlive = false;

std::string socketDirectory() {
    return fs::path(pcscSocketPath()).parent_path().string();
}

void removeSocketFiles() {
    std::error_code ignored;
    fs::remove(pcscSocketPath(), ignored);
    fs::remove(fs::path(socketDirectory()) / "pcscd.pid", ignored);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// One PC/SC context for the environment's own checks.
class Context {
  public:
    Context()
        : ok_(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_) ==
              SCARD_S_SUCCESS) {}
    ~Context() {
        if (ok_) SCardReleaseContext(context_);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    bool ok() const { return ok_; }
    SCARDCONTEXT get() const { return context_; }

    // The first call asks for the size and the second fills the buffer with names that each end in
    // a null, followed by one more null: "A\0B\0\0" gives A and B. Any failure gives an empty
    // list, which callers treat as no readers yet.
    std::vector<std::string> readers() const {
        std::vector<std::string> names;
        if (!ok_) return names;
        DWORD size = 0;
        if (SCardListReaders(context_, nullptr, nullptr, &size) != SCARD_S_SUCCESS) return names;
        std::string buffer(size, '\0');
        if (SCardListReaders(context_, nullptr, buffer.data(), &size) != SCARD_S_SUCCESS)
            return names;
        for (std::size_t start = 0; start < buffer.size() && buffer[start] != '\0';) {
            std::size_t end = buffer.find('\0', start);
            names.push_back(buffer.substr(start, end - start));
            start = end + 1;
        }
        return names;
    }

  private:
    SCARDCONTEXT context_ = 0;
    bool ok_;
};

}  // namespace

bool enterPrivateNetworkNamespace() {
    static std::once_flag once;
    static bool isPrivate = false;
    std::call_once(once, [] {
        // unshare moves only the calling thread; threads and processes it creates later inherit
        // the namespace. The first call therefore has to come from the thread that will start the
        // rest. Failure is not fatal: the function returns false from then on and does not try
        // again.
        if (::unshare(CLONE_NEWNET) != 0) {
            std::fprintf(stderr,
                         "[test env] no private network namespace (%s); vpcd ports are shared "
                         "with other processes\n",
                         std::strerror(errno));
            return;
        }
        isPrivate = true;
        // A new network namespace starts with its loopback interface down, and local connections
        // would fail until it is brought up.
        const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (!fd || ::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0 ||
            (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP),
             ::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0)) {
            std::fprintf(stderr, "[test env] cannot bring lo up: %s\n", std::strerror(errno));
        }
    });
    return isPrivate;
}

const std::string& pcscSocketPath() {
    // pcsc-lite reads PCSCLITE_CSOCK_NAME once per process, so the path is fixed
    // for the life of the process and every environment serves it.
    static const std::string path = [] {
        static const PrivateTempDir dir("kaveli-pcsc-run-");  // removed at exit
        std::string socket = (dir.path() / "pcscd.comm").string();
        ::setenv("PCSCLITE_CSOCK_NAME", socket.c_str(), 1);
        return socket;
    }();
    return path;
}

void usePcscWithoutDaemon() {
    if (envAlive) throw std::logic_error("usePcscWithoutDaemon: a PcscTestEnv is running");
    // Called for its side effect: it sets the socket variable before the client library reads it.
    // With the files removed, clients then find no daemon at that path.
    pcscSocketPath();
    removeSocketFiles();
}

std::string virtualCardPath() {
    return KAVELI_VCARD_PATH;
}

ChildProcess startVirtualCard(int slot, const std::vector<std::string>& extraArgs, int basePort) {
    enterPrivateNetworkNamespace();
    std::vector<std::string> argv{virtualCardPath(), "--port", std::to_string(basePort + slot)};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    return ChildProcess(std::move(argv));
}

PcscTestEnv::PcscTestEnv() : PcscTestEnv(Options{}) {}

PcscTestEnv::PcscTestEnv(Options options) : options_(std::move(options)) {
    if (envAlive) throw std::logic_error("PcscTestEnv: only one environment per process at a time");
    enterPrivateNetworkNamespace();
    const std::string runDir = socketDirectory();
    removeSocketFiles();

    logPath_ = (confDir_.path() / "pcscd.log").string();
    const std::string confPath = (confDir_.path() / "reader.conf").string();
    {
        std::ofstream conf(confPath);
        char port[16];
        for (const auto& reader : options_.readers) {
            // The same hexadecimal port goes into DEVICENAME and CHANNELID; 40000 becomes 0x9C40.
            std::snprintf(port, sizeof port, "0x%X", static_cast<unsigned>(reader.basePort));
            conf << "FRIENDLYNAME \"" << reader.friendlyName << "\"\n"
                 << "DEVICENAME /dev/null:" << port << "\n"
                 << "LIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so\n"
                 << "CHANNELID " << port << "\n\n";
        }
    }
    // The daemon's socket and pid file live in /run/pcscd (compiled in): give
    // it a private mount namespace with our directory over that path.
    if (::mkdir("/run/pcscd", 0755) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create /run/pcscd: " + std::string(std::strerror(errno)));
    }
    ChildProcess::Options childOptions;
    childOptions.outputPath = logPath_;
    // The lambda keeps a raw pointer into runDir, which is still alive because the fork happens
    // inside the ChildProcess constructor below. Making all mounts private comes before the bind
    // mount; otherwise the bind could spread to the namespace the tests run in.
    childOptions.beforeExec = [source = runDir.c_str()] {
        return ::unshare(CLONE_NEWNS) == 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(source, "/run/pcscd", nullptr, MS_BIND, nullptr) == 0;
    };
    const std::string pcscd = fs::exists("/usr/sbin/pcscd") ? "/usr/sbin/pcscd" : "pcscd";
    std::vector<std::string> argv{pcscd, "--foreground", "--config", confPath};
    if (options_.logApdus) argv.push_back("--apdu");
    daemon_ = ChildProcess(std::move(argv), childOptions);
    envAlive = true;

    // Each configured vpcd reader shows up as two PC/SC readers, so two entries mean waiting for
    // four names.
    const std::size_t expected = options_.readers.size() * 2;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(options_.startTimeout);
    while (true) {
        if (pcscReaderNames().size() >= expected) return;
        if (!daemon_.running() || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The log is read into memory so that the exception can carry it. A throwing constructor gets
    // no destructor call, so the daemon and envAlive are reset by hand; otherwise no later
    // environment could start.
    std::string log = readFile(logPath_);
    daemon_.stop();
    envAlive = false;
    throw std::runtime_error("pcscd did not list its " + std::to_string(expected) +
                             " vpcd readers; its output:\n" + log);
}

PcscTestEnv::~PcscTestEnv() {
    daemon_.stop();
    removeSocketFiles();
    envAlive = false;
}

// A new context is opened for each call. While the daemon is not up yet, opening it fails and the
// list is empty, so the constructor can simply poll.
std::vector<std::string> PcscTestEnv::pcscReaderNames() const {
    return Context().readers();
}

bool PcscTestEnv::waitForCard(int pcscIndex, bool present, double timeoutSeconds) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (true) {
        Context context;
        std::vector<std::string> names = context.readers();
        if (pcscIndex >= 0 && static_cast<std::size_t>(pcscIndex) < names.size()) {
            SCARD_READERSTATE state{};
            state.szReader = names[static_cast<std::size_t>(pcscIndex)].c_str();
            // SCARD_STATE_UNAWARE with a timeout of 0 asks for the current state at once instead
            // of waiting for a change. The name pointer refers into names, which must live until
            // the call returns.
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            if (SCardGetStatusChange(context.get(), 0, &state, 1) == SCARD_S_SUCCESS) {
                const bool isPresent = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
                if (isPresent == present) return true;
            }
        }
        // The deadline is tested after the check, so even a timeout of 0 looks at the reader once.
        // An index outside the list counts as not ready and is tried again.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace kaveli::test
