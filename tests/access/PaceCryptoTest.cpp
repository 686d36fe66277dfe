/*
 * Pins the AES primitives under PACE to published vectors and to each other. CMAC and the key
 * derivation are compared with RFC 4493 and ICAO values; getMAC and encrypt are then rebuilt by
 * hand from getCMAC, addPadding and encryptBlock. PaceCrypto is used as a const object, so keys
 * and counters are passed in on each call.
 */
#include "access/PaceCrypto.h"

#include <gtest/gtest.h>

#include "access/CryptoSupport.h"
#include "transport/Hex.h"

namespace kaveli::access {
namespace {

const Bytes kRfcKey = hexRepToBin("2B7E151628AED2A6ABF7158809CF4F3C");
const Bytes kRfcMessage = hexRepToBin(
    "6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51"
    "30C81C46A35CE411E5FBC1191A0A52EFF69F2445DF4F9B17AD2B417BE66C3710");

TEST(PaceCrypto_GetCMAC, MatchesRfc4493Vectors) {
    struct Case {
        std::size_t length;
        const char* tag;
    };
    // Lengths 0 and 40 end in an incomplete block and 16 and 64 in a full one, so both CMAC
    // subkeys are exercised.
    const Case cases[] = {{0, "BB1D6929E95937287FA37D129B756746"},
                          {16, "070A16B46B4D4144F79BDD9DD04A287C"},
                          {40, "DFA66747DE9AE63030CA32611497C827"},
                          {64, "51F0BEBF7E3B9D92FC49741779363CFE"}};
    for (const Case& c : cases) {
        const ByteSpan message(kRfcMessage.data(), c.length);
        EXPECT_EQ(binToHexRep(PaceCrypto{}.getCMAC(kRfcKey, message)), c.tag) << c.length;
    }
}

TEST(PaceCrypto_Kdf, DerivesIcaoPasswordKeyAndDistinctCounters) {
    // ICAO Doc 9303 Part 11 G.1: pi = SHA-1 of the MRZ information, K_pi = kdf(pi, 3).
    const std::string mrzInfo = "T22000129364081251010318";
    const Bytes pi = crypto::sha1(Bytes(mrzInfo.begin(), mrzInfo.end()));
    const PaceCrypto pc;
    // Counter 3 gives the password key; 1 and 2 give the encryption and MAC session keys, so the
    // three results must differ.
    EXPECT_EQ(binToHexRep(pc.kdf(pi, 3)), "89DED1B26624EC1E634C1989302849DD");
    const Bytes k1 = pc.kdf(pi, 1);
    const Bytes k2 = pc.kdf(pi, 2);
    EXPECT_EQ(k1.size(), 16u);
    EXPECT_NE(k1, k2);
    EXPECT_NE(k1, pc.kdf(pi, 3));
    EXPECT_EQ(pc.kdf(Bytes{}, 1).size(), 16u);
}

TEST(PaceCrypto_AddPadding, AlwaysAddsOneToSixteenBytes) {
    const PaceCrypto pc;
    EXPECT_EQ(binToHexRep(pc.addPadding(Bytes{})), "80000000000000000000000000000000");
    EXPECT_EQ(pc.addPadding(Bytes(15, 0xAA)), [] {
        Bytes b(15, 0xAA);
        b.push_back(0x80);
        return b;
    }());
    // A full block still gets a whole block of padding, 80 and fifteen zeros; otherwise data that
    // happens to end in 80 could not be told from padding.
    const Bytes block16 = pc.addPadding(Bytes(16, 0x11));
    ASSERT_EQ(block16.size(), 32u);
    EXPECT_EQ(block16[16], 0x80);
    EXPECT_EQ(block16[31], 0x00);
}

TEST(PaceCrypto_GetMAC, EqualsCmacOverPaddedCounterAndData) {
    const PaceCrypto pc;
    const Bytes ssc = hexRepToBin("00000000000000000000000000000001");
    const Bytes data = hexRepToBin("0CA4020C800000008711");
    Bytes joined = ssc;
    joined.insert(joined.end(), data.begin(), data.end());
    // getMAC pads by itself: 16 counter bytes and 10 data bytes make 26, padded to 32. The result
    // is the full CMAC.
    EXPECT_EQ(pc.getMAC(kRfcKey, ssc, data), pc.getCMAC(kRfcKey, pc.addPadding(joined)));
}

TEST(PaceCrypto_EncryptDecrypt, RoundTripsAndUsesTheEncryptedCounterAsIv) {
    const PaceCrypto pc;
    const Bytes ssc = hexRepToBin("000000000000000000000000000000FF");
    const Bytes data = hexRepToBin("011E");
    const Bytes cryptogram = pc.encrypt(kRfcKey, ssc, data);
    ASSERT_EQ(cryptogram.size(), 16u);
    // decrypt strips the padding again, so the two original bytes come back and not the 16-byte
    // block.
    EXPECT_EQ(pc.decrypt(kRfcKey, ssc, cryptogram), data);
    // CBC of one block with IV = E(ssc) is E(IV xor block).
    const Bytes iv = pc.encryptBlock(kRfcKey, ssc);
    Bytes block = pc.addPadding(data);
    for (std::size_t i = 0; i < 16; ++i) block[i] ^= iv[i];
    EXPECT_EQ(pc.encryptBlock(kRfcKey, block), cryptogram);
    EXPECT_EQ(pc.decryptBlock(kRfcKey, pc.encryptBlock(kRfcKey, block)), block);
}

TEST(PaceCrypto_Errors, BadKeyOrPartialBlockThrows) {
    const PaceCrypto pc;
    EXPECT_THROW(pc.encryptBlock(Bytes(15, 1), Bytes(16, 0)), CryptoError);
    EXPECT_THROW(pc.decryptBlock(kRfcKey, Bytes(15, 0)), CryptoError);
    // A 32-byte key selects AES-256, and two whole blocks are accepted; only partial blocks are
    // refused.
    EXPECT_NO_THROW(pc.encryptBlock(Bytes(32, 1), Bytes(32, 0)));
}

}  // namespace
}  // namespace kaveli::access
