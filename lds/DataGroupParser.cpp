/*
 * Lists the keys of a held value and looks up a record's components by those keys. assign()
 * filters what gets stored in the data member, parse() turns it into list_tags, and component()
 * takes a record's key back to its element. assign() does not refresh list_tags, so parse() has to
 * run again after a new value.
 */
#include "lds/DataGroupParser.h"

#include <charconv>
#include <iostream>
#include <optional>
#include <string_view>

namespace kaveli::lds {

namespace {

/// The position a record's position name stands for: the inverse of
/// derFieldName, so "field-12" gives 12 and "field-012" or "field-x" nothing.
/// Read from the name instead of comparing it with every position's name,
/// which made going through a record of n components cost n² steps.
std::optional<std::size_t> fieldIndex(std::string_view name) {
    constexpr std::string_view prefix = "field-";
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    const std::string_view digits = name.substr(prefix.size());
    // A lone "0" passes, but a leading zero in a longer number is refused, so each position has
    // just one name.
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // Overflow or a sign sets ec, while trailing text as in "field-12x" leaves end short of the
    // last character.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return index;
}

}  // namespace

bool DataGroupParser::isNonEmpty(const Data& value) {
    if (std::holds_alternative<std::monostate>(value)) return false;
    if (const auto* bytes = std::get_if<Bytes>(&value)) return !bytes->empty();
    const auto& decoded = std::get<DerValue>(value);
    if (decoded.isConstructed()) return !decoded.elements().empty();
    if (decoded.isBytes()) return !decoded.bytes().empty();
    // Other decoded values have no length to test, so they count as present.
    return true;
}

void DataGroupParser::assign(std::optional<Data> value) {
    // A missing or empty value leaves the earlier data in place.
    if (value && isNonEmpty(*value)) data = std::move(*value);
}

// The returned reference is to list_tags itself, so the next call overwrites what the caller sees.
const std::vector<DataGroupParser::Key>& DataGroupParser::parse() {
    list_tags.clear();
    if (const auto* bytes = std::get_if<Bytes>(&data)) {
        list_tags.assign(bytes->begin(), bytes->end());
        return list_tags;
    }
    if (const auto* decoded = std::get_if<DerValue>(&data)) {
        if (decoded->isRecord()) {
            for (std::size_t i = 0; i < decoded->elements().size(); ++i) {
                // Three components give "field-0" to "field-2", the names component() accepts.
                list_tags.emplace_back(derFieldName(i));
            }
            return list_tags;
        }
        if (decoded->isCollection()) {
            for (const auto& item : decoded->elements()) list_tags.emplace_back(item);
            return list_tags;
        }
        if (decoded->isBytes()) {
            for (auto b : decoded->bytes()) list_tags.emplace_back(b);
            return list_tags;
        }
    }
    std::cout << "Không phân tích được cú pháp file CCCD" << std::endl;
    return list_tags;
}

// The result refers into data and must not be used after data is replaced.
const DerValue& DataGroupParser::component(const Key& key) const {
    const auto* decoded = std::get_if<DerValue>(&data);
    const auto* name = std::get_if<std::string>(&key);
    if (decoded == nullptr || !decoded->isRecord() || name == nullptr) {
        throw DerException("No component under this key");
    }
    const auto& fields = decoded->elements();
    const std::optional<std::size_t> index = fieldIndex(*name);
    // With three fields, "field-3" parses but is out of range and throws here.
    if (!index || *index >= fields.size()) throw DerException("No component named " + *name);
    return fields[*index];
}

}  // namespace kaveli::lds
