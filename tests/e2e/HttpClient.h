#pragma once
// A small blocking HTTP/1.1 client for the end-to-end tests (Boost.Beast):
// one connection per request unless keep-alive is asked for, and a time
// limit on every exchange.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kaveli::test {

/// Request headers, name -> value; a name may repeat.
using HttpHeaders = std::multimap<std::string, std::string>;

struct HttpResponse {
    int status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    /// The first value of the header (names compared without case), "" when absent.
    std::string get_header_value(const std::string& name) const;
    bool has_header(const std::string& name) const;
    std::size_t get_header_value_count(const std::string& name) const;
};

/// An answer, or none when the exchange failed (no connection, a time-out, a
/// connection closed before the whole answer).
class HttpResult {
  public:
    HttpResult() = default;
    explicit HttpResult(HttpResponse response) : response_(std::move(response)) {}
    explicit operator bool() const { return response_.has_value(); }
    const HttpResponse* operator->() const { return &*response_; }
    const HttpResponse& operator*() const { return *response_; }

  private:
    std::optional<HttpResponse> response_;
};

class HttpClient {
  public:
    HttpClient(std::string host, int port);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    void set_connection_timeout(int seconds) { connectTimeout_ = std::chrono::seconds(seconds); }
    void set_read_timeout(int seconds) { readTimeout_ = std::chrono::seconds(seconds); }
    /// Keeps one connection open across requests.
    void set_keep_alive(bool on) { keepAlive_ = on; }

    HttpResult Get(const std::string& path, const HttpHeaders& headers = {});
    HttpResult Post(const std::string& path, const std::string& body,
                    const std::string& contentType, const HttpHeaders& headers = {});
    HttpResult Options(const std::string& path, const HttpHeaders& headers = {});
    /// Any method; a Host header of `headers` replaces the default one.
    HttpResult send(const std::string& method, const std::string& path, const HttpHeaders& headers,
                    const std::string& body);
    /// POST with the body sent chunked, `chunk` bytes a chunk.
    HttpResult PostChunked(const std::string& path, const std::string& body,
                           const std::string& contentType, std::size_t chunk = 4096);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::chrono::seconds connectTimeout_{5};
    std::chrono::seconds readTimeout_{60};
    bool keepAlive_ = false;
};

}  // namespace kaveli::test
