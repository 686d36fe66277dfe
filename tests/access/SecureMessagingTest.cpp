/*
 * Tests SecureMessaging in its two modes, BAC with 3DES and PACE with AES. BAC is held against the
 * printed session of Appendix D.4, while AES is held against messages that local helpers build
 * with direct OpenSSL calls, so the class is not compared with itself. Both sides share a send
 * sequence counter that enters the MACs and, under AES, the IVs: protect raises it by one, and
 * unprotect raises it again before it checks the answer. In a session started at zero, commands
 * therefore use odd values and answers even ones, and a test that skips protect has to build its
 * answer for counter 1.
 */
#include "access/SecureMessaging.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/ErrorMatchers.h"
#include "support/ScriptedReader.h"
#include "support/TestBytes.h"
#include "transport/Hex.h"
#include "transport/Iso7816.h"
#include "transport/OpenSslPtr.h"

namespace kaveli::access {
namespace {

using kaveli::test::ThrowsStatus;
using ::testing::ThrowsMessage;

using kaveli::test::cat;

// ICAO Doc 9303 Part 11 Appendix D.4 session after BAC.
const Bytes kKsEnc = hexRepToBin("979EC13B1CBFE9DCD01AB0FED307EAE5");
const Bytes kKsMac = hexRepToBin("F1CB1F1FB5ADF208806B89DC579DC1F8");
// The counter before the first command, which itself is protected with the next value, ending in
// 27. Eight bytes are one 3DES block.
const Bytes kSsc = hexRepToBin("887022120C06C226");

// Splits a recorded answer into its data and the two status bytes at its end. The text has to hold
// at least those two bytes, and they are read before the resize cuts them off.
ResponseAPDU answer(const std::string& hexWithSw) {
    Bytes b = hexRepToBin(hexWithSw);
    const int sw1 = b[b.size() - 2];
    const int sw2 = b[b.size() - 1];
    b.resize(b.size() - 2);
    return ResponseAPDU(b, sw1, sw2);
}

// pad appends 80 and then zeros up to a multiple of 8, so data that already fills a block gains a
// whole further block. unpad gives its input back unchanged when no 80 stands before the trailing
// zeros.
TEST(Pad_Unpad, FollowIso9797Method2) {
    EXPECT_EQ(binToHexRep(pad(hexRepToBin("AABBCC"))), "AABBCC8000000000");
    EXPECT_EQ(binToHexRep(pad(Bytes(8, 0x11))), "11111111111111118000000000000000");
    EXPECT_EQ(binToHexRep(unpad(hexRepToBin("0102800000"))), "0102");
    EXPECT_EQ(binToHexRep(unpad(hexRepToBin("010203"))), "010203");
    EXPECT_EQ(binToHexRep(unpad(hexRepToBin("01020000"))), "01020000");
    EXPECT_TRUE(unpad(Bytes{}).empty());
}

TEST(RetailMac_Bac, ReproducesMifdOfAppendixD3) {
    const Bytes kmac = hexRepToBin("7962D9ECE03D1ACD4C76089DCE131543");
    const Bytes eifd =
        hexRepToBin("72C29C2371CC9BDB65B779B8E8D37B29ECC154AA56A8799FAE2F498F76ED92F2");
    // mac does not pad by itself: the caller passes 40 bytes here, the 32 of the cryptogram and
    // one block of padding.
    EXPECT_EQ(binToHexRep(mac(kmac, pad(eifd))), "5F1448EEA8AD90A7");
}

// One session over three exchanges, so each step depends on the counter left by the one before.
// The exchanges cannot be reordered or run singly.
TEST(SecureMessaging_Bac, ReproducesAppendixD4BothDirections) {
    SecureMessaging sm(kKsEnc, kKsMac, kSsc, "BAC");
    struct Exchange {
        CommandAPDU plain;
        const char* protectedCmd;
        const char* answer;
        const char* data;
    };
    const Exchange exchanges[] = {
        {CommandAPDU("00", "A4", "02", "0C", "02", "011E"),
         "0CA4020C158709016375432908C044F68E08BF8B92D635FF24F800",
         "9942385050ADB0938F334234B560F306", ""},
        {CommandAPDU("00", "B0", "00", "00", "", "", "04"),
         "0CB000000D9701048E08ED6705417E96BA5500",
         "87ED96F5587564C23A7DE5BC07D07C954660D42BBBB7F49A6CE56A", "60145F01"},
        {CommandAPDU("00", "B0", "00", "04", "", "", "12"),
         "0CB000040D9701128E082EA28A70F3C7B53500",
         "871996ED1709216A7A3D252417A3E1E34EB53B19DD1127CB7FB17C5883CC1B206F2C6AB5A473EA22763FF8",
         "04303130365F36063034303030305C026175"},
    };
    // Two values for each exchange, after the command and after the answer; step walks through
    // them.
    const char* counters[] = {"887022120C06C227", "887022120C06C228", "887022120C06C229",
                              "887022120C06C22A", "887022120C06C22B", "887022120C06C22C"};
    int step = 0;
    for (const Exchange& e : exchanges) {
        EXPECT_EQ(sm.protect(e.plain).getHexRepAPDU(), e.protectedCmd);
        EXPECT_EQ(binToHexRep(sm.ssc()), counters[step++]);
        // Has to follow protect of the same exchange, because the printed answer's MAC is computed
        // over the next counter value.
        const ResponseAPDU plain = sm.unprotect(answer(e.answer));
        EXPECT_EQ(binToHexRep(plain.getRes()), e.data);
        EXPECT_EQ(plain.getSW1(), 0x90);
        EXPECT_EQ(plain.getSW2(), 0x00);
        EXPECT_EQ(binToHexRep(sm.ssc()), counters[step++]);
    }
}

// The same session driven through Iso7816, which has to protect what it sends and hand back the
// deciphered data.
TEST(SecureMessaging_InstalledInIso7816, AppendixD4ThroughTheCommandLayer) {
    test::ScriptedReader reader;
    reader.expect("0CA4020C158709016375432908C044F68E08BF8B92D635FF24F800",
                  "9942385050ADB0938F334234B560F306");
    reader.expect("0CB000000D9701048E08ED6705417E96BA5500",
                  "87ED96F5587564C23A7DE5BC07D07C954660D42BBBB7F49A6CE56A");
    reader.expect(
        "0CB000040D9701128E082EA28A70F3C7B53500",
        "871996ED1709216A7A3D252417A3E1E34EB53B19DD1127CB7FB17C5883CC1B206F2C6AB5A473EA22763FF8");
    Iso7816 iso(reader);
    // Shared with iso, so the test can read the counter of the object that the command layer uses.
    auto sm = std::make_shared<SecureMessaging>(kKsEnc, kKsMac, kSsc, "BAC");
    iso.setCiphering(sm);
    EXPECT_TRUE(iso.selectFile("02", "0C", "011E").empty());
    EXPECT_EQ(binToHexRep(iso.readBinary(0, 4)), "60145F01");
    // Offset 4 and length 0x12 become P1 P2 00 04 and Le 12, the third command of D.4.
    EXPECT_EQ(binToHexRep(iso.readBinary(4, 0x12)), "04303130365F36063034303030305C026175");
    EXPECT_EQ(binToHexRep(sm->ssc()), "887022120C06C22C");

    // A refused read: the status reaches the command layer unchanged and the
    // counter advanced for the command only.
    SecureMessaging twin(kKsEnc, kKsMac, hexRepToBin("887022120C06C22C"), "BAC");
    reader.expect(twin.protect(CommandAPDU("00", "B0", "00", "16", "", "", "04")).getHexRepAPDU(),
                  "6A82");
    EXPECT_THAT([&] { iso.readBinary(0x16, 4); }, ThrowsStatus(0x6A, 0x82));
    EXPECT_EQ(binToHexRep(sm->ssc()), "887022120C06C22D");
}

// ---- AES mode against an independent computation on raw OpenSSL calls ----

// G.1 session keys.
const Bytes kAesEnc = hexRepToBin("F5F0E35C0D7161EE6724EE513A0D9A7F");
const Bytes kAesMac = hexRepToBin("FE251C7858B356B24514B3BD5F4297D1");

// Enciphers whole blocks with the named AES mode. An empty iv is passed on as null, as ECB takes
// none, and the length of data has to be a multiple of 16 because padding is off.
Bytes rawAes(const char* name, const Bytes& key, const Bytes& iv, const Bytes& data) {
    OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    OpenSslPtr<EVP_CIPHER, EVP_CIPHER_free> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
    EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), iv.empty() ? nullptr : iv.data(),
                        nullptr);
    // OpenSSL would otherwise add a padding block of its own to data that the callers have already
    // padded.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(data.size() + 16);
    int n = 0;
    int f = 0;
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &f);
    out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(f));
    return out;
}

