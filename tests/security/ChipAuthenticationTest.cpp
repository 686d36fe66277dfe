// DG14 parsing, the Chip Authentication key agreement and the exchange as a
// transcript under AES secure messaging. The expected protected commands and
// the chip's answers are computed here from raw OpenSSL, not from the
// library's secure messaging.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>

#include "access/Random.h"
#include "access/SecureMessaging.h"
#include "security/ChipAuthentication.h"
#include "security/DataGroupAccess.h"
#include "security/DataGroupDG14.h"
#include "security/KeyManagement.h"
#include "support/ScriptedReader.h"
#include "support/TestBytes.h"
#include "transport/Hex.h"
#include "transport/OpenSslPtr.h"

using namespace kaveli;
using namespace kaveli::security;

namespace {

using ::testing::ThrowsMessage;

using kaveli::test::cat;
using kaveli::test::tlv;

Bytes hex(const std::string& h) {
    return hexRepToBin(h);
}

// --- raw OpenSSL side ---

Bytes aes(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data) {
    OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    // ECB takes no IV, which callers express with an empty one; it is passed to OpenSSL as null.
    EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
    // With padding off the data must be a multiple of 16 bytes. Callers pass either a counter
    // block or the output of pad16.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(data.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m);
    out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(m));
    return out;
}

Bytes cmac8(const Bytes& key, const Bytes& data) {
    OpenSslPtr<EVP_MAC, EVP_MAC_free> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
    OpenSslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> ctx(EVP_MAC_CTX_new(mac.get()));
    char cipher[] = "AES-128-CBC";
    // The length 0 tells OpenSSL to measure the string itself. CMAC has to be given its cipher
    // before it can take a key.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_END};
    EVP_MAC_init(ctx.get(), key.data(), key.size(), params);
    EVP_MAC_update(ctx.get(), data.data(), data.size());
    Bytes out(16);
    std::size_t len = 0;
    EVP_MAC_final(ctx.get(), out.data(), &len, out.size());
    // AES-CMAC yields 16 bytes, and secure messaging carries the first 8.
    out.resize(8);
    return out;
}

Bytes sha1(const Bytes& data) {
    Bytes out(20);
    EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha1(), nullptr);
    return out;
}

Bytes pad16(Bytes data) {
    // The 80 is added even when the data already fills its blocks: 16 bytes become 32, while 12
    // become 16. This lets the receiver strip the padding without doubt.
    data.push_back(0x80);
    while (data.size() % 16) data.push_back(0x00);
    return data;
}

// The send sequence counter as a 16-byte big-endian block. Setting the last byte alone is enough
// for values up to 255.
Bytes ssc(std::uint8_t n) {
    Bytes b(16, 0x00);
    b[15] = n;
    return b;
}

struct Keys {
    Bytes enc, mac;
};

// ICAO 9303-11 9.8: protected command with AES, counter value `n`.
std::string protectedCommand(const Keys& k, std::uint8_t n, const std::string& insP1P2,
                             const Bytes& data, const Bytes& le = {}) {
    // The header is padded to a block of its own, so the MAC keeps it apart from the data objects
    // after it. The class byte is 0C here, whatever the plain command had.
    Bytes header = pad16(cat({Bytes{0x0C}, hex(insP1P2)}));
    Bytes do87;
    if (!data.empty()) {
        // The IV is the counter block encrypted under the encryption key, so equal data gives
        // different ciphertext at each counter value.
        Bytes iv = aes(EVP_aes_128_ecb(), k.enc, {}, ssc(n));
        Bytes crypto = aes(EVP_aes_128_cbc(), k.enc, iv, pad16(data));
        // The leading 01 states that the plaintext was padded with 80 and zeros. It is not
        // encrypted, but the MAC covers it.
        do87 = tlv(0x87, cat({Bytes{0x01}, crypto}));
    }
    Bytes do97 = le.empty() ? Bytes{} : tlv(0x97, le);
    // The counter goes into the MAC but is not sent, so both sides must count alike or the check
    // fails.
    Bytes mac = cmac8(k.mac, pad16(cat({ssc(n), header, do87, do97})));
    Bytes body = cat({do87, do97, tlv(0x8E, mac)});
    // Lc is one byte. For the 69-byte General Authenticate data: padded 80, with the indicator 81,
    // as an 87 object 83, plus 10 for the MAC object, gives 93 or 5D.
    return binToHexRep(cat({Bytes{0x0C}, hex(insP1P2),
                            Bytes{static_cast<std::uint8_t>(body.size())}, body, Bytes{0x00}}));
}

