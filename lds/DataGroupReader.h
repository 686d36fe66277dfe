#pragma once
// Reads whole LDS files from the chip: select, a 4-byte header read, then the
// body in chunks the reader device can carry.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lds/DataGroup.h"
#include "lds/DataGroupException.h"
#include "transport/Iso7816.h"
#include "transport/Singleton.h"
#include "transport/TraceLogger.h"

namespace kaveli::lds {

/// A failure of the file reader: wrong file, short file, abort, or a file
/// too long to address.
class DataGroupReaderException : public DataGroupException {
  public:
    using DataGroupException::DataGroupException;
};

/// Progress listeners, called in registration order with one value.
class Events {
  public:
    using Listener = std::function<void(int)>;
    using Id = std::size_t;

    Id registerListener(Listener listener);
    /// Removes one registration; an unknown id is ignored.
    void unregisterListener(Id id);
    void log(int value) const;

  private:
    std::vector<std::pair<Id, Listener>> listeners_;
    Id nextId_ = 1;
};

/// Trace source "DataGroupReader". The derived reader addresses the file.
class DataGroupReader : public TraceLogger {
  public:
    static constexpr std::size_t DEFAULT_CHUNK = 224;

    /// `maxSize` is the largest READ BINARY, 1 to 255 bytes.
    explicit DataGroupReader(Iso7816& iso7816, std::size_t maxSize = DEFAULT_CHUNK);
    ~DataGroupReader() override = default;

    /// Reads the file named by `dg` in any identifier form; the returned file
    /// has header, body and tag set.
    DataGroupFile readDG(const std::string& dg);

    std::size_t offset() const { return offset_; }
    /// Writing the offset reports progress to `processed`.
    void setOffset(std::size_t offset);

    /// Asks a running read to stop before its next chunk (any thread).
    void stop() { stop_.store(true); }
    bool stopRequested() const { return stop_.load(); }

    Events& processed() { return processed_; }
    /// The largest READ BINARY asked for. It shrinks for the rest of the
    /// session when the chip refuses a length (67 00, 6C xx, a wrong-length
    /// answer); under secure messaging a chunk also stays within what a
    /// protected answer can carry.
    std::size_t maxSize() const { return maxSize_; }
    /// Lets answers up to `maxAnswer` bytes (an extended Le) carry the data:
    /// for chips and readers that both take extended length.
    void useExtendedLength(std::size_t maxAnswer);

  protected:
    /// Makes the file current and sets the offset of the header read.
    virtual void selectFile(const std::string& dg) = 0;
    /// Sets the offset without reporting progress.
    void setOffsetSilently(std::size_t offset) { offset_ = offset; }

    Iso7816& iso7816_;

  private:
    void readHeader(const std::string& dg);
    void readBody();
    [[noreturn]] void failShort(std::size_t read) const;
    /// The largest chunk now: the chunk size, bounded by what one answer carries.
    std::size_t chunkLimit() const;
    /// One chunk at the offset, `ask` bytes at most; on a length the chip
    /// refuses, once more with a smaller one, which is kept.
    Bytes readChunk(std::size_t ask);
    Bytes readAt(std::size_t offset, std::size_t ask);

    std::size_t maxSize_;
    // The largest answer (response data) the link carries: 256 in short APDUs.
    std::size_t answerLimit_ = 256;
    DataGroupFile file_;
    std::size_t bodySize_ = 0;
    std::size_t offset_ = 0;
    Events processed_;
    std::atomic<bool> stop_{false};
};

/// "FS": SELECT by file identifier, reads from offset 0.
class FSDataGroupReader : public DataGroupReader {
  public:
    using DataGroupReader::DataGroupReader;

  protected:
    void selectFile(const std::string& dg) override;
};

/// "SFI": the header read carries the short file identifier in P1.
class SFIDataGroupReader : public DataGroupReader {
  public:
    using DataGroupReader::DataGroupReader;

  protected:
    void selectFile(const std::string& dg) override;
};

/// Makes readers by kind: "FS" (the default) or "SFI".
class DataGroupReaderFactory : public Singleton<DataGroupReaderFactory> {
  public:
    std::unique_ptr<DataGroupReader> create(Iso7816& iso7816,
                                            const std::string& reader = "FS") const;

  private:
    friend class Singleton<DataGroupReaderFactory>;
    DataGroupReaderFactory() = default;
    void initialise() {}
};

}  // namespace kaveli::lds
