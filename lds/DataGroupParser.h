#pragma once
// Common bases of the DER file parsers (EF.COM, DG13, EF.CardAccess, DG14, EF.SOD).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lds/Der.h"
#include "transport/Bytes.h"

namespace kaveli::lds {

/// Holds the value a parser works on: nothing yet, raw file bytes, or a decoded value.
class DataGroupParserFile {
  public:
    using Data = std::variant<std::monostate, Bytes, DerValue>;

    DataGroupParserFile() = default;
    explicit DataGroupParserFile(Data value) : data(std::move(value)) {}
    virtual ~DataGroupParserFile() = default;

    bool hasData() const { return !std::holds_alternative<std::monostate>(data); }

    Data data;
};

/// Parser base: keeps a value only when it is present and not empty, and
/// lists the keys of that value.
class DataGroupParser : public DataGroupParserFile {
  public:
    /// A key of `data`: a position name of a record ("field-0", ...), a
    /// component of a collection, or a byte of a byte string.
    using Key = std::variant<std::string, DerValue, std::uint8_t>;

    DataGroupParser() = default;
    explicit DataGroupParser(std::optional<Data> value) { assign(std::move(value)); }

    /// Points the parser at `value` when it is present and not empty (a byte
    /// string with at least one byte, a constructed value with at least one
    /// component, any other decoded value); otherwise `data` keeps what it held.
    void assign(std::optional<Data> value);

    /// Fills `list_tags` with the keys of `data`. When `data` cannot be gone
    /// through (nothing held, or a decoded value that is neither constructed
    /// nor a byte string), prints the parse failure line and leaves
    /// `list_tags` as far as it got.
    const std::vector<Key>& parse();

    /// The component of `data` under `key`: only a record's position name
    /// addresses a component. DerException for any other key or data.
    const DerValue& component(const Key& key) const;

    /// True when `value` counts as present and not empty for `assign`.
    static bool isNonEmpty(const Data& value);

    std::vector<Key> list_tags;
};

}  // namespace kaveli::lds
