// Writes the valid seeds of the fuzz corpora: the files of the virtual card
// (both profiles) and hand-built files of the kinds the card does not carry.
// Regressions (inputs that once broke something) are checked in as found
// and never rewritten here. The card's keys are new at every run, so its
// files come out different each time: keep only the seeds you meant to change.
//
//   fuzz_make_seeds <fuzz/corpus directory>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/vcard/chip/CardGenerator.h"
#include "tools/vcard/chip/CccdChip.h"
#include "tools/vcard/chip/Der.h"
#include "transport/OpenSslPtr.h"

namespace {

namespace fs = std::filesystem;
namespace der = kaveli::vcard::der;
using der::Bytes;
using kaveli::vcard::CardImage;
namespace fid = kaveli::vcard::fid;

// Root of everything written. main sets it before the first seed() call, and the seed functions
// rely on that instead of taking it as a parameter.
fs::path corpus;

// Writes corpus/target/name, creating the directory when needed. A file of the same name is
// replaced; files with other names, the checked-in regressions among them, stay untouched. A seed
// renamed here therefore leaves its old file behind.
void seed(const std::string& target, const std::string& name, const Bytes& data) {
    const fs::path dir = corpus / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
}

// Text goes out byte for byte, without a terminator, so letters outside ASCII keep the encoding
// they have in the string.
void seed(const std::string& target, const std::string& name, const std::string& text) {
    seed(target, name, Bytes(text.begin(), text.end()));
}

Bytes ascii(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Big-endian in exactly `width` bytes: be(480, 2) gives 01 E0. Higher bits that do not fit are
// dropped without an error, so the caller has to choose a width that holds the value; above 8 the
// shift would be undefined.
Bytes be(std::uint64_t value, int width) {
    Bytes out;
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

// ISO/IEC 19794-5 facial record with `points` feature points around `image`.
Bytes faceRecord(const Bytes& image, int points, std::uint8_t dataType = 0x00) {
    // 46 is the sum of the fixed parts: 14 bytes of record header, 20 of facial information and 12
    // of image information, with 8 more for each feature point. Two points and a 13-byte image
    // make 46 + 16 + 13 = 75 bytes in all. The block length below leaves out the record header and
    // is 61.
    const std::size_t header = 46 + 8 * static_cast<std::size_t>(points);
    // The string lengths are given explicitly because the terminating zero belongs to both marks
    // and would be lost otherwise.
    Bytes r = der::concat(
        {ascii(std::string("FAC\0", 4)), ascii(std::string("010\0", 4)),
         be(header + image.size(), 4), be(1, 2), be(header - 14 + image.size(), 4), be(points, 2),
         Bytes{0x02, 0x05, 0x04}, be(0x000003, 3), be(0x0002, 2), Bytes{0, 0, 0, 0, 0, 0}});
    // Each round adds exactly 8 bytes (1 + 1 + 2 + 2 + 2), the size `header` counts for a point. A
    // change here has to be made there too, or both length fields are wrong.
    for (int i = 0; i < points; ++i) {
        r = der::concat({r, Bytes{0x01, static_cast<std::uint8_t>(0x11 + i)}, be(100 + i, 2),
                         be(200 + i, 2), Bytes{0, 0}});
    }
    // The 12 bytes of image information, then the image. The size 480 by 640 is stated whatever
    // `image` holds.
    return der::concat({r, Bytes{0x01, dataType}, be(480, 2), be(640, 2), Bytes{0x01, 0x02},
                        be(0, 2), be(0, 2), image});
}

// DG2 with one biometric information template per record.
Bytes dg2(const std::vector<Bytes>& records, std::uint32_t blockTag = 0x5F2E) {
    Bytes instances;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Bytes header =
            der::concat({der::tlv(0x80, {0x01, 0x01}), der::tlv(0x81, {0x02}),
                         der::tlv(0x87, {0x01, 0x01}), der::tlv(0x88, {0x00, 0x08})});
        instances = der::concat(
            {instances,
             der::tlv(0x7F60, der::concat({der::tlv(0xA1 + static_cast<std::uint32_t>(i), header),
                                           der::tlv(blockTag, records[i])}))});
    }
    // The count is taken from the vector, so it agrees with the templates that follow it. It is
    // one byte, which limits `records` to 255.
    const auto count = static_cast<std::uint8_t>(records.size());
    return der::tlv(0x75, der::tlv(0x7F61, der::concat({der::tlv(0x02, {count}), instances})));
}

// at() throws when the card lacks a file, which ends the program. The card passed in therefore
// needs EF.COM, EF.SOD and each data group listed in the loop.
void dataGroupSeeds(const CardImage& card) {
    const std::string t = "data_group";
    seed(t, "vcard-ef-com", card.files.at(fid::kCom));
    seed(t, "vcard-ef-sod", card.files.at(fid::kSod));
    for (int n : {1, 2, 3, 13, 14, 15})
        seed(t, "vcard-dg" + std::to_string(n), card.files.at(fid::dataGroup(n)));
    // DG1 in the two passport forms (TD3 88 characters, TD2 72).
    seed(t, "dg1-td3",
         der::tlv(0x61, der::tlv(0x5F1F, ascii("P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<"
                                               "L898902C36UTO7408122F1204159ZE184226B<<<<<10"))));
    seed(t, "dg1-td2",
         der::tlv(0x61, der::tlv(0x5F1F, ascii("I<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<"
                                               "D231458907UTO7408122F1204159<<<<<<<6"))));
    // Starts and ends like a JPEG file but holds no picture: enough for code that looks at the
    // first bytes, not for a decoder.
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0xFF, 0xD9};
    // The two records differ on purpose: one has feature points and a short image, the other has
    // no points, another data type and 300 image bytes. The second record is 346 bytes long, so
    // its DER length needs the form with two length bytes (82 01 5A).
    seed(t, "dg2-two-faces-feature-points",
         dg2({faceRecord(jpeg, 2), faceRecord(Bytes(300, 0x5A), 0, 0x01)}));
    // The same kind of record under the constructed form of the block tag, 7F2E instead of 5F2E.
    seed(t, "dg2-7f2e-block", dg2({faceRecord(jpeg, 1)}, 0x7F2E));
    // DG5 (portrait) and DG7 (signature): a count, then the images.
    seed(t, "dg5-two-images",
         der::tlv(0x65, der::concat({der::tlv(0x02, {0x02}), der::tlv(0x5F40, jpeg),
                                     der::tlv(0x5F40, jpeg)})));
    seed(t, "dg7-signature",
         der::tlv(0x67, der::concat({der::tlv(0x02, {0x01}), der::tlv(0x5F43, jpeg)})));
    // DG11 and DG12 with their BCD dates.
    seed(t, "dg11-personal",
         der::tlv(0x6B, der::concat({der::tlv(0x5C, {0x5F, 0x0E, 0x5F, 0x2B, 0x5F, 0x11}),
                                     der::tlv(0x5F0E, ascii("ERIKSSON<<ANNA<MARIA")),
                                     der::tlv(0x5F2B, {0x19, 0x74, 0x08, 0x12}),
                                     der::tlv(0x5F11, ascii("ZENITH"))})));
    // The list under 5C repeats by hand the tags that follow it: 5F19, 5F26 and 5F55. A field
    // added below needs its tag there as well. 5F26 has four BCD bytes for a date, 5F55 seven
    // because it adds the time of day.
    seed(t, "dg12-document",
         der::tlv(0x6C,
                  der::concat({der::tlv(0x5C, {0x5F, 0x19, 0x5F, 0x26, 0x5F, 0x55}),
                               der::tlv(0x5F19, ascii("UTOPIA")),
                               der::tlv(0x5F26, {0x20, 0x21, 0x04, 0x20}),
                               der::tlv(0x5F55, {0x20, 0x21, 0x04, 0x20, 0x10, 0x30, 0x00})})));
    // DG16: two persons to notify.
    const auto person = [](const std::string& name) {
        return der::tlv(0xA1, der::concat({der::tlv(0x5F50, {0x20, 0x21, 0x04, 0x20}),
                                           der::tlv(0x5F51, ascii(name)),
                                           der::tlv(0x5F52, ascii("+84 24 1234 5678"))}));
    };
    // The 2 under tag 02 is written by hand and has to equal the number of person() calls.
    seed(t, "dg16-two-persons",
         der::tlv(0x70,
                  der::concat({der::tlv(0x02, {0x02}), person("TRAN<<BINH"), person("LE<<MAI")})));
}

// The virtual card gives its first two TD1 lines as one text of 60 characters; the third line, the
// name, carries no check digit. In the long-number seed a filler stands where the check digit of
// the number belongs, which says that the number goes on in the optional data: D23145890 is
// continued by 734, and the 9 after it is the check digit of all twelve characters (weighted sum
// 269, last digit 9).
void mrzSeeds(const kaveli::vcard::Profile& profile) {
    const std::vector<std::string> lines = kaveli::vcard::td1Lines(profile);
    seed("mrz", "vcard-td1", lines[0] + lines[1]);
    seed("mrz", "td3-line2", std::string("L898902C36UTO7408122F1204159ZE184226B<<<<<10"));
    // TD1 whose document number runs on into the optional data.
    seed("mrz", "td1-long-number",
         std::string("I<UTOD23145890<7349<<<<<<<<<<<3407127M9507122UTO<<<<<<<<<<<2"));
}

void dumpSeeds(const CardImage& card) {
    // Selector, two-byte length, content; selectors in the target's order
    // (EF.COM 0, DG1..DG16 1..16, EF.SOD 17, EF.CardAccess 18).
    const auto entry = [](std::uint8_t selector, const Bytes& content) {
        // A 9-byte file for selector 1 becomes 01 00 09 and its content. The length has two bytes,
        // so a file may have at most 65535.
        return der::concat({Bytes{selector}, be(content.size(), 2), content});
    };
    Bytes whole;
    for (const auto& [id, file] : card.files) {
        // EF.COM keeps this 0; it is the one file no branch below assigns a number to.
        std::uint8_t selector = 0;
        if (id == fid::kCardAccess) {
            selector = 18;
        } else if (id == fid::kSod) {
            selector = 17;
        } else if (id != fid::kCom) {
            // Data group identifiers run from 0101 to 0110 (hexadecimal), so 010D gives 13 and
            // 0110 gives 16. This branch takes every file not named above; a card with a further
            // kind of file needs a branch of its own, or it gets a meaningless selector.
            selector = static_cast<std::uint8_t>(id - 0x0100);
        }
        whole = der::concat({whole, entry(selector, file)});
    }
    seed("dump_reader", "vcard-card", whole);
    // DG1 whose header promises more than the file holds, and EF.COM under DG2's name.
    const Bytes& dg1 = card.files.at(fid::dataGroup(1));
    // The entry's own length is that of the shortened content, so the framing stays intact and
    // only the TLV header inside promises ten bytes too many. The second entry has intact content
    // whose tag is 60, where DG2 would have 75.
    seed("dump_reader", "short-dg1-wrong-tag",
         der::concat(
             {entry(1, Bytes(dg1.begin(), dg1.end() - 10)), entry(2, card.files.at(fid::kCom))}));
}

void comSeeds(const CardImage& card) {
    seed("ef_com", "vcard-ef-com", card.files.at(fid::kCom));
    // The tags of DG1 to DG16 in that order. They do not simply count up: DG2 has 75 and DG4 has
    // 76.
    seed("ef_com", "all-data-groups",
         kaveli::vcard::buildCom({0x61, 0x75, 0x63, 0x76, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B,
                                  0x6C, 0x6D, 0x6E, 0x6F, 0x70}));
    // One known tag beside 99, which belongs to no data group, so that a parser meets both in one
    // list.
    seed("ef_com", "unknown-tag", kaveli::vcard::buildCom({0x61, 0x99}));
    // Non-data-group files and repeats in the tag list.
    seed("ef_com", "tags-not-data-groups",
         kaveli::vcard::buildCom({0x61, 0x61, 0x6E, 0x6E, 0x42, 0x77, 0x60}));
}

// `other` comes from a second profile, which gives the parser a DG13 that differs in more than the
// new keys of a run.
void dg13Seeds(const CardImage& card, const CardImage& other) {
    seed("dg13", "vcard-dg13", card.files.at(fid::dataGroup(13)));
    seed("dg13", "vcard-dg13-447", other.files.at(fid::dataGroup(13)));
}

// The parts are encoded in the order given: the protocol's OID first, then the required value,
// then the optional one if there is any.
Bytes securityInfo(const std::vector<Bytes>& parts) {
    return der::sequence(parts);
}

void securityInfoSeeds(const CardImage& card) {
    seed("security_infos", "vcard-card-access", card.files.at(fid::kCardAccess));
    seed("security_infos", "vcard-dg14", card.files.at(fid::dataGroup(14)));
    // The other kinds: PACE with DH and an explicit domain parameter info,
    // Active Authentication with its signature algorithm, CA with a key id.
    const std::string bsi = "0.4.0.127.0.7.2.2.";
    // The DH group with p = 23 and g = 5 is far too small for real use but has the right shape for
    // a parser. Where an entry has a third part it is the optional one: a parameter id, a key id
    // or, for Active Authentication, the signature algorithm. The last entry, Terminal
    // Authentication, has a version and nothing more.
    seed("security_infos", "other-infos",
         der::setOf(
             {securityInfo({der::oid(bsi + "4.1.2"), der::integer(2), der::integer(0)}),
              securityInfo({der::oid(bsi + "4.1"),
                            der::sequence({der::oid("1.2.840.10046.2.1"),
                                           der::sequence({der::integer(23), der::integer(5)})}),
                            der::integer(7)}),
              securityInfo(
                  {der::oid("2.23.136.1.1.5"), der::integer(1), der::oid("1.2.840.10045.4.3.2")}),
              securityInfo({der::oid(bsi + "3.2.2"), der::integer(1), der::integer(9)}),
              securityInfo({der::oid(bsi + "2"), der::integer(1)})}));
}

// The signed files of both profiles, complete with CMS wrapping and certificate; the bare objects
// that such a file signs are built in passiveAuthenticationSeeds.
void sodSeeds(const CardImage& card, const CardImage& other) {
    seed("sod", "vcard-ef-sod", card.files.at(fid::kSod));
    seed("sod", "vcard-ef-sod-447", other.files.at(fid::kSod));
}

// LDS Security Objects over the data groups the passive_authentication
// target holds (see there).
void passiveAuthenticationSeeds() {
    // These bytes have to stay the same as those in the fuzz target. If one side changes, every
    // hash differs and the seeds named after a match no longer reach the path of a match. DG1
    // shows the lengths: 07 covers the tag 5F 1F, the length 04 and four letters.
    const std::vector<std::pair<long, Bytes>> groups = {
        {1, {0x61, 0x07, 0x5F, 0x1F, 0x04, 'I', 'D', 'V', 'N'}},
        {13, {0x6D, 0x02, 0x30, 0x00}},
        {14, {0x6E, 0x02, 0x31, 0x00}}};
    // `digest` is auto because each hash lambda has its own type. The OID and the function are
    // passed separately, which makes it possible to label SHA-256 values with an OID that stands
    // for no hash.
    const auto object = [&](long version, const std::string& digestOid, auto digest,
                            bool tamperDg13) {
        std::vector<Bytes> hashes;
        for (const auto& [number, file] : groups) {
            Bytes hash = digest(file);
            // One flipped bit keeps the hash at its proper length, so DG13 fails on comparison and
            // not on parsing, while DG1 and DG14 still match.
            if (tamperDg13 && number == 13) hash[0] ^= 0x01;
            hashes.push_back(der::sequence({der::integer(number), der::octets(hash)}));
        }
        // The order is fixed by the ASN.1 type: version, hash algorithm with NULL parameters, then
        // the list of hashes. The optional version info may come only after these.
        std::vector<Bytes> parts = {der::integer(version),
                                    der::sequence({der::oid(digestOid), der::tlv(0x05, {})}),
                                    der::sequence(hashes)};
        if (version == 1) {  // LDS 1.8: ldsVersionInfo
            parts.push_back(der::sequence({der::printable("0108"), der::printable("040000")}));
        }
        return der::sequence(parts);
    };
    namespace crypto = kaveli::vcard::crypto;
    const auto sha256 = [](const Bytes& b) { return crypto::sha256(b); };
    const auto sha1 = [](const Bytes& b) { return crypto::sha1(b); };
    const std::string t = "passive_authentication";
    seed(t, "sha256-all-match", object(0, "2.16.840.1.101.3.4.2.1", sha256, false));
    seed(t, "sha1-dg13-differs", object(0, "1.3.14.3.2.26", sha1, true));
    seed(t, "v1-lds-version-info", object(1, "2.16.840.1.101.3.4.2.1", sha256, false));
    // A digest the table knows by name but no hash function backs.
    seed(t, "unknown-digest", object(0, "1.2.3.4", sha256, false));
}

void activeAuthenticationSeeds(const CardImage& card) {
    namespace crypto = kaveli::vcard::crypto;
    // F = 6A || M1 || SHA-1(M1 || M2) || BC for a 1024-bit key.
    const Bytes m1 = crypto::randomBytes(106);
    // The eight bytes added here are M2, the challenge. They go into the hash but not into F, so a
    // verifier has to supply the same eight bytes to get the same SHA-1 value.
    Bytes message = m1;
    for (std::uint8_t b : {1, 2, 3, 4, 5, 6, 7, 8}) message.push_back(b);
    const Bytes f = der::concat({Bytes{0x6A}, m1, crypto::sha1(message), Bytes{0xBC}});
    const std::string t = "active_authentication";
    // The leading byte separates the two layouts written by this function: 00 stands before a bare
    // F, 01 before a key with its length and a signature.
    seed(t, "recovered-sha1", der::concat({Bytes{0x00}, f}));
    Bytes explicitHash = f;
    // With CC as the last byte, ISO/IEC 9796-2 reads the byte before it as the hash identifier.
    // Here that is the last byte of the SHA-1 value, so it changes from run to run.
    explicitHash.back() = 0xCC;
    seed(t, "recovered-explicit-hash", der::concat({Bytes{0x00}, explicitHash}));

    // The card's own key and a signature made with it.
    const Bytes& dg15 = card.files.at(fid::dataGroup(15));
    // Three header bytes are right for a content of 128 to 255 bytes, which fits the card's
    // 1024-bit RSA key. A larger key needs a longer header; tlvSeeds works it out from the length
    // byte instead.
    const Bytes spki(dg15.begin() + 3, dg15.end());  // 6F 81 LL
    const kaveli::OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(
        EVP_PKEY_CTX_new(card.aaKey.get(), nullptr));
    // Without padding the input has to be as long as the modulus, so this size, the length of `f`
    // and the card's key all have to be 128 bytes. F starts with 6A and so stays below a modulus
    // whose top bit is set.
    Bytes signature(128);
    std::size_t length = signature.size();
    // The order matters: the context is tested before its first use, and the padding can be set
    // only after sign_init. The raw operation lets a verifier get F back with the public key.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), signature.data(), &length, f.data(), f.size()) != 1) {
        throw std::runtime_error("cannot sign the Active Authentication seed");
    }
    // The key has a two-byte length in front because its size is not fixed for the reader; the
    // signature is simply what remains.
    seed(t, "vcard-key-and-answer",
         der::concat({Bytes{0x01}, be(spki.size(), 2), spki, signature}));
}

