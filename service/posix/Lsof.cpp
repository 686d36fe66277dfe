/*
 * Translates between the port takeover and the lsof program, in both directions. One function
 * turns a configured host and port into the arguments that select the listeners; the other turns
 * the text lsof prints back into process ids. Neither runs lsof or keeps state, and the parser
 * rejects the whole output rather than return part of it.
 */
#include "service/posix/Lsof.h"

#include <cctype>
#include <charconv>
#include <stdexcept>

#include "service/Logger.h"

namespace kaveli::service {

std::vector<long> pidsFromLsofOutput(std::string_view output) {
    std::vector<long> pids;
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    // Kept for the error message, since the loop below consumes `output`; trimmed so the message
    // does not end in a line break.
    std::string_view all = output;
    while (!all.empty() && isSpace(all.back())) all.remove_suffix(1);
    while (!output.empty()) {
        while (!output.empty() && isSpace(output.front())) output.remove_prefix(1);
        std::size_t length = 0;
        while (length < output.size() && !isSpace(output[length])) ++length;
        // Only trailing white space was left.
        if (length == 0) break;
        const std::string_view token = output.substr(0, length);
        output.remove_prefix(length);
        long pid = 0;
        // from_chars stops at the first non-digit without an error, so "12ab" yields 12; comparing
        // `end` with the token's end catches that. A number too large for long sets `ec`.
        const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), pid);
        // Zero or a negative number would signal a whole process group.
        if (ec != std::errc{} || end != token.data() + token.size() || pid <= 0)
            throw std::invalid_argument("invalid process id from lsof: " + quoteText(all));
        pids.push_back(pid);
    }
    return pids;
}

std::vector<std::string> lsofListenerArguments(const std::string& host, int port) {
    std::string address = host;
    // Strips the brackets so that "[::1]" and "::1" take the same path below.
    if (!address.empty() && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    const std::string at = ":" + std::to_string(port);
    std::string select;
    if (address.empty() || address == "0.0.0.0" || address == "*") {
        select = "-i4TCP" + at;
    } else if (address == "::") {
        select = "-i6TCP" + at;
    } else if (address.find(':') != std::string::npos) {
        // IPv6 addresses need brackets to part them from the port: "::1" and 8080 give
        // "-iTCP@[::1]:8080".
        select = "-iTCP@[" + address + "]" + at;
    } else {
        select = "-iTCP@" + address + at;
    }
    // -n -P: numbers only, no name look-ups; -sTCP:LISTEN: listeners only,
    // never a client connected to the port.
    return {"-t", "-n", "-P", select, "-sTCP:LISTEN"};
}

}  // namespace kaveli::service
