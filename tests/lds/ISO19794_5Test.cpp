/*
 * Pins how a facial record header is decoded into an ordered map and how a new header is encoded.
 * Most cases build a record with the FaceRecord fixture, turn it into hex text and pass it to
 * analyse(), which returns the header size along with the decoded fields. Malformed records must
 * end in DataGroupException. The last test takes the opposite path, comparing createHeader()
 * output byte by byte and feeding it back to analyse().
 */
#include "lds/ISO19794_5.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LdsFixtures.h"
#include "lds/DataGroupException.h"
#include "lds/Identifiers.h"

namespace kaveli::lds {
namespace {

using ::testing::ThrowsMessage;

using fixtures::FaceRecord;

TEST(ISO19794_5Test, Analyse_RecordWithoutPoints_DecodesEveryField) {
    FaceRecord rec;
    rec.mask = 0x000003;
    auto [size, r] = ISO19794_5::analyse(binToHexRep(rec.build()));
    // The size is the offset at which the image starts, not the record length. The fixture adds 6
    // image bytes, so the record is 46 + 6 = 52 long, and the block length is 52 less the 14 bytes
    // before the block, which is 38.
    EXPECT_EQ(size, 46u);
    // The map keeps the order in which fields are decoded, so this list also fixes the order seen
    // by anyone iterating over the result.
    EXPECT_EQ(r.keys(), (std::vector<std::string>{"VersionNumber",
                                                  "LengthOfRecord",
                                                  "NumberOfFacialImages",
                                                  "FaceImageBlockLength",
                                                  "NumberOfFeaturePoint",
                                                  "Gender",
                                                  "EyeColour",
                                                  "HairColour",
                                                  "FeatureMask",
                                                  "Features",
                                                  "Expression",
                                                  "PoseAngle",
                                                  "PoseAngleUncertainty",
                                                  "FeaturePoint",
                                                  "FaceImageType",
                                                  "ImageDataType",
                                                  "ImageWidth",
                                                  "ImageHeight",
                                                  "ImageColourSpace",
                                                  "ImageSourceType",
                                                  "ImageDeviceType",
                                                  "ImageQuality"}));
    EXPECT_EQ(r.at("VersionNumber").bytes(), fixtures::ascii("010"));
    EXPECT_EQ(r.at("LengthOfRecord").integer(), 52);
    EXPECT_EQ(r.at("NumberOfFacialImages").integer(), 1);
    EXPECT_EQ(r.at("FaceImageBlockLength").integer(), 38);
    EXPECT_EQ(r.at("Gender").text(), "Male");
    EXPECT_EQ(r.at("EyeColour").text(), "Brown");
    EXPECT_EQ(r.at("HairColour").text(), "Black");
    EXPECT_EQ(r.at("FeatureMask").text(), "000003");
    // Each set mask bit becomes a key holding the bit's value as decimal text: 0x000003 splits
    // into 1 and 2.
    EXPECT_EQ(r.at("Features").map().keys(), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(r.at("Features").map().at("1").text(), "Specified");
    EXPECT_EQ(r.at("Features").map().at("2").text(), "Glasses");
    EXPECT_EQ(r.at("Expression").text(), "Neutral");
    EXPECT_EQ(r.at("PoseAngle").text(), "010203");
    EXPECT_EQ(r.at("PoseAngleUncertainty").text(), "040506");
    // The key is present even when the record has no points, so callers can read it without
    // checking first.
    EXPECT_TRUE(r.at("FeaturePoint").map().empty());
    EXPECT_EQ(r.at("FaceImageType").text(), "Basic");
    EXPECT_EQ(r.at("ImageDataType").text(), "JPEG");
    EXPECT_EQ(r.at("ImageWidth").integer(), 360);
    EXPECT_EQ(r.at("ImageHeight").integer(), 480);
    EXPECT_EQ(r.at("ImageColourSpace").text(), "RGB24");
    EXPECT_EQ(r.at("ImageSourceType").text(), "Static Digital");
    EXPECT_EQ(r.at("ImageDeviceType").integer(), 0x0102);
    EXPECT_EQ(r.at("ImageQuality").text(), "Unspecified");
}

TEST(ISO19794_5Test, Analyse_TwoFeaturePoints_HeaderIs62) {
    FaceRecord rec;
    rec.points = 2;
    auto [size, r] = ISO19794_5::analyse(binToHexRep(rec.build()));
    // Each feature point takes 8 bytes, so two of them move the image start from 46 to 62.
    EXPECT_EQ(size, 62u);
    const DataMap& points = r.at("FeaturePoint").map();
    // Points are keyed by their index from "0". The fixture counts up from code 0x11 and position
    // 100/200, so the point under "1" has code 12 at 101/201.
    ASSERT_EQ(points.keys(), (std::vector<std::string>{"0", "1"}));
    const DataMap& second = points.at("1").map();
    EXPECT_EQ(second.at("FeatureType").text(), "01");
    EXPECT_EQ(second.at("FeaturePointCode").text(), "12");
    EXPECT_EQ(second.at("HorizontalPosition").integer(), 101);
    EXPECT_EQ(second.at("VerticalPosition").integer(), 201);
    EXPECT_EQ(second.at("Reserved").text(), "ABCD");
    EXPECT_EQ(r.at("ImageWidth").integer(), 360);  // fields after the points still line up
}

// A code found in its table decodes to text and one outside it to an integer, so the value type of
// these fields depends on the input. The tables differ: 0xFF is "Other" for hair but stays 255 for
// gender.
TEST(ISO19794_5Test, Analyse_CodesOutsideTables_GiveIntegers) {
    FaceRecord rec;
    rec.eyes = 0x0A;
    rec.hair = 0xFF;
    rec.gender = 0xFF;
    rec.quality = 0x0001;
    rec.expression = 0x0100;
    rec.mask = 0xFFFC00;  // "Distorted" and bits above the table
    auto [size, r] = ISO19794_5::analyse(binToHexRep(rec.build()));
    EXPECT_EQ(r.at("EyeColour").integer(), 10);
    EXPECT_EQ(r.at("HairColour").text(), "Other");
    EXPECT_EQ(r.at("Gender").integer(), 255);
    EXPECT_EQ(r.at("ImageQuality").integer(), 1);
    EXPECT_EQ(r.at("Expression").integer(), 256);
    EXPECT_EQ(r.at("FeatureMask").text(), "FFFC00");
    // The lowest bit set in 0xFFFC00 is 0x400, or 1024, which is the one bit here with a table
    // entry. Higher bits are dropped from Features but remain visible in FeatureMask.
    EXPECT_EQ(r.at("Features").map().keys(), (std::vector<std::string>{"1024"}));
}

TEST(ISO19794_5Test, Analyse_MissingFormatIdentifier_NamesFirstFourBytes) {
    EXPECT_THAT([&] { ISO19794_5::analyse("4649520030313000AABB"); },
                ThrowsMessage<DataGroupException>("Missing FAC in CBEFF block:46495200"));
    // Input shorter than the four-byte identifier must raise the same exception type, not read
    // past the end.
    EXPECT_THROW(ISO19794_5::analyse("4641"), DataGroupException);
}

TEST(ISO19794_5Test, Analyse_EveryTruncation_IsAnError) {
    FaceRecord rec;
    rec.points = 1;
    // With no image the header is the whole record, 46 + 8 = 54 bytes, so each shorter prefix cuts
    // into a header field. Image bytes would allow prefixes that still hold a full header.
    rec.image.clear();
    const Bytes full = rec.build();
    // Confirms that the uncut record parses; otherwise the throws in the loop could have another
    // cause.
    ASSERT_EQ(ISO19794_5::analyse(binToHexRep(full)).first, full.size());
    for (std::size_t n = 0; n < full.size(); ++n) {
        EXPECT_THROW(ISO19794_5::analyse(binToHexRep(ByteSpan(full).first(n))), DataGroupException)
            << n;
    }
    // Announcing more feature points than the block holds.
    Bytes lying = full;
    // Offset 19 is the low byte of the feature point count. It now claims 255 points, or 2040
    // bytes, in a record of 54.
    lying[19] = 0xFF;
    EXPECT_THROW(ISO19794_5::analyse(binToHexRep(lying)), DataGroupException);
}

TEST(ISO19794_5Test, CreateHeader_Jpeg_WritesWidthBeforeHeight) {
    // The arguments are height, width and image size, while the header stores width first: 360 is
    // 0168 and 480 is 01E0. The record length is 46 + 100 = 146, or 0x92, and the block length is
    // 146 - 14 = 132, or 0x84.
    const Bytes h = ISO19794_5::createHeader("JPEG", 480, 360, 100);
    ASSERT_EQ(h.size(), 46u);
    EXPECT_EQ(binToHexRep(h),
              "46414300"
              "30313000"
              "00000092"
              "0001"
              "00000084"
              "0000"
              "000000"
              "000000"
              "0000"
              "000000"
              "000000"
              "00"
              "00"
              "0168"
              "01E0"
              "00"
              "00"
              "0000"
              "0000");
    // Only the header is passed although it announces 146 bytes, so analyse() accepts a record
    // whose image is absent.
    auto [size, r] = ISO19794_5::analyse(binToHexRep(h));
    EXPECT_EQ(size, 46u);
    EXPECT_EQ(r.at("ImageWidth").integer(), 360);
    // Offset 35 holds the image data type, which is 01 for JP2 and 00 for JPEG. A format without a
    // code throws LookupError, not the DataGroupException used for bad records.
    EXPECT_EQ(ISO19794_5::createHeader("JP2", 1, 1, 0)[35], 0x01);
    EXPECT_THROW(ISO19794_5::createHeader("PNG", 1, 1, 0), LookupError);
}

}  // namespace
}  // namespace kaveli::lds
