/*
 * Checks PACE with ECDH Generic Mapping against the ICAO worked example, first the curve and key
 * steps alone, then whole exchanges through a scripted reader. The fixed values form a chain: the
 * password key decrypts the nonce, the nonce and the first key pair give a mapped generator, the
 * second key pair gives the shared secret, and that gives session keys and tokens. PaceRun
 * supplies the private keys and scriptKeyAgreement the four exchanges before the tokens. A run
 * ends with keys, with an empty result when the chip's token does not hold, or with an exception.
 */
#include "access/Pace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/CryptoSupport.h"
#include "access/Random.h"
#include "access/TLV.h"
#include "support/ErrorMatchers.h"
#include "support/ScriptedReader.h"
#include "transport/Hex.h"

namespace kaveli::access {
namespace {

using kaveli::test::ThrowsStatus;
using ::testing::ThrowsMessage;

// ICAO Doc 9303 Part 11 Appendix G.1 (ECDH, Generic Mapping, brainpoolP256r1).
const std::vector<int> kOid = {4, 0, 127, 0, 7, 2, 2, 4, 2, 2};
// The terminal's private keys: kX1 for the mapping and kX2 for the key agreement on the mapped
// generator.
const char* const kX1 = "7F4EF07B9EA82FD78AD689B38D0BC78CF21F249D953BC46F4C6E19259C010F99";
const char* const kX2 = "A73FB703AC1436A18E0CFA5ABB3F7BEC7A070E7A6788486BEE230C4A22762595";
// The nonce as the chip sends it, encrypted under kKPi; kS is the same nonce decrypted.
const char* const kZ = "95A3A016522EE98D01E76CB6B98B42C3";
const char* const kKPi = "89DED1B26624EC1E634C1989302849DD";
const char* const kS = "3F00C4D39D153F2B2A214A078D899B22";
// Points are uncompressed: 04, then X and Y of 32 bytes each, 65 bytes or hex 41 in the data
// objects.
const std::string kX1Pub =
    "047ACF3EFC982EC45565A4B155129EFBC74650DCBFA6362D896FC70262E0C2CC5E"
    "544552DCB6725218799115B55C9BAA6D9F6BC3A9618E70C25AF71777A9C4922D";
const std::string kY1 =
    "04824FBA91C9CBE26BEF53A0EBE7342A3BF178CEA9F45DE0B70AA601651FBA3F57"
    "30D8C879AAA9C9F73991E61B58F4D52EB87A0A0C709A49DC63719363CCD13C54";
const std::string kH =
    "0460332EF2450B5D247EF6D3868397D398852ED6E8CAF6FFEEF6BF85CA57057FD5"
    "0840CA7415BAF3E43BD414D35AA4608B93A2CAF3A4E3EA4E82C9C13D03EB7181";
const std::string kGPrime =
    "048CED63C91426D4F0EB1435E7CB1D74A46723A0AF21C89634F65A9AE87A9265E2"
    "8C879506743F8611AC33645C5B985C80B5F09A0B83407C1B6A4D857AE76FE522";
const std::string kX2Pub =
    "042DB7A64C0355044EC9DF190514C625CBA2CEA48754887122F3A5EF0D5EDD301C"
    "3556F3B3B186DF10B857B58F6A7EB80F20BA5DC7BE1D43D9BF850149FBB36462";
const std::string kY2 =
    "049E880F842905B8B3181F7AF7CAA9F0EFB743847F44A306D2D28C1D9EC65DF6DB"
    "7764B22277A2EDDC3C265A9F018F9CB852E111B768B326904B59A0193776F094";
// X coordinate of the point both sides reach; kdf turns it into kKsEnc with counter 1 and kKsMac
// with counter 2.
const char* const kSecret = "287E67647473022BDA9C65830675538EAC89D97535983CC23FF61896A6269915";
const char* const kKsEnc = "F5F0E35C0D7161EE6724EE513A0D9A7F";
const char* const kKsMac = "FE251C7858B356B24514B3BD5F4297D1";
const char* const kTPcd = "C2B0BD78D94BA866";
const char* const kTPicc = "3ABB9674BCE93C08";

// The MRZ password is the SHA-1 of the MRZ information, not its text; a CAN is passed as its plain
// characters.
Bytes mrzPassword() {
    const std::string info = "T22000129364081251010318";
    return crypto::sha1(Bytes(info.begin(), info.end()));
}

Bytes oidBytes() {
    return Bytes(kOid.begin(), kOid.end());
}

// The G.1 exchange up to (not including) the mutual authentication.
void scriptKeyAgreement(test::ScriptedReader& reader) {
    // Lc 0F is 15: the identifier object takes 12 bytes and the password reference 3. The final 01
    // names the MRZ as password.
    reader.expect("0022C1A40F800A04007F00070202040202830101", "9000", "MSE:Set AT");
    // Class byte 10 marks a command chain that goes on; only the token command, with class 00,
    // ends it.
    reader.expect("10860000027C0000", std::string("7C128010") + kZ + "9000", "encrypted nonce");
    reader.expect("10860000457C438141" + kX1Pub + "00", "7C438241" + kY1 + "9000", "mapping");
    reader.expect("10860000457C438341" + kX2Pub + "00", "7C438441" + kY2 + "9000", "key agreement");
}

std::string mutualAuthentication() {
    // Lc 0C is 12: two bytes for 7C 0A, two for 85 08 and eight for the token.
    return std::string("008600000C7C0A8508") + kTPcd + "00";
}

struct PaceRun {
    test::ScriptedReader reader;
    Iso7816 iso{reader};
    std::vector<std::string> traces;

