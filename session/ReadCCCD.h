#pragma once
// The reading sequence of one CCCD: PACE, EF.COM, Chip Authentication when
// DG14 is listed, the listed data groups, Passive Authentication, the DG2
// face and the DG13 personal data, repeated with a new session on failure.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/DataGroupAccess.h"
#include "security/TrustStore.h"
#include "session/CCCDReader.h"
#include "session/CCCDRecords.h"
#include "session/ReadProgress.h"
#include "session/SessionOptions.h"
#include "transport/Bytes.h"
#include "transport/Reader.h"

namespace kaveli::session {

class EPassport;

/// The sleeper that really waits.
void sleepSeconds(double seconds);

/// Called once with the session of the attempt that completed and the record
/// it filled, before the session ends (to dump its files, check its signer,
/// take its face image). Its errors are not retried: they leave the sequence.
using SessionHook = std::function<void(EPassport& session, const CCCDFullInfor& record)>;

/// The whole sequence on a connected reader (see CCCDReader::readCCCD).
/// `sleep` defaults to sleepSeconds. Without a card number (`password`) PACE
/// runs with the MRZ. With `trust`, the Document Signer of EF.SOD is
/// chain-checked against it (CCCDSecurity::PassiveAuthentication).
/// `progress` hears each attempt's steps (a retried attempt starts again at
/// "pace") and the data group reads.
CCCDFullInfor readCCCDOn(Reader& reader, const std::optional<std::string>& mrzData,
                         const std::optional<std::string>& password,
                         DeviceChannel* comCmd = nullptr, int retry = 2, const Sleeper& sleep = {},
                         const SessionHook& completed = {},
                         const security::TrustStore* trust = nullptr,
                         const SessionOptions& options = {}, const ProgressListener& progress = {});

/// What recorded files cannot show again: the outcome of the live session's
/// PACE and Chip Authentication (no value when unknown).
struct LiveChecks {
    std::optional<bool> PACEResult;
    std::optional<bool> ChipAuthentication;
};

/// The sequence over recorded files: `dump` serves a dump directory in the
/// clear (lds::DumpReader, connected). As readCCCDOn (EF.COM, the listed data
/// groups, Passive Authentication, face, personal data, Features) without a
/// secure channel or Chip Authentication, whose outcomes are taken from
/// `live`; one attempt, no pauses.
CCCDFullInfor replayCCCDOn(Reader& dump, const LiveChecks& live, const SessionHook& completed = {});

/// Base64 with the standard alphabet and padding, without line breaks.
std::string toBase64(ByteSpan data);
/// The bytes of such a text; none when the text is not that form.
std::optional<Bytes> fromBase64(std::string_view text);

/// "PACE", then ",EAC" and ",AA" where they apply.
std::string features(const security::DataGroupAccess& cardAccess,
                     const std::vector<std::string>& dgAvailable);

}  // namespace kaveli::session
