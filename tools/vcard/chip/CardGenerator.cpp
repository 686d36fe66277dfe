/*
 * Builds the complete file set of a virtual identity card, with its keys and signing certificates,
 * from a JSON profile and a set of options. Profile::fromJson validates the input, and
 * generateCard passes it to the build functions, which encode each data group as DER. The data
 * groups are then hashed into the LDS security object, which a freshly made document signer signs
 * under a freshly made CSCA. The order matters: hashes are taken over the finished data groups,
 * and deliberate tampering comes after signing, so that the signature no longer matches the
 * content. Options also select forged cards, protocol variants and exact file sizes.
 */
#include "tools/vcard/chip/CardGenerator.h"

#include "tools/vcard/chip/Der.h"

#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace kaveli::vcard {
namespace {

using crypto::Bytes;
using crypto::CryptoError;

// The two CA identifiers here are prefixes that lack their last arc, which withCipher adds. The
// other identifiers in this list are used as they stand.
constexpr const char* kCaEcdhOid = "0.4.0.127.0.7.2.2.3.2";  // id-CA-ECDH
constexpr const char* kCaDhOid = "0.4.0.127.0.7.2.2.3.1";    // id-CA-DH
constexpr const char* kPkDhOid = "0.4.0.127.0.7.2.2.1.1";    // id-PK-DH
constexpr const char* kDhPublicNumberOid = "1.2.840.10046.2.1";
constexpr const char* kAaOid = "2.23.136.1.1.5";  // id-AA
constexpr const char* kEcdsaPlainSha256Oid = "0.4.0.127.0.7.1.1.4.1.3";
constexpr const char* kTaOid = "0.4.0.127.0.7.2.2.2";        // id-TA
constexpr const char* kPkEcdhOid = "0.4.0.127.0.7.2.2.1.2";  // id-PK-ECDH
constexpr const char* kEcPublicKeyOid = "1.2.840.10045.2.1";
constexpr const char* kBrainpoolP256r1Oid = "1.3.36.3.3.2.8.1.1.7";
constexpr const char* kLdsSecurityObjectOid = "2.23.136.1.1.1";
constexpr const char* kSha256Oid = "2.16.840.1.101.3.4.2.1";

using X509Ptr = OpenSslPtr<X509, X509_free>;

// Turns a failed OpenSSL call into a CryptoError; what names the step, since the call itself is
// not visible in the message.
void check(bool ok, const char* what) {
    if (!ok) {
        throw CryptoError(std::string("OpenSSL failure: ") + what);
    }
}

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ProfileError("cannot read " + path.string());
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A missing member and one of another type give the same error. An empty string passes, so callers
// that need content check for it themselves.
std::string requireText(const nlohmann::json& object, const char* key) {
    if (!object.contains(key) || !object.at(key).is_string()) {
        throw ProfileError(std::string("profile member missing or not text: ") + key);
    }
    return object.at(key).get<std::string>();
}

// An empty string does not count as digits, although all_of alone would accept it.
bool allDigits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Makes text fit a fixed MRZ column: spaces and hyphens become fillers, short text is padded on
// the right and long text is cut. "AB-1" at width 6 gives "AB<1<<". Letters keep their case, so
// the profile has to supply capitals.
std::string mrzField(std::string text, std::size_t width) {
    for (char& c : text) {
        if (c == ' ' || c == '-') {
            c = '<';
        }
    }
    text.resize(std::max(width, text.size()), '<');
    return text.substr(0, width);
}

// Derives the public key for a private scalar on the brainpool group, in the encoding that
// buildDg14 places in the chip's public key entry.
Bytes publicPointOf(const Bytes& privateKey) {
    crypto::Group group = crypto::brainpool();
    crypto::BigNum d = crypto::toBn(privateKey);
    crypto::Point q = crypto::multiply(group.get(), d.get(), nullptr, nullptr);
    return crypto::encodePoint(group.get(), q.get());
}

// Encodes SEQUENCE { oid, version, parameter }. Without a parameter the third element is left out
// altogether, not written as zero.
Bytes securityInfo(const char* oid, long version, std::optional<long> parameter = std::nullopt) {
    std::vector<Bytes> parts{der::oid(oid), der::integer(version)};
    if (parameter) {
        parts.push_back(der::integer(*parameter));
    }
    return der::sequence(parts);
}

// The cipher arc: 1 for 3DES; 2, 3, 4 for AES-128, -192, -256.
std::string withCipher(const char* family, bool tripleDes, std::size_t keyLength) {
    // keyLength is in bytes: 16 gives arc 2, 24 gives 3 and 32 gives 4. It is ignored for 3DES. An
    // ECDH generic-mapping family with a 16-byte AES key thus becomes 0.4.0.127.0.7.2.2.4.2.2.
    return std::string(family) + "." + std::to_string(tripleDes ? 1 : 2 + (keyLength - 16) / 8);
}

// Used for both CardAccess and DG14, so the two files cannot announce different Chip
// Authentication variants.
std::string caProtocol(const ChipProtocols& protocols) {
    return withCipher(protocols.caDh ? kCaDhOid : kCaEcdhOid, protocols.caTripleDes,
                      protocols.caKeyLength);
}

// The choice of mapping has a precedence: with paceDh set, the Chip Authentication mapping flag is
// ignored, and for ECDH that flag wins over integrated mapping.
std::vector<Bytes> cardAccessInfos(const GeneratorOptions& options) {
    // id-PACE-<DH|ECDH>-<GM|IM|CAM>: arc 1/3 for DH GM/IM, 2/4/6 for ECDH GM/IM/CAM.
    const int mapping = options.protocols.paceDh ? (options.protocols.paceIntegratedMapping ? 3 : 1)
                        : options.protocols.paceChipAuthenticationMapping ? 6
                        : options.protocols.paceIntegratedMapping         ? 4
                                                                          : 2;
    const std::string family = "0.4.0.127.0.7.2.2.4." + std::to_string(mapping);
    const std::string pace = withCipher(family.c_str(), options.protocols.paceTripleDes,
                                        options.protocols.paceKeyLength);
    const std::string ca = caProtocol(options.protocols);
    // In the passport layout CardAccess names PACE alone; Chip Authentication is then announced in
    // DG14 by buildDg14.
    if (options.passportLayout) {
        return {securityInfo(pace.c_str(), 2, options.protocols.paceParameterId)};
    }
    return {securityInfo(pace.c_str(), 2, options.protocols.paceParameterId),
            securityInfo(ca.c_str(), 1), securityInfo(kTaOid, 2)};
}

// Makes an EC key when a curve is named and otherwise a key of the given size in bits. Exactly one
// of the two arguments is used, and the returned pointer frees the key with its last owner.
std::shared_ptr<EVP_PKEY> generateKey(const char* type, const char* curveOrNull, unsigned bits) {
    EVP_PKEY* key = nullptr;
    if (curveOrNull != nullptr) {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, type, curveOrNull);
    } else {
        // EVP_PKEY_Q_keygen is variadic and reads a size_t here. An unsigned passed without the
        // cast would not be widened.
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, type, static_cast<size_t>(bits));
    }
    check(key != nullptr, "EVP_PKEY_Q_keygen");
    return std::shared_ptr<EVP_PKEY>(key, OpenSslFree<EVP_PKEY_free>{});
}