    PaceRun() {
        iso.registerListener(
            [this](const std::string&, const std::string& m) { traces.push_back(m); });
    }
    std::optional<PaceKeys> run(const Bytes& password, int pwRef) {
        // The mapping draws its key first and the agreement second. With the two swapped, the
        // public keys sent would not match the scripted commands.
        ScopedRandomSource random(std::deque<Bytes>{hexRepToBin(kX1), hexRepToBin(kX2)});
        return Pace(iso).performPACE(kOid, password, pwRef);
    }
};

TEST(PaceCurve_GenericMapping, ReproducesAppendixG1Intermediates) {
    const PaceCrypto pc;
    const Bytes kPi = pc.kdf(mrzPassword(), 3);
    EXPECT_EQ(binToHexRep(kPi), kKPi);
    // The nonce is one raw block without padding, so decryptBlock is used and not decrypt.
    const Bytes s = pc.decryptBlock(kPi, hexRepToBin(kZ));
    EXPECT_EQ(binToHexRep(s), kS);

    const PaceCurve curve;
    EXPECT_EQ(binToHexRep(curve.publicKey(hexRepToBin(kX1))), kX1Pub);
    const Bytes h = curve.multiply(hexRepToBin(kX1), hexRepToBin(kY1));
    EXPECT_EQ(binToHexRep(h), kH);
    // Generic Mapping: G' = s * G + H, where H is the point shared through the first key pairs.
    const Bytes gPrime = curve.mapGenerator(s, h);
    EXPECT_EQ(binToHexRep(gPrime), kGPrime);
    // The second public key is taken on the mapped generator, so it needs multiply with gPrime;
    // publicKey works on the curve's standard one.
    EXPECT_EQ(binToHexRep(curve.multiply(hexRepToBin(kX2), gPrime)), kX2Pub);
    const Bytes secret = PaceCurve::xCoordinate(curve.multiply(hexRepToBin(kX2), hexRepToBin(kY2)));
    EXPECT_EQ(binToHexRep(secret), kSecret);
    EXPECT_EQ(binToHexRep(pc.kdf(secret, 1)), kKsEnc);
    EXPECT_EQ(binToHexRep(pc.kdf(secret, 2)), kKsMac);
}

TEST(PaceTokens_AppendixG1, ComputedOverTheOtherSidesKey) {
    const Bytes ksMac = hexRepToBin(kKsMac);
    // Length 4F is 79: 12 bytes for the identifier object and 67 for the point with its tag and
    // length.
    EXPECT_EQ(binToHexRep(publicKeyDataObject(oidBytes(), hexRepToBin(kY2))),
              "7F494F060A04007F000702020402028641" + kY2);
    // Each side authenticates the public key it received: the terminal's token covers kY2, the
    // chip's covers kX2Pub. Mixing them up would send the chip its own token.
    EXPECT_EQ(binToHexRep(authenticationToken(ksMac, oidBytes(), hexRepToBin(kY2))), kTPcd);
    EXPECT_EQ(binToHexRep(authenticationToken(ksMac, oidBytes(), hexRepToBin(kX2Pub))), kTPicc);
}

TEST(Pace_AppendixG1Transcript, ReproducedByteForByteAndKeysReturned) {
    PaceRun run;
    scriptKeyAgreement(run.reader);
    run.reader.expect(mutualAuthentication(), std::string("7C0A8608") + kTPicc + "9000", "mutual");
    const std::optional<PaceKeys> keys = run.run(mrzPassword(), 1);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(binToHexRep(keys->ksEnc.bytes()), kKsEnc);
    EXPECT_EQ(binToHexRep(keys->ksMac.bytes()), kKsMac);
    EXPECT_EQ(run.reader.remaining(), 0u);

    // No secret reaches a trace.
    const std::vector<std::string> secrets = {
        binToHexRep(mrzPassword()), kKPi, kS, kX1, kX2, kSecret, kKsEnc, kKsMac, kH.substr(2, 64),
        kGPrime.substr(2, 64)};
    ASSERT_FALSE(run.traces.empty());
    for (const std::string& line : run.traces) {
        for (const std::string& secret : secrets)
            EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(secret)));
    }
}

