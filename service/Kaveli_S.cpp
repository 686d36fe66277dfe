#include "service/Kaveli_S.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "service/Answer.h"
#include "service/Logger.h"

namespace kaveli::service {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kSuccess = "Thành công";

/// The base name of this file, which every ERROR line of the façade names.
const std::string& sourceName() {
    static const std::string name = std::filesystem::path(__FILE__).filename().string();
    return name;
}

/// The message text of whatever was thrown.
std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

Json envelope(int code, std::string_view message) {
    Json answer;
    answer["errorCode"] = code;
    answer["message"] = message;
    return answer;
}

}  // namespace

KaveliS::KaveliS(std::string version, const Logger& logger, std::string boxPort)
    : version_(std::move(version)), logger_(logger), comCmd_(std::move(boxPort)) {}

std::string KaveliS::answered(const Json& answer) const {
    std::string text = dumpAnswer(answer);
    logger_.log_debug(text);
    return text;
}

std::string KaveliS::answeredAs(std::string_view name, const Json& answer) const {
    logger_.log_debug(std::string(name) + " : " + answer["message"].get<std::string>());
    return dumpAnswer(answer);
}

std::string KaveliS::failed(const Json& answer) const {
    std::string text = dumpAnswer(answer);
    logger_.log(text + " : " + sourceName());
    return text;
}

std::string KaveliS::getReaders() {
    try {
        std::lock_guard lock(cardMutex_);
        cccdReader_.getReaders();
        Json names = Json::array();
        for (const auto& entry : cccdReader_.lReaders()) names.push_back(entry.name);
        Json answer = envelope(KAVELI_SUCCESS, kSuccess);
        answer["readerNames"] = std::move(names);
        return answered(answer);
    } catch (...) {
        Json answer = envelope(KAVELI_GET_READER_ERROR, errorText(std::current_exception()));
        answer["readerNames"] = nullptr;
        return failed(answer);
    }
}

std::string KaveliS::isCardAvailable(const std::string& readerName) {
    try {
        std::lock_guard lock(cardMutex_);
        cccdReader_.getReaders();
        const auto& readers = cccdReader_.lReaders();
        for (std::size_t number = 0; number < readers.size(); ++number) {
            if (readers[number].name != readerName) continue;
            Json answer = envelope(KAVELI_SUCCESS, kSuccess);
            answer["isCardAvailable"] = cccdReader_.isCardAvailable(static_cast<int>(number));
            return answered(answer);
        }
        Json answer = envelope(KAVELI_IS_CARD_AVAILABLE_ERROR,
                               "Không thể kết nối đầu đọc thẻ : " + readerName);
        answer["isCardAvailable"] = false;
        return answered(answer);
    } catch (...) {
        Json answer = envelope(KAVELI_IS_CARD_AVAILABLE_ERROR, errorText(std::current_exception()));
        answer["isCardAvailable"] = nullptr;
        return failed(answer);
    }
}

// ---------------------------------------------------------------- the box

