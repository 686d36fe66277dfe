#pragma once
// The evidence of one read: the chip's files exactly as read, the challenge
// a server chose with the chip's Active Authentication signature of it, and
// what the reading side says about the read (reader, time, protocols). Its
// JSON form is what a server checks away from the counter, with
// verifyEvidence or with code of its own (docs/evidence.md).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "transport/Bytes.h"
#include "transport/CardException.h"

namespace kaveli::session {

/// A text that is no evidence of this format (not JSON, a member missing or
/// of the wrong type, a file that is not one element of its own tag...).
class EvidenceException : public CardException {
  public:
    using CardException::CardException;
};

struct Evidence {
    /// The "format" member and the "version" this code writes and reads.
    static constexpr std::string_view FORMAT = "kaveli-evidence";
    static constexpr int VERSION = 1;
    /// The largest evidence text fromJson reads: every file of a card with
    /// room to spare (a face image is tens of kilobytes).
    static constexpr std::size_t MAX_TEXT_BYTES = std::size_t{4} * 1024 * 1024;

    /// A protocol the reading side ran: dotted identifier and name.
    struct Protocol {
        std::string oid;
        std::string name;
    };
    /// One LDS file: its name ("DG1") and its bytes from the tag on.
    struct File {
        std::string name;
        Bytes bytes;
    };
    /// Active Authentication on a verifier's challenge.
    struct ActiveAuthenticationRun {
        Bytes challenge;
        /// The chip's answer to INTERNAL AUTHENTICATE; none when the card has
        /// no DG15 (no Active Authentication key), so nothing was asked.
        std::optional<Bytes> signature;
    };

    /// When the read ended, UTC ("2025-05-01T09:30:12Z").
    std::string readAt;
    /// The PC/SC name of the reader.
    std::string reader;
    std::optional<Protocol> pace;
    std::optional<Protocol> chipAuthentication;
    Bytes cardAccess;
    Bytes com;
    Bytes sod;
    /// The data groups read, in reading order.
    std::vector<File> dataGroups;
    /// None: the read was not asked for a challenge.
    std::optional<ActiveAuthenticationRun> activeAuthentication;

    /// The bytes of the data group named `name`; null when not read.
    const Bytes* dataGroup(std::string_view name) const;

    nlohmann::ordered_json toJson() const;
    /// Reads the JSON form, or a getEvidence answer holding it under
    /// "evidence"; throws EvidenceException naming what is wrong.
    /// Every file must be exactly one BER-TLV element with its own tag
    /// (EF.COM 60, EF.SOD 77, DG1 61...), so that what is hashed is what is
    /// decoded.
    static Evidence fromJson(std::string_view text);
};

/// The "protocols" member: {"PACE": {"oid", "name"} or null,
/// "ChipAuthentication": the same}.
nlohmann::ordered_json protocolsJson(const std::optional<Evidence::Protocol>& pace,
                                     const std::optional<Evidence::Protocol>& chipAuthentication);

/// The 8-byte challenge of a 16-digit hex text (either case); none for any
/// other text.
std::optional<Bytes> parseChallenge(std::string_view hex);

/// A time as the evidence writes it: UTC, to the second, "Z" at the end.
std::string utcTimestamp(std::chrono::system_clock::time_point time);

}  // namespace kaveli::session