// AES-CMAC cut to its first 8 bytes, the length of the MAC carried in DO'8E'.
Bytes rawCmac8(const Bytes& key, const Bytes& data) {
    OpenSslPtr<EVP_MAC, EVP_MAC_free> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
    OpenSslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> ctx(EVP_MAC_CTX_new(mac.get()));
    // An array and not a literal, since the OSSL_PARAM constructor takes a pointer to non-const
    // characters; the length 0 makes it measure the string.
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    Bytes out(16);
    std::size_t length = 0;
    EVP_MAC_init(ctx.get(), key.data(), key.size(), params);
    EVP_MAC_update(ctx.get(), data.data(), data.size());
    EVP_MAC_final(ctx.get(), out.data(), &length, out.size());
    out.resize(8);
    return out;
}

// At least the byte 80 is added in every case: 3 bytes become 16, and 16 become 32.
Bytes pad16(Bytes b) {
    b.push_back(0x80);
    while (b.size() % 16 != 0) b.push_back(0);
    return b;
}

// The 16-byte big-endian counter for small values. Just the last byte is filled, so n has to lie
// between 0 and 255.
Bytes sscBlock(int n) {
    Bytes b(16, 0);
    b[15] = static_cast<std::uint8_t>(n);
    return b;
}

// Under AES the IV is not zero but the counter block enciphered with the encryption key, so the
// same plain text gives a different cryptogram in each message.
Bytes aesCryptogram(int ssc, const Bytes& plain) {
    const Bytes iv = rawAes("AES-128-ECB", kAesEnc, {}, sscBlock(ssc));
    return rawAes("AES-128-CBC", kAesEnc, iv, pad16(plain));
}

