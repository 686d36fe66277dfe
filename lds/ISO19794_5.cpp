/*
 * Translates between the binary facial record header and named fields, in both directions.
 * Decoding turns the hex text into bytes and moves one cursor through them, so the order of the
 * read statements is the record layout and can't be changed freely. Code bytes pass through lookup
 * tables that supply their names. Encoding writes the same layout with one image and no feature
 * points, leaving zero in the descriptive fields, which decode as unspecified.
 */
#include "lds/ISO19794_5.h"

#include <map>

#include "lds/DataGroupException.h"
#include "lds/Identifiers.h"
#include "transport/Hex.h"

namespace kaveli::lds {

namespace {

using CodeTable = std::map<unsigned, std::string>;

const CodeTable kGender = {
    {0x00, "Unpecified"}, {0x01, "Male"}, {0x02, "Female"}, {0x03, "Unknown"}};
const CodeTable kEyeColour = {{0x00, "Unspecified"}, {0x01, "Black"}, {0x02, "Blue"},
                              {0x03, "Brown"},       {0x04, "Grey"},  {0x05, "Green"},
                              {0x06, "Multi"},       {0x07, "Pink"},  {0x08, "Other"}};
const CodeTable kHairColour = {{0x00, "Unspecified"}, {0x01, "Bald"},  {0x02, "Black"},
                               {0x03, "Blonde"},      {0x04, "Brown"}, {0x05, "Grey"},
                               {0x06, "White"},       {0x07, "Red"},   {0x08, "Green"},
                               {0x09, "Blue"},        {0xFF, "Other"}};
const CodeTable kExpression = {{0x0000, "Unspecified"},    {0x0001, "Neutral"},
                               {0x0002, "Smile Closed"},   {0x0003, "Smile Open"},
                               {0x0004, "Raised Eyebrow"}, {0x0005, "Looking Away"},
                               {0x0006, "Squinting"},      {0x0007, "Frowning"}};
const CodeTable kFaceImageType = {{0x00, "Unspecified (Front)"},
                                  {0x01, "Basic"},
                                  {0x02, "Full Front"},
                                  {0x03, "Token Front"},
                                  {0x04, "Other"}};
const CodeTable kImageDataType = {{0x00, "JPEG"}, {0x01, "JPEG 2000"}};
const CodeTable kColourSpace = {
    {0x00, "Unspecified"}, {0x01, "RGB24"}, {0x02, "YUV422"}, {0x03, "GREY8BIT"}, {0x04, "Other"}};
const CodeTable kSourceType = {{0x00, "Unspecified"},    {0x01, "Static Unspecified"},
                               {0x02, "Static Digital"}, {0x03, "Static Scan"},
                               {0x04, "Video Unknown"},  {0x05, "Video Analogue"},
                               {0x06, "Video Digital"},  {0x07, "Unknown"}};
const CodeTable kQuality = {{0x0000, "Unspecified"}};
// Unlike the code tables, the keys here are single bits that can be combined: a mask of 6 holds
// both 2 and 4, so it means Glasses and Moustache.
const std::map<unsigned, std::string> kFeatures = {
    {1, "Specified"},        {2, "Glasses"},        {4, "Moustache"},   {8, "Beard"},
    {16, "Teeth Visible"},   {32, "Blink"},         {64, "Mouth Open"}, {128, "Left Eyepatch"},
    {256, "Right Eyepatch"}, {512, "Dark Glasses"}, {1024, "Distorted"}};

// Reads big-endian fields from the block, failing before any read past it.
class Cursor {
  public:
    // Only a reference is kept, and take returns views into the same bytes, so the block must
    // outlive the cursor and its spans.
    explicit Cursor(const Bytes& data) : data_(data) {}

    ByteSpan take(std::size_t n, const char* field) {
        // pos_ never exceeds the size, so the subtraction can't wrap, whereas pos_ + n could for a
        // huge n.
        if (n > data_.size() - pos_) {
            throw DataGroupException(std::string("Face record cut short in field ") + field + ": " +
                                     std::to_string(data_.size()) + " bytes");
        }
        ByteSpan out = ByteSpan(data_).subspan(pos_, n);
        pos_ += n;
        return out;
    }
    // The result holds four bytes where unsigned has 32 bits; a longer field would lose its
    // leading bytes. For example, 01 2C gives 300.
    unsigned number(std::size_t n, const char* field) {
        unsigned value = 0;
        for (std::uint8_t b : take(n, field)) value = (value << 8) | b;
        return value;
    }
    std::string hex(std::size_t n, const char* field) { return binToHexRep(take(n, field)); }
    std::size_t position() const { return pos_; }

