#pragma once
// KaveliS: the device façade. Every operation answers the text of one JSON
// object ("errorCode", "message", then its data members) and catches its own
// errors.

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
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
/// boxMutex_; the stored result is swapped whole under resultMutex_.
class KaveliS {
  public:
    /// The box channel opens `boxPort` on its first call, so a missing box
    /// does not stop start-up. Without a port (`box.port: none`) process()
    /// sets no LED and the box operations answer their error codes.
    KaveliS(std::string version, const Logger& logger,
            std::optional<std::string> boxPort = COMCommand::DEFAULT_PORT);

    /// The configured version text (no JSON).
    std::string getSdkVersion() const { return version_; }
    /// card.extendedLength: extended length where chip and reader take it.
    void setExtendedLength(bool on);

    /// {"errorCode", "message", "readerNames"}.
    std::string getReaders();
    /// {"errorCode", "message", "isCardAvailable"}.
    std::string isCardAvailable(const std::string& readerName);

    // The card. `cccdNumber` is the client's value as sent: a text is the
    // card number; anything else gives the reading sequence no card number,
    // so every attempt fails.
    /// Reads the card on `readerName` and keeps the result; {"errorCode",
    /// "message"}, 106 on any failure. Only an error of the red-LED command
    /// after a failure escapes (the HTTP layer answers it with status 400).
    std::string process(const std::string& readerName, const nlohmann::json& cccdNumber,
                        int retry = 2);
    /// Drops the stored result: a fresh empty record, nothing processed.
    void clear();
    /// Chain-checks every card's Document Signer against `trust` (set once at
    /// start-up); with `requireTrustedSigner` a signer that does not chain
    /// fails process() with 106 "PassiveAuthentication Fail ".
    void setTrust(std::shared_ptr<const security::TrustStore> trust, bool requireTrustedSigner);

    // The queries of the stored result; before any successful read they
    // answer their error code with every field null.
    /// {"errorCode", "message", "cccdSecurity", "cccdChipInfor", "cccdPersonalInfor"}; 107.
    std::string getFullInfor();
    /// {"errorCode", "message", "chipAuthentication"}; 108.
    std::string getChipAuthentication();
    /// {"errorCode", "message", "sod"}; 109.
    std::string getSOD();
    /// {"errorCode", "message", "verifyDGIntegrity"}; 110.
    std::string getVerifyDGIntergrity();
    /// {"errorCode", "message", "cccdChipInfor"}; 111.
    std::string getChipInfor();
    /// {"errorCode", "message", "cccdPersonalInfor"}; 107 (not 112).
    std::string getPersonalInfor();

    // The box. Arguments are the client's JSON values as sent; they are
    // checked here (type and the box's range) and the channel gets typed
    // values. A direct caller of the QR waits that gives no timeout waits 10 s.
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
    /// The stored result: replaced whole, never changed in place, so a query
    /// that took it keeps a consistent record while process() goes on.
    struct Stored {
        session::CCCDFullInfor cccdFullInfor;
        bool isProcessed = false;
    };
    std::shared_ptr<const Stored> stored() const;
    void store(std::shared_ptr<const Stored> result);
    /// One query: the envelope (0 or `errorCode`), then `members` of the
    /// stored record; DEBUG line "name : message".
    template <typename Members>
    std::string query(std::string_view name, int errorCode,
                      std::initializer_list<const char*> members, Members values);
    /// Step of process() that reads and judges the card; fills `answer`.
    void readAndJudge(const std::string& readerName, const nlohmann::json& cccdNumber, int retry,
                      nlohmann::ordered_json& answer);
    void setLed(LED_RGB_INDEX colour);

    template <typename Read>
    std::string waitForQR(const nlohmann::json& timeout, Read read, int errorCode,
                          std::string_view notFound, const char* member);

    std::string version_;
    const Logger& logger_;
    bool requireTrustedSigner_ = false;
    std::mutex cardMutex_;
    session::CCCDReader cccdReader_;
    // Held across each multi-command box sequence (a power switch with its
    // LED command, one trigger-and-read cycle of a QR wait) so that other
    // requests' commands do not interleave with it.
    std::mutex boxMutex_;
    COMCommand comCmd_;
    // Lock order: cardMutex_ before boxMutex_; resultMutex_ is only held to
    // swap the pointer.
    mutable std::mutex resultMutex_;
    std::shared_ptr<const Stored> result_;
};

}  // namespace kaveli::service
