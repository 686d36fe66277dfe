// The files generated from an identity profile: structure, check digits,
// security infos, signatures and the generator's fault options.

#include "TestTerminal.h"
#include "tools/vcard/chip/CardGenerator.h"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <algorithm>

namespace kaveli::vcard::test {
namespace {

// Generates card images from JSON profiles and takes the resulting files apart again, as nested
// TLV nodes or through OpenSSL, to compare them with fixed bytes, profile values and independently
// computed digests. The Generator fixture shares one card built from example.json among its tests,
// while tests that alter the profile or the options build their own. Checks on EF.SOD run in two
// steps: verifiedSodContent checks the CMS signature and returns the signed content, then
// sodHashes turns that content into a map from data group number to hash. The tests compare that
// map with hashes of the files as stored on the card.
const std::filesystem::path kProfiles = KAVELI_VCARD_PROFILES;

/// ICAO 9303-3 check digit, written here again so the generator is checked against it.
int checkDigit(const std::string& s) {
    // The weights 7, 3, 1 repeat over the characters; digits count as themselves, '<' as 0 and 'A'
    // to 'Z' as 10 to 35. For "890315" the sum is 56 + 27 + 0 + 21 + 3 + 5 = 112, so the digit is
    // 2. Lower-case letters have no meaning in this scheme, so callers pass plain MRZ text.
    int sum = 0;
    const int w[] = {7, 3, 1};
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const int v =
            std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c == '<' ? 0 : c - 'A' + 10);
        sum += v * w[i % 3];
    }
    return sum % 10;
}

class Generator : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, so all TEST_F cases see the same card and must
    // leave it unchanged. A test that needs other options has to generate its own card, as the
    // GeneratorFaults tests do.
    static void SetUpTestSuite() {
        profile_ = new Profile(Profile::load(kProfiles / "example.json"));
        card_ = new CardImage(generateCard(*profile_));
    }
    static void TearDownTestSuite() {
        delete card_;
        delete profile_;
    }
    // Returns a reference into the shared card, valid until TearDownTestSuite. Because of at(), a
    // file id that was not generated throws instead of adding an empty entry.
    static const Bytes& file(std::uint16_t id) { return card_->files.at(id); }
    static Profile* profile_;
    static CardImage* card_;
};
Profile* Generator::profile_ = nullptr;
CardImage* Generator::card_ = nullptr;

/// The LDS Security Object inside EF.SOD, verified against the CSCA certificate.
Bytes verifiedSodContent(const CardImage& card, std::string* contentType = nullptr) {
    const Node sod = single(card.files.at(fid::kSod));
    EXPECT_EQ(sod.tag, 0x77u);
    // The d2i functions advance the pointer they are given, so a separate variable is passed
    // rather than the buffer's own start. The same holds for the certificate below.
    const unsigned char* p = sod.value.data();
    OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free> cms(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(sod.value.size())));
    if (!cms) {
        // A gtest ASSERT macro returns void and cannot be used in a function that returns Bytes,
        // so this records a failure and returns an empty result by hand.
        ADD_FAILURE() << "EF.SOD is not CMS";
        return {};
    }
    const unsigned char* c = card.cscaCertificate.data();
    OpenSslPtr<X509, X509_free> csca(
        d2i_X509(nullptr, &c, static_cast<long>(card.cscaCertificate.size())));
    OpenSslPtr<X509_STORE, X509_STORE_free> store(X509_STORE_new());
    // The store takes its own reference to the certificate, so csca can still free its own. The
    // CSCA is the sole trust anchor here, which forces the signer's chain to end in it.
    X509_STORE_add_cert(store.get(), csca.get());
    OpenSslPtr<BIO, BIO_free> out(BIO_new(BIO_s_mem()));
    // No extra certificates are passed, so the document signer certificate has to come from inside
    // the CMS structure. CMS_BINARY keeps the content free of MIME line-end translation, which
    // would change the DER bytes. The verified content is written to out.
    EXPECT_EQ(CMS_verify(cms.get(), nullptr, store.get(), nullptr, out.get(), CMS_BINARY), 1)
        << "SOD chain to CSCA";
    if (contentType != nullptr) {
        char text[64] = {};
        // The last argument, 1, asks for the dotted number even if OpenSSL knows a name for the
        // object identifier, so the caller can compare it with a numeric string.
        OBJ_obj2txt(text, sizeof text, CMS_get0_eContentType(cms.get()), 1);
        *contentType = text;
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(out.get(), &data);
    // The pointer refers to memory owned by the BIO, so the bytes are copied before out is
    // released on return.
    return Bytes(data, data + n);
}

