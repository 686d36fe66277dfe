// The chip's behaviour as a reader sees it: access rules, secure messaging,
// Chip and Active Authentication, session loss and the fault switches.

#include "TestTerminal.h"
#include "tools/vcard/chip/CardGenerator.h"
#include "tools/vcard/chip/CccdChip.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace kaveli::vcard::test {
namespace {

const std::filesystem::path kProfiles = KAVELI_VCARD_PROFILES;
// The card access number as ASCII digits, the form in which pace takes the password.
const Bytes kCan{'0', '1', '2', '3', '4', '5'};
const Bytes kSelectApp = hex("00A4040C07A0000002471001");

// The card is generated at first use and then shared, so the chip under test and the expected file
// contents come from the same image.
const CardImage& exampleCard() {
    static const CardImage card = generateCard(Profile::load(kProfiles / "example.json"));
    return card;
}

Bytes withOk(const Bytes& file) {
    return cat({file, hex("9000")});
}

// Finds the chip's public point in DG14: inside the outer tag and the set, the entry at index 3
// holds the key info as its second field, and the key is the bit string there. The first byte of a
// bit string counts unused bits and is skipped. The index relies on the order in which the
// generator writes the entries.
Bytes chipKeyFromDg14(const Bytes& dg14) {
    const std::vector<Node> infos = children(single(single(dg14).value).value);
    const std::vector<Node> spki = children(children(infos.at(3).value).at(1).value);
    return Bytes(spki.at(1).value.begin() + 1, spki.at(1).value.end());
}

/// A chip with the application selected and PACE done with the CAN.
struct Opened {
    // chip has to be declared before terminal, which is initialised from it.
    CccdChip chip;
    TestTerminal terminal{chip};
    explicit Opened(const CardImage& card = exampleCard(), ChipFaults faults = {})
        : chip(card, faults) {
        EXPECT_EQ(toHex(chip.apdu(kSelectApp)), "9000");
        const std::string can = card.can();
        // 0x02 is the password reference for the CAN, the same value as in the 83 01 02 object of
        // MSE:Set AT.
        EXPECT_TRUE(terminal.pace(Bytes(can.begin(), can.end()), 0x02));
    }
};

// Outside a session the refusal comes at reading, not at selecting: files of the application can
// be selected with 9000, but READ BINARY gives 6982. 6A82 means that the file is not found where
// the chip is looking, either because the application is not selected or because the file does not
// exist.
TEST(ChipAccess, WithoutSecureMessaging_OnlyCardAccessIsReadable) {
    CccdChip chip(exampleCard());
    EXPECT_EQ(chip.apdu(hex("00A4020C02011C")), hex("9000"));
    EXPECT_EQ(chip.apdu(hex("00B0000000")), withOk(exampleCard().files.at(fid::kCardAccess)));
    EXPECT_EQ(chip.apdu(hex("00A4020C020101")), hex("6A82"))
        << "data groups belong to the application";
    EXPECT_EQ(chip.apdu(kSelectApp), hex("9000"));
    for (const char* id : {"011E", "0101", "0102", "010D", "010E", "010F", "011D"}) {
        EXPECT_EQ(chip.apdu(cat({hex("00A4020C02"), hex(id)})), hex("9000")) << id;
        EXPECT_EQ(chip.apdu(hex("00B0000004")), hex("6982")) << id;
    }
    EXPECT_EQ(chip.apdu(hex("00A4020C020110")), hex("6A82")) << "no DG16";
}

TEST(ChipSecureMessaging, AfterPace_EveryFileReadsBackExactly) {
    Opened o;
    const CardImage& card = exampleCard();
    for (std::uint16_t id : {fid::kCom, fid::dataGroup(1), fid::dataGroup(2), fid::dataGroup(13),
                             fid::dataGroup(14), fid::dataGroup(15), fid::kSod}) {
        EXPECT_EQ(o.terminal.readFile(id), withOk(card.files.at(id))) << std::hex << id;
    }
    // DG3 needs Terminal Authentication: refused in the clear, and the session goes on.
    EXPECT_EQ(o.terminal.readFile(fid::dataGroup(3)), hex("6982"));
    EXPECT_EQ(o.terminal.readFile(fid::dataGroup(1)), withOk(card.files.at(fid::dataGroup(1))));
}

// Padding explains the limit of 223. With one padding byte, 223 bytes fill 224, or 14 AES blocks;
// the data object takes 228 bytes, the protected status 4, the MAC object 10 and the trailer 2, in
// all 244. One more data byte needs another block, which makes 260 and no longer fits 256.
TEST(ChipSecureMessaging, ReadBinary_AnswersAtMost223BytesSoTheProtectedAnswerFits256) {
    Opened o;
    ASSERT_EQ(o.terminal.send(hex("00A4020C020102")), hex("9000"));
    for (const char* le : {"E0", "00", "DF"}) {
        // Sent by hand instead of through terminal.send, because the length of the raw protected
        // answer is needed.
        const Bytes raw = o.chip.apdu(o.terminal.sm->protect(cat({hex("00B00004"), hex(le)})));
        EXPECT_LE(raw.size(), 256u);
        const Bytes plain = o.terminal.sm->unprotect(raw);
        EXPECT_EQ(plain.size(), 223u + 2) << "Le " << le;
        EXPECT_EQ(statusOf(plain), 0x9000);
    }
    const Bytes small = o.terminal.send(hex("00B0000410"));
    EXPECT_EQ(small.size(), 16u + 2);
}

// The content has 0x01BF = 447 bytes and the header 4, so the file is 451 long. Reading starts at
// 4, goes on at 4 + 223 = 227 (0xE3), and then at 450 (0x1C2), where a single byte is left.
TEST(ChipSecureMessaging, Dg13Of447Bytes_LastChunkAsksFor224AndGets223) {
    const CardImage card = generateCard(Profile::load(kProfiles / "dg13-447.json"));
    Opened o(card);
    ASSERT_EQ(o.terminal.send(hex("00A4020C02010D")), hex("9000"));
    EXPECT_EQ(o.terminal.send(hex("00B0000004")), hex("6D8201BF9000"));
    EXPECT_EQ(o.terminal.send(hex("00B00004E0")).size(), 223u + 2);
    // 224 bytes remain; the chip still answers 223 and the reader must ask once more.
    EXPECT_EQ(o.terminal.send(hex("00B000E3E0")).size(), 223u + 2);
    const Bytes last = o.terminal.send(hex("00B001C201"));
    EXPECT_EQ(last, cat({Bytes{card.files.at(fid::dataGroup(13)).back()}, hex("9000")}));
}

TEST(ChipSecureMessaging, BadCommandMac_Answers6988InTheClearAndEndsTheSession) {
    Opened o;
    Bytes command = o.terminal.sm->protect(hex("00A4020C020101"));
    command[command.size() - 2] ^= 0x01;  // last MAC byte, before Le
    EXPECT_EQ(o.chip.apdu(command), hex("6988"));
    EXPECT_FALSE(o.chip.secureMessagingActive());
    // The session keys are gone, so even a command with an intact MAC is refused.
    EXPECT_EQ(o.chip.apdu(o.terminal.sm->protect(hex("00A4020C020101"))), hex("6988"));
}

TEST(ChipSecureMessaging, WrongCounterOrPlainCommand_EndsTheSession) {
    Opened o;
    // The counter goes into the MAC, so a terminal that is one step ahead produces a MAC the chip
    // cannot confirm.
    o.terminal.sm->step();  // the terminal's counter runs ahead of the chip's
    EXPECT_EQ(o.chip.apdu(o.terminal.sm->protect(hex("00A4020C020101"))), hex("6988"));

    Opened p;
    // The plain command itself is answered, but it costs the session: the following read has only
    // the rights of an unprotected reader.
    EXPECT_EQ(p.chip.apdu(hex("00A4020C020101")), hex("9000"));
    EXPECT_EQ(p.chip.apdu(hex("00B0000004")), hex("6982"));
    EXPECT_FALSE(p.chip.secureMessagingActive());
}

TEST(ChipSession, PowerOffOrReset_DropsSecureMessaging) {
    // Mode 0 switches the power off and on, mode 1 uses reset; both must have the same effect. The
    // terminal still holds its old keys, which the chip must no longer accept.
    for (int mode = 0; mode < 2; ++mode) {
        Opened o;
        if (mode == 0) {
            o.chip.powerOff();
            o.chip.powerOn();
        } else {
            o.chip.reset();
        }
        EXPECT_FALSE(o.chip.secureMessagingActive());
        EXPECT_EQ(o.chip.apdu(o.terminal.sm->protect(hex("00A4020C02011E"))), hex("6988"));
        // A fresh session works again from the start.
        EXPECT_EQ(o.chip.apdu(kSelectApp), hex("9000"));
        EXPECT_TRUE(o.terminal.pace(kCan, 0x02));
    }
}

TEST(ChipAuthentication, AfterPace_Answers7C00ThenRunsOnNewKeysFromCounterZero) {
    Opened o;
    const Bytes chipKey = chipKeyFromDg14(exampleCard().files.at(fid::dataGroup(14)));
    // A copy, since chipAuthentication replaces the terminal's keys and the old ones are needed
    // for comparison.
    const SecureChannel paceKeys = *o.terminal.sm;
    EXPECT_EQ(o.terminal.chipAuthentication(chipKey), hex("7C009000"));
    EXPECT_NE(o.terminal.sm->ksEnc, paceKeys.ksEnc);
    // Must be checked before the next command: the counter goes up by one for each command and
    // each answer.
    EXPECT_EQ(toHex(o.terminal.sm->ssc), std::string(32, '0'));
    EXPECT_EQ(o.terminal.readFile(fid::dataGroup(1)),
              withOk(exampleCard().files.at(fid::dataGroup(1))));
    EXPECT_EQ(toHex(o.terminal.sm->ssc),
              "00000000000000000000000000000006");  // three commands, three answers

    // The PACE keys are no longer accepted.
    Opened p;
    // Copied before the exchange, so it still carries the PACE keys afterwards.
    SecureChannel stale = *p.terminal.sm;
    ASSERT_EQ(p.terminal.chipAuthentication(chipKey), hex("7C009000"));
    EXPECT_EQ(p.chip.apdu(stale.protect(hex("00A4020C020101"))), hex("6988"));
}

TEST(ChipAuthentication, OutsideSecureMessagingOrWrongProtocol_Refused) {
    CccdChip chip(exampleCard());
    EXPECT_EQ(chip.apdu(kSelectApp), hex("9000"));
    // The last byte of the protocol identifier names the key size: 02 is AES-128, 03 is AES-192.
    // The command is well formed, so 6985 is due to the missing session alone.
    EXPECT_EQ(chip.apdu(hex("002241A40C800A04007F00070202030202")), hex("6985"));
    Opened o;
    EXPECT_EQ(o.terminal.send(hex("002241A40C800A04007F00070202030203")), hex("6A80"))
        << "AES-192 variant";
    EXPECT_EQ(o.terminal.send(hex("002241A40C800A04007F00070202030202")), hex("9000"));
    EXPECT_EQ(o.terminal.send(hex("10860000077C058003040506")), hex("6A80")) << "not a curve point";
}

// The recovered block is laid out as 6A, the chip's random part M1, a SHA-1 hash and BC. With a
// 1024-bit key that is 1 + 106 + 20 + 1 = 128 bytes, which is where the offsets 21 and 1 from the
// end come from. The hash covers M1 followed by the challenge.
TEST(ChipActiveAuthentication, InternalAuthenticate_Iso9796Scheme1Sha1Signature) {
    Opened o;
    const Bytes challenge = hex("0123456789ABCDEF");
    const Bytes answer = o.terminal.send(cat({hex("0088000008"), challenge, hex("00")}));
    ASSERT_EQ(statusOf(answer), 0x9000);
    const Bytes signature(answer.begin(), answer.end() - 2);
    // Recover F with DG15's public key (raw RSA).
    const Node dg15 = single(exampleCard().files.at(fid::dataGroup(15)));
    const unsigned char* p = dg15.value.data();
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(
        d2i_PUBKEY(nullptr, &p, static_cast<long>(dg15.value.size())));
    OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    Bytes f(signature.size());
    std::size_t n = f.size();
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
    // Without padding, encrypting with the public key is the bare RSA operation, which turns the
    // signature back into the signed block.
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), f.data(), &n, signature.data(), signature.size()), 1);
    ASSERT_EQ(n, 128u);
    EXPECT_EQ(f.front(), 0x6A);
    EXPECT_EQ(f.back(), 0xBC);
    const Bytes m1(f.begin() + 1, f.end() - 21);
    const Bytes digest(f.end() - 21, f.end() - 1);
    EXPECT_EQ(digest, ssl::digest(EVP_sha1(), cat({m1, challenge})));
    // A different challenge gives another hash, so the signature is tied to the one that was sent.
    EXPECT_NE(digest, ssl::digest(EVP_sha1(), cat({m1, hex("0000000000000000")})));
}

