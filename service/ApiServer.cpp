#include "service/ApiServer.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "answer/Answer.h"
#include "service/Config.h"
#include "service/EventHub.h"
#include "service/Logger.h"

namespace kaveli::service {

using answer::errorBody;
using answer::quotedValue;

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view text) {
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

/// http://localhost or http://127.0.0.1, with or without a port.
bool isLocalOrigin(std::string_view origin) {
    for (std::string_view base : {"http://localhost", "http://127.0.0.1", "http://[::1]"}) {
        if (origin.substr(0, base.size()) != base) continue;
        std::string_view rest = origin.substr(base.size());
        if (rest.empty()) return true;
        if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6) continue;
        rest.remove_prefix(1);
        if (std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return true;
    }
    return false;
}

RequestError depthError() {
    return RequestError("Request body nests deeper than " + std::to_string(kMaxBodyDepth) +
                        " levels");
}

/// True when arrays and objects in `value` nest deeper than `limit`; found
/// without recursion, stopping at the first level too deep.
bool nestsDeeperThan(const nlohmann::json& value, int limit) {
    struct Open {
        nlohmann::json::const_iterator next, end;
    };
    if (!value.is_structured()) return false;
    std::vector<Open> open{{value.cbegin(), value.cend()}};
    while (!open.empty()) {
        if (open.size() > static_cast<std::size_t>(limit)) return true;
        Open& level = open.back();
        if (level.next == level.end) {
            open.pop_back();
            continue;
        }
        const nlohmann::json& child = *level.next++;
        if (child.is_structured()) open.push_back({child.cbegin(), child.cend()});
    }
    return false;
}

}  // namespace

nlohmann::json parseRequestBody(std::string_view text) {
    bool tooDeep = false;
    // `depth` counts the arrays and objects around the one that starts. A
    // refused one is discarded: the parser goes on over the rest of the text
    // without building it.
    const auto limitDepth = [&tooDeep](int depth, nlohmann::json::parse_event_t event,
                                       nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kMaxBodyDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    nlohmann::json body = nlohmann::json::parse(text, limitDepth, false);
    if (tooDeep) throw depthError();
    if (body.is_discarded()) throw RequestError("Request body is not valid JSON");
    return body;
}

const nlohmann::json& RequestFields::value(const std::string& name) const {
    const auto it = body_.find(name);
    if (it == body_.end()) throw RequestError("'" + name + "'");
    return *it;
}

std::string RequestFields::text(const std::string& name) const {
    const auto& field = value(name);
    if (field.is_string()) return field.get<std::string>();
    if (nestsDeeperThan(field, kMaxBodyDepth)) throw depthError();
    return field.dump();
}

long long RequestFields::integer(const std::string& name, long long fallback) const {
    if (!has(name)) return fallback;
    const auto& field = value(name);
    if (field.is_number_integer()) return field.get<long long>();
    if (field.is_number_float()) {
        const double number = std::trunc(field.get<double>());
        if (!std::isfinite(number) || std::fabs(number) > 9e18)
            throw RequestError("'" + name + "' is out of range");
        return static_cast<long long>(number);
    }
    if (field.is_string()) {
        std::string_view digits = trim(field.get_ref<const std::string&>());
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        long long number = 0;
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (!digits.empty() && ec == std::errc{} && end == digits.data() + digits.size())
            return number;
    }
    throw RequestError("'" + name + "' must be an integer, not " + quotedValue(field));
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The connection layer's limits. A connection costs no thread while it waits
// or reads: only a complete request reaches the handler pool.
constexpr std::chrono::seconds kIdleTimeout{5};      // wait for a request's first byte
constexpr std::chrono::seconds kRequestTimeout{10};  // headers and body, from the first byte
constexpr std::chrono::seconds kWriteTimeout{10};    // an answer to a client that reads
constexpr std::chrono::seconds kLingerTimeout{2};    // draining a refused body before close
constexpr std::size_t kLingerBytes = std::size_t{4} << 20;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::chrono::seconds kBindRetry{3};  // a signalled old instance is still closing
constexpr std::string_view kIndexType = "text/html; charset=utf-8";
// Event streams: a comment this often keeps proxies and client deadlines from
// taking the stream for dead; a client that has not taken a write within
// kStreamWriteTimeout is dropped. The small send buffer makes a client that
// stops reading show within a few kilobytes instead of megabytes.
constexpr std::chrono::seconds kKeepAliveInterval{15};
constexpr std::chrono::seconds kStreamWriteTimeout{10};
constexpr int kStreamSendBuffer = 4096;
constexpr std::string_view kStreamStart = "retry: 3000\n\n";

/// The path of a request target: query cut off, percent escapes decoded.
std::string decodedPath(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::string out;
    out.reserve(target.size());
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == '%' && i + 2 < target.size() && hex(target[i + 1]) >= 0 &&
            hex(target[i + 2]) >= 0) {
            out += static_cast<char>(hex(target[i + 1]) * 16 + hex(target[i + 2]));
            i += 2;
        } else {
            out += target[i];
        }
    }
    return out;
}