// The chip's protected answer with status 90 00, counter value `n`.
std::string protectedAnswer(const Keys& k, std::uint8_t n, const Bytes& data) {
    Bytes do87;
    if (!data.empty()) {
        Bytes iv = aes(EVP_aes_128_ecb(), k.enc, {}, ssc(n));
        do87 = tlv(0x87, cat({Bytes{0x01}, aes(EVP_aes_128_cbc(), k.enc, iv, pad16(data))}));
    }
    Bytes do99 = hex("99029000");
    // Unlike a command, an answer has no header in its MAC; the status in the 99 object is covered
    // instead. The final 90 00 is the plain status word outside the protection.
    Bytes mac = cmac8(k.mac, pad16(cat({ssc(n), do87, do99})));
    return binToHexRep(cat({do87, do99, tlv(0x8E, mac), hex("9000")}));
}

// The chip's static key pair on brainpoolP256r1.
struct ChipKey {
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key{EVP_EC_gen("brainpoolP256r1")};
    Bytes point() const {
        // An uncompressed point on a 256-bit curve: 04, then x and y of 32 bytes each.
        Bytes out(65);
        std::size_t len = 0;
        EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(),
                                        out.size(), &len);
        out.resize(len);
        return out;
    }
    // ECDH with the terminal's point, as the chip computes it.
    Keys sessionKeys(const Bytes& terminalPoint) const {
        OpenSslPtr<EVP_PKEY, EVP_PKEY_free> peer(EVP_PKEY_new());
        // The curve has to be set on the empty key first; without it the encoded point cannot be
        // interpreted.
        EVP_PKEY_copy_parameters(peer.get(), key.get());
        EVP_PKEY_set1_encoded_public_key(peer.get(), terminalPoint.data(), terminalPoint.size());
        OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
        EVP_PKEY_derive_init(ctx.get());
        EVP_PKEY_derive_set_peer(ctx.get(), peer.get());
        Bytes secret(32);
        std::size_t len = secret.size();
        EVP_PKEY_derive(ctx.get(), secret.data(), &len);
        // The shared secret is hashed with a four-byte counter, 1 for the encryption key and 2 for
        // the MAC key. AES-128 takes the first 16 of the 20 SHA-1 bytes.
        Bytes s1 = sha1(cat({secret, hex("00000001")})), s2 = sha1(cat({secret, hex("00000002")}));
        return {Bytes(s1.begin(), s1.begin() + 16), Bytes(s2.begin(), s2.begin() + 16)};
    }
};

// --- DG14 fixtures ---

const Bytes kCaInfo =
    tlv(0x30, hex("060A04007F0007020203020202010102010D"));  // id-CA-ECDH-AES-128, v1, keyId 13
const Bytes kTaInfo = tlv(0x30, hex("060804007F0007020202"
                                    "020101"));
const Bytes kPaceInfo = tlv(0x30, hex("060A04007F00070202040202"
                                      "020102"
                                      "02010D"));

Bytes caPublicKeyInfo(const Bytes& point) {
    Bytes algorithm = tlv(0x30, hex("06072A8648CE3D0201"
                                    "06092B2403030208010107"));
    // The 00 before the point is the count of unused bits that a BIT STRING starts with.
    Bytes spki = tlv(0x30, cat({algorithm, tlv(0x03, cat({Bytes{0x00}, point}))}));
    return tlv(0x30, cat({hex("060904007F000702020102"), spki, hex("02010D")}));
}

Bytes dg14(std::initializer_list<Bytes> infos) {
    Bytes set = cat(infos);
    // With the three short entries and one key entry the set has 20 + 15 + 20 + 108 = 163 bytes,
    // giving 31 81 A3, and the 166 bytes inside 6E need 81 A6. One length byte limits both to 255.
    Bytes inner = set.size() < 128
                      ? tlv(0x31, set)
                      : cat({Bytes{0x31, 0x81, static_cast<std::uint8_t>(set.size())}, set});
    return inner.size() < 128
               ? tlv(0x6E, inner)
               : cat({Bytes{0x6E, 0x81, static_cast<std::uint8_t>(inner.size())}, inner});
}

