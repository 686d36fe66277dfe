/*
 * Feeds hand-built DER to the two layers that read a chip's security infos. DataGroupAccess.parse
 * splits the SET into data_parse, and getSecurityInfo, which must follow it, sorts those entries
 * into one optional field per kind. SecurityInfo does the work for a single entry, and getInstance
 * gives a typed record or no value. Some refusals are exceptions while others are only printed, so
 * several tests capture stdout and compare the exact Vietnamese text. The last test checks the
 * identifier tables and name lookups without any DER.
 */
#include <gtest/gtest.h>

#include "lds/Asn1Length.h"
#include "security/DataGroupAccess.h"
#include "security/SecurityInfo.h"
#include "support/TestBytes.h"
#include "transport/Hex.h"

using namespace kaveli;
using namespace kaveli::security;
using lds::decodeDer;
using lds::DerValue;

namespace {

using kaveli::test::cat;
using kaveli::test::stdoutOf;
using kaveli::test::tlv;

// OBJECT IDENTIFIER encodings (BSI TR-03110-3 A.1.1; ICAO 9303-11 9.2).
const Bytes PACE_ECDH_GM_AES128 = hexRepToBin("060A04007F00070202040202");
// One arc shorter than the identifier above (length 09, not 0A): it names the mapping family
// without a cipher, which makes it a domain parameter identifier.
const Bytes PACE_ECDH_GM = hexRepToBin("060904007F000702020402");
// The final bytes 03 01 stand for arcs 4.3.1: DH with integrated mapping, then 3DES.
const Bytes PACE_DH_IM_3DES = hexRepToBin("060A04007F00070202040301");
const Bytes CA_ECDH_AES128 = hexRepToBin("060A04007F00070202030202");
// Lacks the cipher arc that CA_ECDH_AES128 has, and so counts as unsupported in the classification
// test.
const Bytes CA_ECDH = hexRepToBin("060904007F000702020302");
const Bytes PK_ECDH = hexRepToBin("060904007F000702020102");
const Bytes TA = hexRepToBin("060804007F0007020202");
const Bytes TA_ECDSA_SHA256 = hexRepToBin("060A04007F00070202020203");
// 0x67 is 103 = 2*40 + 23, and 81 08 is 1*128 + 8 = 136, so the identifier starts 2.23.136.
const Bytes AA = hexRepToBin("0606678108010105");
const Bytes ECDSA_SHA256 = hexRepToBin("06082A8648CE3D040302");

// One value byte, so only 0 to 127 come out as the intended positive number.
Bytes integer(std::uint8_t v) {
    return tlv(0x02, {v});
}
Bytes sequence(std::initializer_list<Bytes> parts) {
    return tlv(0x30, cat(parts));
}

// Drops the outer SEQUENCE and returns its members, the form in which SecurityInfo takes an entry.
std::vector<DerValue> elementsOf(const Bytes& der) {
    return decodeDer(der).elements();
}

// A ChipAuthenticationPublicKeyInfo with a (short, made-up) EC point.
Bytes caPublicKeyInfo() {
    // Only the structure matters: the algorithm carries the integer 13 where a curve identifier
    // could stand, and the point is three filler bytes after 04. The leading 00 is the BIT
    // STRING's count of unused bits.
    const Bytes spki = sequence({sequence({hexRepToBin("06072A8648CE3D0201"), integer(13)}),
                                 tlv(0x03, hexRepToBin("0004AABBCC"))});
    return sequence({PK_ECDH, spki, integer(1)});
}

}  // namespace

