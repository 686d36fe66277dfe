// Known-answer tests: the chip answers the terminal commands of the ICAO
// Doc 9303-11 Appendix G.1 PACE transcript byte for byte, and its secure
// messaging then runs on the published session keys.

#include "TestTerminal.h"
#include "tools/vcard/chip/CccdChip.h"
#include "tools/vcard/chip/ChipCrypto.h"

#include <gtest/gtest.h>

namespace kaveli::vcard::test {
namespace {

// Replays published PACE runs against an in-memory chip and compares each answer, then checks the
// primitives underneath with known vectors. The chip's random values are replaced through
// overridePace, since fixed answers are possible only with a fixed nonce and fixed private keys.
// Commands within a run must be sent in order to the same chip, because each step builds on the
// state left by the one before. Other tests check refusals and drive secure messaging through
// TestTerminal.
const Bytes kCardAccess = hex("31143012060A04007F0007020204020202010202010D");

// Sets no MRZ password, so a test that uses password reference 01 must also call
// loadTranscriptSecrets. The card number ends in 123456, which serves as the CAN.
CardImage transcriptCard() {
    CardImage card;
    card.cardNumber = "001089123456";
    card.files[fid::kCardAccess] = kCardAccess;
    return card;
}

// Call this before the first command. The password is the SHA-1 of the MRZ information, and the
// override supplies the nonce, the private key for the mapping step and the ephemeral private key
// for key agreement, in that order.
void loadTranscriptSecrets(CccdChip& chip) {
    const std::string mrz = "T22000129364081251010318";
    chip.acceptMrzPassword(crypto::sha1(Bytes(mrz.begin(), mrz.end())));
    chip.overridePace({hex("3F00C4D39D153F2B2A214A078D899B22"),
                       hex("498FF49756F2DC1587840041839A85982BE7761D14715FB091EFA7BCE9058560"),
                       hex("107CF58696EF6155053340FD633392BA81909DF7B9706F226F32086C7AFF974A")});
}

struct Exchange {
    const char* command;
    const char* answer;
};

// MSE:Set AT selects the protocol and password 01, then four GENERAL AUTHENTICATE steps fetch the
// encrypted nonce, exchange mapping keys (81, 82), exchange ephemeral keys (83, 84) and exchange
// tokens (85, 86). Class byte 10 marks a chained command; the last step uses 00. Lc 45 is 69
// bytes: two 2-byte headers and a 65-byte point.
const Exchange kTranscript[] = {
    {"0022C1A40F800A04007F00070202040202830101", "9000"},
    {"10860000027C0000", "7C12801095A3A016522EE98D01E76CB6B98B42C3 9000"},
    {"10860000457C43814104 7ACF3EFC982EC45565A4B155129EFBC74650DCBFA6362D896FC70262E0C2CC5E"
     "544552DCB6725218799115B55C9BAA6D9F6BC3A9618E70C25AF71777A9C4922D 00",
     "7C43824104 824FBA91C9CBE26BEF53A0EBE7342A3BF178CEA9F45DE0B70AA601651FBA3F57"
     "30D8C879AAA9C9F73991E61B58F4D52EB87A0A0C709A49DC63719363CCD13C54 9000"},
    {"10860000457C43834104 2DB7A64C0355044EC9DF190514C625CBA2CEA48754887122F3A5EF0D5EDD301C"
     "3556F3B3B186DF10B857B58F6A7EB80F20BA5DC7BE1D43D9BF850149FBB36462 00",
     "7C43844104 9E880F842905B8B3181F7AF7CAA9F0EFB743847F44A306D2D28C1D9EC65DF6DB"
     "7764B22277A2EDDC3C265A9F018F9CB852E111B768B326904B59A0193776F094 9000"},
    {"008600000C7C0A8508C2B0BD78D94BA86600", "7C0A86083ABB9674BCE93C08 9000"},
};

TEST(ChipPace, G1TerminalCommands_AnswersByteForByte) {
    CccdChip chip(transcriptCard());
    loadTranscriptSecrets(chip);
    for (const Exchange& e : kTranscript) {
        // The expected text goes through hex and back, so that the spaces used for layout do not
        // count in the comparison.
        EXPECT_EQ(toHex(chip.apdu(hex(e.command))), toHex(hex(e.answer))) << e.command;
    }
    EXPECT_TRUE(chip.secureMessagingActive());
}

TEST(ChipPace, AfterG1Run_SecureMessagingRunsOnPublishedKeys) {
    CccdChip chip(transcriptCard());
    loadTranscriptSecrets(chip);
    for (const Exchange& e : kTranscript) {
        chip.apdu(hex(e.command));
    }
    // The session keys of the vectors, not the chip's own derivation.
    TestTerminal terminal(chip);
    // Giving the terminal the published keys makes this an independent check: if the chip derived
    // others, its MAC check or the terminal's would fail.
    terminal.sm = SecureChannel{hex("F5488F58075A59A8119F1C36D13A9F8A"),
                                hex("FE0D8E0F590505A0A777A34DBFBB0E0B")};
    const Bytes select = terminal.sm->protect(hex("00A4020C02011C"));
    // The two-byte file identifier is padded to one 16-byte block. DO'87' then takes 19 bytes and
    // DO'8E' 10, which is 0x1D; with the 5-byte command header and Le the total is 35.
    EXPECT_EQ(select.size(), 5u + 0x1D + 1u);  // 87 11 01 <16>, 8E 08 <8>, Le 00
    EXPECT_EQ(toHex(terminal.sm->unprotect(chip.apdu(select))), "9000");
    EXPECT_EQ(toHex(terminal.send(hex("00B0000000"))), toHex(cat({kCardAccess, hex("9000")})));
    // The counter advances once for each command and once for each response, so two exchanges
    // bring it from 0 to 4.
    EXPECT_EQ(toHex(terminal.sm->ssc), "00000000000000000000000000000004");
}

// Appendix H.1 (Integrated Mapping): the chip's answers to the published
// terminal commands, with the appendix's nonce s and key SK_IC and the
// password "123456" (reference 02) from which its K_pi derives.
TEST(ChipPace, H1IntegratedMapping_AnswersByteForByte) {
    CardImage card;
    card.cardNumber = "000000123456";
    card.protocols.paceIntegratedMapping = true;
    CccdChip chip(card);
    chip.overridePace({hex("2923BE84E16CD6AE529049F1F1BBE9EB"),
                       {},
                       hex("107CF58696EF6155053340FD633392BA81909DF7B9706F226F32086C7AFF974A")});
    const Exchange transcript[] = {
        {"0022C1A40F800A04007F00070202040402830102", "9000"},
        {"10860000027C0000", "7C128010143DC40C08C8E891FBED7DEDB92B64AD9000"},
        {"10860000147C1281105DD4CBFC96F5453B130D890A1CDBAE3200", "7C009000"},
        {"10860000457C43834104 89CBA23FFE96AA18D824627C3E934E54A9FD0B87A95D1471DC1C0ABFDCD640D4"
         "6755DE9B7B778280B6BEBD57439ADFEB0E21FD4ED6DF42578C13418A59B34C37 00",
         "7C43844104 67F78E5F7F7686082B293E8D087E056916D0F74BC01A5F8957D0DE45691E51E8"
         "932B69A962B52A0985AD2C0A271EE6A13A8ADDDCD1A3A994B9DED257F4D22753 9000"},
        {"008600000C7C0A8508450F02B86F6A090900", "7C0A860875D4D96E8D5B0308 9000"},
    };
    for (const Exchange& e : transcript) {
        EXPECT_EQ(toHex(chip.apdu(hex(e.command))), toHex(hex(e.answer))) << e.command;
    }
    EXPECT_TRUE(chip.secureMessagingActive());
}

TEST(ChipPace, MrzReferenceNotConfigured_SetAtAnswers6A88) {
    CccdChip chip(transcriptCard());
    // The command names password 01, but no MRZ password was loaded. The chip refuses at protocol
    // selection, before a nonce is handed out.
    EXPECT_EQ(toHex(chip.apdu(hex(kTranscript[0].command))), "6A88");
}

TEST(ChipPace, WrongCan_MutualAuthenticationAnswers6300) {
    CccdChip chip(transcriptCard());
    TestTerminal terminal(chip);
    std::uint16_t failure = 0;
    // A wrong password shows itself late: the terminal decrypts the nonce to a different value,
    // the two sides arrive at different generators and keys, and the mismatch appears when the
    // tokens are compared. The CAN is passed as ASCII digits, not as a number.
    EXPECT_FALSE(terminal.pace(Bytes{'1', '2', '3', '4', '5', '7'}, 0x02, &failure));
    EXPECT_EQ(failure, 0x6300);
    EXPECT_FALSE(chip.secureMessagingActive());
    // The right CAN (last six digits of the card number) then succeeds.
    EXPECT_TRUE(terminal.pace(Bytes{'1', '2', '3', '4', '5', '6'}, 0x02));
}

TEST(ChipCrypto, Rfc4493Vectors_CmacMatches) {
    const Bytes key = hex("2B7E151628AED2A6ABF7158809CF4F3C");
    const Bytes m =
        hex("6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51"
            "30C81C46A35CE411E5FBC1191A0A52EFF69F2445DF4F9B17AD2B417BE66C3710");
    // The lengths cover both ways CMAC treats the last block. At 16 and 64 bytes it is complete
    // and mixed with the first subkey; at 0 and 40 it is padded and mixed with the second. Empty
    // input still counts as one padded block.
    const std::pair<std::size_t, const char*> cases[] = {{0, "BB1D6929E95937287FA37D129B756746"},
                                                         {16, "070A16B46B4D4144F79BDD9DD04A287C"},
                                                         {40, "DFA66747DE9AE63030CA32611497C827"},
                                                         {64, "51F0BEBF7E3B9D92FC49741779363CFE"}};
    for (const auto& [length, mac] : cases) {
        EXPECT_EQ(toHex(crypto::cmac(
                      key, Bytes(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(length)))),
                  mac);
    }
}

// The first protected command of the 3DES secure messaging example: its
// cryptogram (IV zero) and retail MAC over the counter, padded header and DO'87'.
TEST(ChipCrypto, D4FirstCommand_TripleDesCryptogramAndRetailMac) {
    const Bytes ksEnc = hex("979EC13B1CBFE9DCD01AB0FED307EAE5");
    const Bytes ksMac = hex("F1CB1F1FB5ADF208806B89DC579DC1F8");
    EXPECT_EQ(toHex(crypto::desCbcEncrypt(ksEnc, Bytes(8, 0), crypto::pad(hex("011E"), 8))),
              "6375432908C044F6");
    // The input is the 8-byte counter, the command header padded to 8 bytes, and the 11-byte
    // DO'87' holding the cryptogram computed above. These 27 bytes are padded to 32 for the MAC.
    const Bytes input = hex("887022120C06C2270CA4020C800000008709016375432908C044F6");
    EXPECT_EQ(toHex(crypto::retailMac(ksMac, crypto::pad(input, 8))), "BF8B92D635FF24F8");
    // Decryption leaves the padding in place: 60145F01 is the data, and the 80 with its zeros must
    // be removed by the caller.
    EXPECT_EQ(toHex(crypto::desCbcDecrypt(ksEnc, Bytes(8, 0), hex("9FF0EC34F9922651"))),
              "60145F0180000000");
}

TEST(ChipCrypto, G1SharedSecretAndPassword_KdfGivesPublishedKeys) {
    const Bytes secret = hex("287E67647473022BDA9C65830675538EAC89D97535983CC23FF61896A6269915");
    // The second argument is the counter hashed after the secret: 1 gives the encryption key, 2
    // the MAC key and 3 the key that protects the nonce. SHA-1 yields 20 bytes, of which an
    // AES-128 key uses the first 16.
    EXPECT_EQ(toHex(crypto::kdf(secret, 1)), "F5488F58075A59A8119F1C36D13A9F8A");
    EXPECT_EQ(toHex(crypto::kdf(secret, 2)), "FE0D8E0F590505A0A777A34DBFBB0E0B");
    const std::string mrz = "T22000129364081251010318";
    EXPECT_EQ(toHex(crypto::kdf(crypto::sha1(Bytes(mrz.begin(), mrz.end())), 3)),
              "89DED1B26624EC1E634C1989302849DD");
}

}  // namespace
}  // namespace kaveli::vcard::test