TEST(Pace_MutualAuthenticationAnswer, TokenDecidesTheResult) {
    struct Case {
        const char* name;
        std::string answer;
        bool keys;
    };
    // Objects 87 and 88 beside a valid 86 do not change the outcome. A wrong, missing or short
    // token gives an empty result, not an exception.
    const Case cases[] = {
        {"changed chip token", "7C0A86083ABB9674BCE93C099000", false},
        {"86 and 87 only", std::string("7C0F8608") + kTPicc + "87034445469000", true},
        {"86, 87 and 88", std::string("7C148608") + kTPicc + "870344454688034445479000", true},
        {"87 without 86", "7C05870344454 69000", false},
        {"empty dynamic data", "7C009000", false},
        {"token of the wrong length", "7C0986073ABB9674BCE93C9000", false},
    };
    for (const Case& c : cases) {
        PaceRun run;
        scriptKeyAgreement(run.reader);
        std::string answer = c.answer;
        // One answer string is written with a space in it, which must go before the hex is used.
        std::erase(answer, ' ');
        run.reader.expect(mutualAuthentication(), answer, c.name);
        const std::optional<PaceKeys> keys = run.run(mrzPassword(), 1);
        EXPECT_EQ(keys.has_value(), c.keys) << c.name;
        if (keys) {
            EXPECT_EQ(binToHexRep(keys->ksEnc.bytes()), kKsEnc) << c.name;
        }
    }
}

TEST(Pace_MutualAuthenticationAnswer, UnknownTagThrowsCodecError) {
    PaceRun run;
    scriptKeyAgreement(run.reader);
    // The length 0C takes in the 89 00 object, so the codec meets an unknown tag even though the
    // token before it is valid.
    run.reader.expect(mutualAuthentication(), std::string("7C0C8608") + kTPicc + "89009000");
    EXPECT_THAT([&] { run.run(mrzPassword(), 1); },
                ThrowsMessage<TLVException>("Unknown tag found: 8900"));
}

TEST(Pace_StatusError, PassesThroughAsIso7816Exception) {
    PaceRun run;
    scriptKeyAgreement(run.reader);
    run.reader.expect(mutualAuthentication(), "6300", "wrong password");
    // An error status from the chip throws and keeps its two bytes; the empty result is kept for
    // tokens that do not hold.
    EXPECT_THAT([&] { run.run(mrzPassword(), 1); }, ThrowsStatus(0x63, 0x00));
}

