#pragma once
// Reader driver base and the reader errors.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "transport/Bytes.h"
#include "transport/CardException.h"
#include "transport/CommandAPDU.h"
#include "transport/ResponseAPDU.h"
#include "transport/TraceLogger.h"

namespace kaveli {

/// A reader error (PC/SC failure, invalid reader number, ACR122 status...).
class ReaderException : public CardException {
  public:
    using CardException::CardException;
};

/// No card answered within the wait; the message is always "Time-out".
class TimeOutException : public CardException {
  public:
    TimeOutException() : CardException("Time-out") {}
};

/// A reader as the platform lists it.
struct ReaderEntry {
    std::string name;
};

/// What a driver connects to: an index into its reader list, or (for the dump
/// reader) a directory path.
using ReaderNum = std::variant<int, std::string>;

/// Driver base: connect, transmit, disconnect, list. Trace source "READER".
/// Status words are never interpreted by a driver.
class Reader : public TraceLogger {
  public:
    Reader() : TraceLogger("READER") {}
    ~Reader() override = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    /// True when a card connection was opened, false when no card is present.
    virtual bool connect(const ReaderNum& readerNum);
    virtual ResponseAPDU transmit(const CommandAPDU& apdu);
    /// Closes the card connection; with none open it throws ReaderException.
    virtual void disconnect();
    virtual std::vector<ReaderEntry> getReaderList();

    /// Whether a card connection is open. Drivers that cannot tell say true,
    /// so that reconnect() closes before it connects.
    virtual bool isConnected() const { return true; }
    /// Closes the card connection if one is open and connects again to the
    /// same reader; true when a card connection was opened. A card lifted
    /// from the reader leaves the driver unconnected, and a later reconnect
    /// still works once the card is back.
    virtual bool reconnect();
    /// Keeps other applications off the card until endTransaction(), so that
    /// no foreign command lands inside a secure-messaging session. The base
    /// drivers hold the card alone anyway: nothing to do.
    virtual void beginTransaction() {}
    /// Ends the transaction; never throws (the card may be gone).
    virtual void endTransaction() noexcept {}
    /// The card's answer to reset; empty when the driver cannot tell.
    virtual Bytes atr() { return {}; }
    /// The largest command or answer the reader carries, in bytes; no value
    /// when it does not say.
    virtual std::optional<std::size_t> maxApduSize() { return std::nullopt; }

    /// The number (or path) of the last connect; no value before it.
    const std::optional<ReaderNum>& readerNum() const { return readerNum_; }
    const std::string& readerName() const { return readerName_; }

  protected:
    std::optional<ReaderNum> readerNum_;
    std::string readerName_;
};

}  // namespace kaveli
