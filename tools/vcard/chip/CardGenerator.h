#pragma once
// Builds a virtual CCCD's files from a JSON identity profile (see
// tools/vcard/README.md for the profile format).

#include "tools/vcard/chip/CardImage.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kaveli::vcard {

class ProfileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The identity printed on and stored in the card.
struct Profile {
    std::string cardNumber;      // 12 digits
    std::string documentNumber;  // 9 characters, MRZ document number
    std::string issuingState = "VNM";
    std::string nationalityCode = "VNM";
    std::string mrzSurname;       // A-Z only
    std::string mrzGivenNames;    // A-Z and spaces
    std::string mrzDateOfBirth;   // YYMMDD
    std::string mrzSex;           // M, F or <
    std::string mrzDateOfExpiry;  // YYMMDD
    // DG13 fields, in the card's own text.
    std::string fullName, dateOfBirth, sex, nationality, ethnic, religion, placeOfBirth,
        permanentAddress, identificationTraits, dateOfIssuance, dateOfExpiry, father, mother,
        oldIdNumber, chipId;
    std::vector<std::string> spouses;
    crypto::Bytes faceJpeg;
    std::optional<std::size_t> dg13BodyLength;

    /// Reads a profile; a relative "faceImage" path is taken from the profile's folder.
    static Profile load(const std::filesystem::path& file);
    static Profile fromJson(const std::string& json, const std::filesystem::path& baseDir);
};

struct GeneratorOptions {
    bool withDg14 = true;
    bool withDg15 = true;
    /// Changes one byte of this data group after the SOD has been signed.
    std::optional<int> tamperDataGroup;
    /// Overrides the profile's DG13 body length.
    std::optional<std::size_t> dg13BodyLength;
    /// Fixed Chip Authentication private key (32 bytes); random when empty.
    crypto::Bytes caPrivateKey;
    ChipProtocols protocols;
    /// A passport's layout: EF.CardAccess holds the PACEInfo alone, DG14 the
    /// Chip Authentication infos alone (no copy of EF.CardAccess).
    bool passportLayout = false;
    /// Active Authentication with an ECDSA key on brainpoolP256r1 (plain
    /// signatures, SHA-256) announced in DG14, in place of RSA.
    bool aaEcdsa = false;
    /// LDS 1.8: EF.SOD's LDSSecurityObject in version 1 with LDSVersionInfo,
    /// EF.COM with LDS version 0108.
    bool lds18 = false;
    /// DG2 made exactly this many bytes long, padded inside its biometric
    /// data block after the face record (which keeps its own lengths).
    std::optional<std::size_t> dg2FileSize;
    /// A 3-byte DG11, listed and signed: shorter than the 4-byte header read.
    bool tinyFile = false;
    /// EF.ATR/INFO announces the extended lengths the chip takes.
    bool extendedLength = false;
    /// A counterfeit: DG13's full name changed and EF.SOD signed by the DS of
    /// a second CSCA that nobody trusts. The card's cscaCertificate stays
    /// the genuine CSCA.
    bool forged = false;
    /// Curve of the CSCA and DS keys, written with explicit parameters as
    /// national CSCAs do (e.g. "brainpoolP512r1"); empty: P-256, named.
    std::string signerCurve;
};

// File builders, public for the tests.
int mrzCheckDigit(const std::string& field);
/// The three 30-character lines of a TD1 MRZ.
std::vector<std::string> td1Lines(const Profile& profile);
crypto::Bytes buildCardAccess(const GeneratorOptions& options = {});
crypto::Bytes buildCom(const std::vector<std::uint8_t>& tags,
                       const std::string& ldsVersion = "0107");
crypto::Bytes buildDg1(const Profile& profile);
/// With `fileSize`, the biometric data block is padded after the record so
/// that the file has exactly that many bytes (ProfileError when it cannot).
crypto::Bytes buildDg2(const crypto::Bytes& jpeg,
                       std::optional<std::size_t> fileSize = std::nullopt);
crypto::Bytes buildDg13(const Profile& profile, std::optional<std::size_t> bodyLength);
/// `caPublicKey`: the encoded point, or with a DH key the value y (p's length).
crypto::Bytes buildDg14(const crypto::Bytes& caPublicKey, const GeneratorOptions& options = {});
crypto::Bytes buildDg15(EVP_PKEY* aaKey);

/// Generates keys and certificates and builds every file.
CardImage generateCard(const Profile& profile, const GeneratorOptions& options = {});

}  // namespace kaveli::vcard
