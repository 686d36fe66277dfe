/*
 * Emulates a chip in memory: a command's INS byte picks a handler, SELECT turns an identifier into
 * a file name and loads that file whole, and the read handlers cut slices out of it. The handlers
 * share two optionals, the loaded bytes and a recorded refusal; opening a file clears both and
 * then sets at most one. A directory must be connected before a file can be opened, and a file
 * selected before it can be read, unless the read itself names one. Errors travel back as status
 * words with the message text as response data.
 */
#include "lds/DumpReader.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "lds/Asn1Length.h"
#include "lds/Identifiers.h"
#include "transport/Hex.h"
#include "transport/ReaderManager.h"

namespace kaveli::lds {

namespace fs = std::filesystem;

namespace {
constexpr const char* kEmrtdApplication = "A0000002471001";

ResponseAPDU failure(const std::string& message, int sw1, int sw2) {
    return ResponseAPDU(Bytes(message.begin(), message.end()), sw1, sw2);
}

// Command hex may arrive in either case while the comparisons here and the identifier table use
// capitals, so "010a" has to become "010A". The cast to unsigned char is needed because toupper is
// undefined for negative char values.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

DumpReader::DumpReader(std::string format, std::string ext)
    : format_(std::move(format)), ext_(std::move(ext)) {}

// A failed connect returns before any member changes, so an earlier connection stays usable. The
// error_code overload makes a path that can't be examined count as false instead of throwing.
bool DumpReader::connect(const ReaderNum& readerNum) {
    const auto* path = std::get_if<std::string>(&readerNum);
    if (!path) return false;
    std::error_code ec;
    if (!fs::is_directory(*path, ec)) return false;
    directory_ = *path;
    // File names are appended directly to directory_, so it must end in a separator.
    if (directory_.empty() || directory_.back() != fs::path::preferred_separator) {
        directory_ += static_cast<char>(fs::path::preferred_separator);
    }
    readerNum_ = directory_;
    readerName_ = "Simulator";
    current_.reset();
    refused_.reset();
    // Reads from directory_, so it has to run after the path is set; it also drops the statuses of
    // the previous directory.
    loadStatuses();
    return true;
}

void DumpReader::loadStatuses() {
    statuses_.clear();
    // A dump from elsewhere: a bounded file, and lines that are not a name
    // and four hex digits are skipped.
    constexpr std::size_t kMaxStatusBytes = 16384;
    std::ifstream in(directory_ + DUMP_STATUS_FILE, std::ios::binary);
    std::string line;
    std::size_t read = 0;
    // The limit is tested before each line, and the added 1 counts the newline that getline
    // removes.
    while (in && read < kMaxStatusBytes && std::getline(in, line)) {
        read += line.size() + 1;
        // The last blank is the divider, so file names may contain blanks. In "Datagroup3.bin
        // 6982" it sits at 14 of 19 characters, and 19 - 14 = 5 covers the blank and four digits.
        // The file is opened in binary mode, so a carriage return kept at the line end makes this
        // 6 and the line is skipped.
        const std::size_t blank = line.rfind(' ');
        if (blank == std::string::npos || blank == 0 || line.size() - blank != 5) continue;
        const std::string sw = line.substr(blank + 1);
        if (!std::all_of(sw.begin(), sw.end(), [](unsigned char c) { return std::isxdigit(c); }))
            continue;
        const int value = std::stoi(sw, nullptr, 16);
        // 6982 is stored as the pair 69, 82. A later line for the same name replaces the earlier
        // one.
        statuses_[line.substr(0, blank)] = {value >> 8, value & 0xFF};
    }
}

// The directory and its statuses are kept; only a new connect replaces them.
void DumpReader::disconnect() {
    current_.reset();
    refused_.reset();
}

std::vector<ReaderEntry> DumpReader::getReaderList() {
    return {{"Simulator"}};
}

ResponseAPDU DumpReader::transmit(const CommandAPDU& apdu) {
    try {
        const std::string ins = upper(apdu.getIns());
        if (ins == "A4") return select(apdu);
        if (ins == "B0") return readBinary(apdu);
        if (ins == "B1") return readBinaryOdd(apdu);
        return ResponseAPDU({}, 0x6A, 0x81);
    } catch (const std::exception& e) {
        return failure(e.what(), 0x6A, 0x88);
    }
}

ResponseAPDU DumpReader::select(const CommandAPDU& apdu) {
    const std::string data = upper(apdu.getData());
    // Selecting the application succeeds without touching the current file or its recorded
    // refusal.
    if (data == kEmrtdApplication) return ResponseAPDU({}, 0x90, 0x00);
    return open(data);
}

ResponseAPDU DumpReader::open(const std::string& identifier) {
    // Cleared before anything can fail, so after an unsuccessful SELECT no read can return bytes
    // of the previous file.
    current_.reset();
    refused_.reset();
    try {
        if (directory_.empty()) throw std::runtime_error("No dump directory is connected");
        // The file name is a cell of the identifier table, never the command's text.
        const std::string name = to(format_, identifier) + ext_;
        if (const auto status = statuses_.find(name);
            status != statuses_.end() && status->second != std::pair{0x90, 0x00}) {
            if (status->second == std::pair{0x6A, 0x82}) return ResponseAPDU({}, 0x6A, 0x82);
            // SELECT reports success and the refusal waits for the reads. With 6982 recorded,
            // SELECT gives 9000 and each following READ BINARY gives 6982.
            refused_ = status->second;
            return ResponseAPDU({}, 0x90, 0x00);
        }
        const std::string path = directory_ + name;
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("Cannot open " + path);
        Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) throw std::runtime_error("Cannot read " + path);
        current_ = std::move(content);
        return ResponseAPDU({}, 0x90, 0x00);
    } catch (const std::exception& e) {
        return failure(e.what(), 0x6A, 0x82);
    }
}

ResponseAPDU DumpReader::readBinary(const CommandAPDU& apdu) {
    const std::size_t p1 = static_cast<std::size_t>(hexRepToHex(apdu.getP1()));
    std::size_t offset = (p1 << 8) | static_cast<std::size_t>(hexRepToHex(apdu.getP2()));
    if ((p1 & 0x80) != 0) {
        // A short file identifier in P1 selects the file; P2 is the offset.
        ResponseAPDU opened = open(intToHexRep(p1 & 0x1F));
        if (opened.getSW1() != 0x90) return opened;
        offset &= 0xFF;
    }
    if (refused_) return ResponseAPDU({}, refused_->first, refused_->second);
    if (!current_) return failure("No file is selected", 0x6A, 0x88);
    std::size_t le = apdu.getLe().empty() ? 0 : static_cast<std::size_t>(hexRepToHex(apdu.getLe()));
    // An absent or zero Le asks for 256 bytes.
    if (le == 0) le = 256;
    const Bytes& file = *current_;
    // Reading at or past the end is a success with no data, and this test also keeps the
    // subtraction below from wrapping. In a 300-byte file, offset 256 with Le 256 returns the last
    // 44 bytes.
    if (offset >= file.size()) return ResponseAPDU({}, 0x90, 0x00);
    const std::size_t n = std::min(le, file.size() - offset);
    return ResponseAPDU(Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                              file.begin() + static_cast<std::ptrdiff_t>(offset + n)),
                        0x90, 0x00);
}