TEST(DataGroupDG14Test, FourthSecurityInfo_IsTheChipKey) {
    ChipKey chip;
    DataGroupDG14 dg(dg14({kCaInfo, kTaInfo, kPaceInfo, caPublicKeyInfo(chip.point())}));
    dg.parse();
    EXPECT_EQ(dg.data_parse.size(), 4u);
    EXPECT_EQ(dg.getPublicKeyChip(), chip.point());
}

// The three entries are valid in themselves; parse() refuses them because the fourth, where the
// key is taken from, is absent.
TEST(DataGroupDG14Test, ThreeSecurityInfos_ParseFails) {
    DataGroupDG14 dg(dg14({kCaInfo, kTaInfo, kPaceInfo}));
    EXPECT_THROW(dg.parse(), DataGroupDG14Exception);
}

TEST(DataGroupDG14Test, FourthOfAnotherKind_NoKeyAndNoCommand) {
    ChipKey chip;
    for (const Bytes& fourth : {kCaInfo, kTaInfo, kPaceInfo}) {
        // The chip key is present but comes first. It must not be found there, since the lookup
        // goes by position.
        DataGroupDG14 dg(dg14({caPublicKeyInfo(chip.point()), kTaInfo, kPaceInfo, fourth}));
        dg.parse();
        // The message on standard output is part of the behaviour under test, so it is captured
        // and compared exactly.
        testing::internal::CaptureStdout();
        auto key = dg.getPublicKeyChip();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "không tìm được publicKey\n");
        EXPECT_EQ(key, std::nullopt);
        // The key agreement has nothing to work with, so no command can follow.
        EXPECT_THROW(KeyManagement{key}, KeyManagementException);
    }
}

TEST(DataGroupDG14Test, NotDer_ConstructorThrows) {
    // 6E announces five bytes and three follow. The structure is decoded in the constructor, so
    // the error comes before any call to parse().
    EXPECT_THROW(DataGroupDG14(hex("6E05310330")), lds::DerException);
}

TEST(CheckCoherentTest, CardAccessInfosAgainstDG14) {
    ChipKey chip;
    DataGroupDG14 dg(dg14({kCaInfo, kTaInfo, kPaceInfo, caPublicKeyInfo(chip.point())}));
    dg.parse();
    auto access = [](std::initializer_list<Bytes> infos) {
        DataGroupAccess a(tlv(0x31, cat(infos)));
        a.parse();
        return a;
    };
    // DG14 holds more entries and in another order. Coherence asks that what EF.CardAccess lists
    // is found in DG14, not that the two are equal.
    EXPECT_TRUE(check_coherent(access({kPaceInfo, kCaInfo}), dg));
    // A SubjectPublicKeyInfo (a SEQUENCE) in EF.CardAccess compares with DG14's nested list.
    EXPECT_TRUE(check_coherent(access({caPublicKeyInfo(chip.point())}), dg));
    // Differs from kPaceInfo in the last integer alone, 0C for 0D. One matching entry beside it
    // does not rescue the result.
    Bytes otherPace = tlv(0x30, hex("060A04007F00070202040202"
                                    "020102"
                                    "02010C"));
    EXPECT_FALSE(check_coherent(access({kPaceInfo, otherPace}), dg));
    ChipKey otherChip;
    EXPECT_FALSE(check_coherent(access({caPublicKeyInfo(otherChip.point())}), dg));
}

