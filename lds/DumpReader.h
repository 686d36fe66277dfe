#pragma once
// A reader driver that serves SELECT and READ BINARY from a dump directory,
// so that the file reader and the data-group model run on recorded files.

#include <optional>
#include <string>

#include "transport/Bytes.h"
#include "transport/Reader.h"

namespace kaveli::lds {

class DumpReader : public Reader {
  public:
    explicit DumpReader(std::string format = "GRT", std::string ext = ".bin");

    /// True only for the path of an existing directory; a reader number never connects.
    bool connect(const ReaderNum& readerNum) override;
    /// Answers SELECT (A4) and READ BINARY (B0); anything else is 6A 81.
    /// Never throws: failures become status words.
    ResponseAPDU transmit(const CommandAPDU& apdu) override;
    /// Closes the current file, if any.
    void disconnect() override;
    /// The one name "Simulator".
    std::vector<ReaderEntry> getReaderList() override;

  private:
    ResponseAPDU select(const CommandAPDU& apdu);
    ResponseAPDU readBinary(const CommandAPDU& apdu) const;

    std::string format_;
    std::string ext_;
    std::string directory_;
    std::optional<Bytes> current_;
};

/// Adds "DumpReader" to the reader manager's drivers, after "PcscReader" and
/// "Acr122" (the manager black-lists it from the reader list). Registering
/// twice keeps the first registration.
void registerDumpReader();

}  // namespace kaveli::lds
