// The face as a displayable image: type detection, JPEG 2000 → JPEG on
// images encoded here with OpenJPEG (both JPEG 2000 forms, grey, RGB,
// subsampled sYCC, more than 8 bits), refusals of malformed and hostile
// headers, and the conversion kept with the stored face.

#include <openjpeg.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/FaceImage.h"
#include "service/Jpeg2000Header.h"
#include "service/StoredFace.h"

namespace kaveli::service::face {
namespace {

using testing::HasSubstr;
using testing::ThrowsMessage;

// ------------------------------------------------------ a JPEG 2000 encoder

struct MemoryOutput {
    Bytes bytes;
    // The write position, kept apart from the size because the encoder may seek back and overwrite
    // bytes already written.
    std::size_t at = 0;
};

OPJ_SIZE_T writeOutput(void* buffer, OPJ_SIZE_T size, void* user) {
    auto& out = *static_cast<MemoryOutput*>(user);
    // Grows the buffer just when the write passes its end. After a seek back, the bytes behind the
    // overwritten part therefore survive.
    if (out.bytes.size() < out.at + size) out.bytes.resize(out.at + size);
    std::memcpy(out.bytes.data() + out.at, buffer, size);
    out.at += size;
    return size;
}
OPJ_OFF_T skipOutput(OPJ_OFF_T size, void* user) {
    auto& out = *static_cast<MemoryOutput*>(user);
    out.at += static_cast<std::size_t>(size);
    // A skip past the end leaves a gap, filled with zeros by resize.
    if (out.bytes.size() < out.at) out.bytes.resize(out.at);
    return size;
}
OPJ_BOOL seekOutput(OPJ_OFF_T position, void* user) {
    // Moves the position without resizing; a later write or skip extends the buffer if needed.
    static_cast<MemoryOutput*>(user)->at = static_cast<std::size_t>(position);
    return OPJ_TRUE;
}

// One component: its subsampling and precision, and its sample at (x, y) of
// its own grid.
struct Component {
    std::uint32_t step = 1;
    std::uint32_t prec = 8;
    // Called with coordinates of the component's own grid: with step 2, x = 5 here lies at image
    // column 10.
    std::function<int(std::uint32_t, std::uint32_t)> sample;
};

/// A lossless JPEG 2000 image of width × height in `format`.
Bytes encode(OPJ_CODEC_FORMAT format, std::uint32_t width, std::uint32_t height,
             const std::vector<Component>& components, OPJ_COLOR_SPACE space) {
    std::vector<opj_image_cmptparm_t> parameters(components.size());
    for (std::size_t c = 0; c < components.size(); ++c) {
        auto& p = parameters[c];
        std::memset(&p, 0, sizeof p);
        p.dx = p.dy = components[c].step;
        // Rounds up so that a partly covered last column or row still gets a sample: 37 × 23 at
        // step 2 gives planes of 19 × 12.
        p.w = (width + p.dx - 1) / p.dx;
        p.h = (height + p.dy - 1) / p.dy;
        p.prec = components[c].prec;
        p.sgnd = 0;
    }
    // OpenJPEG's objects are held with their C destroy functions, so the throws below do not leak
    // them.
    std::unique_ptr<opj_image_t, void (*)(opj_image_t*)> image(
        opj_image_create(static_cast<OPJ_UINT32>(components.size()), parameters.data(), space),
        opj_image_destroy);
    if (!image) throw std::runtime_error("opj_image_create");
    image->x0 = image->y0 = 0;
    // With the origin at 0, the far corner is the size itself, in full-resolution pixels even when
    // components are subsampled.
    image->x1 = width;
    image->y1 = height;
    for (std::size_t c = 0; c < components.size(); ++c) {
        opj_image_comp_t& comp = image->comps[c];
        for (std::uint32_t y = 0; y < comp.h; ++y)
            for (std::uint32_t x = 0; x < comp.w; ++x)
                comp.data[y * comp.w + x] = components[c].sample(x, y);
    }
    opj_cparameters_t p;
    opj_set_default_encoder_parameters(&p);
    p.tcp_numlayers = 1;
    p.tcp_rates[0] = 0;  // lossless
    // Selects allocation by rate, the mode in which the rate of 0 set above means lossless.
    p.cp_disto_alloc = 1;
    p.numresolution = 3;  // the default 6 needs 32 pixels a side
    // The colour transform mixes three planes sample by sample, so they must be equal in size. It
    // stays off for grey, for the four-component alpha case and for subsampled chroma.
    p.tcp_mct = components.size() == 3 && components[1].step == 1 ? 1 : 0;
    std::unique_ptr<opj_codec_t, void (*)(opj_codec_t*)> codec(opj_create_compress(format),
                                                               opj_destroy_codec);
    // Declared before the stream, which keeps a pointer to it and is destroyed first.
    MemoryOutput out;
    std::unique_ptr<opj_stream_t, void (*)(opj_stream_t*)> stream(
        opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE), opj_stream_destroy);
    // The null free function leaves `out` alone, as it lives on this function's stack.
    opj_stream_set_user_data(stream.get(), &out, nullptr);
    opj_stream_set_write_function(stream.get(), writeOutput);
    opj_stream_set_skip_function(stream.get(), skipOutput);
    opj_stream_set_seek_function(stream.get(), seekOutput);
    // OpenJPEG requires this order: set up, start, encode, end. The || chain stops at the first
    // failure, and the output is complete just after the last step has succeeded.
    if (!opj_setup_encoder(codec.get(), &p, image.get()) ||
        !opj_start_compress(codec.get(), image.get(), stream.get()) ||
        !opj_encode(codec.get(), stream.get()) || !opj_end_compress(codec.get(), stream.get())) {
        throw std::runtime_error("OpenJPEG could not encode the test image");
    }
    return out.bytes;
}

struct Decoded {
    int width = 0;
    int height = 0;
    int channels = 0;
    Bytes pixels;
};

/// The JPEG decoded again with libjpeg-turbo, in its own colour model.
Decoded decodeJpeg(const Bytes& jpeg) {
    // tjDestroy returns an int, hence the deleter type.
    std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
    Decoded d;
    int subsampling = 0;
    int colourspace = 0;
    if (tjDecompressHeader3(decoder.get(), jpeg.data(), jpeg.size(), &d.width, &d.height,
                            &subsampling, &colourspace) != 0) {
        throw std::runtime_error("not a JPEG");
    }
    // The channel count follows the JPEG's own colour space, so a grey face wrongly written as
    // colour shows up as 3 instead of 1.
    d.channels = colourspace == TJCS_GRAY ? 1 : 3;
    d.pixels.resize(static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) *
                    static_cast<std::size_t>(d.channels));
    // A row pitch of 0 means rows without padding, which the index arithmetic in meanError relies
    // on.
    if (tjDecompress2(decoder.get(), jpeg.data(), jpeg.size(), d.pixels.data(), d.width, 0,
                      d.height, d.channels == 1 ? TJPF_GRAY : TJPF_RGB, 0) != 0) {
        throw std::runtime_error("JPEG decoding failed");
    }
    return d;
}

