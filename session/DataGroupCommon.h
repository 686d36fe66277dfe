#pragma once
// EF.COM parser (ICAO Doc 9303 Part 10, 4.6.1): LDS version, Unicode version
// and the tags of the data groups present.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lds/DataGroupParser.h"
#include "transport/Bytes.h"

namespace kaveli::session {

class DataGroupCommon : public lds::DataGroupParser {
  public:
    /// (LDS version bytes, Unicode version bytes, names of the data groups listed).
    using Result = std::tuple<Bytes, Bytes, std::vector<std::string>>;

    /// Over the whole EF.COM file (tag 60, length, body).
    explicit DataGroupCommon(ByteSpan fileBytes);

    /// Walks the 60 template and its elements. On a file that cannot be
    /// parsed (truncated, a tag missing, a listed tag unknown) prints the
    /// parse failure line and returns no value.
    std::optional<Result> parse();

    /// Tags looked for inside the template.
    static constexpr std::array<std::uint8_t, 2> LDS_VERSION_TAG{0x5F, 0x01};
    static constexpr std::array<std::uint8_t, 2> UNICODE_VERSION_TAG{0x5F, 0x36};
    static constexpr std::array<std::uint8_t, 1> TAG_LIST_TAG{0x5C};

    /// Length and value of each of the three elements once found.
    std::optional<std::size_t> ldsVersionLength;
    std::optional<Bytes> ldsVersion;
    std::optional<std::size_t> unicodeVersionLength;
    std::optional<Bytes> unicodeVersion;
    std::optional<std::size_t> tagListLength;
    std::optional<Bytes> tagList;

    /// Names of the data groups listed, in the card's order.
    std::vector<std::string> datagroup;

    /// The 19 LDS files and their tags, in parallel.
    static const std::array<std::string, 19> DG_NAMES;
    static const std::array<std::string, 19> DG_TAGS;
};

}  // namespace kaveli::session
