#pragma once
// KaveliS: the device façade. Every operation answers the text of one JSON
// object ("errorCode", "message", then its data members) and catches its own
// errors.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "answer/ErrorCode.h"
#include "service/COMCommand.h"
#include "service/ResultExpiry.h"
#include "service/StoredFace.h"
#include "session/CCCDReader.h"

namespace kaveli::service {

// The façade answers with the codes of the answer layer.
using enum answer::KAVELI_ERROR_CODE;

class Logger;
class EventHub;

/// Largest "retry" of process: each attempt holds the card for seconds.
inline constexpr int kMaxRetry = 10;
/// Largest "waitingTimeout" of the QR waits, in seconds.
inline constexpr double kMaxWaitingSeconds = 300;

/// One instance per process, shared by all request threads. Each reader is
/// used by one request at a time (its own lock), so a read on one reader
/// holds up nothing else; listing the readers takes no reader's lock. Box
/// operations take boxMutex_; the stored result is swapped whole under
/// resultMutex_.
class KaveliS {
  public:
    /// The box channel opens `boxPort` on its first call, so a missing box
    /// does not stop start-up. Without a port (`box.port: none`) process()
    /// sets no LED and the box operations answer their error codes.
    KaveliS(std::string version, const Logger& logger,
            std::optional<std::string> boxPort = COMCommand::DEFAULT_PORT);
    ~KaveliS();
    KaveliS(const KaveliS&) = delete;
    KaveliS& operator=(const KaveliS&) = delete;

    /// Where reads report their progress and QR waits a scanned code; set
    /// once at start-up, before the first request (none: nothing reported).
    void setEvents(EventHub* events) { events_ = events; }
    /// The face of the stored result; null when no read has stored one.
    std::shared_ptr<const StoredFace> faceImage() const;

    /// The configured version text (no JSON).
    std::string getSdkVersion() const { return version_; }
    /// card.extendedLength: extended length where chip and reader take it.
    void setExtendedLength(bool on);

    /// {"errorCode", "message", "readerNames"}.
    std::string getReaders();
    /// {"errorCode", "message", "isCardAvailable"}. On a reader that a
    /// process is using, the answer comes from that read (a card is there once
    /// the read has found one) and nothing is sent to the card, whose secure
    /// channel a plain command would end.
    std::string isCardAvailable(const std::string& readerName);

    // The card. `cccdNumber` is the client's value as sent: a text is the
    // card number; anything else gives the reading sequence no card number,
    // so every attempt fails.
    /// Reads the card on `readerName` and keeps the result; {"errorCode",
    /// "message"}, 106 on any failure. Only an error of the red-LED command
    /// after a failure escapes (the HTTP layer answers it with status 400).
    /// A stop request ends the read at its next step (after the card wait,
    /// between data groups, between attempts) as a failure. With `challenge`
    /// (8 bytes, the caller's server's), the chip signs it with its DG15 key;
    /// the evidence keeps the signature, the verifier judges it
    /// (cccdSecurity "ActiveAuthentication", 106 "ActiveAuthentication Fail "
    /// when it does not verify).
    std::string process(const std::string& readerName, const nlohmann::json& cccdNumber,
                        int retry = 2, const std::stop_token& stop = {},
                        const std::optional<Bytes>& challenge = std::nullopt);
    /// Drops the stored result: a fresh empty record, nothing processed.
    void clear();
    /// result.clearOnCardRemoval, result.keepSeconds: an end for each stored
    /// result (set once at start-up, before the first request; `probe` sees
    /// the readers' cards). Without them a result stays until the next read.
    void setResultExpiry(ResultExpiry::Settings settings, ResultExpiry::CardProbe probe);
    /// Chain-checks every card's Document Signer against `trust` (set once at
    /// start-up); with `requireTrustedSigner` a signer that does not chain
    /// fails process() with 106 "PassiveAuthentication Fail ".
    void setTrust(std::shared_ptr<const security::TrustStore> trust, bool requireTrustedSigner);
    /// Ends every running process at its next step (it answers 106 with its
    /// own message) and every running QR wait (the scanner is switched off);
    /// {"errorCode", "message"}, always 0. Calls that start later run as usual.
    std::string cancel();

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
    /// {"errorCode", "message", "evidence"}: the read's files as the chip gave
    /// them, for a server to verify (docs/evidence.md); 118.
    std::string getEvidence();

