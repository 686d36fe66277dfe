/*
 * Splits a machine-readable zone by its length into document number, birth date and expiry date,
 * verifies their check digits, and builds a two-line zone from separate field texts. checkMRZ()
 * picks the layout, fills the three field members and lets verify() compare them, so the accessors
 * stay empty until it has run. Building and checking share checkDigit(), so both sides use the
 * same digit arithmetic.
 */
#include "access/MRZ.h"

#include <array>

#include "access/SecretBytes.h"

namespace kaveli::access {

namespace {

// A to Z count 10 to 35 and the filler counts 0. Lower case has no value, so text has to be in
// upper case before a digit is computed.
std::optional<int> charValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    if (c == '<') return 0;
    return std::nullopt;
}

std::string stripFillers(const std::string& s) {
    // Fillers go at both ends but stay in the middle: <<12<4< becomes 12<4.
    const auto first = s.find_first_not_of('<');
    if (first == std::string::npos) return "";
    const auto last = s.find_last_not_of('<');
    return s.substr(first, last - first + 1);
}

// The comparison is on text, so a filler in the check position fails even where the computed digit
// is 0. An unusable character in the field gives false here, while digitText() throws on it.
bool matches(const std::string& field, const std::string& check) {
    const std::optional<int> digit = MRZ::checkDigit(field);
    return digit.has_value() && std::to_string(*digit) == check;
}

std::string digitText(const std::string& field) {
    const std::optional<int> digit = MRZ::checkDigit(field);
    // The field is not named: it is personal data.
    if (!digit) throw MRZException("Invalid character in an MRZ field");
    return std::to_string(*digit);
}

}  // namespace

MRZ::MRZ(std::string mrz) : mrz_(std::move(mrz)) {}

// The zone and its pieces in the fields are overwritten before the strings release their memory.
MRZ::~MRZ() {
    wipe(mrz_);
    for (std::optional<Field>* field : {&docNumber_, &dateOfBirth_, &dateOfExpiry_}) {
        if (*field) {
            wipe((*field)->first);
            wipe((*field)->second);
        }
    }
}

// The weights repeat from the left: AB2 gives 10*7 + 11*3 + 2*1 = 105, so the digit is 5. An empty
// field gives 0.
std::optional<int> MRZ::checkDigit(const std::string& field) {
    static constexpr std::array<int, 3> weights = {7, 3, 1};
    int sum = 0;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const std::optional<int> value = charValue(field[i]);
        if (!value) return std::nullopt;
        sum += *value * weights[i % 3];
    }
    return sum % 10;
}

bool MRZ::checkMRZ() {
    // The length alone chooses the layout; the throw leaves checked_ and the fields as they were.
    if (mrz_.size() == 60) {
        checked_ = checkTD1();
    } else if (mrz_.size() == 44) {
        checked_ = _checkDigitsTD2();
    } else {
        throw MRZException("The mrz length is invalid");
    }
    return *checked_;
}

bool MRZ::checkTD1() {
    const std::string line1 = mrz_.substr(0, 30);
    const std::string line2 = mrz_.substr(30, 30);
    if (line1[14] == '<') {
        // The number continues into the optional data and ends with its
        // check digit. With nothing but fillers there, the filler at
        // position 14 stays the check character and the check fails.
        const std::string rest = stripFillers(line1.substr(15, 15));
        if (rest.empty()) {
            docNumber_ = Field(line1.substr(5, 9), line1.substr(14, 1));
        } else {
            // ABC123456, a filler and then 7892 give the number ABC123456789 and the check digit
            // 2.
            docNumber_ = Field(line1.substr(5, 9) + rest.substr(0, rest.size() - 1),
                               rest.substr(rest.size() - 1));
        }
    } else {
        docNumber_ = Field(line1.substr(5, 9), line1.substr(14, 1));
    }
    dateOfBirth_ = Field(line2.substr(0, 6), line2.substr(6, 1));
    dateOfExpiry_ = Field(line2.substr(8, 6), line2.substr(14, 1));
    // 25 + 7 + 7 + 11 = 50 characters; positions 7 and 15 to 17 of the second line stay out.
    const std::string composite =
        line1.substr(5, 25) + line2.substr(0, 7) + line2.substr(8, 7) + line2.substr(18, 11);
    return verify(composite, line2.substr(29, 1));
}

