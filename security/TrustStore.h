#pragma once
// The CSCAs a reader trusts: certificates from a directory and from ICAO CSCA
// Master Lists (whose own signature is checked first), and the revocation
// lists that go with them. Passive Authentication is only as good as this
// store: a Document Signer counts only when it chains to one of its CSCAs.

#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "transport/Bytes.h"
#include "transport/CardException.h"
#include "transport/OpenSslPtr.h"

namespace kaveli::security {

/// A source the store refuses as a whole (a master list whose signature
/// fails, a directory that cannot be listed).
class TrustStoreException : public CardException {
  public:
    using CardException::CardException;
};

/// The outcome of one chain check; `reason` says why it failed (no personal
/// data: the verifier's text or the structural fault).
struct TrustVerdict {
    bool trusted = false;
    std::string reason;
};

/// Told about each file skipped while loading: its path and why.
using SkippedFile = std::function<void(const std::string& file, const std::string& reason)>;
/// Told why the CRLs were read again, and how many there are now.
using CrlsReread = std::function<void(const std::string& reason, std::size_t crls)>;

/// The largest file of a trust source read (a certificate, a CRL, a master
/// list): far above a national master list (a few hundred KiB).
inline constexpr std::uintmax_t kMaxTrustFileBytes = std::uintmax_t{16} << 20;
/// How often at most the CRL files are looked at again.
inline constexpr std::chrono::seconds kCrlCheckInterval{60};

/// The whole file, refused (TrustStoreException naming the limit) when it is
/// larger than kMaxTrustFileBytes.
Bytes readTrustFile(const std::filesystem::path& file);

/// The certificates of a CscaMasterList (SEQUENCE { version INTEGER,
/// certList SET OF Certificate }), each as its DER bytes. Throws
/// TrustStoreException on anything else.
std::vector<Bytes> parseCscaMasterList(ByteSpan content);

/// Filled at start-up, then only read, but for its CRLs: verifySigner may
/// run on several threads at once, and reads the CRL directory again when
/// its files change or a CRL's nextUpdate passes.
class TrustStore {
  public:
    TrustStore();
    ~TrustStore();
    TrustStore(TrustStore&&) noexcept;
    TrustStore& operator=(TrustStore&&) noexcept;

    /// Every regular file of `dir`, whatever its name: one DER certificate,
    /// or PEM text with one or more. Returns the certificates added.
    std::size_t addCscaDirectory(const std::filesystem::path& dir, const SkippedFile& skipped);
    /// A master list file (DER CMS SignedData of a CscaMasterList). Its
    /// signature must verify with its signer's certificate, and that
    /// certificate must chain to a CSCA of the same list; then all of the
    /// list's CSCAs are added. Returns their number.
    std::size_t addMasterList(ByteSpan signedData);
    /// Every regular file of `dir`: a DER or PEM CRL. Returns the CRLs added.
    /// The directory is read again when its files change or the nextUpdate
    /// of a CRL read from it passes (refreshCrls); `reread` is told why, and
    /// `skipped` of each file skipped then too. One directory at most.
    std::size_t addCrlDirectory(const std::filesystem::path& dir, const SkippedFile& skipped,
                                CrlsReread reread = {});

    /// One CSCA certificate, DER or PEM; throws TrustStoreException.
    void addCsca(ByteSpan certificate);
    /// One CRL, DER or PEM; throws TrustStoreException. Its signature is
    /// checked against its issuer when a DS of that issuer is verified.
    void addCrl(ByteSpan crl);

    std::size_t cscaCount() const { return cscaCount_; }
    std::size_t crlCount() const;

    /// The CMS SignedData (an EF.SOD body) verifies with its signer's own
    /// certificate (the one its SignerInfo names), and that certificate chains
    /// to a CSCA here: signatures, validity now, key usage (digitalSignature
    /// for the signer), revocation when a CRL of the issuer is loaded.
    TrustVerdict verifySigner(ByteSpan signedData) const;
    /// The chain check alone, for a certificate (DER or PEM).
    TrustVerdict verifyCertificate(ByteSpan certificate) const;

    /// Reads the CRL directory again when its files have changed or a CRL
    /// read from it has passed its nextUpdate since the last look, which is
    /// at most once per kCrlCheckInterval (`now` is the time of this look).
    /// Returns why it read them; none when it did not. The verifications call
    /// it with the current time.
    std::optional<std::string> refreshCrls(std::chrono::system_clock::time_point now) const;

  private:
    struct Crls;
    struct CrlSource;
    TrustVerdict verify(X509* cert, STACK_OF(X509) * untrusted) const;
    std::shared_ptr<const Crls> crls() const;
    void publishCrls() const;

    OpenSslPtr<X509_STORE, X509_STORE_free> store_;
    std::set<Bytes> known_;  // SHA-256 of each CSCA added
    std::size_t cscaCount_ = 0;
    // The CRLs: those added one by one, and the directory's, which a refresh
    // replaces. Verifications take the current set whole.
    std::unique_ptr<CrlSource> crlSource_;
};

}  // namespace kaveli::security
