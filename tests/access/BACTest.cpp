/*
 * Replays the Basic Access Control worked example of ICAO Doc 9303 and checks keys, command bytes
 * and refusals against it. A ScriptedReader plays the chip with expected commands and their
 * answers, and Iso7816 and BAC run on top of it. Control goes from an MRZ or a given key pair to
 * the document keys, then through GET CHALLENGE and EXTERNAL AUTHENTICATE to the session keys and
 * the send sequence counter. BAC keeps state between steps, so tests that call it piecewise set
 * the document keys first, then call authentication, then sessionKeys. Queued random values make
 * the transcript reproducible.
 */
#include "access/BAC.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <bit>

#include "access/Random.h"
#include "access/SecureMessaging.h"
#include "support/ScriptedReader.h"
#include "transport/Hex.h"
#include "transport/OpenSslPtr.h"

namespace kaveli::access {
namespace {

using ::testing::ThrowsMessage;

// ICAO Doc 9303 Part 11 Appendix D.3: the TD3 specimen MRZ gives the MRZ
// information L898902C<369080619406236.
const std::string kMrzLine = "L898902C<3UTO6908061F9406236ZE184226B<<<<<14";
const char* const kRndIcc = "4608F91988702212";
const char* const kRndIfd = "781723860C06C226";
const char* const kKifd = "0B795240CB7049B01C19B33E32804F0B";
// 40 bytes: 32 bytes of ciphertext over RND.IFD, RND.ICC and K.IFD (8 + 8 + 16), then an 8-byte
// MAC. This is the hex 28 that appears as Lc and Le in the scripted command.
const char* const kCommandData =
    "72C29C2371CC9BDB65B779B8E8D37B29ECC154AA56A8799FAE2F498F76ED92F25F1448EEA8AD90A7";
const char* const kChipAnswer =
    "46B9342A41396CD7386BF5803104D7CEDC122B9132139BAF2EEDC94EE178534F2F2D235D074D7449";

// Declaration order matters: iso is built on reader and bac on iso. The listener captures this, so
// the object must stay where it was constructed while traces are collected.
struct BacRun {
    test::ScriptedReader reader;
    Iso7816 iso{reader};
    BAC bac{iso};
    std::vector<std::string> traces;

    BacRun() {
        auto listener = [this](const std::string&, const std::string& m) { traces.push_back(m); };
        iso.registerListener(listener);
        bac.registerListener(listener);
    }
};

TEST(BAC_AppendixD3, DocumentKeysFromTheMrz) {
    MRZ mrz(kMrzLine);
    ASSERT_TRUE(mrz.checkMRZ());
    const SecretBytes info = BAC::mrz_information(mrz);
    // Number, birth date and expiry date, each with its check digit: L898902C< 3, 690806 1, 940623
    // 6. The filler that pads the number to nine characters is part of the input.
    EXPECT_EQ(std::string(info.bytes().begin(), info.bytes().end()), "L898902C<369080619406236");
    test::ScriptedReader reader;
    Iso7816 iso(reader);
    const BacKeys keys = BAC(iso).derivationOfDocumentBasicAccesKeys(mrz);
    EXPECT_EQ(binToHexRep(keys.kEnc.bytes()), "AB94FDECF2674FDFB9B391F85D7F76F2");
    EXPECT_EQ(binToHexRep(keys.kMac.bytes()), "7962D9ECE03D1ACD4C76089DCE131543");
}

TEST(BAC_AppendixD3, TranscriptReproducedAndSessionKeysDerived) {
    BacRun run;
    run.reader.expect("0084000008", std::string(kRndIcc) + "9000", "GET CHALLENGE");
    run.reader.expect(std::string("0082000028") + kCommandData + "28",
                      std::string(kChipAnswer) + "9000", "EXTERNAL AUTHENTICATE");
    MRZ mrz(kMrzLine);
    // RND.IFD is queued before K.IFD because the run consumes them in that order; any other order
    // would give a command that differs from the scripted one.
    ScopedRandomSource random(std::deque<Bytes>{hexRepToBin(kRndIfd), hexRepToBin(kKifd)});
    const BacSessionKeys keys = run.bac.authenticationAndEstablishmentOfSessionKeys(mrz);
    EXPECT_EQ(binToHexRep(keys.ksEnc.bytes()), "979EC13B1CBFE9DCD01AB0FED307EAE5");
    EXPECT_EQ(binToHexRep(keys.ksMac.bytes()), "F1CB1F1FB5ADF208806B89DC579DC1F8");
    // Last four bytes of RND.ICC (88702212), then the last four of RND.IFD (0C06C226).
    EXPECT_EQ(binToHexRep(keys.ssc), "887022120C06C226");
    EXPECT_EQ(run.reader.remaining(), 0u);
    // The test never calls checkMRZ, so a true result here means the run checked the MRZ itself.
    EXPECT_EQ(mrz.checked(), true);

    // Covers the document keys and their seed, both key halves K.IFD and K.ICC, and the session
    // keys.
    const std::vector<std::string> secrets = {
        "AB94FDECF2674FDFB9B391F85D7F76F2",
        "7962D9ECE03D1ACD4C76089DCE131543",
        kKifd,
        "0B4F80323EB3191CB04970CB4052790B",
        "239AB9CB282DAF66231DC5A4DF6BFBAE",
        "979EC13B1CBFE9DCD01AB0FED307EAE5",
        "F1CB1F1FB5ADF208806B89DC579DC1F8",
        "L898902C",
        "4C383938393032433C"};  // the document number as text and as hex
    // Without a recorded trace the loop below would pass while checking nothing.
    ASSERT_FALSE(run.traces.empty());
    for (const std::string& line : run.traces) {
        for (const std::string& secret : secrets)
            EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(secret)));
    }
}

