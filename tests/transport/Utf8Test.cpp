/*
 * Checks UTF-8 validation, repair and encoding against valid text and malformed byte sequences.
 */
#include <gtest/gtest.h>

#include "transport/Utf8.h"

namespace kaveli {
namespace {

TEST(Utf8_Check, Table) {
    struct Case {
        std::string text;
        bool valid;
        std::string sanitised;
    };
    // The UTF-8 form of U+FFFD, the replacement character.
    const std::string fffd = "\xEF\xBF\xBD";
    // In these rows each offending byte gets its own replacement, so the three-byte surrogate
    // gives three and valid neighbours such as a and x survive.
    const Case cases[] = {
        {"", true, ""},
        {"Thành công", true, "Thành công"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},          // four-byte form
        {"a\xC3", false, "a" + fffd},                            // cut short
        {"\xC0\xAF", false, fffd + fffd},                        // overlong '/'
        {"\xED\xA0\x80", false, fffd + fffd + fffd},             // surrogate
        {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xFFx", false, fffd + "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
        EXPECT_EQ(sanitiseUtf8(c.text), c.sanitised) << c.text;
    }
}

TEST(Utf8_Append, SurrogateBecomesReplacement) {
    std::string out;
    appendUtf8(out, 0x1EA0);  // Ạ
    // Surrogates are not characters and have no valid UTF-8 form.
    appendUtf8(out, 0xD800);
    EXPECT_EQ(out, "\xE1\xBA\xA0\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kaveli