TEST(ChipActiveAuthentication, WithoutSecureMessagingOrWithBadChallenge_Refused) {
    CccdChip chip(exampleCard());
    EXPECT_EQ(chip.apdu(hex("00880000080123456789ABCDEF00")), hex("6982"));
    Opened o;
    // The challenge has to be eight bytes long; four give a length error.
    EXPECT_EQ(o.terminal.send(hex("008800000401234567 00")), hex("6700"));
}

TEST(ChipPace, TerminalPointOffTheCurve_Answers6A80AndNeedsANewStart) {
    CccdChip chip(exampleCard());
    EXPECT_EQ(chip.apdu(hex("0022C1A40F800A04007F00070202040202830102")), hex("9000"));
    EXPECT_EQ(statusOf(chip.apdu(hex("10860000027C0000"))), 0x9000);
    // The lengths are correct, so only the point itself can be refused: 04 and 64 coordinate bytes
    // make 0x41, the 81 object around them 0x43, and the 7C object 0x45 as Lc.
    Bytes offCurve = hex("10860000457C43814104");
    offCurve.resize(offCurve.size() + 64, 0x01);
    offCurve.push_back(0x00);
    EXPECT_EQ(chip.apdu(offCurve), hex("6A80"));
    // The failed step discards the whole run, so asking for a nonce again is out of sequence until
    // MSE:Set AT is repeated.
    EXPECT_EQ(chip.apdu(hex("10860000027C0000")), hex("6985"))
        << "the run starts again with MSE:Set AT";
    TestTerminal terminal(chip);
    EXPECT_TRUE(terminal.pace(kCan, 0x02));
}