TEST(Pace_ChipPoint, OffCurveOrTruncatedIsRefused) {
    std::string offCurve = kY1;
    // Changes the last hex digit of Y, 4 to 5. X and the length stay valid, so only a check of the
    // curve equation can notice.
    offCurve[offCurve.size() - 1] = offCurve.back() == '4' ? '5' : '4';
    // The other two answers announce 67 bytes but carry fewer: a point cut to 32 bytes, and
    // nothing at all.
    const std::string answers[] = {"7C438241" + offCurve + "9000",
                                   "7C438241" + kY1.substr(0, 64) + "9000", "7C439000"};
    for (const std::string& answer : answers) {
        PaceRun run;
        run.reader.expect("0022C1A40F800A04007F00070202040202830101", "9000");
        run.reader.expect("10860000027C0000", std::string("7C128010") + kZ + "9000");
        // The script ends here: a bad mapping point must stop the run before a second public key
        // is sent.
        run.reader.expect("10860000457C438141" + kX1Pub + "00", answer);
        EXPECT_THROW(run.run(mrzPassword(), 1), CryptoError) << answer;
    }
}

TEST(Pace_EncryptedNonce, ShortAnswerStopsTheRun) {
    PaceRun run;
    run.reader.expect("0022C1A40F800A04007F00070202040202830101", "9000");
    // The lengths announce 16 nonce bytes but only 15 follow.
    run.reader.expect("10860000027C0000", "7CBB5D891F36B39AEAA2D2F0A861D68B7B3F172AE4");
    EXPECT_THROW(run.run(mrzPassword(), 1), CryptoError);
}

TEST(Pace_Answers, DataObjectsAreReadInsideTheDynamicAuthenticationData) {
    const std::string z = kZ;
    struct Case {
        std::string answer;
        bool decoded;  // to z, or else CryptoError
    };
    const Case cases[] = {
        {"7C128010" + z, true},
        {"7C81158101AA8010" + z, true},  // long form, another object first
        {"7C0481020102", false},         // no 80
        {"8010" + z, false},             // no 7C
        {"7C128010" + z.substr(2), false},
        {"7C028010" + z, false},  // 80 reaches past the end of 7C
    };
    for (const Case& c : cases) {
        if (c.decoded) {
            EXPECT_EQ(binToHexRep(dynamicAuthenticationObject(hexRepToBin(c.answer), 0x80)), z);
        } else {
            EXPECT_THROW(dynamicAuthenticationObject(hexRepToBin(c.answer), 0x80), CryptoError)
                << c.answer;
        }
    }
    // The mutual authentication answer: the codec sees only what 7C holds.
    EXPECT_EQ(binToHexRep(
                  *chipAuthenticationToken(hexRepToBin(std::string("7C0A8608") + kTPicc + "9999"))),
              kTPicc);
    // An empty 7C is well formed, so the result is no token instead of an exception.
    EXPECT_FALSE(chipAuthenticationToken(hexRepToBin("7C00")).has_value());
}

TEST(Pace_MseSetAt, CanWithReferenceTwoIsTheTwentyBytesOfTheStandard) {
    PaceRun run;
    // 5 header bytes and 15 data bytes make the twenty; the last byte 02 is the CAN reference. The
    // 6A80 answer ends the run after this single command.
    run.reader.expect("0022C1A40F800A04007F00070202040202830102", "6A80", "MSE:Set AT");
    const std::string can = "123456";
    EXPECT_THROW(run.run(Bytes(can.begin(), can.end()), 2), Iso7816Exception);
    EXPECT_EQ(run.reader.remaining(), 0u);
}