/// Whether the body's framing is one this server reads: no
/// Transfer-Encoding, or exactly "chunked" (RFC 9112, 6.1: a coding list not
/// ending in chunked leaves the body's end to the connection's close, and no
/// other coding is decoded here). Empty list elements are allowed, as in any
/// list.
template <class Fields>
bool framingAccepted(const Fields& req) {
    const auto [first, end] = req.equal_range(http::field::transfer_encoding);
    if (first == end) return true;
    std::size_t codings = 0;
    bool chunked = false;
    for (auto field = first; field != end; ++field) {
        std::string_view list = field->value();
        while (!list.empty()) {
            const std::size_t comma = list.find(',');
            const std::string_view coding = trim(list.substr(0, comma));
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            if (coding.empty()) continue;
            ++codings;
            chunked = lower(coding) == "chunked";
        }
    }
    return codings == 1 && chunked;
}

}  // namespace

/// The query of a request target as key -> value, percent escapes decoded.
std::map<std::string, std::string, std::less<>> queryOf(std::string_view target) {
    std::map<std::string, std::string, std::less<>> out;
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos) return out;
    std::string_view rest = target.substr(mark + 1);
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        out.emplace(decodedPath(pair.substr(0, eq)), eq == std::string_view::npos
                                                         ? std::string()
                                                         : decodedPath(pair.substr(eq + 1)));
    }
    return out;
}

struct ApiServer::Impl {
    class Connection;

    struct Route {
        http::verb method;
        std::string name;  // the last path segment, which error lines name
        std::vector<std::string> fields;
        Operation operation;               // empty for the index
        std::optional<std::string> index;  // the index text
        RawOperation raw = {};             // a route answering whole
        EventHub* hub = nullptr;           // an event stream
        Effect effect = Effect::readsOnly;
    };

    const Config& cfg;
    const Logger& logger;
    std::map<std::string, Route, std::less<>> routes;
    std::set<std::string> ownHosts;
    std::string bindError;

    // I/O thread only: the connections waiting for or reading a request,
    // oldest first (the first to go when the cap is reached), and the count
    // of open ones.
    std::list<Connection*> idle;
    std::size_t open = 0;
    std::size_t streams = 0;  // event streams, not counted in `open`

    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::thread_pool pool;

    Impl(const Config& config, const Logger& log)
        : cfg(config), logger(log), pool(static_cast<std::size_t>(config.threads)) {
        const std::string port = ":" + std::to_string(cfg.port);
        std::string configured = lower(cfg.host);
        if (configured.find(':') != std::string::npos && configured.front() != '[')
            configured = "[" + configured + "]";
        for (const std::string& name : {std::string("localhost"), std::string("127.0.0.1"),
                                        std::string("[::1]"), configured}) {
            ownHosts.insert(name + port);
            if (cfg.port == 80) ownHosts.insert(name);
        }
    }

