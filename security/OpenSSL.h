#pragma once
// Certificate and signature toolkit: in-process CMS, X.509 and RSA work on
// libcrypto, and test-PKI operations that run the `openssl` program.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/Bytes.h"
#include "transport/CardException.h"
#include "transport/ProcessRunner.h"
#include "transport/TraceLogger.h"

namespace kaveli::security {

/// Error kind of the toolkit; carries the library's or the tool's message.
class OpenSSLException : public CardException {
  public:
    using CardException::CardException;
};

/// A subject for "-subj", e.g. "/C=VN/O=Kaveli/CN=CSCA".
class DistinguishedName {
  public:
    explicit DistinguishedName(std::string subject) : subject_(std::move(subject)) {}
    const std::string& getSubject() const { return subject_; }

  private:
    std::string subject_;
};

/// The certificate encodings tried, in order, when a CSCA file is hashed.
inline constexpr std::array<std::string_view, 2> CertFormat{"PEM", "DER"};

/// One toolkit per document session. Trace source "OPENSSL".
class OpenSSL : public TraceLogger {
  public:
    /// `config`: configuration file for the tool's req and ca commands (none
    /// when empty). `location`: the program started for tool operations.
    /// `signTool`: the external SOD signing program used by signData.
    explicit OpenSSL(std::string config = "", std::string location = "openssl",
                     std::string signTool = "");

    const std::string& config() const { return config_; }
    const std::string& location() const { return location_; }
    void setLocation(std::string location) { location_ = std::move(location); }
    const std::string& signTool() const { return signTool_; }
    void setSignTool(std::string signTool) { signTool_ = std::move(signTool); }

    // --- in-process operations ---

    /// The eContent of a DER CMS SignedData, after its signature verified
    /// against the signer certificate it carries (the chain is not checked).
    Bytes getPkcs7SignatureContent(ByteSpan p7b) const;
    /// The first certificate of the SignedData as PEM; no value when none.
    std::optional<std::string> retrievePkcs7Certificate(ByteSpan derFile) const;
    /// The certificate that signed: the one of the SignedData's certificates
    /// that its SignerInfo's sid names, as PEM; no value when none matches.
    /// A SignedData with other than one SignerInfo throws.
    std::optional<std::string> retrieveSignerCertificate(ByteSpan derFile) const;
    /// X.509 chain check of a PEM certificate against a hashed CSCA directory.
    /// False on any verification failure; a text that is not PEM throws.
    bool verifyX509Certificate(const std::string& certif, const std::string& trustedCertif) const;
    /// A DER SubjectPublicKeyInfo as PEM.
    std::string retrieveRsaPubKey(ByteSpan derFile) const;
    /// Raw RSA public operation (no padding) of `signature` under the DER key;
    /// the result has the modulus length.
    Bytes retrieveSignedData(ByteSpan pubK, ByteSpan signature) const;

    // --- tool operations (each in a private temporary directory) ---

    Bytes genRSAprKey(int size) const;
    Bytes genRootX509(
        ByteSpan cscaKey, std::optional<int> validity = std::nullopt,
        const std::optional<DistinguishedName>& distinguishedName = std::nullopt) const;
    Bytes genX509Req(ByteSpan dsKey, const std::optional<DistinguishedName>& distinguishedName =
                                         std::nullopt) const;
    Bytes signX509Req(ByteSpan csr, ByteSpan csca, ByteSpan cscaKey,
                      std::optional<int> validity = std::nullopt) const;
    Bytes genCRL(ByteSpan csca, ByteSpan cscaKey) const;
    Bytes revokeX509(ByteSpan cert, ByteSpan csca, ByteSpan cscaKey) const;
    /// PKCS#12 of a certificate and its key; the pass phrase reaches the tool
    /// through the child's environment, never its command line or the trace.
    Bytes toPKCS12(ByteSpan certif, ByteSpan prK, const std::string& pwd) const;
    Bytes x509ToDER(ByteSpan certif) const;
    Bytes prRSAToDERPb(ByteSpan prKey) const;
    Bytes RSAKeyToText(ByteSpan key) const;
    Bytes crlToDER(ByteSpan crl) const;
    Bytes printCrl(ByteSpan crl) const;
    /// The tool's version text, or no value when it cannot be run or fails.
    std::optional<std::string> _isOpenSSL() const;
    /// Signs an LDS Security Object with the external signing tool.
    Bytes signData(ByteSpan sodContent, ByteSpan ds, ByteSpan dsKey,
                   const std::string& passPhrase) const;

    /// Runs `program` with `args` in `workDir`; `secrets` are replaced by
    /// asterisks in the trace. Fails when the tool fails (see .cpp).
    Bytes _execute(const std::string& program, const std::vector<std::string>& args, bool empty,
                   const std::filesystem::path& workDir,
                   const std::vector<std::string>& secrets = {},
                   const std::vector<EnvEntry>& extraEnv = {}) const;

  private:
    Bytes runTool(std::vector<std::string> args, bool empty, const PrivateTempDir& dir,
                  const std::vector<EnvEntry>& extraEnv = {}) const;
    void addConfig(std::vector<std::string>& args) const;

    std::string config_;
    std::string location_;
    std::string signTool_;
};

/// The directory of country signing certificates.
class CAManager {
  public:
    explicit CAManager(std::string dir) : dir_(std::move(dir)) {}
    const std::string& dir() const { return dir_; }
    /// Writes, for every "*.cer" of the directory (PEM or DER), a PEM copy
    /// named by the certificate's subject-name hash and ".0" (the
    /// hashed-directory layout); distinct certificates sharing a hash take
    /// ".1", ".2", ... so that every CSCA generation is found.
    void toHashes() const;

  private:
    std::string dir_;
};

}  // namespace kaveli::security