// ICAO 9303-11 Appendix G.1 (ECDH generic mapping, brainpoolP256r1): the
// terminal's mapping key x1 against the chip's Y1 gives H, the same ECDH
// that Chip Authentication runs.
TEST(KeyManagementTest, PublishedEcdhVector_KnownPointAndSecret) {
    const Bytes x1 = hex("7F4EF07B9EA82FD78AD689B38D0BC78CF21F249D953BC46F4C6E19259C010F99");
    const Bytes y1 =
        hex("04824FBA91C9CBE26BEF53A0EBE7342A3BF178CEA9F45DE0B70AA601651FBA3F57"
            "30D8C879AAA9C9F73991E61B58F4D52EB87A0A0C709A49DC63719363CCD13C54");
    const Bytes hX = hex("60332EF2450B5D247EF6D3868397D398852ED6E8CAF6FFEEF6BF85CA57057FD5");
    // KeyManagement draws its private key from the random source, so queueing x1 makes the public
    // key and the secret predictable. It has to be in place before the constructor runs.
    access::ScopedRandomSource random(std::deque<Bytes>{x1});
    KeyManagement km(y1);
    auto [publicKey, ksEnc, ksMac] = km.getKey();
    EXPECT_EQ(binToHexRep(publicKey),
              "047ACF3EFC982EC45565A4B155129EFBC74650DCBFA6362D896FC70262E0C2CC5E"
              "544552DCB6725218799115B55C9BAA6D9F6BC3A9618E70C25AF71777A9C4922D");
    // hX is the x coordinate of the shared point, which is the ECDH secret. The keys are derived
    // from it here separately and then compared.
    Bytes e = sha1(cat({hX, hex("00000001")})), m = sha1(cat({hX, hex("00000002")}));
    EXPECT_EQ(ksEnc.bytes(), Bytes(e.begin(), e.begin() + 16));
    EXPECT_EQ(ksMac.bytes(), Bytes(m.begin(), m.begin() + 16));
}

TEST(KeyManagementTest, PointOffTheCurve_Throws) {
    // 04 and 64 bytes of 11 have the right length and prefix, so the curve equation is what
    // rejects the point.
    Bytes bad = hex("04" + std::string(128, '1'));
    EXPECT_THROW(KeyManagement{bad}, KeyManagementException);
}

// --- the exchange ---

const std::vector<int> kCaArcs{4, 0, 127, 0, 7, 2, 2, 3, 2, 2};
// Fixed session keys for the channel that is already open when Chip Authentication starts.
const Keys kPace{hex("F5F0E35C0D7161EE6724EE513A0D9A7F"), hex("FE251C7858B356B24514B3BD5F4297D1")};

// Both ends of one exchange, ready to run: the terminal's keys in ksEnc and ksMac, the chip's own
// computation in caKeys, and the PACE channel installed on iso with its counter at zero.
struct Exchange {
    ChipKey chip;
    std::unique_ptr<KeyManagement> km;
    Bytes publicKey;
    access::SecretBytes ksEnc, ksMac;
    Keys caKeys;
    test::ScriptedReader reader;
    Iso7816 iso{reader};
    std::shared_ptr<access::SecureMessaging> pace =
        std::make_shared<access::SecureMessaging>(kPace.enc, kPace.mac, Bytes(16, 0x00), "PACE");

    Exchange() {
        DataGroupDG14 dg(dg14({kCaInfo, kTaInfo, kPaceInfo, caPublicKeyInfo(chip.point())}));
        dg.parse();
        km = std::make_unique<KeyManagement>(dg.getPublicKeyChip());
        std::tie(publicKey, ksEnc, ksMac) = km->getKey();
        // The chip derives its keys from the terminal's public key and its own private key,
        // without using the terminal's result. A test can therefore compare the two.
        caKeys = chip.sessionKeys(publicKey);
        iso.setCiphering(pace);
    }

    // Queues both command and answer pairs under the PACE keys. The counter rises by one for each
    // message, so commands have 1 and 3 and answers 2 and 4.
    void script(const Bytes& gaAnswer) {
        // MSE:Set AT, plain 00 22 41 A4 0C 80 0A 04 00 7F 00 07 02 02 03 02 02.
        reader.expect(protectedCommand(kPace, 1, "2241A4", hex("800A04007F00070202030202")),
                      protectedAnswer(kPace, 2, {}), "MSE:Set AT");
        // General Authenticate, plain 10 86 00 00 45 7C 43 80 41 <key>: CLA 10 is masked to 0C.
        Bytes ga =
            cat({hex("7C4380"), Bytes{static_cast<std::uint8_t>(publicKey.size())}, publicKey});
        reader.expect(protectedCommand(kPace, 3, "860000", ga), protectedAnswer(kPace, 4, gaAnswer),
                      "General Authenticate");
    }
};

