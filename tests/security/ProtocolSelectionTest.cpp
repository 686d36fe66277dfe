// Which PACE and Chip Authentication the reader runs, from the security
// infos a chip announces: the strongest PACEInfo, its domain parameters and
// when DO'84' is sent; the CA protocol from EF.CardAccess or DG14 and the key
// by its identifier.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "security/ProtocolSelection.h"
#include "support/TestBytes.h"
#include "transport/Hex.h"

using namespace kaveli;
using namespace kaveli::security;
using kaveli::test::cat;
using kaveli::test::tlv;

namespace {

// Takes only the value bytes of the identifier in hex; the 06 tag and the length are added here,
// unlike full encodings that already carry both.
Bytes oid(const std::string& content) {
    return tlv(0x06, hexRepToBin(content));
}
// Holds for values up to 127: DER integers are signed, so a single byte of 0x80 or more would read
// back as negative. The largest value used here is 40.
Bytes integer(std::uint8_t value) {
    return tlv(0x02, Bytes{value});
}

// PACEInfo { id-PACE-<suffix>, 2, parameterId }.
Bytes paceInfo(const std::string& suffix, std::uint8_t parameterId) {
    // The suffix is two arcs in hex, mapping then cipher: "0202" ends the identifier in 4.2.2,
    // which is ECDH-GM with AES-128.
    return tlv(0x30, cat({oid("04007F0007020204" + suffix), integer(2), integer(parameterId)}));
}

// parse has to run before getSecurityInfo, which sorts the entries that parse has split off, so
// callers get an object ready for the choose functions.
DataGroupAccess securityInfos(std::initializer_list<Bytes> infos) {
    DataGroupAccess access(tlv(0x31, cat(infos)));
    access.parse();
    access.getSecurityInfo();
    return access;
}

// The curve identifier is brainpoolP256r1, so the point must come from that curve. The 0x00 before
// the point is the BIT STRING's count of unused bits.
Bytes ecdhKeyInfo(const Bytes& point, std::uint8_t keyId) {
    const Bytes algorithm = tlv(0x30, cat({oid("2A8648CE3D0201"), oid("2B2403030208010107")}));
    const Bytes spki = tlv(0x30, cat({algorithm, tlv(0x03, cat({Bytes{0x00}, point}))}));
    return tlv(0x30, cat({oid("04007F000702020102"), spki, integer(keyId)}));
}

// The 1 is the version; the key identifier after it is what ties this info to an ecdhKeyInfo with
// the same number.
Bytes caInfo(const std::string& suffix, std::uint8_t keyId) {
    return tlv(0x30, cat({oid("04007F0007020203" + suffix), integer(1), integer(keyId)}));
}

// Where two PACEInfos compete, the expected one stands second, so simply taking the first would
// fail. A lone PACEInfo with standardized parameters expects no reference, yet the last case, also
// with one PACEInfo, expects 33 because explicit parameters come with it. Reference 0 is a real
// value and must stay distinct from an empty optional.
TEST(ChoosePace, StrongestSupportedInfoAndParameterReferenceWhenSeveral) {
    const struct {
        const char* name;
        std::vector<Bytes> infos;
        std::string variant;
        std::string group;
        std::optional<std::int64_t> reference;
    } cases[] = {
        {"one PACEInfo: no DO'84'",
         {paceInfo("0202", 13)},
         "id-PACE-ECDH-GM-AES-CBC-CMAC-128",
         "brainpoolP256r1",
         std::nullopt},
        {"AES-256 IM beats AES-128 GM",
         {paceInfo("0202", 13), paceInfo("0404", 12)},
         "id-PACE-ECDH-IM-AES-CBC-CMAC-256",
         "NIST P-256",
         12},
        {"ECDH beats DH at the same cipher",
         {paceInfo("0104", 2), paceInfo("0204", 13)},
         "id-PACE-ECDH-GM-AES-CBC-CMAC-256",
         "brainpoolP256r1",
         13},
        {"the larger curve at the same cipher and mapping",
         {paceInfo("0202", 13), paceInfo("0202", 17)},
         "id-PACE-ECDH-GM-AES-CBC-CMAC-128",
         "brainpoolP512r1",
         17},
        {"unknown parameters are passed over",
         {paceInfo("0204", 31), paceInfo("0102", 0)},
         "id-PACE-DH-GM-AES-CBC-CMAC-128",
         "1024-bit MODP group with 160-bit prime order subgroup",
         0},
        {"explicit domain parameters by identifier",
         {paceInfo("0204", 33),
          tlv(0x30, cat({oid("04007F000702020402"),
                         tlv(0x30, cat({oid("2A8648CE3D0201"), oid("2B240303020801010B")})),
                         integer(33)}))},
         "id-PACE-ECDH-GM-AES-CBC-CMAC-256",
         "brainpoolP384r1",
         33},
    };
    for (const auto& c : cases) {
        // The infos sit in a vector here, which the initializer_list parameter of securityInfos
        // can't take, so the SET is assembled by hand.
        DataGroupAccess access(tlv(0x31, [&] {
            Bytes all;
            for (const Bytes& info : c.infos) all.insert(all.end(), info.begin(), info.end());
            return all;
        }()));
        access.parse();
        access.getSecurityInfo();
        const PaceChoice choice = choosePace(access);
        EXPECT_EQ(choice.variant.name(), c.variant) << c.name;
        // Explicit parameters must resolve to a named group too: the curve identifier ending in 0B
        // gives brainpoolP384r1.
        EXPECT_EQ(choice.group->name(), c.group) << c.name;
        EXPECT_EQ(choice.parameterReference, c.reference) << c.name;
    }
}

// The refusal is an exception, not an empty choice. The first input holds no PACEInfo at all; the
// others hold well-formed ones whose parameters can't be used.
TEST(ChoosePace, NothingUsableIsRefused) {
    EXPECT_THROW(choosePace(securityInfos({caInfo("0202", 1)})), ProtocolSelectionException);
    // Proprietary parameters without a PACEDomainParameterInfo.
    EXPECT_THROW(choosePace(securityInfos({paceInfo("0202", 40)})), ProtocolSelectionException);
    // A DH identifier on a curve.
    EXPECT_THROW(choosePace(securityInfos({paceInfo("0102", 13)})), ProtocolSelectionException);
}

TEST(ChooseChipAuthentication, ProtocolFromCardAccessOrDg14AndKeyByIdentifier) {
    // Parameter 13 is brainpoolP256r1, the curve that ecdhKeyInfo announces. The private keys are
    // dropped, since only the public points matter.
    const auto group = access::standardizedDomainParameters(13);
    const Bytes key1 = group->publicKey(group->generatePrivateKey());
    const Bytes key2 = group->publicKey(group->generatePrivateKey());

    // A passport: nothing in EF.CardAccess, two keys in DG14, the info names key 2.
    const DataGroupAccess passportAccess = securityInfos({paceInfo("0202", 13)});
    // The named key stands second, so taking the first key found would return key1 and fail.
    const DataGroupAccess twoKeys =
        securityInfos({caInfo("0204", 2), ecdhKeyInfo(key1, 1), ecdhKeyInfo(key2, 2)});
    ChipAuthenticationChoice choice = chooseChipAuthentication(passportAccess, twoKeys);
    EXPECT_EQ(choice.variant.name(), "id-CA-ECDH-AES-CBC-CMAC-256");
    EXPECT_EQ(choice.chipPublicKey, key2);
    EXPECT_EQ(choice.keyReference, 2);

    // EF.CardAccess names the protocol; one key: no key reference goes out.
    const DataGroupAccess cardAccess = securityInfos({paceInfo("0202", 13), caInfo("0202", 7)});
    // Identifier 7 agrees on both sides, but with a single key in DG14 the chip needs no hint,
    // hence the empty reference below.
    choice = chooseChipAuthentication(cardAccess, securityInfos({ecdhKeyInfo(key1, 7)}));
    EXPECT_EQ(choice.variant.name(), "id-CA-ECDH-AES-CBC-CMAC-128");
    EXPECT_EQ(choice.chipPublicKey, key1);
    EXPECT_EQ(choice.keyReference, std::nullopt);

    // No key with the named identifier; no CA info anywhere.
    EXPECT_THROW(chooseChipAuthentication(passportAccess,
                                          securityInfos({caInfo("0202", 3), ecdhKeyInfo(key1, 1)})),
                 ProtocolSelectionException);
    // A public key info gives the key agreement but no cipher, so a key alone isn't enough to
    // choose a protocol.
    EXPECT_THROW(chooseChipAuthentication(passportAccess, securityInfos({ecdhKeyInfo(key1, 1)})),
                 ProtocolSelectionException);
}

}  // namespace
