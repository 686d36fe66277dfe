#pragma once
// CCCDReader: the façade's way to the card readers (the reader side; the
// reading sequence builds on it).

#include <memory>
#include <vector>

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

    const std::vector<ReaderEntry>& lReaders() const { return lReaders_; }
    bool readerFound() const { return reader_found_; }
    /// The driver of the last successful autoDetect; nullptr before it.
    Reader* reader() const { return reader_.get(); }

  private:
    ReaderManager& r_;
    std::vector<ReaderEntry> lReaders_;
    bool reader_found_ = false;
    std::unique_ptr<Reader> reader_;
};

}  // namespace kaveli::session