// Expects a SEQUENCE of three parts: version, digest algorithm and the list of hash entries. Each
// entry is an INTEGER with the data group number followed by the hash. Group numbers run from 1 to
// 16, so the last INTEGER byte holds the whole number. A repeated number would overwrite the
// earlier entry and show up as a smaller map.
std::map<int, Bytes> sodHashes(const Bytes& lds) {
    std::map<int, Bytes> out;
    const std::vector<Node> parts = children(single(lds).value);
    EXPECT_EQ(parts.size(), 3u);
    EXPECT_EQ(toHex(parts[1].encoded), "300D06096086480165030402010500");  // SHA-256
    for (const Node& entry : children(parts[2].value)) {
        const std::vector<Node> fields = children(entry.value);
        out[fields[0].value.back()] = fields[1].value;
    }
    return out;
}

Bytes sha256(const Bytes& data) {
    return ssl::digest(EVP_sha256(), data);
}

// A file below 256 bytes can be returned whole by one short READ BINARY. The comparison fixes the
// order as well as the content: DER sorts the members of a SET OF by their encoding, and here
// 300D, 300F and 3012 ascend. The three entries take 15 + 17 + 20 = 52 bytes, to which the SET
// header is added.
TEST_F(Generator, CardAccess_HoldsPaceCaTaInfosUnder256Bytes) {
    const Bytes& access = file(fid::kCardAccess);
    EXPECT_LT(access.size(), 256u);
    const Node set = single(access);
    EXPECT_EQ(set.tag, 0x31u);
    std::vector<std::string> infos;
    for (const Node& n : children(set.value)) {
        infos.push_back(toHex(n.encoded));
    }
    EXPECT_EQ(infos,
              (std::vector<std::string>{
                  "300D060804007F0007020202020102",      // id-TA, version 2
                  "300F060A04007F00070202030202020101",  // id-CA-ECDH-AES-CBC-CMAC-128, version 1
                  "3012060A04007F0007020204020202010202010D"  // id-PACE-ECDH-GM-AES-CBC-CMAC-128,
                                                              // v2, param 13
              }));
}

// Tag 60 has length 0x18 = 24: 7 bytes for the LDS version "0107", 9 for the Unicode version
// "040000" and 8 for the tag list. The list 61 75 63 6D 6E 6F names DG1, DG2, DG3, DG13, DG14 and
// DG15 in that order.
TEST_F(Generator, Com_ListsSixDataGroupsWithLdsAndUnicodeVersions) {
    EXPECT_EQ(toHex(file(fid::kCom)), "60185F0104303130375F36063034303030305C066175636D6E6F");
}

TEST_F(Generator, Dg1_Td1MrzHasValidCheckDigits) {
    const Node dg1 = single(file(fid::dataGroup(1)));
    const Node mrzNode = single(dg1.value);
    ASSERT_EQ(mrzNode.tag, 0x5F1Fu);
    const std::string mrz(mrzNode.value.begin(), mrzNode.value.end());
    // TD1 has three lines of 30 characters stored without separators, so the lines start at
    // offsets 0, 30 and 60.
    ASSERT_EQ(mrz.size(), 90u);
    EXPECT_EQ(mrz.substr(0, 5), "IDVNM");
    EXPECT_EQ(mrz.substr(5, 9), "089012345");
    EXPECT_EQ(mrz[14] - '0', checkDigit(mrz.substr(5, 9)));
    EXPECT_EQ(mrz.substr(15, 12), profile_->cardNumber);
    EXPECT_EQ(mrz.substr(30, 6), "890315");
    EXPECT_EQ(mrz[36] - '0', checkDigit(mrz.substr(30, 6)));
    EXPECT_EQ(mrz[37], 'M');
    EXPECT_EQ(mrz[44] - '0', checkDigit(mrz.substr(38, 6)));
    EXPECT_EQ(mrz.substr(45, 3), "VNM");
    EXPECT_EQ(mrz[59] - '0', checkDigit(mrz.substr(5, 25) + mrz.substr(30, 7) + mrz.substr(38, 7) +
                                        mrz.substr(48, 11)));
    EXPECT_EQ(mrz.substr(60), "NGUYEN<<VAN<AN<<<<<<<<<<<<<<<<");
}