TEST(PaceUtilities, ConvertIntegersAndCounters) {
    const BigInt n = hex_to_int(hexRepToBin("00012345"));
    // Leading zeros do not survive the number: 00012345 comes back as three bytes. The flag
    // reverses the byte order, and zero still takes one byte.
    EXPECT_EQ(binToHexRep(long_to_bytearray(n.get())), "012345");
    EXPECT_EQ(binToHexRep(long_to_bytearray(n.get(), true)), "452301");
    EXPECT_EQ(binToHexRep(long_to_bytearray(hex_to_int(Bytes{}).get())), "00");

    Bytes counter = hexRepToBin("00FFFF");
    // The carry moves left from the given index: FF at 2 and at 1 both wrap to 00, and byte 0
    // becomes 01.
    incrementAtIndex(counter, 2);
    EXPECT_EQ(binToHexRep(counter), "010000");
    counter = hexRepToBin("FFFF00");
    incrementAtIndex(counter, 1);
    // A carry out of byte 0 is dropped, so the counter wraps to zero and keeps its length.
    EXPECT_EQ(binToHexRep(counter), "000000");
    counter = hexRepToBin("0001FF");
    incrementAtIndex(counter, 1);
    // Bytes to the right of the index are left alone.
    EXPECT_EQ(binToHexRep(counter), "0002FF");
}

TEST(PaceCurve_Encoding, LeadingZeroCoordinatesKeepThirtyTwoBytes) {
    // Search small multiples of G for a point whose X and one whose Y begins
    // with a zero byte; both must still encode as 65 bytes and decode back.
    const PaceCurve curve;
    bool zeroX = false;
    bool zeroY = false;
    // About one point in 256 has a zero first byte in a given coordinate, so the bound leaves
    // ample room; the loop stops once both kinds are found.
    for (unsigned k = 1; k < 5000 && !(zeroX && zeroY); ++k) {
        const Bytes p =
            curve.publicKey(Bytes{static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)});
        ASSERT_EQ(p.size(), 65u);
        if (p[1] == 0 && !zeroX) {
            zeroX = true;
            const Bytes x = PaceCurve::xCoordinate(p);
            EXPECT_EQ(x.size(), 32u);
            EXPECT_EQ(x[0], 0);
            // Multiplying by 1 forces a decode and a new encode, so a dropped leading zero would
            // change the bytes.
            EXPECT_EQ(curve.multiply(Bytes{1}, p), p);
            EXPECT_EQ(PaceCrypto{}.kdf(x, 1).size(), 16u);
        }
        // Index 33 is the first byte of Y: one prefix byte and 32 bytes of X come before it.
        if (p[33] == 0 && !zeroY) {
            zeroY = true;
            EXPECT_EQ(curve.multiply(Bytes{1}, p), p);
        }
    }
    EXPECT_TRUE(zeroX);
    EXPECT_TRUE(zeroY);
}

TEST(Pace_OtherProtocolIdentifier, GoesIntoCommandsAndTokensUnchanged) {
    // id-PACE-ECDH-GM-AES-CBC-CMAC-256 against a chip that refuses our token.
    const std::vector<int> oid256 = {4, 0, 127, 0, 7, 2, 2, 4, 2, 4};
    PaceRun run;
    run.reader.expect("0022C1A40F800A04007F00070202040204830101", "9000", "MSE:Set AT");
    run.reader.expect("10860000027C0000", std::string("7C128010") + kZ + "9000");
    run.reader.expect("10860000457C438141" + kX1Pub + "00", "7C438241" + kY1 + "9000");
    run.reader.expect("10860000457C438341" + kX2Pub + "00", "7C438441" + kY2 + "9000");
    const Bytes token = authenticationToken(hexRepToBin(kKsMac),
                                            Bytes(oid256.begin(), oid256.end()), hexRepToBin(kY2));
    // The identifier is part of the data the token covers, so a changed last byte gives another
    // token even with the same key and point.
    EXPECT_NE(binToHexRep(token), kTPcd);
    run.reader.expect("008600000C7C0A8508" + binToHexRep(token) + "00", "6300", "token refused");
    ScopedRandomSource random(std::deque<Bytes>{hexRepToBin(kX1), hexRepToBin(kX2)});
    EXPECT_THROW(Pace(run.iso).performPACE(oid256, mrzPassword(), 1), Iso7816Exception);
    EXPECT_EQ(run.reader.remaining(), 0u);
}

}  // namespace
}  // namespace kaveli::access