// The outer length 0x14 is 20: a 2-byte header plus 0x12 = 18 bytes, made of 12 for the identifier
// and 3 for each integer. The two zero bytes therefore lie beyond the SET and must neither fail
// nor add an entry.
TEST(DataGroupAccess_CardAccess, CccdVectorYieldsItsPACEInfo) {
    // EF.CardAccess of the published PACE worked example (ECDH-GM, AES-128, brainpoolP256r1),
    // followed by padding that is ignored.
    DataGroupAccess access(
        hexRepToBin("31143012060A04007F0007020204020202010202010D"
                    "0000"));
    // Both calls are captured together, so the empty output shows that neither printed a refusal.
    const auto out = stdoutOf([&] {
        access.parse();
        access.getSecurityInfo();
    });
    EXPECT_EQ(out, "");
    ASSERT_EQ(access.data_parse.size(), 1u);
    ASSERT_EQ(access.data_parse[0].size(), 3u);
    ASSERT_TRUE(access.PACEInfo);
    EXPECT_EQ(access.PACEInfo->oid, "0.4.0.127.0.7.2.2.4.2.2");
    EXPECT_EQ(access.PACEInfo->oid, ID_PACE_ECDH_GM_AES_CBC_CMAC_128);
    EXPECT_EQ(access.PACEInfo->version, 2);
    EXPECT_EQ(access.PACEInfo->parameterId, 13);
    EXPECT_EQ(access.PACEInfo->protocol, "id-PACE-ECDH-GM-AES-CBC-CMAC-128");
    // The spelling starts with a capital B, unlike the group name that choosePace reports, so the
    // two texts aren't interchangeable.
    EXPECT_EQ(access.PACEInfo->parameterId_string, "BrainpoolP256r1");
    EXPECT_FALSE(access.PACEDomainParameterInfo);
    EXPECT_FALSE(access.TerminalAuthenticationInfo);
    EXPECT_FALSE(access.ChipAuthenticationInfo);
    EXPECT_FALSE(access.ChipAuthenticationPublicKeyInfo);
    EXPECT_FALSE(access.ActiveAuthenticationInfo);
}

// Eight entries go in: six kinds that each fill their own field and two unsupported ones. The
// unsupported pair stands before the PACEInfo, which shows that a skipped entry doesn't end the
// sorting.
TEST(DataGroupAccess_CardAccess, EveryKindIsClassifiedAndUnsupportedOnesSkipped) {
    const Bytes file = tlv(
        0x31,
        cat({
            sequence({TA, integer(2)}),
            sequence({CA_ECDH_AES128, integer(1), integer(7)}),
            caPublicKeyInfo(),
            sequence({PACE_ECDH_GM, sequence({hexRepToBin("06072A8648CE3D0201")}), integer(13)}),
            sequence({AA, integer(1), ECDSA_SHA256}),
            sequence({TA_ECDSA_SHA256, integer(1)}),
            sequence({CA_ECDH, integer(1)}),
            sequence({PACE_ECDH_GM_AES128, integer(2), integer(13)}),
        }));
    DataGroupAccess access(file);
    const auto out = stdoutOf([&] {
        access.parse();
        access.getSecurityInfo();
    });
    // One line per unsupported entry, in file order. The text is compared exactly, including the
    // two spaces after the equals sign.
    EXPECT_EQ(out,
              "SecurityInfo không được hỗ trợ, oid =  0.4.0.127.0.7.2.2.2.2.3\n"
              "SecurityInfo không được hỗ trợ, oid =  0.4.0.127.0.7.2.2.3.2\n");
    // Unsupported entries stay in data_parse; sorting leaves the parsed list alone.
    EXPECT_EQ(access.data_parse.size(), 8u);

    ASSERT_TRUE(access.TerminalAuthenticationInfo);
    EXPECT_EQ(access.TerminalAuthenticationInfo->protocol, "id-TA");
    EXPECT_EQ(access.TerminalAuthenticationInfo->version, 2);
    // The entry has just an identifier and a version, so the optional third element is absent.
    EXPECT_FALSE(access.TerminalAuthenticationInfo->efCVCA);

    ASSERT_TRUE(access.ChipAuthenticationInfo);
    EXPECT_EQ(access.ChipAuthenticationInfo->oid, ID_CA_ECDH_AES_CBC_CMAC_128);
    EXPECT_EQ(access.ChipAuthenticationInfo->protocol, "id-CA-ECDH-AES-CBC-CMAC-128");
    ASSERT_TRUE(access.ChipAuthenticationInfo->keyId);
    EXPECT_EQ(access.ChipAuthenticationInfo->keyId->toInt64(), 7);

    ASSERT_TRUE(access.ChipAuthenticationPublicKeyInfo);
    EXPECT_EQ(access.ChipAuthenticationPublicKeyInfo->oid, ID_PK_ECDH);
    // bytes() leaves out the unused-bits count: the content 00 04 AA BB CC comes back as 04 AA BB
    // CC.
    EXPECT_EQ(access.ChipAuthenticationPublicKeyInfo->publicKey.elements()[1].bytes(),
              hexRepToBin("04AABBCC"));

    ASSERT_TRUE(access.PACEDomainParameterInfo);  // a mapping family is never a PACEInfo
    EXPECT_EQ(access.PACEDomainParameterInfo->oid, ID_PACE_ECDH_GM);
    ASSERT_TRUE(access.PACEDomainParameterInfo->parameterId);
    EXPECT_EQ(access.PACEDomainParameterInfo->parameterId->toInt64(), 13);

    ASSERT_TRUE(access.ActiveAuthenticationInfo);
    ASSERT_TRUE(access.ActiveAuthenticationInfo->signatureAlgorithmOID);
    EXPECT_EQ(access.ActiveAuthenticationInfo->signatureAlgorithmOID->oid(), "1.2.840.10045.4.3.2");

    ASSERT_TRUE(access.PACEInfo);
    EXPECT_EQ(access.PACEInfo->parameterId, 13);
}

