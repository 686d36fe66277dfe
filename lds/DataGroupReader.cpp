#include "lds/DataGroupReader.h"

#include <algorithm>

#include "lds/Asn1Length.h"
#include "lds/Identifiers.h"
#include "transport/Hex.h"

namespace kaveli::lds {

namespace {
// READ BINARY with P1 bit 8 set addresses a file by short identifier
// (ISO/IEC 7816-4), so B0 offsets stay below this; beyond, B1 carries the
// offset in a data object.
constexpr std::size_t kOffsetLimit = 0x8000;
// B1 offsets are up to three bytes in DO'54'; lengths up to 65535 in a header.
constexpr std::size_t kOddOffsetLimit = 0x1000000;
constexpr std::size_t kShortAnswer = 256;

bool isStatus(const Iso7816Exception& e, int sw1, int sw2) {
    return e.sw1() == sw1 && e.sw2() == sw2;
}
}  // namespace

Events::Id Events::registerListener(Listener listener) {
    listeners_.emplace_back(nextId_, std::move(listener));
    return nextId_++;
}

void Events::unregisterListener(Id id) {
    listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                    [id](const auto& entry) { return entry.first == id; }),
                     listeners_.end());
}

void Events::log(int value) const {
    for (const auto& entry : listeners_) entry.second(value);
}

DataGroupReader::DataGroupReader(Iso7816& iso7816, std::size_t maxSize)
    : TraceLogger("DataGroupReader"), iso7816_(iso7816), maxSize_(maxSize) {
    if (maxSize_ == 0 || maxSize_ > 255) {
        throw DataGroupReaderException("The chunk size must be 1 to 255 bytes, not " +
                                       std::to_string(maxSize_));
    }
}

void DataGroupReader::setOffset(std::size_t offset) {
    offset_ = offset;
    const std::size_t headerLength = file_.header().size();
    const std::size_t total = headerLength + bodySize_;
    if (total != 0 && headerLength + offset != 0)
        processed_.log(static_cast<int>(offset * 100 / total));
}

DataGroupFile DataGroupReader::readDG(const std::string& dg) {
    log("READ DG " + dg);
    stop_.store(false);
    setOffset(0);
    selectFile(dg);
    file_ = DataGroupFile();
    readHeader(dg);
    readBody();
    return file_;
}

void DataGroupReader::useExtendedLength(std::size_t maxAnswer) {
    answerLimit_ = std::clamp<std::size_t>(maxAnswer, kShortAnswer, 65536);
    maxSize_ = answerLimit_;
}

void DataGroupReader::readHeader(const std::string& dg) {
    Bytes head;
    try {
        head = iso7816_.readBinary(static_cast<unsigned>(offset_), 4);
    } catch (const Iso7816Exception& e) {
        // A file shorter than the 4 bytes asked: its bytes come with 62 82
        // (end of file reached before Le bytes), and they are the header.
        if (!isStatus(e, 0x62, 0x82) || e.data().empty()) throw;
        log("Short file: " + std::to_string(e.data().size()) + " bytes with 62 82");
        head = e.data();
    }
    if (head.size() < 2)
        throw DataGroupReaderException("The file header is cut short: " + binToHexRep(head));
    const auto [bodySize, fieldSize] = asn1Length(ByteSpan(head).subspan(1));
    bodySize_ = bodySize;
    setOffset(fieldSize + 1);
    log("Body Size: " + std::to_string(bodySize_) + " Offset " + std::to_string(offset_));

    const std::string expected = toTAG(dg);
    const std::string actual = binToHexRep(ByteSpan(head).first(1));
    if (actual != expected)
        throw DataGroupReaderException("Wrong AID: " + actual + " instead of " + expected);
    if (offset_ + bodySize_ > kOddOffsetLimit) {
        throw DataGroupReaderException(
            "The file is too long to be read: " + std::to_string(offset_ + bodySize_) + " bytes");
    }
    file_.setHeader(Bytes(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(offset_)));
}

void DataGroupReader::failShort(std::size_t read) const {
    throw DataGroupReaderException("The file is not entirely read: expected: " +
                                   std::to_string(bodySize_) + " read: " + std::to_string(read));
}

