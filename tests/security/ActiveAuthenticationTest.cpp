// Active Authentication against a chip whose signature the test computes with
// the private key: RSA with ISO/IEC 9796-2 scheme 1 (trailer BC or CC and
// the hash it names), and ECDSA with plain r | s signatures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "TestPki.h"
#include "access/Random.h"
#include "security/ActiveAuthentication.h"
#include "support/ScriptedReader.h"
#include "transport/Hex.h"
#include "transport/OpenSslPtr.h"

using namespace kaveli;
using namespace kaveli::security;
using ::testing::_;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Optional;
using ::testing::Property;
using ::testing::Throws;
using ::testing::ThrowsMessage;

namespace {

// The eight bytes that the tests queue as the random draw, so that the command and the signature
// are known in advance.
const Bytes kChallenge = hexRepToBin("0102030405060708");

// Members are initialised in the order of declaration: dg15 needs the finished key, and iso is
// built from reader. Moving them would use a member before it exists.
struct Chip {
    test::RsaKey key = test::makeRsaKey(1024);
    // The 81 form with one length byte fits a key encoding of 128 to 255 bytes; the cast would
    // drop the upper bits of a longer one.
    lds::DataGroup15 dg15{lds::DataGroupFile(
        Bytes{0x6F, 0x81, static_cast<std::uint8_t>(key.publicDer.size())}, key.publicDer)};
    test::ScriptedReader reader;
    Iso7816 iso{reader};

    // F = 6A | M1 | digest | trailer, as long as the modulus.
    Bytes messageRepresentative(const Bytes& challenge, const Bytes& trailer,
                                Bytes* m1Out = nullptr, const std::string& hash = "SHA1",
                                std::uint8_t header = 0x6A) const {
        const std::size_t k = 128;  // modulus bytes of the 1024-bit key
        const std::size_t digestLength = test::digest(hash, {}).size();
        // M1 fills what the other parts leave. With SHA-1 and the trailer BC it has 128 - 1 - 20 -
        // 1 = 106 bytes; with SHA-256 and a two-byte trailer 128 - 1 - 32 - 2 = 93.
        Bytes m1(k - 1 - digestLength - trailer.size());
        for (std::size_t i = 0; i < m1.size(); ++i)
            m1[i] = static_cast<std::uint8_t>(0x30 + i % 40);
        // The digest covers M1 and the challenge, but only M1 goes into F. The verifier has to
        // append the challenge it sent to rebuild the hashed message.
        Bytes mStar = m1;
        mStar.insert(mStar.end(), challenge.begin(), challenge.end());
        // The headers used here are below 0x80, so F as a number stays below a 1024-bit modulus,
        // whose top bit is set. The raw private key operation needs that.
        Bytes f{header};
        f.insert(f.end(), m1.begin(), m1.end());
        Bytes d = test::digest(hash, mStar);
        f.insert(f.end(), d.begin(), d.end());
        f.insert(f.end(), trailer.begin(), trailer.end());
        if (m1Out) *m1Out = m1;
        return f;
    }