// Starts from two document keys instead of an MRZ. They are the keys the specimen MRZ yields, so
// the commands and session values must equal those of the transcript test.
TEST(BAC_IdCardVariant, GivenKeysRunTheSameProtocol) {
    BacRun run;
    run.reader.expect("0084000008", std::string(kRndIcc) + "9000");
    run.reader.expect(std::string("0082000028") + kCommandData + "28",
                      std::string(kChipAnswer) + "9000");
    ScopedRandomSource random(std::deque<Bytes>{hexRepToBin(kRndIfd), hexRepToBin(kKifd)});
    const BacSessionKeys keys = run.bac.authenticationAndEstablishmentOfSessionKeys_IDCard(
        hexRepToBin("AB94FDECF2674FDFB9B391F85D7F76F2"),
        hexRepToBin("7962D9ECE03D1ACD4C76089DCE131543"));
    EXPECT_EQ(binToHexRep(keys.ksEnc.bytes()), "979EC13B1CBFE9DCD01AB0FED307EAE5");
    EXPECT_EQ(binToHexRep(keys.ssc), "887022120C06C226");
}

TEST(BAC_ChipAnswer, WrongMacOrWrongRndIfdIsRefused) {
    // A wrong RND.IFD with a valid MAC: the answer to a different RND.IFD.
    struct Case {
        const char* name;
        const char* rndIfd;
        std::string answer;
    };
    std::string flippedMac = kChipAnswer;
    // The answer ends in 9, so this makes it 8: still valid hex and still 40 bytes, which leaves
    // the MAC as the only mismatch.
    flippedMac.back() = flippedMac.back() == '9' ? '8' : '9';
    const Case cases[] = {{"other RND.IFD", "781723860C06C227", kChipAnswer},
                          {"flipped MAC", kRndIfd, flippedMac}};
    for (const Case& c : cases) {
        test::ScriptedReader reader;
        Iso7816 iso(reader);
        BAC bac(iso);
        bac.derivationOfDocumentBasicAccesKeys_IDCard(
            hexRepToBin("AB94FDECF2674FDFB9B391F85D7F76F2"),
            hexRepToBin("7962D9ECE03D1ACD4C76089DCE131543"));
        // Leaves RND.IFD and K.IFD in bac for sessionKeys. In the first case the stored nonce ends
        // in 27 while the chip's answer echoes 26, so the MAC holds and only the nonce comparison
        // can refuse it.
        bac.authentication(hexRepToBin(kRndIcc), hexRepToBin(c.rndIfd), hexRepToBin(kKifd));
        EXPECT_THROW(bac.sessionKeys(hexRepToBin(c.answer)), BACException) << c.name;
    }
}

TEST(BAC_Authentication, DeterministicWithGivenValuesAndSscFromBothNonces) {
    test::ScriptedReader reader;
    Iso7816 iso(reader);
    BAC bac(iso);
    bac.derivationOfDocumentBasicAccesKeys_IDCard(hexRepToBin("AB94FDECF2674FDFB9B391F85D7F76F2"),
                                                  hexRepToBin("7962D9ECE03D1ACD4C76089DCE131543"));
    const Bytes a =
        bac.authentication(hexRepToBin(kRndIcc), hexRepToBin(kRndIfd), hexRepToBin(kKifd));
    const Bytes b =
        bac.authentication(hexRepToBin(kRndIcc), hexRepToBin(kRndIfd), hexRepToBin(kKifd));
    EXPECT_EQ(binToHexRep(a), kCommandData);
    EXPECT_EQ(a, b);
    // Both inputs are one byte short: the chip's nonce has 8 bytes and its answer 40.
    EXPECT_THROW(bac.authentication(Bytes(7, 0)), BACException);
    EXPECT_THROW(bac.sessionKeys(Bytes(39, 0)), BACException);
}