std::string base64(const Bytes& data) {
    // Four characters for every three bytes begun, and one more for the terminator EVP_EncodeBlock
    // writes. Ten bytes need 4 * 4 + 1 = 17; the function returns 16 and the resize drops the
    // terminator. Empty input gives an empty string.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

/// The evidence JSON of a read of `card` (as getEvidence answers it), with
/// the chip's signature of `challenge` when one is given and the card has DG15.
std::string evidenceOf(const CardImage& card, const std::string& challenge = "") {
    std::string dataGroups;
    for (int n : {1, 2, 13, 14, 15}) {
        const auto file = card.files.find(fid::dataGroup(n));
        // A missing data group is left out instead of being an error, so a card without DG15 can
        // be used here.
        if (file == card.files.end()) continue;
        dataGroups += std::string(dataGroups.empty() ? "" : ", ") + "\"DG" + std::to_string(n) +
                      "\": \"" + base64(file->second) + "\"";
    }
    // There are three forms: null when the read had no challenge, an object whose signature is
    // null when the card has no DG15, and an object with the signature otherwise.
    std::string aa = "null";
    if (!challenge.empty()) {
        Bytes rnd;
        // Two hex digits make one byte: "A1B2" gives A1 and B2. The challenge needs an even number
        // of digits, or the last one would become a byte of its own.
        for (std::size_t i = 0; i < challenge.size(); i += 2)
            rnd.push_back(
                static_cast<std::uint8_t>(std::stoi(challenge.substr(i, 2), nullptr, 16)));
        const bool hasKey = card.files.count(fid::dataGroup(15)) != 0;
        const std::string signature =
            hasKey
                ? "\"" +
                      base64(kaveli::vcard::activeAuthenticationSignature(card.aaKey.get(), rnd)) +
                      "\""
                : "null";
        aa = "{\"challenge\": \"" + challenge + "\", \"signature\": " + signature + "}";
    }
    // The JSON is joined by hand without escaping. That works because the inserted values are
    // base64, hex digits and fixed names; a value with a quotation mark or backslash would break
    // it.
    return "{\"format\": \"kaveli-evidence\", \"version\": 1, \"readAt\": "
           "\"2025-05-01T09:30:12Z\", "
           "\"reader\": \"Kaveli S Virtual 00 00\", \"protocols\": {\"PACE\": {\"oid\": "
           "\"0.4.0.127.0.7.2.2.4.2.2\", \"name\": \"id-PACE-ECDH-GM-AES-CBC-CMAC-128\"}, "
           "\"ChipAuthentication\": {\"oid\": \"0.4.0.127.0.7.2.2.3.2.2\", \"name\": "
           "\"id-CA-ECDH-AES-CBC-CMAC-128\"}}, \"cardAccess\": \"" +
           base64(card.files.at(fid::kCardAccess)) + "\", \"com\": \"" +
           base64(card.files.at(fid::kCom)) + "\", \"sod\": \"" + base64(card.files.at(fid::kSod)) +
           "\", \"dataGroups\": {" + dataGroups + "}, \"activeAuthentication\": " + aa + "}";
}

// Evidence of reads of the virtual card: RSA and ECDSA Active Authentication
// on the challenge the fuzz target passes, a card without DG15, a read
// without a challenge, and the service's whole getEvidence answer.
void evidenceSeeds(const CardImage& card, const CardImage& ecdsa, const CardImage& noDg15) {
    const std::string t = "evidence";
    const std::string challenge = "0102030405060708";
    seed(t, "rsa-challenge", evidenceOf(card, challenge));
    seed(t, "ecdsa-challenge", evidenceOf(ecdsa, challenge));
    seed(t, "no-dg15", evidenceOf(noDg15, challenge));
    seed(t, "no-challenge", evidenceOf(card));
    // This read answered another challenge than `challenge`, so its signature belongs to a
    // challenge the target does not pass. The evidence is nested as a member, so a reader has to
    // unwrap it first.
    seed(t, "get-evidence-answer",
         "{\"errorCode\": 0, \"message\": \"Th\u00e0nh c\u00f4ng\", \"evidence\": " +
             evidenceOf(card, "A1B2C3D4E5F60718") + "}");
}

void serviceSeeds() {
    // Seven fields separated by bars. The bars give the positions, so each has to be there even
    // when its field is empty.
    seed("qr_text", "card-v2",
         std::string("001089012345|089012345|Nguyễn Văn An|15031989|Nam|"
                     "Xã Đông Hội, Huyện Đông Anh, Thành phố Hà Nội|20042021"));
    // The old number is empty but keeps both of its bars, so the name remains the third field.
    seed("qr_text", "card-no-old-number",
         std::string("001089012345||Nguyễn Văn An|15031989|Nam|Hà Nội|20042021"));
    seed("qr_text", "not-a-card", std::string("https://example.vn/?q=001089012345"));
    const std::string t = "request_fields";
    seed(t, "process",
         std::string(R"({"readerName": "Kaveli S Virtual 00 00", )"
                     R"("cccdNumber": "001089012345", "retry": 0})"));
    seed(t, "qr-wait", std::string(R"({"waitingTimeout": 5})"));
    // Mixes the ways a client may write a switch: a number, a digit in a string, and a fraction
    // where a whole number would be expected.
    seed(t, "box-switches", std::string(R"({"qrState": 1, "nfcState": "0", "ledRgbIndex": 3.7})"));
    // An array in place of a text, a number in a string with blanks and a plus sign, and 1e300,
    // which is finite but fits no integer type.
    seed(t, "odd-values",
         std::string(
             R"({"readerName": ["a", {"b": null}], "retry": " +3 ", "waitingTimeout": 1e300})"));
}

}  // namespace

