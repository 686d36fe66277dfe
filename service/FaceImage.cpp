/*
 * Turns the bytes of a face image into a JPEG. displayableJpeg() returns JPEG input as it is and
 * passes the rest to jpeg2000ToJpeg(), which checks the headers against the bounds, decodes with
 * OpenJPEG from memory, converts the samples to interleaved 8-bit grey or RGB and compresses them
 * with TurboJPEG. The bounds check has to come before decode(), since the decoder allocates by
 * what the headers promise. Problems found along the way leave as exceptions through refuse(), and
 * the C libraries' handles sit in unique_ptrs so that they are released then too.
 */
#include "service/FaceImage.h"

#include <openjpeg.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "service/Jpeg2000Header.h"

namespace kaveli::service::face {

namespace {

constexpr std::array<std::uint8_t, 3> JPEG_SOI{0xFF, 0xD8, 0xFF};
constexpr std::array<std::uint8_t, 4> J2K_SOC_SIZ{0xFF, 0x4F, 0xFF, 0x51};
// The JP2 signature box: length 12, type "jP  ", content 0D 0A 87 0A.
constexpr std::array<std::uint8_t, 12> JP2_SIGNATURE{0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                                     0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
constexpr OPJ_UINT32 MAX_PRECISION = 16;

template <std::size_t N>
bool startsWith(ByteSpan bytes, const std::array<std::uint8_t, N>& prefix) {
    // The length is tested first, so input shorter than the prefix is simply no match.
    return bytes.size() >= N && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// OpenJPEG reads through callbacks; this one serves a byte span.
struct MemoryInput {
    ByteSpan bytes;
    // Never passes bytes.size(): the three callbacks below keep to this, and readInput's
    // subtraction relies on it.
    std::size_t at = 0;
};

OPJ_SIZE_T readInput(void* buffer, OPJ_SIZE_T size, void* user) {
    auto& input = *static_cast<MemoryInput*>(user);
    // OpenJPEG expects -1 at the end of the data, not 0.
    if (input.at >= input.bytes.size()) return static_cast<OPJ_SIZE_T>(-1);  // the end
    const std::size_t n = std::min<std::size_t>(size, input.bytes.size() - input.at);
    std::memcpy(buffer, input.bytes.data() + input.at, n);
    input.at += n;
    return n;
}

OPJ_OFF_T skipInput(OPJ_OFF_T size, void* user) {
    auto& input = *static_cast<MemoryInput*>(user);
    const auto at = static_cast<OPJ_OFF_T>(input.at);
    // Compares distances before moving, in both directions. At 90 of 100 bytes, a skip of 10
    // reaches the end and 11 fails; -90 reaches the start and -91 fails.
    if (size < -at || size > static_cast<OPJ_OFF_T>(input.bytes.size()) - at) return -1;
    input.at = static_cast<std::size_t>(at + size);
    return size;
}

OPJ_BOOL seekInput(OPJ_OFF_T position, void* user) {
    auto& input = *static_cast<MemoryInput*>(user);
    // A position equal to the size is allowed; the next read then reports the end.
    if (position < 0 || static_cast<std::uint64_t>(position) > input.bytes.size()) return OPJ_FALSE;
    input.at = static_cast<std::size_t>(position);
    return OPJ_TRUE;
}

// OpenJPEG's messages quote the codestream; the card's bytes go to no log.
void quiet(const char* /*message*/, void* /*user*/) {}

struct CodecFree {
    void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct StreamFree {
    void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};
struct ImageFree {
    void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};
struct TurboFree {
    void operator()(void* handle) const { tjDestroy(handle); }
};
struct TurboBufferFree {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

using Image = std::unique_ptr<opj_image_t, ImageFree>;

// Never returns, so code after a check may rely on the condition it tested.
[[noreturn]] void refuse(const std::string& why) {
    throw FaceImageException("Cannot convert the face image: " + why);
}

/// Decodes, checking the header's size and layout before the pixels are decoded.
Image decode(ByteSpan bytes, OPJ_CODEC_FORMAT format) {
    // Declared before the stream, which keeps a pointer to it, and therefore destroyed after it.
    // The stream gets no free function for it, as it lives on the stack.
    MemoryInput input{bytes};
    const std::unique_ptr<opj_stream_t, StreamFree> stream(
        opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE));
    if (!stream) refuse("out of memory");
    opj_stream_set_user_data(stream.get(), &input, nullptr);
    opj_stream_set_user_data_length(stream.get(), bytes.size());
    opj_stream_set_read_function(stream.get(), readInput);
    opj_stream_set_skip_function(stream.get(), skipInput);
    opj_stream_set_seek_function(stream.get(), seekInput);

    const std::unique_ptr<opj_codec_t, CodecFree> codec(opj_create_decompress(format));
    if (!codec) refuse("out of memory");
    opj_set_error_handler(codec.get(), quiet, nullptr);
    opj_set_warning_handler(codec.get(), quiet, nullptr);
    opj_set_info_handler(codec.get(), quiet, nullptr);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    // One thread, whatever OPJ_NUM_THREADS says: one conversion runs at a time.
    if (!opj_setup_decoder(codec.get(), &parameters) || !opj_codec_set_threads(codec.get(), 1))
        refuse("decoder set-up failed");

    opj_image_t* header = nullptr;
    const bool read = opj_read_header(stream.get(), codec.get(), &header) != 0;
    // Owned before the result is tested, so that an image handed out by a failed read is freed as
    // well.
    Image image(header);
    if (!read || !image) refuse("malformed JPEG 2000 header");
    // The coordinates are unsigned: without this test the subtractions below could wrap, and the
    // division by height could be by zero.
    if (image->x1 <= image->x0 || image->y1 <= image->y0) refuse("empty image");
    const std::size_t width = image->x1 - image->x0;
    const std::size_t height = image->y1 - image->y0;
    // Dividing avoids an overflowing product. At a height of 1024 the limit is 4194304 / 1024 =
    // 4096, so a width of 4096 passes and 4097 is refused.
    if (width > MAX_PIXELS / height)
        refuse("image larger than " + std::to_string(MAX_PIXELS) + " pixels");
    if (image->numcomps == 0 || image->numcomps > MAX_COMPONENTS) {
        refuse(std::to_string(image->numcomps) + " components");
    }
    if (!opj_decode(codec.get(), stream.get(), image.get()) ||
        !opj_end_decompress(codec.get(), stream.get())) {
        refuse("malformed JPEG 2000 data");
    }
    return image;
}

/// One component's samples scaled to 8 bits.
struct Plane {
    // Not owned: the decoded image must outlive the Plane.
    const opj_image_comp_t* comp;
    std::int64_t offset;  // added to a signed sample
    std::int64_t max;     // the largest sample after the offset

    // Needs a precision of 1 to 16, which interleave() checks first; 0 would give a negative shift
    // for signed samples. Signed 8-bit samples get offset 128 and max 255, so -128 becomes 0 and
    // 127 becomes 255.
    explicit Plane(const opj_image_comp_t& c)
        : comp(&c),
          offset(c.sgnd ? std::int64_t{1} << (c.prec - 1) : 0),
          max((std::int64_t{1} << c.prec) - 1) {}

    // x < comp->w, y < comp->h; the decoder allocated w * h samples.
    int at(std::size_t x, std::size_t y) const {
        const std::int64_t sample =
            std::clamp<std::int64_t>(comp->data[y * comp->w + x] + offset, 0, max);
        // High precisions lose their low bits: 12-bit 4095 >> 4 is 255.
        if (comp->prec >= 8) return static_cast<int>(sample >> (comp->prec - 8));
        // Low precisions are stretched with rounding, so that full scale reaches 255: 4-bit 15
        // gives 255, and 8 gives (2040 + 7) / 15 = 136.
        return static_cast<int>((sample * 255 + max / 2) / max);
    }
};

std::uint8_t toByte(double value) {
    // Rounded before clamping, so 260.7 ends as 255 and -3.2 as 0.
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

/// The decoded image as interleaved 8-bit samples, grey or RGB, in the first
/// component's size; subsampled components are stretched to it.
Bytes interleave(const opj_image_t& image, int& channels, std::size_t& width, std::size_t& height) {
    if (image.color_space == OPJ_CLRSPC_CMYK || image.color_space == OPJ_CLRSPC_EYCC) {
        refuse("unsupported colour space");
    }
    // Two components, such as grey with alpha, give grey from the first; a fourth is ignored.
    channels = image.numcomps >= 3 ? 3 : 1;
    const opj_image_comp_t& first = image.comps[0];
    width = first.w;
    height = first.h;
    std::array<std::optional<Plane>, 3> planes;
    for (int c = 0; c < channels; ++c) {
        const opj_image_comp_t& comp = image.comps[c];
        // This also covers the first component, whose width and height are divisors in the pixel
        // loop.
        if (comp.data == nullptr || comp.w == 0 || comp.h == 0) {
            refuse("component without samples");
        }
        if (comp.prec == 0 || comp.prec > MAX_PRECISION) {
            refuse(std::to_string(comp.prec) + "-bit samples");
        }
        planes[static_cast<std::size_t>(c)].emplace(comp);
    }
    // Other colour spaces with three components are taken as RGB without conversion.
    const bool ycc = channels == 3 && image.color_space == OPJ_CLRSPC_SYCC;

    Bytes pixels(width * height * static_cast<std::size_t>(channels));
    std::size_t out = 0;
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            std::array<int, 3> v{};
            for (std::size_t c = 0; c < static_cast<std::size_t>(channels); ++c) {
                const opj_image_comp_t& comp = *planes[c]->comp;
                // Picks the nearest lower sample. For a component 100 wide in an image 200 wide, x
                // = 199 reads column 99; as x < width, the index stays below comp.w.
                v[c] = planes[c]->at(x * comp.w / width, y * comp.h / height);
            }
            if (ycc) {
                // Full-range YCbCr with chroma centred on 128: (100, 128, 128) stays grey 100,
                // while luma 200 with a red difference of 228 gives red 340.2, which toByte() cuts
                // to 255.
                const double luma = v[0];
                const double cb = v[1] - 128.0;
                const double cr = v[2] - 128.0;
                pixels[out++] = toByte(luma + 1.402 * cr);
                pixels[out++] = toByte(luma - 0.344136 * cb - 0.714136 * cr);
                pixels[out++] = toByte(luma + 1.772 * cb);
            } else {
                // at() returns 0 to 255, so the cast loses nothing.
                for (int c = 0; c < channels; ++c) pixels[out++] = static_cast<std::uint8_t>(v[c]);
            }
        }
    }
    return pixels;
}

Bytes encodeJpeg(const Bytes& pixels, int channels, std::size_t width, std::size_t height,
                 int quality) {
    const std::unique_ptr<void, TurboFree> encoder(tjInitCompress());
    if (!encoder) refuse("JPEG encoder unavailable");
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int status =
        tjCompress2(encoder.get(), pixels.data(), static_cast<int>(width), 0,
                    static_cast<int>(height), channels == 3 ? TJPF_RGB : TJPF_GRAY, &out, &size,
                    channels == 3 ? TJSAMP_444 : TJSAMP_GRAY, quality, TJFLAG_ACCURATEDCT);
    // Taken over before the status is tested, so that a buffer left by a failed call is freed too;
    // it has to go back through tjFree().
    const std::unique_ptr<unsigned char, TurboBufferFree> owned(out);
    if (status != 0 || out == nullptr) refuse("JPEG encoding failed");
    return Bytes(out, out + size);
}

}  // namespace

std::optional<ImageType> detectImageType(ByteSpan bytes) {
    // The three prefixes exclude each other, so the order of the tests does not matter. What
    // follows the prefix is not examined.
    if (startsWith(bytes, JPEG_SOI)) return ImageType::Jpeg;
    if (startsWith(bytes, J2K_SOC_SIZ)) return ImageType::Jpeg2000Codestream;
    if (startsWith(bytes, JP2_SIGNATURE)) return ImageType::Jp2;
    return std::nullopt;
}

std::string_view contentType(ImageType type) {
    return type == ImageType::Jpeg ? "image/jpeg" : "image/jp2";
}

Bytes jpeg2000ToJpeg(ByteSpan bytes, int quality) {
    const auto type = detectImageType(bytes);
    if (!type || *type == ImageType::Jpeg) refuse("not a JPEG 2000 image");
    // Checked before the costly work, so a bad quality fails without decoding anything.
    if (quality < 1 || quality > 100) refuse("JPEG quality " + std::to_string(quality));
    checkJpeg2000Bounds(readJpeg2000Layout(bytes));
    // OpenJPEG does not choose the codec itself: a JP2 file and a bare codestream each need their
    // own.
    const Image image = decode(bytes, *type == ImageType::Jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
    int channels = 0;
    std::size_t width = 0;
    std::size_t height = 0;
    const Bytes pixels = interleave(*image, channels, width, height);
    return encodeJpeg(pixels, channels, width, height, quality);
}

Bytes displayableJpeg(ByteSpan bytes, int quality) {
    const auto type = detectImageType(bytes);
    if (!type) refuse("not a JPEG or JPEG 2000 image");
    // Copied without decoding, so quality has no effect on JPEG input.
    if (*type == ImageType::Jpeg) return Bytes(bytes.begin(), bytes.end());
    return jpeg2000ToJpeg(bytes, quality);
}

}  // namespace kaveli::service::face