bool MRZ::_checkDigitsTD2() {
    // The offsets count from the start of the second line. Positions 10 to 12 and 20 enter neither
    // a field nor the composite of 10 + 7 + 22 = 39 characters.
    docNumber_ = Field(mrz_.substr(0, 9), mrz_.substr(9, 1));
    dateOfBirth_ = Field(mrz_.substr(13, 6), mrz_.substr(19, 1));
    dateOfExpiry_ = Field(mrz_.substr(21, 6), mrz_.substr(27, 1));
    const std::string composite = mrz_.substr(0, 10) + mrz_.substr(13, 7) + mrz_.substr(21, 22);
    return verify(composite, mrz_.substr(43, 1));
}

// The three fields have to be filled first, since they are dereferenced unchecked.
bool MRZ::verify(const std::string& composite, const std::string& compositeCheck) const {
    return matches(docNumber_->first, docNumber_->second) &&
           matches(dateOfBirth_->first, dateOfBirth_->second) &&
           matches(dateOfExpiry_->first, dateOfExpiry_->second) &&
           matches(composite, compositeCheck);
}

std::string MRZ::_transformField(const std::string& field, std::size_t size) {
    // The length is tested before commas are dropped, so the padding count at the end cannot fall
    // below zero.
    if (field.size() > size) {
        // The field's text stays out of the message: it is personal data.
        throw MRZException("The filed length is incorrect: " + std::to_string(field.size()) +
                           " instead of " + std::to_string(size));
    }
    std::string out;
    for (char c : field) {
        if (c == ',') continue;
        if (c == ' ' || c == '.' || c == '-') c = '<';
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        out.push_back(c);
    }
    out.append(size - out.size(), '<');
    return out;
}

std::string MRZ::buildMRZ(const std::string& type, const std::string& issuer,
                          const std::string& name, const std::string& firstname,
                          const std::string& nat, const std::string& sex, const std::string& num,
                          const std::string& birth, const std::string& exp) {
    // 2 + 3 + 39 = 44 characters. Name and first name share 37 of them beside the two fillers in
    // between; longer names throw instead of being cut.
    const std::string line1 =
        _transformField(_transformField(type, 2) + _transformField(issuer, 3) +
                            _transformField(name + "<<" + firstname, 39),
                        44);
    const std::string nationality = _transformField(nat, 3);
    const std::string birthDate = _transformField(birth, 6);
    const std::string sexField = _transformField(sex, 1);
    const std::string expiry = _transformField(exp, 6);

    std::string number;
    std::string numberCheck;
    std::string optional;
    if (num.size() <= 9) {
        number = num + std::string(9 - num.size(), '<');
        numberCheck = digitText(number);
    } else {
        number = num.substr(0, 9);
        numberCheck = "<";
        optional = num.substr(9) + digitText(num.substr(9));
    }
    const std::string birthCheck = digitText(birthDate);
    const std::string expiryCheck = digitText(expiry);
    optional = _transformField(optional, 14);
    // Fourteen fillers sum to 0, so an absent optional field gets the digit 0.
    const std::string optionalCheck = digitText(optional);
    // These are the same 39 characters that _checkDigitsTD2() joins; a change to one needs the
    // other.
    const std::string composite = digitText(number + numberCheck + birthDate + birthCheck + expiry +
                                            expiryCheck + optional + optionalCheck);
    const std::string line2 = number + numberCheck + nationality + birthDate + birthCheck +
                              sexField + expiry + expiryCheck + optional + optionalCheck +
                              composite;
    // 88 characters; checkMRZ() accepts the last 44 of them, not the whole text.
    return line1 + line2;
}

}  // namespace kaveli::access
