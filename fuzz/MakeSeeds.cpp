// Writes the valid seeds of the fuzz corpora: the files of the virtual card
// (both profiles) and hand-built files of the kinds the card does not carry.
// Regressions (inputs that once broke something) are checked in as found
// and never rewritten here.
//
//   fuzz_make_seeds <fuzz/corpus directory>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/vcard/chip/CardGenerator.h"
#include "tools/vcard/chip/Der.h"

namespace {

namespace fs = std::filesystem;
namespace der = kaveli::vcard::der;
using der::Bytes;
using kaveli::vcard::CardImage;
namespace fid = kaveli::vcard::fid;

fs::path corpus;

void seed(const std::string& target, const std::string& name, const Bytes& data) {
    const fs::path dir = corpus / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
}

void seed(const std::string& target, const std::string& name, const std::string& text) {
    seed(target, name, Bytes(text.begin(), text.end()));
}

Bytes ascii(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes be(std::uint64_t value, int width) {
    Bytes out;
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

// ISO/IEC 19794-5 facial record with `points` feature points around `image`.
Bytes faceRecord(const Bytes& image, int points, std::uint8_t dataType = 0x00) {
    const std::size_t header = 46 + 8 * static_cast<std::size_t>(points);
    Bytes r = der::concat(
        {ascii(std::string("FAC\0", 4)), ascii(std::string("010\0", 4)),
         be(header + image.size(), 4), be(1, 2), be(header - 14 + image.size(), 4), be(points, 2),
         Bytes{0x02, 0x05, 0x04}, be(0x000003, 3), be(0x0002, 2), Bytes{0, 0, 0, 0, 0, 0}});
    for (int i = 0; i < points; ++i) {
        r = der::concat({r, Bytes{0x01, static_cast<std::uint8_t>(0x11 + i)}, be(100 + i, 2),
                         be(200 + i, 2), Bytes{0, 0}});
    }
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
    const auto count = static_cast<std::uint8_t>(records.size());
    return der::tlv(0x75, der::tlv(0x7F61, der::concat({der::tlv(0x02, {count}), instances})));
}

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
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0xFF, 0xD9};
    seed(t, "dg2-two-faces-feature-points",
         dg2({faceRecord(jpeg, 2), faceRecord(Bytes(300, 0x5A), 0, 0x01)}));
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
    seed(t, "dg16-two-persons",
         der::tlv(0x70,
                  der::concat({der::tlv(0x02, {0x02}), person("TRAN<<BINH"), person("LE<<MAI")})));
}

void mrzSeeds(const kaveli::vcard::Profile& profile) {
    const std::vector<std::string> lines = kaveli::vcard::td1Lines(profile);
    seed("mrz", "vcard-td1", lines[0] + lines[1]);
    seed("mrz", "td3-line2", std::string("L898902C36UTO7408122F1204159ZE184226B<<<<<10"));
    // TD1 whose document number runs on into the optional data.
    seed("mrz", "td1-long-number",
         std::string("I<UTOD23145890<7349<<<<<<<<<<<3407127M9507122UTO<<<<<<<<<<<2"));
}

}  // namespace

// The BER-TLV toolkit and the DER decoder: the card's TLV and DER files, the
// public key inside DG15, the CSCA certificate and an LDS Security Object.
// (The pace_answer, secure_messaging and tlv_codec seeds are answers and
// texts built by hand around the ICAO Doc 9303 examples, checked in as they are.)
void tlvSeeds(const CardImage& card) {
    const Bytes& dg15 = card.files.at(fid::dataGroup(15));
    const std::size_t dg15Header = (dg15[1] & 0x80) ? 2 + (dg15[1] & 0x7F) : 2;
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
    const auto hash = [](int number, const std::string& content) {
        return der::sequence(
            {der::integer(number), der::octets(kaveli::vcard::crypto::sha256(ascii(content)))});
    };
    seed("der", "lds-security-object-sha256",
         der::sequence({der::integer(0),
                        der::sequence({der::oid("2.16.840.1.101.3.4.2.1"), Bytes{0x05, 0x00}}),
                        der::sequence({hash(1, "DG1"), hash(13, "DG13"), hash(14, "DG14")})}));
}

int main(int argc, char** argv) try {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <fuzz/corpus directory>\n", argv[0]);
        return 2;
    }
    corpus = argv[1];
    const fs::path profiles = KAVELI_VCARD_PROFILES;
    const auto example = kaveli::vcard::Profile::load(profiles / "example.json");
    const CardImage card = kaveli::vcard::generateCard(example);
    dataGroupSeeds(card);
    mrzSeeds(example);
    tlvSeeds(card);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_make_seeds: %s\n", e.what());
    return 1;
}
