#pragma once
// Active Authentication (ICAO Doc 9303 Part 11, 6.1): the chip signs a fresh
// challenge with its DG15 key; the signature is opened with the public key
// and checked as ISO/IEC 9796-2 scheme 1 (partial message recovery).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "lds/DataGroup.h"
#include "security/OpenSSL.h"
#include "transport/Bytes.h"
#include "transport/CardException.h"
#include "transport/Iso7816.h"
#include "transport/TraceLogger.h"

namespace kaveli::security {

/// Error kind of Active Authentication. The two-part form carries a text and
/// the error caught underneath; what() joins them.
class ActiveAuthenticationException : public CardException {
  public:
    explicit ActiveAuthenticationException(const std::string& message)
        : CardException(message), message_(message) {}
    ActiveAuthenticationException(const std::string& message, const std::string& cause)
        : CardException(message + cause), message_(message), cause_(cause) {}
    const std::string& message() const { return message_; }
    const std::optional<std::string>& cause() const { return cause_; }

  private:
    std::string message_;
    std::optional<std::string> cause_;
};

/// The length of the challenge RND.IFD that INTERNAL AUTHENTICATE signs.
inline constexpr std::size_t AA_CHALLENGE_LENGTH = 8;

/// Trace source "AA". Keeps the values of its last run for inspection.
class ActiveAuthentication : public TraceLogger {
  public:
    explicit ActiveAuthentication(Iso7816& iso7816, std::shared_ptr<OpenSSL> openssl = nullptr);
    /// Without a chip: only checkSignature runs (executeAA throws).
    explicit ActiveAuthentication(std::shared_ptr<OpenSSL> openssl = nullptr);

    /// Challenges the chip and checks its signature with the DG15 key
    /// (checkSignature): true when it verifies, false when it does not. The
    /// challenge is drawn at random unless `challenge` gives it (8 bytes: a
    /// verifier's own, so that it knows the signature is fresh).
    bool executeAA(const lds::DataGroup& dg15,
                   const std::optional<std::string>& signatureAlgorithm = std::nullopt,
                   const std::optional<Bytes>& challenge = std::nullopt);
    /// Checks the chip's `signature` of `challenge` with the DG15 key, as
    /// executeAA does after INTERNAL AUTHENTICATE; the values of the check
    /// are kept as those of a run. RSA: ISO/IEC 9796-2 scheme 1 with the
    /// trailer BC (SHA-1) or CC and the hash it names. ECDSA: a plain r | s
    /// signature (BSI TR-03111) over the challenge with the hash of
    /// `signatureAlgorithm`, the OID of DG14's ActiveAuthenticationInfo,
    /// which an ECDSA key needs. Throws on a key, trailer or algorithm it
    /// cannot use.
    bool checkSignature(const lds::DataGroup& dg15, ByteSpan challenge, ByteSpan signature,
                        const std::optional<std::string>& signatureAlgorithm = std::nullopt);
    /// True when the DG15 key is an EC key, whose signature algorithm DG14's
    /// ActiveAuthenticationInfo names.
    static bool usesEcdsa(const lds::DataGroup& dg15);
    /// The DG15 key as PEM.
    std::string getPubKey(const lds::DataGroup& dg15) const;
    /// The name of the DG15 key's algorithm, e.g. "RSA (PKCS #1 v1.5)".
    std::string algorithm(const lds::DataGroup& dg15) const;
    /// The decoded SubjectPublicKeyInfo of the last run's DG15; empty before.
    std::string toString() const;

    // Values of the last run.
    const Bytes& RND_IFD() const { return rndIfd_; }
    const Bytes& signature() const { return signature_; }
    const Bytes& F() const { return f_; }
    const Bytes& T() const { return t_; }
    const Bytes& D() const { return d_; }
    const Bytes& M1() const { return m1_; }
    const Bytes& M_() const { return mStar_; }
    const Bytes& D_() const { return dStar_; }
    const std::optional<lds::DataGroupFile>& dg15() const { return dg15_; }

  private:
    static const lds::DataGroup15& asDG15(const lds::DataGroup& dg15);
    bool verifyRsa(const lds::DataGroup15& key);
    bool verifyEcdsa(const lds::DataGroup15& key, const char* hash);

    Iso7816* iso7816_ = nullptr;
    std::shared_ptr<OpenSSL> openssl_;
    Bytes rndIfd_, signature_, f_, t_, d_, m1_, mStar_, dStar_;
    std::optional<lds::DataGroupFile> dg15_;
};

}  // namespace kaveli::security
