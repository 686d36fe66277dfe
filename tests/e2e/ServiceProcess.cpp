/*
 * Runs the service binary for one test and reads back what it answers and writes. The constructor
 * fills a temporary directory with the configuration, extra files and fake programs, starts the
 * binary there and by default polls over HTTP until it answers. The port is settled before the
 * configuration is written, so the service and the clients made here agree on it. Log and output
 * are read afresh from files under that directory at each call.
 */
#include "ServiceProcess.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "transport/UniqueFd.h"

namespace kaveli::test {

namespace fs = std::filesystem;

// Port 0 in the zeroed address lets the kernel choose, and getsockname then overwrites the address
// with its choice. A failed socket, bind or getsockname throws.
int freeLoopbackPort() {
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free port");
    }
    return ntohs(address.sin_port);
}

std::string readWholeFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

ServiceProcess::ServiceProcess() : ServiceProcess(Options{}) {}

ServiceProcess::ServiceProcess(Options options)
    : options_(std::move(options)), dir_("kaveli-e2e-") {
    port_ = options_.port != 0 ? options_.port : freeLoopbackPort();

    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before the child starts. An entry of options_.files named config_api.yaml would
    // replace this one, being written later.
    std::ofstream(dir() / "config_api.yaml")
        << "api:\n  host: 127.0.0.1\n  port: " << port_ << "\n"
        << options_.extraApiConfig << (options_.extraApiConfig.empty() ? "" : "\n") << "version: \""
        << options_.version << "\"\nlog:\n"
        << "  logPath: logs/kaveli.log\n  logLevel: \"" << options_.logLevel
        << "\"\n  showLog: false\n"
        << options_.extraConfig;
    for (const auto& [name, text] : options_.files) std::ofstream(dir() / name) << text;

    // A port-takeover lsof that finds nothing, unless the test brings its own.
    options_.fakePrograms.try_emplace("lsof", "exit 1\n");
    const fs::path bin = dir() / "bin";
    fs::create_directories(bin);
    for (const auto& [name, body] : options_.fakePrograms) {
        std::ofstream(bin / name) << "#!/bin/sh\n" << body;
        fs::permissions(bin / name,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    // The child's lookup of zenity and lsof uses its own PATH, inherited.
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    ::setenv("PATH", (bin.string() + ":" + savedPath_).c_str(), 1);

    std::vector<std::string> argv{KAVELI_API_PATH};
    if (options_.headless) argv.emplace_back("--headless");
    ChildProcess::Options childOptions;
    childOptions.outputPath = (dir() / "output.txt").string();
    childOptions.extraEnv = options_.extraEnv;
    const std::string dirText = dir().string();
    // The relative logPath lands under dir(), where log() looks, only if the service runs in this
    // directory.
    childOptions.beforeExec = [dirText] { return ::chdir(dirText.c_str()) == 0; };
    process_ = ChildProcess(argv, childOptions);
    ::setenv("PATH", savedPath_.c_str(), 1);

    if (options_.waitUntilReady && !waitReady()) {
        throw std::runtime_error("Kaveli_Api did not answer; output:\n" + output() + "\nlog:\n" +
                                 log());
    }
}

ServiceProcess::~ServiceProcess() {
    // Before the working directory goes.
    process_.stop();
}

// The deadline is checked between requests, so one slow answer can overrun it. A service that has
// ended gives false at once instead of using up the time.
bool ServiceProcess::waitReady(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (auto res = get("/"); res && res->status == 200) return true;
        if (!process_.running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::optional<int> ServiceProcess::exitStatus(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The process state is asked before the deadline, so a service that has already ended gives
    // its status even with zero seconds.
    while (process_.running()) {
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return process_.stop(0);
}

std::unique_ptr<HttpClient> ServiceProcess::client() const {
    auto c = std::make_unique<HttpClient>("127.0.0.1", port_);
    c->set_connection_timeout(5);
    c->set_read_timeout(60);
    return c;
}

HttpResult ServiceProcess::postJson(const std::string& route, const std::string& body) const {
    return client()->Post(route, body, "application/json");
}

HttpResult ServiceProcess::get(const std::string& route) const {
    return client()->Get(route);
}

std::string ServiceProcess::log() const {
    return readWholeFile(dir() / "logs" / "kaveli.log");
}

std::string ServiceProcess::output() const {
    return readWholeFile(dir() / "output.txt");
}

std::vector<std::string> ServiceProcess::logMessages(const std::string& level) const {
    std::vector<std::string> messages;
    std::istringstream lines(log());
    const std::string marker = " | " + level + " | ";
    for (std::string line; std::getline(lines, line);) {
        // The level marker must start at offset 23, right after the time stamp. For "DEBUG" the
        // marker has 11 characters, so the message starts at 34. The size check keeps compare from
        // throwing on short lines, and lines without the marker there are dropped.
        if (line.size() > 23 && line.compare(23, marker.size(), marker) == 0) {
            messages.push_back(line.substr(23 + marker.size()));
        }
    }
    return messages;
}

}  // namespace kaveli::test
