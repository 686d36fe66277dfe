#pragma once

// The face image of DG2 as something a browser can show: which kind of image
// the card's bytes are, its content type, and JPEG 2000 turned into JPEG
// (Chromium and Firefox display no JPEG 2000).
//
// Pure functions over bytes and header values; the card's bytes are
// untrusted, so the decoder checks sizes before it allocates anything.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "transport/Bytes.h"

namespace kaveli::service {

/// A face that cannot be converted: not JPEG 2000, malformed, or larger or
/// of another layout than a face image has. what() is meant for the answer.
class FaceImageException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

namespace face {

enum class ImageType {
    Jpeg,                // starts with SOI FF D8 FF
    Jpeg2000Codestream,  // a bare codestream: SOC FF 4F, then SIZ FF 51
    Jp2,                 // the JP2 file format: the 12-byte signature box
};

/// The kind of image `bytes` holds, from its first bytes; nothing for anything else.
std::optional<ImageType> detectImageType(ByteSpan bytes);

/// "image/jpeg" or "image/jp2" (both JPEG 2000 forms).
std::string_view contentType(ImageType type);

// Bounds of a JPEG 2000 face, checked on its headers before the decoder
// allocates anything: far above any face a card holds (a few hundred pixels a
// side, one tile, three components), far below what exhausts the service.
/// The largest image converted, in pixels.
inline constexpr std::size_t MAX_PIXELS = std::size_t{2048} * 2048;
/// Components, and channels after a palette: grey or colour, with alpha.
inline constexpr std::size_t MAX_COMPONENTS = 4;
inline constexpr std::size_t MAX_TILES = 1024;
inline constexpr std::size_t MAX_PALETTE_ENTRIES = 1024;
/// Packets the decoder walks (layers × precincts): its time, not its memory.
inline constexpr std::size_t MAX_PACKETS = std::size_t{1} << 20;
/// The decoder's and the conversion's memory, as estimated from the headers.
inline constexpr std::size_t MAX_DECODER_BYTES = std::size_t{64} << 20;
inline constexpr int DEFAULT_JPEG_QUALITY = 90;

/// Decodes a JPEG 2000 image (codestream or JP2 file) and encodes it as a
/// baseline JPEG, after its headers have been checked against the bounds
/// above: grey for one component, RGB for three or more (sYCC
/// converted; an alpha or further component dropped), every component scaled
/// to 8 bits. Throws FaceImageException on anything it cannot convert.
Bytes jpeg2000ToJpeg(ByteSpan bytes, int quality = DEFAULT_JPEG_QUALITY);

/// The face as a browser can show it: JPEG bytes as they are, JPEG 2000
/// converted. Throws FaceImageException for anything else.
Bytes displayableJpeg(ByteSpan bytes, int quality = DEFAULT_JPEG_QUALITY);

}  // namespace face
}  // namespace kaveli::service