TEST(MrzCheckDigit, PublishedSpecimens_Match) {
    EXPECT_EQ(mrzCheckDigit("D23145890"), 7);
    EXPECT_EQ(mrzCheckDigit("740812"), 2);
    EXPECT_EQ(mrzCheckDigit("120415"), 9);
    EXPECT_EQ(mrzCheckDigit("L898902C<"), 3);  // the BAC specimen
    // Differs from the line above in its last character alone. That character has weight 1, so
    // replacing '<' (0) by '3' raises the sum from 313 to 316 and the digit from 3 to 6.
    EXPECT_EQ(mrzCheckDigit("L898902C3"), 6);  // the TD3 specimen line
    EXPECT_EQ(mrzCheckDigit("7A<"), 9);
}

TEST_F(Generator, Dg2_FaceRecordWrapsTheJpeg) {
    const Node dg2 = single(file(fid::dataGroup(2)));
    ASSERT_EQ(dg2.tag, 0x75u);
    const Node group = single(dg2.value);
    ASSERT_EQ(group.tag, 0x7F61u);
    const std::vector<Node> parts = children(group.value);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(toHex(parts[0].encoded), "020101");
    const std::vector<Node> instance = children(parts[1].value);
    ASSERT_EQ(instance.size(), 2u);
    EXPECT_EQ(instance[0].tag, 0xA1u);
    ASSERT_EQ(instance[1].tag, 0x5F2Eu);
    const Bytes& record = instance[1].value;
    EXPECT_EQ(toHex(Bytes(record.begin(), record.begin() + 8)), "4641430030313000");
    // The record length is a big-endian 32-bit number that counts the whole record, header
    // included, not just the image.
    const std::size_t length =
        (std::size_t{record[8]} << 24) | (record[9] << 16) | (record[10] << 8) | record[11];
    EXPECT_EQ(length, record.size());
    // The JPEG starts after 14 bytes of record header, 20 of facial information and 12 of image
    // information, which make 46 when no feature points are stored. Width and height are the two
    // 16-bit values at offset 36, inside the image information.
    EXPECT_EQ(Bytes(record.begin() + 46, record.end()), profile_->faceJpeg);
    EXPECT_EQ(toHex(Bytes(record.begin() + 36, record.begin() + 40)), "007800A0");  // 120 x 160
}

TEST_F(Generator, Dg13_FieldRecordsInTheLayoutTheReaderExpects) {
    const Node dg13 = single(file(fid::dataGroup(13)));
    ASSERT_EQ(dg13.tag, 0x6Du);
    const Node top = single(dg13.value);
    ASSERT_EQ(top.tag, 0x30u);
    const std::vector<Node> parts = children(top.value);
    ASSERT_GE(parts.size(), 3u);
    EXPECT_NE(parts[0].tag, parts[1].tag);
    ASSERT_EQ(parts[2].tag, 0x31u);
    std::map<int, std::vector<Node>> fields;
    for (const Node& record : children(parts[2].value)) {
        ASSERT_EQ(record.tag, 0x30u);
        std::vector<Node> components = children(record.value);
        ASSERT_EQ(components[0].tag, 0x02u);
        // Each record starts with its field number, which is removed so that index 0 is the first
        // value. Keying by number means the later count of 16 also proves that no two records
        // share a number.
        const int number = components[0].value.back();
        components.erase(components.begin());
        fields[number] = components;
    }
    ASSERT_EQ(fields.size(), 16u);
    auto text = [](const Node& n) { return std::string(n.value.begin(), n.value.end()); };
    EXPECT_EQ(text(fields[1][0]), "001089012345");
    EXPECT_EQ(fields[2][0].tag, 0x0Cu);
    EXPECT_EQ(text(fields[2][0]), "Nguyễn Văn An");
    EXPECT_EQ(text(fields[9][0]), profile_->permanentAddress);
    // A field may hold several components. In fields 13 and 14 each component is a SEQUENCE around
    // one string, hence the extra single() before the text is read, while the other fields checked
    // here hold the string directly.
    ASSERT_EQ(fields[13].size(), 2u);
    EXPECT_EQ(fields[13][0].tag, 0x30u);
    EXPECT_EQ(text(single(fields[13][0].value)), "Nguyễn Văn Bình");
    EXPECT_EQ(text(single(fields[13][1].value)), "Trần Thị Hoa");
    ASSERT_EQ(fields[14].size(), 1u);
    EXPECT_EQ(text(single(fields[14][0].value)), "Lê Thị Mai");
    EXPECT_EQ(text(fields[16][0]), profile_->chipId);
}