// Makes either a self-signed certificate (issuer null, issuerKey being the subject's own key) or
// one signed by issuer. In the second case issuerKey must be the private key belonging to issuer's
// certificate, or the chain does not verify.
X509Ptr makeCertificate(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer,
                        EVP_PKEY* issuerKey, long serial, bool isCa) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions
    // added below.
    check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1, "serial");
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The arguments -1, -1, 0 mean: take the length from the terminated string, append at the end,
    // and start a new name component.
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("VN"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(
        name, "O", MBSTRING_ASC,
        reinterpret_cast<const unsigned char*>("Kaveli virtual card (test only)"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // With no issuer the certificate names itself, which is what makes it a root.
    check(X509_set_issuer_name(cert.get(),
                               issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1,
          "issuer");
    // Starting 24 hours back keeps the certificate valid for a reader whose clock is up to a day
    // behind.
    check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) != nullptr, "notBefore");
    // The CSCA gets 15 years of 365 days and the signer 10, so the signer's certificate expires
    // before its issuer's.
    check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), (isCa ? 15L : 10L) * 365 * 24 * 3600) !=
              nullptr,
          "notAfter");
    // The key has to be in place before the extensions: the subject key identifier "hash" below is
    // computed from it.
    check(X509_set_pubkey(cert.get(), subjectKey) == 1, "X509_set_pubkey");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // For a self-signed certificate the context names the certificate as its own issuer.
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    auto addExtension = [&](int nid, const char* value) {
        // X509_add_ext stores a copy, so the wrapper still owns ext and frees it.
        OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free> ext(
            X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
        check(ext != nullptr, "X509V3_EXT_conf_nid");
        X509_add_ext(cert.get(), ext.get(), -1);
    };
    // pathlen:0 lets the CSCA issue end certificates such as the document signer, but no further
    // CAs.
    addExtension(NID_basic_constraints, isCa ? "critical,CA:TRUE,pathlen:0" : "critical,CA:FALSE");
    addExtension(NID_key_usage,
                 isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    addExtension(NID_subject_key_identifier, "hash");
    // "keyid:always" copies the issuer's subject key identifier and fails if there is none.
    // Issuers made by this function have one, from the line above.
    if (issuer != nullptr) {
        addExtension(NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers all fields and extensions set so far.
    // X509_sign returns the signature's size, hence the test for more than zero.
    check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

// Keys of the signing PKI: P-256 by default; a named curve given is written
// out with explicit parameters, the way national CSCAs are issued.
std::shared_ptr<EVP_PKEY> signerKey(const std::string& curve) {
    if (curve.empty()) return generateKey("EC", "P-256", 0);
    std::shared_ptr<EVP_PKEY> key = generateKey("EC", curve.c_str(), 0);
    // The encoding is a property of the key, so it must be set before makeCertificate writes the
    // key into a certificate; afterwards it would not change what was written.
    check(EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_ENCODING,
                                         OSSL_PKEY_EC_ENCODING_EXPLICIT) == 1,
          "explicit curve parameters");
    return key;
}

// Makes a DER revocation list, signed by the CSCA, with the certificate revoked as its single
// entry. That certificate is identified by its serial number alone, so it must be one the same
// CSCA issued.
Bytes revocationList(X509* csca, EVP_PKEY* cscaKey, X509* revoked) {
    OpenSslPtr<X509_CRL, X509_CRL_free> crl(X509_CRL_new());
    check(crl != nullptr && X509_CRL_set_version(crl.get(), 1) == 1, "X509_CRL_new");
    check(X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(csca)) == 1, "CRL issuer");
    // The list counts as issued an hour ago, which leaves room for small clock differences, and
    // runs for 90 days from now. The start time also serves as the revocation date.
    OpenSslPtr<ASN1_TIME, ASN1_TIME_free> last(X509_gmtime_adj(nullptr, -3600));
    OpenSslPtr<ASN1_TIME, ASN1_TIME_free> next(X509_gmtime_adj(nullptr, 90L * 24 * 3600));
    check(last && next && X509_CRL_set1_lastUpdate(crl.get(), last.get()) == 1 &&
              X509_CRL_set1_nextUpdate(crl.get(), next.get()) == 1,
          "CRL times");
    X509_REVOKED* entry = X509_REVOKED_new();
    check(entry != nullptr, "X509_REVOKED_new");
    X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(revoked));
    X509_REVOKED_set_revocationDate(entry, last.get());
    // add0 hands the entry over to the CRL, which frees it from then on; freeing it here as well
    // would be a double free.
    check(X509_CRL_add0_revoked(crl.get(), entry) == 1, "CRL entry");
    // Signed after the entry is in, since the signature covers the list of revoked certificates.
    check(X509_CRL_sign(crl.get(), cscaKey, EVP_sha256()) > 0, "X509_CRL_sign");
    Bytes der = derOf(i2d_X509_CRL, crl.get());
    check(!der.empty(), "i2d_X509_CRL");
    return der;
}

Bytes toDer(X509* cert) {
    Bytes der = derOf(i2d_X509, cert);
    check(!der.empty(), "i2d_X509");
    return der;
}

// Wraps the LDS security object in CMS SignedData and puts the result under the EF.SOD tag 0x77.
// The content and the signer's certificate are both embedded, so a reader needs only the CSCA
// certificate from elsewhere.
Bytes signSod(const Bytes& ldsSecurityObject, X509* signer, EVP_PKEY* signerKey) {
    // CMS_PARTIAL leaves the structure open, so that the content type and the signer can be set
    // before CMS_final hashes and signs. CMS_BINARY keeps the DER bytes from being translated as
    // text.
    const unsigned flags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
    OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free> cms(
        CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    check(cms != nullptr, "CMS_sign");
    OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> type(OBJ_txt2obj(kLdsSecurityObjectOid, 1));
    // Set before CMS_final, so that the signed structure names an LDS security object and not the
    // default plain data type.
    check(type != nullptr && CMS_set1_eContentType(cms.get(), type.get()) == 1,
          "CMS_set1_eContentType");
    check(CMS_add1_signer(cms.get(), signer, signerKey, EVP_sha256(), flags) != nullptr,
          "CMS_add1_signer");
    OpenSslPtr<BIO, BIO_free> content(
        BIO_new_mem_buf(ldsSecurityObject.data(), static_cast<int>(ldsSecurityObject.size())));
    check(CMS_final(cms.get(), content.get(), nullptr, flags) == 1, "CMS_final");
    Bytes der = derOf(i2d_CMS_ContentInfo, cms.get());
    check(!der.empty(), "i2d_CMS_ContentInfo");
    return der::tlv(0x77, der);
}

/// Width and height from the JPEG's start-of-frame segment; 0 x 0 when not found.
std::pair<std::uint16_t, std::uint16_t> jpegSize(const Bytes& jpeg) {
    // Starts after the two-byte start-of-image marker and walks from segment to segment. The bound
    // keeps the deepest read, jpeg[i + 8], inside the data.
    std::size_t i = 2;
    while (i + 9 < jpeg.size() && jpeg[i] == 0xFF) {
        const std::uint8_t marker = jpeg[i + 1];
        const std::size_t segment = (static_cast<std::size_t>(jpeg[i + 2]) << 8) | jpeg[i + 3];
        // C0 to CF are start-of-frame markers except C4, C8 and CC, which have other uses and hold
        // no dimensions.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            // Behind marker, length and a precision byte come the height and then the width; the
            // pair is returned with the width first.
            return {static_cast<std::uint16_t>((jpeg[i + 7] << 8) | jpeg[i + 8]),
                    static_cast<std::uint16_t>((jpeg[i + 5] << 8) | jpeg[i + 6])};
        }
        // The segment length counts its own two bytes but not the two of the marker: a segment at
        // 2 with length 16 puts the next marker at 20.
        i += 2 + segment;
    }
    return {0, 0};
}

/// A JP2 file: its signature box first.
bool isJp2(const Bytes& image) {
    static const std::uint8_t signature[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                             0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    // The size is tested first, so std::equal cannot read past a short image.
    return image.size() > sizeof signature &&
           std::equal(std::begin(signature), std::end(signature), image.begin());
}

/// A bare JPEG 2000 codestream: SOC, then SIZ.
bool isJ2k(const Bytes& image) {
    // Asking for more than 16 bytes also covers the reads at offsets 8 to 15 that jp2Size makes in
    // a codestream.
    return image.size() > 16 && image[0] == 0xFF && image[1] == 0x4F && image[2] == 0xFF &&
           image[3] == 0x51;
}

// Reads four big-endian bytes and limits the value to what the facial record's two-byte fields can
// hold: 00 01 00 00 gives 65535, not 0. The caller makes sure that i + 3 is inside the image.
std::uint16_t clampedWord(const Bytes& image, std::size_t i) {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(
        0xFFFF, (std::uint32_t{image[i]} << 24) | (std::uint32_t{image[i + 1]} << 16) |
                    (std::uint32_t{image[i + 2]} << 8) | image[i + 3]));
}

/// Width and height of a JP2 file, from its image header box (height first),
/// or of a codestream, from its SIZ marker (Xsiz, Ysiz); 65535 at most.
std::pair<std::uint16_t, std::uint16_t> jp2Size(const Bytes& image) {
    if (isJ2k(image)) return {clampedWord(image, 8), clampedWord(image, 12)};
    static const std::uint8_t ihdr[] = {'i', 'h', 'd', 'r'};
    const auto box = std::search(image.begin(), image.end(), std::begin(ihdr), std::end(ihdr));
    // Twelve bytes are the box type, the height and the width. A failed search returns end(), a
    // distance of 0, so this test covers "not found" as well.
    if (image.end() - box < 12) return {0, 0};
    const auto at = static_cast<std::size_t>(box - image.begin()) + 4;
    // The box stores the height first, so the width is read four bytes further on.
    return {clampedWord(image, at + 4), clampedWord(image, at)};
}

/// Changes one byte of a file so that it still parses: the last letter, digit or
/// MRZ filler becomes another of its kind.
void tamper(Bytes& file) {
    // Searches from the end and changes a single byte in place. Sizes and DER lengths stay as they
    // are, so the file differs in its hash but not in its structure. The file must not be empty.
    for (std::size_t i = file.size(); i-- > 0;) {
        std::uint8_t& b = file[i];
        if (b >= '0' && b <= '9') {
            b = b == '9' ? '0' : static_cast<std::uint8_t>(b + 1);
            return;
        }
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
            // Z steps back to Y and z to y, because a step forward would leave the alphabet.
            b = (b == 'Z' || b == 'z') ? static_cast<std::uint8_t>(b - 1)
                                       : static_cast<std::uint8_t>(b + 1);
            return;
        }
        if (b == '<') {
            b = 'X';
            return;
        }
    }
    // With no letter, digit or filler anywhere, flipping the lowest bit of the last byte still
    // changes the hash.
    file.back() ^= 0x01;
}

}  // namespace

