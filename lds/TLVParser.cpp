#include "lds/TLVParser.h"

#include <stdexcept>
#include <utility>

#include "lds/Asn1Length.h"
#include "transport/Hex.h"

namespace kaveli::lds {

TLVParser::TLVParser(Bytes data) : data_(std::move(data)) {}

std::string TLVParser::_getTag() {
    throw std::logic_error("Should be implemented");
}

TLVParser& TLVParser::parse() {
    position_ = 0;
    map_.clear();
    while (position_ + 1 < data_.size()) {
        std::string tag = _getTag();
        Bytes value = _getValue();
        map_.set(tag, DataValue(std::move(value)));
    }
    return *this;
}

std::size_t TLVParser::_getLength() {
    if (position_ >= data_.size()) {
        throw TLVParserException("The data ends where a length field was expected");
    }
    try {
        auto [value, size] = asn1Length(ByteSpan(data_).subspan(position_));
        position_ += size;
        return value;
    } catch (const asn1Exception& e) {
        throw TLVParserException(e.what());
    }
}

Bytes TLVParser::_getValue() {
    const std::size_t length = _getLength();
    const std::size_t available = data_.size() - position_;
    const std::size_t taken = length < available ? length : available;
    Bytes value(data_.begin() + static_cast<std::ptrdiff_t>(position_),
                data_.begin() + static_cast<std::ptrdiff_t>(position_ + taken));
    // A length past the end leaves the position past the end: the walk stops.
    position_ += length;
    return value;
}

Bytes TLVParser::_getValueStrict() {
    const std::size_t length = _getLength();
    if (length > data_.size() - position_) {
        throw TLVParserException(
            "The value of " + std::to_string(length) +
            " bytes is cut short: " + std::to_string(data_.size() - position_) + " bytes remain");
    }
    Bytes value(data_.begin() + static_cast<std::ptrdiff_t>(position_),
                data_.begin() + static_cast<std::ptrdiff_t>(position_ + length));
    position_ += length;
    return value;
}

}  // namespace kaveli::lds