    ~Impl() {
        io.stop();
        // Running operations end before the routes and the façade they call.
        pool.join();
        // No event may wake a connection of the I/O context that goes now.
        for (auto& [path, route] : routes) {
            if (route.hub != nullptr) route.hub->closeAll();
        }
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // ------------------------------------------------------------ answers

    /// The request's one Host header; none when it has none or several.
    static std::optional<std::string_view> singleHost(const Request& req) {
        if (req.count(http::field::host) != 1) return std::nullopt;
        return req[http::field::host];
    }

    bool hostAllowed(const Request& req) const {
        const auto host = singleHost(req);
        return host && ownHosts.count(lower(trim(*host))) != 0;
    }

    bool originAllowed(std::string_view origin) const {
        if (origin.empty()) return false;
        if (cfg.allowedOrigins.empty()) return isLocalOrigin(origin);
        return std::find(cfg.allowedOrigins.begin(), cfg.allowedOrigins.end(), origin) !=
               cfg.allowedOrigins.end();
    }

    /// Where `req` says it comes from; views into `req`.
    static RequestSource sourceOf(const Request& req) {
        RequestSource source;
        if (const auto origin = req.find(http::field::origin); origin != req.end())
            source.origin = origin->value();
        source.originRepeated = req.count(http::field::origin) > 1;
        if (const auto site = req.find("Sec-Fetch-Site"); site != req.end())
            source.fetchSite = site->value();
        return source;
    }

    std::function<bool(std::string_view)> originTest() const {
        return [this](std::string_view origin) { return originAllowed(origin); };
    }

    static Response answer(const Request& req, http::status status, std::string body,
                           std::string_view type = kJsonType) {
        Response res{status, req.version()};
        res.set(http::field::content_type, type);
        res.body() = std::move(body);
        return res;
    }

    static Response refusal(const Request& req, http::status status, std::string_view message) {
        return answer(req, status, errorBody(message));
    }

    Response fail(const Request& req, const std::string& name, const std::string& message) const {
        logger.log(name + " : " + message);
        return refusal(req, http::status::bad_request, message);
    }

    /// Answers a preflight; the allowing headers only for an allowed origin.
    Response preflight(const Request& req) const {
        Response res{http::status::no_content, req.version()};
        if (!originAllowed(req[http::field::origin]) ||
            req.find(http::field::access_control_request_method) == req.end()) {
            return res;
        }
        res.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
        const std::string_view headers = req[http::field::access_control_request_headers];
        res.set(http::field::access_control_allow_headers,
                headers.empty() ? std::string_view("Content-Type") : headers);
        res.set(http::field::access_control_max_age, "600");
        if (lower(req["Access-Control-Request-Private-Network"]) == "true")
            res.set("Access-Control-Allow-Private-Network", "true");
        return res;
    }

    static nlohmann::json parseBody(const Request& req, const std::vector<std::string>& fields) {
        const std::string type = lower(req[http::field::content_type]);
        if (trim(std::string_view(type).substr(0, type.find(';'))) != "application/json") {
            throw RequestError("Content-Type must be application/json");
        }
        nlohmann::json body = parseRequestBody(req.body());
        if (!body.is_object()) throw RequestError("Request body must be a JSON object");
        for (const auto& field : fields) {
            if (!body.contains(field)) throw RequestError("'" + field + "'");
        }
        return body;
    }

    Response rawCall(const Request& req, const Route& route) const {
        const auto query = queryOf(req.target());
        RawRequest request{[&req](std::string_view name) -> std::optional<std::string> {
                               if (req.count(name) != 1) return std::nullopt;
                               return std::string(req[name]);
                           },
                           [&query](std::string_view key) -> std::optional<std::string> {
                               const auto found = query.find(key);
                               if (found == query.end()) return std::nullopt;
                               return found->second;
                           },
                           originTest(), sourceOf(req)};
        RawAnswer raw = route.raw(request);
        Response res = answer(req, static_cast<http::status>(raw.status), std::move(raw.body),
                              raw.contentType);
        for (const auto& [name, value] : raw.headers) res.set(name, value);
        return res;
    }

    Response call(const Request& req, const Route& route, const std::stop_token& stop) const {
        if (route.index) return answer(req, http::status::ok, *route.index, kIndexType);
        if (route.hub != nullptr) {
            // A GET is a stream (the connection takes it); a HEAD has no answer to announce.
            Response res = refusal(req, http::status::method_not_allowed, "Method not allowed");
            res.set(http::field::allow, "GET, OPTIONS");
            return res;
        }
        // Before the body is read: a foreign page's request does nothing.
        if (route.effect == Effect::acts) {
            if (const auto refused = actRefusal(sourceOf(req), originTest()))
                return refusal(req, http::status::forbidden, *refused);
        }
        try {
            if (route.raw) return rawCall(req, route);
            RequestFields args = route.fields.empty()
                                     ? RequestFields(nlohmann::json::object(), stop)
                                     : RequestFields(parseBody(req, route.fields), stop);
            return answer(req, http::status::ok, route.operation(args));
        } catch (const std::exception& e) {
            return fail(req, route.name, e.what());
        } catch (...) {
            return fail(req, route.name, "Unknown error");
        }
    }

    Response route(const Request& req, const std::stop_token& stop) const {
        if (req.count(http::field::host) > 1)
            return refusal(req, http::status::bad_request, "Duplicate Host header");
        if (!hostAllowed(req)) {
            return refusal(req, http::status::forbidden,
                           "Host not allowed: " + std::string(req[http::field::host]));
        }
        if (req.method() == http::verb::options) return preflight(req);
        const auto found = routes.find(decodedPath(req.target()));
        if (found == routes.end()) return refusal(req, http::status::not_found, "Not found");
        const Route& route = found->second;
        const bool head = req.method() == http::verb::head && route.method == http::verb::get;
        if (req.method() != route.method && !head) {
            Response res = refusal(req, http::status::method_not_allowed, "Method not allowed");
            res.set(http::field::allow,
                    route.method == http::verb::get ? "GET, HEAD, OPTIONS" : "POST, OPTIONS");
            return res;
        }
        return call(req, route, stop);
    }

    /// The whole answer to a complete request (on a handler thread).
    Response respond(const Request& req, const std::stop_token& stop) const {
        Response res = route(req, stop);
        allowOrigin(req, res);
        finish(req, res);
        return res;
    }

    /// The cross-origin headers of every answer to a request for our own Host.
    void allowOrigin(const Request& req, http::fields& res) const {
        if (!hostAllowed(req)) return;
        res.set(http::field::vary, "Origin");
        const std::string_view origin = req[http::field::origin];
        if (originAllowed(origin)) {
            res.set(http::field::access_control_allow_origin, origin);
            res.set(http::field::access_control_allow_credentials, "true");
        }
    }

    /// The event stream `req` asks for: its hub when it is a GET of a stream route.
    EventHub* streamOf(const Request& req) const {
        if (req.method() != http::verb::get) return nullptr;
        const auto found = routes.find(decodedPath(req.target()));
        return found == routes.end() ? nullptr : found->second.hub;
    }

    /// Why a stream cannot be opened, as the answer; none when it can: the
    /// Host rules of every route, and the face's rule of who may watch.
    std::optional<Response> streamRefusal(const Request& req) const {
        std::optional<Response> res;
        if (req.count(http::field::host) > 1) {
            res = refusal(req, http::status::bad_request, "Duplicate Host header");
        } else if (!hostAllowed(req)) {
            res = refusal(req, http::status::forbidden,
                          "Host not allowed: " + std::string(req[http::field::host]));
        } else if (!watchAllowed(sourceOf(req), originTest())) {
            // A foreign page could not read the stream; it would only hold a place.
            const bool foreignOrigin = req.find(http::field::origin) != req.end();
            res =
                refusal(req, http::status::forbidden,
                        foreignOrigin ? "Origin not allowed" : "Event stream refused to this page");
        } else if (streams >= kMaxEventStreams) {
            res = refusal(req, http::status::service_unavailable, "Too many event streams");
        }
        if (res) allowOrigin(req, *res);
        return res;
    }

    static void finish(const Request& req, Response& res) {
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        // A HEAD answer announces the GET answer's length without its body.
        if (req.method() == http::verb::head) res.body().clear();
    }

    /// The route name for an error line about a request whose body was
    /// refused; a path of no route is not written to the log at all.
    std::optional<std::string> routeName(std::string_view target) const {
        const auto found = routes.find(decodedPath(target));
        if (found == routes.end() || found->second.index) return std::nullopt;
        return found->second.name;
    }

    // ---------------------------------------------------------- connections

    void accept();
    void admit(tcp::socket socket);
};

/// One client connection, driven on the I/O thread. Requests are read one at
/// a time, so pipelined requests are answered in their order.
class ApiServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Impl& impl, tcp::socket socket)
        : impl_(impl), stream_(std::move(socket)), writeTimer_(impl.io), keepAliveTimer_(impl.io) {
        ++impl_.open;
    }
    ~Connection() { forget(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start() { awaitRequest(); }

    /// Closes at once (the cap's eviction, or the end of an exchange).
    void close() {
        forget();
        writeTimer_.cancel();
        keepAliveTimer_.cancel();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

  private:
    void forget() {
        if (closed_) return;
        closed_ = true;
        leaveIdle();
        if (hub_ != nullptr) {
            hub_->unsubscribe(subscription_);
            --impl_.streams;
        } else {
            --impl_.open;
        }
    }

    /// Joins the connections the cap may close: last, or first when
    /// `expendable` (one that only lingers before it closes).
    void enterIdle(bool expendable = false) {
        leaveIdle();
        idleAt_ = impl_.idle.insert(expendable ? impl_.idle.begin() : impl_.idle.end(), this);
        inIdle_ = true;
    }
    void leaveIdle() {
        if (!inIdle_) return;
        impl_.idle.erase(idleAt_);
        inIdle_ = false;
    }

    void awaitRequest() {
        enterIdle();
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(impl_.cfg.maxBodyBytes);
        if (buffer_.size() > 0) return readHeader();  // pipelined: already here
        stream_.expires_after(kIdleTimeout);
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec) return self->close();
                                    self->buffer_.commit(n);
                                    self->readHeader();
                                });
    }

    void readHeader() {
        stream_.expires_after(kRequestTimeout);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (ec) return refuseRead(ec);
        const auto& req = parser_->get();
        if (!framingAccepted(req)) {
            // Where the body ends is in doubt: the rest of the connection
            // could be read as another request. Nothing more is read from it.
            leaveIdle();
            return respondAndClose(
                refusal(req, http::status::bad_request, "Unsupported Transfer-Encoding"));
        }
        if (beast::iequals(req[http::field::expect], "100-continue")) {
            // The client waits for this before it sends the body.
            continue_ = std::make_shared<Response>(http::status::continue_, req.version());
            return http::async_write(stream_, *continue_,
                                     [self = shared_from_this()](beast::error_code e, std::size_t) {
                                         if (e) return self->close();
                                         self->readBody();
                                     });
        }
        readBody();
    }

    void readBody() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->refuseRead(ec);
                             self->dispatch();
                         });
    }

    /// A request that could not be read whole: a body over the limit or a
    /// malformed request gets its error answer; a timed-out or closed
    /// connection is simply closed.
    void refuseRead(beast::error_code ec) {
        leaveIdle();
        Request req;
        req.version(11);
        if (ec == http::error::body_limit) {
            const auto name = impl_.routeName(parser_->get().target());
            const std::string message = "Request body too large";
            if (name) impl_.logger.log(*name + " : " + message);
            req.version(parser_->get().version());
            respondAndClose(refusal(req, http::status::bad_request, message));
        } else if (ec == http::error::header_limit) {
            respondAndClose(
                refusal(req, http::status::request_header_fields_too_large, "Headers too large"));
        } else if (ec.category() == beast::error_code(http::error::bad_method).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
            respondAndClose(refusal(req, http::status::bad_request, "Malformed request"));
        } else {
            close();
        }
    }

    void respondAndClose(Response res) {
        res.keep_alive(false);
        res.prepare_payload();
        response_ = std::move(res);
        closeAfterWrite_ = true;
        write();
    }

    void dispatch() {
        leaveIdle();
        stream_.expires_never();
        if (EventHub* hub = impl_.streamOf(parser_->get())) return startStream(*hub);
        stop_ = std::make_shared<std::stop_source>();
        handling_ = true;
        watchClient();
        asio::post(impl_.pool, [self = shared_from_this(), req = parser_->release(),
                                stop = stop_->get_token()]() mutable {
            Response res = self->impl_.respond(req, stop);
            asio::post(self->impl_.io,
                       [self, res = std::move(res)]() mutable { self->answered(std::move(res)); });
        });
    }

    /// While the operation runs, a client that closes its connection asks it
    /// to stop. Bytes that arrive instead (a pipelined request) end the watch.
    void watchClient() {
        stream_.socket().async_wait(
            tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
                if (ec || !self->handling_) return;
                char byte = 0;
                const ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1,
                                         MSG_PEEK | MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    self->stop_->request_stop();
                else if (n < 0)
                    self->watchClient();
            });
    }

    void answered(Response res) {
        handling_ = false;
        beast::error_code ignored;
        stream_.socket().cancel(ignored);  // the client watch
        if (stop_->stop_requested()) return close();
        closeAfterWrite_ = !res.keep_alive();
        response_ = std::move(res);
        write();
    }

    void write() {
        stream_.expires_after(kWriteTimeout);
        http::async_write(stream_, response_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              if (self->closeAfterWrite_) return self->linger();
                              self->awaitRequest();
                          });
    }

    /// Ends the connection after a last answer: the rest of what the client
    /// sends (a refused body) is read and dropped for a short while, so that
    /// closing with unread data does not reset the connection before the
    /// client has read the answer.
    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLingerTimeout);
        enterIdle(true);
        drain();
    }

    void drain() {
        buffer_.consume(buffer_.size());
        stream_.async_read_some(buffer_.prepare(16384),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ > kLingerBytes) return self->close();
                                    self->drain();
                                });
    }

    // ------------------------------------------------------- event stream
    // A stream is served on the I/O thread: it costs no request thread. The
    // connection's request deadlines end here; the stream's own are the
    // write deadline and the keep-alive comments.

    void startStream(EventHub& hub) {
        const Request req = parser_->release();
        if (auto refused = impl_.streamRefusal(req)) return respondAndClose(std::move(*refused));
        --impl_.open;
        ++impl_.streams;
        hub_ = &hub;
        beast::error_code ignored;
        stream_.socket().set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer),
                                    ignored);
        subscription_ = hub.subscribe([weak = weak_from_this(), io = &impl_.io] {
            asio::post(*io, [weak] {
                if (auto self = weak.lock()) self->pump();
            });
        });
        auto head =
            std::make_shared<http::response<http::empty_body>>(http::status::ok, req.version());
        head->set(http::field::content_type, "text/event-stream");
        head->set(http::field::cache_control, "no-store");
        head->set("X-Accel-Buffering", "no");  // proxies pass each event on at once
        impl_.allowOrigin(req, *head);
        // The stream lasts until one side closes it: no length, no keep-alive.
        head->keep_alive(false);
        pending_ = kStreamStart;
        writing_ = true;
        armWriteDeadline();
        http::async_write(stream_.socket(), *head,
                          [self = shared_from_this(), head](beast::error_code ec, std::size_t) {
                              self->wrote(ec);
                          });
        watchStreamClient();
        keepAlive();
    }

    void armWriteDeadline() {
        writeTimer_.expires_after(kStreamWriteTimeout);
        // A deadline whose write has ended meanwhile (its handler was already
        // queued when the write completed) is ignored.
        writeTimer_.async_wait([weak = weak_from_this(), write = ++writes_](beast::error_code ec) {
            if (ec) return;
            auto self = weak.lock();
            if (!self || self->closed_ || !self->writing_ || self->writes_ != write) return;
            self->impl_.logger.log_info("events: a subscriber that did not read was dropped");
            self->close();
        });
    }

    void wrote(beast::error_code ec) {
        writing_ = false;
        writeTimer_.cancel();
        if (ec) return close();
        pump();
    }

    /// Writes what is queued, one write at a time.
    void pump() {
        if (closed_) return;
        if (hub_->dropped(*subscription_)) return close();
        if (writing_) return;
        out_ = std::exchange(pending_, {}) + hub_->take(*subscription_);
        if (out_.empty()) return;
        writing_ = true;
        armWriteDeadline();
        asio::async_write(
            stream_.socket(), asio::buffer(out_),
            [self = shared_from_this()](beast::error_code e, std::size_t) { self->wrote(e); });
    }

    void keepAlive() {
        keepAliveTimer_.expires_after(kKeepAliveInterval);
        keepAliveTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_) return;
            self->hub_->comment(*self->subscription_, "keep-alive");
            self->keepAlive();
        });
    }

    /// The client sends nothing on a stream: what it sends is dropped, and
    /// its close ends the stream.
    void watchStreamClient() {
        stream_.socket().async_wait(
            tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
                if (ec || self->closed_) return self->close();
                std::array<char, 512> bytes{};
                const ssize_t n = ::recv(self->stream_.socket().native_handle(), bytes.data(),
                                         bytes.size(), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    return self->close();
                self->watchStreamClient();
            });
    }

    Impl& impl_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<Response> continue_;
    Response response_;
    std::shared_ptr<std::stop_source> stop_;
    bool handling_ = false;
    bool closeAfterWrite_ = false;
    std::size_t drained_ = 0;
    bool closed_ = false;
    bool inIdle_ = false;
    std::list<Connection*>::iterator idleAt_;
    // An event stream's state; hub_ is set once the connection is one.
    EventHub* hub_ = nullptr;
    std::shared_ptr<EventHub::Subscription> subscription_;
    asio::steady_timer writeTimer_;
    asio::steady_timer keepAliveTimer_;
    std::string pending_;
    std::string out_;
    bool writing_ = false;
    std::uint64_t writes_ = 0;  // counts the stream's writes
};