// There is a single PACEInfo field, so each later match replaces the one before, whatever its
// strength; data_parse still holds both. Sorted by bytes, the entry ending in 02 02 would precede
// the one ending in 03 01, so finding DH-IM at index 0 also shows that the SET isn't reordered.
TEST(DataGroupAccess_CardAccess, TwoPACEInfosKeepTheLaterInEncodedOrder) {
    DataGroupAccess access(
        tlv(0x31, cat({sequence({PACE_DH_IM_3DES, integer(1), integer(0)}),
                       sequence({PACE_ECDH_GM_AES128, integer(2), integer(13)})})));
    access.parse();
    access.getSecurityInfo();
    ASSERT_EQ(access.data_parse.size(), 2u);
    EXPECT_EQ(access.data_parse[0][0].oid(), ID_PACE_DH_IM_3DES_CBC_CBC);
    ASSERT_TRUE(access.PACEInfo);
    EXPECT_EQ(access.PACEInfo->protocol, "id-PACE-ECDH-GM-AES-CBC-CMAC-128");
}

// A third element counts only when the entry has exactly three. With two or four the identifier
// becomes -1, so in the last case the 13 is ignored although it is in its usual place. An
// identifier without a name, such as 3, is shown as its number.
TEST(SecurityInfo_GetInstance, OptionalElementOnlyWithExactlyThreeElements) {
    struct Case {
        Bytes info;
        std::int64_t parameterId;
        std::string name;
    };
    const Case cases[] = {
        {sequence({PACE_ECDH_GM_AES128, integer(2)}), -1, "-1"},
        {sequence({PACE_ECDH_GM_AES128, integer(2), integer(13)}), 13, "BrainpoolP256r1"},
        {sequence({PACE_ECDH_GM_AES128, integer(2), integer(3)}), 3, "3"},
        {sequence({PACE_ECDH_GM_AES128, integer(2), integer(13), integer(9)}), -1, "-1"},
    };
    for (const auto& c : cases) {
        const SecurityInfo info(elementsOf(c.info));
        const auto record = info.getInstance();
        // This has to be an ASSERT: std::get below would throw on an empty or different record.
        // The DER is printed to tell the cases apart.
        ASSERT_TRUE(record && std::holds_alternative<PACEInfo>(*record)) << binToHexRep(c.info);
        EXPECT_EQ(std::get<PACEInfo>(*record).parameterId, c.parameterId);
        EXPECT_EQ(std::get<PACEInfo>(*record).parameterId_string, c.name);
    }
    // The same count rule seen directly on optionalData, with another kind of info.
    EXPECT_FALSE(
        SecurityInfo(elementsOf(sequence({AA, integer(1), integer(2), integer(3)}))).optionalData);
}

// A missing optional element isn't an error: the record comes back with its version and an empty
// algorithm, in contrast to the malformed entries below.
TEST(SecurityInfo_GetInstance, ActiveAuthenticationWithoutAlgorithmHasNoValue) {
    const auto record = SecurityInfo(elementsOf(sequence({AA, integer(1)}))).getInstance();
    ASSERT_TRUE(record && std::holds_alternative<ActiveAuthenticationInfo>(*record));
    EXPECT_EQ(std::get<ActiveAuthenticationInfo>(*record).version, 1);
    EXPECT_FALSE(std::get<ActiveAuthenticationInfo>(*record).signatureAlgorithmOID);
}