constexpr std::uint32_t W = 37;  // odd sizes: subsampled planes round up
constexpr std::uint32_t H = 23;

// Smooth patterns, which JPEG keeps within a few levels.
int red(std::uint32_t x, std::uint32_t y) {
    // The patterns stay within 8 bits over 37 × 23 pixels. The largest red is 40 + 4·36 + 22 =
    // 206, the smallest green 200 − 66 − 36 = 98 and the largest grey 30 + 108 + 88 = 226, so
    // nothing clips or wraps.
    return static_cast<int>(40 + 4 * x + y);
}
int green(std::uint32_t x, std::uint32_t y) {
    return static_cast<int>(200 - 3 * y - x);
}
int blue(std::uint32_t x, std::uint32_t y) {
    return static_cast<int>(90 + 2 * x + 2 * y);
}
int grey(std::uint32_t x, std::uint32_t y) {
    return static_cast<int>(30 + 3 * x + 4 * y);
}

// Mean absolute difference per sample, over pixels and channels. `expected` must return at least
// as many values as the image has channels. An average is used because JPEG is lossy and single
// samples may be further off.
double meanError(const Decoded& d, const std::function<std::vector<int>(int, int)>& expected) {
    double sum = 0;
    for (int y = 0; y < d.height; ++y) {
        for (int x = 0; x < d.width; ++x) {
            const auto want = expected(x, y);
            for (int c = 0; c < d.channels; ++c) {
                const int at = (y * d.width + x) * d.channels + c;
                sum += std::abs(d.pixels[static_cast<std::size_t>(at)] -
                                want[static_cast<std::size_t>(c)]);
            }
        }
    }
    return sum / (d.width * d.height * d.channels);
}