// What the chip sends for data already padded (none when empty), with a
// correct MAC; `sw` is the outer status.
ResponseAPDU chipResponsePadded(int ssc, const Bytes& padded,
                                const Bytes& do99 = {0x99, 0x02, 0x90, 0x00},
                                std::uint16_t sw = 0x9000) {
    // Stays empty when there is no data, and then adds nothing to the MAC input or to the answer.
    Bytes do87;
    if (!padded.empty()) {
        const Bytes iv = rawAes("AES-128-ECB", kAesEnc, {}, sscBlock(ssc));
        const Bytes c = rawAes("AES-128-CBC", kAesEnc, iv, padded);
        // The length counts the padding indicator 01 as well: 16 bytes of cryptogram give 87 11
        // 01. A single length byte is enough for cryptograms of up to 126 bytes.
        do87 = cat({{0x87, static_cast<std::uint8_t>(c.size() + 1), 0x01}, c});
    }
    // The MAC covers the counter, DO'87' and DO'99' in this order, but not the outer status, which
    // travels in the clear.
    const Bytes mac = rawCmac8(kAesMac, pad16(cat({sscBlock(ssc), do87, do99})));
    return ResponseAPDU(cat({do87, do99, {0x8E, 0x08}, mac}), sw >> 8, sw & 0xFF);
}

// What the chip sends for `plain` data (possibly empty) and status 90 00.
ResponseAPDU chipResponse(int ssc, const Bytes& plain,
                          const Bytes& do99 = {0x99, 0x02, 0x90, 0x00}) {
    // Without data the chip sends no DO'87' at all, rather than a block that holds nothing but
    // padding.
    return chipResponsePadded(ssc, plain.empty() ? Bytes{} : pad16(plain), do99);
}

// Decimal text of a big-endian unsigned number, by schoolbook division.
std::string decimal(Bytes n) {
    std::string digits;
    // Each round divides the number by ten in place and puts the remainder in front of the digits.
    // For 01 00 the first round leaves 00 19 and the digit 6, then come 5 and 2, giving 256.
    while (std::any_of(n.begin(), n.end(), [](std::uint8_t b) { return b != 0; })) {
        int remainder = 0;
        for (auto& b : n) {
            // The remainder is at most 9, so value is at most 2559 and its tenth, 255, still fits
            // the byte.
            const int value = remainder * 256 + b;
            b = static_cast<std::uint8_t>(value / 10);
            remainder = value % 10;
        }
        digits.insert(digits.begin(), static_cast<char>('0' + remainder));
    }
    return digits.empty() ? "0" : digits;
}

