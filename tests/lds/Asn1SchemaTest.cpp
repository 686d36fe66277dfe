/*
 * Builds small DER structures by hand and checks how the schema decoders accept or refuse them.
 * The helpers assemble an LDS security object from nested TLVs, and the tests vary one part at a
 * time, so a refusal can be traced to that part. Wrong input is expected to end in a DerException,
 * not in a partly filled result. The last test checks the OID name table against its inverse.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lds/Asn1Length.h"
#include "lds/Asn1Schema.h"
#include "support/TestBytes.h"
#include "transport/Hex.h"

using namespace kaveli;
using namespace kaveli::lds;

namespace {

using ::testing::ThrowsMessage;

using kaveli::test::cat;
using kaveli::test::tlv;

// A complete TLV, tag and length included, so it can be placed in a SEQUENCE as it is. The content
// starts with 60, which is 2 * 40 + 16 and gives 2.16; then 86 48 gives 6 * 128 + 72 = 840.
const Bytes SHA256_OID = hexRepToBin("0609608648016503040201");

// One entry: the group number, then 32 equal bytes in place of a SHA-256 value. Keep the number
// below 80 hex, since a single INTEGER byte with its top bit set is negative in DER.
Bytes dataGroupHash(std::uint8_t number, std::uint8_t fill) {
    return tlv(0x30, cat({tlv(0x02, {number}), tlv(0x04, Bytes(32, fill))}));
}

// LDSSecurityObject as an issuer writes it: V0, SHA-256 with NULL parameters, DG1/DG2/DG13.
Bytes sampleSecurityObject(const Bytes& algorithmIdentifier) {
    return tlv(0x30, cat({tlv(0x02, {0x00}), algorithmIdentifier,
                          tlv(0x30, cat({dataGroupHash(1, 0x11), dataGroupHash(2, 0x22),
                                         dataGroupHash(13, 0xDD)}))}));
}

}  // namespace

TEST(LDSSecurityObject_Decode, ReadsVersionAlgorithmAndHashesInOrder) {
    // 05 00 is an explicit NULL, which the decoder must report as present parameters, unlike the
    // absent ones in the next test.
    Bytes der = sampleSecurityObject(tlv(0x30, cat({SHA256_OID, {0x05, 0x00}})));
    der.insert(der.end(), {0xDE, 0xAD});  // bytes after the structure are ignored
    const auto sod = LDSSecurityObject::decode(der);
    EXPECT_EQ(sod.version.toInt64(), LDS_SECURITY_OBJECT_V0);
    EXPECT_EQ(sod.hashAlgorithm.algorithm, "2.16.840.1.101.3.4.2.1");
    ASSERT_TRUE(sod.hashAlgorithm.parameters.has_value());
    EXPECT_TRUE(sod.hashAlgorithm.parameters->isNull());
    // ASSERT, because the lines below index up to entry 2.
    ASSERT_EQ(sod.dataGroupHashValues.size(), 3u);
    EXPECT_EQ(sod.dataGroupHashValues[2].dataGroupNumber.toDecimal(), "13");
    EXPECT_EQ(sod.dataGroupHashValues[2].dataGroupHashValue, Bytes(32, 0xDD));
    EXPECT_EQ(sod.dataGroupHashValues[0].dataGroupHashValue, Bytes(32, 0x11));
}

TEST(LDSSecurityObject_Decode, AbsentParametersAreAccepted) {
    const auto sod = LDSSecurityObject::decode(sampleSecurityObject(tlv(0x30, SHA256_OID)));
    EXPECT_FALSE(sod.hashAlgorithm.parameters.has_value());
}

TEST(LDSSecurityObject_Decode, WrongShapesAreErrors) {
    const Bytes alg = tlv(0x30, SHA256_OID);
    const Bytes hashes = tlv(0x30, cat({dataGroupHash(1, 1), dataGroupHash(2, 2)}));
    // Each entry departs from a valid V0 object in one respect, named at its side, so acceptance
    // of any of them points to one missing check.
    const Bytes cases[] = {
        tlv(0x31, cat({tlv(0x02, {0}), alg, hashes})),                      // SET, not SEQUENCE
        tlv(0x30, cat({tlv(0x02, {0}), alg})),                              // two components
        tlv(0x30, cat({tlv(0x02, {0}), alg, hashes, tlv(0x30, {})})),       // four components
        tlv(0x30, cat({tlv(0x04, {0}), alg, hashes})),                      // version not INTEGER
        tlv(0x30, cat({tlv(0x02, {0}), tlv(0x30, {0x05, 0x00}), hashes})),  // no OID
        tlv(0x30,
            cat({tlv(0x02, {0}), alg,
                 tlv(0x30, tlv(0x30, cat({tlv(0x02, {1}), tlv(0x0C, {0x41})})))})),  // hash as text
        tlv(0x30,
            cat({tlv(0x02, {0}), alg, tlv(0x30, tlv(0x30, tlv(0x02, {1})))})),  // hash missing
        tlv(0x30, cat({tlv(0x02, {0}), alg, tlv(0x04, {1})})),  // hashes not a SEQUENCE
    };
    for (const auto& der : cases) {
        EXPECT_THROW(LDSSecurityObject::decode(der), DerException) << binToHexRep(der);
    }
    // Without its last byte the outer length promises one byte more than there is.
    Bytes truncated = sampleSecurityObject(alg);
    truncated.pop_back();
    EXPECT_THROW(LDSSecurityObject::decode(truncated), DerException);
}

TEST(LDSSecurityObject_Decode, VersionOneCarriesLdsVersionInfo) {
    const Bytes alg = tlv(0x30, SHA256_OID);
    const Bytes hashes = tlv(0x30, dataGroupHash(1, 1));
    // Two PrintableStrings, the LDS version and then the Unicode version; the order tells them
    // apart.
    const Bytes info = tlv(
        0x30, cat({tlv(0x13, {'0', '1', '0', '8'}), tlv(0x13, {'0', '4', '0', '0', '0', '0'})}));
    const auto sod = LDSSecurityObject::decode(tlv(0x30, cat({tlv(0x02, {1}), alg, hashes, info})));
    EXPECT_EQ(sod.version.toInt64(), LDS_SECURITY_OBJECT_V1);
    ASSERT_TRUE(sod.ldsVersionInfo.has_value());
    EXPECT_EQ(sod.ldsVersionInfo->ldsVersion, "0108");
    EXPECT_EQ(sod.ldsVersionInfo->unicodeVersion, "040000");
    EXPECT_FALSE(LDSSecurityObject::decode(sampleSecurityObject(alg)).ldsVersionInfo.has_value());

    // The version and the info must agree: V1 requires it and V0 forbids it. Inside it, both
    // strings must be there, and a UTF8String is no substitute for a PrintableString.
    const Bytes wrong[] = {
        tlv(0x30, cat({tlv(0x02, {1}), alg, hashes})),        // V1 without the version info
        tlv(0x30, cat({tlv(0x02, {0}), alg, hashes, info})),  // V0 with it
        tlv(0x30,
            cat({tlv(0x02, {1}), alg, hashes, tlv(0x30, tlv(0x13, {'0'}))})),  // one string only
        tlv(0x30, cat({tlv(0x02, {1}), alg, hashes,
                       tlv(0x30, cat({tlv(0x0C, {'0'}), tlv(0x13, {'0'})}))})),  // UTF8String
    };
    for (const auto& der : wrong) {
        EXPECT_THROW(LDSSecurityObject::decode(der), DerException) << binToHexRep(der);
    }
}

TEST(SubjectPublicKeyInfo_Decode, RsaKeyAndErrors) {
    const Bytes rsa = hexRepToBin("300D06092A864886F70D0101010500");
    // A SEQUENCE of the INTEGERs 2 and 3, far too small for a real key. That is enough here,
    // because the decoder hands the key bytes on without looking into them.
    const Bytes key = hexRepToBin("3006020101020103");
    // The first content byte of a BIT STRING counts the unused bits, here none. It belongs to the
    // encoding, so the decoded key is expected without it.
    Bytes bitString{0x00};
    bitString.insert(bitString.end(), key.begin(), key.end());
    const auto spki = SubjectPublicKeyInfo::decode(tlv(0x30, cat({rsa, tlv(0x03, bitString)})));
    EXPECT_EQ(spki.algorithm.algorithm, "1.2.840.113549.1.1.1");
    EXPECT_EQ(algorithmName(spki.algorithm.algorithm), "RSA (PKCS #1 v1.5)");
    EXPECT_EQ(spki.subjectPublicKey, key);
    EXPECT_THROW(SubjectPublicKeyInfo::decode(tlv(0x30, cat({rsa, tlv(0x04, key)}))), DerException);
    EXPECT_THROW(SubjectPublicKeyInfo::decode(tlv(0x30, rsa)), DerException);
}

TEST(OIDTable_Lookup, NamesInverseAndUnknown) {
    EXPECT_EQ(algorithmName("1.3.14.3.2.26"), "sha1");
    EXPECT_EQ(algorithmName("2.16.840.1.101.3.4.2.4"), "sha224");
    EXPECT_EQ(algorithmName("2.16.840.1.101.3.4.2.3"), "sha512");
    // Equal sizes prove that no two OIDs share a name, since a shared name would collapse into one
    // entry of the inverse table.
    EXPECT_EQ(OID().size(), OIDrevert().size());
    for (const auto& [oid, name] : OID()) EXPECT_EQ(OIDrevert().at(name), oid);
    EXPECT_THAT([&] { algorithmName("1.2.3"); },
                ThrowsMessage<OIDException>("No such algorithm for OID 1.2.3"));
}
