/*
 * Writes card files, loose byte strings and a status list into one directory fixed at
 * construction. The three public dump methods only choose a file name and the bytes. They all end
 * in write(), which joins the name to the directory and turns stream failures into exceptions.
 */
#include "lds/DataGroupDump.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "lds/DumpReader.h"
#include "lds/Identifiers.h"
#include "transport/Hex.h"

namespace kaveli::lds {

namespace fs = std::filesystem;

DataGroupDump::DataGroupDump(const std::string& path, std::string ext) : ext_(std::move(ext)) {
    std::error_code ec;
    // The error_code overload does not throw, so a missing or unreadable path also ends in
    // DataGroupException.
    if (!fs::is_directory(path, ec)) throw DataGroupException(path + " is not a valid directory");
    directory_ = path;
    // write() joins directory and name by plain concatenation, so "out" must become "out/" here.
    if (directory_.empty() || directory_.back() != fs::path::preferred_separator) {
        directory_ += static_cast<char>(fs::path::preferred_separator);
    }
}

void DataGroupDump::dumpDG(const DataGroupFile& dg, std::string_view format) const {
    // The name is a cell of the identifier table, never text from the card.
    write(to(format, dg.tag()) + ext_, dg.file());
}

void DataGroupDump::dumpData(ByteSpan data, const std::string& name) const {
    // Empty data returns before the name check, so a bad name goes unreported then.
    if (data.empty()) return;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos) {
        throw DataGroupException("Not a plain file name: " + name);
    }
    write(name, data);
}

void DataGroupDump::dumpStatuses(
    const std::vector<std::pair<std::string, std::uint16_t>>& statuses) const {
    std::string text;
    for (const auto& [name, status] : statuses) text += name + " " + intToHexRep(status, 4) + "\n";
    // An empty list still creates or truncates the file.
    write(DUMP_STATUS_FILE,
          ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void DataGroupDump::write(const std::string& name, ByteSpan data) const {
    const std::string path = directory_ + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffer, so a late failure such as a full disk shows in the check below.
    if (out) out.close();
    if (!out) {
        throw fs::filesystem_error("Cannot write the dump file", fs::path(path),
                                   std::error_code(errno ? errno : EIO, std::generic_category()));
    }
}

}  // namespace kaveli::lds