TEST(SecureMessaging_Pace, MatchesIndependentComputationBothDirections) {
    // The single byte 0 is widened to a 16-byte counter, as the first MAC below confirms.
    SecureMessaging sm(kAesEnc, kAesMac, Bytes{0}, "PACE");
    std::vector<std::string> traces;
    sm.registerListener([&](const std::string&, const std::string& m) { traces.push_back(m); });

    // SELECT with data, no Le: SSC 1.
    const Bytes select = cat({{0x87, 0x11, 0x01}, aesCryptogram(1, {0x01, 0x1C})});
    // The command header is padded to a block of its own before the data objects follow, and the
    // whole is then padded once more. The header is used with its protected class byte 0C.
    const Bytes selectMac =
        rawCmac8(kAesMac, pad16(cat({sscBlock(1), pad16({0x0C, 0xA4, 0x02, 0x0C}), select})));
    // Lc 1D is 29: 19 bytes of DO'87' and 10 of DO'8E'.
    EXPECT_EQ(sm.protect(CommandAPDU("00", "A4", "02", "0C", "02", "011C")).getHexRepAPDU(),
              "0CA4020C1D" + binToHexRep(select) + "8E08" + binToHexRep(selectMac) + "00");
    ResponseAPDU plain = sm.unprotect(chipResponse(2, {}));
    EXPECT_TRUE(plain.getRes().empty());
    EXPECT_EQ(plain.getSW1(), 0x90);

    // READ BINARY with Le 04: SSC 3, DO'97' and no DO'87'.
    const Bytes readMac = rawCmac8(
        kAesMac, pad16(cat({sscBlock(3), pad16({0x0C, 0xB0, 0x00, 0x00}), {0x97, 0x01, 0x04}})));
    EXPECT_EQ(sm.protect(CommandAPDU("00", "B0", "00", "00", "", "", "04")).getHexRepAPDU(),
              "0CB000000D970104"
              "8E08" +
                  binToHexRep(readMac) + "00");
    const Bytes data = hexRepToBin("60145F01");
    plain = sm.unprotect(chipResponse(4, data));
    EXPECT_EQ(plain.getRes(), data);
    EXPECT_EQ(binToHexRep(sm.ssc()), binToHexRep(sscBlock(4)));

    // A flipped MAC byte: the decimal value of the whole response.
    sm.protect(CommandAPDU("00", "B0", "00", "04", "", "", "04"));
    ResponseAPDU forged = chipResponse(6, data);
    Bytes body = forged.getRes();
    body.back() ^= 0x01;
    // The altered body has to be put back before the expected message is formed, since the message
    // shows the decimal value of the altered answer.
    forged.setRes(body);
    EXPECT_THAT([&] { sm.unprotect(forged); },
                ThrowsMessage<SecureMessagingException>("Invalid checksum for the rapdu : " +
                                                        decimal(forged.getBinAPDU())));
    // The counter moved although the check failed, because it has to be raised before the MAC can
    // be computed.
    EXPECT_EQ(binToHexRep(sm.ssc()), binToHexRep(sscBlock(6)));

    for (const std::string& line : traces) {
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(binToHexRep(kAesEnc))));
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(binToHexRep(kAesMac))));
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("60145F01")));
    }
}

// The BAC counterpart of the trace check: session keys and deciphered file content must not reach
// a listener. The ASSERT on traces keeps the loop from passing because nothing was recorded.
TEST(SecureMessaging_Bac, TracesCarryNoKeysNorPlainData) {
    SecureMessaging sm(kKsEnc, kKsMac, kSsc, "BAC");
    std::vector<std::string> traces;
    sm.registerListener([&](const std::string&, const std::string& m) { traces.push_back(m); });
    sm.protect(CommandAPDU("00", "A4", "02", "0C", "02", "011E"));
    sm.unprotect(answer("9942385050ADB0938F334234B560F306"));
    sm.protect(CommandAPDU("00", "B0", "00", "00", "", "", "04"));
    EXPECT_EQ(
        binToHexRep(sm.unprotect(answer("87ED96F5587564C23A7DE5BC07D07C954660D42BBBB7F49A6CE56A"))
                        .getRes()),
        "60145F01");
    ASSERT_FALSE(traces.empty());
    for (const std::string& line : traces) {
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(binToHexRep(kKsEnc))));
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(binToHexRep(kKsMac))));
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("60145F01")));
    }
}

TEST(SecureMessaging_Counter, WidthsAndCarries) {
    // The carry has to cross from the lower four bytes into the upper four.
    SecureMessaging bac(kKsEnc, kKsMac, hexRepToBin("00000000FFFFFFFF"), "BAC");
    bac.protect(CommandAPDU("00", "B0", "00", "00", "", "", "04"));
    EXPECT_EQ(binToHexRep(bac.ssc()), "0000000100000000");

    // A start value shorter than a block is filled with zeros on the left, so 05 becomes the
    // number 5.
    SecureMessaging shortStart(kKsEnc, kKsMac, Bytes{0x05}, "BAC");
    EXPECT_EQ(binToHexRep(shortStart.ssc()), "0000000000000005");
    // The largest value wraps to zero and raises no error.
    SecureMessaging wrap(kKsEnc, kKsMac, Bytes(8, 0xFF), "BAC");
    wrap.protect(CommandAPDU("00", "B0", "00", "00", "", "", "04"));
    EXPECT_EQ(binToHexRep(wrap.ssc()), "0000000000000000");
    // Nine bytes exceed the 8-byte counter of 3DES, and the constructor refuses them.
    EXPECT_THROW(SecureMessaging(kKsEnc, kKsMac, Bytes(9, 0x01), "BAC"), SecureMessagingException);

    SecureMessaging pace(kAesEnc, kAesMac, Bytes{}, "PACE");
    EXPECT_EQ(pace.ssc(), Bytes(16, 0));
    // Commands alone advance the counter, so 255 of them bring it to FF and the next one has to
    // carry into the second byte from the right.
    for (int i = 0; i < 255; ++i) pace.protect(CommandAPDU("00", "B0", "00", "00", "", "", "04"));
    EXPECT_EQ(binToHexRep(pace.ssc()), std::string(30, '0') + "FF");
    pace.protect(CommandAPDU("00", "B0", "00", "00", "", "", "04"));
    EXPECT_EQ(binToHexRep(pace.ssc()), std::string(28, '0') + "0100");
}

