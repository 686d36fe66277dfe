#pragma once
// Starts the virtual Kaveli box (kaveli-vbox) in a private temporary directory
// for one test: its pty is linked as port(), it records every command it
// receives, and QR codes are presented through its control FIFO.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kaveli::test {

#ifndef KAVELI_VBOX_PATH
#error "KAVELI_VBOX_PATH must name the kaveli-vbox executable"
#endif

class VirtualBoxProcess {
  public:
    // `dir` is shared when a test restarts the box on the same port.
    explicit VirtualBoxProcess(std::vector<std::string> extraArgs = {},
                               std::filesystem::path dir = {})
        : ownsDir_(dir.empty()) {
        if (dir.empty()) {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "kaveli-vbox-XXXXXX").string();
            if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
            dir = pattern;
        }
        dir_ = dir;
        start(std::move(extraArgs));
    }
    ~VirtualBoxProcess() {
        stop();
        if (ownsDir_) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    VirtualBoxProcess(const VirtualBoxProcess&) = delete;
    VirtualBoxProcess& operator=(const VirtualBoxProcess&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::string port() const { return (dir_ / "ttyBOX").string(); }
    std::string recordPath() const { return (dir_ / "record.txt").string(); }

    void control(const std::string& line) const {
        const int fd = ::open((dir_ / "control").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open the vbox control FIFO");
        const std::string text = line + "\n";
        const ssize_t n = ::write(fd, text.data(), text.size());
        ::close(fd);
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

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    void start(std::vector<std::string> extraArgs) {
        std::vector<std::string> args = {
            KAVELI_VBOX_PATH,           "--link", port(), "--record", recordPath(), "--control",
            (dir_ / "control").string()};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const std::string out = (dir_ / "vbox.out").string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start kaveli-vbox");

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

    std::filesystem::path dir_;
    bool ownsDir_;
    pid_t pid_ = -1;
};

}  // namespace kaveli::test