// Wrong types don't throw here: getInstance prints one fixed line and returns an empty optional.
// The last entry has a version of nine bytes, 72 bits, which can't fit into 64.
TEST(SecurityInfo_GetInstance, MalformedElementsPrintTheFormatLineAndGiveNoValue) {
    const Bytes bad[] = {
        sequence({PACE_ECDH_GM_AES128, tlv(0x04, {2})}),  // version not an integer
        sequence(
            {PACE_ECDH_GM_AES128, integer(2), tlv(0x0C, {'x'})}),  // parameter id not an integer
        sequence({CA_ECDH_AES128, tlv(0x02, Bytes(9, 0x7F))}),     // version beyond 64 bits
    };
    for (const auto& der : bad) {
        // Declared outside the lambda because stdoutOf hands back the printed text, and the record
        // has to be checked as well.
        std::optional<SecurityInfoRecord> record;
        const auto out = stdoutOf([&] { record = SecurityInfo(elementsOf(der)).getInstance(); });
        EXPECT_EQ(out, "Luồng đầu vào không đúng định dạng\n") << binToHexRep(der);
        EXPECT_FALSE(record);
    }
}

// The middle entry has an identifier but no version. parse accepts it, and getSecurityInfo throws
// on reaching it, so the PACEInfo before it is stored and the terminal authentication entry after
// it is never looked at. A caller that catches the exception holds a partly filled object.
TEST(DataGroupAccess_GetSecurityInfo, ShortEntryThrowsAndKeepsEarlierRecords) {
    DataGroupAccess access(tlv(0x31, cat({sequence({PACE_ECDH_GM_AES128, integer(2), integer(13)}),
                                          sequence({AA}), sequence({TA, integer(2)})})));
    access.parse();
    EXPECT_EQ(access.data_parse.size(), 3u);
    EXPECT_THROW(access.getSecurityInfo(), SecurityInfoException);
    EXPECT_TRUE(access.PACEInfo);
    EXPECT_FALSE(access.TerminalAuthenticationInfo);
}

TEST(DataGroupAccess_Parse, UnwalkableInputs) {
    // A SecurityInfo that is not constructed stops the walk with its own line.
    DataGroupAccess partial(
        tlv(0x31, cat({sequence({TA, integer(2)}), integer(5), sequence({AA, integer(1)})})));
    // The integer stands between two good entries: the first is kept and the third never reached,
    // hence a size of 1.
    EXPECT_EQ(stdoutOf([&] { partial.parse(); }), "Không phân tích được cú pháp SecurityInfo\n");
    EXPECT_EQ(partial.data_parse.size(), 1u);
    // A top-level value that is not a SET gives the base line and no entries.
    DataGroupAccess scalar(integer(5));
    // The wording differs from the one for a bad entry, so the output tells which level failed.
    // Neither case throws.
    EXPECT_EQ(stdoutOf([&] { scalar.parse(); }), "Không phân tích được cú pháp file CCCD\n");
    EXPECT_TRUE(scalar.data_parse.empty());
    // Undecodable content throws from the constructor.
    EXPECT_THROW(DataGroupAccess(hexRepToBin("31143012060A04007F00070202")), lds::DerException);
    // Empty input fails like the truncated one above, whose header announces 20 bytes while only
    // 11 follow.
    EXPECT_THROW(DataGroupAccess(Bytes{}), lds::DerException);
}

// The indexes on the 6E value count SecurityInfos, not the SET around them: 0 is the terminal
// authentication entry and 1 the key info. The final inequality guards against a comparison that
// would call any two entries equal.
TEST(DataGroupAccess_DataParse, EntriesCompareByContentWithTheSameInfoElsewhere) {
    // The same SecurityInfo inside a DG14-style wrapper (6E, SET) compares equal element by
    // element.
    const Bytes info = caPublicKeyInfo();
    DataGroupAccess access(tlv(0x31, info));
    access.parse();
    const DerValue dg14 = decodeDer(tlv(0x6E, tlv(0x31, cat({sequence({TA, integer(2)}), info}))));
    ASSERT_EQ(access.data_parse.size(), 1u);
    EXPECT_EQ(access.data_parse[0], dg14.elements()[1].elements());
    EXPECT_NE(access.data_parse[0], dg14.elements()[0].elements());
}

