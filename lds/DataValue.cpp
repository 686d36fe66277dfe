/*
 * Implements an ordered string-keyed map: a vector holds the entries, and an index maps each key
 * to its position there. Writes keep the two in step, lookups go through the index, and listing,
 * size and equality read the vector alone. Storage is allocated by the first set, so the other
 * methods cope with a null pointer.
 */
#include "lds/DataValue.h"

#include <functional>
#include <map>
#include <stdexcept>

namespace kaveli::lds {

// The entries in insertion order, and each key's position among them.
struct DataMap::Storage {
    std::vector<Entry> entries;
    std::map<std::string, std::size_t, std::less<>> index;
};

// An empty map owns no storage: decoded files hold many empty templates.
DataMap::DataMap() = default;
// The index holds positions rather than pointers, so a copied index fits the copied vector
// unchanged.
DataMap::DataMap(const DataMap& other)
    : storage_(other.storage_ ? std::make_unique<Storage>(*other.storage_) : nullptr) {}
DataMap::DataMap(DataMap&& other) noexcept = default;
DataMap& DataMap::operator=(const DataMap& other) {
    if (this != &other) DataMap(other).storage_.swap(storage_);
    return *this;
}
DataMap& DataMap::operator=(DataMap&& other) noexcept {
    std::swap(storage_, other.storage_);
    return *this;
}
DataMap::~DataMap() = default;

// A map without storage (new or moved from) is empty everywhere.
void DataMap::set(const std::string& key, DataValue value) {
    if (!storage_) storage_ = std::make_unique<Storage>();
    // One search serves both cases: a new key is given the position its entry is about to take, an
    // existing key yields its old one.
    const auto [it, inserted] = storage_->index.try_emplace(key, storage_->entries.size());
    if (!inserted) {
        storage_->entries[it->second].second = std::move(value);
        return;
    }
    try {
        storage_->entries.emplace_back(key, std::move(value));
    } catch (...) {
        // Without this, a failed append would leave the key pointing past the end of the vector.
        storage_->index.erase(it);
        throw;
    }
}

const DataValue* DataMap::get(std::string_view key) const {
    if (!storage_) return nullptr;
    const auto it = storage_->index.find(key);
    return it == storage_->index.end() ? nullptr : &storage_->entries[it->second].second;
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
    out.reserve(entries().size());
    for (const auto& e : entries()) out.push_back(e.first);
    return out;
}

std::size_t DataMap::size() const {
    return entries().size();
}

void DataMap::clear() {
    if (!storage_) return;
    storage_->entries.clear();
    storage_->index.clear();
}

const std::vector<DataMap::Entry>& DataMap::entries() const {
    static const std::vector<Entry> none;
    return storage_ ? storage_->entries : none;
}

bool DataMap::operator==(const DataMap& other) const {
    // Order counts: equal pairs inserted in a different order make unequal maps.
    return entries() == other.entries();
}

}  // namespace kaveli::lds