// The BER-TLV toolkit and the DER decoder: the card's TLV and DER files, the
// public key inside DG15, the CSCA certificate and an LDS Security Object.
// (The pace_answer, secure_messaging and tlv_codec seeds are answers and
// texts built by hand around the ICAO Doc 9303 examples, checked in as they are.)
void tlvSeeds(const CardImage& card) {
    const Bytes& dg15 = card.files.at(fid::dataGroup(15));
    // Tag and length take 2 bytes in the short form. In the long form the low seven bits of the
    // second byte say how many length bytes follow: 6F 81 LL gives 2 + 1 = 3. What comes after the
    // header is the bare public key structure.
    const std::size_t dg15Header = (dg15[1] & 0x80) ? 2 + (dg15[1] & 0x7F) : 2;
    // Both parsers get the same four inputs; the seeds after the loop go to one of the two.
    for (const std::string target : {"ber_tlv", "der"}) {
        seed(target, "vcard-ef-card-access", card.files.at(fid::kCardAccess));
        seed(target, "vcard-dg13", card.files.at(fid::dataGroup(13)));
        seed(target, "vcard-dg14", card.files.at(fid::dataGroup(14)));
        seed(target, "vcard-dg15-public-key", Bytes(dg15.begin() + dg15Header, dg15.end()));
    }
    seed("ber_tlv", "vcard-ef-com", card.files.at(fid::kCom));
    seed("ber_tlv", "vcard-dg1", card.files.at(fid::dataGroup(1)));
    seed("der", "vcard-ef-sod", card.files.at(fid::kSod));
    seed("der", "csca-certificate", card.cscaCertificate);
    // Hashes the given text itself, such as the three letters DG1, and not a file of `card`. The
    // object is therefore the same at every run and matches no data group.
    const auto hash = [](int number, const std::string& content) {
        return der::sequence(
            {der::integer(number), der::octets(kaveli::vcard::crypto::sha256(ascii(content)))});
    };
    seed("der", "lds-security-object-sha256",
         der::sequence({der::integer(0),
                        der::sequence({der::oid("2.16.840.1.101.3.4.2.1"), Bytes{0x05, 0x00}}),
                        der::sequence({hash(1, "DG1"), hash(13, "DG13"), hash(14, "DG14")})}));
}