// The profile's own folder becomes the base directory, so a relative faceImage path does not
// depend on where the program was started.
Profile Profile::load(const std::filesystem::path& file) {
    const Bytes text = readFile(file);
    return fromJson(std::string(text.begin(), text.end()), file.parent_path());
}

// Reads and checks the members in order and throws at the first one that does not fit. It also
// loads the face image, so the returned profile already holds all its bytes.
Profile Profile::fromJson(const std::string& json, const std::filesystem::path& baseDir) {
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& e) {
        throw ProfileError(std::string("profile is not valid JSON: ") + e.what());
    }
    Profile p;
    p.cardNumber = requireText(root, "cardNumber");
    if (p.cardNumber.size() != 12 || !allDigits(p.cardNumber)) {
        throw ProfileError("cardNumber must be 12 digits");
    }
    // By default the document number is the last nine of the card number's twelve digits:
    // 001234567890 gives 234567890.
    p.documentNumber = root.contains("documentNumber") ? requireText(root, "documentNumber")
                                                       : p.cardNumber.substr(3);
    // Nine is the width of the MRZ column; td1Lines would silently cut a longer number.
    if (p.documentNumber.empty() || p.documentNumber.size() > 9) {
        throw ProfileError("documentNumber must have 1 to 9 characters");
    }
    if (!root.contains("mrz") || !root.at("mrz").is_object()) {
        throw ProfileError("profile member missing: mrz");
    }
    const auto& mrz = root.at("mrz");
    p.mrzSurname = requireText(mrz, "surname");
    p.mrzGivenNames = requireText(mrz, "givenNames");
    p.mrzDateOfBirth = requireText(mrz, "dateOfBirth");
    p.mrzSex = requireText(mrz, "sex");
    p.mrzDateOfExpiry = requireText(mrz, "dateOfExpiry");
    // When nationality or issuingState is absent, the member keeps the value it has in a newly
    // made Profile.
    if (mrz.contains("nationality")) {
        p.nationalityCode = requireText(mrz, "nationality");
    }
    if (mrz.contains("issuingState")) {
        p.issuingState = requireText(mrz, "issuingState");
    }
    // td1Lines joins the dates without padding, so any other length would shift the columns behind
    // them.
    if (p.mrzDateOfBirth.size() != 6 || !allDigits(p.mrzDateOfBirth) ||
        p.mrzDateOfExpiry.size() != 6 || !allDigits(p.mrzDateOfExpiry)) {
        throw ProfileError("mrz dates must be YYMMDD");
    }
    if (p.mrzSex != "M" && p.mrzSex != "F" && p.mrzSex != "<") {
        throw ProfileError("mrz sex must be M, F or <");
    }
    if (!root.contains("personal") || !root.at("personal").is_object()) {
        throw ProfileError("profile member missing: personal");
    }
    // These texts go into DG13 as they are. They are not compared with the MRZ values above, so
    // the two may differ in content and format.
    const auto& per = root.at("personal");
    p.fullName = requireText(per, "fullName");
    p.dateOfBirth = requireText(per, "dateOfBirth");
    p.sex = requireText(per, "sex");
    p.nationality = requireText(per, "nationality");
    p.ethnic = requireText(per, "ethnic");
    p.religion = requireText(per, "religion");
    p.placeOfBirth = requireText(per, "placeOfBirth");
    p.permanentAddress = requireText(per, "permanentAddress");
    p.identificationTraits = requireText(per, "identificationTraits");
    p.dateOfIssuance = requireText(per, "dateOfIssuance");
    p.dateOfExpiry = requireText(per, "dateOfExpiry");
    p.father = requireText(per, "father");
    p.mother = requireText(per, "mother");
    p.oldIdNumber = requireText(per, "oldIdNumber");
    p.chipId = requireText(per, "chipId");
    if (per.contains("spouse")) {
        for (const auto& s : per.at("spouse")) {
            if (!s.is_string()) {
                throw ProfileError("spouse entries must be text");
            }
            p.spouses.push_back(s.get<std::string>());
        }
    }
    // An absolute path is used as given, a relative one is resolved against baseDir.
    const std::string face = requireText(root, "faceImage");
    const std::filesystem::path facePath =
        std::filesystem::path(face).is_absolute() ? std::filesystem::path(face) : baseDir / face;
    p.faceJpeg = readFile(facePath);
    // An explicit null counts as absent and leaves DG13 at its natural length.
    if (root.contains("dg13BodyLength") && !root.at("dg13BodyLength").is_null()) {
        p.dg13BodyLength = root.at("dg13BodyLength").get<std::size_t>();
    }
    return p;
}

