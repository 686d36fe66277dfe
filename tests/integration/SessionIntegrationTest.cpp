// Whole CCCD reads through the real PC/SC stack: a private pcscd with vpcd
// readers, the virtual card as a separate process, CCCDReader and the
// document session on top.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <winscard.h>

#include "lds/DumpReader.h"
#include "session/CCCDReader.h"
#include "session/EPassport.h"
#include "session/ReadCCCD.h"
#include "support/PcscTestEnv.h"
#include "tools/vcard/chip/CardGenerator.h"
#include "transport/Hex.h"
#include "transport/Iso7816.h"
#include "transport/PcscReader.h"
#include "transport/ProcessRunner.h"

using namespace kaveli;
using namespace kaveli::session;
using namespace kaveli::test;

namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

const std::filesystem::path PROFILES = KAVELI_VCARD_PROFILES;

/// pcscd, the virtual card with the given profile on slot 0, and a
/// CCCDReader connected to it.
struct CardOnReader {
    // Members are built in this order and destroyed in reverse: pcscd is there before the reader
    // is made, and it goes last, after the reader and the card process.
    PcscTestEnv env;
    ChildProcess card;
    CCCDReader reader;

    explicit CardOnReader(const std::string& profile, std::vector<std::string> extra = {}) {
        // The profile goes in front of the extra options, giving for example --profile, the path,
        // --extended-length.
        extra.insert(extra.begin(), {"--profile", (PROFILES / profile).string()});
        card = startVirtualCard(0, extra);
        // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed setup is
        // recorded here and the test body still runs.
        EXPECT_TRUE(env.waitForCard(0, true));
        reader.getReaders();
        EXPECT_NE(reader.autoDetect(0, 10), nullptr);
        reader.setSleep([](double) {});  // the pauses are counted in the unit tests
    }
};

// A file that cannot be opened gives empty Bytes and no error, so a missing file shows up as a
// difference from one that has content.
Bytes fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Spouse is not compared here, since a profile may have none; a test that cares checks it itself.
// The face is compared as Base64, the form the record carries, while the profile holds the raw
// JPEG.
void expectProfile(const CCCDFullInfor& r, const vcard::Profile& p) {
    const auto& person = r.cccdPersonalInfor;
    EXPECT_EQ(person.IdNumber, p.cardNumber);
    EXPECT_EQ(person.FullName, p.fullName);
    EXPECT_EQ(person.DateOfBirth, p.dateOfBirth);
    EXPECT_EQ(person.Sex, p.sex);
    EXPECT_EQ(person.Nationality, p.nationality);
    EXPECT_EQ(person.Ethnic, p.ethnic);
    EXPECT_EQ(person.Religion, p.religion);
    EXPECT_EQ(person.PlaceOfBirth, p.placeOfBirth);
    EXPECT_EQ(person.PermanentAddress, p.permanentAddress);
    EXPECT_EQ(person.IdentificationTraits, p.identificationTraits);
    EXPECT_EQ(person.DateOfIssuance, p.dateOfIssuance);
    EXPECT_EQ(person.DateOfExpiry, p.dateOfExpiry);
    EXPECT_EQ(person.Father, p.father);
    EXPECT_EQ(person.Mother, p.mother);
    EXPECT_EQ(person.OldIDNumber, p.oldIdNumber);
    EXPECT_EQ(person.ChipID, p.chipId);
    EXPECT_EQ(person.FaceImage, toBase64(p.faceJpeg));
}

void expectCompleteRead(const CCCDFullInfor& r) {
    EXPECT_EQ(r.cccdChipInfor.PACEResult, true);
    EXPECT_EQ(r.cccdSecurity.ChipAuthentication, true);
    // Guards the dereferences below. A failed ASSERT leaves this helper but not the calling test,
    // which goes on with its own checks.
    ASSERT_TRUE(r.cccdSecurity.VerifyDGIntegrity);
    EXPECT_EQ(r.cccdSecurity.VerifyDGIntegrity->size(), 5u);
    for (const auto& [name, ok] : *r.cccdSecurity.VerifyDGIntegrity) EXPECT_EQ(ok, true) << name;
    EXPECT_TRUE(r.cccdSecurity.sod && !r.cccdSecurity.sod->empty());
}

TEST(SessionIntegration, GoodCard_ReadsCompletely) {
    CardOnReader setup("example.json");
    const CCCDFullInfor r = setup.reader.readCCCD(std::nullopt, "001089012345");
    expectCompleteRead(r);
    expectProfile(r, vcard::Profile::load(PROFILES / "example.json"));
    EXPECT_EQ(r.cccdPersonalInfor.Spouse, "Lê Thị Mai");
    EXPECT_EQ(r.cccdChipInfor.Features, "PACE,EAC,AA");
}

