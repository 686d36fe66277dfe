#pragma once
// Certificate and signature toolkit: CMS, X.509 and RSA work on libcrypto,
// in process. It starts no program and issues no certificate.

#include <optional>
#include <string>

#include "transport/Bytes.h"
#include "transport/CardException.h"
#include "transport/TraceLogger.h"

namespace kaveli::security {

/// Error kind of the toolkit; carries libcrypto's message.
class OpenSSLException : public CardException {
  public:
    using CardException::CardException;
};

/// One toolkit per document session. Trace source "OPENSSL".
class OpenSSL : public TraceLogger {
  public:
    OpenSSL() : TraceLogger("OPENSSL") {}

    /// The eContent of a DER CMS SignedData, after its signature verified
    /// against the signer certificate it carries (the chain is not checked).
    Bytes getPkcs7SignatureContent(ByteSpan p7b) const;
    /// The first certificate of the SignedData as PEM; no value when none.
    std::optional<std::string> retrievePkcs7Certificate(ByteSpan derFile) const;
    /// The certificate that signed: the one of the SignedData's certificates
    /// that its SignerInfo's sid names, as PEM; no value when none matches.
    /// A SignedData with other than one SignerInfo throws.
    std::optional<std::string> retrieveSignerCertificate(ByteSpan derFile) const;
    /// X.509 chain check of a PEM certificate against the CSCA certificates
    /// of a directory, loaded into a TrustStore (every file, whatever its
    /// name; files that hold no CA certificate are traced and skipped). False
    /// on any failure of the directory or the verification; a text that is
    /// not PEM throws.
    bool verifyX509Certificate(const std::string& certif, const std::string& trustedCertif) const;
    /// A DER SubjectPublicKeyInfo as PEM.
    std::string retrieveRsaPubKey(ByteSpan derFile) const;
    /// Raw RSA public operation (no padding) of `signature` under the DER key;
    /// the result has the modulus length.
    Bytes retrieveSignedData(ByteSpan pubK, ByteSpan signature) const;
};

/// The directory of country signing certificates (DER or PEM files, any
/// names); verifyX509Certificate reads it at each check.
class CAManager {
  public:
    explicit CAManager(std::string dir) : dir_(std::move(dir)) {}
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
};

}  // namespace kaveli::security