TEST(SecureMessaging_Protect, LeAndLcRules) {
    SecureMessaging sm(kAesEnc, kAesMac, Bytes{}, "PACE");
    const std::string noLe =
        sm.protect(CommandAPDU("00", "22", "C1", "A4", "03", "830102")).getHexRepAPDU();
    // DO'87' (19 bytes) is followed directly by DO'8E': no DO'97'.
    EXPECT_EQ(noLe.substr(0, 10), "0C22C1A41D");
    // Position 48 is 10 digits of header and Lc plus 38 digits, or 19 bytes, of DO'87'.
    EXPECT_EQ(noLe.substr(10 + 38, 4), "8E08");
    EXPECT_EQ(noLe.substr(noLe.size() - 2), "00");
    const std::string le00 =
        sm.protect(CommandAPDU("00", "B0", "00", "00", "", "", "00")).getHexRepAPDU();
    // A Le of 00 is a real request for up to 256 bytes and has to appear in DO'97'; leaving it out
    // would mean that no data is expected.
    EXPECT_EQ(le00.substr(0, 16), "0CB000000D970100");
    EXPECT_EQ(le00.substr(le00.size() - 2), "00");
    // Chaining and other class bits are dropped.
    EXPECT_EQ(sm.protect(CommandAPDU("10", "B0", "00", "00", "", "", "04")).getCla(), "0C");

    EXPECT_THROW(sm.protect(CommandAPDU("00", "D6", "00", "00", "", std::string(512, 'A'))),
                 SecureMessagingException);
    // 240 bytes pad to 256, and with the indicator, the tag and length and the MAC object they
    // make 271, more than the 255 a short Lc can state.
    EXPECT_THROW(sm.protect(CommandAPDU("00", "D6", "00", "00", "F0", std::string(480, 'A'))),
                 SecureMessagingException);
    // 223 bytes pad to 224. DO'87' then takes 228 bytes and DO'8E' 10, and these 238 fit.
    EXPECT_NO_THROW(sm.protect(CommandAPDU("00", "D6", "00", "00", "DF", std::string(446, 'A'))));
}

TEST(SecureMessaging_Unprotect, StatusOtherThan9000PassesUnchanged) {
    SecureMessaging sm(kAesEnc, kAesMac, Bytes{}, "PACE");
    const ResponseAPDU notFound(Bytes{}, 0x6A, 0x82);
    const ResponseAPDU back = sm.unprotect(notFound);
    EXPECT_EQ(back.getBinAPDU(), notFound.getBinAPDU());
    // Such an answer carries no MAC to check, so the counter is left where it was.
    EXPECT_EQ(sm.ssc(), Bytes(16, 0));
}

TEST(SecureMessaging_Unprotect, StatusAndMacOnlyGiveEmptyDataWithInnerStatus) {
    SecureMessaging sm(kAesEnc, kAesMac, Bytes{}, "PACE");
    // The inner status 62 82 differs from the outer 90 00, and the result has to show the inner
    // one, which the MAC covers.
    const ResponseAPDU plain = sm.unprotect(chipResponse(1, {}, {0x99, 0x02, 0x62, 0x82}));
    EXPECT_TRUE(plain.getRes().empty());
    EXPECT_EQ(plain.getSW1(), 0x62);
    EXPECT_EQ(plain.getSW2(), 0x82);
}

