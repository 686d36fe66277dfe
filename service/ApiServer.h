#pragma once
// The HTTP host: routes under /api/kaveli/, the request framing, and the
// browser rules (allowed origins, own Host names only).

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/BrowserPolicy.h"

namespace kaveli::service {

struct Config;
class Logger;
class EventHub;

/// An error of the request itself (not JSON, wrong type, missing field); the
/// HTTP layer answers it with status 400 and {"error": message}.
class RequestError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Deepest nesting of arrays and objects a request body may have. Client
/// values are serialised and compared recursively further on (nlohmann's
/// dump() among them), so the depth is bounded where the body is parsed.
inline constexpr int kMaxBodyDepth = 64;

/// A request body as JSON, for every way a body arrives (Content-Length or
/// chunked): throws RequestError when the text is not JSON or nests arrays
/// and objects deeper than kMaxBodyDepth. The parser itself does not recurse.
nlohmann::json parseRequestBody(std::string_view text);

/// The request fields of one call, taken from the top-level JSON object.
class RequestFields {
  public:
    explicit RequestFields(nlohmann::json body = nlohmann::json::object(),
                           std::stop_token stop = {})
        : body_(std::move(body)), stop_(std::move(stop)) {}

    /// The field as it arrived; a missing field throws an error whose text is
    /// the field's name in single quotes ('readerName').
    const nlohmann::json& value(const std::string& name) const;
    /// A text field as it is; any other JSON value in its JSON text form,
    /// which is written recursively: a value nesting deeper than
    /// kMaxBodyDepth throws RequestError instead.
    std::string text(const std::string& name) const;
    /// An integer field: a number with a fraction is cut toward zero; a text
    /// must hold a decimal integer. A missing field gives `fallback`.
    long long integer(const std::string& name, long long fallback) const;
    bool has(const std::string& name) const { return body_.contains(name); }
    /// Requested to stop once the client has gone away (its connection
    /// closed while the operation runs).
    const std::stop_token& stopToken() const { return stop_; }

  private:
    nlohmann::json body_;
    std::stop_token stop_;
};

/// A request as a route that answers with its own status and content type
/// sees it.
struct RawRequest {
    /// The value of a header; none when it is absent or appears more than once.
    std::function<std::optional<std::string>(std::string_view name)> header;
    /// The value of a query parameter ("?format=jpeg"), percent escapes
    /// decoded; none when absent.
    std::function<std::optional<std::string>(std::string_view key)> query;
    /// The server's test of an allowed browser origin.
    std::function<bool(std::string_view origin)> originAllowed;
    /// Where the request says it comes from (views into the request).
    RequestSource source;
};

/// The whole answer of such a route.
struct RawAnswer {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

/// What a route does, for the browser rules (BrowserPolicy.h).
enum class Effect {
    /// Changes state or starts card or box work: a foreign page is refused
    /// (403) before anything runs.
    acts,
    /// Only answers; the cross-origin rules keep the answer from foreign pages.
    readsOnly,
};

class ApiServer {
  public:
    using Operation = std::function<std::string(const RequestFields&)>;
    using RawOperation = std::function<RawAnswer(const RawRequest&)>;
    /// Open event streams at most. They are not counted in api.maxConnections
    /// and never make room for it, so streams cannot hold off requests.
    static constexpr std::size_t kMaxEventStreams = 32;
    static constexpr std::string_view kPrefix = "/api/kaveli/";
    static constexpr std::string_view kJsonType = "application/json; charset=utf-8";

    ApiServer(const Config& cfg, const Logger& logger);
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    /// GET "/": the given text as HTML.
    void index(std::string text);
    /// GET kPrefix + name. A route acts unless it says it only reads.
    void get(const std::string& name, Operation operation, Effect effect = Effect::acts);
    /// POST kPrefix + name. With `fields`, the body must be a JSON object
    /// holding each of them; without, the body is not read at all.
    void post(const std::string& name, std::vector<std::string> fields, Operation operation,
              Effect effect = Effect::acts);
    /// GET kPrefix + name answered whole by `operation` (binary bodies).
    void getRaw(const std::string& name, RawOperation operation);
    /// GET kPrefix + name as a Server-Sent Events stream of `hub`, which
    /// must outlive the server. Only a request that watchAllowed() admits is
    /// served; any other is refused (403).
    void events(const std::string& name, EventHub& hub);

    /// Serves on the configured host and port until stop(); false when the
    /// socket cannot be bound (listenError() then says why).
    bool listen();
    void stop();
    /// Why the last listen() could not bind ("" when it could).
    std::string listenError() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kaveli::service
