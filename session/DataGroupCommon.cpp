#include "session/DataGroupCommon.h"

#include <algorithm>
#include <iostream>

#include "lds/BerTlv.h"
#include "transport/Hex.h"

namespace kaveli::session {

const std::array<std::string, 19> DataGroupCommon::DG_NAMES{
    "Common", "DG1",  "DG2",  "DG3",  "DG4",  "DG5",  "DG6",  "DG7",          "DG8",       "DG9",
    "DG10",   "DG11", "DG12", "DG13", "DG14", "DG15", "DG16", "SecurityData", "CardAccess"};
const std::array<std::string, 19> DataGroupCommon::DG_TAGS{"60", "61", "75", "63", "76", "65", "66",
                                                           "67", "68", "69", "6A", "6B", "6C", "6D",
                                                           "6E", "6F", "70", "77", "42"};

namespace {

struct Malformed {};

template <std::size_t N>
bool sameTag(ByteSpan tag, const std::array<std::uint8_t, N>& wanted) {
    return std::equal(tag.begin(), tag.end(), wanted.begin(), wanted.end());
}

}  // namespace

DataGroupCommon::DataGroupCommon(ByteSpan fileBytes)
    : lds::DataGroupParser(Bytes(fileBytes.begin(), fileBytes.end())) {}

std::optional<DataGroupCommon::Result> DataGroupCommon::parse() {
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
        if (!ldsVersion || !unicodeVersion || !tagList) throw Malformed{};

        for (const auto tag : *tagList) {
            const std::string text = binToHexRep(ByteSpan(&tag, 1));
            const auto it = std::find(DG_TAGS.begin(), DG_TAGS.end(), text);
            if (it == DG_TAGS.end()) throw Malformed{};
            datagroup.push_back(DG_NAMES[static_cast<std::size_t>(it - DG_TAGS.begin())]);
        }
        return Result{*ldsVersion, *unicodeVersion, datagroup};
    } catch (const Malformed&) {
    } catch (const lds::BerTlvException&) {
    }
    std::cout << "Không phân tích được cú pháp Common" << std::endl;
    return std::nullopt;
}

}  // namespace kaveli::session
