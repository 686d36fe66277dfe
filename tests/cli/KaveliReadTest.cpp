// kaveli-read end to end: the program against a private pcscd with the
// virtual CCCD, its JSON compared with the answer of the real Kaveli_Api.

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RunKaveliRead.h"
#include "ServiceProcess.h"
#include "access/MRZ.h"
#include "answer/Answer.h"
#include "cli/Options.h"
#include "support/PcscTestEnv.h"
#include "support/VirtualBoxProcess.h"
#include "tools/vcard/chip/CardGenerator.h"
#include "transport/Hex.h"
#include "transport/ProcessRunner.h"

// Each test first puts a virtual card in reader 0 through the fixture, then starts the program as
// a separate process and checks its exit status, standard output and standard error. The longest
// test takes the service's answer as the expected text, reads the same card once, and from then on
// works only on the dump which that read wrote. Its steps change that dump and the certificate
// directory as they go, so their order matters.
extern char** environ;

namespace kaveli::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::HasSubstr;
using testing::Not;

const fs::path PROFILES = KAVELI_VCARD_PROFILES;
const std::string READER = "Kaveli S Virtual 00 00";
// The CAN is the last six digits of this number: 001089012345 gives 012345. That is why the trace
// test can pass the whole number to --can.
const std::string CARD_NUMBER = "001089012345";
const std::string CAN = "012345";

// The mask drops the set-user-ID, set-group-ID and sticky bits, so a bit inherited from the parent
// directory does not upset the comparison.
fs::perms permissionsOf(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::all;
}

/// The example profile's values as they would show in a trace's hex.
std::string hexOf(const std::string& bytes) {
    return binToHexRep(Bytes(bytes.begin(), bytes.end()));
}

class KaveliRead : public testing::Test {
  protected:
    // ASSERT_TRUE needs a function that returns void; a failure ends only this helper and is
    // recorded, while the test body goes on.
    void insertCard(const std::vector<std::string>& args = {}) {
        card_ = startVirtualCard(0, args);
        ASSERT_TRUE(env_.waitForCard(0, true));
    }

    // Members are destroyed in reverse order, so the card process goes before the PC/SC
    // environment it was started for.
    PcscTestEnv env_;
    ChildProcess card_;
    PrivateTempDir dir_;
};

