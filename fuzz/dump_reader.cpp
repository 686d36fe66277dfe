// A card dump read back: a dump directory made from the input, read through
// the dump reader, the file reader and the data-group factory as a recorded
// card is replayed.
//
// The input is a list of files: a selector byte (which of the 19 LDS files,
// modulo 19; FF: the status file of recorded refusals), a two-byte length
// and that many bytes (the last file takes what is left). Each file is read
// by file identifier and by short file identifier.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lds/DataGroup.h"
#include "lds/DataGroupReader.h"
#include "lds/DumpReader.h"
#include "lds/Identifiers.h"
#include "transport/Iso7816.h"
#include "transport/ProcessRunner.h"

using namespace kaveli;
using namespace kaveli::lds;

namespace {

const std::array<std::string, 19> kFiles = {
    "Common", "DG1",  "DG2",  "DG3",  "DG4",  "DG5",  "DG6",  "DG7",          "DG8",       "DG9",
    "DG10",   "DG11", "DG12", "DG13", "DG14", "DG15", "DG16", "SecurityData", "CardAccess"};

constexpr std::uint8_t kStatusSelector = 0xFF;

// One directory for the whole run; each input replaces its files.
const PrivateTempDir& dumpDirectory() {
    static const PrivateTempDir dir;
    return dir;
}

std::vector<std::string> writeDump(ByteSpan input) {
    const auto& dir = dumpDirectory();
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        std::filesystem::remove(entry.path());
    std::vector<std::string> written;
    while (input.size() >= 3) {
        const std::size_t length =
            std::min<std::size_t>((std::size_t{input[1]} << 8) | input[2], input.size() - 3);
        if (input[0] == kStatusSelector) {
            dir.write(DUMP_STATUS_FILE, input.subspan(3, length));
        } else {
            const std::string& name = kFiles[input[0] % kFiles.size()];
            dir.write(toGRT(name) + ".bin", input.subspan(3, length));
            written.push_back(name);
        }
        input = input.subspan(3 + length);
    }
    return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> files = writeDump(ByteSpan(data, size));
    DumpReader driver;
    if (!driver.connect(ReaderNum{dumpDirectory().path().string()})) std::abort();
    Iso7816 iso(driver);
    iso.selectFile("04", "0C", "A0000002471001");
    for (const char* kind : {"FS", "SFI"}) {
        auto reader = DataGroupReaderFactory::instance().create(iso, kind);
        for (const std::string& name : files) {
            try {
                const DataGroupFile file = reader->readDG(name);
                auto dg = DataGroupFactory::instance().create(file);
                (void)dg->toString();
            } catch (const CardException&) {
                // A short, wrong, refused or unreadable file: the reader's or the card layer's
                // error.
            }
        }
    }
    return 0;
}