// Adds up the character values with the repeating weights 7, 3, 1 and takes the last digit.
// Letters count from A = 10 to Z = 35, and fillers and anything else as 0. For "900115" the sum is
// 63 + 0 + 0 + 7 + 3 + 5 = 78, so the digit is 8.
int mrzCheckDigit(const std::string& field) {
    static constexpr int weights[] = {7, 3, 1};
    int sum = 0;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        int v = 0;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'A' && c <= 'Z') {
            v = c - 'A' + 10;
        }
        sum += v * weights[i % 3];
    }
    return sum % 10;
}

std::vector<std::string> td1Lines(const Profile& p) {
    const std::string doc = mrzField(p.documentNumber, 9);
    const std::string docCheck = std::to_string(mrzCheckDigit(doc));
    // The full twelve-digit card number travels in the optional data, followed by three fillers.
    const std::string optional1 = mrzField(p.cardNumber, 15);
    const std::string line1 = "ID" + mrzField(p.issuingState, 3) + doc + docCheck + optional1;
    const std::string birth = p.mrzDateOfBirth + std::to_string(mrzCheckDigit(p.mrzDateOfBirth));
    const std::string expiry = p.mrzDateOfExpiry + std::to_string(mrzCheckDigit(p.mrzDateOfExpiry));
    const std::string optional2 = mrzField("", 11);
    const std::string composite = line1.substr(5, 25) + birth + expiry + optional2;
    const std::string line2 = birth + p.mrzSex + expiry + mrzField(p.nationalityCode, 3) +
                              optional2 + std::to_string(mrzCheckDigit(composite));
    // The inner call uses the surname's own length, so it replaces characters without padding;
    // padding there would push "<<" away from the name. NGUYEN and VAN AN give "NGUYEN<<VAN<AN"
    // and 16 fillers.
    const std::string line3 =
        mrzField(mrzField(p.mrzSurname, p.mrzSurname.size()) + "<<" + p.mrzGivenNames, 30);
    return {line1, line2, line3};
}

