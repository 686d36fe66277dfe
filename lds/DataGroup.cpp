/*
 * Turns the raw bytes of a data group into a map from tag text to value. DataGroupFactory picks
 * the class by the file's tag, builds it from the file and calls its parse. The parse functions
 * that decode run inside decodeWith, which resets the shared cursor (data_, position_) and map_
 * and unifies the error type; the element readers then advance that cursor, so their order must
 * follow the layout of the file. Nested templates are given a DataGroup of their own and leave the
 * outer cursor alone.
 */
#include "lds/DataGroup.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>

#include "lds/Asn1Length.h"
#include "lds/BerTlv.h"
#include "lds/ISO19794_5.h"
#include "lds/Identifiers.h"
#include "transport/Hex.h"

namespace kaveli::lds {

// ---------------------------------------------------------------- DataGroupFile

DataGroupFile::DataGroupFile(Bytes header, Bytes body) {
    setHeader(std::move(header));
    body_ = std::move(body);
}

void DataGroupFile::setHeader(Bytes header) {
    // Only the first header byte is turned into the tag, and it is read before the header is moved
    // away. An empty header leaves tag_ as it was, so a file given just a body has no tag.
    if (!header.empty()) tag_ = toTAG(binToHexRep(ByteSpan(header).first(1)));
    header_ = std::move(header);
}

Bytes DataGroupFile::file() const {
    Bytes out;
    out.reserve(header_.size() + body_.size());
    out.insert(out.end(), header_.begin(), header_.end());
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
}

std::string DataGroupFile::toString() const {
    return "tag " + (tag_.empty() ? std::string("-") : tag_) + ", header " + binToHexRep(header_) +
           ", " + std::to_string(body_.size()) + " body bytes";
}

// -------------------------------------------------------------------- DataGroup

namespace {

Bytes bytesOf(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(to));
}

// The big-endian value of a count element; absurd counts are refused before
// any loop runs on them.
std::size_t countOf(const Bytes& value) {
    if (value.empty() || value.size() > 4) {
        throw DataGroupException("Invalid instance count of " + std::to_string(value.size()) +
                                 " bytes");
    }
    return static_cast<std::size_t>(binToHex(value));
}

// Where the first facial image ends inside its biometric data block: the
// general header (14 bytes) plus the facial record data length, and never past
// the length of the whole record.
std::size_t faceRecordEnd(const DataMap& meta) {
    // With a record length of 5000 and a facial length of 4000, the end is min(5000, 14 + 4000) =
    // 4014. When neither is an integer the result is SIZE_MAX, and the caller's own minimum with
    // the block size sets the end.
    constexpr std::size_t kGeneralHeader = 14;
    const DataValue* record = meta.get("LengthOfRecord");
    const DataValue* facial = meta.get("FaceImageBlockLength");
    std::size_t end = SIZE_MAX;
    if (record != nullptr && record->isInt()) end = static_cast<std::size_t>(record->integer());
    if (facial != nullptr && facial->isInt()) {
        end = std::min(end, kGeneralHeader + static_cast<std::size_t>(facial->integer()));
    }
    return end;
}

}  // namespace

