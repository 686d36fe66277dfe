#include "service/Platform.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "service/Logger.h"

#ifdef _WIN32
#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>
#include <set>
#include <vector>
#pragma comment(lib, "iphlpapi.lib")
#pragma comment(lib, "user32.lib")
#pragma comment(lib, "ws2_32.lib")
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace kaveli::service {

std::optional<long> pidFromLsofOutput(std::string_view output) {
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!output.empty() && isSpace(output.front())) output.remove_prefix(1);
    while (!output.empty() && isSpace(output.back())) output.remove_suffix(1);
    if (output.empty()) return std::nullopt;
    if (const auto space = output.rfind(' '); space != std::string_view::npos)
        output.remove_prefix(space + 1);
    long pid = 0;
    const auto [end, ec] = std::from_chars(output.data(), output.data() + output.size(), pid);
    // Zero or a negative number would signal a whole process group.
    if (ec != std::errc{} || end != output.data() + output.size() || pid <= 0) {
        throw std::invalid_argument("invalid process id from lsof: " + quoteText(output));
    }
    return pid;
}

#ifndef _WIN32

namespace {

/// Runs a program found on PATH with an argument vector (no shell) and waits
/// for it; returns its standard output when `capture` is set. Throws
/// std::system_error when it cannot be started.
std::string runProgram(const std::vector<std::string>& argv, bool capture) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    }
    pid_t child = 0;
    const int rc = ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (capture) ::close(pipeFds[1]);
    if (rc != 0) {
        if (capture) ::close(pipeFds[0]);
        throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
    }
    std::string output;
    if (capture) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n > 0)
                output.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                break;
        }
        ::close(pipeFds[0]);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return output;
}

}  // namespace

void takeOverPort(int port, const Logger& logger) {
    try {
        const std::string output = runProgram({"lsof", "-t", "-i:" + std::to_string(port)}, true);
        const auto pid = pidFromLsofOutput(output);
        if (!pid || *pid == static_cast<long>(::getpid())) return;
        if (::kill(static_cast<pid_t>(*pid), SIGTERM) != 0) {
            throw std::system_error(errno, std::generic_category(), "kill " + std::to_string(*pid));
        }
    } catch (const std::exception& e) {
        logger.log(e.what());
    }
}

void showStartupNotice(const std::string& version) {
    runProgram({"zenity", "--info", "--text", "Kaveli_API đã chạy thành công!\nVersion: " + version,
                "--title", "Thông báo"},
               false);
}

#else  // _WIN32

namespace {

std::wstring widen(const std::string& text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
    wide.resize(wide.empty() ? 0 : wide.size() - 1);
    return wide;
}

/// Owners of every TCP and UDP endpoint (IPv4 and IPv6) on local port `port`.
template <class Table, class Row>
void collectOwners(ULONG family, bool tcp, int port, std::set<DWORD>& owners) {
    ULONG size = 0;
    const auto query = [&](void* buffer) {
        return tcp ? GetExtendedTcpTable(buffer, &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0)
                   : GetExtendedUdpTable(buffer, &size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
    };
    query(nullptr);
    std::vector<char> buffer(size);
    if (query(buffer.data()) != NO_ERROR) throw std::runtime_error("cannot list the connections");
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const Row& row = table->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port) owners.insert(row.dwOwningPid);
    }
}

}  // namespace

void takeOverPort(int port, const Logger& logger) {
    try {
        std::set<DWORD> owners;
        collectOwners<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(AF_INET, true, port, owners);
        collectOwners<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(AF_INET6, true, port, owners);
        collectOwners<MIB_UDPTABLE_OWNER_PID, MIB_UDPROW_OWNER_PID>(AF_INET, false, port, owners);
        collectOwners<MIB_UDP6TABLE_OWNER_PID, MIB_UDP6ROW_OWNER_PID>(AF_INET6, false, port,
                                                                      owners);
        owners.erase(GetCurrentProcessId());
        for (const DWORD pid : owners) {
            HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
            if (process == nullptr)
                throw std::runtime_error("cannot open process " + std::to_string(pid));
            TerminateProcess(process, 1);
            CloseHandle(process);
        }
    } catch (const std::exception& e) {
        logger.log(e.what());
    }
}

void showStartupNotice(const std::string& version) {
    MessageBoxW(nullptr, widen("Kaveli-API đã chạy thành công!\nVersion: " + version).c_str(),
                widen("Thông báo").c_str(), 64);
}

#endif  // _WIN32

}  // namespace kaveli::service
