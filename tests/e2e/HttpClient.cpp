/*
 * Turns each call into one HTTP/1.1 exchange over a Beast TCP stream, blocking the caller by
 * running a private io_context until the queued operation ends. The verb helpers gather headers
 * and hand over to send, which connects if needed, builds the request text by hand and lets
 * exchange write it and parse the answer. The stream and its read buffer live in Impl between
 * calls, so a kept connection is reused. A failed connect or read drops the stream and yields an
 * empty HttpResult, and the next call connects afresh.
 */
#include "HttpClient.h"

#include <algorithm>
#include <cctype>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kaveli::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The sizes are compared first because this form of std::equal reads as many characters of b as a
// has.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Ten bytes with a chunk of 4 become pieces of size 4, 4 and 2, then the closing zero chunk; an
// empty body gives the closing chunk alone. The chunk must be above zero, or the loop never
// advances.
std::string chunked(const std::string& body, std::size_t chunk) {
    std::string out;
    char size[32];
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const std::size_t n = std::min(chunk, body.size() - at);
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size;
        out.append(body, at, n);
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

}  // namespace

std::string HttpResponse::get_header_value(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (sameName(key, name)) return value;
    return {};
}

bool HttpResponse::has_header(const std::string& name) const {
    return get_header_value_count(name) != 0;
}

std::size_t HttpResponse::get_header_value_count(const std::string& name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); }));
}

struct HttpClient::Impl {
    std::string host;
    int port;
    asio::io_context io;
    std::optional<beast::tcp_stream> stream;
    beast::flat_buffer buffer;

    /// Runs the queued operations until they end; false on any error.
    bool run(beast::error_code& ec) {
        // An io_context that ran out of work stays stopped; without the restart, the next run
        // would return at once with its operation undone.
        io.restart();
        io.run();
        return !ec;
    }

    bool connect(std::chrono::seconds timeout) {
        // An open socket says nothing of the peer: a connection the server has closed since shows
        // up only as a failed exchange.
        if (stream && stream->socket().is_open()) return true;
        stream.emplace(io);
        // Bytes left from an earlier connection would otherwise be parsed as the start of the new
        // answer.
        buffer.clear();
        beast::error_code ec;
        stream->expires_after(timeout);
        stream->async_connect(
            tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port)),
            [&](beast::error_code e) { ec = e; });
        if (!run(ec)) {
            stream.reset();
            return false;
        }
        stream->socket().set_option(tcp::no_delay(true));
        return true;
    }

    /// Sends the request's bytes and reads one answer.
    HttpResult exchange(const std::string& bytes, bool head, std::chrono::seconds timeout) {
        beast::error_code ec;
        stream->expires_after(timeout);
        asio::async_write(*stream, asio::buffer(bytes),
                          [&](beast::error_code e, std::size_t) { ec = e; });
        run(ec);
        // A refusal may come while the body is still being sent; read it anyway.
        http::response_parser<http::string_body> parser;
        parser.body_limit(std::size_t{256} << 20);
        // An answer to HEAD may announce a length yet carries no body; without the skip the parser
        // would wait for one until the time limit.
        parser.skip(head);
        beast::error_code readError;
        // The read gets its own full limit, so one exchange may last up to twice the timeout.
        stream->expires_after(timeout);
        http::async_read(*stream, buffer, parser,
                         [&](beast::error_code e, std::size_t) { readError = e; });
        if (!run(readError)) {
            stream.reset();
            return {};
        }
        HttpResponse out;
        const auto& res = parser.get();
        out.status = static_cast<int>(res.result_int());
        out.body = res.body();
        for (const auto& field : res) out.headers.emplace_back(field.name_string(), field.value());
        if (!res.keep_alive()) stream.reset();
        return HttpResult(std::move(out));
    }
};

HttpClient::HttpClient(std::string host, int port) : impl_(std::make_unique<Impl>()) {
    impl_->host = std::move(host);
    impl_->port = port;
}

HttpClient::~HttpClient() = default;

HttpResult HttpClient::send(const std::string& method, const std::string& path,
                            const HttpHeaders& headers, const std::string& body) {
    if (!impl_->connect(connectTimeout_)) return {};
    std::string request = method + " " + path + " HTTP/1.1\r\n";
    bool hasHost = false;
    bool chunkedBody = false;
    for (const auto& [name, value] : headers) {
        hasHost = hasHost || sameName(name, "Host");
        // A caller that sets this header has framed the body itself, and a Content-Length beside
        // it would contradict that framing.
        chunkedBody = chunkedBody || sameName(name, "Transfer-Encoding");
        request += name + ": " + value + "\r\n";
    }
    if (!hasHost) request += "Host: " + impl_->host + ":" + std::to_string(impl_->port) + "\r\n";
    if (!keepAlive_) request += "Connection: close\r\n";
    // An empty POST still states a length of 0, while an empty GET or OPTIONS sends no length.
    if (!chunkedBody && (!body.empty() || method == "POST"))
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    HttpResult result = impl_->exchange(request, method == "HEAD", readTimeout_);
    if (!keepAlive_) impl_->stream.reset();
    return result;
}

HttpResult HttpClient::Get(const std::string& path, const HttpHeaders& headers) {
    return send("GET", path, headers, "");
}

HttpResult HttpClient::Post(const std::string& path, const std::string& body,
                            const std::string& contentType, const HttpHeaders& headers) {
    HttpHeaders all = headers;
    // The map keeps repeats, so a Content-Type already among the headers is sent as well, not
    // replaced.
    if (!contentType.empty()) all.emplace("Content-Type", contentType);
    return send("POST", path, all, body);
}

HttpResult HttpClient::Options(const std::string& path, const HttpHeaders& headers) {
    return send("OPTIONS", path, headers, "");
}

HttpResult HttpClient::PostChunked(const std::string& path, const std::string& body,
                                   const std::string& contentType, std::size_t chunk) {
    HttpHeaders all{{"Content-Type", contentType}, {"Transfer-Encoding", "chunked"}};
    return send("POST", path, all, chunked(body, chunk));
}

}  // namespace kaveli::test
