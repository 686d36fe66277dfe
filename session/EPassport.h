#pragma once
// One session with one eMRTD lying on one reader: the command layer over the
// connected reader, EF.CardAccess read in the clear, the secure channel (PACE
// with the card access number or BAC with the MRZ), data groups read on
// demand and kept for the session's life, and the checks built on them.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/BAC.h"
#include "access/MRZ.h"
#include "access/Pace.h"
#include "access/SecretBytes.h"
#include "lds/DataGroup.h"
#include "lds/DataGroupReader.h"
#include "security/ActiveAuthentication.h"
#include "security/DataGroupAccess.h"
#include "security/DataGroupDG14.h"
#include "security/OpenSSL.h"
#include "security/PassiveAuthentication.h"
#include "session/SessionOptions.h"
#include "transport/Bytes.h"
#include "transport/CardException.h"
#include "transport/Iso7816.h"
#include "transport/Reader.h"
#include "transport/TraceLogger.h"

namespace kaveli::session {

/// Error kind of the document session.
class EPassportException : public CardException {
  public:
    using CardException::CardException;
};

/// The face images of a decoded DG2: the image (5F2E or 7F2E) of each
/// biometric template A1, A2, ... in order; a template out of order is
/// skipped, and a malformed one ends the walk with what was found. `trace`
/// hears each key walked ("DG2 A1").
std::vector<Bytes> facesOf(const lds::DataGroup& dg2,
                           const std::function<void(const std::string&)>& trace = {});

/// Not thread-safe, except stopReading(), which may be called from another
/// thread while a data group is being read. Holds a pointer to itself in the
/// listeners it registers, so it is neither copied nor moved. Trace source
/// "EPassport"; lines of the objects it owns are re-emitted under their own
/// source names.
class EPassport : public TraceLogger {
  public:
    using DataGroupPtr = std::shared_ptr<lds::DataGroup>;
    /// Per-data-group Passive Authentication result and the EF.SOD object.
    using IntegrityResult = std::pair<security::PAResult, DataGroupPtr>;

    /// Checks the MRZ ("Invalid MRZ") and the card number ("Wrong Length ID
    /// Number" unless exactly 12 characters; the PACE password is its last
    /// six characters) before the card is touched; then resets the
    /// connection, reads and parses EF.CardAccess in the clear and selects
    /// the eMRTD application. Reader and status errors pass through. The
    /// reader is not owned and must outlive the session.
    explicit EPassport(Reader& reader, const std::optional<std::string>& mrz = std::nullopt,
                       const std::optional<std::string>& cardNumber = std::nullopt,
                       const SessionOptions& options = {});
    ~EPassport() override;
    EPassport(const EPassport&) = delete;
    EPassport& operator=(const EPassport&) = delete;

    /// PACE with the card access number (password reference 2), or with the
    /// MRZ (reference 1) when the session has no card number, then AES
    /// secure messaging from a zero counter.
    bool doPACE();
    /// BAC with the MRZ, then 3DES secure messaging.
    bool doBasicAccessControl();
    /// Chip Authentication with the DG14 key; secure messaging restarts on
    /// the new keys. EPassportException "Chip Authentication Failed" when the
    /// chip refuses the terminal's key.
    bool doCA();

    /// The decoded data group named by `identifier` (any identifier form),
    /// read from the card on first request and kept; a null pointer when an
    /// earlier request for the same identifier failed. See the .cpp for the
    /// error rules (69 82 enables or resets secure messaging).
    DataGroupPtr get(const std::string& identifier);
    DataGroupPtr operator[](const std::string& identifier) { return get(identifier); }

    /// The names of the data groups EF.COM lists.
    std::vector<std::string> readCom();
    /// The data groups EF.COM lists, in its order (null where unreadable and cached so).
    std::vector<DataGroupPtr> readDataGroups();
    /// EF.SOD.
    DataGroupPtr readSod();
    /// EF.COM, every listed data group and EF.SOD.
    EPassport& readPassport();
    /// Reads everything as readPassport does, then the tag texts held.
    std::vector<std::string> tags();

    /// Passive Authentication of `dgs` (default: readDataGroups()) against
    /// EF.SOD. Data group, Passive Authentication and toolkit errors pass
    /// through as their kind; any other error gives no value.
    std::optional<IntegrityResult> doVerifyDGIntegrity(
        const std::optional<std::vector<DataGroupPtr>>& dgs = std::nullopt);
    /// Checks EF.SOD's signature and its Document Signer certificate against
    /// the CSCA directory (PassiveAuthenticationException when none is set).
    bool doVerifySODCertificate();
    /// Active Authentication with `dg15` (default: DG15 from the card), on
    /// `challenge` when given (else a random one); the run's challenge and
    /// signature stay in activeAuthentication().
    bool doActiveAuthentication(DataGroupPtr dg15 = nullptr,
                                const std::optional<Bytes>& challenge = std::nullopt);
    /// The Active Authentication object, with the values of its last run.
    const security::ActiveAuthentication& activeAuthentication() const { return *aa_; }

    /// A protocol the session ran: its dotted identifier and name.
    struct ProtocolRun {
        std::string oid;
        std::string name;
    };
    /// The PACE run by doPACE (none before, or after BAC).
    const std::optional<ProtocolRun>& paceRun() const { return paceRun_; }
    /// The Chip Authentication run by doCA (Chip Authentication Mapping
    /// when PACE authenticated the chip already).
    const std::optional<ProtocolRun>& chipAuthenticationRun() const { return caRun_; }

