// The library's terminal side against the virtual CCCD through the real
// pcscd: security infos, PACE, every file under secure messaging, the CCCD
// parsers, and the card's fault switches.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "access/Pace.h"
#include "access/SecureMessaging.h"
#include "lds/DataGroupReader.h"
#include "security/DataGroupAccess.h"
#include "session/CCCDRecords.h"
#include "session/DataGroupBody.h"
#include "session/DataGroupCommon.h"
#include "support/PcscTestEnv.h"
#include "transport/Iso7816.h"
#include "transport/PcscReader.h"

using namespace kaveli;
using namespace kaveli::test;

namespace {

const std::filesystem::path kProfiles =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "tools/vcard/profiles";
const std::vector<int> kPaceOid{4, 0, 127, 0, 7, 2, 2, 4, 2, 2};

Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

/// PC/SC, the virtual card on slot 0 and a command layer over it.
struct VirtualCardSession {
    PcscTestEnv env;
    ChildProcess card;
    PcscReader reader;
    std::unique_ptr<Iso7816> iso;

    explicit VirtualCardSession(const std::vector<std::string>& cardArgs = {}) : card(startVirtualCard(0, cardArgs)) {
        if (!env.waitForCard(0, true)) {
            throw std::runtime_error("the virtual card did not appear");
        }
        if (!reader.connect(0)) {
            throw std::runtime_error("no connection to the virtual card");
        }
        iso = std::make_unique<Iso7816>(reader);
    }

    Bytes readCardAccess() {
        iso->selectFile("02", "0C", "011C");
        return iso->readBinary(0, 0);
    }

    void paceWith(const std::string& can) {
        iso->selectFile("04", "0C", "A0000002471001");
        access::Pace pace(*iso);
        const auto keys = pace.performPACE(kPaceOid, ascii(can), 2);
        ASSERT_TRUE(keys.has_value()) << "PACE failed";
        iso->setCiphering(std::make_shared<access::SecureMessaging>(
            keys->ksEnc.bytes(), keys->ksMac.bytes(), Bytes(16, 0),
            "PACE"));
    }
};

TEST(VirtualCccdPcsc, ExampleCard_PaceAndEveryFileUnderSecureMessaging) {
    VirtualCardSession s;
    security::DataGroupAccess cardAccess(s.readCardAccess());
    cardAccess.parse();
    cardAccess.getSecurityInfo();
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
    EXPECT_EQ(std::get<2>(*listed), (std::vector<std::string>{"DG1", "DG2", "DG3", "DG13", "DG14", "DG15"}));

    for (const char* tag : {"61", "75", "6E", "6F", "77"}) {
        const lds::DataGroupFile f = files->readDG(tag);
        EXPECT_FALSE(f.body().empty()) << tag;
    }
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
    try {
        files->readDG("63");
        ADD_FAILURE() << "DG3 was handed out";
    } catch (const Iso7816Exception& e) {
        EXPECT_EQ(e.sw1(), 0x69);
        EXPECT_EQ(e.sw2(), 0x82);
    }
}

TEST(VirtualCccdPcsc, Dg13BodyOf447Bytes_ReadWhole) {
    VirtualCardSession s({"--profile", (kProfiles / "dg13-447.json").string()});
    s.paceWith("004721");
    auto files = lds::DataGroupReaderFactory::instance().create(*s.iso);
    const lds::DataGroupFile dg13 = files->readDG("6D");
    EXPECT_EQ(dg13.body().size(), 447u);
}

TEST(VirtualCccdPcsc, WrongCan_MutualAuthenticationRefusedWith6300) {
    VirtualCardSession s;
    s.iso->selectFile("04", "0C", "A0000002471001");
    access::Pace pace(*s.iso);
    try {
        pace.performPACE(kPaceOid, ascii("999999"), 2);
        ADD_FAILURE() << "PACE succeeded with a wrong CAN";
    } catch (const Iso7816Exception& e) {
        EXPECT_EQ(e.sw1(), 0x63);
        EXPECT_EQ(e.sw2(), 0x00);
    }
}

TEST(VirtualCccdPcsc, FaultSwitches_ShowAtTheCommandLayer) {
    {
        VirtualCardSession s({"--not-emrtd"});
        EXPECT_THROW(s.iso->selectFile("04", "0C", "A0000002471001"), Iso7816Exception);
    }
    {
        VirtualCardSession s({"--card-access-6282"});
        try {
            s.readCardAccess();
            ADD_FAILURE() << "EF.CardAccess read without error";
        } catch (const Iso7816Exception& e) {
            EXPECT_EQ(e.sw1(), 0x62);
            EXPECT_EQ(e.sw2(), 0x82);
        }
    }
    {
        VirtualCardSession s({"--remove-after", "2"});
        s.readCardAccess();
        EXPECT_TRUE(s.env.waitForCard(0, false)) << "the card stays on the reader";
    }
}

}  // namespace
