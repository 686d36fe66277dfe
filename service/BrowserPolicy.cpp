#include "service/BrowserPolicy.h"

namespace kaveli::service {

namespace {

bool allowedOrigin(const RequestSource& source, const OriginAllowed& originAllowed) {
    return source.origin && !source.originRepeated && !source.origin->empty() &&
           originAllowed(*source.origin);
}

}  // namespace

std::optional<std::string_view> actRefusal(const RequestSource& source,
                                           const OriginAllowed& originAllowed) {
    if (source.origin || source.originRepeated) {
        if (allowedOrigin(source, originAllowed)) return std::nullopt;
        return "Origin not allowed";
    }
    // Browsers send the lower-case tokens; "cross-site" and "same-site" are
    // another site's page (a local page on another port is same-site).
    if (source.fetchSite && (*source.fetchSite == "cross-site" || *source.fetchSite == "same-site"))
        return "Cross-site request refused";
    return std::nullopt;
}

bool watchAllowed(const RequestSource& source, const OriginAllowed& originAllowed) {
    if (!source.originRepeated && source.fetchSite &&
        (*source.fetchSite == "same-origin" || *source.fetchSite == "none"))
        return true;
    return allowedOrigin(source, originAllowed);
}

}  // namespace kaveli::service
