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

/// The data groups named by an EF.COM tag list (tag texts such as "61").
struct ListedDataGroups {
    /// Names in the list's order, up to the first refused tag.
    std::vector<std::string> names;
    /// Why the list was refused; empty when every tag was taken.
    std::string refused;
};

/// EF.COM lists the data groups present (DG1 to DG16), each once. The tags
/// of EF.COM, EF.SOD and EF.CardAccess, tags of no LDS file and repeats are
/// refused: a card that lists them has no trustworthy list, and reading
/// "CardAccess" or "SecurityData" as data groups would send them down the
/// data group path (hashed against EF.SOD, for one).
ListedDataGroups listedDataGroups(const std::vector<std::string>& tags);

class DataGroupCommon : public lds::DataGroupParser {
  public:
    /// (LDS version bytes, Unicode version bytes, names of the data groups listed).
    using Result = std::tuple<Bytes, Bytes, std::vector<std::string>>;

    /// Over the whole EF.COM file (tag 60, length, body).
    explicit DataGroupCommon(ByteSpan fileBytes);

    /// Walks the 60 template and its elements. On a file that cannot be
    /// parsed (truncated, a tag missing, a list that listedDataGroups
    /// refuses) prints the parse failure line and returns no value.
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