TEST(GeneratorDg13, BodyLengthAsked_BodyHasExactlyThatLength) {
    const Profile p = Profile::load(kProfiles / "example.json");
    const Profile short447 = Profile::load(kProfiles / "dg13-447.json");
    EXPECT_EQ(short447.dg13BodyLength, 447u);
    // The first element is written as std::pair so that the list's element type can be deduced;
    // the others convert to it.
    for (const auto& [profile, wanted] : {std::pair{&short447, 447u}, {&p, 510u}, {&p, 600u}}) {
        const Bytes file = buildDg13(*profile, wanted);
        // Every length asked for lies between 256 and 65535, so the header is one tag byte, 82 and
        // two length bytes. For 447 that is 01 BF, and the file has 451 bytes.
        ASSERT_EQ(file[1], 0x82);
        EXPECT_EQ((std::size_t{file[2]} << 8) | file[3], wanted);
        EXPECT_EQ(file.size(), wanted + 4);
    }
    EXPECT_THROW(buildDg13(p, 300), ProfileError);  // shorter than the data itself
}

TEST_F(Generator, Dg14_FourthSecurityInfoIsTheChipAuthenticationKey) {
    const Node dg14 = single(file(fid::dataGroup(14)));
    ASSERT_EQ(dg14.tag, 0x6Eu);
    const std::vector<Node> infos = children(single(dg14.value).value);
    ASSERT_EQ(infos.size(), 4u);
    // Every SecurityInfo of EF.CardAccess is in DG14 as well.
    for (const Node& info : children(single(file(fid::kCardAccess)).value)) {
        EXPECT_TRUE(std::any_of(infos.begin(), infos.end(), [&](const Node& n) {
            return n.encoded == info.encoded;
        })) << toHex(info.encoded);
    }
    const std::vector<Node> pk = children(infos[3].value);
    EXPECT_EQ(toHex(pk[0].encoded), "060904007F000702020102");  // id-PK-ECDH
    const std::vector<Node> spki = children(pk[1].value);
    EXPECT_EQ(toHex(spki[0].encoded),
              "301406072A8648CE3D020106092B2403030208010107");  // ecPublicKey, brainpoolP256r1
    // The BIT STRING value is one byte counting unused bits, then the uncompressed point: 04 and
    // two 32-byte coordinates, so 1 + 65 = 66. The comparison below skips the first byte.
    ASSERT_EQ(spki[1].value.size(), 66u);
    ssl::Curve curve;
    const Bytes expected = curve.encode(curve.mul(&card_->caPrivateKey, nullptr, nullptr).get());
    EXPECT_EQ(Bytes(spki[1].value.begin() + 1, spki[1].value.end()), expected);
}

TEST_F(Generator, Dg15_IsAnRsaSubjectPublicKeyInfoOfTheAaKey) {
    const Node dg15 = single(file(fid::dataGroup(15)));
    ASSERT_EQ(dg15.tag, 0x6Fu);
    const unsigned char* p = dg15.value.data();
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(
        d2i_PUBKEY(nullptr, &p, static_cast<long>(dg15.value.size())));
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    // Compares the public parts, which is enough to tie the file to the card's private key. The
    // result is tested against 1 because a negative value signals keys that cannot be compared.
    EXPECT_EQ(EVP_PKEY_eq(key.get(), card_->aaKey.get()), 1);
}

