#include "service/Jpeg2000Header.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "service/FaceImage.h"

namespace kaveli::service::face {

namespace {

// Codestream markers (ISO/IEC 15444-1, A.2).
constexpr std::uint16_t SOC = 0xFF4F;
constexpr std::uint16_t SIZ = 0xFF51;
constexpr std::uint16_t COD = 0xFF52;
constexpr std::uint16_t COC = 0xFF53;
constexpr std::uint16_t SOT = 0xFF90;
constexpr std::uint16_t SOD = 0xFF93;
// Box types of the JP2 file format (ISO/IEC 15444-1, I.5).
constexpr std::uint32_t BOX_JP2H = 0x6A703268;  // 'jp2h'
constexpr std::uint32_t BOX_IHDR = 0x69686472;  // 'ihdr'
constexpr std::uint32_t BOX_PCLR = 0x70636C72;  // 'pclr'
constexpr std::uint32_t BOX_CMAP = 0x636D6170;  // 'cmap'
constexpr std::uint32_t BOX_JP2C = 0x6A703263;  // 'jp2c'

constexpr std::size_t MAX_LEVELS = 32;  // decomposition levels a codestream may have
constexpr std::uint32_t NO_PRECINCTS = 15;

// What the decoder holds per code-block, precinct and tile-component
// resolution besides the samples (measured on OpenJPEG 2.5 with some margin).
constexpr std::uint64_t CODE_BLOCK_BYTES = 512;
constexpr std::uint64_t PRECINCT_BYTES = 256;
constexpr std::uint64_t TILE_RESOLUTION_BYTES = 2048;

[[noreturn]] void malformed() {
    throw FaceImageException("Cannot convert the face image: malformed JPEG 2000 header");
}

/// Big-endian reads that never pass the end of their span.
class Cursor {
  public:
    explicit Cursor(ByteSpan bytes) : bytes_(bytes) {}
    std::size_t left() const { return bytes_.size() - at_; }
    std::size_t at() const { return at_; }
    std::uint64_t read(std::size_t n) {
        if (left() < n) malformed();
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < n; ++i) value = value << 8 | bytes_[at_ + i];
        at_ += n;
        return value;
    }
    ByteSpan take(std::size_t n) {
        if (left() < n) malformed();
        const ByteSpan part = bytes_.subspan(at_, n);
        at_ += n;
        return part;
    }

  private:
    ByteSpan bytes_;
    std::size_t at_ = 0;
};

/// One coding style (COD or COC): what sizes the decoder's partitions.
struct CodingStyle {
    std::uint64_t layers = 1;
    std::uint64_t levels = 5;
    std::uint32_t blockWidth = 6;  // code-block exponents
    std::uint32_t blockHeight = 6;
    std::array<std::uint32_t, MAX_LEVELS + 1> precinctWidth{};  // exponents per resolution
    std::array<std::uint32_t, MAX_LEVELS + 1> precinctHeight{};
};

/// SPcod / SPcoc: levels, code-block size, style, transform, precinct sizes.
CodingStyle readCodingParameters(Cursor& in, bool precincts, std::uint64_t layers) {
    CodingStyle style;
    style.layers = layers;
    style.levels = in.read(1);
    const auto xcb = static_cast<std::uint32_t>(in.read(1));
    const auto ycb = static_cast<std::uint32_t>(in.read(1));
    in.read(2);  // code-block style, transformation
    // Code-blocks are 4 to 1024 samples a side and 4096 at most (A.6.1).
    if (style.levels > MAX_LEVELS || xcb > 8 || ycb > 8 || xcb + ycb > 8) malformed();
    style.blockWidth = xcb + 2;
    style.blockHeight = ycb + 2;
    style.precinctWidth.fill(NO_PRECINCTS);
    style.precinctHeight.fill(NO_PRECINCTS);
    if (precincts) {
        for (std::size_t r = 0; r <= style.levels; ++r) {
            const auto sizes = static_cast<std::uint32_t>(in.read(1));
            style.precinctWidth[r] = sizes & 0x0F;
            style.precinctHeight[r] = sizes >> 4;
        }
    }
    return style;
}

struct Component {
    std::uint64_t dx = 1;
    std::uint64_t dy = 1;
};

struct Codestream {
    std::uint64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;    // image area
    std::uint64_t tx0 = 0, ty0 = 0, tw = 0, th = 0;  // tile grid
    std::vector<Component> components;
    std::vector<CodingStyle> styles;
};

/// The marker segments of one header up to `end` (SOT ends the main header,
/// SOD a tile-part's); the coding styles go to `out`.
void readHeaderSegments(Cursor& in, std::uint16_t end, Codestream& out, bool strict) {
    std::uint64_t layers = 1;  // of the last COD; a COC has none of its own
    for (;;) {
        if (!strict && in.left() < 4) return;
        const auto marker = static_cast<std::uint16_t>(in.read(2));
        if (marker == end) return;
        if ((marker >> 8) != 0xFF) malformed();
        const std::uint64_t length = in.read(2);
        if (length < 2) malformed();
        if (!strict && in.left() < length - 2) return;
        Cursor segment(in.take(static_cast<std::size_t>(length - 2)));
        if (marker == COD) {
            const bool precincts = (segment.read(1) & 0x01) != 0;
            segment.read(1);  // progression order
            layers = segment.read(2);
            segment.read(1);  // multiple component transform
            if (layers == 0) malformed();
            out.styles.push_back(readCodingParameters(segment, precincts, layers));
        } else if (marker == COC) {
            segment.read(out.components.size() < 257 ? 1 : 2);  // the component
            const bool precincts = (segment.read(1) & 0x01) != 0;
            out.styles.push_back(readCodingParameters(segment, precincts, layers));
        }
    }
}

std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) {
    return b == 0 ? a : (a + b - 1) / b;
}

