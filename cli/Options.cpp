/*
 * Turns the arguments of kaveli-read into a checked Options or throws UsageError. parseOptions
 * looks for the help options first, then walks the list with Parser; a value with a format of its
 * own goes through its checker before it is stored, and checkCombination judges the whole once the
 * walk is over, which is why options may come in any order. The card number and the MRZ are
 * secrets: their checkers wipe the value they hold before throwing and do not quote it, and the
 * destructor of Options wipes the accepted ones.
 */
#include "cli/Options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "access/MRZ.h"
#include "access/SecretBytes.h"

namespace kaveli::cli {

namespace {

// The test for empty text is needed because all_of is true for an empty range. The characters are
// taken as unsigned because isdigit is undefined for negative values.
bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Lets a value be typed in groups or over several lines: "123 456" becomes "123456", and the line
// break that ends piped input goes too. Has to run before the length checks.
std::string withoutSpaces(std::string text) {
    std::erase_if(text, [](unsigned char c) { return std::isspace(c) != 0; });
    return text;
}

/// The card number the session takes from a CAN or a card number.
std::string cardNumberOf(std::string value) {
    // Only the lengths 6 and 12 pass. "123456" comes back as "000000123456", a 12-digit number as
    // it is, so later code always gets 12 characters.
    if (!allDigits(value) || (value.size() != 6 && value.size() != 12)) {
        access::wipe(value);
        throw UsageError("--can takes the 6-digit CAN or the 12-digit card number");
    }
    // The session's password is the card number's last six digits.
    return value.size() == 12 ? value : "000000" + value;
}

// Two different refusals: the constructor throws for a text whose form it does not take, and
// checkMRZ() is false for one with a wrong check digit. Each has its own message, so that the user
// knows whether to look at the length or at a mistyped character.
std::string checkedMrz(std::string value) {
    bool valid = false;
    try {
        access::MRZ mrz(value);
        valid = mrz.checkMRZ();
    } catch (const access::MRZException&) {
        access::wipe(value);
        throw UsageError(
            "--mrz takes the first two lines of a TD1 MRZ (60 characters) or the "
            "second line of a TD3 MRZ (44 characters)");
    }
    if (!valid) {
        access::wipe(value);
        throw UsageError("--mrz: a check digit does not match");
    }
    return value;
}

// strtod stops at the first character it cannot use, so "2.5" is taken and "5s" refused because
// `end` points at the s. Empty text has to be tested apart, since `end` then points at the
// terminator too. isfinite() refuses "nan", for which both range comparisons would be false.
double waitOf(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0 ||
        value > MAX_WAIT_SECONDS)
        throw UsageError("--wait takes 0 to 600 seconds");
    return value;
}

// from_chars takes no leading blank or plus sign and reports overflow in `ec`. The end has to be
// reached as well, or "3x" would pass as 3.
int retryOf(const std::string& text) {
    int value = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < 0 || value > MAX_RETRY)
        throw UsageError("--retry takes 0 to 10");
    return value;
}

/// Walks the arguments: flags, and options with one value each.
class Parser {
  public:
    // Keeps a reference, so the vector has to outlive the parser.
    explicit Parser(const std::vector<std::string>& args) : args_(args) {}
    // Has to be called before the first current(), as there is no current argument until then.
    bool next() { return ++at_ < args_.size(); }
    const std::string& current() const { return args_[at_]; }
    // Steps onto the value, so that next() goes on behind it. From then on current() is the value;
    // parseOptions therefore keeps its own reference to the option's name.
    const std::string& value() {
        if (at_ + 1 >= args_.size()) throw UsageError(current() + " needs a value");
        return args_[++at_];
    }

  private:
    const std::vector<std::string>& args_;
    // One before the first element: the first ++ wraps round to 0, which is well defined for an
    // unsigned type.
    std::size_t at_ = static_cast<std::size_t>(-1);
};

// The value is checked before the call, so a second --can with a bad number is reported as a bad
// number, not as a repeat. --wait and --retry have defaults instead of empty slots and do not come
// through here: a repeat replaces the earlier value.
template <typename T>
void once(std::optional<T>& slot, T value, const std::string& option) {
    if (slot) throw UsageError(option + " is given twice");
    slot = std::move(value);
}

/// What each mode accepts beside its own option.
void checkCombination(const Options& o, bool readOnlyGiven, bool list) {
    // --can and --mrz count as one mode, so that giving both reaches the more exact message below:
    // --can with --mrz makes 1, --can with --replay makes 2.
    const bool read = o.cardNumber || o.mrz;
    const int modes = int{read} + int{o.replay.has_value()} + int{list};
    if (modes == 0) throw UsageError("give --list, --can, --mrz or --replay");
    if (modes > 1) throw UsageError("--list, --can/--mrz and --replay do not go together");
    if (o.cardNumber && o.mrz) throw UsageError("give --can or --mrz, not both");
    if (!read && readOnlyGiven)
        throw UsageError("--reader, --wait, --retry, --dump and --trace go with --can or --mrz");
    if (list && (o.face || o.csca)) throw UsageError("--face and --csca do not go with --list");
}

}  // namespace

