#include "lds/TLVParser.h"

#include <stdexcept>
#include <utility>

#include "lds/BerTlv.h"
#include "transport/Hex.h"

namespace kaveli::lds {

namespace {

// Runs one read of the BER-TLV reader at the walk's position, with the length
// codec's forms, and moves the position past what was read. The reader's
// texts are the walk's texts.
template <class Read>
auto readAt(const Bytes& data, std::size_t& position, Read&& read) {
    TlvReader reader(data, TLV_LENGTH_BYTES_LDS);
    reader.seek(position);
    try {
        auto result = read(reader);
        position = reader.position();
        return result;
    } catch (const BerTlvException& e) {
        throw TLVParserException(e.what());
    }
}

}  // namespace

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

std::string TLVParser::_getBerTag() {
    return readAt(data_, position_, [](TlvReader& r) { return binToHexRep(r.readTag()); });
}

std::size_t TLVParser::_getLength() {
    return readAt(data_, position_, [](TlvReader& r) { return r.readLength(); });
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
    return readAt(data_, position_, [](TlvReader& r) {
        const ByteSpan value = r.readValue();
        return Bytes(value.begin(), value.end());
    });
}

}  // namespace kaveli::lds