    /// The face images of DG2 (may be empty; see facesOf).
    std::vector<Bytes> getFaces();
    /// A face image with its type (lds::IMAGE_JPEG, lds::IMAGE_JPEG2000), as
    /// its bytes show it; no type for anything else.
    struct FaceImage {
        Bytes image;
        std::optional<std::string> type;
    };
    /// The face images of DG2 in instance order, each with its type.
    std::vector<FaceImage> getFaceImages();
    /// The signature images of DG7; empty when it is absent.
    std::vector<Bytes> getSignatures();
    /// The Document Signer certificate (PEM), no value on any error.
    std::optional<std::string> getCertificate();
    /// The Active Authentication public key of DG15 (PEM), no value on any error.
    std::optional<std::string> getPublicKey();

    /// Writes the document's files to `directory` (default: $HOME), named by
    /// the identifier column `format` plus `extension`, EF.CardAccess among
    /// them, and the status word of every file tried (a file the chip refused
    /// replays as refused, see lds::DumpReader); then the face and signature
    /// images, the DG15 public key and the Document Signer certificate.
    void dump(const std::optional<std::string>& directory = std::nullopt,
              const std::string& format = "GRT", const std::string& extension = ".bin");

    /// Secure messaging dropped, reader reconnected; the application is not
    /// selected again. The session holds a PC/SC transaction on the new
    /// connection until it ends or resets again.
    void reset();
    /// Asks a data group read in progress to stop before its next chunk (any thread).
    void stopReading();
    void selectPassportApp();
    /// The raw EF.CardAccess bytes.
    const Bytes& getCardAccess() const { return cardAccessBytes_; }
    /// The parsed EF.CardAccess.
    const security::DataGroupAccess& cardAccess() const { return *cardAccess_; }
    Iso7816& getCommunicationLayer() { return iso7816_; }
    /// The data group file reader, whose `processed` events report each read.
    lds::DataGroupReader& dataGroupReader() { return *reader_; }
    /// Keeps a CSCA directory for doVerifySODCertificate, which reads its
    /// certificates (DER or PEM, any file names) at each check. `hash` is
    /// accepted for callers that prepared a hashed directory; nothing is
    /// written to the directory either way.
    void setCSCADirectory(const std::string& value, bool hash = false);
    const std::optional<security::CAManager>& getCSCADirectory() const { return csca_; }
    bool isSecureMessaging() const { return iso7816_.getCiphering() != nullptr; }

    /// Identifiers asked for so far, exactly as written.
    const std::vector<std::string>& dataGroupsAvailable() const { return dataGroupsAvailable_; }

  private:
    /// What reading one data group gave: the decoded data group, or the error.
    struct ReadResult {
        DataGroupPtr group;
        std::exception_ptr error;
        /// The chip's status word for the file (90 00 when read), when known.
        std::optional<std::uint16_t> status;
    };

    /// get() for operations that cannot go on without the data group: one
    /// that an earlier request failed to read is a DataGroupException here,
    /// carrying what that request gave.
    DataGroupPtr require(const std::string& identifier);
    /// Reads the data group, as DataGroupException for card and decoding
    /// errors; when the chip asks for a secure channel (69 82) and none is
    /// open, opens one and reads once more.
    DataGroupPtr readWithSecureChannel(const std::string& tag);
    DataGroupPtr readDataGroupOnce(const std::string& tag);
    const ReadResult* resultOf(const std::string& tag) const;
    void remember(const std::string& tag, ReadResult result);
    void forwardTraces(TraceLogger& source);
    /// With SessionOptions::extendedLength: asks the ATR and EF.ATR/INFO, and
    /// lets the file reader use extended answers where both ends take them.
    void useExtendedLengthIfAnnounced();

    Iso7816 iso7816_;
    std::optional<access::MRZ> mrz_;
    std::optional<access::SecretBytes> canKey_;
    Bytes cardAccessBytes_;
    std::unique_ptr<security::DataGroupAccess> cardAccess_;
    std::unique_ptr<lds::DataGroupReader> reader_;
    std::unique_ptr<access::BAC> bac_;
    std::shared_ptr<security::OpenSSL> openssl_;
    std::unique_ptr<security::ActiveAuthentication> aa_;
    std::unique_ptr<security::PassiveAuthentication> pa_;
    std::optional<security::CAManager> csca_;
    std::unique_ptr<security::DataGroupDG14> securityInfo_;
    /// What Chip Authentication Mapping left for the check against DG14's key.
    std::optional<access::ChipAuthenticationMappingData> chipAuthenticationMapping_;
    std::optional<ProtocolRun> paceRun_;
    std::optional<ProtocolRun> caRun_;

    // What reading each data group gave, by tag, in the order the results came.
    std::vector<std::pair<std::string, ReadResult>> results_;
    // The status word of the last failed read, where the error lost it.
    std::optional<std::uint16_t> failedStatus_;
    // Identifiers asked for, as written, in order of first request: the same
    // identifier again is answered from results_ even when its read failed.
    std::vector<std::string> dataGroupsAvailable_;
};

}  // namespace kaveli::session
