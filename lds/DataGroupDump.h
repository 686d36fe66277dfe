#pragma once
// Writes a card's LDS files to a directory, one file each, named by a column
// of the identifier table.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lds/DataGroup.h"
#include "transport/Bytes.h"

namespace kaveli::lds {

class DataGroupDump {
  public:
    /// Throws DataGroupException "<path> is not a valid directory" when
    /// `path` is not an existing directory.
    explicit DataGroupDump(const std::string& path, std::string ext = "");

    /// Writes every data group with dumpDG.
    template <class Range>
    void dump(const Range& dataGroups, std::string_view format = "FID") const {
        for (const auto& dg : dataGroups) {
            if (dg) dumpDG(*dg, format);
        }
    }
    /// Writes the file bytes under to(format, tag) plus the extension,
    /// replacing an existing file. Write failures throw std::filesystem::filesystem_error.
    void dumpDG(const DataGroupFile& dg, std::string_view format = "FID") const;
    /// Writes `data` under the plain file name `name` (no extension added);
    /// nothing happens for empty data. A name with a path in it is refused.
    void dumpData(ByteSpan data, const std::string& name) const;

    /// Writes the status file of the dump reader (DUMP_STATUS_FILE): the
    /// status word of each file by its name.
    void dumpStatuses(const std::vector<std::pair<std::string, std::uint16_t>>& statuses) const;

    const std::string& directory() const { return directory_; }
    const std::string& extension() const { return ext_; }

  private:
    void write(const std::string& name, ByteSpan data) const;

    std::string directory_;
    std::string ext_;
};

}  // namespace kaveli::lds