  private:
    const Bytes& data_;
    std::size_t pos_ = 0;
};

// An unlisted code is kept as its number, so callers must expect either text or an integer in a
// coded field.
DataValue coded(const CodeTable& table, unsigned code) {
    auto it = table.find(code);
    if (it == table.end()) return DataValue(static_cast<std::int64_t>(code));
    return DataValue(it->second);
}

// Writes the low `size` bytes, highest first, and drops anything above them: 1046 in four bytes
// becomes 00 00 04 16.
void putNumber(Bytes& out, std::uint64_t value, int size) {
    for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::pair<std::size_t, DataMap> ISO19794_5::analyse(std::string_view block) {
    const Bytes data = hexRepToBin(block);
    // The size test comes first because the others index the first four bytes.
    if (data.size() < 4 || data[0] != 0x46 || data[1] != 0x41 || data[2] != 0x43 ||
        data[3] != 0x00) {
        // A block may be shorter than four bytes, so the message shows only what is there.
        const std::size_t n = data.size() < 4 ? data.size() : 4;
        throw DataGroupException("Missing FAC in CBEFF block:" +
                                 binToHexRep(ByteSpan(data).first(n)));
    }
    Cursor c(data);
    // These bytes were checked above; taking them just moves the cursor on to the version.
    c.take(4, "FormatIdentifier");
    DataMap r;
    ByteSpan version = c.take(4, "VersionNumber");
    // The fourth version byte is consumed but not stored; in headers made by createHeader it is
    // the zero after 30 31 30.
    r.set("VersionNumber", DataValue(Bytes(version.begin(), version.begin() + 3)));
    // The length fields are reported as read and don't limit the parsing; only the real size of
    // the block does.
    r.set("LengthOfRecord", static_cast<std::int64_t>(c.number(4, "LengthOfRecord")));
    r.set("NumberOfFacialImages", static_cast<std::int64_t>(c.number(2, "NumberOfFacialImages")));
    r.set("FaceImageBlockLength", static_cast<std::int64_t>(c.number(4, "FaceImageBlockLength")));
    // This count decides how many point entries follow, and so where the image fields start.
    const unsigned points = c.number(2, "NumberOfFeaturePoint");
    r.set("NumberOfFeaturePoint", static_cast<std::int64_t>(points));
    r.set("Gender", coded(kGender, c.number(1, "Gender")));
    r.set("EyeColour", coded(kEyeColour, c.number(1, "EyeColour")));
    r.set("HairColour", coded(kHairColour, c.number(1, "HairColour")));
    const unsigned mask = c.number(3, "FeatureMask");
    r.set("FeatureMask", intToHexRep(mask, 6));
    DataMap features;
    for (const auto& [bit, name] : kFeatures) {
        if (mask & bit) features.set(std::to_string(bit), name);
    }
    r.set("Features", std::move(features));
    r.set("Expression", coded(kExpression, c.number(2, "Expression")));
    r.set("PoseAngle", c.hex(3, "PoseAngle"));
    r.set("PoseAngleUncertainty", c.hex(3, "PoseAngleUncertainty"));
    DataMap featurePoints;
    // Each point takes 1 + 1 + 2 + 2 + 2 = 8 bytes. A count larger than the block can hold ends in
    // the cursor's exception, not in a read past the data.
    for (unsigned i = 0; i < points; ++i) {
        DataMap point;
        point.set("FeatureType", c.hex(1, "FeatureType"));
        point.set("FeaturePointCode", c.hex(1, "FeaturePointCode"));
        point.set("HorizontalPosition",
                  static_cast<std::int64_t>(c.number(2, "HorizontalPosition")));
        point.set("VerticalPosition", static_cast<std::int64_t>(c.number(2, "VerticalPosition")));
        point.set("Reserved", c.hex(2, "Reserved"));
        featurePoints.set(std::to_string(i), std::move(point));
    }
    r.set("FeaturePoint", std::move(featurePoints));
    r.set("FaceImageType", coded(kFaceImageType, c.number(1, "FaceImageType")));
    r.set("ImageDataType", coded(kImageDataType, c.number(1, "ImageDataType")));
    r.set("ImageWidth", static_cast<std::int64_t>(c.number(2, "ImageWidth")));
    r.set("ImageHeight", static_cast<std::int64_t>(c.number(2, "ImageHeight")));
    r.set("ImageColourSpace", coded(kColourSpace, c.number(1, "ImageColourSpace")));
    r.set("ImageSourceType", coded(kSourceType, c.number(1, "ImageSourceType")));
    r.set("ImageDeviceType", static_cast<std::int64_t>(c.number(2, "ImageDeviceType")));
    r.set("ImageQuality", coded(kQuality, c.number(2, "ImageQuality")));
    // The position is where the image data begins: 46 bytes plus 8 for each feature point, so 62
    // with two points.
    return {c.position(), std::move(r)};
}

// Height comes before width in the parameters, while the record stores width first; both are
// 16-bit, so swapped arguments compile unnoticed. The image itself is not appended here.
Bytes ISO19794_5::createHeader(std::string_view imageType, std::uint16_t imageHeight,
                               std::uint16_t imageWidth, std::uint32_t imageSize) {
    std::uint8_t dataType = 0;
    // Names are matched exactly, including case. The decoder's own name "JPEG 2000", with a space,
    // is not accepted.
    if (imageType == "JPEG" || imageType == "JPG") {
        dataType = 0x00;
    } else if (imageType == "JPEG2000" || imageType == "JP2") {
        dataType = 0x01;
    } else {
        throw LookupError("Unknown image type: " + std::string(imageType));
    }
    Bytes h = {0x46, 0x41, 0x43, 0x00, 0x30, 0x31, 0x30, 0x00};
    // The record length counts the whole 46-byte header and the image; the block length further
    // down leaves out the first 14 bytes (identifier, version, record length, image count), hence
    // 32. A 1000-byte image gives 1046 and 1032. The cast makes the sum in 64 bits.
    putNumber(h, static_cast<std::uint64_t>(imageSize) + 46, 4);
    putNumber(h, 1, 2);
    putNumber(h, static_cast<std::uint64_t>(imageSize) + 32, 4);
    putNumber(h, 0, 2);  // feature points
    putNumber(h, 0, 3);  // gender, eye colour, hair colour
    putNumber(h, 0, 3);  // feature mask
    putNumber(h, 0, 2);  // expression
    putNumber(h, 0, 6);  // pose angle and its uncertainty
    putNumber(h, 0, 1);  // face image type
    h.push_back(dataType);
    putNumber(h, imageWidth, 2);
    putNumber(h, imageHeight, 2);
    putNumber(h, 0, 2);  // colour space, source type
    putNumber(h, 0, 2);  // device type
    putNumber(h, 0, 2);  // quality
    return h;
}

}  // namespace kaveli::lds
