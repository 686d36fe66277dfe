// A client's request body and its fields, as the HTTP service takes them:
// the body parsed as JSON, then every field the routes read, as text and as
// an integer. A bad field is an error answer, never the end of the service.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/ApiServer.h"

using kaveli::service::RequestFields;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    nlohmann::json body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return 0;
    const RequestFields fields(std::move(body));
    for (const char* name : {"readerName", "cccdNumber", "mrzData", "retry", "waitingTimeout",
                             "qrState", "nfcState", "ledRgbIndex"}) {
        if (!fields.has(name)) continue;
        // The service turns any of these errors into a 400 answer.
        try {
            (void)fields.text(name);
        } catch (const std::exception&) {
        }
        try {
            (void)fields.integer(name, 0);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
