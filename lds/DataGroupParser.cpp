#include "lds/DataGroupParser.h"

#include <iostream>

namespace kaveli::lds {

bool DataGroupParser::isNonEmpty(const Data& value) {
    if (std::holds_alternative<std::monostate>(value)) return false;
    if (const auto* bytes = std::get_if<Bytes>(&value)) return !bytes->empty();
    const auto& decoded = std::get<DerValue>(value);
    if (decoded.isConstructed()) return !decoded.elements().empty();
    if (decoded.isBytes()) return !decoded.bytes().empty();
    return true;
}

void DataGroupParser::assign(std::optional<Data> value) {
    if (value && isNonEmpty(*value)) data = std::move(*value);
}

const std::vector<DataGroupParser::Key>& DataGroupParser::parse() {
    list_tags.clear();
    if (const auto* bytes = std::get_if<Bytes>(&data)) {
        list_tags.assign(bytes->begin(), bytes->end());
        return list_tags;
    }
    if (const auto* decoded = std::get_if<DerValue>(&data)) {
        if (decoded->isRecord()) {
            for (std::size_t i = 0; i < decoded->elements().size(); ++i) {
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

const DerValue& DataGroupParser::component(const Key& key) const {
    const auto* decoded = std::get_if<DerValue>(&data);
    const auto* name = std::get_if<std::string>(&key);
    if (decoded == nullptr || !decoded->isRecord() || name == nullptr) {
        throw DerException("No component under this key");
    }
    const auto& fields = decoded->elements();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (derFieldName(i) == *name) return fields[i];
    }
    throw DerException("No component named " + *name);
}

}  // namespace kaveli::lds
