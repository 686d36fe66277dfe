#pragma once
// The HTTP host: routes under /api/kaveli/, the request framing, and the
// browser rules (allowed origins, own Host names only).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kaveli::service {

struct Config;
class Logger;

/// The request fields of one call, taken from the top-level JSON object.
class RequestFields {
  public:
    explicit RequestFields(nlohmann::json body = nlohmann::json::object())
        : body_(std::move(body)) {}

    /// The field as it arrived; a missing field throws an error whose text is
    /// the field's name in single quotes ('readerName').
    const nlohmann::json& value(const std::string& name) const;
    /// A text field as it is; any other JSON value in its JSON text form.
    std::string text(const std::string& name) const;
    /// An integer field: a number with a fraction is cut toward zero; a text
    /// must hold a decimal integer. A missing field gives `fallback`.
    long long integer(const std::string& name, long long fallback) const;
    bool has(const std::string& name) const { return body_.contains(name); }

  private:
    nlohmann::json body_;
};

class ApiServer {
  public:
    using Operation = std::function<std::string(const RequestFields&)>;
    static constexpr std::string_view kPrefix = "/api/kaveli/";
    static constexpr std::string_view kJsonType = "application/json; charset=utf-8";

    ApiServer(const Config& cfg, const Logger& logger);
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    /// GET "/": the given text as HTML.
    void index(std::string text);
    /// GET kPrefix + name.
    void get(const std::string& name, Operation operation);
    /// POST kPrefix + name. With `fields`, the body must be a JSON object
    /// holding each of them; without, the body is not read at all.
    void post(const std::string& name, std::vector<std::string> fields, Operation operation);

    /// Serves on the configured host and port until stop(); false when the
    /// socket cannot be bound.
    bool listen();
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kaveli::service