Bytes buildCardAccess(const GeneratorOptions& options) {
    return der::setOf(cardAccessInfos(options));
}

// EF.COM lists the LDS version, the Unicode version and the tags of the data groups present. The
// version text should agree with the LDS version that generateCard writes into the security
// object.
Bytes buildCom(const std::vector<std::uint8_t>& tags, const std::string& ldsVersion) {
    return der::tlv(
        0x60,
        der::concat({der::tlv(0x5F01, Bytes(ldsVersion.begin(), ldsVersion.end())),
                     der::tlv(0x5F36, {'0', '4', '0', '0', '0', '0'}), der::tlv(0x5C, tags)}));
}

// The lines are joined without separators, so the MRZ object holds 90 characters.
Bytes buildDg1(const Profile& profile) {
    std::string mrz;
    for (const std::string& line : td1Lines(profile)) {
        mrz += line;
    }
    return der::tlv(0x61, der::tlv(0x5F1F, Bytes(mrz.begin(), mrz.end())));
}

// Given fileSize, the finished file has exactly that many bytes or the function throws
// ProfileError. Zero bytes after the image make up the difference; the lengths inside the facial
// record do not count them.
Bytes buildDg2(const Bytes& jpeg, std::optional<std::size_t> fileSize) {
    // ISO/IEC 19794-5 facial record: general header, one facial record header,
    // no feature points, image information, then the JPEG.
    auto be = [](Bytes& out, std::uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
        }
    };
    // 20 bytes of facial information and 12 of image information come before the image. The 14
    // added for the total are the general header, so a 10000-byte image gives 10032 here and 10046
    // for the whole record.
    const std::uint64_t facialLength = 20 + 12 + jpeg.size();
    Bytes record{'F', 'A', 'C', 0x00, '0', '1', '0', 0x00};
    be(record, 14 + facialLength, 4);
    be(record, 1, 2);  // one facial image
    be(record, facialLength, 4);
    be(record, 0, 2);                                 // no feature points
    record.insert(record.end(), {0x01, 0x03, 0x02});  // male, brown eyes, black hair
    be(record, 0x000001, 3);                          // feature mask: specified
    be(record, 0x0001, 2);                            // neutral expression
    be(record, 0, 3);                                 // pose angle
    be(record, 0, 3);                                 // pose angle uncertainty
    // Basic face image, JPEG or JPEG 2000.
    const bool jpeg2000 = isJp2(jpeg) || isJ2k(jpeg);
    record.insert(record.end(), {0x01, static_cast<std::uint8_t>(jpeg2000 ? 0x01 : 0x00)});
    // An image whose dimensions cannot be found is still written, with 0 for width and height.
    const auto [width, height] = jpeg2000 ? jp2Size(jpeg) : jpegSize(jpeg);
    be(record, width, 2);
    be(record, height, 2);
    record.insert(record.end(), {0x01, 0x02});  // RGB24, static digital
    be(record, 0, 2);                           // device type
    be(record, 0, 2);                           // quality
    record.insert(record.end(), jpeg.begin(), jpeg.end());

    const Bytes header = der::concat({der::tlv(0x80, {0x01, 0x01}), der::tlv(0x81, {0x02}),
                                      der::tlv(0x87, {0x01, 0x01}), der::tlv(0x88, {0x00, 0x08})});
    // Rebuilds all the nested objects for each padding, because every enclosing length depends on
    // the size of the block.
    auto build = [&header, &record](std::size_t padding) {
        Bytes block = record;
        block.resize(record.size() + padding, 0x00);
        const Bytes instance =
            der::tlv(0x7F60, der::concat({der::tlv(0xA1, header), der::tlv(0x5F2E, block)}));
        return der::tlv(0x75, der::tlv(0x7F61, der::concat({der::tlv(0x02, {0x01}), instance})));
    };
    Bytes file = build(0);
    if (!fileSize || file.size() == *fileSize) {
        return file;
    }
    // Length fields grow with the padding: try the few paddings near the difference.
    if (*fileSize > file.size()) {
        // The padding needed is at most the difference, and less when length fields gain bytes. If
        // 200 bytes are missing and two length fields grow by one each, 198 fits. Twelve values
        // are tried at most, going down from the difference.
        const std::size_t guess = *fileSize - file.size();
        for (std::size_t padding = guess; padding + 12 > guess && padding > 0; --padding) {
            file = build(padding);
            if (file.size() == *fileSize) {
                return file;
            }
        }
    }
    // Reached when the size asked for is below the natural size, or when no padding hits it
    // exactly.
    throw ProfileError("DG2 cannot be made " + std::to_string(*fileSize) + " bytes long");
}

