/*
 * Converts a JPEG image to JP2 in memory: TurboJPEG decodes it to RGB, the pixels are split into
 * one plane per colour, and OpenJPEG encodes them. OpenJPEG writes through stream callbacks, so
 * the three functions here give it a growing byte buffer with a position, in the way of a file.
 * Any failure ends in a std::runtime_error, and the smart pointers free the library objects.
 */
#include "FaceJp2.h"

#include <openjpeg.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace kaveli::vcard {

namespace {

struct Output {
    std::vector<std::uint8_t> bytes;
    std::size_t at = 0;
};

// Writes at the current position and grows the buffer only if needed. With 100 bytes held and the
// position at 40, writing 4 bytes replaces 40 to 43 and the size stays 100.
OPJ_SIZE_T writeOutput(void* buffer, OPJ_SIZE_T size, void* user) {
    auto& out = *static_cast<Output*>(user);
    if (out.bytes.size() < out.at + size) out.bytes.resize(out.at + size);
    std::memcpy(out.bytes.data() + out.at, buffer, size);
    out.at += size;
    return size;
}
OPJ_OFF_T skipOutput(OPJ_OFF_T size, void* user) {
    auto& out = *static_cast<Output*>(user);
    out.at += static_cast<std::size_t>(size);
    if (out.bytes.size() < out.at) out.bytes.resize(out.at);
    return size;
}
// The JP2 writer goes back to fill in box lengths once they are known, so seeking must keep the
// bytes already written.
OPJ_BOOL seekOutput(OPJ_OFF_T position, void* user) {
    static_cast<Output*>(user)->at = static_cast<std::size_t>(position);
    return OPJ_TRUE;
}

}  // namespace

std::vector<std::uint8_t> jpegToJp2(const std::vector<std::uint8_t>& jpeg) {
    std::unique_ptr<void, int (*)(tjhandle)> decoder(tjInitDecompress(), tjDestroy);
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colourspace = 0;
    if (!decoder ||
        tjDecompressHeader3(decoder.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                            &width, &height, &subsampling, &colourspace) != 0) {
        throw std::runtime_error("the face is not a JPEG image");
    }
    // The cast comes first so that the product is computed in size_t and not in int.
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    if (tjDecompress2(decoder.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                      rgb.data(), width, 0, height, TJPF_RGB, 0) != 0) {
        throw std::runtime_error("the face JPEG cannot be decoded");
    }

    opj_image_cmptparm_t parameters[3];
    // Zero also sets the fields not named below: origin 0 and unsigned samples.
    std::memset(parameters, 0, sizeof parameters);
    for (auto& p : parameters) {
        p.dx = p.dy = 1;
        p.w = static_cast<OPJ_UINT32>(width);
        p.h = static_cast<OPJ_UINT32>(height);
        p.prec = 8;
    }
    std::unique_ptr<opj_image_t, void (*)(opj_image_t*)> image(
        opj_image_create(3, parameters, OPJ_CLRSPC_SRGB), opj_image_destroy);
    if (!image) throw std::runtime_error("opj_image_create failed");
    // opj_image_create() does not set the image area, and the encoder needs it.
    image->x1 = static_cast<OPJ_UINT32>(width);
    image->y1 = static_cast<OPJ_UINT32>(height);
    for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
        // From interleaved to planar: the green of pixel 2 is rgb[7].
        for (int c = 0; c < 3; ++c) image->comps[c].data[i] = rgb[i * 3 + c];
    }
    opj_cparameters_t p;
    opj_set_default_encoder_parameters(&p);
    p.tcp_numlayers = 1;
    // A compression ratio, not a size: 640 x 480 in RGB is 921600 bytes, so about 76800 result.
    p.tcp_rates[0] = 12;  // about the size of the JPEG it replaces
    p.cp_disto_alloc = 1;
    p.numresolution = 4;
    p.tcp_mct = 1;
    std::unique_ptr<opj_codec_t, void (*)(opj_codec_t*)> codec(opj_create_compress(OPJ_CODEC_JP2),
                                                               opj_destroy_codec);
    Output out;
    std::unique_ptr<opj_stream_t, void (*)(opj_stream_t*)> stream(
        opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE), opj_stream_destroy);
    // No free function is given, since `out` is a local that outlives the stream.
    opj_stream_set_user_data(stream.get(), &out, nullptr);
    opj_stream_set_write_function(stream.get(), writeOutput);
    opj_stream_set_skip_function(stream.get(), skipOutput);
    opj_stream_set_seek_function(stream.get(), seekOutput);
    // The calls must run in this order, and the first failure skips the rest. The output is
    // complete only after opj_end_compress().
    if (!opj_setup_encoder(codec.get(), &p, image.get()) ||
        !opj_start_compress(codec.get(), image.get(), stream.get()) ||
        !opj_encode(codec.get(), stream.get()) || !opj_end_compress(codec.get(), stream.get())) {
        throw std::runtime_error("OpenJPEG could not encode the face");
    }
    return out.bytes;
}

}  // namespace kaveli::vcard
