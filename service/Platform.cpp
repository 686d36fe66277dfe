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
#include <unistd.h>

#include "transport/ProcessRunner.h"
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

std::vector<std::string> lsofListenerArguments(const std::string& host, int port) {
    std::string address = host;
    if (!address.empty() && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    const std::string at = ":" + std::to_string(port);
    std::string select;
    if (address.empty() || address == "0.0.0.0" || address == "*") {
        select = "-i4TCP" + at;
    } else if (address == "::") {
        select = "-i6TCP" + at;
    } else if (address.find(':') != std::string::npos) {
        select = "-iTCP@[" + address + "]" + at;
    } else {
        select = "-iTCP@" + address + at;
    }
    // -n -P: numbers only, no name look-ups; -sTCP:LISTEN: listeners only,
    // never a client connected to the port.
    return {"-t", "-n", "-P", select, "-sTCP:LISTEN"};
}

#ifndef _WIN32

void takeOverPort(const std::string& host, int port, const Logger& logger) {
    try {
        // lsof's exit status only says whether it found anything: the output decides.
        const ProgramResult lsof = runProgram("lsof", lsofListenerArguments(host, port));
        const auto pid = pidFromLsofOutput(lsof.outText());
        if (!pid || *pid == static_cast<long>(::getpid())) return;
        if (::kill(static_cast<pid_t>(*pid), SIGTERM) != 0) {
            throw std::system_error(errno, std::generic_category(), "kill " + std::to_string(*pid));
        }
    } catch (const std::exception& e) {
        logger.log(e.what());
    }
}

void showStartupNotice(const std::string& version) {
    runProgram("zenity", {"--info", "--text", "Kaveli_API đã chạy thành công!\nVersion: " + version,
                          "--title", "Thông báo"});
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

/// Owners of the TCP listeners (IPv4 or IPv6) on local port `port`.
template <class Table, class Row>
void collectOwners(ULONG family, int port, std::set<DWORD>& owners) {
    ULONG size = 0;
    const auto query = [&](void* buffer) {
        return GetExtendedTcpTable(buffer, &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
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

void takeOverPort(const std::string& host, int port, const Logger& logger) {
    try {
        // Listeners of the configured address family only; clients connected
        // to the port are never touched.
        std::set<DWORD> owners;
        if (host.find(':') == std::string::npos)
            collectOwners<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(AF_INET, port, owners);
        else
            collectOwners<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(AF_INET6, port, owners);
        owners.erase(GetCurrentProcessId());
        if (owners.size() > 1) {
            throw std::runtime_error("several processes listen on port " + std::to_string(port) +
                                     "; none is stopped");
        }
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
