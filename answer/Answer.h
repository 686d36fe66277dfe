#pragma once
// The JSON text of every answer: the service's envelopes and kaveli-read's
// output are written here, so that the two agree byte for byte.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kaveli::answer {

/// Writes a JSON value compactly with ", " between members and ": " after
/// keys, members in insertion order, non-ASCII characters as raw UTF-8
/// (invalid UTF-8 becomes U+FFFD so the answer is always valid JSON).
std::string dumpAnswer(const nlohmann::ordered_json& value);

/// Appends `text` as a JSON string literal (quotes included) to `out`.
void appendJsonString(std::string& out, std::string_view text);

/// A client's value as an error text quotes it: its compact JSON text (as
/// nlohmann's dump() writes it, invalid UTF-8 replaced), cut after 40 bytes
/// with "..." appended. Built without recursion and stopping once 40 bytes
/// are written, so neither a deeply nested nor a huge value costs more than
/// what is shown.
std::string quotedValue(const nlohmann::json& value);

/// {"error": message}, the body of every status-400 and 403 answer.
std::string errorBody(std::string_view message);

}  // namespace kaveli::answer