/// The system's PC/SC, except that at one command another application resets
/// the card, as a PC/SC stack that lets a reset through a transaction would:
/// our transaction is ended first, the reset is real and pcscd answers the
/// command with SCARD_W_RESET_CARD.
class ResetByAnotherApplication : public PcscBackend {
  public:
    // atCommand counts from 1 and over the whole life of the object, not per attempt or
    // connection.
    ResetByAnotherApplication(std::size_t atCommand, std::string readerName)
        : inner_(makeSystemPcscBackend()),
          atCommand_(atCommand),
          readerName_(std::move(readerName)) {}

    std::vector<std::string> listReaders() override { return inner_->listReaders(); }
    bool connect(const std::string& readerName) override {
        ++connects;
        return inner_->connect(readerName);
    }
    // The command is recorded before the count is compared, so with atCommand 30 the reset comes
    // just before the thirtieth command is passed on. The list only grows here, so the condition
    // holds once and a retry runs undisturbed.
    Bytes transmit(ByteSpan command) override {
        sent.push_back(binToHexRep(command));
        if (sent.size() == atCommand_) {
            // A PC/SC transaction gives its holder exclusive use of the card, so the other context
            // could not get its reset through while ours is open.
            inner_->endTransaction();
            resetFromAnotherContext();
        }
        try {
            return inner_->transmit(command);
        } catch (const ReaderException& e) {
            // The failure is noted and thrown on unchanged, so the layers above meet it as they
            // would without this wrapper.
            failures.emplace_back(e.what());
            throw;
        }
    }
    void disconnect() override { inner_->disconnect(); }
    bool isConnected() const override { return inner_->isConnected(); }
    bool reset() override {
        ++resets;
        return inner_->reset();
    }
    void beginTransaction() override { inner_->beginTransaction(); }
    void endTransaction() noexcept override { inner_->endTransaction(); }

    std::vector<std::string> sent;
    std::vector<std::string> failures;
    int connects = 0;
    int resets = 0;

  private:
    // Acts as a separate application, with its own context and a shared connection that can exist
    // beside ours. The reset is the disposition of the disconnect, so it takes effect there. If no
    // context can be made, ASSERT returns before the handles are used.
    void resetFromAnotherContext() {
        SCARDCONTEXT context = 0;
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context),
                  SCARD_S_SUCCESS);
        EXPECT_EQ(SCardConnect(context, readerName_.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1,
                               &card, &protocol),
                  SCARD_S_SUCCESS);
        EXPECT_EQ(SCardDisconnect(card, SCARD_RESET_CARD), SCARD_S_SUCCESS);
        SCardReleaseContext(context);
    }

    std::unique_ptr<PcscBackend> inner_;
    std::size_t atCommand_;
    std::string readerName_;
};

TEST(SessionIntegration, CardResetByAnotherApplicationMidRead_AttemptFailsRetryReadsAfresh) {
    PcscTestEnv env;
    auto card = startVirtualCard(0, {"--profile", (PROFILES / "example.json").string()});
    ASSERT_TRUE(env.waitForCard(0, true));
    // Under secure messaging, well after PACE.
    auto backend = std::make_unique<ResetByAnotherApplication>(30, "Kaveli S Virtual 00 00");
    // Taken before the backend is moved into the reader, which owns it from then on; the reference
    // is good for as long as the reader lives.
    ResetByAnotherApplication& pcsc = *backend;
    PcscReader reader(std::move(backend));
    ASSERT_TRUE(reader.connect(0));
    std::vector<double> pauses;
    // The pauses are recorded instead of slept through, so the retry costs no waiting.
    const CCCDFullInfor r = readCCCDOn(reader, std::nullopt, "001089012345", nullptr, 2,
                                       [&](double s) { pauses.push_back(s); });
    expectCompleteRead(r);
    expectProfile(r, vcard::Profile::load(PROFILES / "example.json"));
    // A single entry means that the interrupted command failed and that the second attempt met no
    // reader error in transmit.
    EXPECT_EQ(pcsc.failures, std::vector<std::string>{"Card was reset."});
    // Two attempts, each from a reset of the connection held, each with its own PACE.
    EXPECT_EQ(pcsc.connects, 1);
    EXPECT_EQ(pcsc.resets, 2);
    // 00 22 C1 A4 is MSE:Set AT, the command that opens PACE. It goes out in the clear, while
    // commands under secure messaging start with class 0C here, so counting this prefix counts the
    // PACE runs.
    EXPECT_EQ(std::count_if(pcsc.sent.begin(), pcsc.sent.end(),
                            [](const std::string& c) { return c.starts_with("0022C1A4"); }),
              2);
    // Pauses of other lengths may be recorded as well; the ones of exactly 1.0 second are counted.
    EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 1.0), 1) << "one pause between attempts";
}