std::vector<int> rgb(int x, int y) {
    const auto ux = static_cast<std::uint32_t>(x);
    const auto uy = static_cast<std::uint32_t>(y);
    return {red(ux, uy), green(ux, uy), blue(ux, uy)};
}

TEST(FaceImage, Jpeg2000_ConvertedToJpegOfTheSameSizeAndPixels) {
    // Shared by the first two cases, which differ just in the container, so both forms must give
    // the same picture.
    const std::vector<Component> colour{{1, 8, red}, {1, 8, green}, {1, 8, blue}};
    const struct {
        const char* name;
        OPJ_CODEC_FORMAT format;
        std::vector<Component> components;
        OPJ_COLOR_SPACE space;
        int channels;
        std::function<std::vector<int>(int, int)> expected;
    } cases[] = {
        {"RGB codestream", OPJ_CODEC_J2K, colour, OPJ_CLRSPC_SRGB, 3, rgb},
        {"RGB JP2", OPJ_CODEC_JP2, colour, OPJ_CLRSPC_SRGB, 3, rgb},
        {"RGB with alpha JP2",
         OPJ_CODEC_JP2,
         {{1, 8, red}, {1, 8, green}, {1, 8, blue}, {1, 8, [](auto, auto) { return 255; }}},
         OPJ_CLRSPC_SRGB,
         3,
         rgb},
        {"grey JP2",
         OPJ_CODEC_JP2,
         {{1, 8, grey}},
         OPJ_CLRSPC_GRAY,
         1,
         [](int x, int y) {
             return std::vector<int>{
                 grey(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y))};
         }},
        // 12-bit grey is scaled down to 8 bits.
        {"12-bit grey codestream",
         OPJ_CODEC_J2K,
         {{1, 12, [](std::uint32_t x, std::uint32_t y) { return grey(x, y) * 16; }}},
         OPJ_CLRSPC_GRAY,
         1,
         [](int x, int y) {
             // The samples were multiplied by 16 and lose that factor on the way from 12 to 8
             // bits, so the expected values are those of the plain grey pattern. The largest, 226
             // · 16 = 3616, still fits in 12 bits.
             return std::vector<int>{
                 grey(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y))};
         }},
        // Mid-grey luma with chroma planes at half size: 128 on both is grey,
        // a raised Cr turns it red.
        {"sYCC 4:2:0 JP2",
         OPJ_CODEC_JP2,
         {{1, 8, [](auto, auto) { return 120; }},
          {2, 8, [](auto, auto) { return 128; }},
          {2, 8, [](auto, auto) { return 178; }}},
         OPJ_CLRSPC_SYCC,
         3,
         [](int, int) {
             // Cr is 178, which is 50 above the neutral 128: red rises by 70.1 and green falls by
             // 35.7. Cb is neutral, so blue stays equal to the luma of 120.
             return std::vector<int>{120 + 70, 120 - 36, 120};  // Y + 1.402·50, Y − 0.714·50
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes j2k = encode(c.format, W, H, c.components, c.space);
        EXPECT_EQ(detectImageType(j2k),
                  c.format == OPJ_CODEC_JP2 ? ImageType::Jp2 : ImageType::Jpeg2000Codestream);
        const Bytes jpeg = jpeg2000ToJpeg(j2k);
        ASSERT_EQ(detectImageType(jpeg), ImageType::Jpeg);
        // Also shows that conversion is repeatable and that both entry points use the same default
        // quality, since the bytes must match exactly.
        EXPECT_EQ(displayableJpeg(j2k), jpeg);
        const Decoded d = decodeJpeg(jpeg);
        EXPECT_EQ(d.width, static_cast<int>(W));
        EXPECT_EQ(d.height, static_cast<int>(H));
        EXPECT_EQ(d.channels, c.channels);
        // Three levels leave room for JPEG loss and rounding, but not for swapped channels, a
        // shifted row or wrong scaling.
        EXPECT_LT(meanError(d, c.expected), 3.0);
    }
}

