#pragma once
// The reading sequence of one CCCD: PACE, EF.COM, Chip Authentication when
// DG14 is listed, the listed data groups, Passive Authentication, the DG2
// face and the DG13 personal data, repeated with a new session on failure.

#include <optional>
#include <string>
#include <vector>

#include "security/DataGroupAccess.h"
#include "session/CCCDReader.h"
#include "session/CCCDRecords.h"
#include "transport/Bytes.h"
#include "transport/Reader.h"

namespace kaveli::session {

/// The sleeper that really waits.
void sleepSeconds(double seconds);

/// The whole sequence on a connected reader (see CCCDReader::readCCCD).
/// `sleep` defaults to sleepSeconds.
CCCDFullInfor readCCCDOn(Reader& reader, const std::optional<std::string>& mrzData,
                         const std::optional<std::string>& password,
                         DeviceChannel* comCmd = nullptr, int retry = 2, const Sleeper& sleep = {});

/// Base64 with the standard alphabet and padding, without line breaks.
std::string toBase64(ByteSpan data);

/// "PACE", then ",EAC" and ",AA" where they apply.
std::string features(const security::DataGroupAccess& cardAccess,
                     const std::vector<std::string>& dgAvailable);

}  // namespace kaveli::session
