#pragma once
// Decoded values of LDS files: an ordered map from tag text (or field name)
// to a small typed value.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "transport/Bytes.h"

namespace kaveli::lds {

class DataValue;

/// Ordered map from text key to value. Keys keep the place of their first
/// insertion; setting an existing key replaces its value in place. Lookups go
/// through a key index: a hostile file may hold thousands of elements.
class DataMap {
  public:
    using Entry = std::pair<std::string, DataValue>;

    DataMap();
    DataMap(const DataMap& other);
    DataMap(DataMap&& other) noexcept;
    DataMap& operator=(const DataMap& other);
    DataMap& operator=(DataMap&& other) noexcept;
    ~DataMap();

    /// Inserts at the end, or replaces the value of an existing key in place.
    void set(const std::string& key, DataValue value);
    /// The value under `key`, nullptr when absent.
    const DataValue* get(std::string_view key) const;
    DataValue* get(std::string_view key);
    /// The value under `key`; throws std::out_of_range when absent.
    const DataValue& at(std::string_view key) const;
    bool contains(std::string_view key) const { return get(key) != nullptr; }
    /// Keys in insertion order.
    std::vector<std::string> keys() const;
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    void clear();

    const std::vector<Entry>& entries() const;

    bool operator==(const DataMap& other) const;

  private:
    struct Storage;
    // Behind a pointer so that DataValue can hold a DataMap by value.
    std::unique_ptr<Storage> storage_;
};

/// One decoded value: raw bytes, text, an integer, a sequence of texts (tag
/// lists), a sequence of byte strings (counted lists) or a nested map
/// (templates, decoded headers).
class DataValue {
  public:
    using Texts = std::vector<std::string>;
    using ByteList = std::vector<Bytes>;
    using Variant = std::variant<Bytes, std::string, std::int64_t, Texts, ByteList, DataMap>;

    DataValue() : value_(Bytes{}) {}
    DataValue(Bytes v) : value_(std::move(v)) {}                // NOLINT: implicit by design
    DataValue(std::string v) : value_(std::move(v)) {}          // NOLINT
    DataValue(const char* v) : value_(std::string(v)) {}        // NOLINT
    DataValue(std::int64_t v) : value_(v) {}                    // NOLINT
    DataValue(int v) : value_(static_cast<std::int64_t>(v)) {}  // NOLINT
    DataValue(Texts v) : value_(std::move(v)) {}                // NOLINT
    DataValue(ByteList v) : value_(std::move(v)) {}             // NOLINT
    DataValue(DataMap v) : value_(std::move(v)) {}              // NOLINT

    bool isBytes() const { return std::holds_alternative<Bytes>(value_); }
    bool isText() const { return std::holds_alternative<std::string>(value_); }
    bool isInt() const { return std::holds_alternative<std::int64_t>(value_); }
    bool isTexts() const { return std::holds_alternative<Texts>(value_); }
    bool isByteList() const { return std::holds_alternative<ByteList>(value_); }
    bool isMap() const { return std::holds_alternative<DataMap>(value_); }

    /// Typed access; the wrong kind throws std::bad_variant_access.
    const Bytes& bytes() const { return std::get<Bytes>(value_); }
    const std::string& text() const { return std::get<std::string>(value_); }
    std::int64_t integer() const { return std::get<std::int64_t>(value_); }
    const Texts& texts() const { return std::get<Texts>(value_); }
    const ByteList& byteList() const { return std::get<ByteList>(value_); }
    const DataMap& map() const { return std::get<DataMap>(value_); }

    const Variant& variant() const { return value_; }

    bool operator==(const DataValue& other) const { return value_ == other.value_; }

  private:
    Variant value_;
};

}  // namespace kaveli::lds
