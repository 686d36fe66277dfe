/*
 * Exercises the decoding of passport data group files, from raw tag-length-value bytes to keyed
 * values. Most tests build a body with the fixtures, wrap it in a file whose header is computed
 * from that body, call parse() and then look entries up by their hex tag. Malformed input must
 * surface as DataGroupException when parse() is called directly. The factory tests take the other
 * path: create() picks the class by tag and parses by itself, and a decoding failure goes to the
 * registered listeners while the undecoded file is still returned. That factory is one shared
 * instance, so each test that registers a listener also removes it.
 */
#include "lds/DataGroup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "LdsFixtures.h"
#include "lds/Identifiers.h"

namespace kaveli::lds {
namespace {

using ::testing::ThrowsMessage;

using fixtures::ascii;
using fixtures::cat;
using fixtures::tlv;

// The header's length is computed from the body given, so even a cut or malformed body gets a
// header that agrees with it. A parse failure in these tests therefore comes from the content of
// the body, not from a header mismatch.
DataGroupFile fileOf(const std::string& tagHex, const Bytes& body) {
    return DataGroupFile(cat({hexRepToBin(tagHex), toAsn1Length(body.size())}), body);
}

// Lets an exception from parse() escape, so it suits only bodies that must decode. Tests that
// expect a failure build the object themselves and call parse() inside the assertion.
template <class T>
T parsed(const std::string& tagHex, const Bytes& body) {
    T dg(fileOf(tagHex, body));
    dg.parse();
    return dg;
}

// Reads the raw bytes as characters. MRZ fields are held as bytes, so they are compared through
// this helper, while entries already converted to hex or digits are read with DataValue::text().
std::string text(const DataValue& v) {
    return std::string(v.bytes().begin(), v.bytes().end());
}

// Three entries: 5F01 with 4 bytes, 5F36 with 6 and 5C with 6. With their tags and length bytes
// they take 7 + 9 + 8 = 24 bytes, which is the 18 in the header 6018 expected below.
const Bytes kComBody = hexRepToBin("5F0104303130375F36063034303030305C0661756D6E6F77");

TEST(DataGroupFileTest, Header_FromCard_SetsTagAndFileBytes) {
    DataGroupFile f;
    EXPECT_EQ(f.tag(), "");
    f.setHeader(hexRepToBin("758246E0"));
    // The header 75 82 46E0 uses the two-byte length form: 0x46E0 is 18144, so the file is 4 +
    // 18144 = 18148 bytes. The fill byte 5A makes the first body byte recognisable right after the
    // header.
    f.setBody(Bytes(0x46E0, 0x5A));
    EXPECT_EQ(f.tag(), "75");
    EXPECT_EQ(f.header().size(), 4u);
    EXPECT_EQ(f.body().size(), 18144u);
    const Bytes file = f.file();
    ASSERT_EQ(file.size(), 18148u);
    EXPECT_EQ(binToHexRep(ByteSpan(file).first(5)), "758246E05A");
    EXPECT_EQ(f.toString(), "tag 75, header 758246E0, 18144 body bytes");
    // AB is not a known data group tag, so it is refused as soon as the header is set, before any
    // parsing.
    EXPECT_THROW(f.setHeader(Bytes{0xAB, 0x00}), LookupError);
}

TEST(DataGroupTest, Com_Body_DecodesVersionsAndTagList) {
    const Com com = parsed<Com>("60", kComBody);
    EXPECT_EQ(com.keys(), (std::vector<std::string>{"5F01", "5F36", "5C"}));
    EXPECT_EQ(com.at("5F01").bytes(), hexRepToBin("30313037"));
    EXPECT_EQ(com.at("5F36").bytes(), hexRepToBin("303430303030"));
    EXPECT_EQ(com.at("5C").texts(), (std::vector<std::string>{"61", "75", "6D", "6E", "6F", "77"}));
    EXPECT_EQ(com.tag(), "60");
    EXPECT_EQ(com.toString(), "Common (tag 60, header 6018, 24 body bytes; keys [5F01 5F36 5C])");
}

// A 5F byte in a tag list starts a two-byte tag, so the seven bytes here give four entries, with
// 61 standing alone at the end.
TEST(DataGroupTest, TagList_TwoByteTags_AreKeptWhole) {
    const DataGroup dg = parsed<DataGroup>("60", tlv("5C", hexRepToBin("5F0E5F115F4261")));
    EXPECT_EQ(dg.at("5C").texts(), (std::vector<std::string>{"5F0E", "5F11", "5F42", "61"}));
    // A tag list that ends inside a two-byte tag.
    DataGroup bad(fileOf("60", tlv("5C", hexRepToBin("615F"))));
    EXPECT_THROW(bad.parse(), DataGroupException);
}

TEST(DataGroupTest, Generic_TruncatedOrBadLength_IsDataGroupException) {
    // The first four bodies stop inside an entry: in the value (4 bytes declared, 3 present),
    // before the length, after 81 without its length byte, and after 82 with one of its two.
    for (const char* body : {"5F0104303130", "5F01", "5F0181", "5F018201", "5F018300000030"}) {
        DataGroup dg(fileOf("60", hexRepToBin(body)));
        EXPECT_THROW(dg.parse(), DataGroupException) << body;
    }
    // The length form 83 is refused, and the message is matched in full, including the bytes it
    // quotes from the length field onwards.
    DataGroup dg(fileOf("60", hexRepToBin("5F01830000")));
    EXPECT_THAT([&] { dg.parse(); }, ThrowsMessage<DataGroupException>(
                                         "Cannot decode the asn1 length from this field: 830000"));
}

// ICAO 9303 specimen MRZs.
const std::string kTd3 =
    "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<"
    "L898902C36UTO7408122F1204159ZE184226B<<<<<10";
const std::string kTd2 =
    "I<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<"
    "D231458907UTO7408122F1204159<<<<<<<6";
const std::string kTd1 =
    "I<UTOD231458907<<<<<<<<<<<<<<<"
    "7408122F1204159UTO<<<<<<<<<<<6"
    "ERIKSSON<<ANNA<MARIA<<<<<<<<<<";
const std::string kTd1Long =
    "I<UTOD23145890<7349<<<<<<<<<<<"
    "7408122F1204159UTO<<<<<<<<<<<6"
    "ERIKSSON<<ANNA<MARIA<<<<<<<<<<";

TEST(DataGroup1Test, Td3_Mrz_SplitsIntoFields) {
    // The 88 characters are 0x58, so the length takes one byte and the body is 2 + 1 + 88 = 91
    // bytes, the 5B in the header checked below.
    ASSERT_EQ(kTd3.size(), 88u);
    const Bytes body = tlv("5F1F", ascii(kTd3));
    EXPECT_EQ(binToHexRep(fileOf("61", body).header()), "615B");
    const DataGroup1 dg = parsed<DataGroup1>("61", body);
    EXPECT_EQ(text(dg.at("5F03")), "P<");
    EXPECT_EQ(text(dg.at("5F28")), "UTO");
    EXPECT_EQ(text(dg.at("5F5B")), "ERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<");
    // The name of this layout is stored under 5F5B. The two shorter layouts tested below use 5B
    // instead, so code that reads a name has to look for both.
    EXPECT_FALSE(dg.contains("5B"));
    EXPECT_EQ(text(dg.at("5A")), "L898902C3");
    EXPECT_EQ(text(dg.at("5F04")), "6");
    EXPECT_EQ(text(dg.at("5F2C")), "UTO");
    EXPECT_EQ(text(dg.at("5F57")), "740812");
    EXPECT_EQ(text(dg.at("5F05")), "2");
    EXPECT_EQ(text(dg.at("5F35")), "F");
    EXPECT_EQ(text(dg.at("59")), "120415");
    EXPECT_EQ(text(dg.at("5F06")), "9");
    EXPECT_EQ(text(dg.at("53")), "ZE184226B<<<<<");
    EXPECT_EQ(text(dg.at("5F02")), "1");
    EXPECT_EQ(text(dg.at("5F07")), "0");
    // The whole MRZ stays available under 5F1F and comes first; the split fields are added after
    // it.
    EXPECT_EQ(dg.keys().front(), "5F1F");
}

TEST(DataGroup1Test, Td2_Mrz_SplitsIntoFields) {
    const DataGroup1 dg = parsed<DataGroup1>("61", tlv("5F1F", ascii(kTd2)));
    EXPECT_EQ(text(dg.at("5B")), "ERIKSSON<<ANNA<MARIA<<<<<<<<<<<");
    EXPECT_EQ(text(dg.at("5A")), "D23145890");
    EXPECT_EQ(text(dg.at("5F04")), "7");
    EXPECT_EQ(text(dg.at("5F2C")), "UTO");
    EXPECT_EQ(text(dg.at("5F57")), "740812");
    EXPECT_EQ(text(dg.at("59")), "120415");
    EXPECT_EQ(text(dg.at("53")), "<<<<<<<");
    EXPECT_EQ(text(dg.at("5F07")), "6");
    // The 72-character layout has no separate check digit for its optional data, so 5F02 must be
    // absent rather than empty.
    EXPECT_FALSE(dg.contains("5F02"));
}

TEST(DataGroup1Test, Td1_CheckDigitPresent_TwoOptionalEntries) {
    const DataGroup1 dg = parsed<DataGroup1>("61", tlv("5F1F", ascii(kTd1)));
    EXPECT_EQ(text(dg.at("5A")), "D23145890");
    EXPECT_EQ(text(dg.at("5F04")), "7");
    // This layout has optional data on two lines: 15 characters after the document number's check
    // digit and 11 before the final check digit. Both are kept in line order as a list under one
    // tag, fillers included.
    const auto& optional = dg.at("53").byteList();
    ASSERT_EQ(optional.size(), 2u);
    EXPECT_EQ(optional[0], ascii("<<<<<<<<<<<<<<<"));
    EXPECT_EQ(optional[1], ascii("<<<<<<<<<<<"));
    EXPECT_EQ(text(dg.at("5F57")), "740812");
    EXPECT_EQ(text(dg.at("5F35")), "F");
    EXPECT_EQ(text(dg.at("5F2C")), "UTO");
    EXPECT_EQ(text(dg.at("5F07")), "6");
    EXPECT_EQ(text(dg.at("5B")), "ERIKSSON<<ANNA<MARIA<<<<<<<<<<");
}

// A filler where the check digit belongs means that the document number runs on into the optional
// data. The nine characters D23145890 are joined with the next 13, giving 22; trailing fillers are
// not trimmed, and 5F04 reports the filler itself.
TEST(DataGroup1Test, Td1_LongDocumentNumber_ContinuesIntoOptionalData) {
    const DataGroup1 dg = parsed<DataGroup1>("61", tlv("5F1F", ascii(kTd1Long)));
    EXPECT_EQ(text(dg.at("5A")),
              "D23145890"
              "7349<<<<<<<<<");
    EXPECT_EQ(dg.at("5A").bytes().size(), 22u);
    EXPECT_EQ(text(dg.at("5F04")), "<");
    ASSERT_EQ(dg.at("53").byteList().size(), 1u);
}

// A missing 5F1F is an error, but an MRZ that fits none of the known layouts is not: the five
// characters of SHORT are kept whole under 5F1F and no fields are derived.
TEST(DataGroup1Test, MissingOrOddMrz_FailsOrStaysGeneric) {
    DataGroup1 none(fileOf("61", tlv("5F20", ascii("X"))));
    EXPECT_THROW(none.parse(), DataGroupException);
    const DataGroup1 odd = parsed<DataGroup1>("61", tlv("5F1F", ascii("SHORT")));
    EXPECT_EQ(odd.keys(), std::vector<std::string>{"5F1F"});
}

TEST(DataGroup2Test, OneFace_DecodesTemplateMetaAndImage) {
    fixtures::FaceRecord face;
    face.quality = 0x0001;  // a non-zero quality still decodes
    const DataGroup2 dg = parsed<DataGroup2>("75", fixtures::dg2Body({face.build()}));
    EXPECT_EQ(dg.keys(), (std::vector<std::string>{"02", "A1"}));
    EXPECT_EQ(dg.at("02").bytes(), Bytes{0x01});
    const DataMap& a1 = dg.at("A1").map();
    EXPECT_EQ(a1.keys(), (std::vector<std::string>{"80", "81", "87", "88", "meta", "5F2E"}));
    EXPECT_EQ(a1.at("80").text(), "0101");
    EXPECT_EQ(a1.at("88").text(), "0008");
    // The data object held a complete face record. After decoding, 5F2E holds only the image, and
    // the record's header values have moved to the nested map under meta.
    EXPECT_EQ(a1.at("5F2E").bytes(), face.image);
    EXPECT_EQ(a1.at("meta").map().at("ImageQuality").integer(), 1);
    EXPECT_EQ(a1.at("meta").map().at("ImageWidth").integer(), 360);
}

// The two records differ in point count and image, so swapped templates or an image start taken
// from the wrong record would show. The block keeps the tag it was found under, here 7F2E instead
// of 5F2E.
TEST(DataGroup2Test, TwoFacesEncipheredBlock_KeepTemplatesInOrder) {
    fixtures::FaceRecord first, second;
    second.points = 2;
    second.image = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50};
    const DataGroup2 dg =
        parsed<DataGroup2>("75", fixtures::dg2Body({first.build(), second.build()}, "7F2E"));
    EXPECT_EQ(dg.keys(), (std::vector<std::string>{"02", "A1", "A2"}));
    EXPECT_EQ(dg.at("A2").map().at("7F2E").bytes(), second.image);
    EXPECT_EQ(dg.at("A1").map().at("7F2E").bytes(), first.image);
}

TEST(DataGroup2Test, EveryInstanceWithItsOwnA1_KeptInOrder_ImageEndsWithTheRecord) {
    // As chips write DG2: every biometric information template has header A1,
    // and the data object may hold more than the record (padding here).
    fixtures::FaceRecord first, second;
    second.image = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A, 0x42};
    // Builds one instance template whose header is tagged A1 whatever its position. The parser
    // must number the results itself, A1 and then A2, or the second instance would overwrite the
    // first.
    const auto bit = [](const Bytes& block) {
        return fixtures::tlv("7F60", cat({fixtures::tlv("A1", fixtures::tlv("81", {0x02})),
                                          fixtures::tlv("5F2E", block)}));
    };
    // Seven zero bytes follow the first record inside its data object. The image must still equal
    // first.image, so its end has to come from the record's own length, not from the size of the
    // object.
    const Bytes body = fixtures::tlv(
        "7F61", cat({fixtures::tlv("02", {0x02}), bit(cat({first.build(), Bytes(7, 0x00)})),
                     bit(second.build())}));
    const DataGroup2 dg = parsed<DataGroup2>("75", body);
    EXPECT_EQ(dg.keys(), (std::vector<std::string>{"02", "A1", "A2"}));
    EXPECT_EQ(dg.at("A1").map().at("5F2E").bytes(), first.image);
    EXPECT_EQ(dg.at("A2").map().at("5F2E").bytes(), second.image);
}

