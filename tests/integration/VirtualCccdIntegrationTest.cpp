// The library's terminal side against the virtual CCCD through the real
// pcscd: security infos, PACE, every file under secure messaging, the CCCD
// parsers, and the card's fault switches.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "access/Pace.h"
#include "access/SecureMessaging.h"
#include "lds/DataGroup.h"
#include "lds/DataGroupReader.h"
#include "security/ActiveAuthentication.h"
#include "security/ChipAuthentication.h"
#include "security/DataGroupAccess.h"
#include "security/DataGroupDG14.h"
#include "security/KeyManagement.h"
#include "security/OpenSSL.h"
#include "security/PassiveAuthentication.h"
#include "session/CCCDRecords.h"
#include "session/DataGroupBody.h"
#include "session/DataGroupCommon.h"
#include "support/ErrorMatchers.h"
#include "support/PcscTestEnv.h"
#include "transport/Iso7816.h"
#include "transport/PcscReader.h"
#include "transport/ProcessRunner.h"

using namespace kaveli;
using namespace kaveli::test;

namespace {

// The build's own path: __FILE__ may be relative to the build tree (ccache's base directory).
const std::filesystem::path kProfiles = KAVELI_VCARD_PROFILES;
// The arcs of 0.4.0.127.0.7.2.2.4.2.2, the same OID the first test expects to find in the card's
// PACEInfo. The PACE runs below take this constant and not what the card announced, so a profile
// with another PACE protocol would need its own value.
const std::vector<int> kPaceOid{4, 0, 127, 0, 7, 2, 2, 4, 2, 2};
// This differs from the PACE OID in one arc, 3 for 4. It has to name the protocol the card lists,
// which the first test checks as id-CA-ECDH-AES-CBC-CMAC-128.
const std::vector<int> kCaOid{4, 0, 127, 0, 7, 2, 2, 3, 2, 2};

// Copies the characters as they are, with no terminator: the CAN "012345" becomes the six bytes 30
// 31 32 33 34 35.
Bytes ascii(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

/// PC/SC, the virtual card on slot 0 and a command layer over it.
struct VirtualCardSession {
    // The order of these members matters. They are built from top to bottom and destroyed in
    // reverse, so the environment is up before the card starts, and the command layer goes away
    // before the reader it was built on.
    PcscTestEnv env;
    ChildProcess card;
    PcscReader reader;
    std::unique_ptr<Iso7816> iso;

    // Throws when a step fails, so no test body runs with a half-built session. The card must be
    // visible in slot 0 before the reader connects to it.
    explicit VirtualCardSession(const std::vector<std::string>& cardArgs = {})
        : card(startVirtualCard(0, cardArgs)) {
        if (!env.waitForCard(0, true)) {
            throw std::runtime_error("the virtual card did not appear");
        }
        if (!reader.connect(0)) {
            throw std::runtime_error("no connection to the virtual card");
        }
        iso = std::make_unique<Iso7816>(reader);
    }

    // Sends two commands, a SELECT by file identifier and a READ BINARY from offset 0. The tests
    // that use it call it before paceWith, while commands still travel unprotected.
    Bytes readCardAccess() {
        iso->selectFile("02", "0C", "011C");
        return iso->readBinary(0, 0);
    }

    /// Reads and decodes one LDS file by tag text under the current protection.
    std::shared_ptr<lds::DataGroup> read(const std::string& tag) {
        // Created on the first read and then kept, so later reads share one reader. It works
        // through the command layer, which is why a change of session keys needs no new reader.
        if (!files) {
            files = lds::DataGroupReaderFactory::instance().create(*iso);
        }
        return lds::DataGroupFactory::instance().create(files->readDG(tag));
    }

    /// Chip Authentication as the session runs it, with the key of DG14.
    void chipAuthentication(const lds::DataGroupFile& dg14File,
                            const security::DataGroupAccess& cardAccess) {
        security::DataGroupDG14 dg14(dg14File.file());
        dg14.parse();
        // A mismatch between CardAccess and DG14 is recorded without leaving the helper, so the
        // exchange below is still tried.
        EXPECT_TRUE(security::check_coherent(cardAccess.data_parse, dg14));
        const security::KeyManagement keys(dg14.getPublicKeyChip());
        // The key object is built from the chip's public key in DG14. It yields the terminal's
        // public key for the chip and the two session keys that go with it.
        const auto [publicKey, ksEnc, ksMac] = keys.getKey();
        EXPECT_TRUE(security::chipAuthenticationExchange(*iso, kCaOid, publicKey, ksEnc, ksMac));
    }

    // Declared last so that it is destroyed first, before the command layer it was created with.
    std::unique_ptr<lds::DataGroupReader> files;

    // Selects the application, runs PACE with the CAN and switches the command layer to the
    // resulting keys. A failed ASSERT returns from this helper alone; the calling test goes on
    // without protection, so later failures may follow from this one.
    void paceWith(const std::string& can) {
        iso->selectFile("04", "0C", "A0000002471001");
        access::Pace pace(*iso);
        const auto keys = pace.performPACE(kPaceOid, ascii(can), 2);
        ASSERT_TRUE(keys.has_value()) << "PACE failed";
        // From here on commands sent through iso are protected. The counter starts at 16 zero
        // bytes, one AES block, as secure messaging requires right after PACE.
        iso->setCiphering(std::make_shared<access::SecureMessaging>(
            keys->ksEnc.bytes(), keys->ksMac.bytes(), Bytes(16, 0), "PACE"));
    }
};

TEST(VirtualCccdPcsc, ExampleCard_PaceAndEveryFileUnderSecureMessaging) {
    VirtualCardSession s;
    security::DataGroupAccess cardAccess(s.readCardAccess());
    cardAccess.parse();
    cardAccess.getSecurityInfo();
    // ASSERT and not EXPECT, because the next lines dereference the pointer.
    ASSERT_TRUE(cardAccess.PACEInfo);
    EXPECT_EQ(cardAccess.PACEInfo->oid, "0.4.0.127.0.7.2.2.4.2.2");
    EXPECT_EQ(cardAccess.PACEInfo->parameterId_string, "BrainpoolP256r1");
    ASSERT_TRUE(cardAccess.ChipAuthenticationInfo);
    EXPECT_EQ(cardAccess.ChipAuthenticationInfo->protocol, "id-CA-ECDH-AES-CBC-CMAC-128");
    EXPECT_TRUE(cardAccess.TerminalAuthenticationInfo);

    s.paceWith("012345");
    auto files = lds::DataGroupReaderFactory::instance().create(*s.iso);
    const lds::DataGroupFile com = files->readDG("60");
    session::DataGroupCommon common(com.file());
    const auto listed = common.parse();
    ASSERT_TRUE(listed);
    EXPECT_EQ(ascii("0107"), std::get<0>(*listed));
    EXPECT_EQ(ascii("040000"), std::get<1>(*listed));
    // DG3 is listed although reading it is refused at the end of this test: the list tells what is
    // on the card, not what may be read.
    EXPECT_EQ(std::get<2>(*listed),
              (std::vector<std::string>{"DG1", "DG2", "DG3", "DG13", "DG14", "DG15"}));

    for (const char* tag : {"61", "6E", "6F", "77"}) {
        const lds::DataGroupFile f = files->readDG(tag);
        EXPECT_FALSE(f.body().empty()) << tag;
    }
    // DG2 decodes to one face template whose image is the profile's JPEG.
    const auto dg2 = lds::DataGroupFactory::instance().create(files->readDG("75"));
    ASSERT_TRUE(dg2->contains("A1")) << dg2->toString();
    const lds::DataMap& face = dg2->at("A1").map();
    ASSERT_TRUE(face.contains("5F2E"));
    const Bytes& jpeg = face.at("5F2E").bytes();
    // Guards the two index accesses below, which look for FF D8, the marker that opens a JPEG
    // stream.
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_EQ(face.at("meta").map().at("ImageWidth").integer(), 120);
    const lds::DataGroupFile dg13 = files->readDG("6D");
    session::DataGroupBody body(dg13.file());
    const auto records = body.parse();
    ASSERT_TRUE(records);
    session::CCCCDPersonalInfor person;
    person.getData(*records);
    EXPECT_EQ(person.IdNumber, "001089012345");
    EXPECT_EQ(person.FullName, "Nguyễn Văn An");
    EXPECT_EQ(person.Father, "Nguyễn Văn Bình");
    EXPECT_EQ(person.Mother, "Trần Thị Hoa");
    EXPECT_EQ(person.Spouse, "Lê Thị Mai");
    EXPECT_EQ(person.ChipID, "0411A2B3C4D5E6");

    // Fingerprints need Terminal Authentication: refused even under secure messaging.
    EXPECT_THAT([&] { files->readDG("63"); }, ThrowsStatus(0x69, 0x82));
}

// Must run before paceWith, since it reads the file in the clear. getSecurityInfo works on what
// parse has produced, so the two calls keep this order.
security::DataGroupAccess parsedCardAccess(VirtualCardSession& s) {
    security::DataGroupAccess cardAccess(s.readCardAccess());
    cardAccess.parse();
    cardAccess.getSecurityInfo();
    return cardAccess;
}

TEST(VirtualCccdPcsc, ExampleCard_PaceCaPassiveAndActiveAuthenticationAllSucceed) {
    // Declared before the session, so the directory outlives the card process that is told to
    // write its CSCA output there.
    const PrivateTempDir csca("kaveli-vcard-csca-");
    VirtualCardSession s({"--csca-out", csca.path().string()});
    const security::DataGroupAccess cardAccess = parsedCardAccess(s);
    s.paceWith("012345");
    std::vector<std::shared_ptr<lds::DataGroup>> groups;
    groups.push_back(s.read("61"));
    groups.push_back(s.read("75"));
    // DG14 has to be the newest entry when the next line takes groups.back().
    groups.push_back(s.read("6E"));
    s.chipAuthentication(*groups.back(), cardAccess);
    // Reading goes on under the Chip Authentication keys.
    groups.push_back(s.read("6D"));
    // DG15 goes in last, because Active Authentication below takes its key from groups.back().
    groups.push_back(s.read("6F"));
    const std::shared_ptr<lds::DataGroup> sod = s.read("77");

    security::PassiveAuthentication pa;
    // Compares the hash of each of the five groups with the one in the SOD. This says nothing yet
    // about who signed the SOD; verifySODandCDS covers that with the CSCA directory.
    const security::PAResult integrity = pa.executePA(*sod, groups);
    ASSERT_EQ(integrity.size(), 5u);
    for (const auto& [name, matches] : integrity) {
        EXPECT_EQ(matches, std::optional<bool>(true)) << name;
    }
    const security::CAManager directory(csca.path().string());
    EXPECT_TRUE(pa.verifySODandCDS(*sod, &directory));

    security::ActiveAuthentication aa(*s.iso);
    EXPECT_TRUE(aa.executeAA(*groups.back()));
    EXPECT_EQ(aa.algorithm(*groups.back()), "RSA (PKCS #1 v1.5)");
}

TEST(VirtualCccdPcsc, TamperedDg13_PassiveAuthenticationFlagsOnlyDg13) {
    VirtualCardSession s({"--tamper-dg", "13"});
    s.readCardAccess();
    s.paceWith("012345");
    // A braced list is evaluated from left to right, so the files are read in the order written.
    const std::vector<std::shared_ptr<lds::DataGroup>> groups{s.read("61"), s.read("6D"),
                                                              s.read("6F")};
    security::PassiveAuthentication pa;
    const security::PAResult integrity = pa.executePA(*s.read("77"), groups);
    EXPECT_EQ(integrity, (security::PAResult{{"DG1", true}, {"DG13", false}, {"DG15", true}}));
}

TEST(VirtualCccdPcsc, CaWrongAnswer_ChipAuthenticationFails) {
    VirtualCardSession s({"--ca-wrong-answer"});
    const security::DataGroupAccess cardAccess = parsedCardAccess(s);
    s.paceWith("012345");
    // The steps of chipAuthentication are spelled out here because that helper expects the
    // exchange to succeed.
    security::DataGroupDG14 dg14(s.read("6E")->file());
    dg14.parse();
    const security::KeyManagement keys(dg14.getPublicKeyChip());
    const auto [publicKey, ksEnc, ksMac] = keys.getKey();
    EXPECT_THROW(security::chipAuthenticationExchange(*s.iso, kCaOid, publicKey, ksEnc, ksMac),
                 security::ChipAuthenticationException);
    // The PACE keys stay in place and reading goes on.
    EXPECT_FALSE(s.read("61")->body().empty());
}

TEST(VirtualCccdPcsc, NoDg14NoDg15_ComListsNeitherAndAaIsRefused) {
    VirtualCardSession s({"--no-dg14", "--no-dg15"});
    s.readCardAccess();
    s.paceWith("012345");
    session::DataGroupCommon common(s.read("60")->file());
    const auto listed = common.parse();
    ASSERT_TRUE(listed);
    EXPECT_EQ(std::get<2>(*listed), (std::vector<std::string>{"DG1", "DG2", "DG3", "DG13"}));
    // With DG15 gone from the card, an 8-byte challenge must be answered with an error status.
    EXPECT_THROW(s.iso->internalAuthentication(Bytes(8, 0x11)), Iso7816Exception);
}

TEST(VirtualCccdPcsc, Dg13BodyOf447Bytes_ReadWhole) {
    VirtualCardSession s({"--profile", (kProfiles / "dg13-447.json").string()});
    s.paceWith("004721");
    auto files = lds::DataGroupReaderFactory::instance().create(*s.iso);
    const lds::DataGroupFile dg13 = files->readDG("6D");
    // At 223 bytes per protected answer this body takes three reads, 223 + 223 + 1, so a lost last
    // byte would show here.
    EXPECT_EQ(dg13.body().size(), 447u);
}

TEST(VirtualCccdPcsc, WrongCan_MutualAuthenticationRefusedWith6300) {
    VirtualCardSession s;
    s.iso->selectFile("04", "0C", "A0000002471001");
    access::Pace pace(*s.iso);
    // A wrong CAN decrypts the nonce to a wrong value without any visible error. The two sides
    // then derive different keys, which first shows when the authentication tokens are compared.
    EXPECT_THAT([&] { pace.performPACE(kPaceOid, ascii("999999"), 2); }, ThrowsStatus(0x63, 0x00));
}

TEST(VirtualCccdPcsc, FaultSwitches_ShowAtTheCommandLayer) {
    {
        // Each block ends its session before the next one begins, which frees slot 0 for the next
        // card.
        VirtualCardSession s({"--not-emrtd"});
        EXPECT_THROW(s.iso->selectFile("04", "0C", "A0000002471001"), Iso7816Exception);
    }
    {
        VirtualCardSession s({"--card-access-6282"});
        EXPECT_THAT([&] { s.readCardAccess(); }, ThrowsStatus(0x62, 0x82));
    }
    {
        // readCardAccess sends exactly two commands, and both still succeed. The wait that follows
        // is for the slot to become empty.
        VirtualCardSession s({"--remove-after", "2"});
        s.readCardAccess();
        EXPECT_TRUE(s.env.waitForCard(0, false)) << "the card stays on the reader";
    }
}

}  // namespace
