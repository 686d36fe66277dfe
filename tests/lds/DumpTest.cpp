/*
 * Checks that data groups written to a directory can be read back through a reader driver that
 * plays the directory as a card. DataGroupDump writes the files, DumpReader answers APDUs from
 * them, and Iso7816 with FSDataGroupReader sits on top as it would with a chip. The tests compare
 * bytes on disk and after replay, then send raw APDUs to pin the status words. Selection is state
 * held in the driver, so within a test the order of selects and reads decides the answers.
 * Registration of the driver with ReaderManager is checked last.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "LdsFixtures.h"
#include "lds/DataGroupDump.h"
#include "lds/DataGroupReader.h"
#include "lds/DumpReader.h"
#include "lds/Identifiers.h"
#include "transport/ProcessRunner.h"
#include "transport/ReaderManager.h"

namespace kaveli::lds {
namespace {

using ::testing::ThrowsMessage;

namespace fs = std::filesystem;
using fixtures::ascii;
using fixtures::cat;
using fixtures::tlv;

// A file that can't be opened yields an empty result instead of an error, so a missing dump shows
// up as a byte mismatch in the caller.
Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds the file header from the tag and the encoded body length, then lets the factory pick the
// type. For tag 61 with the body 5F1F0158 the header is 61 04 and the whole file is 61045F1F0158.
std::shared_ptr<DataGroup> dataGroup(const std::string& tagHex, const Bytes& body) {
    return DataGroupFactory::instance().create(
        DataGroupFile(cat({hexRepToBin(tagHex), toAsn1Length(body.size())}), body));
}

TEST(DataGroupDumpTest, DumpAndReplay_ThroughDumpReaderAndFileReader_ByteIdentical) {
    const PrivateTempDir dir("kaveli-dump-");
    fixtures::FaceRecord face;
    face.image = Bytes(900, 0xD8);  // several chunks
    // Body sizes cover short and long length encodings. DG1 holds 3 + 88 = 91 bytes and starts 61
    // 5B, while the EF.SOD body holds 4 + 1200 = 1204 bytes and starts 77 82 04B4.
    const std::vector<std::shared_ptr<DataGroup>> card = {
        dataGroup("60", hexRepToBin("5F0104303130375F36063034303030305C0661756D6E6F77")),
        dataGroup("61", tlv("5F1F", ascii(std::string(88, '<')))),
        dataGroup("75", fixtures::dg2Body({face.build()})),
        dataGroup("6D", tlv("30", Bytes(300, 0x13))),
        dataGroup("6E", tlv("31", Bytes(40, 0x14))),
        dataGroup("6F", tlv("30", Bytes(150, 0x15))),
        dataGroup("77", tlv("30", Bytes(1200, 0x17))),
    };
    DataGroupDump dump(dir.path().string(), ".bin");
    dump.dump(card, "GRT");

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted first. The sort is by text,
    // which puts Datagroup13 before Datagroup2. The exact list also shows that dump() leaves no
    // other file behind.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Datagroup1.bin", "Datagroup13.bin",
                                               "Datagroup14.bin", "Datagroup15.bin",
                                               "Datagroup2.bin", "EF_COM.bin", "EF_SOD.bin"}));
    for (const auto& dg : card)
        EXPECT_EQ(readFile(dir.path() / (toGRT(dg->tag()) + ".bin")), dg->file());

    DumpReader driver;
    ASSERT_TRUE(driver.connect(ReaderNum{dir.path().string()}));
    Iso7816 iso(driver);
    iso.selectFile("04", "0C", "A0000002471001");
    FSDataGroupReader reader(iso);
    for (const auto& dg : card) {
        const DataGroupFile replayed = reader.readDG(dg->tag());
        EXPECT_EQ(replayed.file(), dg->file()) << dg->tag();
        EXPECT_EQ(replayed.tag(), dg->tag());
    }
    // A reset reconnects to the stored path and keeps working.
    iso.reset();
    // card[4] is the group with tag 6E, here requested by its DG name instead of its tag.
    EXPECT_EQ(reader.readDG("DG14").file(), card[4]->file());
}

TEST(DataGroupDumpTest, FidFormAndData_WrittenUnderTableNames) {
    const PrivateTempDir dir("kaveli-dump-");
    // Without further arguments the names are file identifiers with no extension, so DG1 lands in
    // "0101". A form passed to dumpDG applies to that call.
    DataGroupDump dump(dir.path().string());
    auto dg1 = dataGroup("61", tlv("5F1F", ascii("X")));
    dump.dumpDG(*dg1);
    EXPECT_EQ(readFile(dir.path() / "0101"), dg1->file());
    dump.dumpDG(*dg1, "EF");
    EXPECT_TRUE(fs::exists(dir.path() / "EF.DG1"));

    dump.dumpData(Bytes{0xFF, 0xD8}, "face0.jpg");
    EXPECT_EQ(readFile(dir.path() / "face0.jpg"), (Bytes{0xFF, 0xD8}));
    // Empty data is skipped without an error and creates no file, so callers can pass an absent
    // certificate or image straight through.
    dump.dumpData(Bytes{}, "DocumentSigner.cer");
    EXPECT_FALSE(fs::exists(dir.path() / "DocumentSigner.cer"));
    // A name that leads out of the dump directory is refused with DataGroupException, whereas an
    // unknown name form is a LookupError.
    EXPECT_THROW(dump.dumpData(Bytes{1}, "../escape"), DataGroupException);
    EXPECT_THROW(dump.dumpDG(*dg1, "NOFORM"), LookupError);
}

TEST(DataGroupDumpTest, MissingDirectory_IsNotAValidDirectory) {
    const PrivateTempDir dir("kaveli-dump-");
    const std::string missing = (dir.path() / "nope").string();
    // The directory is checked in the constructor and isn't created on demand, so the failure
    // comes before anything is dumped.
    EXPECT_THAT([&] { DataGroupDump dump(missing); },
                ThrowsMessage<DataGroupException>(missing + " is not a valid directory"));
}

struct DumpReaderFixture : ::testing::Test {
    void SetUp() override {
        // The stream is a temporary that closes at the end of this statement, so the bytes are on
        // disk before the driver connects.
        std::ofstream(dir.path() / "EF_CARDACCESS.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(cardAccess.data()),
                   static_cast<std::streamsize>(cardAccess.size()));
        ASSERT_TRUE(driver.connect(ReaderNum{dir.path().string()}));
    }
    // Takes the APDU fields as hex text and derives Lc from the data: "A0000002471001" has 14
    // digits, giving 7 bytes. Without data, Lc stays empty too.
    ResponseAPDU send(const std::string& ins, const std::string& p1, const std::string& p2,
                      const std::string& data, const std::string& le) {
        return driver.transmit(CommandAPDU(
            "00", ins, p1, p2, data.empty() ? "" : intToHexRep(data.size() / 2), data, le));
    }
    static std::string status(const ResponseAPDU& r) {
        return intToHexRep(r.getSW1()) + intToHexRep(r.getSW2());
    }

    // Declared before the driver, so the directory is created first and removed only after the
    // driver has been destroyed.
    const PrivateTempDir dir{"kaveli-dump-"};
    Bytes cardAccess = cat({hexRepToBin("3176"), Bytes(118, 0x42)});  // 120 bytes
    DumpReader driver;
};

TEST_F(DumpReaderFixture, Connect_OnlyExistingDirectoryPaths) {
    // connect() stores the path with a trailing separator, although it was given without one.
    const std::string expected =
        dir.path().string() + static_cast<char>(fs::path::preferred_separator);
    EXPECT_EQ(std::get<std::string>(*driver.readerNum()), expected);
    DumpReader other;
    // A numeric reader, a missing directory and a regular file are each refused by returning
    // false, not by throwing.
    EXPECT_FALSE(other.connect(ReaderNum{0}));
    EXPECT_FALSE(other.connect(ReaderNum{(dir.path() / "nope").string()}));
    EXPECT_FALSE(other.connect(ReaderNum{(dir.path() / "EF_CARDACCESS.bin").string()}));
    ASSERT_EQ(other.getReaderList().size(), 1u);
    EXPECT_EQ(other.getReaderList()[0].name, "Simulator");
}

TEST_F(DumpReaderFixture, Transmit_StatusTable) {
    EXPECT_EQ(status(send("A4", "04", "0C", "A0000002471001", "")), "9000");
    EXPECT_EQ(status(send("A4", "02", "0C", "011C", "")), "9000");
    const ResponseAPDU all = send("B0", "00", "00", "", "00");
    EXPECT_EQ(status(all), "9000");
    EXPECT_EQ(all.getRes(), cardAccess);
    // Offset 0x70 is 112, which leaves 8 of the 120 bytes. Asking for 0x20 returns those 8 with no
    // error.
    const ResponseAPDU tail = send("B0", "00", "70", "", "20");
    EXPECT_EQ(tail.getRes(), Bytes(cardAccess.begin() + 0x70, cardAccess.end()));
    // P1 01 and P2 00 form offset 256, past the end of the file. The answer is an empty success,
    // not an error status.
    const ResponseAPDU past = send("B0", "01", "00", "", "10");
    EXPECT_EQ(status(past), "9000");
    EXPECT_TRUE(past.getRes().empty());

    EXPECT_EQ(status(send("A4", "02", "0C", "0104", "")), "6A82");  // Datagroup4.bin missing
    // The failed selection just before also dropped EF.CardAccess, so this read can't fall back to
    // the earlier file.
    EXPECT_EQ(status(send("B0", "00", "00", "", "04")), "6A88");    // no file left open
    EXPECT_EQ(status(send("A4", "02", "0C", "0999", "")), "6A82");  // not in the table
    EXPECT_EQ(status(send("22", "C1", "A4", "800A04007F00070202040202", "")), "6A81");
    EXPECT_EQ(status(send("86", "00", "00", "7C00", "00")), "6A81");

    send("A4", "02", "0C", "011C", "");
    // Disconnecting forgets the selected file, so the same read that would have worked now finds
    // nothing selected.
    driver.disconnect();
    EXPECT_EQ(status(send("B0", "00", "00", "", "04")), "6A88");
}

TEST_F(DumpReaderFixture, RecordedStatusesShortIdentifiersAndOddIns) {
    DataGroupDump(dir.path().string())
        .dumpStatuses({{"EF_CARDACCESS.bin", 0x9000},
                       {"Datagroup3.bin", 0x6982},
                       {"Datagroup4.bin", 0x6A82}});
    {
        // Both appended lines are malformed: the first has no status and the second holds a G,
        // which isn't a hex digit. The inner block closes the stream so the text is written out
        // before the driver reconnects.
        std::ofstream more(dir.path() / DUMP_STATUS_FILE, std::ios::app);
        more << "no status here\nDatagroup5.bin 69G2\n";
    }
    // SetUp connected before the status file existed, so the driver connects again before the
    // recorded statuses are expected.
    ASSERT_TRUE(driver.connect(ReaderNum{dir.path().string()}));
    // Refused as the chip refused: DG3 at its read, DG4 at its selection.
    EXPECT_EQ(status(send("A4", "02", "0C", "0103", "")), "9000");
    EXPECT_EQ(status(send("B0", "00", "00", "", "04")), "6982");
    // P1 83 is 0x80 plus short identifier 3, so the recorded refusal for DG3 holds for this way of
    // reading as well.
    EXPECT_EQ(status(send("B0", "83", "00", "", "04")), "6982");
    EXPECT_EQ(status(send("A4", "02", "0C", "0104", "")), "6A82");
    EXPECT_EQ(status(send("A4", "02", "0C", "0105", "")), "6A82");  // no file, bad line skipped

    // SFI 1C in P1 selects EF.CardAccess, P2 is the offset.
    const ResponseAPDU bySfi = send("B0", "9C", "10", "", "04");
    EXPECT_EQ(status(bySfi), "9000");
    EXPECT_EQ(bySfi.getRes(), Bytes(cardAccess.begin() + 0x10, cardAccess.begin() + 0x14));
    // B1 on the current file: DO'54' in, DO'53' out, within the Le.
    const ResponseAPDU odd = send("B1", "00", "00", "540170", "0A");
    EXPECT_EQ(status(odd), "9000");
    EXPECT_EQ(odd.getRes(),
              cat({{0x53, 0x08}, Bytes(cardAccess.begin() + 0x70, cardAccess.end())}));
    // The offset must arrive in a DO'54'; a DO'53' in its place is rejected as wrong data.
    EXPECT_EQ(status(send("B1", "00", "00", "5300", "0A")), "6A80");
}

TEST_F(DumpReaderFixture, ThroughIso7816_StatusesBecomeErrors) {
    Iso7816 iso(driver);
    // Turns a thrown card error into its text. The "(no error)" result makes a call that wrongly
    // succeeds fail the comparison with a readable value.
    auto messageOf = [](auto f) -> std::string {
        try {
            f();
        } catch (const Iso7816Exception& e) {
            return e.message();
        }
        return "(no error)";
    };
    EXPECT_EQ(messageOf([&] { iso.selectFile("02", "0C", "0104"); }), "File not found");
    // Depends on the failed selection in the previous step, which leaves no current file and so
    // leads to 6A88.
    EXPECT_EQ(messageOf([&] { iso.readBinary(0, 4); }), "Referenced data not found");
    EXPECT_EQ(messageOf([&] { iso.transmit(CommandAPDU("00", "22", "C1", "A4", "00")); }),
              "Function not supported");

    // A dump cut short is reported by the file reader as a short file.
    const Bytes sod = cat({hexRepToBin("7782012C"), Bytes(100, 0x01)});
    std::ofstream(dir.path() / "EF_SOD.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(sod.data()), static_cast<std::streamsize>(sod.size()));
    FSDataGroupReader reader(iso);
    EXPECT_THAT([&] { reader.readDG("EF.SOD"); },
                ThrowsMessage<DataGroupReaderException>(
                    "The file is not entirely read: expected: 300 read: 100"));
}

TEST(DumpReaderRegistrationTest, RegisterDumpReader_ThirdDriverAndBlackListed) {
    registerDumpReader();
    // Registering twice must leave a single entry, which the count below confirms.
    registerDumpReader();
    ReaderManager& manager = ReaderManager::instance();
    const auto names = manager.driverNames();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "PcscReader");
    EXPECT_EQ(names[1], "Acr122");
    EXPECT_EQ(names[2], "DumpReader");
    EXPECT_EQ(std::count(names.begin(), names.end(), "DumpReader"), 1);
    // The driver is listed and can be created by name, yet it's also on the black list.
    const auto black = manager.blackList();
    EXPECT_NE(std::find(black.begin(), black.end(), "DumpReader"), black.end());
    auto driver = manager.create("DumpReader");
    ASSERT_NE(dynamic_cast<DumpReader*>(driver.get()), nullptr);
    EXPECT_FALSE(driver->connect(ReaderNum{0}));
}

}  // namespace
}  // namespace kaveli::lds
