/*
 * Checks how MRZ parses, verifies and builds the machine readable zone. An MRZ object starts with
 * empty fields and no verdict; checkMRZ picks the layout, fills the fields and records whether the
 * check digits hold. Failed digits give false and keep the fields, while a wrong length throws and
 * leaves the object as it was. The static helpers checkDigit, _transformField and buildMRZ work
 * without an object, and the build tests feed the second line they get back into checkMRZ.
 */
#include "access/MRZ.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kaveli::access {
namespace {

using ::testing::ThrowsMessage;

// The second line only, 44 characters: number 0-8, birth date 13-18, expiry date 21-26, each
// followed by its check digit, and the composite digit at 43.
const std::string kTd3 = "L898902C36UTO7408122F1204159ZE184226B<<<<<10";
// The first two lines joined, 60 characters: the number starts at 5, the birth date at 30 and the
// expiry date at 38.
const std::string kTd1 = "I<UTOD231458907<<<<<<<<<<<<<<<7408122F1204159UTO<<<<<<<<<<<6";

using Field = MRZ::Field;

TEST(MRZ_Specimens, Td3AndTd1PassWithTheirFields) {
    MRZ td3(kTd3);
    EXPECT_FALSE(td3.checked().has_value());
    EXPECT_FALSE(td3.docNumber().has_value());
    EXPECT_TRUE(td3.checkMRZ());
    EXPECT_EQ(td3.checked(), true);
    // The 7th-edition specimen's number is L898902C3 (nine characters).
    EXPECT_EQ(td3.docNumber(), Field("L898902C3", "6"));
    EXPECT_EQ(td3.dateOfBirth(), Field("740812", "2"));
    EXPECT_EQ(td3.dateOfExpiry(), Field("120415", "9"));
    EXPECT_EQ(td3.getMrz(), kTd3);

    MRZ td1(kTd1);
    EXPECT_TRUE(td1.checkMRZ());
    EXPECT_EQ(td1.docNumber(), Field("D23145890", "7"));
    EXPECT_EQ(td1.dateOfBirth(), Field("740812", "2"));
    EXPECT_EQ(td1.dateOfExpiry(), Field("120415", "9"));
}

TEST(MRZ_CheckDigit, WeightsSevenThreeOne) {
    // 7 * 7 + 10 * 3 + 0 * 1 = 79, so the digit is 9: A counts as 10 and the filler as 0. A
    // character outside the MRZ alphabet gives no value instead of a digit.
    EXPECT_EQ(MRZ::checkDigit("7A<"), 9);
    EXPECT_EQ(MRZ::checkDigit(""), 0);
    EXPECT_FALSE(MRZ::checkDigit("7a<").has_value());
}

TEST(MRZ_Check, BadDigitsOrCharactersAnswerFalseAndKeepFields) {
    struct Case {
        const char* name;
        std::string mrz;
    };
    std::string changedBirth = kTd3;
    // Turns 740812 into 750812; the weighted sum goes from 122 to 125, so the printed digit 2 no
    // longer fits.
    changedBirth[14] = '5';
    std::string lowerCase = kTd3;
    lowerCase[0] = 'l';
    std::string fillerCheck = kTd3;
    fillerCheck[19] = '<';
    std::string badComposite = kTd3;
    badComposite[43] = '1';
    std::string td1BadExpiry = kTd1;
    td1BadExpiry[44] = '0';
    const Case cases[] = {{"changed birth digit", changedBirth},
                          {"lower-case letter", lowerCase},
                          {"filler as check digit", fillerCheck},
                          {"composite", badComposite},
                          {"TD1 expiry", td1BadExpiry}};
    for (const Case& c : cases) {
        MRZ mrz(c.mrz);
        EXPECT_FALSE(mrz.checkMRZ()) << c.name;
        EXPECT_EQ(mrz.checked(), false) << c.name;
        // The fields stay readable after a failed check, so a caller must look at checked() before
        // relying on them.
        EXPECT_TRUE(mrz.dateOfBirth().has_value()) << c.name;
    }
    MRZ changed(changedBirth);
    changed.checkMRZ();
    EXPECT_EQ(changed.dateOfBirth(), Field("750812", "2"));
}

TEST(MRZ_Check, WrongLengthThrowsAndLeavesState) {
    MRZ mrz(kTd3 + "<");
    // 45 characters match no accepted layout, which is an exception and not a false verdict.
    EXPECT_THAT([&] { mrz.checkMRZ(); }, ThrowsMessage<MRZException>("The mrz length is invalid"));
    EXPECT_FALSE(mrz.checked().has_value());
    EXPECT_FALSE(mrz.docNumber().has_value());
}

TEST(MRZ_Td1, LongDocumentNumberContinuesIntoOptionalData) {
    // ICAO Doc 9303 Part 5: number D23145890734 (12 characters), check 9.
    std::string line1 = "I<UTOD23145890<7349<<<<<<<<<<<";
    std::string line2 = "7408122F1204159UTO<<<<<<<<<<<";
    // The composite covers number through optional data, birth date and expiry date with their
    // digits, and the second optional field. It skips the sex at 7 and the nationality at 15-17.
    const std::string composite =
        line1.substr(5, 25) + line2.substr(0, 7) + line2.substr(8, 7) + line2.substr(18, 11);
    const std::string mrz = line1 + line2 + std::to_string(*MRZ::checkDigit(composite));
    MRZ m(mrz);
    EXPECT_TRUE(m.checkMRZ());
    EXPECT_EQ(m.docNumber(), Field("D23145890734", "9"));
}

TEST(MRZ_Td1, NumberContinuingIntoFillersOnlyAnswersFalse) {
    const std::string mrz = "I<UTOD23145890<<<<<<<<<<<<<<<<7408122F1204159UTO<<<<<<<<<<<6";
    MRZ m(mrz);
    EXPECT_FALSE(m.checkMRZ());
    // A filler in the check digit's place announces a continuation, but no further characters or
    // digit follow.
    EXPECT_EQ(m.docNumber(), Field("D23145890", "<"));
}

TEST(MRZ_TransformField, NormalisesAndRefusesLongFields) {
    EXPECT_EQ(MRZ::_transformField("van der berg", 12), "VAN<DER<BERG");
    EXPECT_EQ(MRZ::_transformField("a,b", 3), "AB<");
    // Full stop and hyphen each become a filler, while a comma disappears; padding then fills up
    // to the length.
    EXPECT_EQ(MRZ::_transformField("st.-x", 6), "ST<<X<");
    EXPECT_EQ(MRZ::_transformField("", 2), "<<");
    EXPECT_THAT([&] { MRZ::_transformField("abcd", 3); },
                ThrowsMessage<MRZException>("The filed length is incorrect: 4 instead of 3"));
    // The length counts the commas that are later removed.
    EXPECT_THROW(MRZ::_transformField("ab,c", 3), MRZException);
}

TEST(MRZ_Build, SpecimenPassportRoundTrips) {
    const std::string built = MRZ::buildMRZ("P", "UTO", "Eriksson", "Anna Maria", "UTO", "F",
                                            "L898902C", "740812", "120415");
    ASSERT_EQ(built.size(), 88u);
    EXPECT_EQ(built.substr(0, 44), "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<");
    // The eight-character number is padded to nine, and its weighted sum of 313 gives the digit 3.
    // The empty optional data has digit 0, and the composite is 4.
    EXPECT_EQ(built.substr(44), "L898902C<3UTO7408122F1204159<<<<<<<<<<<<<<04");
    MRZ line2(built.substr(44));
    EXPECT_TRUE(line2.checkMRZ());
}

TEST(MRZ_Build, LongNumberMovesIntoOptionalData) {
    const std::string built =
        MRZ::buildMRZ("ID", "UTO", "Doe", "John", "UTO", "M", "D23145890734", "740812", "120415");
    const std::string line2 = built.substr(44);
    ASSERT_EQ(line2.size(), 44u);
    EXPECT_EQ(line2.substr(0, 10), "D23145890<");
    // 7 * 7 + 3 * 3 + 4 * 1 = 62: the moved characters carry their own digit.
    EXPECT_EQ(line2.substr(28, 4), "7342");
    EXPECT_EQ(line2.substr(32, 10), "<<<<<<<<<<");
    const std::string nine =
        MRZ::buildMRZ("ID", "UTO", "Doe", "John", "UTO", "M", "D23145890", "740812", "120415");
    // Nine characters fit exactly, so the number's own digit stands at position 9 instead of a
    // filler.
    EXPECT_EQ(nine.substr(44 + 9, 1), "7");
    EXPECT_TRUE(MRZ(nine.substr(44)).checkMRZ());
    // The document number is refused in lower case, not converted as the names are; the next call
    // has a type longer than its two positions.
    EXPECT_THROW(MRZ::buildMRZ("P", "UTO", "Doe", "John", "UTO", "M", "d1", "740812", "120415"),
                 MRZException);
    EXPECT_THROW(MRZ::buildMRZ("PPP", "UTO", "Doe", "John", "UTO", "M", "D1", "740812", "120415"),
                 MRZException);
}

}  // namespace
}  // namespace kaveli::access