// A refusal by the chip surfaces as Iso7816Exception, not BACException, so callers can tell it
// from an answer that fails BAC's own checks.
TEST(BAC_StatusError, PassesThroughUnchanged) {
    BacRun run;
    run.reader.expect("0084000008", std::string(kRndIcc) + "9000");
    run.reader.expect(std::string("0082000028") + kCommandData + "28", "6300");
    ScopedRandomSource random(std::deque<Bytes>{hexRepToBin(kRndIfd), hexRepToBin(kKifd)});
    MRZ mrz(kMrzLine);
    EXPECT_THROW(run.bac.authenticationAndEstablishmentOfSessionKeys(mrz), Iso7816Exception);
}

TEST(BAC_KeyDerivation, OddParityAndOnlyTwoCounters) {
    const Bytes seed = hexRepToBin("239AB9CB282DAF66231DC5A4DF6BFBAE");
    for (const Bytes& c : {BAC::KENC, BAC::KMAC}) {
        const Bytes key = BAC::keyDerivation(seed, c);
        ASSERT_EQ(key.size(), 16u);
        // DES reserves the lowest bit of each key byte for parity, so each byte must hold an odd
        // number of one bits.
        for (std::uint8_t b : key) EXPECT_EQ(std::popcount(static_cast<unsigned>(b)) % 2, 1);
    }
    EXPECT_THAT(
        [&] {
            BAC::keyDerivation(seed, Bytes{0, 0, 0, 3});
        },
        ThrowsMessage<BACException>("Bad parameter (c=0 or c=1)"));
    // 00 has no one bits and becomes 01, 03 has two and becomes 02, FF has eight and becomes FE.
    EXPECT_EQ(binToHexRep(BAC::DESParity(hexRepToBin("0003FF"))), "0102FE");
}

// The chip side of the mutual authentication, on raw OpenSSL calls.
Bytes chipAnswer(const Bytes& kenc, const Bytes& kmac, const Bytes& plain) {
    // Two-key triple DES in CBC mode with a zero IV. OpenSSL wants 24 key bytes, so the first 8 of
    // the 16 are repeated at the end (K1, K2, K1).
    auto tdes = [](const Bytes& key2, const Bytes& data) {
        Bytes key = key2;
        key.insert(key.end(), key2.begin(), key2.begin() + 8);
        const unsigned char iv[8] = {};
        OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
        EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key.data(), iv);
        // The 32-byte plaintext already fills whole 8-byte blocks; padding would add a block and
        // break the 32 + 8 layout of the answer.
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        Bytes out(data.size() + 8);
        int n = 0;
        int f = 0;
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size()));
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &f);
        out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(f));
        return out;
    };
    Bytes eicc = tdes(kenc, plain);
    // The MAC covers the padded ciphertext, not the plaintext, and the padding itself is not sent:
    // 32 + 8 = 40 bytes.
    const Bytes m = mac(kmac, pad(eicc));
    eicc.insert(eicc.end(), m.begin(), m.end());
    return eicc;
}

TEST(BAC_SessionKeys, SscIsTheLastHalvesOfBothNonces) {
    test::ScriptedReader reader;
    Iso7816 iso(reader);
    BAC bac(iso);
    const Bytes kenc = hexRepToBin("AB94FDECF2674FDFB9B391F85D7F76F2");
    const Bytes kmac = hexRepToBin("7962D9ECE03D1ACD4C76089DCE131543");
    bac.derivationOfDocumentBasicAccesKeys_IDCard(kenc, kmac);
    const Bytes rndIcc = hexRepToBin("0102030405060708");
    const Bytes rndIfd = hexRepToBin("1112131415161718");
    // Needed before sessionKeys for its stored nonces and K.IFD; the returned command data is not
    // used here.
    bac.authentication(rndIcc, rndIfd, Bytes(16, 0x22));
    Bytes plain = rndIcc;  // the chip puts its own nonce first
    plain.insert(plain.end(), rndIfd.begin(), rndIfd.end());
    plain.insert(plain.end(), 16, 0x33);
    const BacSessionKeys keys = bac.sessionKeys(chipAnswer(kenc, kmac, plain));
    EXPECT_EQ(binToHexRep(keys.ssc), "0506070815161718");
    // Kseed = KIFD xor KICC = 16 x 11.
    EXPECT_EQ(keys.ksEnc.bytes(), BAC::keyDerivation(Bytes(16, 0x11), BAC::KENC));
    EXPECT_EQ(keys.ksMac.bytes(), BAC::keyDerivation(Bytes(16, 0x11), BAC::KMAC));
}

}  // namespace
}  // namespace kaveli::access