void ApiServer::Impl::accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) admit(std::move(socket));
        accept();
    });
}

void ApiServer::Impl::admit(tcp::socket socket) {
    if (open >= cfg.maxConnections) {
        // The oldest connection that waits for (or dawdles over) a request
        // makes room; when every connection has a request running, the new
        // one is refused.
        if (idle.empty()) return;
        idle.front()->close();
    }
    beast::error_code ignored;
    // Headers and body leave in separate writes; without this, Nagle holds the
    // second one until the client's delayed ACK (~40 ms per keep-alive answer).
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Connection>(*this, std::move(socket))->start();
}

ApiServer::ApiServer(const Config& cfg, const Logger& logger)
    : impl_(std::make_unique<Impl>(cfg, logger)) {}

ApiServer::~ApiServer() = default;

void ApiServer::index(std::string text) {
    impl_->routes["/"] = Impl::Route{http::verb::get, "/", {}, {}, std::move(text)};
}

void ApiServer::get(const std::string& name, Operation operation, Effect effect) {
    impl_->routes[std::string(kPrefix) + name] = Impl::Route{
        http::verb::get, name, {}, std::move(operation), std::nullopt, {}, nullptr, effect};
}

void ApiServer::post(const std::string& name, std::vector<std::string> fields, Operation operation,
                     Effect effect) {
    impl_->routes[std::string(kPrefix) + name] =
        Impl::Route{http::verb::post, name, std::move(fields), std::move(operation),
                    std::nullopt,     {},   nullptr,           effect};
}