std::uint64_t shifted(std::uint64_t value, std::uint64_t exponent) {
    return exponent >= 63 ? 1 : ceilDiv(value, std::uint64_t{1} << exponent);
}

/// Saturating arithmetic: a hostile header must not wrap an estimate to small.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}
std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a
               ? std::numeric_limits<std::uint64_t>::max()
               : a * b;
}

Codestream readCodestream(ByteSpan bytes) {
    Cursor in(bytes);
    if (in.read(2) != SOC || in.read(2) != SIZ) malformed();
    const std::uint64_t lsiz = in.read(2);
    in.read(2);  // capabilities
    Codestream cs;
    const std::uint64_t xsiz = in.read(4);
    const std::uint64_t ysiz = in.read(4);
    cs.x0 = in.read(4);
    cs.y0 = in.read(4);
    cs.tw = in.read(4);
    cs.th = in.read(4);
    cs.tx0 = in.read(4);
    cs.ty0 = in.read(4);
    const std::uint64_t count = in.read(2);
    if (count == 0 || lsiz != 38 + 3 * count) malformed();
    cs.x1 = xsiz;
    cs.y1 = ysiz;
    // The image area, the tile grid and its first tile as A.5.1 requires.
    if (xsiz <= cs.x0 || ysiz <= cs.y0 || cs.tw == 0 || cs.th == 0 || cs.tx0 > cs.x0 ||
        cs.ty0 > cs.y0 || cs.tx0 + cs.tw <= cs.x0 || cs.ty0 + cs.th <= cs.y0) {
        malformed();
    }
    for (std::uint64_t c = 0; c < count; ++c) {
        in.read(1);  // precision and sign
        Component component;
        component.dx = in.read(1);
        component.dy = in.read(1);
        if (component.dx == 0 || component.dy == 0) malformed();
        cs.components.push_back(component);
    }
    readHeaderSegments(in, SOT, cs, true);
    if (cs.styles.empty()) malformed();  // the main header must carry a COD

    // Tile-parts: SOT (length 10, tile, Psot, part, parts), header up to SOD,
    // the next SOT Psot bytes after this one. A cut or garbled tile-part is
    // left to the decoder, which refuses it; only its coding styles count here.
    std::size_t sot = in.at() - 2;
    while (sot + 14 <= bytes.size()) {
        Cursor part(bytes.subspan(sot));
        if (part.read(2) != SOT || part.read(2) != 10) break;
        part.read(2);
        const std::uint64_t length = part.read(4);
        part.read(2);
        readHeaderSegments(part, SOD, cs, false);
        if (length < 14 || length > bytes.size() - sot) break;
        sot += static_cast<std::size_t>(length);
    }
    return cs;
}