    // The box. Arguments are the client's JSON values as sent; they are
    // checked here (type and the box's range) and the channel gets typed
    // values. A direct caller of the QR waits that gives no timeout waits 10 s;
    // a timeout above kMaxWaitingSeconds is refused. A stop request ends a
    // wait at once and switches the scanner off.
    /// {"errorCode", "message", "cccdNumber"}; 105 when no card code came.
    std::string getCCCDNumberByQRcode(const nlohmann::json& timeout = 10,
                                      const std::stop_token& stop = {});
    /// {"errorCode", "message", "qrcode"}; 104 when no code came.
    std::string getQRcode(const nlohmann::json& timeout = 10, const std::stop_token& stop = {});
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
    /// Like answered() for the answer to an unknown reader, whose message ends
    /// with the client's `readerName`: the DEBUG line shows its first bytes.
    std::string answeredNaming(const nlohmann::ordered_json& answer,
                               const std::string& readerName) const;
    /// Like answered(), with the text of `member` hidden in the DEBUG line.
    std::string answeredMasked(const nlohmann::ordered_json& answer, const char* member) const;
    /// The stored result: replaced whole, never changed in place, so a query
    /// that took it keeps a consistent record while process() goes on. The
    /// six query answers are written once, when the result is stored.
    struct Stored;
    std::shared_ptr<const Stored> stored() const;
    /// Stores `result`; returns its generation, which counts the results stored.
    std::uint64_t store(std::shared_ptr<const Stored> result);
    /// Clears the stored result if it is still `generation` (its end came).
    void expire(std::uint64_t generation, const std::string& why);
    /// One query's prepared answer with its log line.
    std::string query(std::size_t which);
    /// One reader's card: the lock that a process holds for its whole read,
    /// the CCCDReader it reads with, and what the read is doing.
    struct ReaderSlot;
    ReaderSlot& slot(const std::string& readerName);
    /// The listed readers (no card lock); throws as CCCDReader::getReaders.
    std::vector<ReaderEntry> listReaders();
    /// Step of process() that reads and judges the card; fills `answer`.
    /// `stored` gets the generation of the result it stores.
    void readAndJudge(const std::string& readerName, std::optional<int> number,
                      const std::exception_ptr& listError, ReaderSlot* slot,
                      const nlohmann::json& cccdNumber, int retry,
                      const std::optional<Bytes>& challenge, nlohmann::ordered_json& answer,
                      std::optional<std::uint64_t>& stored);
    void setLed(LED_RGB_INDEX colour);

    template <typename Read>
    std::string waitForQR(const nlohmann::json& timeout, const std::stop_token& stop, Read read,
                          int errorCode, std::string_view notFound, const char* member);

    /// Publishes one progress event of the read on `readerName`.
    void reportProgress(const std::string& readerName, std::string_view step,
                        const std::string& dg = {}, int percent = 0) const;

    std::string version_;
    const Logger& logger_;
    EventHub* events_ = nullptr;
    bool requireTrustedSigner_ = false;
    // Guards lister_, the CCCDReader that only lists.
    std::mutex listMutex_;
    session::CCCDReader lister_;
    // Guards the map and readSettings_; a slot, once made for a listed
    // reader, stays.
    std::mutex slotsMutex_;
    // What each reader's reading sequence is set up with when its slot is
    // made; set at start-up, before the first request.
    struct ReadSettings {
        bool extendedLength = false;
        std::shared_ptr<const security::TrustStore> trust;
    } readSettings_;
    std::map<std::string, std::unique_ptr<ReaderSlot>, std::less<>> slots_;
    // Held across each multi-command box sequence (a power switch with its
    // LED command, one trigger-and-read cycle of a QR wait) so that other
    // requests' commands do not interleave with it.
    std::mutex boxMutex_;
    COMCommand comCmd_;
    // Counts the cancel() calls: a QR wait ends when it changes.
    std::atomic<std::uint64_t> qrCancels_{0};
    // Lock order: a reader's lock before boxMutex_; listMutex_, slotsMutex_
    // and resultMutex_ are held only briefly and never around another lock.
    mutable std::mutex resultMutex_;
    std::shared_ptr<const Stored> result_;
    std::uint64_t generation_ = 0;  // of result_
    // Ends each stored result when the configuration asks; made at start-up.
    std::unique_ptr<ResultExpiry> expiry_;
};

}  // namespace kaveli::service