ResponseAPDU DumpReader::readBinaryOdd(const CommandAPDU& apdu) const {
    if (refused_) return ResponseAPDU({}, refused_->first, refused_->second);
    if (!current_) return failure("No file is selected", 0x6A, 0x88);
    // DO'54' with the offset in one to three bytes; the bytes go back in DO'53'.
    const Bytes data = hexRepToBin(apdu.getData());
    // The length byte must match the data exactly: 54 02 01 00 has 2 + 2 bytes and gives offset
    // 256.
    if (data.size() < 3 || data[0] != 0x54 || data[1] == 0 || data[1] > 3 ||
        data.size() != 2u + data[1]) {
        return failure("No offset data object", 0x6A, 0x80);
    }
    std::size_t offset = 0;
    for (std::size_t i = 2; i < data.size(); ++i) offset = (offset << 8) | data[i];
    std::size_t le = apdu.getLe().empty() ? 0 : static_cast<std::size_t>(hexRepToHex(apdu.getLe()));
    if (le == 0) le = 256;
    const Bytes& file = *current_;
    if (offset >= file.size()) return ResponseAPDU({}, 0x90, 0x00);
    std::size_t n = std::min(le, file.size() - offset);
    const auto header = [](std::size_t count) { return 1 + toAsn1Length(count).size(); };
    while (n > 0 && header(n) + n > le) --n;
    Bytes answer{0x53};
    const Bytes length = toAsn1Length(n);
    answer.insert(answer.end(), length.begin(), length.end());
    answer.insert(answer.end(), file.begin() + static_cast<std::ptrdiff_t>(offset),
                  file.begin() + static_cast<std::ptrdiff_t>(offset + n));
    return ResponseAPDU(std::move(answer), 0x90, 0x00);
}

void registerDumpReader() {
    ReaderManager::registerDriver("DumpReader", [] { return std::make_unique<DumpReader>(); });
}

}  // namespace kaveli::lds