// Encodes the personal data as records numbered 1 to 16, each a SEQUENCE that starts with its
// number. bodyLength, when given, is the size of the content without the outer tag and length.
Bytes buildDg13(const Profile& p, std::optional<std::size_t> bodyLength) {
    std::vector<Bytes> fields;
    auto text = [&fields](long number, const std::string& value) {
        fields.push_back(der::sequence({der::integer(number), der::utf8(value)}));
    };
    text(1, p.cardNumber);
    text(2, p.fullName);
    text(3, p.dateOfBirth);
    text(4, p.sex);
    text(5, p.nationality);
    text(6, p.ethnic);
    text(7, p.religion);
    text(8, p.placeOfBirth);
    text(9, p.permanentAddress);
    text(10, p.identificationTraits);
    text(11, p.dateOfIssuance);
    text(12, p.dateOfExpiry);
    // Record 13 differs from the plain text records: both parents share it, each name in a
    // SEQUENCE of its own, the father first.
    fields.push_back(der::sequence({der::integer(13), der::sequence({der::utf8(p.father)}),
                                    der::sequence({der::utf8(p.mother)})}));
    // One nested SEQUENCE per spouse. Without a spouse the record is still written and holds
    // nothing but its number.
    std::vector<Bytes> spouse{der::integer(14)};
    for (const std::string& s : p.spouses) {
        spouse.push_back(der::sequence({der::utf8(s)}));
    }
    fields.push_back(der::sequence(spouse));
    text(15, p.oldIdNumber);
    text(16, p.chipId);

    const Bytes version = der::integer(1);
    const Bytes issuer = der::printable(p.issuingState);
    const Bytes records = der::setOf(fields);
    // No filler and a filler of 0 are different: the latter adds an empty OCTET STRING, which is
    // two bytes long.
    auto build = [&](std::optional<std::size_t> filler) {
        std::vector<Bytes> parts{version, issuer, records};
        if (filler) {
            parts.push_back(der::octets(Bytes(*filler, 0x00)));
        }
        return der::tlv(0x6D, der::sequence(parts));
    };
    // Subtracts the one-byte tag and the length field. A second byte below 0x80 is the length
    // itself, so the header has 2 bytes; 0x82 says that two length bytes follow, which makes 4.
    auto bodySize = [](const Bytes& file) {
        return file.size() - (file[1] < 0x80 ? 2 : 2 + (file[1] & 0x7F));
    };
    Bytes natural = build(std::nullopt);
    if (!bodyLength || bodySize(natural) == *bodyLength) {
        return natural;
    }
    // A trailing OCTET STRING that no reader looks at brings the body to the
    // length asked for (a file-reading edge case).
    const std::size_t wanted = *bodyLength;
    // Tries every filler size, since nested length fields make the result hard to compute
    // directly. If the natural body is 300 bytes and 310 are wanted, the OCTET STRING's own two
    // bytes leave k = 8. A length below the natural one, or one skipped when a length field grows,
    // finds no match and throws.
    for (std::size_t k = 0; k <= wanted; ++k) {
        Bytes file = build(k);
        if (bodySize(file) == wanted) {
            return file;
        }
    }
    throw ProfileError("DG13 body cannot be made " + std::to_string(wanted) + " bytes long");
}

