#pragma once
// The identifier forms of the 19 LDS files (after ICAO Doc 9303 Table A1) and
// the conversions between them, plus an English name for each LDS tag.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kaveli::lds {

/// A value found in no column of the identifier table. Deliberately not a
/// CardException: callers tell "no such file" apart from card failures.
class LookupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The nine form names; each is the name of a column of the table.
namespace types {
inline constexpr std::string_view DG = "DG";
inline constexpr std::string_view EF = "EF";
inline constexpr std::string_view SEF = "SEF";
inline constexpr std::string_view FID = "FID";
inline constexpr std::string_view TAG = "TAG";
inline constexpr std::string_view CLASS = "CLASS";
inline constexpr std::string_view OTHER = "OTHER";
inline constexpr std::string_view ORDER = "ORDER";
inline constexpr std::string_view GRT = "GRT";
}  // namespace types

/// The cell of column `table` in the row where `data` is first found, the
/// columns being searched in the order DG, EF, SEF, FID, TAG, CLASS, OTHER,
/// ORDER, GRT (exact, case-sensitive). Throws LookupError
/// "Invalid Data Group: <data>" when no column holds it, and also when
/// `table` names no column.
std::string to(std::string_view table, std::string_view data);
/// Integers are looked up by their decimal text (7 -> "7").
std::string to(std::string_view table, std::int64_t data);

std::string toDG(std::string_view data);
std::string toEF(std::string_view data);
std::string toSEF(std::string_view data);
std::string toFID(std::string_view data);
std::string toTAG(std::string_view data);
std::string toClass(std::string_view data);
std::string toOther(std::string_view data);
std::string toOrder(std::string_view data);
std::string toGRT(std::string_view data);
std::string toDG(std::int64_t data);
std::string toEF(std::int64_t data);
std::string toSEF(std::int64_t data);
std::string toFID(std::int64_t data);
std::string toTAG(std::int64_t data);
std::string toClass(std::int64_t data);
std::string toOther(std::int64_t data);
std::string toOrder(std::int64_t data);
std::string toGRT(std::int64_t data);

/// Tag text to English name, in table order (136 entries).
const std::vector<std::pair<std::string, std::string>>& tagToNameEntries();
/// The English name of a tag text; empty when the tag is not listed.
std::string tagToName(std::string_view tag);

}  // namespace kaveli::lds
