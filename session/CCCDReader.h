#pragma once
// CCCDReader: the façade's way to the card readers (the reader side; the
// reading sequence builds on it).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "security/TrustStore.h"
#include "session/CCCDRecords.h"
#include "session/ReadProgress.h"

#include "transport/CardException.h"
#include "transport/Reader.h"

namespace kaveli {
class ReaderManager;
}

namespace kaveli::session {

/// The error of CCCDReader; carries one message text.
class ReaderCheckException : public CardException {
  public:
    using CardException::CardException;
};

/// Waits the given number of seconds; tests replace it to count the pauses.
using Sleeper = std::function<void(double seconds)>;

/// The two box calls the reading sequence may make before each attempt.
class DeviceChannel {
  public:
    virtual ~DeviceChannel() = default;
    virtual void power_qr(int state) = 0;
    virtual void led_control(int state, int second) = 0;
};

/// Not thread-safe: its owner (the façade) uses it from one request at a time.
class CCCDReader {
  public:
    /// Takes the process's reader manager; no readers listed, none connected.
    CCCDReader();
    ~CCCDReader();
    CCCDReader(const CCCDReader&) = delete;
    CCCDReader& operator=(const CCCDReader&) = delete;

    /// Lists the "Kaveli S" readers into lReaders(); throws
    /// ReaderCheckException "Reader not found" when there is none. Errors of
    /// the PC/SC layer (e.g. no daemon) pass through.
    void getReaders();

    /// True when a card answering the eMRTD selection lies on reader
    /// `readerNum`; any error yields false.
    bool isCardAvailable(int readerNum);

    /// Waits up to `timeout` seconds for a card on reader `readerNum`. On
    /// success keeps the connected driver as reader() and returns it; on a
    /// time-out or any other error returns nullptr and keeps reader() as it was.
    Reader* autoDetect(int readerNum, double timeout = 15);

    /// Reads the card on reader() end to end (PACE with the card number's last
    /// six digits, EF.COM, Chip Authentication when DG14 is listed, every listed
    /// data group but DG3/DG4, Passive Authentication, DG2 face, DG13 personal
    /// data) and returns the filled record. A failed attempt is repeated with a
    /// new session up to `retry` times, 1 s apart; the last error is rethrown.
    /// With `challenge` (8 bytes), the chip signs it with its DG15 key after
    /// the data groups (SessionOptions::activeAuthenticationChallenge).
    CCCDFullInfor readCCCD(const std::optional<std::string>& mrzData,
                           const std::optional<std::string>& password,
                           DeviceChannel* comCmd = nullptr, int retry = 2,
                           const std::optional<Bytes>& challenge = std::nullopt);

    /// Replaces the waits of readCCCD (the pauses between data groups and
    /// attempts); an empty function restores real waiting.
    void setSleep(Sleeper sleep) { sleep_ = std::move(sleep); }
    /// Lets readCCCD use extended length where chip and reader take it (off by default).
    void setExtendedLength(bool on) { extendedLength_ = on; }
    /// CSCAs to chain-check each card's Document Signer against; none (the
    /// default) leaves the check and its result member out.
    void setTrustStore(std::shared_ptr<const security::TrustStore> trust) {
        trust_ = std::move(trust);
    }
    const security::TrustStore* trustStore() const { return trust_.get(); }
    /// Hears the steps of every readCCCD (none by default).
    void setProgress(ProgressListener progress) { progress_ = std::move(progress); }

    const std::vector<ReaderEntry>& lReaders() const { return lReaders_; }
    bool readerFound() const { return reader_found_; }
    /// The driver of the last successful autoDetect; nullptr before it.
    Reader* reader() const { return reader_.get(); }

  private:
    ReaderManager& r_;
    std::vector<ReaderEntry> lReaders_;
    bool reader_found_ = false;
    std::unique_ptr<Reader> reader_;
    Sleeper sleep_;
    bool extendedLength_ = false;
    std::shared_ptr<const security::TrustStore> trust_;
    ProgressListener progress_;
};

}  // namespace kaveli::session
