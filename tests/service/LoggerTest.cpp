#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "service/Config.h"
#include "service/Logger.h"
#include "transport/ProcessRunner.h"

namespace kaveli::service {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(Logger, QuoteText_SpecialCharacters_EscapedAsInBracketedForm) {
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"getSOD : Thành công", "'getSOD : Thành công'"},
        {"it's", "\"it's\""},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"say \"hi\"", "'say \"hi\"'"},
        {"a\\b", "'a\\\\b'"},
        {"l1\nl2\r\t", "'l1\\nl2\\r\\t'"},
        {std::string("\x01\x7f", 2), "'\\x01\\x7f'"},
        {"\xC2\xA0nbsp\xE2\x80\x8Bzw", "'\\xa0nbsp\\u200bzw'"},
        {"\xF0\x9F\x98\x80", "'\xF0\x9F\x98\x80'"},
        {"bad\xFF", "'bad\\xff'"},
        {"", "''"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteText(c.text), c.quoted) << c.text;
    EXPECT_EQ(bracketed("getSOD : Thành công"), "('getSOD : Thành công',)");
}

TEST(Logger, EscapeControls_NoControlCharacterLeftAndCutAtACharacter) {
    const struct {
        std::string text;
        std::size_t max;
        std::string escaped;
    } cases[] = {
        {"a\nb\rc\td", 100, "a\\nb\\rc\\td"},
        {"\x1b[2J\x7f\x01", 100, "\\x1b[2J\\x7f\\x01"},
        {"Thành công \\ 'x'", 100, "Thành công \\ 'x'"},
        {"abcdef", 3, "abc..."},
        {"aà", 2, "a..."},  // the cut does not split the two bytes of "à"
        {"aàb", 3, "aà..."},
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeControls(c.text, c.max), c.escaped) << c.text;
}

TEST(Logger, LevelFromName_AnyOtherThanExactDebugOrWarning_SelectsError) {
    EXPECT_EQ(levelFromName("DEBUG"), spdlog::level::debug);
    EXPECT_EQ(levelFromName("WARNING"), spdlog::level::warn);
    for (const char* other : {"INFO", "debug", "Warning", "ERROR", "", " DEBUG"}) {
        EXPECT_EQ(levelFromName(other), spdlog::level::err) << other;
    }
}

TEST(RotatingFileSink, LimitReached_RotatesBeforeNextLineBackupsInOrder) {
    const PrivateTempDir dir("kaveli-log-");
    const fs::path log = dir.path() / "k.log";
    auto sink = std::make_shared<RotatingFileSink>(log, 100, 3);
    spdlog::logger logger("t", sink);
    logger.set_level(spdlog::level::debug);
    // Each line is 23 + 3 + 5 + 3 + 30 + 1 bytes: two lines pass the limit, so
    // every file holds two lines and the third starts a new one.
    for (int i = 0; i < 9; ++i) logger.error("line {:02} {}", i, std::string(22, 'x'));

    // Lines 0-1 were dropped with the fourth rotation (three backups kept).
    EXPECT_FALSE(fs::exists(dir.path() / "k.log.4"));
    const std::pair<fs::path, std::string> expected[] = {{dir.path() / "k.log.3", "line 02"},
                                                         {dir.path() / "k.log.2", "line 04"},
                                                         {dir.path() / "k.log.1", "line 06"},
                                                         {log, "line 08"}};
    for (const auto& [file, first] : expected) {
        const std::string text = readFile(file);
        EXPECT_EQ(text.find(first), 34u) << file << "\n" << text;
    }
    static const std::regex line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \| ERROR \| line \d\d x{22}\n)");
    std::istringstream lines(readFile(dir.path() / "k.log.2"));
    int count = 0;
    for (std::string text; std::getline(lines, text); ++count)
        EXPECT_TRUE(std::regex_match(text + "\n", line)) << text;
    EXPECT_EQ(count, 2);
}

TEST(RotatingFileSink, TwoWritersOneFile_NoLineLostOrDuplicated) {
    // Two sinks stand for two processes: separate descriptors and locks.
    const PrivateTempDir dir("kaveli-log-");
    const fs::path log = dir.path() / "k.log";
    spdlog::logger a("a", std::make_shared<RotatingFileSink>(log, 500, 1000));
    spdlog::logger b("b", std::make_shared<RotatingFileSink>(log, 500, 1000));
    for (int i = 0; i < 100; ++i) {
        a.error("a{:03}", i);
        b.error("b{:03}", i);
    }
    std::string all;
    for (const auto& entry : fs::directory_iterator(dir.path())) all += readFile(entry.path());
    for (int i = 0; i < 100; ++i) {
        for (const char* who : {"a", "b"}) {
            char tag[16];
            std::snprintf(tag, sizeof tag, "| %s%03d\n", who, i);
            const auto first = all.find(tag);
            ASSERT_NE(first, std::string::npos) << tag;
            EXPECT_EQ(all.find(tag, first + 1), std::string::npos) << tag;
        }
    }
    // Each file was rotated once it had reached the limit, never earlier.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        if (entry.path() != log) {
            EXPECT_GE(fs::file_size(entry.path()), 500u) << entry.path();
        }
    }
}

}  // namespace
}  // namespace kaveli::service
