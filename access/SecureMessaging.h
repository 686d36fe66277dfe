#pragma once
// ICAO Doc 9303 Part 11 secure messaging: DO'87' (enciphered data), DO'97'
// (expected length), DO'99' (status) and DO'8E' (MAC).
//
//   command:  0C INS P1 P2 Lc [87 L 01 cryptogram] [97 01 Le] 8E 08 MAC 00
//   response: [87 L 01 cryptogram] 99 02 SW1 SW2 8E 08 MAC   90 00
//
// An odd INS (READ BINARY B1) carries BER-TLV data: DO'85' holds its
// cryptogram, without the padding-content indicator. An extended Le (two
// bytes in DO'97') makes the protected command extended too.
//
// Mode "BAC": two-key triple DES, ISO/IEC 9797-1 retail MAC, 8-byte SSC.
// Mode "PACE": AES, AES-CMAC truncated to 8 bytes, 16-byte SSC; the IV is
// the SSC block enciphered under KSenc.

#include <string>

#include "access/SecretBytes.h"
#include "transport/Bytes.h"
#include "transport/CardException.h"
#include "transport/CommandAPDU.h"
#include "transport/ProtectionLayer.h"
#include "transport/ResponseAPDU.h"
#include "transport/TraceLogger.h"

namespace kaveli::access {

/// Errors of secure messaging; what() is the message.
class SecureMessagingException : public CardException {
  public:
    using CardException::CardException;
};

/// ISO/IEC 9797-1 padding method 2 to 8-byte blocks: 80, then 00s.
Bytes pad(ByteSpan data);
/// Removes trailing 00s and the 80 before them; data without that 80 is
/// returned unchanged, trailing zeros included.
Bytes unpad(ByteSpan data);
/// ISO/IEC 9797-1 MAC algorithm 3 (retail MAC) with single DES, 16-byte key;
/// only whole 8-byte blocks of `data` count (callers pad first).
Bytes mac(ByteSpan key, ByteSpan data);

/// Protect/unprotect base under the trace source "SM"; its own operations
/// throw "Should be implemented".
class Ciphering : public TraceLogger, public ProtectionLayer {
  public:
    Ciphering() : TraceLogger("SM") {}
    CommandAPDU protect(const CommandAPDU& command) override;
    ResponseAPDU unprotect(const ResponseAPDU& response) override;
};

/// One secure channel: fixed session keys and a send sequence counter that
/// advances once per protected command and once per verified response.
/// Strictly sequential; not for concurrent use.
class SecureMessaging : public Ciphering {
  public:
    /// `ssc` is the counter's start value, big-endian; shorter values are
    /// widened with leading zeros (so Bytes{} or {0} start at zero). A mode
    /// other than "BAC" or "PACE" is accepted here and refused at first use.
    SecureMessaging(SecretBytes ksEnc, SecretBytes ksMac, Bytes ssc, std::string mode = "BAC");
    /// The same with plain key bytes (known-answer tests); they are moved into
    /// wiped storage.
    SecureMessaging(Bytes ksEnc, Bytes ksMac, Bytes ssc, std::string mode = "BAC");

    CommandAPDU protect(const CommandAPDU& command) override;
    ResponseAPDU unprotect(const ResponseAPDU& response) override;

    std::size_t plainAnswerLimit(std::size_t protectedLimit) const override;

    /// The current counter at its full width (8 or 16 bytes).
    const Bytes& ssc() const { return ssc_; }
    const std::string& mode() const { return mode_; }

  private:
    bool isPace() const;
    void checkMode() const;
    std::size_t blockSize() const { return isPace() ? 16 : 8; }
    void incrementSSC();
    Bytes padBlock(ByteSpan data) const;
    Bytes encipher(ByteSpan data) const;
    Bytes decipher(ByteSpan data) const;
    Bytes computeMac(ByteSpan data) const;

    SecretBytes ksEnc_;
    SecretBytes ksMac_;
    Bytes ssc_;
    std::string mode_;
    // The longest protected answer the last protected command may get back.
    std::size_t answerLimit_ = 256;
};

}  // namespace kaveli::access
