/*
 * Turns the evidence of one read into JSON and reads it back strictly. On the way in, the text
 * passes a size limit, then parseStrict, then a walk over the members in which each file must
 * decode as one element with the expected tag. What does not fit ends in refuse(), so a caller
 * gets a complete Evidence or an exception, not a half-filled object. Absent members and null ones
 * mean the same to the helpers, which is how the nulls toJson() writes read back as "none".
 */
#include "session/Evidence.h"

#include <cstdio>
#include <set>

#include "lds/BerTlv.h"
#include "lds/Identifiers.h"
#include "session/ReadCCCD.h"
#include "transport/Hex.h"

namespace kaveli::session {

namespace {

using Json = nlohmann::ordered_json;

// Objects in objects: the format needs three levels; the parser is held to
// a few more so that a hostile file cannot nest without end.
constexpr int MAX_DEPTH = 8;

// Tags are kept as hex text because file() compares them with TlvElement::tagText().
constexpr std::string_view CARD_ACCESS_TAG = "31";  // SET OF SecurityInfo
constexpr std::string_view COM_TAG = "60";
constexpr std::string_view SOD_TAG = "77";

// Being noreturn, it lets callers use a value straight after testing it, as required() does with
// its pointer.
[[noreturn]] void refuse(const std::string& what) {
    throw EvidenceException("Not valid evidence: " + what);
}

/// The JSON text, refused when it nests deeper than MAX_DEPTH or repeats a
/// member name in one object: two readers of the same file must not see
/// two different files.
Json parseStrict(std::string_view text) {
    std::string fault;
    // A key always belongs to the innermost open object, so names.back() is its set. Arrays push
    // no set, which is why isObject must remember what kind of container each end event closes.
    std::vector<std::set<std::string>> names;  // one per open object
    std::vector<bool> isObject;                // per open container
    const auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                // The root opens at depth 0, so eight nested containers pass and the ninth is
                // refused.
                if (depth >= MAX_DEPTH) {
                    fault = "it nests deeper than " + std::to_string(MAX_DEPTH) + " levels";
                    return false;
                }
                isObject.push_back(event == Json::parse_event_t::object_start);
                if (isObject.back()) names.emplace_back();
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                if (!isObject.empty()) {
                    if (isObject.back()) names.pop_back();
                    isObject.pop_back();
                }
                break;
            case Json::parse_event_t::key:
                // insert() reports false when the name is already in the set: the second "com" of
                // one object is refused, while a "com" in a nested object lands in a set of its
                // own.
                if (!names.empty() && !names.back().insert(parsed.get<std::string>()).second) {
                    fault = "the member \"" + parsed.get<std::string>() + "\" appears twice";
                    return false;
                }
                break;
            default:
                break;
        }
        return true;
    };
    // With false as last argument, malformed text gives a discarded value instead of an exception.
    // A callback returning false merely drops that part and the parse can still succeed, so fault
    // has to be looked at before root.
    Json root = Json::parse(text, check, false);
    if (!fault.empty()) refuse(fault);
    if (root.is_discarded()) refuse("the text is not JSON");
    return root;
}

