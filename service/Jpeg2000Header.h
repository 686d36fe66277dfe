#pragma once

// What a JPEG 2000 image (a bare codestream or a JP2 file) would make the
// decoder build, read from its headers before OpenJPEG sees a byte of it.
// OpenJPEG allocates per tile, per component, per precinct and per
// code-block while it reads the header, and per palette channel while it
// decodes: a hostile header of a hundred bytes asks for gigabytes. The layout
// read here is bounded first (face::checkJpeg2000Bounds).

#include <cstdint>

#include "transport/Bytes.h"

namespace kaveli::service::face {

/// The image a header announces and the decoder's work for it. Counts are
/// upper bounds, taken over every coding style the codestream carries.
struct Jpeg2000Layout {
    std::uint64_t width = 0;   // of the image area, in pixels
    std::uint64_t height = 0;  //
    /// The larger of the codestream's and the JP2 header's pixel counts.
    std::uint64_t pixels = 0;
    std::uint64_t components = 0;
    /// Channels after a JP2 palette (its component mapping); the components
    /// themselves without one.
    std::uint64_t channels = 0;
    std::uint64_t paletteChannels = 0;  // of the JP2 palette; 0 without one
    std::uint64_t paletteEntries = 0;
    std::uint64_t tiles = 0;
    std::uint64_t precincts = 0;
    std::uint64_t codeBlocks = 0;
    /// Packets the decoder walks: layers × precincts of every resolution.
    std::uint64_t packets = 0;
    /// The decoder's memory for the image, and the conversion's after it.
    std::uint64_t decoderBytes = 0;
};

/// Reads the SIZ marker and the coding styles (COD, COC) of the main and
/// tile-part headers, and in a JP2 file the ihdr, pclr and cmap boxes.
/// Throws FaceImageException ("malformed JPEG 2000 header") when they cannot
/// be read; nothing else is checked here.
Jpeg2000Layout readJpeg2000Layout(ByteSpan bytes);

/// Throws FaceImageException naming the first bound `layout` exceeds:
/// pixels, components, tiles, palette, packets, the decoder's memory.
void checkJpeg2000Bounds(const Jpeg2000Layout& layout);

}  // namespace kaveli::service::face
