#include "service/Kaveli_S.h"

#include <exception>
#include <filesystem>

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

KaveliS::KaveliS(std::string version, const Logger& logger)
    : version_(std::move(version)), logger_(logger) {}

std::string KaveliS::answered(const Json& answer) const {
    std::string text = dumpAnswer(answer);
    logger_.log_debug(text);
    return text;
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

}  // namespace kaveli::service