// One card serves the whole chain: service answer, live read, replay of the dump, replay with
// three states of the CSCA directory, and last a replay of a changed dump. The change to DG1 must
// stay last because every earlier replay expects intact files.
TEST_F(KaveliRead, Read_TheServicesAnswer_AndTheDumpReplaysToIt) {
    const fs::path csca = dir_.path() / "csca";
    insertCard({"--csca-out", csca.string()});

    // The service's own answer for this card.
    VirtualBoxProcess box;
    ServiceProcess::Options options;
    options.extraConfig = "box:\n  port: \"" + box.port() + "\"\n";
    std::string expected;
    {
        // The inner block ends the service before kaveli-read starts, so the two do not share the
        // reader.
        ServiceProcess service(options);
        const Json request{{"readerName", READER}, {"cccdNumber", CARD_NUMBER}, {"retry", 0}};
        auto processed = service.postJson("/api/kaveli/process", request.dump());
        ASSERT_TRUE(processed);
        ASSERT_EQ(processed->body, R"({"errorCode": 0, "message": "Thành công"})");
        // This request names no card: it returns the record left by the process call above, so the
        // two calls cannot be swapped.
        auto full = service.postJson("/api/kaveli/getFullInfor", "");
        ASSERT_TRUE(full);
        expected = full->body;
    }

    const fs::path face = dir_.path() / "face.jpg";
    const fs::path dump = dir_.path() / "dump";
    const Ran read = kaveliRead(
        {"--can", CAN, "--retry", "0", "--face", face.string(), "--dump", dump.string()});
    EXPECT_EQ(read.status, cli::EXIT_OK) << read.err;
    // The comparison is on text, not on parsed JSON, so key order and spacing count too; the
    // program adds only the line break.
    EXPECT_EQ(read.out, expected + "\n");
    EXPECT_EQ(readWholeFile(face), readWholeFile(PROFILES / "face.jpg"));
    // Modes 0600 for the picture and 0700 for the dump directory keep the holder's data from other
    // users; the directory needs its execute bit to be entered.
    EXPECT_EQ(permissionsOf(face), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(permissionsOf(dump), fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(dump / "EF_CARDACCESS.bin"));

    // No CAN and no reader are given: the dump alone must lead to the same JSON and the same
    // picture.
    const Ran replay = kaveliRead({"--replay", dump.string(), "--face", (face.string() + "2")});
    EXPECT_EQ(replay.status, cli::EXIT_OK) << replay.err;
    EXPECT_EQ(replay.out, expected + "\n");
    EXPECT_EQ(readWholeFile(face.string() + "2"), readWholeFile(face));

    // Passive authentication up to the card's CSCA, and to a stranger's.
    Json withPa = Json::parse(expected);
    // Json is ordered_json, so a new key is appended at the end of cccdSecurity, where the program
    // prints it. A sorting JSON type would break the text comparison below.
    withPa["cccdSecurity"]["PassiveAuthentication"] = true;
    const Ran trusted = kaveliRead({"--replay", dump.string(), "--csca", csca.string()});
    EXPECT_EQ(trusted.status, cli::EXIT_OK) << trusted.err;
    EXPECT_EQ(trusted.out, answer::dumpAnswer(withPa) + "\n");

    const fs::path other = dir_.path() / "other-csca";
    fs::create_directories(other);
    // Same profile, yet this call makes a card with a CSCA of its own, so its certificate does not
    // vouch for the card in the dump.
    const vcard::CardImage stranger =
        vcard::generateCard(vcard::Profile::load(PROFILES / "example.json"));
    // The temporary stream is closed at the end of this statement, so the certificate is on disk
    // before the program starts.
    std::ofstream(other / "csca.cer", std::ios::binary)
        .write(reinterpret_cast<const char*>(stranger.cscaCertificate.data()),
               static_cast<std::streamsize>(stranger.cscaCertificate.size()));
    withPa["cccdSecurity"]["PassiveAuthentication"] = false;
    const Ran untrusted = kaveliRead({"--replay", dump.string(), "--csca", other.string()});
    // A failed check changes the exit status but does not hold back the JSON, unlike a refused
    // access.
    EXPECT_EQ(untrusted.status, cli::EXIT_CHECK_FAILED);
    EXPECT_EQ(untrusted.out, answer::dumpAnswer(withPa) + "\n");
    EXPECT_THAT(untrusted.err, HasSubstr("PassiveAuthentication"));
    // A certificate file that holds no certificate: the check cannot run.
    std::ofstream(other / "broken.pem") << "not a certificate";
    // Null means the check could not run, false that it ran and failed. One unreadable file is
    // enough for null, even with csca.cer still beside it.
    withPa["cccdSecurity"]["PassiveAuthentication"] = nullptr;
    const Ran unchecked = kaveliRead({"--replay", dump.string(), "--csca", other.string()});
    EXPECT_EQ(unchecked.status, cli::EXIT_CHECK_FAILED);
    EXPECT_EQ(unchecked.out, answer::dumpAnswer(withPa) + "\n");
    EXPECT_THAT(unchecked.err, HasSubstr("not checked: " + (other / "broken.pem").string()));
    // The directories are read, never written to.
    const auto names = [](const fs::path& dir) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir))
            found.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before they are
        // compared.
        std::sort(found.begin(), found.end());
        return found;
    };
    EXPECT_EQ(names(csca), std::vector<std::string>{"csca.cer"});
    EXPECT_EQ(names(other), (std::vector<std::string>{"broken.pem", "csca.cer"}));

    // The replay checks the files again: a changed data group shows.
    {
        // Opening for both input and output keeps the content; output alone would empty the file.
        // Overwriting the last byte leaves the length as it was, so only the hash stops matching.
        std::fstream dg1(dump / "Datagroup1.bin", std::ios::in | std::ios::out | std::ios::binary);
        dg1.seekp(-1, std::ios::end);
        dg1.put('X');
    }
    const Ran tampered = kaveliRead({"--replay", dump.string()});
    EXPECT_EQ(tampered.status, cli::EXIT_CHECK_FAILED);
    // The result is kept per data group: DG1 turns false while the untouched DG2 stays true.
    EXPECT_THAT(tampered.out, HasSubstr(R"("VerifyDGIntegrity": {"DG1": false, "DG2": true)"));
    EXPECT_THAT(tampered.err, HasSubstr("VerifyDGIntegrity"));
}

TEST_F(KaveliRead, Trace_EveryApduTimedWithoutPersonalData) {
    insertCard();
    const Ran read = kaveliRead({"--can", CARD_NUMBER, "--retry", "0", "--trace"});
    ASSERT_EQ(read.status, cli::EXIT_OK) << read.err;
    EXPECT_THAT(read.out, HasSubstr("Nguyễn Văn An"));

    // Every line of standard error must fit this form, so a stray message fails the test too. The
    // captured sign tells a command (>) from an answer (<).
    const std::regex line(R"(^ +\d+\.\d ms  ([<>]) .*$)");
    std::istringstream lines(read.err);
    std::size_t commands = 0;
    std::size_t answers = 0;
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        (m[1] == ">" ? commands : answers) += 1;
    }
    EXPECT_GT(commands, 20u);
    EXPECT_EQ(commands, answers);
    // SELECT of file 011C, EF.CardAccess, goes out unprotected before PACE. Class byte 0C on the
    // next check marks secure messaging, with B0 as READ BINARY.
    EXPECT_THAT(read.err, HasSubstr("ms  > 00 A4 02 0C 02 [011C] "));
    EXPECT_THAT(read.err, HasSubstr("ms  > 0C B0 ")) << "protected reads";

    const auto profile = nlohmann::json::parse(readWholeFile(PROFILES / "example.json"));
    const std::string faceBytes = readWholeFile(PROFILES / "face.jpg");
    // The face sample is 16 bytes from the middle of the picture, since the first bytes of a JPEG
    // look alike in many files.
    for (const std::string& secret :
         {hexOf(profile["personal"]["fullName"].get<std::string>()),
          hexOf(profile["personal"]["permanentAddress"].get<std::string>()), hexOf(CARD_NUMBER),
          hexOf(CAN), hexOf(faceBytes.substr(faceBytes.size() / 2, 16))}) {
        EXPECT_THAT(read.err, Not(HasSubstr(secret)));
    }
}