// A moved-from Options still has its optionals engaged, so this also runs on the strings a move
// left behind.
Options::~Options() {
    if (cardNumber) access::wipe(*cardNumber);
    if (mrz) access::wipe(*mrz);
}

Options parseOptions(const std::vector<std::string>& args, const SecretSource& readStdin) {
    Options o;
    // Searched before anything is parsed, so that asking for help never waits for a secret on
    // standard input. The words count wherever they stand, even as the value of another option.
    if (std::find(args.begin(), args.end(), "--help") != args.end() ||
        std::find(args.begin(), args.end(), "-h") != args.end()) {
        return o;  // Mode::Help, whatever else is wrong
    }
    bool list = false;
    // Needed because Options cannot tell "--wait 5" from the default of 5.
    bool readOnlyGiven = false;
    const auto secret = [&](const std::string& given) {
        return given == "-" ? readStdin() : given;
    };
    Parser p(args);
    while (p.next()) {
        const std::string& arg = p.current();
        if (arg == "--list") {
            list = true;
        } else if (arg == "--can") {
            // The "-" is replaced first, then blanks are dropped, then the number is checked; the
            // checker sees the same text from either source.
            once(o.cardNumber, cardNumberOf(withoutSpaces(secret(p.value()))), arg);
        } else if (arg == "--mrz") {
            once(o.mrz, checkedMrz(withoutSpaces(secret(p.value()))), arg);
        } else if (arg == "--replay") {
            once(o.replay, std::filesystem::path(p.value()), arg);
        } else if (arg == "--face") {
            once(o.face, std::filesystem::path(p.value()), arg);
        } else if (arg == "--csca") {
            once(o.csca, std::filesystem::path(p.value()), arg);
        } else if (arg == "--reader") {
            once(o.reader, std::string(p.value()), arg);
            readOnlyGiven = true;
        } else if (arg == "--dump") {
            once(o.dump, std::filesystem::path(p.value()), arg);
            readOnlyGiven = true;
        } else if (arg == "--wait") {
            o.waitSeconds = waitOf(p.value());
            readOnlyGiven = true;
        } else if (arg == "--retry") {
            o.retry = retryOf(p.value());
            readOnlyGiven = true;
        } else if (arg == "--trace") {
            o.trace = true;
            readOnlyGiven = true;
        } else {
            throw UsageError("unknown argument: " + arg);
        }
    }
    checkCombination(o, readOnlyGiven, list);
    // checkCombination has made sure that exactly one mode was asked for, so what is neither List
    // nor Replay is Read.
    o.mode = list ? Mode::List : o.replay ? Mode::Replay : Mode::Read;
    return o;
}

// The limits and defaults in this text (600 and 10, 5 and 2) and the exit list repeat Options.h by
// hand; change both together.
const char* helpText() {
    return R"(kaveli-read: reads a CCCD (or another eMRTD) for support staff.

Usage:
  kaveli-read --list
  kaveli-read (--can NUMBER | --mrz MRZ) [--reader NAME|N] [--wait S] [--retry N]
              [--face FILE] [--dump DIR] [--csca DIR] [--trace]
  kaveli-read --replay DIR [--face FILE] [--csca DIR]

  --list          the "Kaveli S" readers, one a line: position, name, and whether
                  an eMRTD card lies on it ("card" or "no card")
  --can NUMBER    read with PACE and the card access number: the 6-digit CAN or
                  the 12-digit card number (its last six digits are the CAN)
  --mrz MRZ       read with PACE and the MRZ: the first two lines of a TD1 zone
                  (60 characters) or the second line of a TD3 zone (44)
                  A value "-" reads the CAN or the MRZ from standard input; a value
                  on the command line is blanked at once, but other users may
                  glimpse it in the process list before that.
  --reader NAME|N the reader, by its exact name or its position in --list
                  (default: the first)
  --wait S        seconds to wait for a card (default 5, at most 600)
  --retry N       attempts repeated after a failed one (default 2, at most 10)
  --face FILE     write the face image's bytes (JPEG or JPEG 2000) to FILE
  --dump DIR      write the card's files to DIR for --replay (created if missing)
  --replay DIR    read a dump offline: the files are checked again; PACEResult and
                  ChipAuthentication are those the live read recorded
  --csca DIR      check the Document Signer certificate against the CSCA
                  certificates in DIR (*.cer, *.crt, *.der, *.pem); the JSON's
                  cccdSecurity then ends with "PassiveAuthentication": true,
                  false, or null when it could not be checked
  --trace         every APDU, command and answer, with its time in ms since the
                  start, on standard error (protected answers stay enciphered)

A read prints on standard output the getFullInfor answer of Kaveli_Api, as the
service would give it after processing the card. Files written are readable by
their owner only. The CAN and the MRZ are never printed.

Exit status:
  0  done, every check true
  1  an output file (--face, --dump) could not be written
  2  the command line is wrong
  3  no PC/SC service, no such reader, or no card within --wait
  4  the card refused the CAN or the MRZ
  5  the read or the replay failed (no JSON)
  6  JSON written, but a check is not true (ChipAuthentication,
     VerifyDGIntegrity, PassiveAuthentication)
)";
}

}  // namespace kaveli::cli
