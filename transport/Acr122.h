#pragma once
// Driver for the ACR122 reader, whose PN532 controller is reached through
// the reader's pseudo-APDUs (ACS ACR122U API, NXP PN532 user manual).

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "transport/PcscReader.h"

namespace kaveli {

/// Wraps every command in a PN532 InDataExchange (or another PN532 command)
/// inside the DirectTransmit pseudo-APDU, fetches the answer with GetResponse,
/// checks the reader status against `Errors` and strips the PN532 header.
class Acr122 : public PcscReader {
  public:
    /// Tables of the PN532 pseudo-APDU bytes, by entry name.
    using Table = std::map<std::string, HexList>;
    static const Table Control;
    static const Table Polling;
    static const Table Speed;
    static const Table Pseudo_APDU;
    static const Table PN532_Cmd;
    /// Reader status texts: SW1 -> (SW2 -> text); SW2 key -1 stands for every SW2.
    static const std::map<int, std::map<int, std::string>> Errors;

    Acr122() = default;
    explicit Acr122(std::unique_ptr<PcscBackend> backend) : PcscReader(std::move(backend)) {}

    /// Connects as PcscReader, then configures the PN532 (antenna off/on,
    /// timer reset, ISO 14443A polling, 424 kbps).
    bool connect(const ReaderNum& readerNum) override;
    ResponseAPDU transmit(const CommandAPDU& apdu) override;
    ResponseAPDU transmit(const CommandAPDU& apdu, const std::string& pn532Cmd);
    ResponseAPDU transmit(const apduWrapper& apdu, const std::string& pn532Cmd = "InDataExchange");

    /// The reader's text for a status, or no value when `Errors` has none.
    static std::optional<std::string> errorText(int sw1, int sw2);

  private:
    ResponseAPDU wrappedTransmit(const HexList& apdu, const std::string& pn532Cmd);
};

}  // namespace kaveli