TEST(FaceImage, Jpeg_PassesThroughUnchanged) {
    // The JPEG is made by the converter itself. displayableJpeg must hand it back byte for byte,
    // while jpeg2000ToJpeg, which takes the JPEG 2000 forms alone, must refuse it.
    const Bytes jpeg = jpeg2000ToJpeg(encode(OPJ_CODEC_J2K, W, H, {{1, 8, grey}}, OPJ_CLRSPC_GRAY));
    EXPECT_EQ(displayableJpeg(jpeg), jpeg);
    EXPECT_THAT([&] { jpeg2000ToJpeg(jpeg); },
                ThrowsMessage<FaceImageException>(HasSubstr("not a JPEG 2000 image")));
}

TEST(FaceImage, TypesAndContentTypes_FromTheFirstBytes) {
    const struct {
        Bytes bytes;
        std::optional<ImageType> type;
    } cases[] = {
        {{0xFF, 0xD8, 0xFF, 0xE0}, ImageType::Jpeg},
        {{0xFF, 0x4F, 0xFF, 0x51, 0x00}, ImageType::Jpeg2000Codestream},
        {{0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A}, ImageType::Jp2},
        {{0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87}, std::nullopt},  // cut short
        {{0xFF, 0xD8}, std::nullopt},
        {{0xFF, 0x4F, 0xFF, 0x52}, std::nullopt},  // SOC without SIZ
        {{}, std::nullopt},
        {{'G', 'I', 'F', '8', '9', 'a'}, std::nullopt},
    };
    // An unknown or truncated signature gives an empty optional, not an exception; the empty input
    // checks that no byte is read before the length is known.
    for (const auto& c : cases) EXPECT_EQ(detectImageType(c.bytes), c.type);
    EXPECT_EQ(contentType(ImageType::Jpeg), "image/jpeg");
    EXPECT_EQ(contentType(ImageType::Jp2), "image/jp2");
    // A bare codestream is given the same content type as the JP2 container.
    EXPECT_EQ(contentType(ImageType::Jpeg2000Codestream), "image/jp2");
}

TEST(FaceImage, MalformedOrOutsizedJpeg2000_Refused) {
    const Bytes good = encode(OPJ_CODEC_J2K, W, H, {{1, 8, grey}}, OPJ_CLRSPC_GRAY);
    const Bytes goodJp2 = encode(OPJ_CODEC_JP2, W, H, {{1, 8, grey}}, OPJ_CLRSPC_GRAY);
    // SIZ: FF51, Lsiz, Rsiz, then Xsiz, Ysiz, XOsiz, YOsiz, XTsiz, YTsiz (4
    // bytes each) from offset 8: one tile of 4096 × 4096.
    Bytes huge = good;
    // Each field is written high byte first as 00 00 10 00, which is 4096. Image and tile sizes
    // are changed together so that the header still describes a single tile, and the size bound is
    // what refuses it.
    for (std::size_t i : {8u, 12u, 24u, 28u}) {
        huge[i] = 0x00;
        huge[i + 1] = 0x00;
        huge[i + 2] = 0x10;
        huge[i + 3] = 0x00;
    }
    // The components are valid one by one, so the refusal has to come from their number.
    const std::vector<Component> five(5, Component{1, 8, grey});
    const struct {
        const char* name;
        Bytes bytes;
        const char* why;
    } cases[] = {
        {"empty", {}, "not a JPEG 2000 image"},
        {"signature only", {0xFF, 0x4F, 0xFF, 0x51}, "malformed JPEG 2000 header"},
        {"header cut", Bytes(good.begin(), good.begin() + 30), "malformed JPEG 2000 header"},
        {"JP2 cut after the header", Bytes(goodJp2.begin(), goodJp2.begin() + 120), "malformed"},
        {"data cut", Bytes(good.begin(), good.end() - 40), "malformed JPEG 2000 data"},
        {"4096 × 4096", huge, "image larger than"},
        {"five components", encode(OPJ_CODEC_J2K, W, H, five, OPJ_CLRSPC_UNKNOWN), "5 components"},
    };
    // The cuts fall at different depths and the expected text follows them. Thirty bytes end
    // inside YTsiz, which starts at offset 28, so the header is at fault; losing the last 40 bytes
    // leaves the header readable, so the data is.
    for (const auto& c : cases) {
        EXPECT_THAT([&] { jpeg2000ToJpeg(c.bytes); },
                    ThrowsMessage<FaceImageException>(HasSubstr(c.why)))
            << c.name;
    }
    EXPECT_THAT(
        [&] {
            displayableJpeg(Bytes{'G', 'I', 'F'});
        },
        ThrowsMessage<FaceImageException>(HasSubstr("not a JPEG or JPEG 2000 image")));
    // The image is a good one, which leaves the quality argument as the reason for the refusal.
    EXPECT_THAT([&] { jpeg2000ToJpeg(good, 0); },
                ThrowsMessage<FaceImageException>(HasSubstr("JPEG quality 0")));
}

