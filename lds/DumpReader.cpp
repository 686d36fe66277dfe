#include "lds/DumpReader.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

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

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

DumpReader::DumpReader(std::string format, std::string ext)
    : format_(std::move(format)), ext_(std::move(ext)) {}

bool DumpReader::connect(const ReaderNum& readerNum) {
    const auto* path = std::get_if<std::string>(&readerNum);
    if (!path) return false;
    std::error_code ec;
    if (!fs::is_directory(*path, ec)) return false;
    directory_ = *path;
    if (directory_.empty() || directory_.back() != fs::path::preferred_separator) {
        directory_ += static_cast<char>(fs::path::preferred_separator);
    }
    readerNum_ = directory_;
    readerName_ = "Simulator";
    current_.reset();
    return true;
}

void DumpReader::disconnect() {
    current_.reset();
}

std::vector<ReaderEntry> DumpReader::getReaderList() {
    return {{"Simulator"}};
}

ResponseAPDU DumpReader::transmit(const CommandAPDU& apdu) {
    try {
        const std::string ins = upper(apdu.getIns());
        if (ins == "A4") return select(apdu);
        if (ins == "B0") return readBinary(apdu);
        return ResponseAPDU({}, 0x6A, 0x81);
    } catch (const std::exception& e) {
        return failure(e.what(), 0x6A, 0x88);
    }
}

ResponseAPDU DumpReader::select(const CommandAPDU& apdu) {
    const std::string data = upper(apdu.getData());
    if (data == kEmrtdApplication) return ResponseAPDU({}, 0x90, 0x00);
    current_.reset();
    try {
        if (directory_.empty()) throw std::runtime_error("No dump directory is connected");
        // The file name is a cell of the identifier table, never the command's text.
        const std::string path = directory_ + to(format_, data) + ext_;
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

ResponseAPDU DumpReader::readBinary(const CommandAPDU& apdu) const {
    if (!current_) return failure("No file is selected", 0x6A, 0x88);
    const std::size_t offset = (static_cast<std::size_t>(hexRepToHex(apdu.getP1())) << 8) |
                               static_cast<std::size_t>(hexRepToHex(apdu.getP2()));
    std::size_t le = apdu.getLe().empty() ? 0 : static_cast<std::size_t>(hexRepToHex(apdu.getLe()));
    if (le == 0) le = 256;
    const Bytes& file = *current_;
    if (offset >= file.size()) return ResponseAPDU({}, 0x90, 0x00);
    const std::size_t n = std::min(le, file.size() - offset);
    return ResponseAPDU(Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                              file.begin() + static_cast<std::ptrdiff_t>(offset + n)),
                        0x90, 0x00);
}

void registerDumpReader() {
    ReaderManager::registerDriver("DumpReader", [] { return std::make_unique<DumpReader>(); });
}

}  // namespace kaveli::lds