    // The scripted command always carries kChallenge, whatever challenge went into f. A test can
    // therefore let the chip sign something other than what it was sent.
    void answers(const Bytes& f) {
        reader.expect("0088000008" + binToHexRep(kChallenge) + "00",
                      binToHexRep(test::rsaPrivateRaw(key, f)) + "9000", "INTERNAL AUTHENTICATE");
    }
};

TEST(ActiveAuthenticationTest, ExecuteAA_GoodSignature_TrueWithTrace) {
    Chip chip;
    Bytes m1;
    Bytes f = chip.messageRepresentative(kChallenge, {0xBC}, &m1);
    chip.answers(f);
    ActiveAuthentication aa(chip.iso);
    std::vector<std::string> trace;
    aa.registerListener([&](const std::string& source, const std::string& m) {
        EXPECT_EQ(source, "AA");
        trace.push_back(m);
    });
    // Queues a single draw, which executeAA takes as its challenge. It must match the bytes
    // scripted in answers().
    access::ScopedRandomSource random(std::deque<Bytes>{kChallenge});

    EXPECT_TRUE(aa.executeAA(chip.dg15));
    EXPECT_EQ(aa.RND_IFD(), kChallenge);
    EXPECT_EQ(aa.F(), f);
    EXPECT_EQ(aa.T(), Bytes{0xBC});
    // F ends with 20 digest bytes and one trailer byte, so the digest starts 21 bytes before the
    // end and stops one before it.
    EXPECT_EQ(aa.D(), Bytes(f.end() - 21, f.end() - 1));
    EXPECT_EQ(aa.M1(), m1);
    Bytes mStar = m1;
    mStar.insert(mStar.end(), kChallenge.begin(), kChallenge.end());
    EXPECT_EQ(aa.M_(), mStar);
    EXPECT_EQ(aa.D_(), test::digest("SHA1", mStar));
    // The trace is compared whole, so the wording, the leading tabs and the order of the steps are
    // all fixed: trailer first, then D, M1, M* and the comparison.
    EXPECT_EQ(trace, (std::vector<std::string>{
                         "Generate an 8 byte random", "\tRND.IFD: 0102030405060708",
                         "Decrypt the signature with the public key", "\tF: " + binToHexRep(f),
                         "Determine hash algorithm by trailer T*", "\tT: BC",
                         "Extract digest:", "\tD: " + binToHexRep(aa.D()),
                         "Extract M1:", "\tM1: " + binToHexRep(m1), "Concatenate M1 with known M2",
                         "\tM*: " + binToHexRep(mStar), "Calculate digest of M*",
                         "\tD*: " + binToHexRep(aa.D_()), "Compare D and D*", "\tTrue"}));
    EXPECT_EQ(chip.reader.remaining(), 0u);
}

TEST(ActiveAuthenticationTest, GivenChallenge_SentAsItIsAndTheSignatureCheckedWithoutAChip) {
    // A verifier's challenge: no random draw (the empty source throws if
    // asked), the chip gets exactly these bytes.
    const Bytes given = hexRepToBin("A0A1A2A3A4A5A6A7");
    Chip chip;
    // Signed over the given challenge, so the result is true only if the verifier also uses these
    // bytes when it rebuilds M*.
    const Bytes f = chip.messageRepresentative(given, {0xBC});
    const Bytes signature = test::rsaPrivateRaw(chip.key, f);
    chip.reader.expect("0088000008A0A1A2A3A4A5A6A700", binToHexRep(signature) + "9000",
                       "INTERNAL AUTHENTICATE");
    ActiveAuthentication aa(chip.iso);
    access::ScopedRandomSource noRandom(std::deque<Bytes>{});
    EXPECT_TRUE(aa.executeAA(chip.dg15, std::nullopt, given));
    EXPECT_EQ(aa.RND_IFD(), given);
    EXPECT_EQ(aa.signature(), signature);
    EXPECT_EQ(chip.reader.remaining(), 0u);

    // The same check on the kept bytes, with no command layer at all.
    ActiveAuthentication verifier;
    EXPECT_TRUE(verifier.checkSignature(chip.dg15, given, signature));
    // The same F is recovered from the signature, but M* now ends in other bytes and its digest
    // differs. F() still returns the recovered block after this failed check.
    EXPECT_FALSE(verifier.checkSignature(chip.dg15, kChallenge, signature));
    EXPECT_EQ(verifier.F(), f);
    // This object was built without an Iso7816, so it can check kept signatures but has nothing to
    // send a command through.
    EXPECT_THAT([&] { verifier.executeAA(chip.dg15); },
                ThrowsMessage<ActiveAuthenticationException>(HasSubstr("No chip to challenge")));

    // A challenge of another length is refused before any command.
    EXPECT_THAT(
        [&] { aa.executeAA(chip.dg15, std::nullopt, Bytes(7, 0x01)); },
        ThrowsMessage<ActiveAuthenticationException>("The challenge must be 8 bytes, not 7"));
}

TEST(ActiveAuthenticationTest, ExecuteAA_SignatureOverAnotherChallenge_False) {
    Chip chip;
    // The signature itself is well formed and its F decodes with a known trailer. Just the digest
    // fails to match, which must give false and not an exception.
    chip.answers(chip.messageRepresentative(hexRepToBin("0807060504030201"), {0xBC}));
    ActiveAuthentication aa(chip.iso);
    std::string last;
    // Keeps the latest message alone; when executeAA returns, that is the verdict line.
    aa.registerListener([&](const std::string&, const std::string& m) { last = m; });
    access::ScopedRandomSource random(std::deque<Bytes>{kChallenge});
    EXPECT_FALSE(aa.executeAA(chip.dg15));
    EXPECT_EQ(last, "\tFalse");
}

TEST(ActiveAuthenticationTest, ExecuteAA_HeaderOtherThan6A_FalseThoughTheDigestMatches) {
    for (std::uint8_t header : {0x00, 0x4A, 0x6B}) {
        Chip chip;
        // Digest and trailer are correct for the challenge, so the first byte of F is the one
        // thing that can turn the result to false.
        chip.answers(chip.messageRepresentative(kChallenge, {0xBC}, nullptr, "SHA1", header));
        ActiveAuthentication aa(chip.iso);
        std::string last;
        aa.registerListener([&](const std::string&, const std::string& m) { last = m; });
        access::ScopedRandomSource random(std::deque<Bytes>{kChallenge});
        EXPECT_FALSE(aa.executeAA(chip.dg15)) << int(header);
        EXPECT_EQ(last, "\tFalse");
    }
}

// A trailer that gives no usable hash throws, unlike a mismatch, which returns false. AB is
// neither BC nor CC; 32 CC has the two-byte form but an identifier that is not supported.
TEST(ActiveAuthenticationTest, ExecuteAA_OtherTrailers_FailClearly) {
    struct Case {
        Bytes trailer;
        std::string message;
    } cases[] = {{{0xAB}, "Unknow hash algorithm"},
                 {{0x32, 0xCC}, "Unsupported hash identifier in the trailer: 32"}};
    for (const auto& c : cases) {
        Chip chip;
        chip.answers(chip.messageRepresentative(kChallenge, c.trailer));
        ActiveAuthentication aa(chip.iso);
        access::ScopedRandomSource random(std::deque<Bytes>{kChallenge});
        EXPECT_THAT([&] { aa.executeAA(chip.dg15); },
                    ThrowsMessage<ActiveAuthenticationException>(c.message))
            << c.message;
    }
}

TEST(ActiveAuthenticationTest, ExecuteAA_TrailerNamesTheHash) {
    // CC trailers name SHA-2 hashes (ISO/IEC 10118-3 identifiers); the digest
    // and M1 lengths follow the hash. A SHA-1 digest under a SHA-256 trailer fails.
    struct Case {
        std::uint8_t id;
        const char* hash;
        const char* signedWith;
        // False in the last row: F holds a 20-byte SHA-1 digest, but the trailer makes the
        // verifier cut off 32 bytes. Its D is then the last 12 bytes of M1 followed by that
        // digest.
        bool verified;
    } cases[] = {{0x34, "SHA256", "SHA256", true}, {0x36, "SHA384", "SHA384", true},
                 {0x35, "SHA512", "SHA512", true}, {0x38, "SHA224", "SHA224", true},
                 {0x33, "SHA1", "SHA1", true},     {0x34, "SHA256", "SHA1", false}};
    for (const Case& c : cases) {
        Chip chip;
        chip.answers(chip.messageRepresentative(kChallenge, {c.id, 0xCC}, nullptr, c.signedWith));
        ActiveAuthentication aa(chip.iso);
        access::ScopedRandomSource random(std::deque<Bytes>{kChallenge});
        EXPECT_EQ(aa.executeAA(chip.dg15), c.verified) << c.hash << " signed with " << c.signedWith;
        // Holds for the failing row too, because D* is computed with the hash that the trailer
        // names, not the one used for signing.
        EXPECT_EQ(aa.D_(), test::digest(c.hash, aa.M_())) << c.hash;
        // T() gives the identifier without the CC that follows it in F.
        EXPECT_EQ(aa.T(), (Bytes{c.id})) << c.hash;
    }
}

// An ECDSA chip: DG15 holds its SubjectPublicKeyInfo, INTERNAL AUTHENTICATE
// answers the plain signature r | s over the challenge.
struct EcdsaChip {
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key{EVP_EC_gen("brainpoolP256r1")};
    test::ScriptedReader reader;
    Iso7816 iso{reader};