// A signature must be complete to count: FF D8 without the next FF gives no type. Other formats
// and an empty image also give nullopt instead of an exception.
TEST(ImageTypeTest, JpegJp2AndCodestreamByTheirSignatures) {
    const std::vector<std::pair<Bytes, std::optional<std::string>>> cases{
        {{0xFF, 0xD8, 0xFF, 0xE0}, IMAGE_JPEG},
        {{0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A}, IMAGE_JPEG2000},
        {{0xFF, 0x4F, 0xFF, 0x51, 0x00}, IMAGE_JPEG2000},
        {{0xFF, 0xD8}, std::nullopt},
        {{0x89, 0x50, 0x4E, 0x47}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& [image, type] : cases) EXPECT_EQ(imageType(image), type) << binToHexRep(image);
}

TEST(DataGroup2Test, EveryTruncation_IsDataGroupException) {
    fixtures::FaceRecord face;
    const Bytes body = fixtures::dg2Body({face.build()});
    // Starts at n = 0, so an empty body must fail too. Each prefix gets a matching header from
    // fileOf, which leaves the nested lengths as the only sign of the cut.
    for (std::size_t n = 0; n < body.size(); ++n) {
        DataGroup2 dg(
            fileOf("75", Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n))));
        EXPECT_THROW(dg.parse(), DataGroupException) << n;
    }
}

