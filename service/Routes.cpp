#include "service/Routes.h"

#include <algorithm>
#include <limits>

#include "answer/Answer.h"
#include "service/ApiServer.h"
#include "service/EventHub.h"
#include "service/FaceImage.h"
#include "service/Kaveli_S.h"
#include "session/Evidence.h"

namespace kaveli::service {

using answer::errorBody;
using answer::quotedValue;

namespace {

/// "retry" (default 2) as an int. Each attempt holds the card for seconds, so
/// more than kMaxRetry is refused; values below int are held at its bound.
int retryCount(const RequestFields& fields) {
    const long long retry = fields.integer("retry", 2);
    if (retry > kMaxRetry) {
        throw RequestError("'retry' must be at most " + std::to_string(kMaxRetry) + ", not " +
                           std::to_string(retry));
    }
    return static_cast<int>(std::max<long long>(retry, std::numeric_limits<int>::min()));
}

/// The optional "challenge" of process: 8 bytes as 16 hex digits, chosen by
/// the caller's server. A malformed one refuses the request before any card
/// command.
std::optional<Bytes> challengeOf(const RequestFields& fields) {
    if (!fields.has("challenge")) return std::nullopt;
    const nlohmann::json& value = fields.value("challenge");
    std::optional<Bytes> challenge;
    if (value.is_string()) challenge = session::parseChallenge(value.get_ref<const std::string&>());
    if (!challenge) {
        throw RequestError("'challenge' must be 16 hex digits (8 bytes), not " +
                           quotedValue(value));
    }
    return challenge;
}

RawAnswer jsonRefusal(int status, std::string_view message) {
    return RawAnswer{status, std::string(ApiServer::kJsonType), errorBody(message), {}};
}

/// GET faceImage: the stored face as an image, to allowed pages only.
RawAnswer faceImage(const KaveliS& kaveli, const RawRequest& request) {
    if (!watchAllowed(request.source, request.originAllowed)) {
        return jsonRefusal(403, "Face image refused to this page");
    }
    const std::optional<std::string> format = request.query("format");
    if (format && *format != "jpeg") return jsonRefusal(400, "Unknown format: only jpeg");
    const std::shared_ptr<const StoredFace> stored = kaveli.faceImage();
    if (!stored) return jsonRefusal(404, "No face image: no card has been read");
    const std::optional<face::ImageType> type = face::detectImageType(stored->image());
    if (!type) return jsonRefusal(422, "The face image is neither JPEG nor JPEG 2000");
    RawAnswer answer;
    try {
        // Converted once per stored result; the same JPEG or refusal after.
        const bool convert = format && *type != face::ImageType::Jpeg;
        const Bytes& image = convert ? stored->jpeg() : stored->image();
        answer.body.assign(image.begin(), image.end());
        answer.contentType = face::contentType(convert ? face::ImageType::Jpeg : *type);
    } catch (const FaceImageException& e) {
        return jsonRefusal(422, e.what());
    }
    // A citizen's photograph: kept by no cache, never sniffed as anything else.
    answer.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    return answer;
}

}  // namespace

void registerRoutes(ApiServer& server, KaveliS& kaveli, EventHub& events) {
    server.index("API đọc thẻ CCCD bằng đầu đọc thẻ Kaveli - version : " + kaveli.getSdkVersion());

    // One line per operation: method, route name, request fields, call; every
    // route acts (a foreign page is refused) unless it only reads.
    constexpr Effect reads = Effect::readsOnly;
    server.get(
        "getReaders", [&](const RequestFields&) { return kaveli.getReaders(); }, reads);
    server.post("isCardAvailable", {"readerName"}, [&](const RequestFields& f) {
        return kaveli.isCardAvailable(f.text("readerName"));
    });
    server.post("process", {"readerName", "cccdNumber"}, [&](const RequestFields& f) {
        return kaveli.process(f.text("readerName"), f.value("cccdNumber"), retryCount(f),
                              f.stopToken(), challengeOf(f));
    });
    server.post("cancel", {}, [&](const RequestFields&) { return kaveli.cancel(); });
    server.post(
        "getFullInfor", {}, [&](const RequestFields&) { return kaveli.getFullInfor(); }, reads);
    server.post(
        "getChipAuthentication", {},
        [&](const RequestFields&) { return kaveli.getChipAuthentication(); }, reads);
    server.post(
        "getSOD", {}, [&](const RequestFields&) { return kaveli.getSOD(); }, reads);
    server.post(
        "getVerifyDGIntergrity", {},
        [&](const RequestFields&) { return kaveli.getVerifyDGIntergrity(); }, reads);
    server.post(
        "getChipInfor", {}, [&](const RequestFields&) { return kaveli.getChipInfor(); }, reads);
    server.post(
        "getPersonalInfor", {}, [&](const RequestFields&) { return kaveli.getPersonalInfor(); },
        reads);
    server.post(
        "getEvidence", {}, [&](const RequestFields&) { return kaveli.getEvidence(); }, reads);
    server.post("getCCCDNumberByQRcode", {"waitingTimeout"}, [&](const RequestFields& f) {
        return kaveli.getCCCDNumberByQRcode(f.value("waitingTimeout"), f.stopToken());
    });
    server.post("getQRcode", {"waitingTimeout"}, [&](const RequestFields& f) {
        return kaveli.getQRcode(f.value("waitingTimeout"), f.stopToken());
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
    server.getRaw("faceImage", [&](const RawRequest& r) { return faceImage(kaveli, r); });
    kaveli.setEvents(&events);
    server.events("events", events);
}

}  // namespace kaveli::service