    lds::DataGroup15 dg15() const {
        unsigned char* der = nullptr;
        // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it is copied and then
        // released with OPENSSL_free. The single length byte below suits an encoding under 128
        // bytes; this key takes 92.
        const int length = i2d_PUBKEY(key.get(), &der);
        Bytes spki(der, der + length);
        OPENSSL_free(der);
        return lds::DataGroup15{
            lds::DataGroupFile(Bytes{0x6F, static_cast<std::uint8_t>(spki.size())}, spki)};
    }

    Bytes plainSignature(const Bytes& message, const char* hash) const {
        OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
        std::size_t length = 0;
        EXPECT_EQ(
            EVP_DigestSignInit_ex(ctx.get(), nullptr, hash, nullptr, nullptr, key.get(), nullptr),
            1);
        // The first call, without a buffer, yields the maximum DER size. The second call sets
        // length to the bytes really written, which may be fewer, so the decoding below uses
        // length and not der.size().
        EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()), 1);
        Bytes der(length);
        EXPECT_EQ(EVP_DigestSign(ctx.get(), der.data(), &length, message.data(), message.size()),
                  1);
        // d2i_ECDSA_SIG advances the pointer it is given, hence a separate variable.
        const unsigned char* p = der.data();
        OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free> sig(
            d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
        // DER integers drop leading zeros and may gain a sign byte, so r and s vary in size.
        // Padding each to 32 bytes puts the boundary at byte 32 every time.
        Bytes plain(64);
        BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), plain.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), plain.data() + 32, 32);
        return plain;
    }
};

