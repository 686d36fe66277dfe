// kaveli-verify's command line and how the verifier's outcomes become its
// exit status (the program itself runs against the service in the e2e tests).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/KaveliVerify.h"
#include "transport/Hex.h"

namespace kaveli::cli {
namespace {

using session::CheckOutcome;
using session::CheckResult;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Options may stand before or after the evidence file. Each refused command line must throw
// VerifyUsageError with a message that contains the text beside it.
TEST(KaveliVerify, Arguments_TakenOrRefusedWithTheReason) {
    const VerifyArguments a = parseVerifyArguments(
        {"--csca", "dir", "evidence.json", "--crl", "crls", "--challenge", "00112233aabbccdd"});
    EXPECT_EQ(a.evidence, "evidence.json");
    EXPECT_EQ(a.csca, "dir");
    EXPECT_EQ(a.crl, "crls");
    // Hex digits are taken in either case: 16 of them, here in lower case, become 8 bytes.
    EXPECT_EQ(a.challenge, hexRepToBin("00112233AABBCCDD"));
    EXPECT_TRUE(parseVerifyArguments({"x", "--help"}).help);
    EXPECT_EQ(parseVerifyArguments({"-"}).evidence, "-");

    const std::vector<std::pair<std::vector<std::string>, const char*>> refused{
        {{}, "give the evidence file"},
        {{"a.json", "b.json"}, "give one evidence file"},
        {{"a.json", "--challenge", "0011"}, "--challenge takes 16 hex digits"},
        {{"a.json", "--csca"}, "--csca needs a value"},
        {{"a.json", "--csca", "x", "--csca", "y"}, "--csca is given twice"},
        {{"a.json", "--crl", "x"}, "--crl goes with --csca or --master-list"},
        {{"a.json", "--trust"}, "unknown option --trust"},
    };
    for (const auto& entry : refused) {
        EXPECT_THAT([&] { parseVerifyArguments(entry.first); },
                    ThrowsMessage<VerifyUsageError>(HasSubstr(entry.second)))
            << entry.second;
    }
}

// A failed check outweighs anything that is merely missing, and a missing item counts only if it
// was asked for.
TEST(KaveliVerify, ExitStatus_FailureFirstThenWhatTheChallengeLacks) {
    // Sets only the outcome and the asked flag of each check, so the exit status under test can
    // depend on nothing else the cases vary.
    const auto checks = [](const std::vector<std::pair<CheckOutcome, bool>>& outcomes) {
        session::EvidenceVerification v;
        for (const auto& [outcome, asked] : outcomes) {
            CheckResult c;
            c.outcome = outcome;
            c.asked = asked;
            v.checks.push_back(c);
        }
        return v;
    };
    const std::pair<CheckOutcome, bool> passed{CheckOutcome::passed, true};
    // Two cases to keep in mind: failed together with notAvailable gives VERIFY_FAILED, not
    // VERIFY_NO_AA, and an empty list is VERIFY_FAILED as well, because no check at all is not a
    // success. An unasked noChallenge leaves VERIFY_OK, an asked one gives VERIFY_NO_CHALLENGE.
    struct Case {
        std::vector<std::pair<CheckOutcome, bool>> outcomes;
        int status;
    } cases[] = {
        {{passed, {CheckOutcome::notChecked, false}, {CheckOutcome::noChallenge, false}},
         VERIFY_OK},
        {{passed, {CheckOutcome::noChallenge, true}}, VERIFY_NO_CHALLENGE},
        {{passed, {CheckOutcome::notAvailable, true}}, VERIFY_NO_AA},
        {{{CheckOutcome::failed, true}, {CheckOutcome::notAvailable, true}}, VERIFY_FAILED},
        // A bad signature fails even where freshness was not asked for.
        {{passed, {CheckOutcome::failed, false}}, VERIFY_FAILED},
        {{}, VERIFY_FAILED},
    };
    for (const Case& c : cases) EXPECT_EQ(verifyExitStatus(checks(c.outcomes)), c.status);
}

}  // namespace
}  // namespace kaveli::cli