// Gives null both for an absent member and for a JSON null. The pointer leads into object, which
// must outlive it.
const Json* member(const Json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

// For members that must be there; a JSON null counts as missing. The reference leads into object.
const Json& required(const Json& object, const char* name) {
    const Json* value = member(object, name);
    if (value == nullptr) refuse("\"" + std::string(name) + "\" is missing");
    return *value;
}

std::string textOf(const Json& value, const std::string& what) {
    if (!value.is_string()) refuse(what + " is not a text");
    return value.get<std::string>();
}

// Only absence or null is forgiven: a "readAt" holding the number 5 is refused, not ignored.
std::optional<std::string> optionalText(const Json& object, const char* name) {
    const Json* value = member(object, name);
    if (value == nullptr) return std::nullopt;
    return textOf(*value, "\"" + std::string(name) + "\"");
}

Bytes base64(const Json& value, const std::string& what) {
    const std::optional<Bytes> bytes = fromBase64(textOf(value, what));
    if (!bytes) refuse(what + " is not Base64");
    return *bytes;
}

/// The file's bytes, which must be exactly one BER-TLV element with `tag`.
Bytes file(const Json& value, const std::string& what, std::string_view tag) {
    // The decoder's own errors are turned into an EvidenceException below, so the message names
    // the file at fault.
    Bytes bytes = base64(value, what);
    try {
        lds::TlvReader reader(bytes);
        const lds::TlvElement element = reader.next();
        if (!reader.atEnd()) refuse(what + " has bytes after its element");
        if (element.tagText() != tag)
            refuse(what + " has the tag " + element.tagText() + ", not " + std::string(tag));
    } catch (const lds::BerTlvException& e) {
        refuse(what + " is not one BER-TLV element: " + e.what());
    }
    return bytes;
}

/// "DG1" to "DG16".
bool isDataGroupName(const std::string& name) {
    // The length limit leaves one or two digits, so stoi below cannot overflow, and the digit test
    // means it cannot throw. "DG01" is refused for its leading zero, since it would be a second
    // spelling of DG1; "DG17" gets as far as the range test.
    if (name.size() < 3 || name.size() > 4 || name.compare(0, 2, "DG") != 0) return false;
    const std::string number = name.substr(2);
    if (number.front() == '0') return false;
    for (char c : number) {
        if (c < '0' || c > '9') return false;
    }
    const int n = std::stoi(number);
    return n >= 1 && n <= 16;
}

// A protocol may be absent, but one that is present needs both its texts.
std::optional<Evidence::Protocol> protocol(const Json& protocols, const char* name) {
    const Json* value = member(protocols, name);
    if (value == nullptr) return std::nullopt;
    const std::string what = "\"protocols\"." + std::string(name);
    if (!value->is_object()) refuse(what + " is not an object");
    return Evidence::Protocol{textOf(required(*value, "oid"), what + ".oid"),
                              textOf(required(*value, "name"), what + ".name")};
}

Json protocolJson(const std::optional<Evidence::Protocol>& protocol) {
    if (!protocol) return nullptr;
    Json j;
    j["oid"] = protocol->oid;
    j["name"] = protocol->name;
    return j;
}

}  // namespace

// The pointer leads into dataGroups and is valid only until that vector changes.
const Bytes* Evidence::dataGroup(std::string_view name) const {
    for (const File& dg : dataGroups) {
        if (dg.name == name) return &dg.bytes;
    }
    return nullptr;
}

