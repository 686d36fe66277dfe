#pragma once
// Basic Access Control (ICAO Doc 9303 Part 11, section 4.3): document basic
// access keys from the MRZ, GET CHALLENGE, EXTERNAL AUTHENTICATE, and the
// session keys and starting SSC for secure messaging in mode "BAC".

#include <optional>

#include "access/MRZ.h"
#include "access/SecretBytes.h"
#include "transport/Bytes.h"
#include "transport/CardException.h"
#include "transport/Iso7816.h"
#include "transport/TraceLogger.h"

namespace kaveli::access {

/// Errors of BAC; what() is the message.
class BACException : public CardException {
  public:
    using CardException::CardException;
};

/// The result of BAC: KSenc, KSmac (16 bytes each) and the 8-byte SSC.
struct BacSessionKeys {
    SecretBytes ksEnc;
    SecretBytes ksMac;
    Bytes ssc;
};

/// Key pair (Kenc, Kmac).
struct BacKeys {
    SecretBytes kEnc;
    SecretBytes kMac;
};

/// Trace source "BAC": the exchanged values only (RND.ICC, RND.IFD, EIFD,
/// MIFD, the command data, the SSC); never the MRZ, Kseed, KIFD, KICC or a key.
class BAC : public TraceLogger {
  public:
    /// Key-derivation counters.
    static const Bytes KENC;  // 00 00 00 01
    static const Bytes KMAC;  // 00 00 00 02

    explicit BAC(Iso7816& iso7816);

    /// The whole protocol from an MRZ (checked first when it was not).
    BacSessionKeys authenticationAndEstablishmentOfSessionKeys(MRZ& mrz);
    /// The same with the document basic access keys given directly.
    BacSessionKeys authenticationAndEstablishmentOfSessionKeys_IDCard(ByteSpan kenc, ByteSpan kmac);

    BacKeys derivationOfDocumentBasicAccesKeys(MRZ& mrz);
    BacKeys derivationOfDocumentBasicAccesKeys_IDCard(ByteSpan kenc, ByteSpan kmac);
    /// Document number, date of birth, date of expiry, each with its check
    /// digit, as ASCII bytes (a secret: it derives the keys).
    static SecretBytes mrz_information(MRZ& mrz);
    /// A 16-byte parity-adjusted two-key 3DES key from a 16-byte seed and one
    /// of the two counters; another counter throws "Bad parameter (c=0 or c=1)".
    static Bytes keyDerivation(ByteSpan kseed, ByteSpan c);
    /// Every byte given odd parity in its lowest bit.
    static Bytes DESParity(ByteSpan bytes);

    /// The 40-byte EXTERNAL AUTHENTICATE data EIFD | MIFD; RND.IFD and KIFD
    /// are drawn from the random source unless given.
    Bytes authentication(ByteSpan rnd_icc, std::optional<Bytes> rnd_ifd = std::nullopt,
                         std::optional<Bytes> kifd = std::nullopt);
    /// Verifies the chip's 40-byte answer and derives (KSenc, KSmac, SSC).
    BacSessionKeys sessionKeys(ByteSpan data);

  private:
    BacSessionKeys run();

    Iso7816& iso7816_;
    SecretBytes kEnc_;
    SecretBytes kMac_;
    Bytes rndIcc_;
    Bytes rndIfd_;
    SecretBytes kIfd_;
};

}  // namespace kaveli::access