TEST(ActiveAuthenticationTest, ExecuteAA_Ecdsa_PlainSignatureWithTheNamedHash) {
    const std::string plainSha256 = "0.4.0.127.0.7.1.1.4.1.3";
    // The chip answers r | s under both algorithm identifiers; the identifier selects the hash.
    // The two false rows change one thing each, the signing hash or the signed challenge.
    struct Case {
        const char* what;
        const char* signedHash;
        Bytes challenge;
        std::string algorithm;
        bool verified;
    } cases[] = {
        {"BSI plain SHA-256", "SHA256", kChallenge, plainSha256, true},
        {"X9.62 SHA-384 OID", "SHA384", kChallenge, "1.2.840.10045.4.3.3", true},
        {"another hash than named", "SHA1", kChallenge, plainSha256, false},
        {"another challenge", "SHA256", hexRepToBin("0807060504030201"), plainSha256, false},
    };
    for (const Case& c : cases) {
        EcdsaChip chip;
        // The command is expected with kChallenge in each row, even where the chip signs another
        // challenge.
        chip.reader.expect("0088000008" + binToHexRep(kChallenge) + "00",
                           binToHexRep(chip.plainSignature(c.challenge, c.signedHash)) + "9000",
                           "INTERNAL AUTHENTICATE");
        ActiveAuthentication aa(chip.iso);
        access::ScopedRandomSource random(std::deque<Bytes>{kChallenge});
        EXPECT_EQ(aa.executeAA(chip.dg15(), c.algorithm), c.verified) << c.what;
        EXPECT_EQ(chip.reader.remaining(), 0u) << c.what;
    }

    // A truncated signature is false, not an error; a key without a named
    // algorithm or with an unknown one is refused before any command.
    EcdsaChip chip;
    // Dropping two hex digits removes the first byte of r. The 63 bytes left cannot be split into
    // two halves of 32.
    chip.reader.expect("0088000008" + binToHexRep(kChallenge) + "00",
                       binToHexRep(chip.plainSignature(kChallenge, "SHA256")).substr(2) + "9000");
    ActiveAuthentication aa(chip.iso);
    {
        access::ScopedRandomSource random(std::deque<Bytes>{kChallenge});
        EXPECT_FALSE(aa.executeAA(chip.dg15(), plainSha256));
    }
    EXPECT_THROW(aa.executeAA(chip.dg15()), ActiveAuthenticationException);
    // This identifier is SHA-1 with RSA, which does not fit an elliptic curve key.
    EXPECT_THAT([&] { aa.executeAA(chip.dg15(), "1.2.840.113549.1.1.5"); },
                ThrowsMessage<ActiveAuthenticationException>(
                    "Unsupported signature algorithm: 1.2.840.113549.1.1.5"));
}