// Gathers the security information and appends the chip's public key. caPublicKey must suit
// options.protocols: the bare public value when caDh is set, otherwise an encoded brainpool point.
// generateCard chooses it by the same flag.
Bytes buildDg14(const Bytes& caPublicKey, const GeneratorOptions& options) {
    std::vector<Bytes> infos;
    if (options.passportLayout) {
        infos.push_back(securityInfo(caProtocol(options.protocols).c_str(), 1));
    } else {
        infos = cardAccessInfos(options);
    }
    // Only ECDSA needs this entry, which tells the reader the signature algorithm. With an RSA key
    // nothing is added.
    if (options.aaEcdsa) {
        infos.push_back(
            der::sequence({der::oid(kAaOid), der::integer(1), der::oid(kEcdsaPlainSha256Oid)}));
    }
    if (options.protocols.caDh) {
        // dhpublicnumber with DomainParameters { p, g, q }; the key an INTEGER.
        const crypto::DhGroup group = crypto::dhGroup(options.protocols.caDhParameterId);
        // Sizes each number by BN_num_bytes, so the INTEGER is built from the value without
        // padding.
        const auto number = [](const BIGNUM* n) {
            return der::unsignedInteger(
                crypto::fromBn(n, static_cast<std::size_t>(BN_num_bytes(n))));
        };
        const Bytes algorithm = der::sequence(
            {der::oid(kDhPublicNumberOid),
             der::sequence({number(group.p.get()), number(group.g.get()), number(group.q.get())})});
        infos.push_back(der::sequence(
            {der::oid(kPkDhOid),
             der::sequence({algorithm, der::bits(der::unsignedInteger(caPublicKey))})}));
    } else {
        // The curve named here has to be the group publicPointOf computes on. The point goes into
        // the BIT STRING directly, without the INTEGER wrapping of the DH branch.
        const Bytes algorithm =
            der::sequence({der::oid(kEcPublicKeyOid), der::oid(kBrainpoolP256r1Oid)});
        infos.push_back(der::sequence(
            {der::oid(kPkEcdhOid), der::sequence({algorithm, der::bits(caPublicKey)})}));
    }
    return der::tlv(0x6E, der::setOf(infos));
}

// i2d_PUBKEY writes only the public half of the key, as a SubjectPublicKeyInfo; the private half
// stays in CardImage.aaKey.
Bytes buildDg15(EVP_PKEY* aaKey) {
    Bytes spki = derOf(i2d_PUBKEY, aaKey);
    check(!spki.empty(), "i2d_PUBKEY");
    return der::tlv(0x6F, spki);
}

