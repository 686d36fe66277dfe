#pragma once
// Which requests a browser page may make the service act on or watch it
// through. Cross-origin answers already reach allowed pages only; these rules
// keep a foreign page from acting blind (a simple request needs no preflight:
// a text/plain POST, an <img>, a no-cors fetch) and from what it could embed.
//
// A browser writes Origin and Sec-Fetch-Site itself and a page can forge
// neither. A request with neither header is a program (curl, a desktop
// client) or a browser too old to say where it comes from.

#include <functional>
#include <optional>
#include <string_view>

namespace kaveli::service {

/// The service's test of an allowed browser origin.
using OriginAllowed = std::function<bool(std::string_view origin)>;

/// Where a request says it comes from. `origin` is the Origin header, none
/// when absent; `originRepeated` when it appears more than once (no browser
/// sends that). `fetchSite` is Sec-Fetch-Site, none when absent.
struct RequestSource {
    std::optional<std::string_view> origin;
    bool originRepeated = false;
    std::optional<std::string_view> fetchSite;
};

/// Why a request may not act, or none when it may: every route that changes
/// state or starts card or box work asks this. Refused: an Origin that is not
/// allowed ("Origin not allowed"), and a cross-site or same-site request
/// without one ("Cross-site request refused"). A request with neither header,
/// a user's own (Sec-Fetch-Site none) and the service's own pages
/// (same-origin) act as before.
std::optional<std::string_view> actRefusal(const RequestSource& source,
                                           const OriginAllowed& originAllowed);

/// Whether a request may receive what only the user's own pages may see (the
/// face, the event stream): a page of an allowed origin (a fetch sends
/// Origin), the service's own pages (same-origin) and a user's direct request
/// (none). Everything else is refused, a request with neither header too: a
/// browser too old to send Sec-Fetch-Site could be making it for a foreign
/// page. A program sends "Sec-Fetch-Site: none".
bool watchAllowed(const RequestSource& source, const OriginAllowed& originAllowed);

}  // namespace kaveli::service
