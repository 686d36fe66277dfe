#pragma once
// Passive Authentication (ICAO Doc 9303 Part 11, 5.1): the data groups read
// are hashed and compared with the hashes signed in EF.SOD, and the Document
// Signer certificate is checked against the CSCA directory.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lds/DataGroup.h"
#include "security/OpenSSL.h"
#include "transport/Bytes.h"
#include "transport/CardException.h"
#include "transport/TraceLogger.h"

namespace kaveli::security {

/// Error kind of Passive Authentication.
class PassiveAuthenticationException : public CardException {
  public:
    using CardException::CardException;
};

/// The decoded LDS Security Object.
struct SODContent {
    std::string version;        // "V0" for 0, else its decimal digits
    std::string hashAlgorithm;  // dotted OID of the digest
    /// Data-group number text ("1", "14") to hash, in encoded order.
    std::vector<std::pair<std::string, Bytes>> dataGroupHashValues;

    const Bytes* hashOf(const std::string& number) const;
    /// "version: ...", "hashAlgorithm: ...", "dataGroupHashValues: ", then
    /// per entry "dataGroupNumber: n" and "dataGroupHashValue: HEX"; each line ends with "\n".
    std::string toString() const;
};

/// Result of executePA: data-group name to true (hash matches), false
/// (differs) or no value (the SOD lists no hash for it), in the order given.
using PAResult = std::vector<std::pair<std::string, std::optional<bool>>>;

/// One object per card: the SOD's signed content and its decoded form are
/// fixed by the first call and reused afterwards. Trace source "PA".
class PassiveAuthentication : public TraceLogger {
  public:
    explicit PassiveAuthentication(std::shared_ptr<OpenSSL> openssl = nullptr);

    /// Verifies EF.SOD's signature (once), then hashes every data-group file
    /// with the SOD's digest and compares.
    PAResult executePA(const lds::DataGroupFile& sodObj,
                       const std::vector<std::shared_ptr<lds::DataGroup>>& dgs);
    /// Checks EF.SOD's signature and its Document Signer certificate against
    /// the CSCA directory (a null directory is an error).
    bool verifySODandCDS(const lds::DataGroupFile& sodObj, const CAManager* CSCADirectory);
    /// The verified encapsulated content of EF.SOD (DER LDSSecurityObject).
    Bytes getSODContent(const lds::DataGroupFile& sodObj);
    /// verifyX509Certificate of a PEM certificate against a directory path.
    bool verifyDSC(const std::string& CDS, const std::string& CSCADirectory);
    /// The Document Signer certificate of EF.SOD (the one its SignerInfo
    /// names) as PEM, or no value.
    std::optional<std::string> getCertificate(const lds::DataGroupFile& sodObj);

    /// The decoded SOD content once known.
    const std::optional<SODContent>& sodContent() const { return sodContent_; }
    const std::optional<Bytes>& signedContent() const { return signedContent_; }
    OpenSSL& openssl() { return *openssl_; }

    /// The SOD content's text form; empty before it is known.
    std::string toString() const;

  private:
    void decodeSecurityObject();
    static const lds::SOD& asSod(const lds::DataGroupFile& sodObj);

    std::shared_ptr<OpenSSL> openssl_;
    std::optional<Bytes> signedContent_;
    std::optional<SODContent> sodContent_;
};

}  // namespace kaveli::security