TEST(SecurityInfo_Tables, MembershipAndNames) {
    // 19 is four mappings with four ciphers each, 16, plus three for CAM, which has no 3DES
    // variant. An ASSERT, because the checks below index into the table.
    ASSERT_EQ(ALLOWED_REQUIRED_IDENTIFIERS.size(), 19u);
    EXPECT_EQ(ALLOWED_REQUIRED_IDENTIFIERS.front(), "0.4.0.127.0.7.2.2.4.1.1");
    EXPECT_EQ(ALLOWED_REQUIRED_IDENTIFIERS[4], "0.4.0.127.0.7.2.2.4.3.1");  // DH-IM follows DH-GM
    EXPECT_EQ(ALLOWED_REQUIRED_IDENTIFIERS[8], "0.4.0.127.0.7.2.2.4.2.1");  // then ECDH-GM
    EXPECT_EQ(ALLOWED_REQUIRED_IDENTIFIERS.back(), "0.4.0.127.0.7.2.2.4.6.4");
    EXPECT_FALSE(SecurityInfo::PACEInfo_check("0.4.0.127.0.7.2.2.4.6.1"));  // no CAM 3DES
    // A family identifier and a full protocol identifier exclude each other: this one is refused
    // as a PACEInfo and belongs to the domain parameter check.
    EXPECT_FALSE(SecurityInfo::PACEInfo_check(ID_PACE_ECDH_GM));
    EXPECT_TRUE(SecurityInfo::PACEDomainParameterInfo_check(ID_PACE_ECDH_CAM));
    EXPECT_FALSE(SecurityInfo::PACEDomainParameterInfo_check(ID_PACE + ".5"));
    EXPECT_TRUE(SecurityInfo::TerminalAuthenticationInfo_check("0.4.0.127.0.7.2.2.2"));
    // Only the bare id-TA passes this check. The longer identifiers are refused here even though
    // the name lookup further down knows them.
    EXPECT_FALSE(SecurityInfo::TerminalAuthenticationInfo_check(ID_TA_RSA));
    EXPECT_TRUE(SecurityInfo::ChipAuthenticationInfo_check(ID_CA_DH_3DES_CBC_CBC));
    EXPECT_FALSE(SecurityInfo::ChipAuthenticationInfo_check("0.4.0.127.0.7.2.2.3.2"));
    EXPECT_TRUE(SecurityInfo::ChipAuthenticationPublicKeyInfo_check("0.4.0.127.0.7.2.2.1.1"));
    EXPECT_TRUE(SecurityInfo::ActiveAuthenticationInfo_check("2.23.136.1.1.5"));

    EXPECT_EQ(SecurityInfo::PACEInfo_toProtocolOIDString(ID_PACE_ECDH_CAM_AES_CBC_CMAC_256),
              "id-PACE-ECDH-CAM-AES-CBC-CMAC-256");
    // An identifier missing from the lookup's table comes back unchanged, so the result is always
    // printable. ID_PK_DH below is a known identifier of another kind and is treated the same way.
    EXPECT_EQ(SecurityInfo::PACEInfo_toProtocolOIDString("1.2.3"), "1.2.3");
    EXPECT_EQ(SecurityInfo::ChipAuthenticationInfo_toProtocolOIDString(ID_CA_DH_AES_CBC_CMAC_192),
              "id-CA-DH-AES-CBC-CMAC-192");
    EXPECT_EQ(SecurityInfo::ChipAuthenticationInfo_toProtocolOIDString(ID_PK_DH), ID_PK_DH);
    EXPECT_EQ(SecurityInfo::TerminalAuthenticationInfo_toProtocolOIDString(ID_TA_RSA_V1_5_SHA_256),
              "id-TA-RSA-v1-5-SHA-256");
    EXPECT_EQ(SecurityInfo::TerminalAuthenticationInfo_toProtocolOIDString("2.5.4.3"), "2.5.4.3");

    EXPECT_EQ(SecurityInfo::PACEInfo_toStandardizedParamIdString(std::nullopt), "None");
    EXPECT_EQ(SecurityInfo::PACEInfo_toStandardizedParamIdString(0),
              "1024-bit MODP Group with 160-bit Prime Order Subgroup");
    EXPECT_EQ(SecurityInfo::PACEInfo_toStandardizedParamIdString(18), "NIST P-521 (secp521r1)");
    EXPECT_EQ(SecurityInfo::PACEInfo_toStandardizedParamIdString(7), "7");
    EXPECT_EQ(SecurityInfo::PACEInfo_toStandardizedParamIdString(-1), "-1");
}