// ---- fault switches ----

TEST(ChipFaults, NotEmrtd_ApplicationSelectAnswers6A82) {
    ChipFaults faults;
    faults.notEmrtd = true;
    CccdChip chip(exampleCard(), faults);
    EXPECT_EQ(chip.apdu(kSelectApp), hex("6A82"));
    // EF.CardAccess lies outside the application and stays selectable.
    EXPECT_EQ(chip.apdu(hex("00A4020C02011C")), hex("9000"));
}

// The whole file arrives, but with the warning 62 82 in place of 9000, a status that Iso7816 turns
// into an exception.
TEST(ChipFaults, CardAccessEndOfFile_ReadAnswers6282WithTheBytes) {
    ChipFaults faults;
    faults.cardAccessEndOfFile = true;
    CccdChip chip(exampleCard(), faults);
    EXPECT_EQ(chip.apdu(hex("00A4020C02011C")), hex("9000"));
    EXPECT_EQ(chip.apdu(hex("00B0000000")),
              cat({exampleCard().files.at(fid::kCardAccess), hex("6282")}));
}

// The status is still 9000, so only the data reveals the fault. No new keys come into force, and
// the later read succeeds on the PACE channel.
TEST(ChipFaults, CaWrongAnswer_GeneralAuthenticateIsNot7C00AndPaceKeysStay) {
    ChipFaults faults;
    faults.caWrongAnswer = true;
    Opened o(exampleCard(), faults);
    const Bytes answer =
        o.terminal.chipAuthentication(chipKeyFromDg14(exampleCard().files.at(fid::dataGroup(14))));
    EXPECT_EQ(statusOf(answer), 0x9000);
    EXPECT_NE(answer, hex("7C009000"));
    EXPECT_EQ(o.terminal.readFile(fid::dataGroup(1)),
              withOk(exampleCard().files.at(fid::dataGroup(1))));
}