/// The counts of one coding style applied to every component and tile.
void addPartitions(const Codestream& cs, const CodingStyle& style, Jpeg2000Layout& layout,
                   std::uint64_t& precincts, std::uint64_t& codeBlocks) {
    precincts = 0;
    codeBlocks = 0;
    const std::uint64_t tilesAcross = ceilDiv(cs.x1 - cs.tx0, cs.tw);
    const std::uint64_t tilesDown = ceilDiv(cs.y1 - cs.ty0, cs.th);
    for (const Component& c : cs.components) {
        const std::uint64_t width = ceilDiv(cs.x1, c.dx) - ceilDiv(cs.x0, c.dx);
        const std::uint64_t height = ceilDiv(cs.y1, c.dy) - ceilDiv(cs.y0, c.dy);
        for (std::uint64_t r = 0; r <= style.levels; ++r) {
            const std::uint64_t scale = style.levels - r;
            const std::uint64_t rw = shifted(width, scale);
            const std::uint64_t rh = shifted(height, scale);
            // A partition of a length cut by k tile edges has at most
            // ceil(length / size) + k cells.
            const std::uint32_t px = style.precinctWidth[r];
            const std::uint32_t py = style.precinctHeight[r];
            const std::uint64_t across = add(shifted(rw, px), tilesAcross);
            const std::uint64_t down = add(shifted(rh, py), tilesDown);
            precincts = add(precincts, mul(across, down));
            // Code-blocks of a band within its precinct (B.7): at most the
            // precinct's size, which is halved in the bands above level 0.
            const std::uint64_t bands = r == 0 ? 1 : 3;
            const std::uint64_t bw = r == 0 ? rw : ceilDiv(rw, 2);
            const std::uint64_t bh = r == 0 ? rh : ceilDiv(rh, 2);
            const std::uint32_t cbx =
                std::min(style.blockWidth, r == 0 ? px : (px == 0 ? 0 : px - 1));
            const std::uint32_t cby =
                std::min(style.blockHeight, r == 0 ? py : (py == 0 ? 0 : py - 1));
            codeBlocks =
                add(codeBlocks,
                    mul(bands, mul(add(shifted(bw, cbx), across), add(shifted(bh, cby), down))));
        }
    }
    layout.packets = std::max(layout.packets, mul(style.layers, precincts));
    layout.precincts = std::max(layout.precincts, precincts);
    layout.codeBlocks = std::max(layout.codeBlocks, codeBlocks);
}

Jpeg2000Layout layoutOf(const Codestream& cs) {
    Jpeg2000Layout layout;
    layout.width = cs.x1 - cs.x0;
    layout.height = cs.y1 - cs.y0;
    layout.pixels = mul(layout.width, layout.height);
    layout.components = cs.components.size();
    layout.channels = layout.components;
    layout.tiles = mul(ceilDiv(cs.x1 - cs.tx0, cs.tw), ceilDiv(cs.y1 - cs.ty0, cs.th));
    std::uint64_t levels = 0;
    for (const CodingStyle& style : cs.styles) {
        std::uint64_t precincts = 0;
        std::uint64_t codeBlocks = 0;
        addPartitions(cs, style, layout, precincts, codeBlocks);
        levels = std::max(levels, style.levels);
    }
    // The samples: the image's, and the tile's being decoded (32 bits each).
    std::uint64_t samples = 0;
    std::uint64_t tileSamples = 0;
    for (const Component& c : cs.components) {
        const std::uint64_t width = ceilDiv(cs.x1, c.dx) - ceilDiv(cs.x0, c.dx);
        const std::uint64_t height = ceilDiv(cs.y1, c.dy) - ceilDiv(cs.y0, c.dy);
        samples = add(samples, mul(width, height));
        tileSamples = add(tileSamples, mul(std::min(width, ceilDiv(cs.tw, c.dx) + 1),
                                           std::min(height, ceilDiv(cs.th, c.dy) + 1)));
    }
    std::uint64_t bytes = mul(add(samples, tileSamples), 4);
    bytes = add(bytes, mul(layout.codeBlocks, CODE_BLOCK_BYTES));
    bytes = add(bytes, mul(layout.precincts, PRECINCT_BYTES));
    bytes = add(bytes,
                mul(mul(layout.tiles, layout.components), mul(levels + 1, TILE_RESOLUTION_BYTES)));
    // The conversion's 8-bit pixels and the JPEG made of them.
    bytes = add(bytes, mul(layout.pixels, 6));
    layout.decoderBytes = bytes;
    return layout;
}

struct Box {
    std::uint32_t type = 0;
    ByteSpan content;
};

