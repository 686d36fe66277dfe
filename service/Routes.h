#pragma once
// The route table: which façade operation answers which route.

namespace kaveli::service {

class ApiServer;
class EventHub;
class KaveliS;

/// Registers the index route and every operation route on `server`, and the
/// event stream of `events` (which the façade publishes to).
void registerRoutes(ApiServer& server, KaveliS& kaveli, EventHub& events);

}  // namespace kaveli::service