TEST_F(KaveliRead, Mrz_ReadsLikeTheCanAndIsNeverShown) {
    insertCard({"--accept-mrz"});
    const auto td1 = vcard::td1Lines(vcard::Profile::load(PROFILES / "example.json"));
    // The two MRZ lines come through standard input; the third line, with the name, is not needed.
    const Ran byMrz =
        kaveliRead({"--mrz", "-", "--retry", "0"}, td1.at(0) + "\n" + td1.at(1) + "\n");
    EXPECT_EQ(byMrz.status, cli::EXIT_OK) << byMrz.err;
    const Ran byCan = kaveliRead({"--can", CAN, "--retry", "0"});
    EXPECT_EQ(byMrz.out, byCan.out);
    EXPECT_THAT(byMrz.out, HasSubstr(R"("PACEResult": true)"));

    // A well-formed MRZ with a document number the card does not have.
    std::string wrong = td1.at(0) + td1.at(1);
    // In the joined 60 characters the document number takes positions 5 to 13 and its check digit
    // position 14. Both check digits must be made right again, or the program would refuse the
    // command line before it reaches the card.
    wrong.replace(5, 9, "123456789");
    // With weights 7, 3, 1 the sum for 123456789 is 147, so the digit is 7.
    wrong[14] = static_cast<char>('0' + *access::MRZ::checkDigit("123456789"));
    // The last digit covers 25 + 7 + 7 + 11 = 50 characters and skips the sex and the nationality.
    // It must be computed after position 14 is set, because that position is among them.
    wrong[59] = static_cast<char>(
        '0' + *access::MRZ::checkDigit(wrong.substr(5, 25) + wrong.substr(30, 7) +
                                       wrong.substr(38, 7) + wrong.substr(48, 11)));
    const Ran refused = kaveliRead({"--mrz", wrong, "--retry", "0", "--trace"});
    EXPECT_EQ(refused.status, cli::EXIT_ACCESS_REFUSED) << refused.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_THAT(refused.err, HasSubstr("the card refused the MRZ"));
    EXPECT_THAT(refused.err, Not(HasSubstr("123456789")));
    // Neither the number given nor the card's real one may show up in messages or trace.
    EXPECT_THAT(refused.err, Not(HasSubstr(td1.at(0).substr(5, 9))));
}

TEST_F(KaveliRead, WrongCan_AccessRefusedNoJson) {
    insertCard();
    const Ran read = kaveliRead({"--can", "987654", "--retry", "0"});
    EXPECT_EQ(read.status, cli::EXIT_ACCESS_REFUSED);
    EXPECT_EQ(read.out, "");
    // Comparing the whole text also proves that the CAN given is not repeated.
    EXPECT_EQ(read.err, "kaveli-read: the card refused the CAN\n");
}

TEST_F(KaveliRead, ListNoCardNoReaderAndUsage_TheirExitCodes) {
    insertCard();
    const Ran list = kaveliRead({"--list"});
    EXPECT_EQ(list.status, cli::EXIT_OK) << list.err;
    EXPECT_EQ(list.out, "0\tKaveli S Virtual 00 00\tcard\n1\tKaveli S Virtual 00 01\tno card\n");

    const Ran empty = kaveliRead({"--can", CAN, "--reader", "1", "--wait", "0.5"});
    EXPECT_EQ(empty.status, cli::EXIT_NO_CARD);
    EXPECT_EQ(empty.err, "kaveli-read: no eMRTD card on \"Kaveli S Virtual 00 01\" within 0.5 s\n");
    // A reader name must match in full: this one is the beginning of both names and still selects
    // neither.
    const Ran unknown = kaveliRead({"--can", CAN, "--reader", "Kaveli S Virtual"});
    EXPECT_EQ(unknown.status, cli::EXIT_NO_CARD);
    EXPECT_THAT(unknown.err, HasSubstr("no reader \"Kaveli S Virtual\""));

    // --can and --replay exclude each other, so the command line alone is enough for the refusal.
    const Ran usage = kaveliRead({"--can", CAN, "--replay", "x"});
    EXPECT_EQ(usage.status, cli::EXIT_USAGE);
    EXPECT_THAT(usage.err, HasSubstr("--help"));
    const Ran help = kaveliRead({"--help"});
    EXPECT_EQ(help.status, cli::EXIT_OK);
    EXPECT_THAT(help.out, HasSubstr("Exit status:"));
}

}  // namespace
}  // namespace kaveli::test
