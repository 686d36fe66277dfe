#pragma once
// KaveliS: the device façade. Every operation answers the text of one JSON
// object ("errorCode", "message", then its data members) and catches its own
// errors.

#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/COMCommand.h"
#include "service/ErrorCode.h"
#include "session/CCCDReader.h"

namespace kaveli::service {

class Logger;

/// One instance per process, shared by all request threads. The reader side
/// is used by one request at a time (cardMutex_); box operations take
/// boxMutex_; the stored result gets its own lock where it is added.
class KaveliS {
  public:
    /// The box channel opens `boxPort` on its first call, so a missing box
    /// does not stop start-up.
    KaveliS(std::string version, const Logger& logger,
            std::string boxPort = COMCommand::DEFAULT_PORT);

    /// The configured version text (no JSON).
    std::string getSdkVersion() const { return version_; }

    /// {"errorCode", "message", "readerNames"}.
    std::string getReaders();
    /// {"errorCode", "message", "isCardAvailable"}.
    std::string isCardAvailable(const std::string& readerName);

    // The box. Arguments are the client's JSON values as sent; a direct
    // caller of the QR waits that gives no timeout waits 10 s.
    /// {"errorCode", "message", "cccdNumber"}; 105 when no card code came.
    std::string getCCCDNumberByQRcode(const nlohmann::json& timeout = 10);
    /// {"errorCode", "message", "qrcode"}; 104 when no code came.
    std::string getQRcode(const nlohmann::json& timeout = 10);
    /// {"errorCode", "message"}; 113 on failure.
    std::string powerQR(const nlohmann::json& qrState);
    /// {"errorCode", "message"}; KAVELI_POWER_NFC_ERROR on failure.
    std::string powerNFC(const nlohmann::json& nfcState);
    /// {"errorCode", "message"}; 114 on failure.
    std::string ledRgbControl(const nlohmann::json& ledRgbIndex);
    /// {"errorCode", "message", "serialNumber"}; 115 on failure.
    std::string getSerialNumber();
    /// {"errorCode", "message", "firmwareVersion"}; 116 on failure.
    std::string getFirmwareVersion();

  private:
    /// Writes the whole answer as a DEBUG line and returns it.
    std::string answered(const nlohmann::ordered_json& answer) const;
    /// Writes the ERROR line of a caught failure ("answer : Kaveli_S.cpp").
    std::string failed(const nlohmann::ordered_json& answer) const;
    /// Writes "name : message" as the DEBUG line and returns the answer.
    std::string answeredAs(std::string_view name, const nlohmann::ordered_json& answer) const;
    /// Like answered(), with the text of `member` hidden in the DEBUG line.
    std::string answeredMasked(const nlohmann::ordered_json& answer, const char* member) const;
    template <typename Read>
    std::string waitForQR(const nlohmann::json& timeout, Read read, int errorCode,
                          std::string_view notFound, const char* member);

    std::string version_;
    const Logger& logger_;
    std::mutex cardMutex_;
    session::CCCDReader cccdReader_;
    // Held across each multi-command box sequence (a power switch with its
    // LED command, one trigger-and-read cycle of a QR wait) so that other
    // requests' commands do not interleave with it.
    std::mutex boxMutex_;
    COMCommand comCmd_;
};

}  // namespace kaveli::service
