#include "service/Routes.h"

#include "service/ApiServer.h"
#include "service/Kaveli_S.h"

namespace kaveli::service {

void registerRoutes(ApiServer& server, KaveliS& kaveli) {
    server.index("API đọc thẻ CCCD bằng đầu đọc thẻ Kaveli - version : " + kaveli.getSdkVersion());

    // One line per operation: method, route name, request fields, call.
    server.get("getReaders", [&](const RequestFields&) { return kaveli.getReaders(); });
    server.post("isCardAvailable", {"readerName"}, [&](const RequestFields& f) {
        return kaveli.isCardAvailable(f.text("readerName"));
    });
}

}  // namespace kaveli::service
