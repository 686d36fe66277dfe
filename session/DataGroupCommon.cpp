/*
 * Parses EF.COM, the card's list of what it holds, into the LDS version, the Unicode version and
 * the data group names. parse() walks the children of the outer template, then passes the tag list
 * to listedDataGroups, which looks each tag up in two parallel tables. Any malformed part makes
 * the whole parse fail with a printed line and no value, though members filled up to that point
 * keep their contents.
 */
#include "session/DataGroupCommon.h"

#include <algorithm>
#include <iostream>

#include "lds/BerTlv.h"
#include "transport/Hex.h"

namespace kaveli::session {

// Shares its row numbers with DG_TAGS: row 2 is "DG2" here and "75" there. An entry added to or
// moved in one table needs the same change in the other.
const std::array<std::string, 19> DataGroupCommon::DG_NAMES{
    "Common", "DG1",  "DG2",  "DG3",  "DG4",  "DG5",  "DG6",  "DG7",          "DG8",       "DG9",
    "DG10",   "DG11", "DG12", "DG13", "DG14", "DG15", "DG16", "SecurityData", "CardAccess"};
// The tags do not rise with the group number (DG2 is 75, DG4 is 76), so a name cannot be computed
// from its tag. Letters are upper case and the comparison is exact.
const std::array<std::string, 19> DataGroupCommon::DG_TAGS{"60", "61", "75", "63", "76", "65", "66",
                                                           "67", "68", "69", "6A", "6B", "6C", "6D",
                                                           "6E", "6F", "70", "77", "42"};

namespace {

// Thrown and caught within parse() only, to bring every layout error to its single failure exit.
struct Malformed {};

// With both end iterators given, std::equal also compares lengths, so a longer tag with the same
// first bytes does not match.
template <std::size_t N>
bool sameTag(ByteSpan tag, const std::array<std::uint8_t, N>& wanted) {
    return std::equal(tag.begin(), tag.end(), wanted.begin(), wanted.end());
}

}  // namespace

// Stops at the first bad tag and keeps the names accepted before it: 61, 75, 61 gives DG1 and DG2
// with `refused` saying that DG1 is listed twice.
ListedDataGroups listedDataGroups(const std::vector<std::string>& tags) {
    const auto& names = DataGroupCommon::DG_NAMES;
    const auto& known = DataGroupCommon::DG_TAGS;
    ListedDataGroups list;
    for (const std::string& tag : tags) {
        const auto row =
            static_cast<std::size_t>(std::find(known.begin(), known.end(), tag) - known.begin());
        // The size test must come first, because an unknown tag leaves `row` one past the last
        // name. The prefix test turns away 60, 77 and 42, which are in the table but are not data
        // groups.
        if (row == known.size() || names[row].rfind("DG", 0) != 0) {
            list.refused = "EF.COM lists the tag " + tag + ", which names no data group";
            break;
        }
        if (std::find(list.names.begin(), list.names.end(), names[row]) != list.names.end()) {
            list.refused = "EF.COM lists " + names[row] + " twice";
            break;
        }
        list.names.push_back(names[row]);
    }
    return list;
}

// Stores the bytes undecoded, which is the alternative of `data` that parse() asks for.
DataGroupCommon::DataGroupCommon(ByteSpan fileBytes)
    : lds::DataGroupParser(Bytes(fileBytes.begin(), fileBytes.end())) {}

std::optional<DataGroupCommon::Result> DataGroupCommon::parse() {
    // Clears the results of an earlier call, so the "first of each tag" tests below start afresh.
    datagroup.clear();
    ldsVersionLength.reset(), ldsVersion.reset();
    unicodeVersionLength.reset(), unicodeVersion.reset();
    tagListLength.reset(), tagList.reset();
    try {
        const auto* file = std::get_if<Bytes>(&data);
        if (file == nullptr) throw Malformed{};
        // The three elements are children of the 60 template; the first of each tag counts.
        const lds::TlvElement com = lds::TlvReader(*file, lds::TLV_LENGTH_BYTES_LDS).next();
        if (com.tagCode() != 0x60) throw Malformed{};
        for (const lds::TlvElement& e : com.children(lds::TLV_LENGTH_BYTES_LDS)) {
            const Bytes value(e.value.begin(), e.value.end());
            if (sameTag(e.tag, LDS_VERSION_TAG) && !ldsVersion) {
                ldsVersionLength = value.size();
                ldsVersion = value;
            } else if (sameTag(e.tag, UNICODE_VERSION_TAG) && !unicodeVersion) {
                unicodeVersionLength = value.size();
                unicodeVersion = value;
            } else if (sameTag(e.tag, TAG_LIST_TAG) && !tagList) {
                tagListLength = value.size();
                tagList = value;
            }
        }
        // Tests presence, not length: an element with an empty value still counts.
        if (!ldsVersion || !unicodeVersion || !tagList) throw Malformed{};

        // Every byte of the list is one tag: data group tags are one byte long.
        std::vector<std::string> tags;
        // Bytes 61 75 6D become "61", "75" and "6D", hence DG1, DG2 and DG13.
        for (const auto& tag : *tagList) tags.push_back(binToHexRep(ByteSpan(&tag, 1)));
        ListedDataGroups listed = listedDataGroups(tags);
        // Moved before the refusal is tested, so `datagroup` holds the names accepted so far even
        // when parse() returns no value.
        datagroup = std::move(listed.names);
        if (!listed.refused.empty()) throw Malformed{};
        return Result{*ldsVersion, *unicodeVersion, datagroup};
    } catch (const Malformed&) {
    } catch (const lds::BerTlvException&) {
    }
    std::cout << "Không phân tích được cú pháp Common" << std::endl;
    return std::nullopt;
}

}  // namespace kaveli::session
