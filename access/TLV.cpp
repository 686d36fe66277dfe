/*
 * Reads and writes EMV-style tag-length-value data held as hex text, and prints it with readable
 * tag names. A TlvMap keeps tag and text pairs in insertion order; it serves both as the
 * dictionary of known tags and as the container for parsed values. The constructors fix the
 * dictionary and derive from it the tag lengths that parse needs to cut the text. parse and build
 * also store the text they handled in tlv_string_, while dump only reads the dictionary. Malformed
 * input is reported through TLVException.
 */
#include "access/TLV.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <set>

namespace kaveli::access {

namespace {

std::string upper(std::string s) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char above 7F can have.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The size test comes first, so a string cut short by the end of the text is rejected before its
// characters are indexed. Both letter cases are accepted.
bool isHexPair(const std::string& s) {
    return s.size() == 2 && std::isxdigit(static_cast<unsigned char>(s[0])) &&
           std::isxdigit(static_cast<unsigned char>(s[1]));
}

// Text longer than the column is cut on the right, which also keeps the subtraction for the
// padding from wrapping below zero. With width 4, "95" becomes two spaces and "95".
std::string rightAligned(const std::string& text, std::size_t width) {
    std::string cut = text.substr(0, width);
    return std::string(width - cut.size(), ' ') + cut;
}

// Terminal Verification Results (EMV Book 3, annex C5): names of bits 0..7
// (least significant first) of bytes 1 to 5.
const char* const kTvrBits[5][8] = {
    {"RFU", "SDA was selected", "CDA failed", "DDA failed", "Card number appears on hotlist",
     "ICC data missing", "SDA failed", "Offline data processing was not performed"},
    {"RFU", "RFU", "RFU", "New card", "Requested service not allowed for card product",
     "Application not yet effective", "Expired application",
     "Card and terminal have different application versions"},
    {"RFU", "RFU", "On-line PIN entered",
     "PIN entry required, PIN pad present, but PIN was not entered",
     "PIN entry required, but no PIN pad present or not working", "PIN try limit exceeded",
     "\tUnrecognised CVM", "Cardholder verification was not successful"},
    {"RFU", "RFU", "RFU", "Merchant forced transaction on-line",
     "Transaction selected randomly of on-line processing",
     "Upper consecutive offline limit exceeded", "Lower consecutive offline limit exceeded",
     "Transaction exceeds floor limit"},
    {"RFU", "RFU", "RFU", "RFU", "Script processing failed after final Generate AC",
     "Script processing failed before final Generate AC", "Issuer authentication failed",
     "Default TDOL Used"},
};

}  // namespace

// Going through set means a tag repeated in the list keeps its first position but takes the last
// value.
TlvMap::TlvMap(std::initializer_list<Entry> entries) {
    for (const Entry& e : entries) set(e.first, e.second);
}

// A linear search keeps tags unique without disturbing insertion order: an existing tag gets the
// new value in its old place, a new one goes to the end. The comparison is exact, so "9f02" and
// "9F02" are two different tags.
void TlvMap::set(const std::string& tag, std::string value) {
    for (Entry& e : entries_) {
        if (e.first == tag) {
            e.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(tag, std::move(value));
}

// Returns a pointer into the map's own entry, or null when the tag is absent. It is not a copy, so
// a later set on the same tag changes what the pointer shows.
const std::string* TlvMap::find(const std::string& tag) const {
    for (const Entry& e : entries_) {
        if (e.first == tag) return &e.second;
    }
    return nullptr;
}

const TlvMap& emv_tags() {
    // Built once, on the first call, and shared by all callers afterwards; C++ guarantees that
    // this initialisation is thread-safe. Tags are written in upper case, which matters because
    // parse compares them exactly and dump looks them up in upper case.
    static const TlvMap tags = {
        {"9F01", "Acquirer Identifier"},
        {"9F02", "Amount, Authorised (Numeric)"},
        {"9F03", "Amount, Other (Numeric)"},
        {"9F04", "Amount, Other (Binary)"},
        {"9F05", "Application Discretionary Data"},
        {"9F06", "Application Identifier (AID) - terminal"},
        {"9F07", "Application Usage Control"},
        {"9F08", "Application Version Number"},
        {"9F09", "Application Version Number"},
        {"9F0B", "Cardholder Name Extended"},
        {"BF0C", "File Control Information (FCI) Issuer Discretionary Data"},
        {"9F0D", "Issuer Action Code - Default"},
        {"9F0E", "Issuer Action Code - Denial"},
        {"9F0F", "Issuer Action Code - Online"},
        {"9F10", "Issuer Application Data"},
        {"9F11", "Issuer Code Table Index"},
        {"9F12", "Application Preferred Name"},
        {"9F13", "Last Online Application Transaction Counter (ATC) Register"},
        {"9F14", "Lower Consecutive Offline Limit"},
        {"9F15", "Merchant Category Code"},
        {"9F16", "Merchant Identifier"},
        {"9F17", "Personal Identification Number (PIN) Try Counter"},
        {"9F18", "Issuer Script Identifier"},
        {"9F1A", "Terminal Country Code"},
        {"9F1B", "Terminal Floor Limit"},
        {"9F1C", "Terminal Identification"},
        {"9F1D", "Terminal Risk Management Data"},
        {"9F1E", "Interface Device (IFD) Serial Number"},
        {"9F1F", "Track 1 Discretionary Data"},
        {"5F20", "Cardholder Name"},
        {"9F21", "Transaction Time"},
        {"9F22", "Certification Authority Public Key Index"},
        {"9F23", "Upper Consecutive Offline Limit"},
        {"5F24", "Application Expiration Date"},
        {"5F25", "Application Effective Date"},
        {"9F26", "Application Cryptogram"},
        {"9F27", "Cryptogram Information Data"},
        {"5F28", "Issuer Country Code"},
        {"5F2A", "Transaction Currency Code"},
        {"5F2D", "Language Preference"},
        {"9F2E", "Integrated Circuit Card (ICC) PIN Encipherment Public Key Exponent"},
        {"9F2F", "Integrated Circuit Card (ICC) PIN Encipherment Public Key Remainder"},
        {"5F30", "Service Code"},
        {"9F32", "Issuer Public Key Exponent"},
        {"9F33", "Terminal Capabilities"},
        {"5F34", "Application Primary Account Number (PAN)"},
        {"9F35", "Terminal Type"},
        {"5F36", "Transaction Currency Exponent"},
        {"9F37", "Unpredictable Number"},
        {"9F38", "Processing Options Data Object List (PDOL)"},
        {"9F34", "Cardholder Verification Method (CVM) Results"},
        {"9F3A", "Amount, Reference Currency"},
        {"9F3B", "Application Reference Currency"},
        {"9F3C", "Transaction Reference Currency Code"},
        {"9F3D", "Transaction Reference Currency Exponent"},
        {"9F40", "Additional Terminal Capabilities"},
        {"9F41", "Transaction Sequence Counter"},
        {"42", "Issuer Identification Number (IIN)"},
        {"9F43", "Application Reference Currency Exponent"},
        {"9F44", "Application Currency Exponent"},
        {"9F2D", "Integrated Circuit Card (ICC) PIN Encipherment Public Key Certificate"},
        {"9F46", "Integrated Circuit Card (ICC) Public Key Certificate"},
        {"9F47", "Integrated Circuit Card (ICC) Public Key Exponent"},
        {"9F48", "Integrated Circuit Card (ICC) Public Key Remainder"},
        {"9F49", "Dynamic Data Authentication Data Object List (DDOL)"},
        {"9F4A", "Static Data Authentication Tag List"},
        {"9F4B", "Signed Dynamic Application Data"},
        {"9F4C", "ICC Dynamic Number"},
        {"9F4D", "Log Entry"},
        {"9F4E", "Merchant Name and Location"},
        {"4F", "Application Identifier (AID) - card"},
        {"50", "Application Label"},
        {"9F51", "Application Currency Code"},
        {"9F52", "Application Default Action (ADA)"},
        {"5F53", "International Bank Account Number (IBAN)"},
        {"5F54", "Bank Identifier Code (BIC)"},
        {"5F55", "Issuer Country Code (alpha2 format)"},
        {"5F56", "Issuer Country Code (alpha3 format)"},
        {"57", "Track 2 Equivalent Data"},
        {"9F58", "Lower Consecutive Offline Limit (Card Check)"},
        {"9F59", "Upper Consecutive Offline Limit (Card Check)"},
        {"5A", "Application Primary Account Number (PAN)"},
        {"9F5C", "Cumulative Total Transaction Amount Upper Limit"},
        {"9F72", "Consecutive Transaction Limit (International - Country)"},
        {"61", "Application Template"},
        {"9F65", "Track 2 Bit Map for CVC3"},
        {"9F66", "Terminal Transaction Qualifiers (TTQ)"},
        {"9F68", "Card Additional Processes"},
        {"9F69", "Card Authentication Related Data"},
        {"9F6B", "Track 2 Data"},
        {"9F6C", "Card Transaction Qualifiers (CTQ)"},
        {"9F6E", "Unknown Tag"},
        {"6F", "File Control Information (FCI) Template"},
        {"70", "READ RECORD Response Message Template"},
        {"71", "Issuer Script Template 1"},
        {"72", "Issuer Script Template 2"},
        {"73", "Directory Discretionary Template"},
        {"9F74", "VLP Issuer Authorization Code"},
        {"9F75", "Cumulative Total Transaction Amount Limit - Dual Currency"},
        {"9F76", "Secondary Application Currency Code"},
        {"77", "Response Message Template Format 2"},
        {"9F7D", "Unknown Tag"},
        {"9F7F", "Card Production Life Cycle (CPLC) History File Identifiers"},
        {"80", "Response Message Template Format 1"},
        {"81", "Amount, Authorised (Binary)"},
        {"82", "Application Interchange Profile"},
        {"83", "Command Template"},
        {"84", "Dedicated File (DF) Name"},
        {"86", "Issuer Script Command"},
        {"87", "Application Priority Indicator"},
        {"88", "Short File Identifier (SFI)"},
        {"89", "Authorisation Code"},
        {"8A", "Authorisation Response Code"},
        {"8C", "Card Risk Management Data Object List 1 (CDOL1)"},
        {"8D", "Card Risk Management Data Object List 2 (CDOL2)"},
        {"8E", "Cardholder Verification Method (CVM) List"},
        {"8F", "Certification Authority Public Key Index"},
        {"90", "Issuer Public Key Certificate"},
        {"91", "Issuer Authentication Data"},
        {"92", "Issuer Public Key Remainder"},
        {"93", "Signed Static Application Data"},
        {"94", "Application File Locator (AFL)"},
        {"95", "Terminal Verification Results"},
        {"97", "Transaction Certificate Data Object List (TDOL)"},
        {"98", "Transaction Certificate (TC) Hash Value"},
        {"99", "Transaction Personal Identification Number (PIN) Data"},
        {"9A", "Transaction Date"},
        {"9B", "Transaction Status Information"},
        {"9C", "Transaction Type"},
        {"9D", "Directory Definition File (DDF) Name"},
        {"9F45", "Data Authentication Code"},
        {"A5", "File Control Information (FCI) Proprietary Template"},
        {"9F57", "Issuer Country Code"},
        {"9F39", "Point-of-Service (POS) Entry Mode"},
        {"9F73", "Currency Conversion Factor"},
        {"9F42", "Application Currency Code"},
        {"9F56", "Issuer Authentication Indicator"},
        {"9F20", "Track 2 Discretionary Data"},
        {"DF01", "Reference PIN"},
        {"9F36", "Application Transaction Counter (ATC)"},
        {"9F4F", "Log Format"},
        {"5F50", "Issuer URL"},
        {"9F5A", "Issuer URL2"},
        {"9F53", "Consecutive Transaction Limit (International)"},
    };
    return tags;
}

// Gives upper-case hex with an even number of digits, so the result is whole bytes. 6 gives "06",
// and 300 gives "12C", which is then widened to "012C".
std::string hexify(long long number) {
    if (number < 0) throw TLVException("Invalid number to hexify - must be positive");
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    auto n = static_cast<unsigned long long>(number);
    // Digits come out lowest first, hence the insertion at the front. The test sits at the end of
    // the loop so that zero still yields one digit and ends up as "00".
    do {
        out.insert(out.begin(), digits[n & 0x0F]);
        n >>= 4;
    } while (n != 0);
    if (out.size() % 2 != 0) out.insert(out.begin(), '0');
    return out;
}

TLV::TLV() : tags_(emv_tags()) {
    computeTagLengths();
}

// With bare tags there are no descriptions, so each tag serves as its own name and dump prints it
// in the description column. An empty list selects the built-in EMV dictionary.
TLV::TLV(const std::vector<std::string>& tags) {
    if (tags.empty()) {
        tags_ = emv_tags();
    } else {
        for (const std::string& t : tags) tags_.set(t, t);
    }
    computeTagLengths();
}

// The emptiness test is evaluated before either branch, so the argument is still intact when it is
// checked. The shared EMV table is copied, since it must stay usable for other instances.
TLV::TLV(TlvMap tags) : tags_(tags.empty() ? TlvMap(emv_tags()) : std::move(tags)) {
    computeTagLengths();
}

// Must run after any change to tags_, because parse tries only the lengths listed here. The set
// removes repeats and sorts ascending; the built-in dictionary gives 2 and 4.
void TLV::computeTagLengths() {
    std::set<std::size_t> lengths;
    for (const auto& [tag, name] : tags_) lengths.insert(tag.size());
    tag_lengths_.assign(lengths.begin(), lengths.end());
}

// Walks the text from left to right. In "9F0206000000000100" no two-digit tag matches at position
// 0, then "9F02" does; the length "06" is read at position 4, the 12 value digits start at 6, and
// the next element would start at 18. Tags match by exact case, so lower-case text is not found in
// the built-in dictionary. Empty text gives an empty map.
TlvMap TLV::parse(const std::string& text) {
    // Stored before any checking, so the text stays recorded even when parsing throws.
    tlv_string_ = text;
    TlvMap result;
    std::size_t pos = 0;
    while (pos < text.size()) {
        bool matched = false;
        // Shorter tags are tried first. This is unambiguous for the built-in dictionary because
        // none of its two-digit tags begins a four-digit one.
        for (std::size_t length : tag_lengths_) {
            for (const auto& [tag, name] : tags_) {
                // The loops do not stop after a match: pos has moved on, and the remaining tags
                // are tested at the new position, so one pass can consume several elements. When
                // pos has reached the end, compare sees an empty string and a non-empty tag simply
                // does not match.
                if (tag.size() != length || text.compare(pos, length, tag) != 0) continue;
                const std::size_t lengthPos = pos + length;
                // If the text ends right after the tag, this yields an empty string, which the hex
                // check below turns into a parse error.
                const std::string lengthDigits = text.substr(std::min(lengthPos, text.size()), 2);
                if (!isHexPair(lengthDigits)) {
                    throw TLVException("Parse error: tag " + tag + " has incorrect data length");
                }
                // The length is always a single byte, so a value holds at most 255 bytes. There is
                // no long form: "81" means 129 bytes.
                const std::size_t declared = std::stoul(lengthDigits, nullptr, 16);
                const std::size_t valuePos = lengthPos + 2;
                // The subtraction cannot wrap, since the two length digits were just found before
                // valuePos. Halving counts whole bytes only, so a lone trailing digit does not
                // count as data.
                const std::size_t available = (text.size() - valuePos) / 2;
                if (declared > available) {
                    throw TLVException("Parse error: tag " + tag + " declared data of length " +
                                       std::to_string(declared) + ", but actual data length is " +
                                       std::to_string(available));
                }
                // The declared length counts bytes, hence two digits for each. A length of "00"
                // stores an empty value, and a tag that occurs again replaces the earlier value.
                // The value digits themselves are not checked for being hex.
                result.set(tag, text.substr(valuePos, 2 * declared));
                pos = valuePos + 2 * declared;
                matched = true;
            }
        }
        // Reached when a whole pass matched nothing, so pos still marks the start of the unknown
        // data. The message quotes at most ten characters from there.
        if (!matched) throw TLVException("Unknown tag found: " + text.substr(pos, 10));
    }
    return result;
}

// Writes entries in the map's order and does not consult the dictionary, so tags unknown to it are
// accepted here.
std::string TLV::build(const TlvMap& values) {
    std::string out;
    for (const auto& [tag, value] : values) {
        if (value.empty()) break;
        // Two hex digits make one byte, so an odd count cannot be given a length. Throwing here
        // leaves tlv_string_ as it was before the call.
        if (value.size() % 2 != 0)
            throw TLVException("Invalid value length - the length must be even");
        // The length field counts bytes, not digits: for "9F02" with "000000000100", 12 digits
        // give "06" and the output is "9F0206000000000100".
        out += upper(tag) + hexify(static_cast<long long>(value.size() / 2)) + upper(value);
    }
    tlv_string_ = out;
    return out;
}

// Prints one line per entry with tag and description right-aligned. Descriptions longer than
// desc_column_width are cut, while the value is printed in full and as given.
std::string TLV::dump(const TlvMap& values, const std::string& left_indent,
                      std::size_t desc_column_width) const {
    std::string out;
    for (const auto& [tag, value] : values) {
        const std::string key = upper(tag);
        // The lookup uses the upper-case form, so a custom dictionary needs upper-case tags to be
        // printable. A missing tag throws, and the text gathered so far is lost.
        const std::string* name = tags_.find(key);
        if (name == nullptr) throw TLVException("Tag not in the dictionary: " + key);
        out += left_indent + "[" + rightAligned(key, 4) + "] [" +
               rightAligned(*name, desc_column_width) + "]:[" + value + "]\n";
        if (tag == "95") {
            const std::string indent = left_indent + "     ";
            const std::string breakdown = tvrBreakdown(value, indent);
            // Empty when none of the bytes has a bit set; the frame is then left out altogether.
            if (!breakdown.empty()) {
                // The opening rule has no line break of its own because the breakdown starts with
                // one. The breakdown also ends with one, so the closing rule starts on a fresh
                // line.
                out += indent +
                       "======================== TVR ========================" + breakdown +
                       indent + std::string(53, '=') + "\n";
            }
        }
    }
    return out;
}

// Lists only the bits that are set. For "8000048000", byte 1 reports that offline data processing
// was not performed, byte 3 that an on-line PIN was entered, and byte 4 that the floor limit was
// exceeded; bytes 2 and 5 are zero and skipped.
std::string TLV::tvrBreakdown(const std::string& value, const std::string& indent) const {
    constexpr std::size_t width = 48;
    std::string out;
    // Stops at five bytes, the number of rows in kTvrBits, and earlier if the value has no further
    // complete pair of digits. A short value is thus broken down as far as it goes, and digits
    // after the tenth are ignored.
    for (std::size_t i = 0; i < 5 && 2 * i + 2 <= value.size(); ++i) {
        const std::string digits = value.substr(2 * i, 2);
        if (!isHexPair(digits)) throw TLVException("Invalid TVR value: " + value);
        const unsigned byte = static_cast<unsigned>(std::stoul(digits, nullptr, 16));
        if (byte == 0) continue;
        // Bytes are numbered from 1, as in the EMV tables, while the row index starts at 0. The
        // bit pattern is printed with the most significant bit first.
        out += "\n" + indent + "Byte " + std::to_string(i + 1) + ": [" +
               std::bitset<8>(byte).to_string() + "]\n";
        // Runs from the least significant bit up, matching the column order of kTvrBits, so the
        // names appear in the reverse order of the printed pattern. Byte value 04 selects column
        // 2.
        for (unsigned bit = 0; bit < 8; ++bit) {
            if ((byte >> bit) & 1U)
                out += indent + rightAligned(kTvrBits[i][bit], width) + ": [1]\n";
        }
    }
    return out;
}

}  // namespace kaveli::access