// ------------------------------------------------- hostile headers, by hand

void put16(Bytes& out, std::uint32_t v) {
    // High byte first, as JPEG 2000 stores its numbers; the casts keep the low eight bits.
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& out, std::uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}
Bytes segment(std::uint32_t marker, const Bytes& body) {
    Bytes out;
    put16(out, marker);
    // The stored length counts its own two bytes but not the marker: a body of 3 bytes gives 5.
    put16(out, static_cast<std::uint32_t>(body.size() + 2));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

/// The headers of a codestream and one tile-part of four bytes: what the
/// bounds are checked on, whatever data would follow.
struct Header {
    std::uint32_t width = 64;
    std::uint32_t height = 64;
    std::uint32_t tileWidth = 0;  // 0: one tile
    std::uint32_t tileHeight = 0;
    std::uint32_t components = 1;
    std::uint32_t levels = 0;
    std::uint32_t layers = 1;
    std::uint8_t blockExponents = 0x44;  // xcb, ycb as stored (64 × 64)
    Bytes precincts;                     // one byte per resolution, or none
    // Extra bytes appended to SIZ. The segment length grows with them, so it no longer agrees with
    // the component count.
    std::uint32_t sizLengthError = 0;
    bool withCod = true;
};

/// A header of `width` × `height` in tiles of `tileWidth` × `tileHeight` (0:
/// one tile), changed by `change`.
Header header(std::uint32_t width, std::uint32_t height, std::uint32_t tileWidth = 0,
              std::uint32_t tileHeight = 0, std::uint32_t components = 1,
              const std::function<void(Header&)>& change = {}) {
    Header h;
    h.width = width;
    h.height = height;
    h.tileWidth = tileWidth;
    h.tileHeight = tileHeight;
    h.components = components;
    // Runs last, so it can override the sizes set above. An empty function tests false and is
    // skipped.
    if (change) change(h);
    return h;
}
Header changed(const std::function<void(Header&)>& change) {
    return header(64, 64, 0, 0, 1, change);
}

Bytes codestream(const Header& h) {
    Bytes siz;
    put16(siz, 0);
    // Order of the fields: image size, image offset, tile size, tile offset. A tile size of 0 in
    // the Header is replaced by the image size here and so is not written as 0.
    for (std::uint32_t v : {h.width, h.height, 0u, 0u, h.tileWidth ? h.tileWidth : h.width,
                            h.tileHeight ? h.tileHeight : h.height, 0u, 0u})
        put32(siz, v);
    put16(siz, h.components);
    for (std::uint32_t c = 0; c < h.components; ++c) siz.insert(siz.end(), {0x07, 0x01, 0x01});
    siz.resize(siz.size() + h.sizLengthError);
    // The first byte announces whether a precinct list follows, so it has to agree with the bytes
    // appended below.
    Bytes cod{static_cast<std::uint8_t>(h.precincts.empty() ? 0 : 1), 0};
    put16(cod, h.layers);
    // The two code-block exponents share one byte in the Header and are split here. They are
    // stored less 2: 4 stands for 2^6 = 64 samples, 0 for 4 and 9 for 2048.
    cod.insert(cod.end(), {0, static_cast<std::uint8_t>(h.levels),
                           static_cast<std::uint8_t>(h.blockExponents >> 4),
                           static_cast<std::uint8_t>(h.blockExponents & 0x0F), 0, 1});
    cod.insert(cod.end(), h.precincts.begin(), h.precincts.end());
    Bytes out{0xFF, 0x4F};
    // The quantisation segment grows with the levels, as each level adds three subbands. The
    // tile-part's length of 0x12 is 18: 12 bytes of tile header, 2 of data marker and 4 of data.
    for (const Bytes& part : {segment(0xFF51, siz), h.withCod ? segment(0xFF52, cod) : Bytes{},
                              segment(0xFF5C, Bytes(2 + 3 * h.levels, 0x40)),
                              Bytes{0xFF, 0x90, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12,
                                    0x00, 0x01, 0xFF, 0x93, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xD9}})
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes box(const char* type, const Bytes& content) {
    Bytes out;
    // A box length includes its own 8 bytes of length and type.
    put32(out, static_cast<std::uint32_t>(content.size() + 8));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

/// A JP2 file: signature, file type, a header box (ihdr and `extra` boxes),
/// the codestream.
Bytes jp2(const Bytes& codestream, std::uint32_t width, std::uint32_t height,
          std::uint32_t components, const Bytes& extra = {}) {
    Bytes ihdr;
    // Height comes before width in this box. The values are passed apart from the codestream, so a
    // test can make the two disagree.
    put32(ihdr, height);
    put32(ihdr, width);
    put16(ihdr, components);
    ihdr.insert(ihdr.end(), {7, 7, 0, 0});
    // Extra boxes go after ihdr, inside the same header box, whose length is worked out from the
    // joined content.
    Bytes header = box("ihdr", ihdr);
    header.insert(header.end(), extra.begin(), extra.end());
    Bytes out{0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    for (const Bytes& part : {box("ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '}),
                              box("jp2h", header), box("jp2c", codestream)})
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

/// A palette of `entries` colours in `channels` columns, every channel mapped.
Bytes palette(std::uint32_t entries, std::uint32_t channels) {
    Bytes pclr;
    put16(pclr, entries);
    // The column count is a single byte, so 255 is the largest that can be written.
    pclr.push_back(static_cast<std::uint8_t>(channels));
    pclr.insert(pclr.end(), channels, 7);
    pclr.insert(pclr.end(), static_cast<std::size_t>(entries) * channels, 0x80);
    Bytes cmap;
    for (std::uint32_t c = 0; c < channels; ++c) {
        // Each entry takes component 0 through one palette column, so a single-component image
        // turns into `channels` output channels.
        put16(cmap, 0);
        cmap.insert(cmap.end(), {1, static_cast<std::uint8_t>(c)});
    }
    Bytes out = box("pclr", pclr);
    const Bytes mapping = box("cmap", cmap);
    out.insert(out.end(), mapping.begin(), mapping.end());
    return out;
}

TEST(FaceImage, HostileHeaders_RefusedBeforeTheDecoderAllocates) {
    const Header tiles = header(255, 257, 1, 1, 4);  // 65,535 tiles of one pixel
    const Header blocks = header(2048, 2048, 0, 0, 1, [](Header& h) {
        h.levels = 5;
        h.blockExponents = 0x00;  // 4 × 4 code-blocks: 262,144 of them
    });
    // 1024 / 128 gives 8 × 8 = 64 tiles. With 6 resolutions, 4 components and 65,535 layers, that
    // is over 100 million packets, although the file itself is tiny.
    const Header layers = header(1024, 1024, 128, 128, 4, [](Header& h) {
        h.levels = 5;
        h.layers = 65535;
    });
    const Header precincts = header(1024, 1024, 0, 0, 1, [](Header& h) {
        h.levels = 1;
        h.blockExponents = 0x00;
        // One byte for each of the two resolutions that a single level gives; a nibble of 1 is an
        // exponent, 2^1 = 2 samples.
        h.precincts = {0x11, 0x11};  // 2 × 2 precincts
    });
    const Bytes grey = codestream(header(64, 64));
    const struct {
        const char* name;
        Bytes bytes;
        const char* why;
    } cases[] = {
        {"65,535 tiles of one pixel", codestream(tiles), "65535 tiles"},
        {"a palette of 255 channels",
         jp2(codestream(header(2048, 2048)), 2048, 2048, 1, palette(1, 255)),
         "a palette of 255 channels"},
        {"a palette of 1025 entries", jp2(grey, 64, 64, 1, palette(1025, 3)), "1025 entries"},
        {"16 × 167,772,172", jp2(codestream(header(16, 167772172)), 16, 167772172, 1),
         "image larger than"},
        {"a JP2 header larger than its codestream", jp2(grey, 4096, 4096, 1), "image larger than"},
        {"a JP2 header of 16 components", jp2(grey, 64, 64, 16), "16 components"},
        {"4 × 4 code-blocks over 2048 × 2048", codestream(blocks), "decoding would take"},
        {"2 × 2 precincts", codestream(precincts), "decoding would take"},
        {"65,535 layers in 64 tiles", codestream(layers), "packets"},
        // What the decoder would refuse too, refused on the header alone.
        {"no COD", codestream(changed([](Header& h) { h.withCod = false; })),
         "malformed JPEG 2000 header"},
        {"33 decomposition levels", codestream(changed([](Header& h) { h.levels = 33; })),
         "malformed"},
        {"code-blocks of 2048 samples a side",
         codestream(changed([](Header& h) { h.blockExponents = 0x99; })), "malformed"},
        {"SIZ length off by one", codestream(changed([](Header& h) { h.sizLengthError = 1; })),
         "malformed"},
        {"a tile of no width", codestream(header(64, 64, 0xFFFFFFFF, 64)), "malformed"},
        {"two image headers", jp2(grey, 64, 64, 1, box("ihdr", Bytes(14, 0))), "malformed"},
        {"a header box past the end",
         [&] {
             Bytes file = jp2(grey, 64, 64, 1);
             // The signature takes 12 bytes and the file type box 20, so the header box's length
             // fills bytes 32 to 35. Its low byte goes from 30 to 255, beyond the end of this
             // short file.
             file[35] = 0xFF;  // jp2h's length
             return file;
         }(),
         "malformed"},
    };
    for (const auto& c : cases) {
        // The reason is checked as well as the type, so a header refused by a different rule than
        // the intended one fails the test.
        EXPECT_THAT([&] { jpeg2000ToJpeg(c.bytes); },
                    ThrowsMessage<FaceImageException>(HasSubstr(c.why)))
            << c.name;
    }
    // The same headers within the bounds are read as they are.
    const Jpeg2000Layout plain = readJpeg2000Layout(jp2(grey, 64, 64, 1, palette(2, 3)));
    EXPECT_EQ(plain.pixels, 64u * 64u);
    EXPECT_EQ(plain.components, 1u);
    EXPECT_EQ(plain.channels, 3u);
    EXPECT_EQ(plain.tiles, 1u);
    EXPECT_NO_THROW(checkJpeg2000Bounds(plain));
    // A face as cards hold it: 480 × 640 in colour, one tile, 64 × 64 blocks.
    const Jpeg2000Layout face =
        readJpeg2000Layout(codestream(header(480, 640, 0, 0, 3, [](Header& h) { h.levels = 5; })));
    EXPECT_NO_THROW(checkJpeg2000Bounds(face));
    // An ordinary face must stay under a quarter of the memory limit, so a tighter estimate or a
    // lower limit is noticed here before real faces are refused.
    EXPECT_LT(face.decoderBytes, MAX_DECODER_BYTES / 4);
}

TEST(FaceImage, StoredFace_ConvertedOnceTheJpegOrTheRefusalKept) {
    const StoredFace jp2Face(encode(OPJ_CODEC_JP2, W, H, {{1, 8, grey}}, OPJ_CLRSPC_GRAY));
    // Holds addresses, not images: equal pointers prove that the askers share one stored result,
    // which equal bytes would not.
    std::vector<const Bytes*> seen(8);
    std::vector<std::thread> askers;
    // Threads write to separate slots, so no lock is needed; the slots are read after the joins.
    for (auto& one : seen) askers.emplace_back([&] { one = &jp2Face.jpeg(); });
    for (auto& t : askers) t.join();
    for (const Bytes* one : seen) EXPECT_EQ(one, seen.front());  // one conversion, kept
    EXPECT_EQ(detectImageType(*seen.front()), ImageType::Jpeg);

    const StoredFace bomb(codestream(header(255, 257, 1, 1, 4)));
    // The second round asks again after a refusal, which must come back with the same complete
    // message; StrEq compares the full text where the tests above look for a part.
    for (int i = 0; i < 2; ++i) {
        EXPECT_THAT([&] { bomb.jpeg(); }, ThrowsMessage<FaceImageException>(testing::StrEq(
                                              "Cannot convert the face image: 65535 tiles")));
    }
}

}  // namespace
}  // namespace kaveli::service::face
