#include "service/ApiServer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <set>
#include <stdexcept>
#include <vector>

#include <httplib.h>

#include "service/Answer.h"
#include "service/Config.h"
#include "service/Logger.h"

namespace kaveli::service {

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

struct ApiServer::Impl {
    const Config& cfg;
    const Logger& logger;
    httplib::Server server;
    std::set<std::string> ownHosts;

    Impl(const Config& config, const Logger& log) : cfg(config), logger(log) {
        const std::string port = ":" + std::to_string(cfg.port);
        std::string configured = lower(cfg.host);
        if (configured.find(':') != std::string::npos && configured.front() != '[')
            configured = "[" + configured + "]";
        for (const std::string& name : {std::string("localhost"), std::string("127.0.0.1"),
                                        std::string("[::1]"), configured}) {
            ownHosts.insert(name + port);
            if (cfg.port == 80) ownHosts.insert(name);
        }

        const int threads = cfg.threads;
        server.new_task_queue = [threads] {
            return new httplib::ThreadPool(static_cast<std::size_t>(threads));
        };
        server.set_payload_max_length(cfg.maxBodyBytes);
        // Headers and body leave in separate writes; without this, Nagle holds the
        // second one until the client's delayed ACK (~40 ms per keep-alive answer).
        server.set_tcp_nodelay(true);

        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            return screen(req, res);
        });
        server.set_post_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res) { allowOrigin(req, res); });
        server.set_error_handler(httplib::Server::HandlerWithResponse(
            [this](const httplib::Request& req, httplib::Response& res) {
                if (res.status != 413) return httplib::Server::HandlerResponse::Unhandled;
                // A body over the limit is a malformed request like any other.
                fail(routeName(req.path), "Request body too large", res);
                return httplib::Server::HandlerResponse::Handled;
            }));
        server.set_exception_handler(
            [this](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
                std::string message = "Unknown error";
                try {
                    std::rethrow_exception(std::move(error));
                } catch (const std::exception& e) {
                    message = e.what();
                } catch (...) {
                }
                fail(routeName(req.path), message, res);
            });
    }

    static std::string routeName(const std::string& path) {
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

    bool hostAllowed(const httplib::Request& req) const {
        return ownHosts.count(lower(trim(req.get_header_value("Host")))) != 0;
    }

    bool originAllowed(const std::string& origin) const {
        if (origin.empty()) return false;
        if (cfg.allowedOrigins.empty()) return isLocalOrigin(origin);
        return std::find(cfg.allowedOrigins.begin(), cfg.allowedOrigins.end(), origin) !=
               cfg.allowedOrigins.end();
    }

    /// Runs once after every answer (routed, pre-routed or error).
    void allowOrigin(const httplib::Request& req, httplib::Response& res) const {
        if (!hostAllowed(req)) return;
        res.set_header("Vary", "Origin");
        const std::string origin = req.get_header_value("Origin");
        if (!originAllowed(origin)) return;
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Access-Control-Allow-Credentials", "true");
    }

    /// Refuses foreign Host names and answers preflights before routing.
    httplib::Server::HandlerResponse screen(const httplib::Request& req,
                                            httplib::Response& res) const {
        if (!hostAllowed(req)) {
            res.status = 403;
            res.set_content(errorBody("Host not allowed: " + req.get_header_value("Host")),
                            std::string(kJsonType));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
        res.status = 204;
        if (originAllowed(req.get_header_value("Origin")) &&
            req.has_header("Access-Control-Request-Method")) {
            res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
            const std::string headers = req.get_header_value("Access-Control-Request-Headers");
            res.set_header("Access-Control-Allow-Headers",
                           headers.empty() ? "Content-Type" : headers);
            res.set_header("Access-Control-Max-Age", "600");
            if (lower(req.get_header_value("Access-Control-Request-Private-Network")) == "true") {
                res.set_header("Access-Control-Allow-Private-Network", "true");
            }
        }
        return httplib::Server::HandlerResponse::Handled;
    }

    void fail(const std::string& name, const std::string& message, httplib::Response& res) const {
        res.status = 400;
        res.set_content(errorBody(message), std::string(kJsonType));
        logger.log(name + " : " + message);
    }

    static nlohmann::json parseBody(const httplib::Request& req,
                                    const std::vector<std::string>& fields) {
        const std::string type = lower(req.get_header_value("Content-Type"));
        if (trim(type.substr(0, type.find(';'))) != "application/json") {
            throw RequestError("Content-Type must be application/json");
        }
        nlohmann::json body = parseRequestBody(req.body);
        if (!body.is_object()) throw RequestError("Request body must be a JSON object");
        for (const auto& field : fields) {
            if (!body.contains(field)) throw RequestError("'" + field + "'");
        }
        return body;
    }

    httplib::Server::Handler wrap(std::string name, std::vector<std::string> fields,
                                  Operation operation) {
        return [this, name = std::move(name), fields = std::move(fields),
                operation = std::move(operation)](const httplib::Request& req,
                                                  httplib::Response& res) {
            try {
                RequestFields args =
                    fields.empty() ? RequestFields() : RequestFields(parseBody(req, fields));
                res.set_content(operation(args), std::string(kJsonType));
            } catch (const std::exception& e) {
                fail(name, e.what(), res);
            } catch (...) {
                fail(name, "Unknown error", res);
            }
        };
    }
};

ApiServer::ApiServer(const Config& cfg, const Logger& logger)
    : impl_(std::make_unique<Impl>(cfg, logger)) {}

ApiServer::~ApiServer() = default;

void ApiServer::index(std::string text) {
    impl_->server.Get("/",
                      [text = std::move(text)](const httplib::Request&, httplib::Response& res) {
                          res.set_content(text, "text/html; charset=utf-8");
                      });
}

void ApiServer::get(const std::string& name, Operation operation) {
    impl_->server.Get(std::string(kPrefix) + name, impl_->wrap(name, {}, std::move(operation)));
}

void ApiServer::post(const std::string& name, std::vector<std::string> fields,
                     Operation operation) {
    impl_->server.Post(std::string(kPrefix) + name,
                       impl_->wrap(name, std::move(fields), std::move(operation)));
}

bool ApiServer::listen() {
    return impl_->server.listen(impl_->cfg.host, impl_->cfg.port);
}

void ApiServer::stop() {
    impl_->server.stop();
}

}  // namespace kaveli::service