TEST(SessionIntegration, Dg13Of447Bytes_ReadsCompletely) {
    CardOnReader setup("dg13-447.json");
    const CCCDFullInfor r = setup.reader.readCCCD(std::nullopt, "079196004721");
    expectCompleteRead(r);
    expectProfile(r, vcard::Profile::load(PROFILES / "dg13-447.json"));
    // The field has to be without a value, not an empty string, when the profile names no spouse.
    EXPECT_FALSE(r.cccdPersonalInfor.Spouse) << "no spouse in the profile";
}

// The other tests read this profile with 001089012345. PACE needs the same secret on both sides,
// so a wrong number has to end in an Iso7816Exception with the status text, not in an empty
// record.
TEST(SessionIntegration, WrongCardNumber_FailsWithNoInformationGiven) {
    CardOnReader setup("example.json");
    EXPECT_THAT([&] { setup.reader.readCCCD(std::nullopt, "001089000000", nullptr, 1); },
                ThrowsMessage<Iso7816Exception>(HasSubstr("No information given")));
}

TEST(SessionIntegration, SessionDump_ReplaysThroughDumpReaderByteIdentical) {
    CardOnReader setup("example.json");
    const PrivateTempDir home("kaveli-pcsc-dump-");
    const auto& dir = home.path();

    // live is filled in this order, so an index means the same in both lists: live[3] is DG13.
    const std::vector<std::string> identifiers{"Common", "DG1",  "DG2",         "DG13",
                                               "DG14",   "DG15", "SecurityData"};
    std::vector<Bytes> live;
    {
        // The files are read after PACE and chip authentication, over the secured channel. The
        // inner scope ends this session before the dump is opened.
        EPassport ep(*setup.reader.reader(), std::nullopt, "001089012345");
        ep.doPACE();
        ep.doCA();
        ep.dump(dir.string());
        for (const auto& id : identifiers) live.push_back(ep[id]->file());
        // The stream is a temporary, closed at the end of the statement, so the file is complete
        // before the dump reader looks at it.
        std::ofstream(dir / "EF_CARDACCESS.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(ep.getCardAccess().data()),
                   static_cast<std::streamsize>(ep.getCardAccess().size()));
    }
    EXPECT_EQ(fileBytes(dir / "Datagroup13.bin"), live[3]);

    lds::DumpReader dumpReader;
    ASSERT_TRUE(dumpReader.connect(dir.string()));
    // No card number and no PACE this time: the dump holds the plain file contents, so the session
    // can read them directly.
    EPassport replay(dumpReader);
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
        const auto dg = replay[identifiers[i]];
        ASSERT_TRUE(dg) << identifiers[i];
        EXPECT_EQ(dg->file(), live[i]) << identifiers[i];
    }
    // The replayed files still verify against the replayed EF.SOD.
    const auto verified = replay.doVerifyDGIntegrity(std::vector<EPassport::DataGroupPtr>{
        replay["DG1"], replay["DG2"], replay["DG13"], replay["DG14"], replay["DG15"]});
    ASSERT_TRUE(verified);
    for (const auto& [name, ok] : verified->first) EXPECT_EQ(ok, true) << name;
}