TEST(DataGroup2Test, FaceRecordWithoutImage_IsDataGroupException) {
    fixtures::FaceRecord face;
    face.image.clear();
    DataGroup2 dg(fileOf("75", fixtures::dg2Body({face.build()})));
    EXPECT_THAT([&] { dg.parse(); }, testing::ThrowsMessage<DataGroupException>(
                                         testing::StrEq("The face record A1 holds no image")));
}

// Fingerprint files go through the same face record decoding, which checks the identifier first.
// The message quotes the first four bytes of the block: FIR and a zero byte, 46495200.
TEST(DataGroup2Test, FingerprintRecord_FailsOnMissingFaceIdentifier) {
    Bytes fir = cat({ascii("FIR"), Bytes(43, 0x00)});
    DataGroup3 dg(fileOf("63", fixtures::dg2Body({fir})));
    EXPECT_THAT([&] { dg.parse(); },
                ThrowsMessage<DataGroupException>("Missing FAC in CBEFF block:46495200"));
}

// The leading 02 entry gives the number of values that follow. Repeated 5F40 entries do not
// overwrite each other but gather in one list, in file order.
TEST(DataGroup5Test, CountedList_CollectsValuesUnderLastTag) {
    const Bytes body = cat({tlv("02", {0x02}), tlv("5F40", {0xAA}), tlv("5F40", {0xBB, 0xCC})});
    const DataGroup5 dg = parsed<DataGroup5>("65", body);
    EXPECT_EQ(dg.keys(), (std::vector<std::string>{"02", "5F40"}));
    EXPECT_EQ(dg.at("5F40").byteList(), (DataValue::ByteList{{0xAA}, {0xBB, 0xCC}}));

    // With a count of zero no value tag is read, so 02 remains the only key and its list is empty.
    const DataGroup7 none = parsed<DataGroup7>("67", tlv("02", {0x00}));
    EXPECT_EQ(none.keys(), std::vector<std::string>{"02"});
    EXPECT_TRUE(none.at("02").byteList().empty());

    // Some cuts fall exactly between entries. At n = 7 the count and the first 5F40 are complete,
    // yet parsing must fail because the count promises two values.
    for (std::size_t n = 0; n < body.size(); ++n) {
        DataGroup5 cut(
            fileOf("65", Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n))));
        EXPECT_THROW(cut.parse(), DataGroupException) << n;
    }
}

