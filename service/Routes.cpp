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
    server.post("getCCCDNumberByQRcode", {"waitingTimeout"}, [&](const RequestFields& f) {
        return kaveli.getCCCDNumberByQRcode(f.value("waitingTimeout"));
    });
    server.post("getQRcode", {"waitingTimeout"}, [&](const RequestFields& f) {
        return kaveli.getQRcode(f.value("waitingTimeout"));
    });
    server.post("powerQR", {"qrState"},
                [&](const RequestFields& f) { return kaveli.powerQR(f.value("qrState")); });
    server.post("powerNFC", {"nfcState"},
                [&](const RequestFields& f) { return kaveli.powerNFC(f.value("nfcState")); });
    server.post("ledRgbControl", {"ledRgbIndex"}, [&](const RequestFields& f) {
        return kaveli.ledRgbControl(f.value("ledRgbIndex"));
    });
    server.get("getSerialNumber", [&](const RequestFields&) { return kaveli.getSerialNumber(); });
    server.get("getFirmwareVersion",
               [&](const RequestFields&) { return kaveli.getFirmwareVersion(); });
}

}  // namespace kaveli::service
