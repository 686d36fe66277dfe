#pragma once
// Small builders for LDS test files, written from the ICAO 9303 / ISO 19794-5
// layouts (not from the code under test).

#include <string>

#include "lds/Asn1Length.h"
#include "transport/Bytes.h"
#include "transport/Hex.h"

namespace kaveli::lds::fixtures {

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

/// Tag (hex text), length, value.
inline Bytes tlv(const std::string& tagHex, const Bytes& value) {
    return cat({hexRepToBin(tagHex), toAsn1Length(value.size()), value});
}

inline Bytes ascii(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

/// An ISO 19794-5 facial record: the 20-byte record header, the facial
/// information block with `points` feature points, the image information and
/// the image bytes.
struct FaceRecord {
    std::uint8_t gender = 0x01;
    std::uint8_t eyes = 0x03;
    std::uint8_t hair = 0x02;
    std::uint32_t mask = 0x000000;
    std::uint16_t expression = 0x0001;
    int points = 0;
    std::uint8_t imageType = 0x01;
    std::uint8_t dataType = 0x00;
    std::uint16_t width = 360;
    std::uint16_t height = 480;
    std::uint16_t quality = 0x0000;
    Bytes image = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};

    Bytes build() const {
        auto be = [](std::uint64_t v, int n) {
            Bytes b;
            for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
            return b;
        };
        const std::size_t header = 46 + 8 * static_cast<std::size_t>(points);
        Bytes r = cat({ascii("FAC"), Bytes{0}, ascii("010"), Bytes{0}, be(header + image.size(), 4),
                       be(1, 2), be(header - 14 + image.size(), 4),
                       be(static_cast<unsigned>(points), 2), Bytes{gender, eyes, hair}, be(mask, 3),
                       be(expression, 2), Bytes{0x01, 0x02, 0x03}, Bytes{0x04, 0x05, 0x06}});
        for (int i = 0; i < points; ++i) {
            r = cat({r, Bytes{0x01, static_cast<std::uint8_t>(0x11 + i)}, be(100 + i, 2),
                     be(200 + i, 2), Bytes{0xAB, 0xCD}});
        }
        return cat({r, Bytes{imageType, dataType}, be(width, 2), be(height, 2), Bytes{0x01, 0x02},
                    be(0x0102, 2), be(quality, 2), image});
    }
};

/// DG2 body with one face per record, header templates A1, A2...
inline Bytes dg2Body(const std::vector<Bytes>& faces, const std::string& blockTag = "5F2E") {
    Bytes instances;
    for (std::size_t i = 0; i < faces.size(); ++i) {
        Bytes header = cat({tlv("80", {0x01, 0x01}), tlv("81", {0x02}), tlv("87", {0x01, 0x01}),
                            tlv("88", {0x00, 0x08})});
        Bytes bit = tlv("7F60", cat({tlv(intToHexRep(0xA1 + i), header), tlv(blockTag, faces[i])}));
        instances = cat({instances, bit});
    }
    return tlv("7F61", cat({tlv("02", {static_cast<std::uint8_t>(faces.size())}), instances}));
}

}  // namespace kaveli::lds::fixtures