// The date comes in two encodings, told apart by length: four packed bytes 19 85 06 15 become the
// text 19850615, while eight ASCII characters stay bytes. Callers therefore find text() in one
// case and bytes() in the other.
TEST(DataGroup11Test, FullDateOfBirth_FourBcdBytes_BecomeDigits) {
    const DataGroup11 dg = parsed<DataGroup11>(
        "6B", cat({tlv("5C", hexRepToBin("5F0E5F2B")), tlv("5F0E", ascii("NGUYEN")),
                   tlv("5F2B", {0x19, 0x85, 0x06, 0x15})}));
    EXPECT_EQ(dg.at("5F2B").text(), "19850615");
    EXPECT_EQ(dg.at("5C").texts(), (std::vector<std::string>{"5F0E", "5F2B"}));
    const DataGroup11 ascii8 = parsed<DataGroup11>("6B", tlv("5F2B", ascii("19850615")));
    EXPECT_EQ(ascii8.at("5F2B").bytes(), ascii("19850615"));
}

// Seven packed bytes give the 14 digits of a date and time. The issue date 5F26 follows the same
// rule as a date of birth: ASCII stays bytes, four packed bytes become text.
TEST(DataGroup12Test, PersonalizationTime_SevenBytes_BecomeDigitsIssueDateKept) {
    const DataGroup12 dg = parsed<DataGroup12>(
        "6C", cat({tlv("5F26", ascii("20200115")), tlv("5F55", hexRepToBin("20200115123045"))}));
    EXPECT_EQ(dg.at("5F55").text(), "20200115123045");
    EXPECT_EQ(dg.at("5F26").bytes(), ascii("20200115"));
    const DataGroup12 bcd = parsed<DataGroup12>("6C", tlv("5F26", {0x20, 0x20, 0x01, 0x15}));
    EXPECT_EQ(bcd.at("5F26").text(), "20200115");
}

