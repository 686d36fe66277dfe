#include "lds/DataValue.h"

#include <algorithm>
#include <stdexcept>

namespace kaveli::lds {

DataMap::DataMap() : entries_(std::make_unique<std::vector<Entry>>()) {}
DataMap::DataMap(const DataMap& other)
    : entries_(std::make_unique<std::vector<Entry>>(*other.entries_)) {}
DataMap::DataMap(DataMap&& other) noexcept : entries_(std::move(other.entries_)) {
    other.entries_ = nullptr;
}
DataMap& DataMap::operator=(const DataMap& other) {
    if (this != &other) entries_ = std::make_unique<std::vector<Entry>>(*other.entries_);
    return *this;
}
DataMap& DataMap::operator=(DataMap&& other) noexcept {
    std::swap(entries_, other.entries_);
    return *this;
}
DataMap::~DataMap() = default;

// A moved-from map has no vector; treat it as empty everywhere.
void DataMap::set(const std::string& key, DataValue value) {
    if (!entries_) entries_ = std::make_unique<std::vector<Entry>>();
    if (DataValue* existing = get(key)) {
        *existing = std::move(value);
        return;
    }
    entries_->emplace_back(key, std::move(value));
}

const DataValue* DataMap::get(std::string_view key) const {
    if (!entries_) return nullptr;
    auto it = std::find_if(entries_->begin(), entries_->end(),
                           [&](const Entry& e) { return e.first == key; });
    return it == entries_->end() ? nullptr : &it->second;
}

DataValue* DataMap::get(std::string_view key) {
    return const_cast<DataValue*>(static_cast<const DataMap*>(this)->get(key));
}

const DataValue& DataMap::at(std::string_view key) const {
    const DataValue* v = get(key);
    if (!v) throw std::out_of_range("No value under key " + std::string(key));
    return *v;
}

std::vector<std::string> DataMap::keys() const {
    std::vector<std::string> out;
    if (!entries_) return out;
    out.reserve(entries_->size());
    for (const auto& e : *entries_) out.push_back(e.first);
    return out;
}

std::size_t DataMap::size() const {
    return entries_ ? entries_->size() : 0;
}

void DataMap::clear() {
    if (entries_) entries_->clear();
}

const std::vector<DataMap::Entry>& DataMap::entries() const {
    static const std::vector<Entry> none;
    return entries_ ? *entries_ : none;
}

bool DataMap::operator==(const DataMap& other) const {
    return entries() == other.entries();
}

}  // namespace kaveli::lds
