// Known-answer transcripts of the PACE variants beside Appendix G.1 (see
// PaceTest.cpp): ICAO Doc 9303 Part 11 Appendices H.1 (ECDH Integrated
// Mapping), G.2 (DH Generic Mapping), H.2 (DH Integrated Mapping) and I.1
// (ECDH Chip Authentication Mapping), with the terminal's random draws
// supplied. G.2 and I.1 print their APDUs; H.1 and H.2 print only the values,
// so their commands are built here from the values as the protocol lays them
// out. H.1 and H.2 replay with the password "123456" (reference 02), from
// which their printed K_pi is derived, not with the MRZ the text names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "access/CryptoSupport.h"
#include "access/Pace.h"
#include "access/Random.h"
#include "lds/Der.h"
#include "support/ScriptedReader.h"
#include "transport/Hex.h"

namespace kaveli::access {
namespace {

// Turns the printed values into bytes; the expectations go the other way with binToHexRep, so the
// constants compared are in its upper-case digits.
Bytes hex(const std::string& text) {
    return hexRepToBin(text);
}

Bytes ascii(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The MRZ password: SHA-1 of the MRZ information.
Bytes mrzPassword(const std::string& info) {
    return crypto::sha1(ascii(info));
}

// H.2 prints ephemeral private keys above q; its public keys are those of
// the keys reduced mod q, which is what a terminal draws (below q).
Bytes reducedModQ(const std::string& key) {
    // The order q of group 0, the group H.2 runs on. Its byte length also sets the width of the
    // key returned.
    const Bytes q = standardizedDomainParameters(0)->order();
    BigInt k = hex_to_int(hex(key));
    const BigInt order = hex_to_int(q);
    OpenSslPtr<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    // Leaves a remainder from 0 to q - 1. An exponent and the same exponent mod q give the same
    // power of a generator of order q, so the printed public key still comes out.
    EXPECT_EQ(BN_nnmod(k.get(), k.get(), order.get(), ctx.get()), 1);
    Bytes out = long_to_bytearray(k.get());
    // Pads on the left to the byte length of q, since a remainder with leading zero bytes may
    // convert to fewer bytes. The scripted random source throws when an entry's length differs
    // from the length asked for, so a short key would stop the replay.
    out.insert(out.begin(), q.size() - out.size(), 0x00);
    return out;
}

// One command and the chip's answer to it, both in hex. The answer includes its two status bytes:
// 7C009000 is an empty 7C object followed by 90 00.
struct Exchange {
    std::string command;
    std::string answer;
};

// One complete PACE run: the inputs given to the terminal, the random bytes it draws, the exchange
// it must then produce and the session keys it must reach. The tests handle the variants alike, so
// what differs between them has to be expressed in these values.
struct KnownRun {
    const char* name;
    // The arcs of the protocol OID without the leading 0, which shares the byte 04 with the arc
    // after it. The last arc but one picks key agreement and mapping (1 DH generic, 3 DH
    // integrated, 4 ECDH integrated, 6 ECDH chip authentication); the final 2 picks AES-128.
    std::vector<int> oid;
    Bytes password;
    // Goes into object 83 of the first command: 1 names the MRZ password, 2 the CAN.
    int passwordReference;
    std::int64_t domain;  // standardized domain parameters
    // A factory and not a queue, because a replay uses up the queue it is given and several tests
    // replay the same run.
    std::function<std::deque<Bytes>()> random;
    // In sending order: MSE:Set AT, then the General Authenticate steps for nonce, mapping, key
    // agreement and tokens. The token exchange has to stay last, since tests alter it through
    // back().
    std::vector<Exchange> transcript;
    const char* ksEnc;
    const char* ksMac;
};

// Built on the first call and kept until the program ends, so callers may hold references into it.
// The Chip Authentication Mapping run has to remain the last element, because camRun() takes
// back().
const std::vector<KnownRun>& knownRuns() {
    static const std::vector<KnownRun> runs{
        {"H.1 PACE-IM ECDH",
         {4, 0, 127, 0, 7, 2, 2, 4, 4, 2},
         ascii("123456"),
         2,
         13,
         [] {
             // Integrated Mapping draws a 16-byte nonce first, which appears unchanged after 81 10
             // in the third command, and then the 32-byte ephemeral private key whose public point
             // follows 83 41 in the fourth.
             return std::deque<Bytes>{
                 hex("5DD4CBFC96F5453B130D890A1CDBAE32"),
                 hex("A73FB703AC1436A18E0CFA5ABB3F7BEC7A070E7A6788486BEE230C4A22762595")};
         },
         {
             {"0022C1A40F800A04007F00070202040402830102", "9000"},
             {"10860000027C0000", "7C128010143DC40C08C8E891FBED7DEDB92B64AD9000"},
             {"10860000147C1281105DD4CBFC96F5453B130D890A1CDBAE3200", "7C009000"},
             {"10860000457C4383410489CBA23FFE96AA18D824627C3E934E54A9FD0B87A95D1471DC1C0ABFDCD640D4"
              "6755"
              "DE9B7B778280B6BEBD57439ADFEB0E21FD4ED6DF42578C13418A59B34C3700",
              "7C4384410467F78E5F7F7686082B293E8D087E056916D0F74BC01A5F8957D0DE45691E51E8932B69A962"
              "B52A"
              "0985AD2C0A271EE6A13A8ADDDCD1A3A994B9DED257F4D227539000"},
             {"008600000C7C0A8508450F02B86F6A090900", "7C0A860875D4D96E8D5B03089000"},
         },
         "0D3FEB33251A6370893D62AE8DAAF51B",
         "B01E89E3D9E8719E586B50B4A7506E0B"},
        {"G.2 PACE-GM DH",
         {4, 0, 127, 0, 7, 2, 2, 4, 1, 2},
         mrzPassword("T22000129364081251010318"),
         1,
         0,
         [] {
             // Generic Mapping draws two private keys, first the one for the mapping (public key
             // in object 81), then the ephemeral one (object 83). Each has 20 bytes, the length of
             // this group's 160-bit q.
             return std::deque<Bytes>{hex("5265030F751F4AD18B08AC565FC7AC952E41618D"),
                                      hex("89CCD99B0E8D3B1F11E1296DCA68EC53411CF2CA")};
         },
         {
             {"0022C1A40F800A04007F00070202040102830101", "9000"},
             {"10860000027C0000", "7C128010854D8DF5827FA6852D1A4FA701CDDDCA9000"},
             {"10860000867C818381818023FB3749EA030D2A25B278D2A562047ADE3F01B74F17A15402CB7352CA7D2B"
              "3EB7"
              "1C343DB13D1DEBCE9A3666DBCFC920B49174A602CB47965CAA73DC702489A44D41DB914DE9613DC5E98C"
              "9416"
              "0551C0DF86274B9359BC0490D01B03AD54022DCB4F57FAD6322497D7A1E28D46710F461AFE710FBBBC5F"
              "8BA1"
              "66F4311975EC6C00",
              "7C818382818078879F57225AA8080D52ED0FC890A4B25336F699AA89A2D3A189654AF70729E623EA5738"
              "B263"
              "81E4DA19E004706FACE7B235C2DBF2F38748312F3C98C2DD4882A41947B324AA1259AC22579DB93F7085"
              "655A"
              "F30889DBB845D9E6783FE42C9F2449400306254C8AE8EE9DD812A804C0B66E8CAFC14F84D8258950A91B"
              "4412"
              "6EE69000"},
             {"10860000867C8183838180907D89E2D425A178AA81AF4A7774EC8E388C115CAE67031E85EECE520BD911"
              "551B"
              "9AE4D04369F29A02626C86FBC6747CC7BC352645B6161A2A42D44EDA80A08FA8D61B76D3A154AD8A5A51"
              "786B"
              "0BC07147057871A922212C5F67F43173172236B7747D1671E6D692A3C7D40A0C3C5CE397545D015C175E"
              "B513"
              "0551EDBC2EE5D400",
              "7C8183848180075693D9AE941877573E634B6E644F8E60AF17A0076B8B123D9201074D36152BD8B3A213"
              "F538"
              "20C42ADC79AB5D0AEEC3AEFB91394DA476BD97B9B14D0A65C1FC71A0E019CB08AF55E1F729005FBA7E3F"
              "A5DC"
              "41899238A250767A6D46DB974064386CD456743585F8E5D90CC8B4004B1F6D866C79CE0584E49687FF61"
              "BC29"
              "AEA19000"},
             {"008600000C7C0A8508B46DD9BD4D98381F00",
              "7C1B8608917F37B5C0E6D8D1870F4445544553544356434130303030339000"},
         },
         "2F7F46ADCC9E7E521B45D192FAFA9126",
         "805A1D27D45A5116F73C54469462B7D8"},
        {"H.2 PACE-IM DH",
         {4, 0, 127, 0, 7, 2, 2, 4, 3, 2},
         ascii("123456"),
         2,
         0,
         [] {
             // The nonce is sent as it stands, as in H.1. The printed exponent has 128 bytes, so
             // it is cut down to the 20 bytes of q before it is queued.
             return std::deque<Bytes>{hex("B3A6DB3C870C3E99245E0D1C06B747DE"),
                                      reducedModQ("4BD0E54740F9A028E6A515BFDAF967848C4F5F5FFF65AA09"
                                                  "15947FFD1A0DF2FA6981271BC905F3551457B7E0"
                                                  "3AC3B8066DE4AA406C1171FB43DD939C4BA16175103BA3DE"
                                                  "E16419AA248118F90CC36A3D6F4C373652E0C3CC"
                                                  "E7F0F1D0C5425B3600F0F0D6A67F004C8BBA33F2B4733C72"
                                                  "52445C1DFC4F1107203F71D2EFB28161")};
         },
         {
             {"0022C1A40F800A04007F00070202040302830102", "9000"},
             {"10860000027C0000", "7C1280109ABB8864CA0FF1551E620D1EF4E135109000"},
             {"10860000147C128110B3A6DB3C870C3E99245E0D1C06B747DE00", "7C009000"},
             {"10860000867C81838381800F0CC62945A8029251FB7EF3C094E12EC68E4EF07F27CB9D9CD04C5C4250FA"
              "E0E4"
              "F8A951557E929AEB48E5C6DD47F2F5CD7C351A9BD2CD722C07EDE166770F08FFCB370262CF308DD7B07F"
              "2E0D"
              "A9CAAA1492344C852906919538C98A4BA4187E76CE9D87832386D319CE2E043C3343AEAE6EDBA1A9894D"
              "C509"
              "4D22F7FE1351D500",
              "7C8183848180928D9A0F9DBA450F13FC859C6F290D1D36E42431138A4378500BEB4E0401854CFF111F71"
              "CB6D"
              "C1D0335807A11388CC8EAA87B07907AAD9FBA6B169AF6D8C26AF8DDDC39ADC3AD2E3FF882B84D23E9768"
              "E95A"
              "80E4746FB07A9767679FE92133B4D379935C771BD7FBED6C7BB4B1708B275EA75679524CDC9C6A91370C"
              "C662"
              "A2F39000"},
             {"008600000C7C0A850855D61977CBF5307E00", "7C0A8608C2F04230187E15259000"},
         },
         "01AFC10CF87BE36D8179E87370171F07",
         "23F0FBD05FD6C7B8B88F4C8309669061"},
        {"I.1 PACE-CAM ECDH",
         {4, 0, 127, 0, 7, 2, 2, 4, 6, 2},
         mrzPassword("C19P763YT621500045532418"),
         1,
         13,
         [] {
             // The terminal draws the same two keys as in Generic Mapping, here 32 bytes each for
             // a 256-bit curve. What sets this variant apart is the last answer, where object 8A
             // with 48 bytes follows the 8-byte token.
             return std::deque<Bytes>{
                 hex("5D8BB87BD74D985A4B7D4325B9F7B976FE835122773400798914AA22738135CC"),
                 hex("76ECFDAA9841C323A3F5FC5E88B88DB3EFF7E35EBF57A7E6946CB630006C2120")};
         },
         {
             {"0022C1A40F800A04007F00070202040602830101", "9000"},
             {"10860000027C0000", "7C128010CB60E8E0D85B76A9BD304747C2AD42E29000"},
             {"10860000457C438141047F1D410ADB7DDB3B84BF1030800981A9105D7457B4A3ADE002384F3086C67EDE"
              "1AB8"
              "89104A27DB6D842B019020FBF3CEACB0DC627F7BDCAC29969E19D0E553C100",
              "7C43824104A234236AA9B9621E8EFB73B5245C0E09D2576E5277183C1208BDD55280CAE8B304F365713A"
              "356E"
              "65A451E165ECC9AC0AC46E3771342C8FE5AEDD092685338E239000"},
             {"10860000457C43834104446C934084D9DAB863944F219520076C29EE3F7AE6722B11FF319EC1C7728F95"
              "5483"
              "400BFF60BF0C5929270009277DC2A515E12575010AD9BA916CF1BF86FEFC00",
              "7C4384410402AD566F3C6EC7F9324509AD50A51FA52030782A4968FCFEDF737DAEA993333111C3B9B4C2"
              "2877"
              "89BD137E7F8AA882E2A3C633CCD6ECC2C63C57AD401A09C2E19000"},
             {"008600000C7C0A8508E86BD06018A1CD3B00",
              "7C3C86088596CF055C67C1A38A301EEA964DAAE372AC990E3EFDE6333353BFC89A6704D93DA8798CF77F"
              "5B7A"
              "54BD10CBA372B42BE0B9B5F28AA8DE2F4F929000"},
         },
         "0A9DA4DB03BDDE39FC5202BC44B2E89E",
         "4B1C06491ED5140CA2B537D344C6C0B1"},
    };
    return runs;
}

// A fresh reader and command layer for one run. The reader has to be declared before iso, because
// members are initialised in declaration order and iso is built on the reader.
struct Replay {
    test::ScriptedReader reader;
    Iso7816 iso{reader};

    // Scripts the first `exchanges` pairs of the run and performs PACE against them. A chip token
    // that does not verify gives an empty result, while missing chip authentication data comes out
    // as a CryptoError.
    std::optional<PaceKeys> replay(const KnownRun& run, std::size_t exchanges) {
        for (std::size_t i = 0; i < exchanges; ++i)
            reader.expect(run.transcript[i].command, run.transcript[i].answer, run.name);
        // Has to be in place before performPACE draws its first bytes; the default source returns
        // when this object goes out of scope, so no later test sees the queue.
        ScopedRandomSource random(run.random());
        const std::unique_ptr<PaceGroup> domain = standardizedDomainParameters(run.domain);
        return Pace(iso).performPACE(run.oid, run.password, run.passwordReference, *domain);
    }
};

// With the draws fixed, each command is determined, so the scripted commands check the mapping,
// the ephemeral key and the terminal's token on the way. The two session keys then check the
// shared secret and the key derivation.
TEST(PaceKnownAnswers, EachVariantReproducesItsTranscriptByteForByte) {
    for (const KnownRun& known : knownRuns()) {
        Replay run;
        const std::optional<PaceKeys> keys = run.replay(known, known.transcript.size());
        ASSERT_TRUE(keys.has_value()) << known.name;
        EXPECT_EQ(binToHexRep(keys->ksEnc.bytes()), known.ksEnc) << known.name;
        EXPECT_EQ(binToHexRep(keys->ksMac.bytes()), known.ksMac) << known.name;
        EXPECT_EQ(keys->cipher, SessionCipher::Aes128) << known.name;
        // Nothing may be left in the script: a run that ended early would otherwise go unnoticed
        // here.
        EXPECT_EQ(run.reader.remaining(), 0u) << known.name;
        // Chip authentication data must be there for I.1, the one name that contains CAM, and
        // absent for the other runs.
        EXPECT_EQ(keys->chipAuthentication.has_value(),
                  std::string(known.name).find("CAM") != std::string::npos)
            << known.name;
    }
}

TEST(PaceKnownAnswers, ChangedChipTokenFailsEveryVariant) {
    for (const KnownRun& known : knownRuns()) {
        // A copy, since the run in knownRuns() is shared with the other tests.
        KnownRun changed = known;
        std::string& answer = changed.transcript.back().answer;
        // The first eight digits are 7C, its length, 86 and 08, so index 9 is the low digit of the
        // token's first byte: 75 becomes 70 in H.1 and 91 becomes 90 in G.2. The choice between 0
        // and 1 makes sure that the digit really changes.
        answer[9] = answer[9] == '0' ? '1' : '0';  // a digit of the chip's token
        Replay run;
        EXPECT_FALSE(run.replay(changed, changed.transcript.size()).has_value()) << known.name;
    }
}

// The 2048-bit DH groups' mapping key (7C 82 01 04 81 82 01 00 and 256
// bytes) goes as one extended-length command, refused before it is sent
// when the reader says it carries less.
TEST(PaceExtendedLength, DhMappingKeyOf2048Bits_ExtendedCommandOrRefusedByTheReader) {
    const std::vector<int> oid{4, 0, 127, 0, 7, 2, 2, 4, 1, 2};  // id-PACE-DH-GM-AES-CBC-CMAC-128
    // Two passes: a reader that states no limit, and one that carries 261 bytes, the size of the
    // largest short command (4 header bytes, Lc, 255 data bytes, Le).
    for (const std::optional<std::size_t> carried :
         {std::optional<std::size_t>{}, std::optional<std::size_t>{261}}) {
        test::ScriptedReader reader;
        reader.setMaxApduSize(carried);
        reader.expect("0022C1A40F800A04007F00070202040102830102", "9000", "MSE:Set AT");
        // Sixteen bytes of 55 stand for the encrypted nonce. Their value does not matter, because
        // the run stops before anything derived from them is compared.
        reader.expect("10860000027C0000", "7C128010" + std::string(32, '5') + "9000", "nonce");
        Iso7816 iso(reader);
        const std::unique_ptr<PaceGroup> domain = standardizedDomainParameters(2);
        // No random source is scripted, so the mapping key differs from run to run. That is why
        // the checks below look at the frame of the command and not at the key bytes.
        const auto pace = [&] { Pace(iso).performPACE(oid, ascii("123456"), 2, *domain); };
        if (carried) {
            EXPECT_THAT(pace, testing::ThrowsMessage<CardException>(
                                  "PACE needs a General Authenticate of 273 bytes; the reader "
                                  "carries 261"));
            // MSE:Set AT and the nonce request went out; the mapping command was refused without
            // reaching the reader.
            EXPECT_EQ(reader.sent().size(), 2u);
        } else {
            // The script ends after the nonce: the mapping command is the last one sent.
            EXPECT_THROW(pace(), std::logic_error);
            ASSERT_EQ(reader.sent().size(), 3u);
            const std::string& mapping = reader.sent().back();
            // Header 10 86 00 00, then the extended Lc 00 01 08, which is 264: 8 bytes of tags and
            // lengths and 256 of key.
            EXPECT_EQ(mapping.substr(0, 30), "108600000001087C82010481820100");
            // Two digits for each of 273 bytes: 4 of header, 3 of Lc, 264 of data and 2 of Le.
            EXPECT_EQ(mapping.size(), 2 * 273u);
            EXPECT_EQ(mapping.substr(mapping.size() - 4), "0000");
        }
    }
}

const char* const kCaData = "85DC3FA93D0952BFA82F5FD189EE75BD82F11D1F0B8ED4BF5319AC9B53C426B3";
const char* const kCaStaticKey =
    "04"
    "1872709494399E7470A6431BE25E83EEE24FEA568C2ED28DB48E05DB3A610DC884D256A40E35EFCB59BF6753"
    "D3A489D28C7A4D973C2DA138A6E7A4A08F68E16F";
// The same point the chip sends in object 82 of the I.1 transcript; the mapping data must hand on
// exactly this value for the later check against the static key.
const char* const kCamMappingKey =
    "04"
    "A234236AA9B9621E8EFB73B5245C0E09D2576E5277183C1208BDD55280CAE8B304F365713A356E65A451E165"
    "ECC9AC0AC46E3771342C8FE5AEDD092685338E23";
// A SEQUENCE of the protocol OID, a SubjectPublicKeyInfo whose algorithm refers to standardized
// parameters 13 (02 01 0D), and the key id 13. The point after 03 42 00 is kCaStaticKey.
const char* const kCaPublicKeyInfo =
    "3062060904007F0007020201023052300C060704007F0007010202010D034200041872709494399E7470A643"
    "1BE25E83EEE24FEA568C2ED28DB48E05DB3A610DC884D256A40E35EFCB59BF6753D3A489D28C7A4D973C2DA1"
    "38A6E7A4A08F68E16F02010D";

const KnownRun& camRun() {
    return knownRuns().back();
}

TEST(PaceChipAuthenticationMapping, I1CaDataVerifiesAgainstTheStaticKeyOnly) {
    Replay run;
    const std::optional<PaceKeys> keys = run.replay(camRun(), camRun().transcript.size());
    ASSERT_TRUE(keys && keys->chipAuthentication);
    // Refers into keys, which therefore has to outlive it.
    const ChipAuthenticationMappingData& cam = *keys->chipAuthentication;
    EXPECT_EQ(binToHexRep(cam.caData.bytes()), kCaData);
    EXPECT_EQ(binToHexRep(cam.chipMappingKey), kCamMappingKey);

    // The static key as DG14 (here the appendix's ChipAuthenticationPublicKeyInfo) holds it.
    const lds::DerValue info = lds::decodeDer(hex(kCaPublicKeyInfo));
    // Element 0 is the protocol OID and element 1 the SubjectPublicKeyInfo, which in turn holds
    // the algorithm (0) and the BIT STRING with the key (1).
    const lds::DerValue& spki = info.elements()[1];
    const std::unique_ptr<PaceGroup> group = domainParametersFrom(spki.elements()[0]);
    const Bytes staticKey = chipAuthenticationPublicKey(*group, spki.elements()[1].bytes());
    EXPECT_EQ(binToHexRep(staticKey), kCaStaticKey);
    // The data ties the mapping key to the static key, so the chip that ran PACE is shown to hold
    // the static private key without a separate Chip Authentication exchange.
    EXPECT_TRUE(verifyChipAuthenticationMapping(*group, cam, staticKey));

    // Another chip's key (the mapping key itself) does not verify.
    EXPECT_FALSE(verifyChipAuthenticationMapping(*group, cam, hex(kCamMappingKey)));
    ChipAuthenticationMappingData changed{cam.chipMappingKey, SecretBytes(hex(kCaData))};
    Bytes other = hex(kCaData);
    // Flips the lowest bit, B3 to B2. Mapping key and static key remain right, so the refusal has
    // to come from the changed data.
    other.back() ^= 0x01;
    changed.caData = SecretBytes(other);
    EXPECT_FALSE(verifyChipAuthenticationMapping(*group, changed, staticKey));
}

TEST(PaceChipAuthenticationMapping, AnswerWithoutCaDataIsRefused) {
    KnownRun known = camRun();
    // 7C 0A 86 08 T_IC: the token alone.
    std::string& answer = known.transcript.back().answer;
    // Keeps the 16 digits of the genuine token from position 8 on and drops object 8A; the length
    // 0A is 2 + 8. As the token still verifies, the missing data alone causes the error.
    answer = "7C0A8608" + answer.substr(8, 16) + "9000";
    Replay run;
    EXPECT_THROW(run.replay(known, known.transcript.size()), CryptoError);
}

}  // namespace
}  // namespace kaveli::access

namespace kaveli::access {
namespace {

// Domain parameters spelled out (a PACEDomainParameterInfo's or a CA key's)
// give the same group as the named ones they spell out.
TEST(PaceDomainParameters, ExplicitCurveAndDhNumbersMatchTheNamedGroups) {
    // ECParameters of brainpoolP256r1 with the curve written out.
    OpenSslPtr<EC_GROUP, EC_GROUP_free> curve(EC_GROUP_new_by_curve_name(NID_brainpoolP256r1));
    // Without this flag the encoder would write just the curve's OID, and the test would take the
    // named route again.
    EC_GROUP_set_asn1_flag(curve.get(), OPENSSL_EC_EXPLICIT_CURVE);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d allocates the buffer itself, so it has to be released with
    // OPENSSL_free once the bytes are copied.
    const int length = i2d_ECPKParameters(curve.get(), &der);
    ASSERT_GT(length, 0);
    const Bytes ecParameters(der, der + length);
    OPENSSL_free(der);
    // An AlgorithmIdentifier: the OID id-ecPublicKey (1.2.840.10045.2.1) followed by the
    // written-out parameters.
    const Bytes ecAlgorithm = lds::tlv(0x30, {hex("06072A8648CE3D0201"), ecParameters});

    // dhpublicnumber { p, g, q } of the 1024-bit RFC 5114 group.
    const std::unique_ptr<PaceGroup> named0 = standardizedDomainParameters(0);
    // The DHX key type is OpenSSL's X9.42 form of DH, which carries q beside p and g; q is read
    // back below.
    OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "DHX", nullptr));
    std::string groupName = "dh_1024_160";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, groupName.data(), 0),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEY_PARAMETERS, params), 1);
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> dhKey(raw);
    // Reads one number of the DH group and wraps it as a DER INTEGER. The BIGNUM is allocated by
    // OpenSSL because bn starts as null, and is freed here after the copy.
    auto integer = [&](const char* name) {
        BIGNUM* bn = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(dhKey.get(), name, &bn), 1);
        Bytes value(static_cast<std::size_t>(BN_num_bytes(bn)) + 1, 0x00);  // leading 00: positive
        BN_bn2bin(bn, value.data() + 1);
        BN_free(bn);
        return lds::tlv(0x02, value);
    };
    // X9.42 puts the numbers in the order p, g, q, not p, q, g; a swap would make the parser take
    // the generator for the order.
    const Bytes dhAlgorithm = lds::tlv(
        0x30, {hex("06072A8648CE3E0201"),
               lds::tlv(0x30, {integer(OSSL_PKEY_PARAM_FFC_P), integer(OSSL_PKEY_PARAM_FFC_G),
                               integer(OSSL_PKEY_PARAM_FFC_Q)})});

    // Serves as private key in both groups. It has 16 bytes and so lies below the 160-bit and the
    // 256-bit order.
    const Bytes key = hex("0123456789ABCDEF0123456789ABCDEF");
    const std::unique_ptr<PaceGroup> named13 = standardizedDomainParameters(13);
    const std::unique_ptr<PaceGroup> ec = domainParametersFrom(lds::decodeDer(ecAlgorithm));
    EXPECT_EQ(ec->agreement(), KeyAgreement::ECDH);
    EXPECT_EQ(ec->publicKey(key), named13->publicKey(key));
    const std::unique_ptr<PaceGroup> dh = domainParametersFrom(lds::decodeDer(dhAlgorithm));
    EXPECT_EQ(dh->agreement(), KeyAgreement::DH);
    EXPECT_EQ(dh->publicKey(key), named0->publicKey(key));
    // The public key depends on p and g but does not reveal a wrong q, so the order is compared
    // separately.
    EXPECT_EQ(dh->order(), named0->order());

    // Anything else is refused.
    EXPECT_THROW(
        domainParametersFrom(lds::decodeDer(lds::tlv(0x30, {hex("06032A0304"), hex("0500")}))),
        CryptoError);
}

}  // namespace
}  // namespace kaveli::access