namespace {

/// "waitingTimeout" as the client sent it: a number of seconds.
double waitingSeconds(const nlohmann::json& timeout) {
    if (!timeout.is_number()) {
        std::string shown = timeout.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
        throw std::invalid_argument("waitingTimeout must be a number of seconds, not " + shown);
    }
    return timeout.get<double>();
}

/// A state that means "off": 0 (or 0.0) or false.
bool isOff(const nlohmann::json& state) {
    return (state.is_boolean() && !state.get<bool>()) ||
           (state.is_number() && state.get<double>() == 0.0);
}

void pause(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

std::string KaveliS::answeredMasked(const Json& answer, const char* member) const {
    // The card number opens the chip (its last six digits are the access
    // number) and a scanned code may carry anything: neither goes to the log.
    Json logged = answer;
    if (logged[member].is_string()) {
        const std::size_t size = logged[member].get_ref<const std::string&>().size();
        logged[member] = "<hidden, " + std::to_string(size) + " bytes>";
    }
    logger_.log_debug(dumpAnswer(logged));
    return dumpAnswer(answer);
}

template <typename Read>
std::string KaveliS::waitForQR(const nlohmann::json& timeout, Read read, int errorCode,
                               std::string_view notFound, const char* member) {
    try {
        const auto start = std::chrono::steady_clock::now();
        std::optional<std::string> value;
        // The elapsed time is tested before each trigger-and-read cycle, so the
        // last cycle may end up to one read wait after the timeout.
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
               waitingSeconds(timeout)) {
            std::lock_guard lock(boxMutex_);
            comCmd_.qr_trigger();
            value = read();
            if (value) break;
        }
        Json answer = envelope(value ? KAVELI_SUCCESS : errorCode, value ? kSuccess : notFound);
        answer[member] = value ? Json(*value) : Json(nullptr);
        return answeredMasked(answer, member);
    } catch (...) {
        Json answer = envelope(errorCode, errorText(std::current_exception()));
        answer[member] = nullptr;
        return failed(answer);
    }
}

std::string KaveliS::getCCCDNumberByQRcode(const nlohmann::json& timeout) {
    return waitForQR(
        timeout, [this] { return comCmd_.getCCCDNumber(0.5); }, KAVELI_GET_CCCDNUMBER_ERROR,
        "Không đọc được số CCCD bằng QRcode", "cccdNumber");
}

std::string KaveliS::getQRcode(const nlohmann::json& timeout) {
    return waitForQR(
        timeout, [this] { return comCmd_.getQRcode(0.5); }, KAVELI_GET_QRCODE_ERROR,
        "Không đọc được QR code", "qrcode");
}

std::string KaveliS::powerQR(const nlohmann::json& qrState) {
    try {
        std::lock_guard lock(boxMutex_);
        comCmd_.led_control(qrState, Json(30));
        pause(0.5);
        comCmd_.power_qr(qrState);
        pause(0.5);
        return answeredAs("powerQR", envelope(KAVELI_SUCCESS, kSuccess));
    } catch (...) {
        return failed(envelope(KAVELI_POWER_QR_ERROR, errorText(std::current_exception())));
    }
}

std::string KaveliS::powerNFC(const nlohmann::json& nfcState) {
    try {
        std::lock_guard lock(boxMutex_);
        if (isOff(nfcState)) {
            // The QR scanner goes off before the NFC reader.
            comCmd_.led_control(0, 30);
            pause(0.5);
            comCmd_.power_qr(0);
            pause(0.5);
        }
        comCmd_.power_nfc(nfcState);
        pause(0.2);
        return answeredAs("powerNFC", envelope(KAVELI_SUCCESS, kSuccess));
    } catch (...) {
        return failed(envelope(KAVELI_POWER_NFC_ERROR, errorText(std::current_exception())));
    }
}

std::string KaveliS::ledRgbControl(const nlohmann::json& ledRgbIndex) {
    try {
        std::lock_guard lock(boxMutex_);
        comCmd_.led_rgb_control(ledRgbIndex);
        return answeredAs("ledRgbControl", envelope(KAVELI_SUCCESS, kSuccess));
    } catch (...) {
        return failed(envelope(KAVELI_LED_RGB_ERROR, errorText(std::current_exception())));
    }
}

std::string KaveliS::getSerialNumber() {
    try {
        std::optional<std::string> serial;
        {
            std::lock_guard lock(boxMutex_);
            serial = comCmd_.getSerialNumber();
        }
        Json answer = envelope(KAVELI_SUCCESS, kSuccess);
        answer["serialNumber"] = serial ? Json(*serial) : Json(nullptr);
        return answeredAs("getSerialNumber", answer);
    } catch (...) {
        Json answer = envelope(KAVELI_GET_SERIAL_NUMBER_ERROR, errorText(std::current_exception()));
        answer["serialNumber"] = nullptr;
        return failed(answer);
    }
}

std::string KaveliS::getFirmwareVersion() {
    try {
        std::optional<std::string> version;
        {
            std::lock_guard lock(boxMutex_);
            version = comCmd_.getFirmwareVer();
        }
        Json answer = envelope(KAVELI_SUCCESS, kSuccess);
        answer["firmwareVersion"] = version ? Json(*version) : Json(nullptr);
        return answeredAs("getFirmwareVersion", answer);
    } catch (...) {
        Json answer = envelope(KAVELI_GET_FIRMWARE_VER_ERROR, errorText(std::current_exception()));
        answer["firmwareVersion"] = nullptr;
        return failed(answer);
    }
}

}  // namespace kaveli::service