// Produces the whole card in a fixed order: keys, data groups, hashes, certificates, signed SOD,
// the remaining files and last the optional tampering. Keys that the options do not supply are new
// on each call, so two calls with the same profile give different certificates and signatures.
CardImage generateCard(const Profile& profile, const GeneratorOptions& options) {
    CardImage card;
    card.cardNumber = profile.cardNumber;
    const std::vector<std::string> lines = td1Lines(profile);
    // MRZ information: document number, birth and expiry, each with its check digit.
    const std::string mrzInfo =
        lines[0].substr(5, 10) + lines[1].substr(0, 7) + lines[1].substr(8, 7);
    card.mrzPassword = crypto::sha1(Bytes(mrzInfo.begin(), mrzInfo.end()));

    Bytes caPublicKey;
    if (options.protocols.caDh) {
        const crypto::DhGroup group = crypto::dhGroup(options.protocols.caDhParameterId);
        crypto::BigNum x = options.caPrivateKey.empty() ? crypto::dhPrivateKey(group)
                                                        : crypto::toBn(options.caPrivateKey);
        // The private key is stored at the full byte width of q, so a value with leading zero
        // bytes keeps the same length as any other.
        card.caPrivateKey =
            crypto::fromBn(x.get(), static_cast<std::size_t>(BN_num_bytes(group.q.get())));
        caPublicKey = crypto::modExp(group, group.g.get(), x.get());
    } else {
        crypto::Group group = crypto::brainpool();
        card.caPrivateKey =
            options.caPrivateKey.empty() ? crypto::randomScalar(group.get()) : options.caPrivateKey;
        // Computed from the key just stored, so it fits whether that key came from the options or
        // was drawn at random.
        caPublicKey = publicPointOf(card.caPrivateKey);
    }
    // Made even when the card gets no DG15. aaEcdsa also controls the algorithm entry in DG14,
    // which keeps the key type and the announcement in step.
    card.aaKey = options.aaEcdsa ? generateKey("EC", "brainpoolP256r1", 0)
                                 : generateKey("RSA", nullptr, 1024);
    card.protocols = options.protocols;

    // The map sorts by number, so tags and hashes come out in ascending order even though DG11 is
    // added last.
    std::map<int, Bytes> groups;
    groups[1] = buildDg1(profile);
    groups[2] = buildDg2(profile.faceJpeg, options.dg2FileSize);
    // DG3 (fingerprints) is listed and hashed but never handed out: it needs Terminal
    // Authentication.
    groups[3] = der::tlv(0x63, der::tlv(0x7F61, der::tlv(0x02, {0x00})));
    // The forged name goes into a copy and reaches DG13 only; DG1 was built from the unchanged
    // profile.
    Profile shown = profile;
    if (options.forged) {
        // One letter of the name changed: "Nguyễn" becomes "Xguyễn".
        std::string& name = shown.fullName;
        // Only an ASCII first letter is replaced. Overwriting one byte of a multi-byte UTF-8
        // letter would break the text, so "Đặng" becomes "XĐặng" instead, and an empty name
        // becomes "X".
        if (!name.empty() && static_cast<unsigned char>(name[0]) < 0x80) {
            name[0] = name[0] == 'X' ? 'Y' : 'X';
        } else {
            name.insert(0, "X");
        }
    }
    // A length in the options takes precedence over the one in the profile.
    groups[13] =
        buildDg13(shown, options.dg13BodyLength ? options.dg13BodyLength : profile.dg13BodyLength);
    if (options.withDg14) {
        groups[14] = buildDg14(caPublicKey, options);
    }
    if (options.withDg15) {
        groups[15] = buildDg15(card.aaKey.get());
    }
    // A DG11 whose content is a single zero byte, three bytes in all.
    if (options.tinyFile) {
        groups[11] = der::tlv(0x6B, {0x00});
    }

    std::vector<std::uint8_t> tags;
    // A data group added above needs its tag here too; at() throws std::out_of_range for a number
    // it does not know.
    static const std::map<int, std::uint8_t> kTags{{1, 0x61},  {2, 0x75},  {3, 0x63}, {11, 0x6B},
                                                   {13, 0x6D}, {14, 0x6E}, {15, 0x6F}};
    std::vector<Bytes> hashes;
    // Each hash covers the complete file including its outer tag and length, which is also the
    // form in which the file is stored on the card.
    for (const auto& [number, file] : groups) {
        tags.push_back(kTags.at(number));
        hashes.push_back(der::sequence({der::integer(number), der::octets(crypto::sha256(file))}));
    }
    // Version 1 goes together with the LDSVersionInfo element added below, version 0 with its
    // absence.
    std::vector<Bytes> securityObject{der::integer(options.lds18 ? 1 : 0),
                                      der::sequence({der::oid(kSha256Oid), der::tlv(0x05, {})}),
                                      der::sequence(hashes)};
    if (options.lds18) {
        // LDSVersionInfo: the LDS and Unicode versions, as EF.COM gives them.
        securityObject.push_back(der::sequence({der::printable("0108"), der::printable("040000")}));
    }
    const Bytes lds = der::sequence(securityObject);

    // Each signing key is separate: the CSCA key signs the certificates and the revocation list,
    // the document signer's key signs the SOD.
    const std::shared_ptr<EVP_PKEY> cscaKey = signerKey(options.signerCurve);
    const std::shared_ptr<EVP_PKEY> dsKey = signerKey(options.signerCurve);
    X509Ptr csca =
        makeCertificate("Kaveli Test CSCA", cscaKey.get(), nullptr, cscaKey.get(), 1, true);
    X509Ptr ds = makeCertificate("Kaveli Test Document Signer", dsKey.get(), csca.get(),
                                 cscaKey.get(), 2, false);
    // Both are taken before the forged branch replaces ds. On a forged card they therefore still
    // describe the genuine CSCA and its signer, and the SOD does not verify against this CSCA.
    card.cscaCertificate = toDer(csca.get());
    card.crlRevokingDs = revocationList(csca.get(), cscaKey.get(), ds.get());
    if (options.forged) {
        // The forger's own CSCA, named like the genuine one: only its key differs.
        const std::shared_ptr<EVP_PKEY> forgerCaKey = signerKey(options.signerCurve);
        const std::shared_ptr<EVP_PKEY> forgerDsKey = signerKey(options.signerCurve);
        X509Ptr forgerCa = makeCertificate("Kaveli Test CSCA", forgerCaKey.get(), nullptr,
                                           forgerCaKey.get(), 1, true);
        // Same names and serial numbers as the genuine pair, so a reader can tell them apart only
        // by checking the signature or the key. Only ds is needed beyond this block.
        ds = makeCertificate("Kaveli Test Document Signer", forgerDsKey.get(), forgerCa.get(),
                             forgerCaKey.get(), 2, false);
        card.files[fid::kSod] = signSod(lds, ds.get(), forgerDsKey.get());
    } else {
        card.files[fid::kSod] = signSod(lds, ds.get(), dsKey.get());
    }
    // Read after the branch, so it is the certificate whose key signed the SOD, the forger's
    // included.
    card.documentSignerCertificate = toDer(ds.get());

    card.files[fid::kCardAccess] = buildCardAccess(options);
    // The tag list includes DG3, which the card announces although it can be read only after
    // Terminal Authentication.
    card.files[fid::kCom] = buildCom(tags, options.lds18 ? "0108" : "0107");
    if (options.extendedLength) {
        // Extended length information: the largest command and response.
        auto size = [](std::size_t n) {
            return der::tlv(0x02,
                            {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        };
        card.files[fid::kAtrInfo] =
            der::tlv(0x7F66, der::concat({size(kExtendedMaxCommand), size(kExtendedMaxResponse)}));
    }
    // Must stay behind the hashing and signing: the SOD keeps the hash of the untouched file, and
    // that mismatch is the point. In DG1 a name line ending in a filler gets an X as its last
    // character.
    if (options.tamperDataGroup) {
        auto it = groups.find(*options.tamperDataGroup);
        if (it == groups.end()) {
            throw ProfileError("cannot tamper with DG" + std::to_string(*options.tamperDataGroup) +
                               ": the card has no such data group");
        }
        tamper(it->second);
    }
    // Copied only now, so that the stored file is the tampered one.
    for (const auto& [number, file] : groups) {
        card.files[fid::dataGroup(number)] = file;
    }
    card.terminalAuthOnly.push_back(fid::dataGroup(3));
    return card;
}

}  // namespace kaveli::vcard