TEST(SessionIntegration, SessionDump_SelfSufficient_ReplayedSessionDumpsTheSameFiles) {
    CardOnReader setup("example.json");
    const PrivateTempDir home("kaveli-pcsc-dump-");
    // live takes the dump made from the card, again the dump made by a session replayed over live.
    const auto live = home.path() / "live";
    const auto again = home.path() / "again";
    std::filesystem::create_directories(live);
    std::filesystem::create_directories(again);
    {
        EPassport ep(*setup.reader.reader(), std::nullopt, "001089012345");
        ep.doPACE();
        ep.doCA();
        ep.dump(live.string());  // DG3 is refused under secure messaging (69 82)
    }
    // No file added by hand: the session opens over the dump as written.
    lds::DumpReader dumpReader;
    ASSERT_TRUE(dumpReader.connect(live.string()));
    {
        EPassport replay(dumpReader);
        replay.dump(again.string());
    }
    std::vector<std::string> names;
    // The loop finds files of live that are missing or different in again; the equal counts after
    // it rule out extra files in again.
    for (const auto& entry : std::filesystem::directory_iterator(live)) {
        const std::string name = entry.path().filename().string();
        names.push_back(name);
        EXPECT_EQ(fileBytes(again / name), fileBytes(entry.path())) << name;
    }
    EXPECT_EQ(names.size(),
              static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(again),
                                                     std::filesystem::directory_iterator())));
    EXPECT_THAT(names, testing::IsSupersetOf({"EF_CARDACCESS.bin", "EF_COM.bin", "EF_SOD.bin",
                                              lds::DUMP_STATUS_FILE}));
    // A refused file leaves no .bin behind. What remains of it is a line in the status file: its
    // name, a space and the status word in hex.
    EXPECT_THAT(names, testing::Not(testing::Contains("Datagroup3.bin")));
    const Bytes statuses = fileBytes(live / lds::DUMP_STATUS_FILE);
    EXPECT_THAT(std::string(statuses.begin(), statuses.end()), HasSubstr("Datagroup3.bin 6982\n"));

    // The refused file replays as refused, not as missing.
    EPassport replay(dumpReader);
    // The 6982 kept in the status file is what comes back as this text.
    EXPECT_THAT([&] { replay["DG3"]; },
                ThrowsMessage<Iso7816Exception>(HasSubstr("Security status not satisfied")));
}

/// A command's trace line "> CLA INS P1 P2 Lc [...] Le" with an extended Lc (00 and two bytes).
bool extendedLc(const std::string& line) {
    constexpr std::size_t lcAt = 14;
    return line.size() > lcAt && line.find(' ', lcAt) - lcAt == 6;
}

TEST(SessionIntegration, ExtendedLength_FewerReadsSameRecord_OnlyWhenAsked) {
    CardOnReader setup("example.json", {"--extended-length"});
    Reader& reader = *setup.reader.reader();
    std::size_t reads = 0;
    std::size_t extended = 0;
    // The prefix also leaves out the answers, which are traced with < in front; rfind with
    // position 0 tests just the start of the line.
    reader.registerListener([&](const std::string&, const std::string& line) {
        // Protected READ BINARY as the driver sends it: "> 0C B0 P1 P2 Lc ..."
        if (line.rfind("> 0C B0 ", 0) != 0) return;
        ++reads;
        if (extendedLc(line)) ++extended;
    });
    // Both reads use the same card and the same reader, so the setting is what differs between
    // them.
    const CCCDFullInfor shortOnly = setup.reader.readCCCD(std::nullopt, "001089012345", nullptr, 0);
    const std::size_t shortReads = reads;
    EXPECT_EQ(extended, 0u) << "off by default";

    // extended is not cleared: it was just expected to be 0, so what it holds later comes from the
    // second read.
    reads = 0;
    setup.reader.setExtendedLength(true);
    const CCCDFullInfor withExtended =
        setup.reader.readCCCD(std::nullopt, "001089012345", nullptr, 0);
    EXPECT_GT(extended, 0u);
    // Longer answers fit more of a file into one READ BINARY, so the same files take fewer
    // commands.
    EXPECT_LT(reads, shortReads);
    EXPECT_EQ(withExtended.cccdPersonalInfor.FaceImage, shortOnly.cccdPersonalInfor.FaceImage);
    EXPECT_EQ(withExtended.cccdSecurity.VerifyDGIntegrity,
              shortOnly.cccdSecurity.VerifyDGIntegrity);
    for (const auto& [name, ok] : *withExtended.cccdSecurity.VerifyDGIntegrity)
        EXPECT_EQ(ok, true) << name;
}

// The card is started without --extended-length, so asking is not enough: the session has to stay
// with short Lc on a chip that does not offer more.
TEST(SessionIntegration, ExtendedLengthAsked_ChipWithoutIt_ShortApdus) {
    CardOnReader setup("example.json");
    std::size_t extended = 0;
    setup.reader.reader()->registerListener([&](const std::string&, const std::string& line) {
        if (line.rfind("> 0C B0 ", 0) == 0 && extendedLc(line)) ++extended;
    });
    setup.reader.setExtendedLength(true);
    const CCCDFullInfor read = setup.reader.readCCCD(std::nullopt, "001089012345", nullptr, 0);
    // Without this check a read that broke off early would pass too, since it would also send no
    // extended commands.
    EXPECT_EQ(read.cccdChipInfor.PACEResult, true);
    EXPECT_EQ(extended, 0u);
}

}  // namespace
