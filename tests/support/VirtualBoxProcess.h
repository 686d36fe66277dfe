#pragma once
// Starts the virtual Kaveli box (kaveli-vbox) in a private temporary directory
// for one test: its pty is linked as port(), it records every command it
// receives, and QR codes are presented through its control FIFO.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "transport/ProcessRunner.h"
#include "transport/UniqueFd.h"

namespace kaveli::test {

#ifndef KAVELI_VBOX_PATH
#error "KAVELI_VBOX_PATH must name the kaveli-vbox executable"
#endif

class VirtualBoxProcess {
  public:
    // `dir` is shared when a test restarts the box on the same port.
    explicit VirtualBoxProcess(std::vector<std::string> extraArgs = {},
                               std::filesystem::path dir = {}) {
        if (dir.empty()) dir = ownDir_.emplace("kaveli-vbox-").path();
        dir_ = dir;
        start(std::move(extraArgs));
    }
    // The box stops (process_ goes first) before its directory is removed.
    ~VirtualBoxProcess() = default;
    VirtualBoxProcess(const VirtualBoxProcess&) = delete;
    VirtualBoxProcess& operator=(const VirtualBoxProcess&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::string port() const { return (dir_ / "ttyBOX").string(); }
    std::string recordPath() const { return (dir_ / "record.txt").string(); }

    void control(const std::string& line) const {
        const UniqueFd fd(::open((dir_ / "control").c_str(), O_WRONLY | O_CLOEXEC));
        if (!fd) throw std::runtime_error("cannot open the vbox control FIFO");
        const std::string text = line + "\n";
        const ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n != static_cast<ssize_t>(text.size())) throw std::runtime_error("control write");
    }
    void presentQR(const std::string& text) const { control("qr " + text); }

    // Every command the box has received so far, one line each.
    std::vector<std::string> records() const {
        std::vector<std::string> lines;
        std::ifstream in(recordPath());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Waits until the box has printed `text` `times` times in all (it
    // reports what it did).
    bool waitForOutput(const std::string& text, std::size_t times = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(dir_ / "vbox.out");
            const std::string all((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
            std::size_t seen = 0;
            for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
                ++seen;
            }
            if (seen >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void stop() { process_.stop(); }

  private:
    void start(std::vector<std::string> extraArgs) {
        std::vector<std::string> args = {
            KAVELI_VBOX_PATH,           "--link", port(), "--record", recordPath(), "--control",
            (dir_ / "control").string()};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        ChildProcess::Options options;
        options.outputPath = (dir_ / "vbox.out").string();
        process_ = ChildProcess(std::move(args), options);

        // The link is made after the control FIFO, just before serving.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(port())) {
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error("kaveli-vbox did not start");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::optional<PrivateTempDir> ownDir_;  // none when the directory is shared
    std::filesystem::path dir_;
    ChildProcess process_;
};

}  // namespace kaveli::test
