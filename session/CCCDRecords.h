#pragma once
// The records that hold the result of reading one CCCD, and their JSON form.
// Field names are the JSON member names clients see; every field starts empty (null).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lds/Der.h"
#include "session/Evidence.h"

namespace kaveli::session {

/// Passive Authentication outcome per data group, in the order the groups were
/// read: true (hash matches), false (differs), no value (no hash in the SOD).
using DGIntegrityMap = std::vector<std::pair<std::string, std::optional<bool>>>;

/// Outcome of the security checks.
struct CCCDSecurity {
    std::optional<bool> ChipAuthentication;
    std::optional<DGIntegrityMap> VerifyDGIntegrity;
    std::optional<std::string> sod;  // EF.SOD in Base64
    /// Whether the Document Signer chains to a trusted CSCA. Only a reader
    /// with a trust store decides it (trustChecked); without one the member
    /// is not written at all, so answers stay as they were.
    bool trustChecked = false;
    std::optional<bool> PassiveAuthentication;
    /// Why the chain failed (not written to JSON; for the service log).
    std::string passiveAuthenticationReason;
    /// Whether the chip signed a verifier's challenge with its DG15 key:
    /// written only once a read with a challenge decided it
    /// (activeAuthenticationChecked); null when the card has no DG15.
    bool activeAuthenticationChecked = false;
    std::optional<bool> ActiveAuthentication;

    nlohmann::ordered_json toJson() const;
};

/// Facts about the chip.
struct CCCDChipInfor {
    std::optional<bool> PACEResult;
    std::optional<std::string> UnicodeVersion;
    std::optional<std::string> LDSVersion;
    std::optional<std::vector<std::string>> DGAvailable;
    std::optional<std::string> Features;

    nlohmann::ordered_json toJson() const;
};

/// Personal data of DG13 and the face image of DG2.
struct CCCCDPersonalInfor {
    std::optional<std::string> IdNumber;
    std::optional<std::string> FullName;
    std::optional<std::string> DateOfBirth;
    std::optional<std::string> Sex;
    std::optional<std::string> Nationality;
    std::optional<std::string> Ethnic;
    std::optional<std::string> Religion;
    std::optional<std::string> PlaceOfBirth;
    std::optional<std::string> PermanentAddress;
    std::optional<std::string> IdentificationTraits;
    std::optional<std::string> DateOfIssuance;
    std::optional<std::string> DateOfExpiry;
    std::optional<std::string> Father;
    std::optional<std::string> Mother;
    std::optional<std::string> Spouse;
    std::optional<std::string> OldIDNumber;
    std::optional<std::string> ChipID;
    std::optional<std::string> FaceImage;  // Base64

    /// Fills the personal fields from DG13 field records (each its components
    /// in order, field number first), as DataGroupBody::parse gives them.
    void getData(const std::vector<std::vector<lds::DerValue>>& records);

    nlohmann::ordered_json toJson() const;
};

/// The whole result of one card.
struct CCCDFullInfor {
    CCCDSecurity cccdSecurity;
    CCCDChipInfor cccdChipInfor;
    CCCCDPersonalInfor cccdPersonalInfor;
    /// The read's evidence once a read completed (not part of the JSON form).
    std::optional<Evidence> evidence;

    nlohmann::ordered_json toJson() const;
};

}  // namespace kaveli::session
