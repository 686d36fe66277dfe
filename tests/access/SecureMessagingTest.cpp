#include "access/SecureMessaging.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "transport/Hex.h"

namespace kaveli::access {
namespace {

// ICAO Doc 9303 Part 11 Appendix D.4 session after BAC.
const Bytes kKsEnc = hexRepToBin("979EC13B1CBFE9DCD01AB0FED307EAE5");
const Bytes kKsMac = hexRepToBin("F1CB1F1FB5ADF208806B89DC579DC1F8");
const Bytes kSsc = hexRepToBin("887022120C06C226");

ResponseAPDU answer(const std::string& hexWithSw) {
    Bytes b = hexRepToBin(hexWithSw);
    const int sw1 = b[b.size() - 2];
    const int sw2 = b[b.size() - 1];
    b.resize(b.size() - 2);
    return ResponseAPDU(b, sw1, sw2);
}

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
    EXPECT_EQ(binToHexRep(mac(kmac, pad(eifd))), "5F1448EEA8AD90A7");
}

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
         "0CA4020C158709016375432908C044F68E08BF8B92D635FF24F800", "990290008E08FA855A5D4C50A8ED9000",
         ""},
        {CommandAPDU("00", "B0", "00", "00", "", "", "04"), "0CB000000D9701048E08ED6705417E96BA5500",
         "8709019FF0EC34F9922651990290008E08AD55CC17140B2DED9000", "60145F01"},
        {CommandAPDU("00", "B0", "00", "04", "", "", "12"), "0CB000040D9701128E082EA28A70F3C7B53500",
         "871901FB9235F4E4037F2327DCC8964F1F9B8C30F42C8E2FFF224A990290008E08C8B2787EAEA07D749000",
         "04303130365F36063034303030305C026175"},
    };
    const char* counters[] = {"887022120C06C227", "887022120C06C228", "887022120C06C229",
                              "887022120C06C22A", "887022120C06C22B", "887022120C06C22C"};
    int step = 0;
    for (const Exchange& e : exchanges) {
        EXPECT_EQ(sm.protect(e.plain).getHexRepAPDU(), e.protectedCmd);
        EXPECT_EQ(binToHexRep(sm.ssc()), counters[step++]);
        const ResponseAPDU plain = sm.unprotect(answer(e.answer));
        EXPECT_EQ(binToHexRep(plain.getRes()), e.data);
        EXPECT_EQ(plain.getSW1(), 0x90);
        EXPECT_EQ(plain.getSW2(), 0x00);
        EXPECT_EQ(binToHexRep(sm.ssc()), counters[step++]);
    }
}

}  // namespace
}  // namespace kaveli::access
