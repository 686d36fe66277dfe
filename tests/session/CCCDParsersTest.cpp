/*
 * Builds small EF.COM and DG13 files from nested TLV helpers and checks what the parsers make of
 * them, then checks the JSON form of the record a session fills. DG13 bytes go through
 * DataGroupBody, which gives field records, and those go on to CCCCDPersonalInfor::getData, which
 * fills the named members. A file with the wrong layout is to give an empty optional and one fixed
 * line on stdout, so stdout is captured along with the result. The cases share no state and need
 * no card or reader.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "lds/Asn1Length.h"
#include "session/CCCDRecords.h"
#include "session/DataGroupBody.h"
#include "session/DataGroupCommon.h"
#include "support/TestBytes.h"
#include "transport/Hex.h"

using namespace kaveli;
using namespace kaveli::session;

namespace {

using kaveli::test::cat;
using kaveli::test::stdoutOf;
using kaveli::test::tlv;

Bytes text(const std::string& s) {
    return tlv({0x0C}, Bytes(s.begin(), s.end()));
}
// There is one content byte, so v has to stay below 0x80: DER reads a set top bit as a negative
// number.
Bytes integer(std::uint8_t v) {
    return tlv({0x02}, {v});
}
Bytes seq(std::initializer_list<Bytes> parts) {
    return tlv({0x30}, cat(parts));
}
// A plain record pairs an INTEGER with a UTF8String. The two tags differ, which keeps the record
// from being taken for a collection and dropped. field(1, "x") gives 30 06 02 01 01 0C 01 78.
Bytes field(std::uint8_t number, const std::string& value) {
    return seq({integer(number), text(value)});
}

// DG13 as the CCCD lays it out: 6D { SEQUENCE { OID, INTEGER, SET OF field records } }.
Bytes dg13(const Bytes& fieldRecords) {
    // The SET is the third component, the one parse takes for the body; the OID and the INTEGER
    // fill the two places before it.
    return tlv({0x6D}, seq({hexRepToBin("06052B06010401"), integer(1), tlv({0x31}, fieldRecords)}));
}

// Gives the elements without the outer 60, so a case can put another element before them or wrap
// them in a wrong template.
Bytes comBody(const Bytes& tagList) {
    return cat({tlv({0x5F, 0x01}, {'0', '1', '0', '7'}),
                tlv({0x5F, 0x36}, {'0', '4', '0', '0', '0', '0'}), tlv({0x5C}, tagList)});
}

}  // namespace

// ------------------------------------------------------------------ EF.COM

TEST(DataGroupCommon_Parse, ListsNamesInCardOrder) {
    DataGroupCommon com(tlv({0x60}, comBody({0x61, 0x75, 0x6D, 0x6E, 0x6F})));
    std::optional<DataGroupCommon::Result> result;
    EXPECT_EQ(stdoutOf([&] { result = com.parse(); }), "");
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<0>(*result), (Bytes{'0', '1', '0', '7'}));
    EXPECT_EQ(std::get<1>(*result), (Bytes{'0', '4', '0', '0', '0', '0'}));
    EXPECT_EQ(std::get<2>(*result),
              (std::vector<std::string>{"DG1", "DG2", "DG13", "DG14", "DG15"}));
    EXPECT_EQ(com.ldsVersionLength, 4u);
    // Parsing again gives the same names, not twice as many.
    ASSERT_TRUE(com.parse());
    EXPECT_EQ(com.datagroup.size(), 5u);
}

TEST(DataGroupCommon_Parse, BodyOf92BytesIsWalkedNotSearched) {
    // The outer length byte is 5C. A proprietary element pads the body to 92 bytes and
    // holds the bytes 5F 01 / 5C itself; only the template's own elements count.
    const Bytes body = comBody({0x61, 0x75, 0x6D});
    // With three tags the body takes 7 + 9 + 5 = 21 bytes, so the filler gets 92 - 21 - 2 = 69;
    // the 2 is the tag and length byte of the element 53 around it.
    const std::size_t padding = 92 - body.size() - 2;
    Bytes filler(padding, 0x00);
    // The filler imitates a tag list (5C 01 01) and a version element (5F 01 01) ahead of the real
    // ones. A search for those bytes would stop here and take the tag 01, which names no data
    // group.
    filler[0] = 0x5C, filler[1] = 0x01, filler[2] = 0x01, filler[3] = 0x5F, filler[4] = 0x01,
    filler[5] = 0x01;
    const Bytes file = tlv({0x60}, cat({tlv({0x53}, filler), body}));
    ASSERT_EQ(file[1], 0x5C);
    DataGroupCommon com(file);
    const auto result = com.parse();
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<0>(*result), (Bytes{'0', '1', '0', '7'}));
    EXPECT_EQ(std::get<2>(*result), (std::vector<std::string>{"DG1", "DG2", "DG13"}));
}

TEST(DataGroupCommon_Parse, MalformedFilesPrintTheLineAndGiveNoValue) {
    // Two listed tags give 2 + 7 + 9 + 4 = 22 bytes, so the loop below adds 22 prefixes, from the
    // empty file to the one that lacks the last byte.
    const Bytes valid = tlv({0x60}, comBody({0x61, 0x75}));
    std::vector<Bytes> bad{
        tlv({0x60}, comBody({0x61, 0x01})),                                 // 01 is no LDS tag
        tlv({0x60}, comBody({0x61, 0x61, 0x6E, 0x6E, 0x42, 0x77, 0x60})),   // not data groups
        tlv({0x60}, comBody({0x61, 0x75, 0x61})),                           // DG1 twice
        tlv({0x60}, cat({tlv({0x5F, 0x01}, {'0'}), tlv({0x5C}, {0x61})})),  // no Unicode version
        tlv({0x61}, comBody({0x61})),                        // not an EF.COM template
        cat({{0x60, 0x80}, comBody({0x61}), {0x00, 0x00}}),  // indefinite length
        {},
    };
    for (std::size_t cut = 0; cut < valid.size(); ++cut) {
        bad.emplace_back(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(cut));
    }
    for (const auto& file : bad) {
        // Built outside the expectations, so a constructor that throws on broken bytes fails the
        // test: for EF.COM the error has to wait for parse.
        DataGroupCommon com(file);
        std::optional<DataGroupCommon::Result> result;
        EXPECT_EQ(stdoutOf([&] { result = com.parse(); }), "Không phân tích được cú pháp Common\n")
            << binToHexRep(file);
        EXPECT_FALSE(result) << binToHexRep(file);
    }
}

TEST(ListedDataGroups, DataGroupTagsOnlyEachOnce) {
    // names holds what was gathered before the first refused tag, and refused is empty when the
    // whole list passed.
    struct Case {
        std::vector<std::string> tags;
        std::vector<std::string> names;
        std::string refused;
    };
    // Tags are compared as upper-case hex text, so 6d is refused where 6D gives DG13. The walk
    // ends at the first fault: 61 61 6E stops at the second 61, leaving 6E unlisted and the later
    // 42 and 77 unreported.
    const std::vector<Case> cases{
        {{"61", "75", "6D", "6E", "6F"}, {"DG1", "DG2", "DG13", "DG14", "DG15"}, ""},
        {{"70", "63", "76", "65"}, {"DG16", "DG3", "DG4", "DG5"}, ""},
        {{}, {}, ""},
        {{"61", "61", "6E", "6E", "42", "77", "60"}, {"DG1"}, "EF.COM lists DG1 twice"},
        {{"61", "77"}, {"DG1"}, "EF.COM lists the tag 77, which names no data group"},
        {{"60"}, {}, "EF.COM lists the tag 60, which names no data group"},
        {{"6D", "42"}, {"DG13"}, "EF.COM lists the tag 42, which names no data group"},
        {{"01"}, {}, "EF.COM lists the tag 01, which names no data group"},
        {{"5F0E"}, {}, "EF.COM lists the tag 5F0E, which names no data group"},
        {{"6d"}, {}, "EF.COM lists the tag 6d, which names no data group"},
    };
    for (const Case& c : cases) {
        const ListedDataGroups listed = listedDataGroups(c.tags);
        EXPECT_EQ(listed.names, c.names) << testing::PrintToString(c.tags);
        EXPECT_EQ(listed.refused, c.refused) << testing::PrintToString(c.tags);
    }
}

// ------------------------------------------------------------------ DG13

TEST(DataGroupBody_Parse, KeepsFieldRecordsAndFillsPersonalData) {
    // Twelve records go in and ten come out. A record with an unknown number, or with no INTEGER
    // in front, is still kept here, since sorting by number is the work of getData.
    const Bytes file = dg13(cat({
        field(1, "001099012345"), field(2, "Nguyễn Văn Cũ"), field(3, "01/01/1990"),
        field(2, "Nguyễn Văn An"),  // a repeat wins
        seq({integer(13), seq({text("Nguyễn Văn B")}), seq({text("Trần Thị C")})}),
        seq({integer(14)}),  // only its number: dropped
        seq({integer(14), seq({text("Lê Thị D")}), seq({text("Phạm Thị E")})}),
        seq({integer(14), seq({text("Hồ Thị F")})}),  // accumulates
        seq({}),                                      // empty: dropped
        field(17, "ignored"), field(16, "CHIP-01"),
        seq({tlv({0x04}, {0x01}), text("not numbered")}),  // number not an integer
    }));
    DataGroupBody body(file);
    std::optional<std::vector<DataGroupBody::FieldRecord>> records;
    EXPECT_EQ(stdoutOf([&] { records = body.parse(); }), "");
    ASSERT_TRUE(records);
    EXPECT_EQ(records->size(), 10u);
    ASSERT_TRUE(body.dataBody);
    EXPECT_TRUE(body.dataBody->isCollection());

    CCCCDPersonalInfor person;
    // Records are taken in order, which decides the repeats: for number 2 the last value replaces
    // the first, while for number 14 the names of both records are joined by commas into one
    // string.
    person.getData(*records);
    EXPECT_EQ(person.IdNumber, "001099012345");
    EXPECT_EQ(person.FullName, "Nguyễn Văn An");
    EXPECT_EQ(person.DateOfBirth, "01/01/1990");
    EXPECT_EQ(person.Father, "Nguyễn Văn B");
    EXPECT_EQ(person.Mother, "Trần Thị C");
    EXPECT_EQ(person.Spouse, "Lê Thị D,Phạm Thị E,Hồ Thị F");
    EXPECT_EQ(person.ChipID, "CHIP-01");
    EXPECT_FALSE(person.Sex);
    EXPECT_FALSE(person.FaceImage);
}

TEST(CCCCDPersonalInfor_GetData, EdgeRecords) {
    const auto recordsOf = [](const Bytes& fieldRecords) {
        DataGroupBody body(dg13(fieldRecords));
        return *body.parse();
    };
    CCCCDPersonalInfor onlyNumber;
    onlyNumber.getData(recordsOf(seq({integer(14)})));
    EXPECT_FALSE(onlyNumber.Spouse);

    CCCCDPersonalInfor fatherOnly;
    fatherOnly.getData(recordsOf(seq({integer(13), seq({text("Cha")})})));
    EXPECT_EQ(fatherOnly.Father, "Cha");
    EXPECT_FALSE(fatherOnly.Mother);

    // A mother's value of the wrong shape stops that record, keeping the father.
    CCCCDPersonalInfor badMother;
    // The second INTEGER does not make this record a collection, as the SEQUENCE between them has
    // another tag, so it does reach getData.
    badMother.getData(recordsOf(seq({integer(13), seq({text("Cha")}), integer(5)})));
    EXPECT_EQ(badMother.Father, "Cha");
    EXPECT_FALSE(badMother.Mother);

    // A record of one tag only never reaches getData: {15, 42} is a collection and is dropped.
    EXPECT_TRUE(recordsOf(seq({integer(15), integer(42)})).empty());
    // Given directly, a numeric value is taken in its decimal text form.
    CCCCDPersonalInfor numeric;
    numeric.getData({{lds::decodeDer(integer(15)), lds::decodeDer(integer(42))}});
    EXPECT_EQ(numeric.OldIDNumber, "42");
}

TEST(DataGroupBody_Parse, BodyWhoseElementsCarryDifferentTagsGivesNoRecords) {
    DataGroupBody body(dg13(cat({field(1, "001099012345"), integer(7)})));
    const auto records = body.parse();
    // The layout is right, so this is an empty list and not a failed parse. Even the good record
    // for number 1 is not given.
    ASSERT_TRUE(records);
    EXPECT_TRUE(records->empty());
}

TEST(DataGroupBody_Parse, HostileRecordOf32KiBIsGoneThroughInLinearTime) {
    // One field record holding the number 2 and then 8,185 pairs of an empty
    // UTF8String and a NULL: the whole file is 32 KiB. Looking each component
    // up by its position name from the first one took seconds.
    constexpr std::size_t pairs = 8185;
    Bytes components = integer(2);
    for (std::size_t i = 0; i < pairs; ++i)
        components.insert(components.end(), {0x0C, 0x00, 0x05, 0x00});
    const Bytes file = tlv(
        {0x6D}, seq({integer(1), hexRepToBin("1303564E4D"), tlv({0x31}, tlv({0x30}, components))}));
    // 8,185 pairs of 4 bytes and the INTEGER's 3 make 32,743 bytes; the wrappers and the first two
    // components bring the file to 32,767, one below the limit.
    ASSERT_LE(file.size(), 32u * 1024);

    DataGroupBody body(file);  // decoding is the DER decoder's own cost
    const auto start = std::chrono::steady_clock::now();
    const auto records = body.parse();
    ASSERT_TRUE(records);
    CCCCDPersonalInfor person;
    person.getData(*records);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().size(), 2 * pairs + 1);
    // The first pair's UTF8String is the value. It is empty, so the member is set to an empty
    // string, which differs from unset.
    EXPECT_EQ(person.FullName, "");
    // Milliseconds when linear at -O2 (seconds when it was quadratic); the
    // bound leaves room for unoptimised sanitizer builds on a busy machine.
    EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST(DataGroupBody_Parse, LayoutMismatchPrintsTheLine) {
    // Each file is sound DER, so the constructor accepts it and the mismatch is found in parse.
    const std::vector<Bytes> files{
        tlv({0x6D}, seq({integer(1), hexRepToBin("0500")})),                // no third component
        tlv({0x6D}, seq({integer(1), integer(2), integer(3)})),             // a collection
        tlv({0x6D}, seq({integer(1), hexRepToBin("0500"), text("flat")})),  // body not constructed
        tlv({0x6D}, integer(1)),                                            // not a SEQUENCE
    };
    for (const auto& file : files) {
        DataGroupBody body(file);
        std::optional<std::vector<DataGroupBody::FieldRecord>> records;
        EXPECT_EQ(stdoutOf([&] { records = body.parse(); }), "Không phân tích được cú pháp CCCD\n")
            << binToHexRep(file);
        EXPECT_FALSE(records);
    }
    Bytes truncated = dg13(field(1, "001099012345"));
    // The outer length now promises one byte more than there is, so decoding fails in the
    // constructor, before parse could print its line.
    truncated.pop_back();
    EXPECT_THROW(DataGroupBody{truncated}, lds::DerException);
}

// ------------------------------------------------------------------ records

TEST(CCCDFullInfor_Json, FreshRecordIsAllNullInTableOrder) {
    // Comparing the dumped text also pins the key order. PassiveAuthentication has no key here
    // because no trust check was made.
    const CCCDFullInfor fresh;
    EXPECT_EQ(
        fresh.toJson().dump(),
        R"({"cccdSecurity":{"ChipAuthentication":null,"VerifyDGIntegrity":null,"sod":null},)"
        R"("cccdChipInfor":{"PACEResult":null,"UnicodeVersion":null,"LDSVersion":null,)"
        R"("DGAvailable":null,"Features":null},)"
        R"("cccdPersonalInfor":{"IdNumber":null,"FullName":null,"DateOfBirth":null,"Sex":null,)"
        R"("Nationality":null,"Ethnic":null,"Religion":null,"PlaceOfBirth":null,)"
        R"("PermanentAddress":null,"IdentificationTraits":null,"DateOfIssuance":null,)"
        R"("DateOfExpiry":null,"Father":null,"Mother":null,"Spouse":null,"OldIDNumber":null,)"
        R"("ChipID":null,"FaceImage":null}})");
}

TEST(CCCDFullInfor_Json, FilledMembersKeepTheirOrder) {
    CCCDFullInfor info;
    info.cccdSecurity.ChipAuthentication = true;
    // The map keeps the order of insertion, DG13 before DG1, and nullopt, a group without a
    // verdict, becomes null.
    info.cccdSecurity.VerifyDGIntegrity =
        DGIntegrityMap{{"DG13", true}, {"DG1", false}, {"DG16", std::nullopt}};
    info.cccdChipInfor.DGAvailable = std::vector<std::string>{"DG1", "DG2"};
    info.cccdPersonalInfor.FullName = "Nguyễn Văn An";
    // This is a snapshot: later changes to info do not reach j, so the second dump calls toJson
    // again.
    const auto j = info.toJson();
    EXPECT_EQ(
        j["cccdSecurity"].dump(),
        R"({"ChipAuthentication":true,"VerifyDGIntegrity":{"DG13":true,"DG1":false,"DG16":null},"sod":null})");
    EXPECT_EQ(j["cccdChipInfor"]["DGAvailable"].dump(), R"(["DG1","DG2"])");
    // Decided by a trust store: appended last, null until known.
    info.cccdSecurity.trustChecked = true;
    EXPECT_EQ(
        info.toJson()["cccdSecurity"].dump(),
        R"({"ChipAuthentication":true,"VerifyDGIntegrity":{"DG13":true,"DG1":false,"DG16":null},"sod":null,"PassiveAuthentication":null})");
    EXPECT_EQ(j["cccdPersonalInfor"]["FullName"].get<std::string>(), "Nguyễn Văn An");
}
