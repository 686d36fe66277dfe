#pragma once
// The real Kaveli_Api started for one test: its own temporary working
// directory and config_api.yaml, fake external programs first on PATH, HTTP
// on loopback, its log file read back.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HttpClient.h"

#include "support/ChildProcess.h"
#include "transport/ProcessRunner.h"

namespace kaveli::test {

class ServiceProcess {
  public:
    struct Options {
        std::string logLevel = "DEBUG";
        std::string version = "1.2.3-test";
        bool headless = true;
        /// Extra lines under "api:" (e.g. "  allowedOrigins: [https://app.example]").
        std::string extraApiConfig;
        /// Extra top-level configuration lines (e.g. "box:\n  port: /tmp/x").
        std::string extraConfig;
        /// Fake programs put first on PATH: name -> shell script body.
        std::map<std::string, std::string> fakePrograms;
        /// Files written into the working directory before start.
        std::map<std::string, std::string> files;
        /// Wait until the index route answers.
        bool waitUntilReady = true;
        /// Extra environment entries for the service.
        std::vector<std::string> extraEnv;
        /// The port to serve on; 0 picks a free one.
        int port = 0;
    };

    ServiceProcess();
    explicit ServiceProcess(Options options);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    /// Polls the index route until it answers; false after `seconds`.
    bool waitReady(double seconds = 20);
    /// A client for 127.0.0.1 on the service's port.
    std::unique_ptr<HttpClient> client() const;
    /// POST with a JSON body.
    HttpResult postJson(const std::string& route, const std::string& body) const;
    HttpResult get(const std::string& route) const;

    int port() const { return port_; }
    /// The wait status once the service has ended within `seconds`; none
    /// while it still runs.
    std::optional<int> exitStatus(double seconds);
    pid_t pid() const { return process_.pid(); }
    bool running() { return process_.running(); }
    const std::filesystem::path& dir() const { return dir_.path(); }
    /// The whole log file ("" when it does not exist yet).
    std::string log() const;
    /// Standard output and error of the service.
    std::string output() const;
    /// The log's lines after time stamp and level, for one level ("DEBUG").
    std::vector<std::string> logMessages(const std::string& level) const;

  private:
    Options options_;
    PrivateTempDir dir_;
    int port_ = 0;
    std::string savedPath_;
    ChildProcess process_;
};

/// A TCP port on 127.0.0.1 that nothing listens on right now.
int freeLoopbackPort();
/// Whole-file read ("" when missing).
std::string readWholeFile(const std::filesystem::path& file);

}  // namespace kaveli::test