TEST(SecureMessaging_Unprotect, ProtectedWarningIsVerifiedAndKeepsTheCounterInStep) {
    SecureMessaging sm(kAesEnc, kAesMac, Bytes{}, "PACE");
    sm.protect(CommandAPDU("00", "B0", "00", "00", "", "", "08"));
    // End of file reached: fewer bytes than asked, status 62 82 inside and out.
    const Bytes data = hexRepToBin("0102");
    // Here the outer status is not 90 00, yet the answer carries protected objects, so it has to
    // be verified and deciphered instead of being passed through like a bare 6A 82.
    const ResponseAPDU warning =
        sm.unprotect(chipResponsePadded(2, pad16(data), {0x99, 0x02, 0x62, 0x82}, 0x6282));
    EXPECT_EQ(warning.getRes(), data);
    EXPECT_EQ(warning.getSW1(), 0x62);
    EXPECT_EQ(warning.getSW2(), 0x82);
    EXPECT_EQ(sm.ssc(), sscBlock(2));
    // The next exchange still verifies: chip and terminal count alike.
    sm.protect(CommandAPDU("00", "B0", "00", "02", "", "", "02"));
    // Had the warning not been counted, the answer built for 4 would fail its MAC here.
    EXPECT_EQ(sm.unprotect(chipResponse(4, data)).getRes(), data);

    // A warning whose MAC is wrong is refused, not handed on.
    SecureMessaging other(kAesEnc, kAesMac, Bytes{}, "PACE");
    other.protect(CommandAPDU("00", "B0", "00", "00", "", "", "08"));
    ResponseAPDU forged = chipResponsePadded(2, {}, {0x99, 0x02, 0x62, 0x82}, 0x6282);
    Bytes body = forged.getRes();
    body.back() ^= 0x01;
    forged.setRes(body);
    EXPECT_THAT([&] { other.unprotect(forged); },
                ThrowsMessage<SecureMessagingException>(
                    ::testing::StartsWith("Invalid checksum for the rapdu : ")));
}

TEST(SecureMessaging_Unprotect, PaddingIsCheckedAfterACorrectMac) {
    struct Case {
        const char* padded;  // the plain text the chip enciphers, hex
        const char* data;    // the data handed on, or nullptr for a refusal
    };
    // Valid padding is one 80 followed by zeros within the last block. A full block of padding is
    // valid too and stands for empty data.
    const Case cases[] = {
        {"01028000000000000000000000000000", "0102"},
        {"0102030405060708090A0B0C0D0E0F80", "0102030405060708090A0B0C0D0E0F"},
        {"80000000000000000000000000000000", ""},
        {"01020000000000000000000000000000", nullptr},  // no 80
        {"0102030405060708090A0B0C0D0E0F7F", nullptr},  // final 7F
        {"00000000000000000000000000000000", nullptr},  // all zeros
        // 80 followed by more than a block of zeros.
        {"01800000000000000000000000000000"
         "00000000000000000000000000000000",
         nullptr},
    };
    for (const Case& c : cases) {
        // A new session for each case, so the counter starts at zero and the answer built for 1
        // fits.
        SecureMessaging sm(kAesEnc, kAesMac, Bytes{}, "PACE");
        // The MAC is computed over the cryptogram and is right in each case, so a refusal can come
        // from nothing but the padding.
        const ResponseAPDU r = chipResponsePadded(1, hexRepToBin(c.padded));
        if (c.data != nullptr) {
            EXPECT_EQ(binToHexRep(sm.unprotect(r).getRes()), c.data) << c.padded;
        } else {
            EXPECT_THAT([&] { sm.unprotect(r); }, ThrowsMessage<SecureMessagingException>(
                                                      "Wrong padding in the deciphered data"))
                << c.padded;
        }
    }
}

// Odd instructions such as B1 carry data that is itself coded in TLV. It travels in DO'85', which
// has no indicator byte, so its length is 10 (hex) where DO'87' would show 11.
TEST(SecureMessaging_OddIns, DataInDo85WithoutIndicatorBothWays) {
    SecureMessaging sm(kAesEnc, kAesMac, Bytes{}, "PACE");
    // READ BINARY B1 at offset 8000: 54 02 80 00 enciphered in DO'85', Le in DO'97'.
    const Bytes offset{0x54, 0x02, 0x80, 0x00};
    const Bytes do85 = cat({{0x85, 0x10}, aesCryptogram(1, offset)});
    const Bytes mac = rawCmac8(
        kAesMac,
        pad16(cat({sscBlock(1), pad16({0x0C, 0xB1, 0x00, 0x00}), do85, {0x97, 0x01, 0xDF}})));
    // Lc 1F is 31: 18 bytes of DO'85', 3 of DO'97' and 10 of DO'8E'.
    EXPECT_EQ(
        sm.protect(CommandAPDU("00", "B1", "00", "00", "04", "54028000", "DF")).getHexRepAPDU(),
        "0CB100001F" + binToHexRep(do85) + "9701DF8E08" + binToHexRep(mac) + "00");

    const Bytes data{0x53, 0x03, 0x01, 0x02, 0x03};
    const Bytes answer = cat({{0x85, 0x10}, aesCryptogram(2, data)});
    const Bytes do99{0x99, 0x02, 0x90, 0x00};
    const Bytes answerMac = rawCmac8(kAesMac, pad16(cat({sscBlock(2), answer, do99})));
    const ResponseAPDU plain =
        sm.unprotect(ResponseAPDU(cat({answer, do99, {0x8E, 0x08}, answerMac}), 0x90, 0x00));
    // The object 53 03 around the file bytes is still there; taking it off is left to the caller.
    EXPECT_EQ(plain.getRes(), data);
}