// The third command is still answered in full; the card counts as removed after it. From then on
// the answer is empty, without even a status word.
TEST(ChipFaults, RemovedAfterNCommands_AnswersNothingMore) {
    ChipFaults faults;
    faults.removeAfterCommands = 3;
    CccdChip chip(exampleCard(), faults);
    EXPECT_EQ(chip.apdu(kSelectApp), hex("9000"));
    EXPECT_EQ(chip.apdu(hex("00A4020C02011C")), hex("9000"));
    EXPECT_FALSE(chip.removed());
    EXPECT_EQ(statusOf(chip.apdu(hex("00B0000000"))), 0x9000);
    EXPECT_TRUE(chip.removed());
    EXPECT_TRUE(chip.apdu(kSelectApp).empty());
}

TEST(ChipFaults, NoDg14OrDg15_FilesMissingAndTheirProtocolsRefused) {
    GeneratorOptions options;
    options.withDg14 = false;
    options.withDg15 = false;
    const CardImage card = generateCard(Profile::load(kProfiles / "example.json"), options);
    Opened o(card);
    EXPECT_EQ(o.terminal.send(hex("00A4020C02010E")), hex("6A82"));
    EXPECT_EQ(o.terminal.send(hex("00A4020C02010F")), hex("6A82"));
    // The two protocols are refused differently: Chip Authentication without its key gives 6985,
    // while INTERNAL AUTHENTICATE is treated as an unknown instruction with 6D00.
    EXPECT_EQ(o.terminal.send(hex("002241A40C800A04007F00070202030202")), hex("6985"));
    EXPECT_EQ(o.terminal.send(hex("00880000080123456789ABCDEF00")), hex("6D00"));
    EXPECT_EQ(o.terminal.readFile(fid::kCom), withOk(card.files.at(fid::kCom)));
}

// All rows run on one chip in the order given. The last row expects that no file is selected, so a
// row that selects one successfully must not be placed before it.
TEST(ChipApdu, MalformedCommands_AnsweredWithStatusNotCrash) {
    CccdChip chip(exampleCard());
    const std::pair<const char*, const char*> cases[] = {
        {"00A4", "6700"},              // shorter than a header
        {"00A4020C05011C", "6700"},    // Lc beyond the data
        {"80A4020C02011C", "6E00"},    // proprietary class
        {"00CA000000", "6D00"},        // unknown instruction
        {"0CB0000004", "6988"},        // SM class without a session
        {"10860000027C0000", "6985"},  // General Authenticate before MSE:Set AT
        {"001E6DE3F41021382FEA64726046318040C3F41A", "6A88"},  // unknown password reference
        {"0022C1A40F800A04007F00070202040203830102", "6A80"},  // PACE variant not offered
        {"00B0000004", "6986"},                                // no file selected
    };
    for (const auto& [command, answer] : cases) {
        EXPECT_EQ(toHex(chip.apdu(hex(command))), answer) << command;
    }
}

}  // namespace
}  // namespace kaveli::vcard::test