void DataGroupReader::readBody() {
    Bytes body;
    body.reserve(bodySize_);
    std::size_t remaining = bodySize_;
    // Full chunks while more than one remains, then the rest. A chip may
    // answer with fewer bytes than asked (under AES secure messaging at most
    // 223 fit a short answer), so reading goes on while bytes remain and the
    // chip keeps returning some.
    while (remaining > 0) {
        if (stop_.load()) {
            log("reading aborded");
            stop_.store(false);
            throw DataGroupReaderException("reading aborded");
        }
        // B1 answers wrap the bytes in DO'53': its tag and length take room too.
        const std::size_t overhead =
            offset_ < kOffsetLimit ? 0 : 1 + toAsn1Length(std::min(remaining, chunkLimit())).size();
        const std::size_t ask = std::min(remaining + overhead, chunkLimit());
        const Bytes part = readChunk(ask);
        body.insert(body.end(), part.begin(), part.end());
        log("Read: " + std::to_string(part.size()) + " Expected: " + std::to_string(ask));
        if (part.empty() || part.size() > remaining) failShort(body.size());
        remaining -= part.size();
        setOffset(offset_ + part.size());
    }
    file_.setBody(std::move(body));
}

std::size_t DataGroupReader::chunkLimit() const {
    const auto& layer = iso7816_.getCiphering();
    return std::min(maxSize_, layer ? layer->plainAnswerLimit(answerLimit_) : answerLimit_);
}

Bytes DataGroupReader::readAt(std::size_t offset, std::size_t ask) {
    if (offset < kOffsetLimit)
        return iso7816_.readBinary(static_cast<unsigned>(offset), static_cast<unsigned>(ask));
    return iso7816_.readBinaryOdd(static_cast<unsigned>(offset), static_cast<unsigned>(ask));
}

Bytes DataGroupReader::readChunk(std::size_t ask) {
    std::size_t smaller = 0;
    try {
        Bytes part = readAt(offset_, ask);
        if (part.size() <= ask) return part;
        log("Wrong length: " + std::to_string(part.size()) + " bytes for " + std::to_string(ask));
    } catch (const Iso7816Exception& e) {
        if (e.sw1() == 0x6C) {
            smaller = e.sw2() == 0 ? kShortAnswer : static_cast<std::size_t>(e.sw2());
        } else if (!isStatus(e, 0x67, 0x00)) {
            throw;
        }
        log(std::string("Length refused: ") + e.what());
    }
    // One retry, smaller: the exact length the chip named, else what a short
    // protected answer carries, else half.
    if (smaller == 0 || smaller >= ask) {
        const auto& layer = iso7816_.getCiphering();
        const std::size_t fits = layer ? layer->plainAnswerLimit(kShortAnswer) : kShortAnswer;
        smaller = ask > fits ? fits : std::max<std::size_t>(1, ask / 2);
    }
    smaller = std::min(smaller, chunkLimit());
    maxSize_ = smaller;
    log("Chunk size now " + std::to_string(maxSize_));
    return readAt(offset_, smaller);
}

void FSDataGroupReader::selectFile(const std::string& dg) {
    iso7816_.selectFile("02", "0C", toFID(dg));
}

void SFIDataGroupReader::selectFile(const std::string& dg) {
    const std::size_t sfi = static_cast<std::size_t>(hexRepToHex(toSEF(dg)));
    setOffsetSilently((0x80 | sfi) * 256);
}

std::unique_ptr<DataGroupReader> DataGroupReaderFactory::create(Iso7816& iso7816,
                                                                const std::string& reader) const {
    if (reader == "FS")
        return std::make_unique<FSDataGroupReader>(iso7816, DataGroupReader::DEFAULT_CHUNK);
    if (reader == "SFI")
        return std::make_unique<SFIDataGroupReader>(iso7816, DataGroupReader::DEFAULT_CHUNK);
    throw DataGroupReaderException("Unknown data group reader: " + reader);
}

}  // namespace kaveli::lds