/// The next box of `in`: LBox, TBox, an XLBox when LBox is 1; LBox 0 runs to
/// the end. A box longer than what is left is cut to it when `cut` (the
/// codestream box, which the decoder reads to the end of the file anyway).
Box nextBox(Cursor& in, bool cut) {
    const std::size_t start = in.at();
    std::uint64_t length = in.read(4);
    Box box;
    box.type = static_cast<std::uint32_t>(in.read(4));
    if (length == 1) length = in.read(8);
    const std::size_t header = in.at() - start;
    if (length == 0) {
        length = header + in.left();
    } else if (length < header) {
        malformed();
    } else if (length - header > in.left()) {
        if (!cut && box.type != BOX_JP2C) malformed();
        length = header + in.left();
    }
    box.content = in.take(static_cast<std::size_t>(length - header));
    return box;
}

Jpeg2000Layout readJp2(ByteSpan bytes) {
    Cursor file(bytes);
    nextBox(file, false);  // the signature, already recognised
    std::uint64_t headerComponents = 0;
    std::uint64_t headerPixels = 0;
    std::uint64_t paletteChannels = 0;
    std::uint64_t paletteEntries = 0;
    std::uint64_t mappedChannels = 0;
    bool header = false;
    while (file.left() > 0) {
        const Box box = nextBox(file, false);
        if (box.type == BOX_JP2C) {
            Jpeg2000Layout layout = layoutOf(readCodestream(box.content));
            // The decoder allocates after both headers: the larger promise counts.
            layout.pixels = std::max(layout.pixels, headerPixels);
            layout.components = std::max(layout.components, headerComponents);
            layout.paletteChannels = paletteChannels;
            layout.paletteEntries = paletteEntries;
            layout.channels = std::max(layout.components, mappedChannels);
            // A palette makes each mapped channel a plane of 32-bit samples.
            layout.decoderBytes =
                add(layout.decoderBytes, mul(layout.pixels, mul(mappedChannels, 4)));
            return layout;
        }
        if (box.type != BOX_JP2H) continue;
        if (header) malformed();  // one header box, as the decoder reads one
        header = true;
        Cursor inner(box.content);
        bool ihdr = false, pclr = false, cmap = false;
        while (inner.left() > 0) {
            const Box sub = nextBox(inner, false);
            Cursor content(sub.content);
            if (sub.type == BOX_IHDR) {
                if (ihdr) malformed();
                ihdr = true;
                const std::uint64_t height = content.read(4);
                const std::uint64_t width = content.read(4);
                headerComponents = content.read(2);
                headerPixels = mul(width, height);
            } else if (sub.type == BOX_PCLR) {
                if (pclr) malformed();
                pclr = true;
                paletteEntries = content.read(2);
                paletteChannels = content.read(1);
            } else if (sub.type == BOX_CMAP) {
                if (cmap) malformed();
                cmap = true;
                // Four bytes per channel: component, mapping type, palette column.
                mappedChannels = sub.content.size() / 4;
                if (sub.content.size() % 4 != 0 || mappedChannels == 0) malformed();
            }
        }
    }
    malformed();  // no codestream
}

}  // namespace

Jpeg2000Layout readJpeg2000Layout(ByteSpan bytes) {
    const auto type = detectImageType(bytes);
    if (type == ImageType::Jp2) return readJp2(bytes);
    if (type == ImageType::Jpeg2000Codestream) return layoutOf(readCodestream(bytes));
    malformed();
}

void checkJpeg2000Bounds(const Jpeg2000Layout& layout) {
    const auto refuse = [](const std::string& why) {
        throw FaceImageException("Cannot convert the face image: " + why);
    };
    if (layout.pixels > MAX_PIXELS)
        refuse("image larger than " + std::to_string(MAX_PIXELS) + " pixels");
    if (layout.components == 0 || layout.components > MAX_COMPONENTS)
        refuse(std::to_string(layout.components) + " components");
    if (layout.paletteChannels > MAX_COMPONENTS || layout.channels > MAX_COMPONENTS)
        refuse("a palette of " + std::to_string(std::max(layout.paletteChannels, layout.channels)) +
               " channels");
    if (layout.paletteEntries > MAX_PALETTE_ENTRIES)
        refuse("a palette of " + std::to_string(layout.paletteEntries) + " entries");
    if (layout.tiles > MAX_TILES) refuse(std::to_string(layout.tiles) + " tiles");
    if (layout.packets > MAX_PACKETS)
        refuse("more than " + std::to_string(MAX_PACKETS) + " packets");
    if (layout.decoderBytes > MAX_DECODER_BYTES) {
        refuse("decoding would take " + std::to_string(layout.decoderBytes >> 20) +
               " MiB, more than " + std::to_string(MAX_DECODER_BYTES >> 20));
    }
}

}  // namespace kaveli::service::face
