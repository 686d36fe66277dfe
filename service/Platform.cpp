/*
 * Shows the start-up message through the zenity program or, on Windows, through a Win32 message
 * box whose UTF-8 text is first converted to UTF-16.
 */
#include "service/Platform.h"

#ifdef _WIN32
#include <windows.h>
#pragma comment(lib, "user32.lib")
#else
#include "transport/ProcessRunner.h"
#endif

namespace kaveli::service {

#ifndef _WIN32

void showStartupNotice(const std::string& version) {
    runProgram("zenity", {"--info", "--text", "Kaveli_API đã chạy thành công!\nVersion: " + version,
                          "--title", "Thông báo"});
}

#else  // _WIN32

namespace {

std::wstring widen(const std::string& text) {
    // A length of -1 counts the terminating NUL too: "abc" gives n = 4, and the resize below
    // leaves 3. A failed call gives 0 and ends as an empty string.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
    wide.resize(wide.empty() ? 0 : wide.size() - 1);
    return wide;
}

}  // namespace

void showStartupNotice(const std::string& version) {
    MessageBoxW(nullptr, widen("Kaveli-API đã chạy thành công!\nVersion: " + version).c_str(),
                widen("Thông báo").c_str(), 64);
}

#endif  // _WIN32

}  // namespace kaveli::service
