/*
 * Converts any known form of a file identifier into any other through one constant table, and
 * names data object tags through a second list. A conversion first finds the column of the wanted
 * form, then looks for the given value in the table and returns the cell of the matching row; the
 * short named functions only fix the target column. Matching is exact, so hex must be in capitals.
 * The two lookups differ on a miss: an unknown identifier throws LookupError, an unknown tag gives
 * an empty string.
 */
#include "lds/Identifiers.h"

#include <array>

namespace kaveli::lds {

namespace {

// The list of forms and the cells of each row must keep the same order and this length. A row with
// too few cells still compiles, and the cells left out become empty views that an empty identifier
// would match, so a new form needs a cell in every row.
constexpr std::size_t kColumns = 9;
using Row = std::array<std::string_view, kColumns>;

// Column order is also the search order.
constexpr std::array<std::string_view, kColumns> kForms = {types::DG,    types::EF,    types::SEF,
                                                           types::FID,   types::TAG,   types::CLASS,
                                                           types::OTHER, types::ORDER, types::GRT};

// ICAO Doc 9303 Table A1, one row per LDS file.
constexpr std::array<Row, 19> kTable = {{
    {"Common", "EF.COM", "1E", "011E", "60", "Com", "EF", "00", "EF_COM"},
    {"DG1", "EF.DG1", "01", "0101", "61", "DataGroup1", "1", "01", "Datagroup1"},
    {"DG2", "EF.DG2", "02", "0102", "75", "DataGroup2", "2", "02", "Datagroup2"},
    {"DG3", "EF.DG3", "03", "0103", "63", "DataGroup3", "3", "03", "Datagroup3"},
    {"DG4", "EF.DG4", "04", "0104", "76", "DataGroup4", "4", "04", "Datagroup4"},
    {"DG5", "EF.DG5", "05", "0105", "65", "DataGroup5", "5", "05", "Datagroup5"},
    {"DG6", "EF.DG6", "06", "0106", "66", "DataGroup6", "6", "06", "Datagroup6"},
    {"DG7", "EF.DG7", "07", "0107", "67", "DataGroup7", "7", "07", "Datagroup7"},
    {"DG8", "EF.DG8", "08", "0108", "68", "DataGroup8", "8", "08", "Datagroup8"},
    {"DG9", "EF.DG9", "09", "0109", "69", "DataGroup9", "9", "09", "Datagroup9"},
    {"DG10", "EF.DG10", "0A", "010A", "6A", "DataGroup10", "10", "10", "Datagroup10"},
    {"DG11", "EF.DG11", "0B", "010B", "6B", "DataGroup11", "11", "11", "Datagroup11"},
    {"DG12", "EF.DG12", "0C", "010C", "6C", "DataGroup12", "12", "12", "Datagroup12"},
    {"DG13", "EF.DG13", "0D", "010D", "6D", "DataGroup13", "13", "13", "Datagroup13"},
    {"DG14", "EF.DG14", "0E", "010E", "6E", "DataGroup14", "14", "14", "Datagroup14"},
    {"DG15", "EF.DG15", "0F", "010F", "6F", "DataGroup15", "15", "15", "Datagroup15"},
    {"DG16", "EF.DG16", "10", "0110", "70", "DataGroup16", "16", "16", "Datagroup16"},
    {"SecurityData", "EF.SOD", "1D", "011D", "77", "SOD", "SOD", "17", "EF_SOD"},
    {"CardAccess", "EF.CARDACCESS", "1C", "011C", "42", "CardAccess", "CARDACCESS", "18",
     "EF_CARDACCESS"},
}};

// The noreturn mark matters to the conversion below, which ends in this call without a return
// statement.
[[noreturn]] void notFound(std::string_view data) {
    throw LookupError("Invalid Data Group: " + std::string(data));
}

}  // namespace

// The text passed in `table` is one of the form names, such as types::GRT. With GRT as target,
// "0103" is found in the file identifier column and gives "Datagroup3".
std::string to(std::string_view table, std::string_view data) {
    std::size_t target = kColumns;
    for (std::size_t c = 0; c < kColumns; ++c) {
        if (kForms[c] == table) target = c;
    }
    // A form name that isn't in the list ends in the same error, and its message shows the value
    // being converted, not the form.
    if (target == kColumns) notFound(data);
    // Columns are the outer loop because one text can stand in different rows. "10" is the short
    // identifier of DG16 and also the number of DG10; the short identifier column comes first, so
    // the result is the DG16 row. "11" is no short identifier, so it reaches the number column and
    // gives DG11. Reordering the columns would change such results.
    for (std::size_t c = 0; c < kColumns; ++c) {
        for (const Row& row : kTable) {
            if (row[c] == data) return std::string(row[target]);
        }
    }
    notFound(data);
}

// The number is looked up as plain decimal text without padding: 3 becomes "3" and finds DG3. It
// is not read as a binary file identifier, so 0x0101 becomes "257", matches nothing and throws, as
// does a negative value.
std::string to(std::string_view table, std::int64_t data) {
    return to(table, std::to_string(data));
}

// Makes a text and an integer overload for each target form, both of which pass on to the general
// conversion. `form` is the constant's name inside types, while `name` is the function being
// defined. A new form needs one more line in the list below, besides its table column.
#define KAVELI_LDS_CONVERSION(name, form)     \
    std::string name(std::string_view data) { \
        return to(types::form, data);         \
    }                                         \
    std::string name(std::int64_t data) {     \
        return to(types::form, data);         \
    }
KAVELI_LDS_CONVERSION(toDG, DG)
KAVELI_LDS_CONVERSION(toEF, EF)
KAVELI_LDS_CONVERSION(toSEF, SEF)
KAVELI_LDS_CONVERSION(toFID, FID)
KAVELI_LDS_CONVERSION(toTAG, TAG)
KAVELI_LDS_CONVERSION(toClass, CLASS)
KAVELI_LDS_CONVERSION(toOther, OTHER)
KAVELI_LDS_CONVERSION(toOrder, ORDER)
KAVELI_LDS_CONVERSION(toGRT, GRT)
#undef KAVELI_LDS_CONVERSION

namespace {

// The list is a vector, not a map, so the entries keep the order in which they are added here: the
// fixed names, the generated ranges, then the tail. Keys are hex text in capitals.
std::vector<std::pair<std::string, std::string>> buildTagNames() {
    std::vector<std::pair<std::string, std::string>> t = {
        {"02", "Document Number"},
        {"5C", "Tag list"},
        {"5F01", "LDS Version Number"},
        {"5F08", "Date of birth (truncated)"},
        {"5F09", "Compressed image (ANSI/NIST-ITL 1-2000)"},
        {"5F0A", "Security features - Encoded Data"},
        {"5F0B", "Security features - Structure"},
        {"5F0C", "Security features"},
        {"5F0E", "Full name, in national characters"},
        {"5F0F", "Other names"},
        {"5F10", "Personal Number"},
        {"5F11", "Place of birth"},
        {"5F12", "Telephone"},
        {"5F13", "Profession"},
        {"5F14", "Title"},
        {"5F15", "Personal Summary"},
        {"5F16", "Proof of citizenship"},
        {"5F17", "Other valid TD Numbers"},
        {"5F18", "Custody information"},
        {"5F19", "Issuing Authority"},
        {"5F1A", "Other people on document"},
        {"5F1B", "Endorsement/Observations"},
        {"5F1C", "Tax/Exit requirements"},
        {"5F1D", "Image of document front"},
        {"5F1E", "Image of document rear"},
        {"5F1F", "MRZ data elements"},
        {"5F26", "Date of Issue"},
        {"5F2B", "Date of birth"},
        {"5F2E", "Biometric data block"},
        {"5F36", "Unicode Version Level"},
        {"5F40", "Compressed image template"},
        {"5F42", "Address"},
        {"5F43", "Compressed image template"},
        {"5F50", "Date data recorded"},
        {"5F51", "Name of person"},
        {"5F52", "Telephone"},
        {"5F53", "Address"},
        {"5F55", "Date and time document personalized"},
        {"5F56", "Serial number of personalization system"},
        {"60", "Index"},
        {"61", "MRZ"},
        {"63", "Finger"},
        {"65", "Portrait"},
        {"67", "Signature or Usual Mark"},
        {"68", "Data Features"},
        {"69", "Structure Features"},
        {"6A", "Substance Features"},
        {"6B", "Additional Personal Detail(s)"},
        {"6C", "Additional Documents Detail(s)"},
        {"6D", "Optional Details (Country Specific)"},
        {"6E", "Reserved for Future Use"},
        {"70", "Person to Notify"},
        {"75", "Face"},
        {"76", "Eye (Iris)"},
        {"77", "Security Object"},
        {"7F2E", "Biometric data block (enciphered)"},
        {"7F60", "Biometric Information Template"},
        {"7F61", "Biometric Information Group Template"},
        {"80", "ICAO header version"},
        {"81", "Biometric Type"},
        {"82", "Biometric subtype"},
        {"83", "Creation date and time"},
        {"84", "Reserved for Future Use"},
        {"85", "Validity period"},
        {"86", "Creator of biometric reference data"},
        {"87", "Format Owner"},
        {"88", "Format Type"},
    };
    static constexpr const char* kHex = "0123456789ABCDEF";
    // Adds 89 to 8F, all with one shared name; 80 to 88 have their own names above.
    for (int n = 0x9; n <= 0xF; ++n)
        t.emplace_back(std::string("8") + kHex[n], "Context specific tags");
    t.emplace_back("90", "Enciphered hash code");
    t.emplace_back("A0", "Context specific constructed data objects");
    // Starts at 1 because A0 has its own name. The digit in the key is hex but the count in the
    // text is decimal, so AC reads "Repeating template, 12 occurrence Biometric header".
    for (int n = 1; n <= 15; ++n) {
        t.emplace_back(std::string("A") + kHex[n],
                       "Repeating template, " + std::to_string(n) + " occurrence Biometric header");
    }
    // The B range starts at 0, so B0 is named as a repeating template with 0 occurrences, unlike
    // A0.
    for (int n = 0; n <= 15; ++n) {
        t.emplace_back(std::string("B") + kHex[n],
                       "Repeating template, " + std::to_string(n) + " occurrence Biometric header");
    }
    const std::vector<std::pair<std::string, std::string>> tail = {
        {"53", "Optional data"},
        {"59", "Date of expiry or valid until date"},
        {"5F02", "Check digit - Optional data (ID-3 only)"},
        {"5F03", "Document Type"},
        {"5F04", "Check digit - Doc number"},
        {"5F05", "Check digit - DOB"},
        {"5F06", "Check digit - Expiry date"},
        {"5F07", "Check digit - Composite"},
        {"5F20", "Issuing State or Organization"},
        {"5F2C", "Nationality"},
        {"5F35", "Sex"},
        {"5F57", "Date of birth (6 digit)"},
        {"5F28", "Issuing State or Organization"},
        {"5F5B", "Name of Holder"},
        {"5B", "Name of Holder"},
        {"5A", "Document Number"},
        {"5F44", "Country of entry/exit"},
        {"5F45", "Date of entry/exit"},
        {"5F46", "Port of entry/exit"},
        {"5F47", "Entry/Exit indicator"},
        {"5F48", "Length of stay"},
        {"5F49", "Category (classification)"},
        {"5F4A", "Inspector reference"},
        {"5F4B", "Entry/Exit indicator"},
        {"71", "Automated Border Clearance"},
        {"72", "Electronic Visas"},
        {"73", "Travel Records"},
        {"66", "Reserved for Future Use"},
        {"6F", "Active Authentication Public Key Info"},
    };
    // Added last so that these entries follow the generated ranges in the order callers see.
    t.insert(t.end(), tail.begin(), tail.end());
    return t;
}

}  // namespace

// The list is built on the first call, which C++ makes thread-safe for a local static, and the
// same object is returned afterwards. The reference therefore stays valid until the program's
// static objects are destroyed.
const std::vector<std::pair<std::string, std::string>>& tagToNameEntries() {
    static const auto table = buildTagNames();
    return table;
}

// Walks the list from the front and returns the first exact match, so if a key were entered twice
// the earlier name would win. "5F1F" gives "MRZ data elements", while "5f1f" finds nothing.
std::string tagToName(std::string_view tag) {
    for (const auto& [key, name] : tagToNameEntries()) {
        if (key == tag) return name;
    }
    // Callers can test for an empty result, since none of the entries has an empty name.
    return {};
}

}  // namespace kaveli::lds