TEST(DataGroup16Test, Templates_DecodeUnderTheirIndex) {
    const Bytes body =
        cat({tlv("02", {0x02}), tlv("A1", tlv("5F50", ascii("20200101"))),
             tlv("A2", cat({tlv("5F51", ascii("AN")), tlv("5F52", ascii("0123"))}))});
    // Unlike the biometric groups, the templates are keyed by a zero-based index and not by their
    // tag, so A1 is found under 0 and A2 under 1.
    const DataGroup16 dg = parsed<DataGroup16>("70", body);
    EXPECT_EQ(dg.keys(), (std::vector<std::string>{"02", "0", "1"}));
    EXPECT_EQ(dg.at("1").map().keys(), (std::vector<std::string>{"5F51", "5F52"}));
    // Dropping three bytes leaves the last 5F52 entry with one of its four value bytes, so the
    // nested template must fail as well.
    DataGroup16 cut(fileOf("70", Bytes(body.begin(), body.end() - 3)));
    EXPECT_THROW(cut.parse(), DataGroupException);
}

// For these classes parse() succeeds without creating entries, and the content is read through
// file(). The 22-byte body plus a two-byte header gives 24 bytes.
TEST(DataGroupTest, BytesOnlyFiles_HaveEmptyMapsButFullFiles) {
    const Bytes body = tlv("30", Bytes(20, 0x01));
    const DataGroup14 dg14 = parsed<DataGroup14>("6E", body);
    const DataGroup15 dg15 = parsed<DataGroup15>("6F", body);
    const SOD sod = parsed<SOD>("77", body);
    const CardAccess ca = parsed<CardAccess>("42", body);
    for (const DataGroup* dg : std::initializer_list<const DataGroup*>{&dg14, &dg15, &sod, &ca}) {
        EXPECT_TRUE(dg->empty());
        EXPECT_EQ(dg->file().size(), body.size() + 2);
    }
}

