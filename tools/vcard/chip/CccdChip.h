#pragma once
// The chip of a virtual CCCD: answers the APDUs of an eMRTD reader as a
// real card does (ICAO Doc 9303-10/11, BSI TR-03110): EF.CardAccess in the
// clear, PACE-GM on brainpoolP256r1, AES secure messaging, Chip
// Authentication, Active Authentication, and a set of fault switches.
// Written on OpenSSL primitives only; it shares no code with the terminal.

#include "tools/vcard/CardHandler.h"
#include "tools/vcard/chip/CardImage.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace kaveli::vcard {

struct ChipFaults {
    /// EF.CardAccess READ BINARY answered with its bytes and 62 82.
    bool cardAccessEndOfFile = false;
    /// Chip Authentication's General Authenticate answered with something other than 7C 00.
    bool caWrongAnswer = false;
    /// 6A 82 on the SELECT of the eMRTD application.
    bool notEmrtd = false;
    /// The card leaves the field after this many commands: it answers no more.
    std::optional<unsigned> removeAfterCommands;
    /// The card is lifted after this many commands (once): it answers none
    /// until laid back, and comes back with a fresh session (see lifted()).
    std::optional<unsigned> liftAfterCommands;
    /// Under secure messaging, a READ BINARY whose protected answer would not
    /// fit a short answer is refused with 67 00 (instead of answering less).
    bool leStrict = false;
    /// Extended Lc and Le are taken (and announced in the ATR and EF.ATR/INFO).
    bool extendedLength = false;
    /// A chip that does not know the password: PACE answers with the terminal's
    /// own mapping key, ephemeral key and token.
    bool reflect = false;
};

/// Values a known-answer test fixes in place of the chip's random draws.
struct PaceOverrides {
    crypto::Bytes nonce;         // s, 16 bytes
    crypto::Bytes mappingKey;    // chip's mapping private key
    crypto::Bytes agreementKey;  // chip's ephemeral agreement private key
};

class CccdChip : public CardHandler {
  public:
    CccdChip(CardImage card, ChipFaults faults = {});
    ~CccdChip() override;
    CccdChip(const CccdChip&) = delete;
    CccdChip& operator=(const CccdChip&) = delete;

    Bytes atr() override;
    Bytes apdu(const Bytes& raw) override;
    void powerOff() override;
    void powerOn() override;
    void reset() override;

    /// Accept PACE with password reference 01 and these password bytes (an MRZ-derived π).
    void acceptMrzPassword(crypto::Bytes password);
    void overridePace(PaceOverrides values);
    /// True once the card-removal fault has fired.
    bool removed() const { return removed_; }
    /// True once, right after the command at which the card is lifted; the
    /// caller takes it off the reader for a while, then lays it back.
    bool takeLifted() {
        const bool now = lifted_;
        lifted_ = false;
        return now;
    }
    /// True while secure messaging is established.
    bool secureMessagingActive() const;
    const CardImage& card() const { return card_; }

  private:
    struct Session;
    struct Apdu;
    Bytes handle(const Bytes& raw);
    std::optional<Apdu> unwrapCommand(const Apdu& command);
    Bytes wrapResponse(const Bytes& answer, bool oddIns);
    Bytes process(const Apdu& command, bool protectedCommand);
    Bytes select(const Apdu& c);
    Bytes readBinary(const Apdu& c, bool protectedCommand);
    Bytes readBinaryOdd(const Apdu& c, bool protectedCommand);
    /// The file to read (current, or selected by SFI in `sfiByte`), or a status.
    std::variant<std::uint16_t, Bytes> fileToRead(std::optional<std::uint8_t> sfi,
                                                  bool protectedCommand);
    std::size_t readableCount(std::size_t available, std::optional<std::size_t> le,
                              bool protectedCommand, bool& refused) const;
    Bytes manageSecurityEnvironment(const Apdu& c, bool protectedCommand);
    Bytes generalAuthenticate(const Apdu& c, bool protectedCommand);
    Bytes paceStep(const Bytes& dynamicData);
    Bytes paceStepDh(const Bytes& dynamicData);
    /// PACE's first answer: the nonce s encrypted with K_pi.
    Bytes encryptedNonce();
    /// PACE's last answer: the terminal's token checked, the chip's token
    /// (public keys under `keyTag`) and `extra` data objects; SM starts.
    Bytes mutualAuthentication(const Bytes& terminalToken, std::uint32_t keyTag,
                               const Bytes& extra);
    Bytes chipAuthentication(const Bytes& dynamicData);
    /// The Chip Authentication secret with the terminal's key; the keys take
    /// over after the answer. False for a key not of the group.
    bool agreeChipAuthenticationKeys(const Bytes& terminalKey);
    Bytes internalAuthenticate(const Apdu& c, bool protectedCommand);
    void dropSession();

    CardImage card_;
    ChipFaults faults_;
    std::optional<crypto::Bytes> mrzPassword_;
    std::optional<PaceOverrides> overrides_;
    std::unique_ptr<Session> session_;
    unsigned commandCount_ = 0;
    bool removed_ = false;
    bool lifted_ = false;
};

/// The chip's answer to INTERNAL AUTHENTICATE on `challenge` with its Active
/// Authentication key: ISO/IEC 9796-2 scheme 1 (SHA-1, trailer BC) for an
/// RSA key, a plain ECDSA signature with SHA-256 for an EC key.
Bytes activeAuthenticationSignature(EVP_PKEY* key, const Bytes& challenge);

}  // namespace kaveli::vcard
