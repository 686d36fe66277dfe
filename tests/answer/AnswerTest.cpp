// The answer writer: the envelope's separators and raw UTF-8, and the quoted
// form of a client's value in error texts.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "answer/Answer.h"

namespace kaveli::answer {
namespace {

TEST(Answer, DumpAnswer_Envelope_SpacedSeparatorsOrderedMembersRawUtf8) {
    // The ordered type keeps members as inserted, so b stays before a in nested; plain
    // nlohmann::json would sort them.
    nlohmann::ordered_json answer;
    answer["errorCode"] = 0;
    answer["message"] = "Thành công";
    answer["readerNames"] = {"Kaveli S 00", "x\"y\\z\n"};
    answer["isCardAvailable"] = nullptr;
    answer["nested"] = {{"b", true}, {"a", 1.5}};
    EXPECT_EQ(
        dumpAnswer(answer),
        "{\"errorCode\": 0, \"message\": \"Thành công\", \"readerNames\": [\"Kaveli S 00\", "
        "\"x\\\"y\\\\z\\n\"], \"isCardAvailable\": null, \"nested\": {\"b\": true, \"a\": 1.5}}");
    EXPECT_EQ(dumpAnswer(nlohmann::ordered_json::object()), "{}");
    // A control character is escaped, while the invalid byte FF becomes U+FFFD, written as EF BF
    // BD, instead of making the dump throw.
    EXPECT_EQ(dumpAnswer(std::string("\x01\xFF")), "\"\\u0001\xEF\xBF\xBD\"");
    EXPECT_EQ(errorBody("'readerName'"), "{\"error\": \"'readerName'\"}");
}

TEST(QuotedValue, ShallowValues_AreTheirJsonTextCutAfterFortyBytes) {
    // What error texts always showed: the whole dump(), then cut.
    const auto dumpedAndCut = [](const nlohmann::json& value) {
        // The replace handler is needed because some values below hold invalid UTF-8, on which the
        // default strict handler throws.
        std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return text.size() > 40 ? text.substr(0, 40) + "..." : text;
    };
    nlohmann::json nested = 7;
    // Thirty brackets open before the 7, so the first 40 bytes end with 7,0],1],2] and the cut
    // falls after three arrays have closed.
    for (int i = 0; i < 30; ++i) nested = nlohmann::json::array({nested, i});
    // The string of 38 letters puts the cut inside a character: the quote and the letters fill 39
    // bytes, and byte 40 is the first of a three-byte sign.
    const nlohmann::json values[] = {
        8,
        -1,
        1.5,
        1e300,
        -0.0,
        18446744073709551615u,
        true,
        nullptr,
        "",
        "2",
        nlohmann::json::array(),
        nlohmann::json::object(),
        nlohmann::json::array({1, "x", nullptr}),
        nlohmann::json{{"b", 1}, {"a", {nullptr, "x"}}, {"k\"\n\x01", false}},
        std::string(100, 'x'),
        "quote \" backslash \\ tab \t control \x01 del \x7f",
        "Nguyễn Văn An, 12 Lý Thường Kiệt, Hoàn Kiếm, Hà Nội",  // cut inside a character
        std::string("abc\xFF\xC3(\xE2\x82 then more text to pass the cut \xF0\x9F"),
        std::string(38, 'a') + "\xE2\x82\xAC\xE2\x82\xAC",
        nested,
        nlohmann::json(std::vector<int>(100, 42)),
        nlohmann::json{{std::string(50, 'k'), 1}},
    };
    for (const auto& value : values) {
        EXPECT_EQ(quotedValue(value), dumpedAndCut(value)) << dumpedAndCut(value);
    }
}

TEST(QuotedValue, DeepValue_IsQuotedWithoutRecursing) {
    nlohmann::json arrays = nlohmann::json::array();
    nlohmann::json objects = nlohmann::json::object();
    nlohmann::json* array = &arrays;
    nlohmann::json* object = &objects;
    for (int i = 0; i < 200000; ++i) {
        // Each array gets a single element, so its storage never moves again and the pointer to
        // the child stays valid. On the object side, indexing turns the null made in the round
        // before into an object. A recursive writer would need a stack frame for each of the
        // 200000 levels.
        array = &array->emplace_back(nlohmann::json::array());
        object = &(*object)["a"];
    }
    EXPECT_EQ(quotedValue(arrays), std::string(40, '[') + "...");
    std::string keys;
    // One level opens with five bytes, so eight levels fill the 40 exactly.
    for (int i = 0; i < 8; ++i) keys += "{\"a\":";
    EXPECT_EQ(quotedValue(objects), keys + "...");
}

}  // namespace
}  // namespace kaveli::answer
