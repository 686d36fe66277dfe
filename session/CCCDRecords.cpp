/*
 * Fills the personal record from decoded DG13 fields and turns all the result records into JSON.
 * getData looks up each field number and stores the text in the matching member, leaving the
 * others without a value. The toJson methods then write the members in a fixed order, whatever
 * order the card used, and CCCDFullInfor nests the three partial objects. A member without a value
 * becomes null, except two security results that are left out until their check was made.
 */
#include "session/CCCDRecords.h"

namespace kaveli::session {

namespace {

// Keeps the key in the answer when there is no value: clients see null, not a missing member.
template <typename T>
nlohmann::ordered_json orNull(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Every field of a DG13 single-value record, by field number.
std::optional<std::string>* singleValueField(CCCCDPersonalInfor& p, std::int64_t number) {
    // 13 and 14 are absent on purpose: they hold nested names, and getData handles them after this
    // returns nullptr.
    switch (number) {
        case 1:
            return &p.IdNumber;
        case 2:
            return &p.FullName;
        case 3:
            return &p.DateOfBirth;
        case 4:
            return &p.Sex;
        case 5:
            return &p.Nationality;
        case 6:
            return &p.Ethnic;
        case 7:
            return &p.Religion;
        case 8:
            return &p.PlaceOfBirth;
        case 9:
            return &p.PermanentAddress;
        case 10:
            return &p.IdentificationTraits;
        case 11:
            return &p.DateOfIssuance;
        case 12:
            return &p.DateOfExpiry;
        case 15:
            return &p.OldIDNumber;
        case 16:
            return &p.ChipID;
        default:
            return nullptr;
    }
}

// Text of the first component of a constructed value (a parent's or spouse's name).
std::string firstComponentText(const lds::DerValue& value) {
    const auto& parts = value.elements();
    // front() on an empty list would be undefined; the exception ends in getData, which moves on
    // to the next record.
    if (parts.empty()) throw lds::DerException("Empty name record");
    return parts.front().textForm();
}

}  // namespace

nlohmann::ordered_json CCCDSecurity::toJson() const {
    nlohmann::ordered_json j;
    j["ChipAuthentication"] = orNull(ChipAuthentication);
    if (VerifyDGIntegrity) {
        // A map without entries is written as {}, which differs from the null for a check that has
        // no result.
        nlohmann::ordered_json map = nlohmann::ordered_json::object();
        for (const auto& [name, ok] : *VerifyDGIntegrity) map[name] = orNull(ok);
        j["VerifyDGIntegrity"] = std::move(map);
    } else {
        j["VerifyDGIntegrity"] = nullptr;
    }
    j["sod"] = orNull(sod);
    // The flag decides whether the key exists, the optional what it holds: a check made without an
    // outcome gives null.
    if (trustChecked) j["PassiveAuthentication"] = orNull(PassiveAuthentication);
    if (activeAuthenticationChecked) j["ActiveAuthentication"] = orNull(ActiveAuthentication);
    return j;
}

nlohmann::ordered_json CCCDChipInfor::toJson() const {
    nlohmann::ordered_json j;
    j["PACEResult"] = orNull(PACEResult);
    j["UnicodeVersion"] = orNull(UnicodeVersion);
    j["LDSVersion"] = orNull(LDSVersion);
    j["DGAvailable"] = orNull(DGAvailable);
    j["Features"] = orNull(Features);
    return j;
}

// Works record by record, so a bad one costs only its own fields. Members are not cleared first: a
// repeated single-value number overwrites the earlier text, while spouse names accumulate, even
// over several calls.
void CCCCDPersonalInfor::getData(const std::vector<std::vector<lds::DerValue>>& records) {
    for (const auto& record : records) {
        // Without a leading integer there is no field number to go by.
        if (record.empty() || !record[0].isInteger()) continue;
        std::int64_t number = 0;
        try {
            number = record[0].toInt64();
        } catch (const lds::DerException&) {
            continue;  // a field number beyond 64 bits is no field we know
        }
        try {
            if (auto* field = singleValueField(*this, number)) {
                // textForm() runs before the assignment, so a value that throws leaves the member
                // as it was. A record with a number but no value changes nothing.
                if (record.size() > 1) *field = record[1].textForm();
            } else if (number == 13) {
                // Father is stored before Mother is decoded, so a malformed second name does not
                // lose the first. A malformed first name skips both.
                if (record.size() > 1) Father = firstComponentText(record[1]);
                if (record.size() > 2) Mother = firstComponentText(record[2]);
            } else if (number == 14) {
                // Each component after the number is one spouse: names A and B give "A,B".
                for (std::size_t i = 1; i < record.size(); ++i) {
                    const std::string name = firstComponentText(record[i]);
                    // An empty text is replaced instead of extended, which avoids a leading comma.
                    if (!Spouse || Spouse->empty()) {
                        Spouse = name;
                    } else {
                        *Spouse += "," + name;
                    }
                }
            }
        } catch (const lds::DerException&) {
            // A value of the wrong shape: keep what this record already set, go on.
        }
    }
}

nlohmann::ordered_json CCCCDPersonalInfor::toJson() const {
    nlohmann::ordered_json j;
    j["IdNumber"] = orNull(IdNumber);
    j["FullName"] = orNull(FullName);
    j["DateOfBirth"] = orNull(DateOfBirth);
    j["Sex"] = orNull(Sex);
    j["Nationality"] = orNull(Nationality);
    j["Ethnic"] = orNull(Ethnic);
    j["Religion"] = orNull(Religion);
    j["PlaceOfBirth"] = orNull(PlaceOfBirth);
    j["PermanentAddress"] = orNull(PermanentAddress);
    j["IdentificationTraits"] = orNull(IdentificationTraits);
    j["DateOfIssuance"] = orNull(DateOfIssuance);
    j["DateOfExpiry"] = orNull(DateOfExpiry);
    j["Father"] = orNull(Father);
    j["Mother"] = orNull(Mother);
    j["Spouse"] = orNull(Spouse);
    j["OldIDNumber"] = orNull(OldIDNumber);
    j["ChipID"] = orNull(ChipID);
    j["FaceImage"] = orNull(FaceImage);
    return j;
}

// `evidence` is not written here, so a caller that needs it must take it from the record.
nlohmann::ordered_json CCCDFullInfor::toJson() const {
    nlohmann::ordered_json j;
    j["cccdSecurity"] = cccdSecurity.toJson();
    j["cccdChipInfor"] = cccdChipInfor.toJson();
    j["cccdPersonalInfor"] = cccdPersonalInfor.toJson();
    return j;
}

}  // namespace kaveli::session