TEST(ChipAuthenticationExchangeTest, Answer7C00_SwitchesToNewKeysAtCounterZero) {
    Exchange x;
    // The template length 43 in script() is fixed and right for a 65-byte key only: 43 is 67, two
    // bytes of tag and length plus the key.
    ASSERT_EQ(x.publicKey.size(), 65u);
    EXPECT_EQ(x.ksEnc.bytes(), x.caKeys.enc);
    EXPECT_EQ(x.ksMac.bytes(), x.caKeys.mac);
    x.script(hex("7C00"));
    // The next command is protected under the new keys with counter 1.
    x.reader.expect(protectedCommand(x.caKeys, 1, "B00000", {}, hex("04")),
                    protectedAnswer(x.caKeys, 2, hex("60145F01")),
                    "READ BINARY under the new keys");

    // kCaArcs has its first two arcs already joined as 4. The ten values are all below 128, so
    // each takes one byte, as in 80 0A 04 00 7F.
    EXPECT_TRUE(chipAuthenticationExchange(x.iso, kCaArcs, x.publicKey, x.ksEnc, x.ksMac));
    EXPECT_NE(x.iso.getCiphering(), x.pace);
    // Passes only if the channel was replaced and its counter restarted: under PACE this command
    // would have had counter 5.
    EXPECT_EQ(x.iso.readBinary(0, 4), hex("60145F01"));
    EXPECT_EQ(x.reader.remaining(), 0u);
}

TEST(ChipAuthenticationExchangeTest, AnswerOtherThan7C00_FailsAndKeepsPaceChannel) {
    // An extra byte, no data, and a length with nothing behind it. Only the exact answer 7C 00
    // counts as success.
    for (const Bytes& answer : {hex("7C0000"), Bytes{}, hex("7C02")}) {
        Exchange x;
        x.script(answer);
        EXPECT_THAT(
            [&] { chipAuthenticationExchange(x.iso, kCaArcs, x.publicKey, x.ksEnc, x.ksMac); },
            ThrowsMessage<ChipAuthenticationException>("Chip Authentication Failed"))
            << binToHexRep(answer);
        // Compares the pointers, so the very same channel object has to remain installed after the
        // failure.
        EXPECT_EQ(x.iso.getCiphering(), x.pace);
        EXPECT_EQ(x.reader.remaining(), 0u);
    }
}

TEST(ChipAuthenticationExchangeTest, KeyOfMoreThan127Bytes_GetsLongFormLengths) {
    // A 133-byte key (a P-521 point) no longer hits a short-form cap.
    Exchange x;
    // The bytes are not a real point; the exchange sends the key as it is given. A P-521 point has
    // 1 + 66 + 66 = 133 bytes.
    const Bytes key(133, 0x04);
    x.reader.expect(protectedCommand(kPace, 1, "2241A4", hex("800A04007F00070202030202")),
                    protectedAnswer(kPace, 2, {}), "MSE:Set AT");
    // 85 is 133, the key. 88 is 136, the key with its tag 80 and two length bytes. Both exceed
    // 127, so each is preceded by 81.
    x.reader.expect(protectedCommand(kPace, 3, "860000", cat({hex("7C8188808185"), key})),
                    protectedAnswer(kPace, 4, hex("7C00")), "General Authenticate");
    EXPECT_TRUE(chipAuthenticationExchange(x.iso, kCaArcs, key, x.ksEnc, x.ksMac));
    EXPECT_EQ(x.reader.remaining(), 0u);
}

TEST(ChipAuthenticationExchangeTest, StatusErrorOnMse_PassesThrough) {
    Exchange x;
    // The chip answers with a bare status word and no protected objects. General Authenticate is
    // not scripted, since the exchange must stop here.
    x.reader.expect(protectedCommand(kPace, 1, "2241A4", hex("800A04007F00070202030202")), "6A80",
                    "MSE:Set AT");
    EXPECT_THROW(chipAuthenticationExchange(x.iso, kCaArcs, x.publicKey, x.ksEnc, x.ksMac),
                 Iso7816Exception);
    EXPECT_EQ(x.iso.getCiphering(), x.pace);
}

}  // namespace