// A refusal by the chip keeps its own exception type, so a caller can tell it from a signature
// that does not verify.
TEST(ActiveAuthenticationTest, ExecuteAA_ChipRefuses_StatusErrorPassesThrough) {
    Chip chip;
    chip.reader.expect("0088000008" + binToHexRep(kChallenge) + "00", "6982",
                       "INTERNAL AUTHENTICATE");
    ActiveAuthentication aa(chip.iso);
    access::ScopedRandomSource random(std::deque<Bytes>{kChallenge});
    EXPECT_THROW(aa.executeAA(chip.dg15), Iso7816Exception);
}

TEST(ActiveAuthenticationTest, KeyQueries_AlgorithmPemAndParameterCheck) {
    Chip chip;
    ActiveAuthentication aa(chip.iso);
    EXPECT_EQ(aa.toString(), "");
    EXPECT_EQ(aa.algorithm(chip.dg15), "RSA (PKCS #1 v1.5)");
    EXPECT_THAT(aa.getPubKey(chip.dg15), HasSubstr("-----BEGIN PUBLIC KEY-----"));

    // An object of another data group type is turned down by its type, before its content matters.
    lds::DataGroup14 notDg15{lds::DataGroupFile(Bytes{0x6E, 0x01}, Bytes{0x00})};
    for (const auto& call : {std::function<void()>([&] { aa.getPubKey(notDg15); }),
                             std::function<void()>([&] { aa.algorithm(notDg15); })}) {
        EXPECT_THAT([&] { call(); },
                    ThrowsMessage<ActiveAuthenticationException>(
                        "The parameter type is not valid, must be a dataGroup15 object"));
    }
    // 30 05 announces five bytes and none follow, so no key can be decoded. The decoding error is
    // kept as the cause.
    lds::DataGroup15 garbage{lds::DataGroupFile(Bytes{0x6F, 0x02}, Bytes{0x30, 0x05})};
    EXPECT_THAT([&] { aa.algorithm(garbage); },
                Throws<ActiveAuthenticationException>(
                    AllOf(Property(&ActiveAuthenticationException::message,
                                   "Active Authentication not supported: "),
                          Property(&ActiveAuthenticationException::cause, Optional(_)))));

    chip.answers(chip.messageRepresentative(kChallenge, {0xBC}));
    access::ScopedRandomSource random(std::deque<Bytes>{kChallenge});
    aa.executeAA(chip.dg15);
    // toString() was empty before the first run, so this shows that it reports the values of a
    // finished check.
    EXPECT_NE(aa.toString(), "");
}

}  // namespace