TEST_F(Generator, Sod_SignedByDocumentSignerOfTheCscaOverEveryDataGroup) {
    std::string contentType;
    const std::map<int, Bytes> hashes = sodHashes(verifiedSodContent(*card_, &contentType));
    EXPECT_EQ(contentType, "2.23.136.1.1.1");
    // Together with the loop below, the size shows that the SOD lists these six groups and no
    // others.
    EXPECT_EQ(hashes.size(), 6u);
    for (int dg : {1, 2, 3, 13, 14, 15}) {
        EXPECT_EQ(hashes.at(dg), sha256(file(fid::dataGroup(dg)))) << "DG" << dg;
    }
}

TEST(GeneratorFaults, TamperedDataGroup_OnlyItsHashDiffers) {
    const Profile p = Profile::load(kProfiles / "example.json");
    GeneratorOptions options;
    options.tamperDataGroup = 13;
    const CardImage card = generateCard(p, options);
    const std::map<int, Bytes> hashes = sodHashes(verifiedSodContent(card));
    for (int dg : {1, 2, 13, 14, 15}) {
        // The equality is itself compared with dg != 13, so the hash must match for the other
        // groups listed and must differ for DG13. The signature still has to verify, which shows
        // that the SOD was made over the untampered data.
        EXPECT_EQ(hashes.at(dg) == sha256(card.files.at(fid::dataGroup(dg))), dg != 13)
            << "DG" << dg;
    }
    // Still a well-formed DG13 with the same length.
    EXPECT_EQ(card.files.at(fid::dataGroup(13)).size(), buildDg13(p, std::nullopt).size());
    EXPECT_EQ(children(card.files.at(fid::dataGroup(13))).size(), 1u);
}

TEST(GeneratorFaults, WithoutDg14OrDg15_ComAndSodLeaveThemOut) {
    const Profile p = Profile::load(kProfiles / "example.json");
    GeneratorOptions options;
    options.withDg14 = false;
    options.withDg15 = false;
    const CardImage card = generateCard(p, options);
    EXPECT_EQ(card.files.count(fid::dataGroup(14)), 0u);
    EXPECT_EQ(card.files.count(fid::dataGroup(15)), 0u);
    // The tag list is the last element of EF.COM. Without the two groups it ends after 6D, the tag
    // of DG13.
    EXPECT_EQ(toHex(children(single(card.files.at(fid::kCom)).value).back().value), "6175636D");
    const std::map<int, Bytes> hashes = sodHashes(verifiedSodContent(card));
    EXPECT_EQ(hashes.count(14) + hashes.count(15), 0u);
}

TEST(GeneratorProfile, G1MrzData_MrzPasswordIsThePublishedOne) {
    Profile p = Profile::load(kProfiles / "example.json");
    p.documentNumber = "T22000129";
    p.mrzDateOfBirth = "640812";
    p.mrzDateOfExpiry = "101031";
    const CardImage card = generateCard(p);
    // Document number, birth date and expiry date, each followed by its check digit: T22000129 and
    // 3, 640812 and 5, 101031 and 8. The profile holds the values without these digits, so the
    // generator has to add them before taking the SHA-1.
    const std::string info = "T22000129364081251010318";
    EXPECT_EQ(card.mrzPassword, ssl::digest(EVP_sha1(), Bytes(info.begin(), info.end())));
}

TEST(GeneratorProfile, InvalidProfiles_Rejected) {
    const std::string base =
        R"({"cardNumber": "%N", "mrz": {"surname": "A", "givenNames": "B", "dateOfBirth": "900101",
      "sex": "F", "dateOfExpiry": "300101"}, "personal": {}, "faceImage": "face.jpg"})";
    // Works on a copy of the template, so each case starts from the same text with its own card
    // number.
    auto with = [&](const std::string& number) {
        std::string s = base;
        s.replace(s.find("%N"), 2, number);
        return s;
    };
    // The cases are text that is not complete JSON, a number of 11 digits, 12 characters ending in
    // a letter, and a valid number with an empty personal object. All must surface as
    // ProfileError, including the JSON syntax error.
    EXPECT_THROW(Profile::fromJson("{", kProfiles), ProfileError);
    EXPECT_THROW(Profile::fromJson(with("12345678901"), kProfiles), ProfileError);
    EXPECT_THROW(Profile::fromJson(with("00108901234X"), kProfiles), ProfileError);
    EXPECT_THROW(Profile::fromJson(with("001089012345"), kProfiles),
                 ProfileError);  // personal fields missing
}

}  // namespace
}  // namespace kaveli::vcard::test
