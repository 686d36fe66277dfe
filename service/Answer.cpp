/*
 * Turns JSON values into single-line text, with a space after each comma and colon that separates
 * items. dumpAnswer starts an empty string and appendValue recurses through the value, appending
 * to that same string, with object members in the order ordered_json holds them. Keys and string
 * values both pass through appendJsonString, which keeps decodable non-ASCII characters raw, and
 * errorBody reuses it without building a JSON value.
 */
#include "service/Answer.h"

#include <cstdint>
#include <cstdio>

#include "transport/Utf8.h"

namespace kaveli::service {

namespace {

// Recursion goes one call deeper per nesting level. An object holding a = [1, 2] comes out as
// {"a": [1, 2]}; empty containers give {} and [].
void appendValue(std::string& out, const nlohmann::ordered_json& value) {
    using Type = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        case Type::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ", ";
                first = false;
                appendJsonString(out, key);
                out += ": ";
                appendValue(out, member);
            }
            out += '}';
            break;
        }
        case Type::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ", ";
                first = false;
                appendValue(out, element);
            }
            out += ']';
            break;
        }
        case Type::string:
            appendJsonString(out, value.get_ref<const std::string&>());
            break;
        default:
            // Numbers, booleans and null have no characters to keep raw.
            out += value.dump();
            break;
    }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        // Where char is signed, bytes from 0x80 up are negative, so the range tests need the
        // unsigned value.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            const std::size_t length = decodeUtf8At(text, i).length;
            // Length 0 puts U+FFFD in place of this one byte; stepping past it keeps the loop from
            // stalling.
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (u < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", u);
                    out += escape;
                } else {
                    out += c;
                }
        }
        ++i;
    }
    out += '"';
}

std::string dumpAnswer(const nlohmann::ordered_json& value) {
    std::string out;
    appendValue(out, value);
    return out;
}

// Escaping keeps quotes in the message from ending the string early: say "x" gives {"error": "say
// \"x\""}.
std::string errorBody(std::string_view message) {
    std::string out = "{\"error\": ";
    appendJsonString(out, message);
    out += '}';
    return out;
}

}  // namespace kaveli::service
