#include "answer/Answer.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "transport/Utf8.h"

namespace kaveli::answer {

namespace {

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

constexpr std::size_t QUOTED_BYTES = 40;

/// A string's JSON text, enough of it to fill `room` bytes. Every byte of a
/// string writes at least one byte of text and is settled (kept, escaped or
/// replaced) within the four bytes of its character, so the text of the
/// first room + 4 bytes starts like the text of the whole string.
std::string quotedString(std::string_view text, std::size_t room) {
    const std::string head(text.substr(0, room + 4));
    return nlohmann::json(head).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string quotedValue(const nlohmann::json& value) {
    // One byte more than shown tells whether the text was cut.
    constexpr std::size_t room = QUOTED_BYTES + 1;
    struct Open {
        const nlohmann::json* container;
        nlohmann::json::const_iterator next;
    };
    std::vector<Open> open;  // at most `room` deep: each level writes a bracket
    std::string out;
    const nlohmann::json* current = &value;
    while (out.size() < room) {
        if (current != nullptr) {
            if (current->is_array() || current->is_object()) {
                out += current->is_array() ? '[' : '{';
                open.push_back({current, current->cbegin()});
            } else if (current->is_string()) {
                out += quotedString(current->get_ref<const std::string&>(), room);
            } else {
                out += current->dump();  // a number, a boolean or null: a few bytes
            }
            current = nullptr;
            continue;
        }
        if (open.empty()) break;
        Open& level = open.back();
        if (level.next == level.container->cend()) {
            out += level.container->is_array() ? ']' : '}';
            open.pop_back();
            continue;
        }
        if (level.next != level.container->cbegin()) out += ',';
        if (level.container->is_object()) {
            out += quotedString(level.next.key(), room);
            out += ':';
        }
        current = &*level.next;
        ++level.next;
    }
    if (out.size() > QUOTED_BYTES) {
        out.resize(QUOTED_BYTES);
        out += "...";
    }
    return out;
}

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            const std::size_t length = decodeUtf8At(text, i).length;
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

std::string errorBody(std::string_view message) {
    std::string out = "{\"error\": ";
    appendJsonString(out, message);
    out += '}';
    return out;
}

}  // namespace kaveli::answer
