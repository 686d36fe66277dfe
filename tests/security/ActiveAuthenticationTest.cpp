// Active Authentication against a chip whose signature the test computes with
// the RSA private key: ISO/IEC 9796-2 scheme 1, SHA-1, trailer BC.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TestPki.h"
#include "access/Random.h"
#include "security/ActiveAuthentication.h"
#include "support/ScriptedReader.h"
#include "transport/Hex.h"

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

const Bytes kChallenge = hexRepToBin("0102030405060708");

struct Chip {
    test::RsaKey key = test::makeRsaKey(1024);
    lds::DataGroup15 dg15{lds::DataGroupFile(
        Bytes{0x6F, 0x81, static_cast<std::uint8_t>(key.publicDer.size())}, key.publicDer)};
    test::ScriptedReader reader;
    Iso7816 iso{reader};

    // F = 6A | M1 | digest | trailer, as long as the modulus.
    Bytes messageRepresentative(const Bytes& challenge, const Bytes& trailer,
                                Bytes* m1Out = nullptr, std::uint8_t header = 0x6A) const {
        const std::size_t k = 128;  // modulus bytes of the 1024-bit key
        Bytes m1(k - 2 - 20 - (trailer.size() - 1));
        for (std::size_t i = 0; i < m1.size(); ++i)
            m1[i] = static_cast<std::uint8_t>(0x30 + i % 40);
        Bytes mStar = m1;
        mStar.insert(mStar.end(), challenge.begin(), challenge.end());
        Bytes f{header};
        f.insert(f.end(), m1.begin(), m1.end());
        Bytes d = test::digest("SHA1", mStar);
        f.insert(f.end(), d.begin(), d.end());
        f.insert(f.end(), trailer.begin(), trailer.end());
        if (m1Out) *m1Out = m1;
        return f;
    }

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
    access::ScopedRandomSource random(std::deque<Bytes>{kChallenge});

    EXPECT_TRUE(aa.executeAA(chip.dg15));
    EXPECT_EQ(aa.RND_IFD(), kChallenge);
    EXPECT_EQ(aa.F(), f);
    EXPECT_EQ(aa.T(), Bytes{0xBC});
    EXPECT_EQ(aa.D(), Bytes(f.end() - 21, f.end() - 1));
    EXPECT_EQ(aa.M1(), m1);
    Bytes mStar = m1;
    mStar.insert(mStar.end(), kChallenge.begin(), kChallenge.end());
    EXPECT_EQ(aa.M_(), mStar);
    EXPECT_EQ(aa.D_(), test::digest("SHA1", mStar));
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

TEST(ActiveAuthenticationTest, ExecuteAA_SignatureOverAnotherChallenge_False) {
    Chip chip;
    chip.answers(chip.messageRepresentative(hexRepToBin("0807060504030201"), {0xBC}));
    ActiveAuthentication aa(chip.iso);
    std::string last;
    aa.registerListener([&](const std::string&, const std::string& m) { last = m; });
    access::ScopedRandomSource random(std::deque<Bytes>{kChallenge});
    EXPECT_FALSE(aa.executeAA(chip.dg15));
    EXPECT_EQ(last, "\tFalse");
}

TEST(ActiveAuthenticationTest, ExecuteAA_HeaderOtherThan6A_FalseThoughTheDigestMatches) {
    for (std::uint8_t header : {0x00, 0x4A, 0x6B}) {
        Chip chip;
        chip.answers(chip.messageRepresentative(kChallenge, {0xBC}, nullptr, header));
        ActiveAuthentication aa(chip.iso);
        std::string last;
        aa.registerListener([&](const std::string&, const std::string& m) { last = m; });
        access::ScopedRandomSource random(std::deque<Bytes>{kChallenge});
        EXPECT_FALSE(aa.executeAA(chip.dg15)) << int(header);
        EXPECT_EQ(last, "\tFalse");
    }
}

TEST(ActiveAuthenticationTest, ExecuteAA_OtherTrailers_FailClearly) {
    struct Case {
        Bytes trailer;
        std::string message;
    } cases[] = {{{0xAB}, "Unknow hash algorithm"},
                 {{0x34, 0xCC}, "Unsupported hash identifier in the trailer: 34"}};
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

    lds::DataGroup14 notDg15{lds::DataGroupFile(Bytes{0x6E, 0x01}, Bytes{0x00})};
    for (const auto& call : {std::function<void()>([&] { aa.getPubKey(notDg15); }),
                             std::function<void()>([&] { aa.algorithm(notDg15); })}) {
        EXPECT_THAT([&] { call(); },
                    ThrowsMessage<ActiveAuthenticationException>(
                        "The parameter type is not valid, must be a dataGroup15 object"));
    }
    lds::DataGroup15 garbage{lds::DataGroupFile(Bytes{0x6F, 0x02}, Bytes{0x30, 0x05})};
    EXPECT_THAT([&] { aa.algorithm(garbage); },
                Throws<ActiveAuthenticationException>(
                    AllOf(Property(&ActiveAuthenticationException::message,
                                   "Active Authentication not supported: "),
                          Property(&ActiveAuthenticationException::cause, Optional(_)))));

    chip.answers(chip.messageRepresentative(kChallenge, {0xBC}));
    access::ScopedRandomSource random(std::deque<Bytes>{kChallenge});
    aa.executeAA(chip.dg15);
    EXPECT_NE(aa.toString(), "");
}

}  // namespace
