#pragma once
// The route table: which façade operation answers which route.

namespace kaveli::service {

class ApiServer;
class KaveliS;

/// Registers the index route and every operation route on `server`.
void registerRoutes(ApiServer& server, KaveliS& kaveli);

}  // namespace kaveli::service