// Both members are written even when a protocol was not run; its value is then null.
Json protocolsJson(const std::optional<Evidence::Protocol>& pace,
                   const std::optional<Evidence::Protocol>& chipAuthentication) {
    Json j;
    j["PACE"] = protocolJson(pace);
    j["ChipAuthentication"] = protocolJson(chipAuthentication);
    return j;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the text.
Json Evidence::toJson() const {
    Json j;
    j["format"] = FORMAT;
    j["version"] = VERSION;
    j["readAt"] = readAt;
    j["reader"] = reader;
    j["protocols"] = protocolsJson(pace, chipAuthentication);
    j["cardAccess"] = toBase64(cardAccess);
    j["com"] = toBase64(com);
    j["sod"] = toBase64(sod);
    // Set to an empty object first, so that evidence without data groups gives {} rather than no
    // member, which fromJson would refuse.
    j["dataGroups"] = Json::object();
    for (const File& dg : dataGroups) j["dataGroups"][dg.name] = toBase64(dg.bytes);
    // Two kinds of "none" are kept apart: no challenge makes the whole member null, while a
    // challenge the chip did not sign keeps the object with a null signature.
    if (activeAuthentication) {
        j["activeAuthentication"]["challenge"] = binToHexRep(activeAuthentication->challenge);
        j["activeAuthentication"]["signature"] =
            activeAuthentication->signature ? Json(toBase64(*activeAuthentication->signature))
                                            : Json(nullptr);
    } else {
        j["activeAuthentication"] = nullptr;
    }
    return j;
}

Evidence Evidence::fromJson(std::string_view text) {
    // Tested before parsing, so an oversized text costs no parser work or memory.
    if (text.size() > MAX_TEXT_BYTES)
        refuse("the text is longer than " + std::to_string(MAX_TEXT_BYTES) + " bytes");
    const Json parsed = parseStrict(text);
    if (!parsed.is_object()) refuse("the text is not a JSON object");
    // The service's getEvidence answer holds the evidence under "evidence".
    const Json* answer = parsed.contains("format") ? nullptr : member(parsed, "evidence");
    // A text with its own "format" is taken as the evidence itself, even beside an "evidence"
    // member. One with neither stays the root and is refused below for its missing "format". root
    // refers into parsed, which must stay alive.
    const Json& root = answer != nullptr ? *answer : parsed;
    if (!root.is_object()) refuse("\"evidence\" is not an object");
    if (textOf(required(root, "format"), "\"format\"") != FORMAT)
        refuse("\"format\" is not \"" + std::string(FORMAT) + "\"");
    const Json& version = required(root, "version");
    // The type is tested first because get() would throw on a text. 1.0 and "1" are both refused;
    // dump() can print whatever type was found.
    if (!version.is_number_integer() || version.get<long long>() != VERSION) {
        refuse("version " + version.dump(-1, ' ', false, Json::error_handler_t::replace) +
               " is not known (this reader takes " + std::to_string(VERSION) + ")");
    }

    Evidence e;
    e.readAt = optionalText(root, "readAt").value_or("");
    e.reader = optionalText(root, "reader").value_or("");
    if (const Json* protocols = member(root, "protocols")) {
        if (!protocols->is_object()) refuse("\"protocols\" is not an object");
        e.pace = protocol(*protocols, "PACE");
        e.chipAuthentication = protocol(*protocols, "ChipAuthentication");
    }
    e.cardAccess = file(required(root, "cardAccess"), "\"cardAccess\"", CARD_ACCESS_TAG);
    e.com = file(required(root, "com"), "\"com\"", COM_TAG);
    e.sod = file(required(root, "sod"), "\"sod\"", SOD_TAG);

    // An empty object is accepted here; the verifier's dataGroupHashes check is what fails it.
    const Json& groups = required(root, "dataGroups");
    if (!groups.is_object()) refuse("\"dataGroups\" is not an object");
    // Entries come in the order of the text, and parseStrict has ruled out repeated names, so each
    // data group is added once. The name is tested before toTAG() sees it.
    for (const auto& [name, value] : groups.items()) {
        if (!isDataGroupName(name)) refuse("\"" + name + "\" is no data group name (DG1 to DG16)");
        const std::string what = "\"dataGroups\"." + name;
        // Unlike elsewhere, null does not mean absent: a data group that was not read must be left
        // out.
        if (value.is_null()) refuse(what + " is null");
        e.dataGroups.push_back({name, file(value, what, lds::toTAG(name))});
    }

    if (const Json* aa = member(root, "activeAuthentication")) {
        if (!aa->is_object()) refuse("\"activeAuthentication\" is not an object");
        const std::string challengeText =
            textOf(required(*aa, "challenge"), "\"activeAuthentication\".challenge");
        std::optional<Bytes> challenge = parseChallenge(challengeText);
        if (!challenge) refuse("\"activeAuthentication\".challenge is not 16 hex digits");
        ActiveAuthenticationRun run{std::move(*challenge), std::nullopt};
        // The challenge is required once the object exists, but the signature may be null or
        // absent.
        if (const Json* signature = member(*aa, "signature"))
            run.signature = base64(*signature, "\"activeAuthentication\".signature");
        e.activeAuthentication = std::move(run);
    }
    return e;
}

std::optional<Bytes> parseChallenge(std::string_view hex) {
    constexpr std::size_t DIGITS = 16;
    if (hex.size() != DIGITS) return std::nullopt;
    Bytes out;
    for (std::size_t i = 0; i < DIGITS; i += 2) {
        int byte = 0;
        // Two digits make one byte, high digit first: "4F" gives 4, then 4 * 16 + 15 = 79. Only
        // the three ranges below count as digits, so signs, blanks and an "0x" prefix give none.
        for (std::size_t k = i; k < i + 2; ++k) {
            const char c = hex[k];
            int digit = 0;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                return std::nullopt;
            }
            byte = byte * 16 + digit;
        }
        out.push_back(static_cast<std::uint8_t>(byte));
    }
    return out;
}

std::string utcTimestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor, not truncation, keeps times before 1970 right: half a second before the epoch becomes
    // second -1, which is 23:59:59 of the day before. The time of day is thus never negative. For
    // 90061 seconds, day is 1 and the rest 3661, giving 1970-01-02T01:01:01Z.
    const auto secondsSinceEpoch = floor<seconds>(time);
    const auto day = floor<days>(secondsSinceEpoch);
    const year_month_day date{day};
    const hh_mm_ss clock{secondsSinceEpoch - day};
    char text[32];
    // The casts are needed because the calendar types cannot pass through a variable argument
    // list. A four-digit year gives 20 characters, well within the buffer.
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

}  // namespace kaveli::session