// The try covers the whole function: a missing file in a card, a failed write or a signing error
// all end in one message and status 1. Seeds written before the error stay on disk.
int main(int argc, char** argv) try {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <fuzz/corpus directory>\n", argv[0]);
        return 2;
    }
    corpus = argv[1];
    const fs::path profiles = KAVELI_VCARD_PROFILES;
    const auto example = kaveli::vcard::Profile::load(profiles / "example.json");
    // One card serves all the functions below, so seeds that belong together, such as EF.SOD and
    // the data groups it hashes, come from the same keys. Their calls may stand in any order,
    // since each writes files of its own.
    const CardImage card = kaveli::vcard::generateCard(example);
    const CardImage other =
        kaveli::vcard::generateCard(kaveli::vcard::Profile::load(profiles / "dg13-447.json"));
    dataGroupSeeds(card);
    mrzSeeds(example);
    dumpSeeds(card);
    comSeeds(card);
    dg13Seeds(card, other);
    securityInfoSeeds(card);
    sodSeeds(card, other);
    passiveAuthenticationSeeds();
    activeAuthenticationSeeds(card);
    serviceSeeds();
    tlvSeeds(card);
    kaveli::vcard::GeneratorOptions ecdsa;
    ecdsa.aaEcdsa = true;
    kaveli::vcard::GeneratorOptions noDg15;
    // This card goes to evidenceSeeds alone; dataGroupSeeds and others fetch DG15 with at() and
    // would throw.
    noDg15.withDg15 = false;
    evidenceSeeds(card, kaveli::vcard::generateCard(example, ecdsa),
                  kaveli::vcard::generateCard(example, noDg15));
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_make_seeds: %s\n", e.what());
    return 1;
}
