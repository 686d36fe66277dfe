#pragma once
// A reader driver that serves SELECT and READ BINARY from a dump directory,
// so that the file reader and the data-group model run on recorded files.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "transport/Bytes.h"
#include "transport/Reader.h"

namespace kaveli::lds {

/// The file of a dump directory that records, per file name, the status word
/// the chip gave when the file was read: one line "<file name> <SW1SW2>",
/// e.g. "Datagroup3.bin 6982". A file recorded with a status other than
/// 90 00 is answered with that status (6A 82 at its SELECT, any other at its
/// READ BINARY), as the chip answered.
inline constexpr const char* DUMP_STATUS_FILE = "FileStatus.txt";

class DumpReader : public Reader {
  public:
    explicit DumpReader(std::string format = "GRT", std::string ext = ".bin");

    /// True only for the path of an existing directory; a reader number never connects.
    bool connect(const ReaderNum& readerNum) override;
    /// Answers SELECT (A4) and READ BINARY: B0 (with a short file identifier
    /// in P1 when its bit 8 is set) and B1 (offset in DO'54', answer in
    /// DO'53'); anything else is 6A 81. Never throws: failures become status
    /// words.
    ResponseAPDU transmit(const CommandAPDU& apdu) override;
    /// Closes the current file, if any.
    void disconnect() override;
    /// The one name "Simulator".
    std::vector<ReaderEntry> getReaderList() override;

  private:
    ResponseAPDU select(const CommandAPDU& apdu);
    /// Makes the file named by `identifier` (any identifier form) current.
    ResponseAPDU open(const std::string& identifier);
    ResponseAPDU readBinary(const CommandAPDU& apdu);
    ResponseAPDU readBinaryOdd(const CommandAPDU& apdu) const;
    void loadStatuses();

    std::string format_;
    std::string ext_;
    std::string directory_;
    std::optional<Bytes> current_;
    // The recorded refusal of the current file, answered to its reads.
    std::optional<std::pair<int, int>> refused_;
    std::map<std::string, std::pair<int, int>> statuses_;
};

/// Adds "DumpReader" to the reader manager's drivers, after "PcscReader" and
/// "Acr122" (the manager black-lists it from the reader list). Registering
/// twice keeps the first registration.
void registerDumpReader();

}  // namespace kaveli::lds
