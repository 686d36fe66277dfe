#pragma once
// Test-PKI operations that run the `openssl` program (and an external SOD
// signing tool) on files in a private temporary directory: generate keys,
// certificates, requests and revocation lists, export PKCS#12, convert
// formats. Only tests build PKIs this way; the library issues nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "security/OpenSSL.h"
#include "transport/Bytes.h"
#include "transport/ProcessRunner.h"
#include "transport/TraceLogger.h"

namespace kaveli::test {

/// A subject for "-subj", e.g. "/C=VN/O=Kaveli/CN=CSCA".
class DistinguishedName {
  public:
    explicit DistinguishedName(std::string subject) : subject_(std::move(subject)) {}
    const std::string& getSubject() const { return subject_; }

  private:
    std::string subject_;
};

/// Each operation writes its inputs under fixed names in a directory of its
/// own (mode 0700), runs the tool there and removes the directory. Failures
/// are security::OpenSSLException. Trace source "OPENSSL".
class OpenSslTool : public TraceLogger {
  public:
    /// `config`: configuration file for the tool's req and ca commands (none
    /// when empty). `location`: the program started. `signTool`: the
    /// external SOD signing program used by signData.
    explicit OpenSslTool(std::string config = "", std::string location = "openssl",
                         std::string signTool = "");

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

}  // namespace kaveli::test
