#pragma once
// The PC/SC reader driver and the seam through which it reaches PC/SC.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/Bytes.h"
#include "transport/CardException.h"
#include "transport/Reader.h"
#include "transport/apduWrapper.h"

namespace kaveli {

/// A PC/SC failure while listing readers or opening a card connection, other
/// than "no card". Deliberately not a ReaderException: callers treat it as
/// "no card present" rather than as a reader fault.
class PcscError : public CardException {
  public:
    PcscError(const std::string& message, long code) : CardException(message), code_(code) {}
    /// The PC/SC status code (a SCARD_E_* / SCARD_W_* value).
    long code() const { return code_; }

  private:
    long code_;
};

/// The few PC/SC operations a driver needs, one context and at most one card
/// connection per object. The system implementation talks to pcsc-lite; tests
/// substitute a scripted one.
class PcscBackend {
  public:
    virtual ~PcscBackend() = default;
    /// The names of all readers, in the order PC/SC lists them. Throws PcscError.
    virtual std::vector<std::string> listReaders() = 0;
    /// Opens a card connection on the named reader, dropping any earlier one.
    /// A card left unpowered by another application is powered up (cold reset).
    /// False when PC/SC reports that no card is present; other failures throw PcscError.
    virtual bool connect(const std::string& readerName) = 0;
    /// Sends raw command bytes; returns the answer with SW1 SW2 at its end.
    /// Failures throw ReaderException with the PC/SC error text.
    virtual Bytes transmit(ByteSpan command) = 0;
    /// Closes the card connection, resetting the card; with none open it
    /// throws ReaderException.
    virtual void disconnect() = 0;
    /// Resets the card on the open connection and keeps it (SCardReconnect
    /// with SCARD_RESET_CARD). False when the connection can no longer reach
    /// the card (it left, the reader went): it is then closed, and the caller
    /// connects afresh.
    virtual bool reset() { return false; }
    /// Whether a card connection is open.
    virtual bool isConnected() const = 0;
    /// SCardBeginTransaction on the open connection: other applications'
    /// commands wait until endTransaction(). Throws ReaderException (e.g. the
    /// card was reset by another application after a command of ours; a reset
    /// before any is taken note of and the transaction begun).
    virtual void beginTransaction() {}
    /// SCardEndTransaction, leaving the card as it is; errors are ignored.
    virtual void endTransaction() noexcept {}
    /// The ATR of the connected card (SCardStatus); empty when unknown.
    virtual Bytes atr() { return {}; }
    /// The reader's largest APDU (SCARD_ATTR_MAXINPUT); no value when unknown.
    virtual std::optional<std::size_t> maxApduSize() { return std::nullopt; }
    /// Whether a card lies on the named reader, from the reader's state alone
    /// (SCardGetStatusChange): nothing is sent to the card and no connection
    /// is opened. No value when the state cannot be read.
    std::optional<bool> cardPresent(const std::string& readerName) {
        const auto state = cardState(readerName);
        if (!state) return std::nullopt;
        return state->present;
    }
    /// The reader's state as cardPresent() reads it, with the reader's count
    /// of card events (the upper word of the PC/SC event state): it changes
    /// whenever a card is laid down or lifted, and never with a connection or
    /// a reset, so a card swapped between two looks shows.
    struct CardState {
        bool present = false;
        std::uint32_t events = 0;
    };
    virtual std::optional<CardState> cardState(const std::string& /*readerName*/) {
        return std::nullopt;
    }
};

/// Reaches pcsc-lite. When no PC/SC context can be established it throws
/// ReaderException with the platform's text (see pcscUnavailableText()).
std::unique_ptr<PcscBackend> makeSystemPcscBackend();

/// The text of the error thrown when the PC/SC layer cannot be reached on this platform.
std::string pcscUnavailableText();

/// The only readers the system sees are those whose PC/SC name contains this.
inline constexpr const char* KAVELI_READER_NAME = "Kaveli S";
/// Whether a PC/SC reader name is one of the box's readers.
inline bool isKaveliReader(std::string_view name) {
    return name.find(KAVELI_READER_NAME) != std::string_view::npos;
}

/// Driver for a PC/SC reader. Lists only readers whose name contains
/// "Kaveli S"; a reader number is an index into that list, read afresh at
/// each connect. Status words are passed through uninterpreted.
class PcscReader : public Reader {
  public:
    /// Reaches the system PC/SC layer (ReaderException with the platform text
    /// when it cannot be reached).
    PcscReader();
    /// Uses the given backend (tests).
    explicit PcscReader(std::unique_ptr<PcscBackend> backend);
    ~PcscReader() override;

    bool connect(const ReaderNum& readerNum) override;
    ResponseAPDU transmit(const CommandAPDU& apdu) override;
    ResponseAPDU transmit(const apduWrapper& apdu);
    void disconnect() override;
    std::vector<ReaderEntry> getReaderList() override;
    bool isConnected() const override;
    /// Resets the card of the last connect: on the open connection when it
    /// still reaches the card, else by a new connection to that reader, found
    /// by its name wherever it now stands in the list. ReaderException when
    /// that reader is gone (never another reader in its place).
    bool reconnect() override;
    void beginTransaction() override;
    void endTransaction() noexcept override;
    Bytes atr() override;
    std::optional<std::size_t> maxApduSize() override;

  protected:
    /// Sends a hex list on the card connection, tracing `traceLine` and the response.
    ResponseAPDU exchange(const HexList& command, const std::string& traceLine);

  private:
    /// Closes the card connection if one is open; never throws.
    void dropConnection();

    std::unique_ptr<PcscBackend> backend_;
};

}  // namespace kaveli