TEST(DataGroupFactoryTest, Create_PicksClassByTag) {
    auto& factory = DataGroupFactory::instance();
    fixtures::FaceRecord face;
    auto dg2 = factory.create(fileOf("75", fixtures::dg2Body({face.build()})));
    ASSERT_NE(dynamic_cast<DataGroup2*>(dg2.get()), nullptr);
    // No parse() call is needed here: create() has already decoded the file it returns.
    EXPECT_TRUE(dg2->contains("A1"));
    EXPECT_NE(dynamic_cast<Com*>(factory.create(fileOf("60", kComBody)).get()), nullptr);
    EXPECT_NE(dynamic_cast<DataGroup9*>(factory.create(fileOf("69", tlv("02", {0}))).get()),
              nullptr);
    // Empty bodies are enough for these two classes, as they decode nothing from the body.
    EXPECT_NE(dynamic_cast<SOD*>(factory.create(fileOf("77", {})).get()), nullptr);
    EXPECT_NE(dynamic_cast<CardAccess*>(factory.create(fileOf("42", {})).get()), nullptr);
}

TEST(DataGroupFactoryTest, Create_DecodingFails_TracesAndReturnsIntactFile) {
    auto& factory = DataGroupFactory::instance();
    std::vector<std::pair<std::string, std::string>> traces;
    // The listener holds a reference to the local traces, while the factory outlives this test. It
    // is unregistered before the first ASSERT, which could otherwise return early and leave a
    // dangling reference behind.
    auto id = factory.registerListener([&](const std::string& source, const std::string& message) {
        traces.emplace_back(source, message);
    });
    const DataGroupFile broken =
        fileOf("75", fixtures::dg2Body({cat({ascii("XYZ"), Bytes(50, 0)})}));
    std::shared_ptr<DataGroup> dg;
    EXPECT_NO_THROW(dg = factory.create(broken));
    factory.unregisterListener(id);
    ASSERT_NE(dg, nullptr);
    // After a failed decoding the caller still gets a usable object with its original bytes and
    // tag; only the trace tells that the entries could not be read.
    EXPECT_EQ(dg->file(), broken.file());
    EXPECT_EQ(dg->tag(), "75");
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].first, "DG2");
    EXPECT_EQ(traces[0].second, "Parsing failed: Missing FAC in CBEFF block:58595A00");
}

// A file without a header has an empty tag, so there is no class to create and nothing to return.
// Unlike a decoding failure, this error reaches the caller.
TEST(DataGroupFactoryTest, Create_UnknownTag_LookupErrorEscapes) {
    DataGroupFile noHeader;
    EXPECT_THROW(DataGroupFactory::instance().create(noHeader), LookupError);
}

TEST(DataGroupFactoryTest, ConcurrentCreateAndListenerChanges_AreSafe) {
    auto& factory = DataGroupFactory::instance();
    const DataGroupFile broken =
        fileOf("75", fixtures::dg2Body({cat({ascii("XYZ"), Bytes(50, 0)})}));
    // Atomic because listeners run during create(), which four threads call at once.
    std::atomic<int> traced{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) (void)factory.create(broken);
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto id = factory.registerListener(
                    [&](const std::string&, const std::string&) { ++traced; });
                factory.unregisterListener(id);
            }
        });
    }
    // Joining comes first for two reasons: destroying a joinable std::thread ends the program, and
    // the exact count below holds only once no other thread can add to it.
    for (auto& th : threads) th.join();
    // Listeners registered for a moment may or may not have seen a trace;
    // what matters is that nothing raced (checked under ThreadSanitizer).
    auto id = factory.registerListener([&](const std::string&, const std::string&) { ++traced; });
    // By now every short-lived listener is unregistered, so one failing create() must raise the
    // count by exactly one. A listener left over from the loops would raise it further.
    const int before = traced.load();
    (void)factory.create(broken);
    factory.unregisterListener(id);
    EXPECT_EQ(traced.load(), before + 1);
}

}  // namespace
}  // namespace kaveli::lds