void ApiServer::getRaw(const std::string& name, RawOperation operation) {
    impl_->routes[std::string(kPrefix) + name] =
        Impl::Route{http::verb::get, name, {}, {}, std::nullopt, std::move(operation), nullptr};
}

void ApiServer::events(const std::string& name, EventHub& hub) {
    impl_->routes[std::string(kPrefix) + name] =
        Impl::Route{http::verb::get, name, {}, {}, std::nullopt, {}, &hub};
}

bool ApiServer::listen() {
    Impl& impl = *impl_;
    const std::string where = hostAndPort(impl.cfg.host, impl.cfg.port);
    beast::error_code ec;
    tcp::resolver resolver(impl.io);
    const auto found =
        resolver.resolve(impl.cfg.host, std::to_string(impl.cfg.port),
                         tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
        impl.bindError = "cannot resolve " + impl.cfg.host + ": " + ec.message();
        return false;
    }
    const tcp::endpoint endpoint = found.begin()->endpoint();
    impl.acceptor.open(endpoint.protocol(), ec);
    // SO_REUSEADDR only lets a new listener bind over connections that are
    // closing (TIME_WAIT); it never lets two servers share the port.
    if (!ec) impl.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    const auto giveUp = std::chrono::steady_clock::now() + kBindRetry;
    while (!ec) {
        impl.acceptor.bind(endpoint, ec);
        // An instance signalled by the port takeover may still be closing.
        if (ec != asio::error::address_in_use || std::chrono::steady_clock::now() >= giveUp) break;
        ec.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        impl.bindError = "cannot listen on " + where + ": " + ec.message();
        beast::error_code ignored;
        impl.acceptor.close(ignored);
        return false;
    }
    impl.bindError.clear();
    impl.logger.log_info("listening on " + where + ", version " + impl.cfg.version);
    impl.accept();
    impl.io.run();
    return true;
}

void ApiServer::stop() {
    asio::post(impl_->io, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        impl->io.stop();
    });
}

std::string ApiServer::listenError() const {
    return impl_->bindError;
}

}  // namespace kaveli::service
