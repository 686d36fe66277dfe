#pragma once
// A flat BER-TLV walker: the elements of a byte string as an ordered map from
// tag text to value bytes. The tag rule belongs to the derived class. Reading
// is done by the BER-TLV reader (lds/BerTlv.h); this class keeps the walk's
// own rules: the length codec's forms, its texts and its lenient last value.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lds/DataValue.h"
#include "transport/Bytes.h"
#include "transport/CardException.h"

namespace kaveli::lds {

/// Error of the TLV walk. On a length error it carries the length codec's message.
class TLVParserException : public CardException {
  public:
    using CardException::CardException;
};

/// Walks tag, length, value from the start of the data. A later element with
/// an existing tag replaces the value at the tag's first place. A declared
/// length reaching past the end yields the bytes that remain and ends the walk;
/// data ending inside a tag or a length field is a TLVParserException.
class TLVParser {
  public:
    explicit TLVParser(Bytes data = {});
    virtual ~TLVParser() = default;
    TLVParser(const TLVParser&) = default;
    TLVParser& operator=(const TLVParser&) = default;
    TLVParser(TLVParser&&) = default;
    TLVParser& operator=(TLVParser&&) = default;

    /// Walks the whole data again from position 0 and returns the filled map.
    virtual TLVParser& parse();

    /// The decoded elements, in first-insertion order.
    const DataMap& map() const { return map_; }
    const DataValue* get(std::string_view tag) const { return map_.get(tag); }
    const DataValue& at(std::string_view tag) const { return map_.at(tag); }
    bool contains(std::string_view tag) const { return map_.contains(tag); }
    std::vector<std::string> keys() const { return map_.keys(); }
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }

  protected:
    /// Reads one tag at the position, advances past it and returns its text.
    /// Every derived class supplies the rule; the base throws
    /// std::logic_error("Should be implemented").
    virtual std::string _getTag() = 0;
    /// The BER tag rule, for derived classes that use it: a first byte whose
    /// five low bits are all set is followed by bytes up to one without bit 8.
    std::string _getBerTag();
    /// Decodes the length field at the position and advances past it.
    std::size_t _getLength();
    /// A length field and up to that many value bytes (fewer at the end of the data).
    Bytes _getValue();
    /// As _getValue, but a value cut short by the end of the data is an error.
    Bytes _getValueStrict();
    /// True when at least one more byte can be read at the position.
    bool _hasMore() const { return position_ < data_.size(); }

    Bytes data_;
    std::size_t position_ = 0;
    DataMap map_;
};

}  // namespace kaveli::lds
