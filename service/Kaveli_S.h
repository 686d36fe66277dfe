#pragma once
// KaveliS: the device façade. Every operation answers the text of one JSON
// object ("errorCode", "message", then its data members) and catches its own
// errors.

#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/ErrorCode.h"
#include "session/CCCDReader.h"

namespace kaveli::service {

class Logger;

/// One instance per process, shared by all request threads. The reader side
/// is used by one request at a time (cardMutex_); box operations take
/// boxMutex_; the stored result gets its own lock where it is added.
class KaveliS {
  public:
    KaveliS(std::string version, const Logger& logger);

    /// The configured version text (no JSON).
    std::string getSdkVersion() const { return version_; }

    /// {"errorCode", "message", "readerNames"}.
    std::string getReaders();
    /// {"errorCode", "message", "isCardAvailable"}.
    std::string isCardAvailable(const std::string& readerName);

  private:
    /// Writes the whole answer as a DEBUG line and returns it.
    std::string answered(const nlohmann::ordered_json& answer) const;
    /// Writes the ERROR line of a caught failure ("answer : Kaveli_S.cpp").
    std::string failed(const nlohmann::ordered_json& answer) const;

    std::string version_;
    const Logger& logger_;
    std::mutex cardMutex_;
    session::CCCDReader cccdReader_;
};

}  // namespace kaveli::service