TEST(SecureMessaging_ExtendedLength, TwoByteLeAndAnExtendedProtectedCommand) {
    SecureMessaging sm(kAesEnc, kAesMac, Bytes{}, "PACE");
    // An extended Le is written as 00 and two bytes, so 000400 asks for 1024 bytes. The two bytes
    // go into DO'97', and the protected command has to be extended as well.
    const std::string command =
        sm.protect(CommandAPDU("00", "B0", "00", "00", "", "", "000400")).getHexRepAPDU();
    // Extended Lc 00 00 0E, DO'97' 02 04 00, MAC, extended Le 00 00.
    EXPECT_EQ(command.substr(0, 22), "0CB0000000000E97020400");
    EXPECT_EQ(command.substr(command.size() - 4), "0000");
    // An answer within what the Le asked for is taken...
    const ResponseAPDU plain = sm.unprotect(chipResponse(2, {}));
    EXPECT_TRUE(plain.getRes().empty());
    // ...but not beyond what the Le asked for.
    sm.protect(CommandAPDU("00", "B0", "00", "00", "", "", "000400"));
    // 2000 bytes are well above the 1024 asked for plus what padding and the data objects add.
    Bytes huge(2000, 0xAB);
    EXPECT_THAT([&] { sm.unprotect(ResponseAPDU(huge, 0x90, 0x00)); },
                ThrowsMessage<SecureMessagingException>(testing::HasSubstr("Le allows")));
    // A three-byte Le has to begin with 00; the leading 01 is refused.
    EXPECT_THROW(sm.protect(CommandAPDU("00", "B0", "00", "00", "", "", "010400")),
                 SecureMessagingException);

    // A command written with an extended Lc (a 2048-bit DH key) stays
    // extended: 264 bytes of data give Lc 00 01 1F, DO'87' 82 01 11 and Le 00 00.
    const std::string longData = std::string(528, 'A');
    const std::string extendedCommand =
        sm.protect(CommandAPDU("10", "86", "00", "00", "000108", longData)).getHexRepAPDU();
    // The 264 bytes pad to 272. With the indicator that is 273, or 01 11, and 4 bytes of tag and
    // length plus 10 of DO'8E' bring Lc to 287, or 01 1F.
    EXPECT_EQ(extendedCommand.substr(0, 22), "0C86000000011F87820111");
    EXPECT_EQ(extendedCommand.substr(extendedCommand.size() - 4), "0000");
}

TEST(SecureMessaging_PlainAnswerLimit, LargestReadWhoseProtectedAnswerFits) {
    // 223 plain bytes under AES: 87 81 E1 01 + 224 + DO'99' + DO'8E' = 242; 224 would give 258.
    EXPECT_EQ(SecureMessaging(kAesEnc, kAesMac, Bytes{}, "PACE").plainAnswerLimit(256), 223u);
    // Under 3DES, 231: 87 81 E9 01 + 232 + 14 = 250; 232 would give 258.
    EXPECT_EQ(SecureMessaging(kKsEnc, kKsMac, kSsc, "BAC").plainAnswerLimit(256), 231u);
    // DO'99' and DO'8E' take 14 bytes by themselves, so nothing remains for data.
    EXPECT_EQ(SecureMessaging(kAesEnc, kAesMac, Bytes{}, "PACE").plainAnswerLimit(14), 0u);
}

TEST(SecureMessaging_Unprotect, ShortMacFailsTheCheck) {
    SecureMessaging sm(kAesEnc, kAesMac, Bytes{}, "PACE");
    ResponseAPDU r = chipResponse(1, {});
    Bytes body = r.getRes();
    // The body is 99 02 90 00 8E 08 and the MAC, so index 5 is the MAC's length. Length and cut
    // agree, which leaves the objects well formed and the MAC merely too short.
    body[5] = 0x04;  // 8E 04 and the first four MAC bytes
    body.resize(10);
    r.setRes(body);
    EXPECT_THAT([&] { sm.unprotect(r); },
                ThrowsMessage<SecureMessagingException>(
                    ::testing::StartsWith("Invalid checksum for the rapdu : ")));
}

