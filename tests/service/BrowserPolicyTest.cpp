// Which requests a browser page may make the service act on, and which may
// watch it (the face, the event stream).

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "service/BrowserPolicy.h"

namespace kaveli::service {
namespace {

bool allowed(std::string_view origin) {
    return origin == "http://localhost:8080";
}

using Header = std::optional<std::string_view>;

TEST(BrowserPolicy, Act_ForeignPagesRefusedProgramsAndOwnPagesNot) {
    const struct {
        Header origin;
        bool repeated;
        Header site;
        std::optional<std::string_view> refusal;
    } cases[] = {
        {std::nullopt, false, std::nullopt, std::nullopt},  // curl, a desktop program
        {std::nullopt, false, "none", std::nullopt},
        {std::nullopt, false, "same-origin", std::nullopt},
        {"http://localhost:8080", false, "same-site", std::nullopt},
        {"http://localhost:8080", false, "cross-site", std::nullopt},  // an allowed page elsewhere
        {"http://evil.example", false, "cross-site", "Origin not allowed"},
        {"http://evil.example", false, std::nullopt, "Origin not allowed"},
        {"null", false, "cross-site", "Origin not allowed"},  // a sandboxed or file: page
        {"", false, std::nullopt, "Origin not allowed"},
        {"http://localhost:8080", true, std::nullopt, "Origin not allowed"},
        {std::nullopt, false, "cross-site", "Cross-site request refused"},  // <img>, no-cors
        {std::nullopt, false, "same-site", "Cross-site request refused"},   // another local port
    };
    for (const auto& c : cases) {
        EXPECT_EQ(actRefusal({c.origin, c.repeated, c.site}, allowed), c.refusal)
            << c.origin.value_or("(none)") << " / " << c.site.value_or("(none)");
    }
}

TEST(BrowserPolicy, Watch_AllowedOriginOwnPagesOrDirectRequestOnly) {
    const struct {
        Header origin;
        Header site;
        bool allowed;
    } cases[] = {
        {"http://localhost:8080", "same-site", true},  // the integrator's page, fetch()
        {"http://localhost:8080", "cross-site", true},
        {std::nullopt, "same-origin", true},  // the service's own page
        {std::nullopt, "none", true},         // the address typed into the browser
        {"https://evil.example", "cross-site", false},
        {std::nullopt, "cross-site", false},  // a foreign page's <img>
        {std::nullopt, "same-site", false},   // <img> on another local port: no Origin
        {"null", "cross-site", false},
        {"", "cross-site", false},
        {std::nullopt, std::nullopt, false},  // no browser says nothing
        {"https://evil.example", std::nullopt, false},
        {std::nullopt, "Same-Origin", false},  // browsers send the lower-case token
    };
    for (const auto& c : cases) {
        EXPECT_EQ(watchAllowed({c.origin, false, c.site}, allowed), c.allowed)
            << c.origin.value_or("(none)") << " / " << c.site.value_or("(none)");
    }
}

}  // namespace
}  // namespace kaveli::service
