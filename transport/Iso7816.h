#pragma once
// ISO/IEC 7816-4 command layer: the one channel to the card.

#include <cstdint>
#include <memory>
#include <string>

#include "transport/Bytes.h"
#include "transport/CardException.h"
#include "transport/ProtectionLayer.h"
#include "transport/Reader.h"
#include "transport/TraceLogger.h"

namespace kaveli {

/// A status other than 90 00: message, SW1, SW2. what() is the parenthesised
/// form, e.g. ('Security status not satisfied', 105, 130).
class Iso7816Exception : public CardException {
  public:
    Iso7816Exception(std::string message, int sw1, int sw2, Bytes data = {});
    const std::string& message() const { return message_; }
    int sw1() const { return sw1_; }
    int sw2() const { return sw2_; }
    /// The data that came with the status (a warning such as 62 82 may carry some).
    const Bytes& data() const { return data_; }

  private:
    std::string message_;
    int sw1_;
    int sw2_;
    Bytes data_;
};

/// The ISO 7816-4 message of a status word, "Unknown error" when unlisted.
std::string statusMessage(int sw1, int sw2);

/// Builds the commands the system needs, sends them through the connected
/// driver (not owned), applies secure messaging when a layer is installed and
/// turns every status but 90 00 into Iso7816Exception. One command per call,
/// never a retry. Trace source "ISO7816".
class Iso7816 : public TraceLogger {
  public:
    explicit Iso7816(Reader& reader);

    /// Sends one command; returns the response data on 90 00.
    Bytes transmit(const CommandAPDU& command, const std::string& logMsg = "");
    /// Installs a protect/unprotect layer; an empty pointer removes it.
    void setCiphering(std::shared_ptr<ProtectionLayer> layer = nullptr);
    /// The installed layer, empty in the plain state.
    const std::shared_ptr<ProtectionLayer>& getCiphering() const { return ciphering_; }

    Bytes selectFile(const std::string& p1, const std::string& p2, const std::string& file = "",
                     const std::string& cla = "00", const std::string& ins = "A4");
    /// READ BINARY at a 16-bit offset (P1 P2) for `length` bytes: 0 or 256
    /// is Le 00; above 256 (up to 65536) an extended Le.
    Bytes readBinary(unsigned offset, unsigned length);
    /// READ BINARY with odd INS (B1) on the current file: the offset goes in
    /// a data object 54, so it may pass 32767. Returns the data of the
    /// answer's DO'53'. `length` is the Le, as for readBinary (it includes
    /// the DO'53' tag and length).
    Bytes readBinaryOdd(unsigned offset, unsigned length);
    Bytes updateBinary(unsigned offset, ByteSpan data, const std::string& cla = "00",
                       const std::string& ins = "D6");
    Bytes getChallenge();
    Bytes internalAuthentication(ByteSpan rndIfd);
    /// Drops the layer and reconnects the driver to its own reader (closing
    /// the old connection only when one is open).
    void reset();

    Reader& reader() { return reader_; }

  private:
    Reader& reader_;
    std::shared_ptr<ProtectionLayer> ciphering_;
};

}  // namespace kaveli