TEST(SecureMessaging_Unprotect, MalformedOrTruncatedAnswersAreRejected) {
    struct Case {
        // The expected message repeats these bytes with the trailer 90 00 added, so the two
        // columns have to be changed together.
        const char* data;  // before the 90 00 trailer
        const char* message;
    };
    const Case cases[] = {
        {"", "DO'99' missing in the rapdu : 9000"},
        // The trailer is part of the bytes parsed, as received.
        {"8708019FF0", "DO87 runs past the end of the rapdu : 8708019FF09000"},
        {"8702029F990290008E08",
         "DO87 malformed, must be 87 L 01 <encdata> : 8702029F990290008E089000"},
        {"8700990290008E08", "DO87 malformed, must be 87 L 01 <encdata> : 8700990290008E089000"},
        {"99", "DO'99' missing in the rapdu : 999000"},
        {"9904", "DO'99' missing in the rapdu : 99049000"},
        {"99029000", "Mandatory id DO'87' and/or DO'99' is present"},
        {"990290008E", "DO8E runs past the end of the rapdu : 990290008E9000"},
        {"990290008E08AABB", "DO8E runs past the end of the rapdu : 990290008E08AABB9000"},
        {"99029000970100", "Mandatory id DO'87' and/or DO'99' is present"},
    };
    for (const Case& c : cases) {
        // A new session for each case keeps an earlier refusal from influencing the next one.
        SecureMessaging sm(kAesEnc, kAesMac, Bytes{}, "PACE");
        EXPECT_THAT([&] { sm.unprotect(ResponseAPDU(hexRepToBin(c.data), 0x90, 0x00)); },
                    ThrowsMessage<SecureMessagingException>(c.message))
            << c.data;
    }
    // A DO'87' whose length field itself is cut short: the length codec's error.
    SecureMessaging sm(kAesEnc, kAesMac, Bytes{}, "PACE");
    EXPECT_THROW(sm.unprotect(ResponseAPDU(hexRepToBin("8781"), 0x90, 0x00)), CardException);
    // More than a short APDU's 256 bytes is refused before any MAC or
    // decimal rendering of the whole answer is worked out.
    Bytes huge = hexRepToBin("990290008E08");
    // One byte more than 256. The first six bytes form a proper start, so the size alone is what
    // the message complains about.
    huge.resize(257, 0xAB);
    EXPECT_THAT([&] { sm.unprotect(ResponseAPDU(huge, 0x90, 0x00)); },
                ThrowsMessage<SecureMessagingException>(
                    "Protected answer of 257 bytes does not fit a short APDU (at most 256)"));
    // The counter shows that the refusal comes before any verification work.
    EXPECT_EQ(sm.ssc(), Bytes(16, 0));
}

TEST(SecureMessaging_Unprotect, EveryTruncationOfAValidAnswerIsRejected) {
    const Bytes full = hexRepToBin(
        "871901FB9235F4E4037F2327DCC8964F1F9B8C30F42C8E2FFF224A990290008E08C8B2787EAEA07D74");
    for (std::size_t length = 0; length < full.size(); ++length) {
        // Set one below the value that the answer was made with, as unprotect raises it to ...2C
        // before the check.
        SecureMessaging sm(kKsEnc, kKsMac, hexRepToBin("887022120C06C22B"), "BAC");
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
        // The wider CardException is expected because the place of the cut decides which check
        // fails, and a cut length field may raise the length codec's error.
        EXPECT_THROW(sm.unprotect(ResponseAPDU(cut, 0x90, 0x00)), CardException) << length;
    }
    // The uncut answer passes with the same keys and counter, which shows that the refusals above
    // are due to the cuts.
    SecureMessaging sm(kKsEnc, kKsMac, hexRepToBin("887022120C06C22B"), "BAC");
    EXPECT_EQ(binToHexRep(sm.unprotect(ResponseAPDU(full, 0x90, 0x00)).getRes()),
              "04303130365F36063034303030305C026175");
}

TEST(SecureMessaging_Mode, UnknownModeAndBaseClassRefuse) {
    // The constructor accepts an unknown mode; it is first refused when a command or an answer is
    // processed.
    SecureMessaging sm(kKsEnc, kKsMac, kSsc, "XYZ");
    EXPECT_THAT([&] { sm.protect(CommandAPDU("00", "B0", "00", "00", "", "", "04")); },
                ThrowsMessage<SecureMessagingException>("Unknown access mode : XYZ"));
    EXPECT_THROW(sm.unprotect(ResponseAPDU(Bytes{}, 0x90, 0x00)), SecureMessagingException);
    // The base class can be created, but both of its operations throw, so a cipher that lacks an
    // override fails loudly instead of sending plain commands.
    Ciphering base;
    EXPECT_THAT([&] { base.protect(CommandAPDU("00", "B0", "00", "00")); },
                ThrowsMessage<SecureMessagingException>("Should be implemented"));
    EXPECT_THROW(base.unprotect(ResponseAPDU()), SecureMessagingException);
}

}  // namespace
}  // namespace kaveli::access