std::optional<std::string> imageType(ByteSpan image) {
    static const Bytes jpeg{0xFF, 0xD8, 0xFF};
    // The JP2 file signature box, and a bare JPEG 2000 codestream (SOC, SIZ).
    static const Bytes jp2{0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    static const Bytes j2k{0xFF, 0x4F, 0xFF, 0x51};
    const auto startsWith = [image](const Bytes& magic) {
        // The size test must come first, since std::equal would otherwise read past the end of a
        // short image. Input shorter than a signature simply does not match it.
        return image.size() >= magic.size() &&
               std::equal(magic.begin(), magic.end(), image.begin());
    };
    if (startsWith(jpeg)) return std::string(IMAGE_JPEG);
    if (startsWith(jp2) || startsWith(j2k)) return std::string(IMAGE_JPEG2000);
    return std::nullopt;
}

DataGroup::DataGroup() = default;

DataGroup::DataGroup(const DataGroupFile& file) : TLVParser(file.body()), DataGroupFile(file) {}

// BER (ISO/IEC 8825-1): a first byte whose five tag-number bits are all set
// announces more tag bytes (5F1F, 7F61). Testing only the low four bits would
// swallow DG15's tag 6F and the byte after it in EF.COM's tag list.
std::string DataGroup::_getTag() {
    return _getBerTag();
}

// Consumes a whole element, value included, so the next read starts at its sibling.
std::pair<std::string, Bytes> DataGroup::readElement() {
    std::string tag = _getTag();
    return {tag, _getValueStrict()};
}

// Consumes just the tag and the length, leaving the cursor on the first byte inside the template,
// so the next read returns its first child. The length is checked here because no value is read
// that would reveal a short body: a template of 256 bytes with 200 left throws.
std::pair<std::string, std::size_t> DataGroup::readTemplateHeader() {
    std::string tag = _getTag();
    std::size_t length = _getLength();
    if (length > data_.size() - position_) {
        throw TLVParserException(
            "The template " + tag + " of " + std::to_string(length) +
            " bytes is cut short: " + std::to_string(data_.size() - position_) + " bytes remain");
    }
    return {tag, length};
}

template <class F>
void DataGroup::decodeWith(F&& decode) {
    // Reloading from body() picks up a body set after construction and lets parse run again from
    // the start.
    data_ = body();
    position_ = 0;
    map_.clear();
    // Callers see tag and length faults as DataGroupException; other exception types pass through
    // unchanged. Entries stored before a fault stay in map_.
    try {
        decode();
    } catch (const TLVParserException& e) {
        throw DataGroupException(e.what());
    } catch (const asn1Exception& e) {
        throw DataGroupException(e.what());
    }
}

void DataGroup::parseGeneric() {
    // The flat walk, except that a value cut short by the end of the body is
    // an error: a decoded data group never holds a partial element.
    position_ = 0;
    map_.clear();
    // An element takes at least two bytes, a tag and a length, so a single byte left at the end is
    // not read.
    while (position_ + 1 < data_.size()) {
        std::string tag = _getTag();
        map_.set(tag, DataValue(_getValueStrict()));
    }
    // The list holds bare tags without lengths: 61 5F 1F becomes the texts "61" and "5F1F".
    if (DataValue* list = map_.get("5C"); list && list->isBytes()) {
        // The tag list is read with the same tag rule, from its first byte to its last.
        DataValue::Texts tags;
        // The reader works on the list's own bytes, so the entry is replaced only after the loop
        // has finished.
        TlvReader reader(list->bytes());
        try {
            while (!reader.atEnd()) tags.push_back(binToHexRep(reader.readTag()));
        } catch (const BerTlvException& e) {
            // decodeWith translates TLVParserException, so the reader's fault is converted here to
            // take the same route.
            throw TLVParserException(e.what());
        }
        *list = DataValue(std::move(tags));
    }
}

DataGroup& DataGroup::parse() {
    decodeWith([this] { parseGeneric(); });
    return *this;
}

std::string DataGroup::toString() const {
    std::string name;
    // toDG throws for a tag it does not know; the generic name keeps the description usable for
    // such a file.
    try {
        name = tag().empty() ? "DataGroup" : toDG(tag());
    } catch (const LookupError&) {
        name = "DataGroup";
    }
    std::string keysText;
    for (const auto& k : keys()) keysText += (keysText.empty() ? "" : " ") + k;
    return name + " (" + DataGroupFile::toString() + "; keys [" + keysText + "])";
}

// ------------------------------------------------------------------ DataGroup1

DataGroup1& DataGroup1::parse() {
    decodeWith([this] {
        parseGeneric();
        const DataValue* mrzValue = map_.get("5F1F");
        if (!mrzValue || !mrzValue->isBytes()) throw DataGroupException("DG1 holds no MRZ (5F1F)");
        // A copy, because the fields cut from it below are written to the same map_ that holds the
        // original.
        const Bytes mrz = mrzValue->bytes();
        // Ranges are half open: put("5F28", 2, 5) stores the bytes at 2, 3 and 4. The offsets
        // count through the MRZ lines joined without separators.
        auto put = [&](const char* key, std::size_t from, std::size_t to) {
            map_.set(key, bytesOf(mrz, from, to));
        };
        // The total length alone selects the layout: three lines of 30, two of 36 or two of 44.
        // For any other length no field is cut and the map keeps what parseGeneric found.
        if (mrz.size() == 90) {  // TD1
            put("5F03", 0, 2);
            put("5F28", 2, 5);
            // The number is held back until the byte at 14 shows whether it continues.
            Bytes number = bytesOf(mrz, 5, 14);
            put("5F04", 14, 15);
            DataValue::ByteList optional;
            // With '<' here the number becomes 9 + 13 = 22 bytes, fillers included, and "53"
            // receives just the part from the second line. Otherwise "53" holds two parts, 15
            // bytes from the first line and 11 from the second.
            if (mrz[14] == '<') {
                // The document number runs on into the optional data.
                Bytes more = bytesOf(mrz, 15, 28);
                number.insert(number.end(), more.begin(), more.end());
            } else {
                optional.push_back(bytesOf(mrz, 15, 30));
            }
            optional.push_back(bytesOf(mrz, 48, 59));
            map_.set("5A", std::move(number));
            map_.set("53", std::move(optional));
            put("5F57", 30, 36);
            put("5F05", 36, 37);
            put("5F35", 37, 38);
            put("59", 38, 44);
            put("5F06", 44, 45);
            put("5F2C", 45, 48);
            put("5F07", 59, 60);
            put("5B", 60, 90);
        } else if (mrz.size() == 72) {  // TD2
            put("5F03", 0, 2);
            put("5F28", 2, 5);
            // The second line starts at 36, so its first nine bytes are the document number.
            put("5A", 36, 45);
            put("5F04", 45, 46);
            put("53", 64, 71);
            put("5F57", 49, 55);
            put("5F05", 55, 56);
            put("5F35", 56, 57);
            put("59", 57, 63);
            put("5F06", 63, 64);
            put("5F2C", 46, 49);
            put("5F07", 71, 72);
            put("5B", 5, 36);
        } else if (mrz.size() == 88) {  // TD3
            put("5F03", 0, 2);
            put("5F28", 2, 5);
            // The second line starts at 44 in this layout.
            put("5A", 44, 53);
            put("5F04", 53, 54);
            put("53", 72, 86);
            put("5F57", 57, 63);
            put("5F05", 63, 64);
            put("5F35", 64, 65);
            put("59", 65, 71);
            put("5F06", 71, 72);
            put("5F2C", 54, 57);
            put("5F02", 86, 87);
            put("5F07", 87, 88);
            // The name is stored under 5F5B here, not under 5B as in the two other layouts, so a
            // reader of the map has to expect both.
            put("5F5B", 5, 44);
        }
    });
    return *this;
}

// ------------------------------------------------------------------ DataGroup2

DataGroup2& DataGroup2::parse() {
    decodeWith([this] {
        // Entering the template instead of reading it whole leaves the cursor on the instance
        // count.
        readTemplateHeader();  // biometric information group template, 7F61
        auto [countTag, countValue] = readElement();
        const std::size_t count = countOf(countValue);
        map_.set(countTag, countValue);
        for (std::size_t i = 0; i < count; ++i) {
            readTemplateHeader();  // biometric information template, 7F60
            auto [headerTag, headerValue] = readElement();
            // The header template is decoded by a separate DataGroup with its own cursor, so
            // position_ here stays on the data block that follows.
            DataGroupFile headerFile;
            headerFile.setBody(headerValue);
            DataGroup header(headerFile);
            header.parse();
            DataMap instance;
            for (const auto& [key, value] : header.map().entries()) {
                // Tag lists come back as the concatenated tag texts, which
                // is the hex text of their bytes.
                std::string hex;
                // parseGeneric produces only texts (the 5C list) and bytes, so these two branches
                // cover its results. Texts "81" and "82" become "8182".
                if (value.isTexts()) {
                    for (const auto& t : value.texts()) hex += t;
                } else {
                    hex = binToHexRep(value.bytes());
                }
                instance.set(key, hex);
            }
            auto [blockTag, block] = readElement();
            // analyse takes hex text, but its header size is used below as a byte index into
            // `block`.
            auto [headerSize, meta] = ISO19794_5::analyse(binToHexRep(block));
            // The record's own lengths end the image: padding or a following
            // record inside the data object is not part of it.
            const std::size_t end = std::min(block.size(), faceRecordEnd(meta));
            // A face record whose image is empty is no face.
            if (headerSize >= end)
                throw DataGroupException("The face record " + headerTag + " holds no image");
            // The test above ensures headerSize < end, and end is at most the block size, so the
            // slice is in range and not empty. A header of 50 bytes and an end of 900 give an
            // image of 850 bytes.
            Bytes image = bytesOf(block, headerSize, end);
            // meta is moved only now because faceRecordEnd had to read the lengths from it first.
            instance.set("meta", std::move(meta));
            instance.set(blockTag, std::move(image));
            // Each biometric information template carries its own header
            // template A1; the instances are kept in order as A1, A2, ...
            map_.set("A" + std::to_string(i + 1), std::move(instance));
        }
    });
    return *this;
}

// ------------------------------------------------------------------ DataGroup5

DataGroup5& DataGroup5::parse() {
    decodeWith([this] {
        auto [countTag, countValue] = readElement();
        const std::size_t count = countOf(countValue);
        map_.set(countTag, countValue);
        // The values share one list, stored under the tag of the last element read. With a count
        // of 0 this is still the count's own tag, and the empty list is stored there.
        std::string lastTag = countTag;
        DataValue::ByteList values;
        for (std::size_t i = 0; i < count; ++i) {
            auto [tag, value] = readElement();
            lastTag = tag;
            values.push_back(std::move(value));
        }
        map_.set(lastTag, std::move(values));
    });
    return *this;
}

// ---------------------------------------------------------------- DG11, DG12

namespace {
// Packed digits become text: the four bytes 20 24 01 31 turn into "20240131". A value of another
// size, such as a date already sent as eight characters, stays as bytes, and a missing key changes
// nothing.
void bcdToText(DataMap& map, const char* key, std::size_t size) {
    DataValue* v = map.get(key);
    if (v && v->isBytes() && v->bytes().size() == size) *v = DataValue(binToHexRep(v->bytes()));
}
}  // namespace

DataGroup11& DataGroup11::parse() {
    decodeWith([this] {
        parseGeneric();
        bcdToText(map_, "5F2B", 4);
    });
    return *this;
}

DataGroup12& DataGroup12::parse() {
    decodeWith([this] {
        parseGeneric();
        bcdToText(map_, "5F26", 4);
        // Seven bytes give 14 digits.
        bcdToText(map_, "5F55", 7);
    });
    return *this;
}

// ------------------------------------------------------ files without decoding

DataGroup14& DataGroup14::parse() {
    // Nothing is decoded for this file or the three below: the map is left empty and the content
    // remains available through body().
    map_.clear();
    return *this;
}
DataGroup15& DataGroup15::parse() {
    map_.clear();
    return *this;
}
SOD& SOD::parse() {
    map_.clear();
    return *this;
}
CardAccess& CardAccess::parse() {
    map_.clear();
    return *this;
}

// ----------------------------------------------------------------- DataGroup16

DataGroup16& DataGroup16::parse() {
    decodeWith([this] {
        auto [countTag, countValue] = readElement();
        const std::size_t count = countOf(countValue);
        map_.set(countTag, countValue);
        for (std::size_t i = 0; i < count; ++i) {
            auto [tag, value] = readElement();
            // Each entry is parsed as a file with a body and no header, which keeps its tags in a
            // map of their own.
            DataGroupFile templateFile;
            templateFile.setBody(std::move(value));
            DataGroup person(templateFile);
            person.parse();
            // Keys count from "0" here, whereas DataGroup2 numbers its instances from A1. The
            // entry's own tag is not stored.
            map_.set(std::to_string(i), person.map());
        }
    });
    return *this;
}

// ------------------------------------------------------------ DataGroupFactory

namespace {

using Maker = std::function<std::shared_ptr<DataGroup>(const DataGroupFile&)>;

template <class T>
Maker maker() {
    // T must be constructible from a DataGroupFile; the captured-nothing lambda lets every class
    // share the one Maker type.
    return [](const DataGroupFile& f) { return std::make_shared<T>(f); };
}

// The keys must equal the names toClass returns. A class without an entry here makes create throw
// LookupError.
const std::map<std::string, Maker>& classes() {
    static const std::map<std::string, Maker> table = {
        {"Com", maker<Com>()},
        {"DataGroup1", maker<DataGroup1>()},
        {"DataGroup2", maker<DataGroup2>()},
        {"DataGroup3", maker<DataGroup3>()},
        {"DataGroup4", maker<DataGroup4>()},
        {"DataGroup5", maker<DataGroup5>()},
        {"DataGroup6", maker<DataGroup6>()},
        {"DataGroup7", maker<DataGroup7>()},
        {"DataGroup8", maker<DataGroup8>()},
        {"DataGroup9", maker<DataGroup9>()},
        {"DataGroup10", maker<DataGroup10>()},
        {"DataGroup11", maker<DataGroup11>()},
        {"DataGroup12", maker<DataGroup12>()},
        {"DataGroup13", maker<DataGroup13>()},
        {"DataGroup14", maker<DataGroup14>()},
        {"DataGroup15", maker<DataGroup15>()},
        {"DataGroup16", maker<DataGroup16>()},
        {"SOD", maker<SOD>()},
        {"CardAccess", maker<CardAccess>()},
    };
    return table;
}

}  // namespace

std::shared_ptr<DataGroup> DataGroupFactory::create(const DataGroupFile& file) const {
    const std::string className = toClass(file.tag());
    auto it = classes().find(className);
    if (it == classes().end()) throw LookupError("Invalid Data Group: " + className);
    std::shared_ptr<DataGroup> dg = it->second(file);
    // A file that cannot be decoded is still returned: the failure goes to the listeners, and the
    // object keeps its raw bytes and whatever map_ held at the fault. An unknown tag or class, by
    // contrast, throws before any object exists.
    try {
        dg->parse();
    } catch (const std::exception& e) {
        trace(std::string("Parsing failed: ") + e.what(), toDG(dg->tag()));
    }
    return dg;
}

TraceLogger::ListenerId DataGroupFactory::registerListener(TraceListener listener) {
    std::lock_guard lock(mutex_);
    return TraceLogger::registerListener(std::move(listener));
}

void DataGroupFactory::unregisterListener(ListenerId id) {
    std::lock_guard lock(mutex_);
    TraceLogger::unregisterListener(id);
}

void DataGroupFactory::trace(const std::string& message, const std::string& source) const {
    std::unique_lock lock(mutex_);
    // The listeners are copied under the lock and called after it is released, so a listener may
    // itself register or unregister without blocking on mutex_. One removed in between can still
    // receive this message.
    const TraceLogger listeners(*this);
    lock.unlock();
    listeners.log(message, source);
}

}  // namespace kaveli::lds
