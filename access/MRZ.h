#pragma once
// The machine-readable zone of an ICAO Doc 9303 document: check digits of
// the TD1 (first two lines, 60 characters) and TD3 (second line, 44
// characters) forms, the three fields BAC derives its keys from, and the
// building of a TD3 zone. MRZ data is personal data: it is wiped on
// destruction and never put into a trace or an exception message.

#include <optional>
#include <string>
#include <utility>

#include "transport/CardException.h"

namespace kaveli::access {

/// Errors of the MRZ unit; what() is the message.
class MRZException : public CardException {
  public:
    using CardException::CardException;
};

class MRZ {
  public:
    /// (field text, check digit character).
    using Field = std::pair<std::string, std::string>;

    /// Nothing is checked at construction.
    explicit MRZ(std::string mrz);
    MRZ(const MRZ&) = default;
    MRZ& operator=(const MRZ&) = default;
    ~MRZ();

    /// Extracts the fields by the form (60 or 44 characters), verifies the
    /// four check digits in order and stores the answer in checked(). Any
    /// other length throws MRZException "The mrz length is invalid".
    bool checkMRZ();

    const std::optional<Field>& docNumber() const { return docNumber_; }
    const std::optional<Field>& dateOfBirth() const { return dateOfBirth_; }
    const std::optional<Field>& dateOfExpiry() const { return dateOfExpiry_; }
    /// The answer of the last check, empty before the first.
    std::optional<bool> checked() const { return checked_; }
    const std::string& getMrz() const { return mrz_; }
    const std::string& toString() const { return mrz_; }

    /// A TD3 zone of two 44-character lines, without a line break.
    static std::string buildMRZ(const std::string& type, const std::string& issuer,
                                const std::string& name, const std::string& firstname,
                                const std::string& nat, const std::string& sex,
                                const std::string& num, const std::string& birth,
                                const std::string& exp);
    /// Blanks, "." and "-" to "<", commas removed, upper case, padded with
    /// "<" to `size`; a field longer than `size` throws MRZException.
    static std::string _transformField(const std::string& field, std::size_t size);
    /// The check digit (weights 7, 3, 1) of a field; empty when a character
    /// has no value (only 0-9, A-Z and "<" have one).
    static std::optional<int> checkDigit(const std::string& field);

  private:
    bool checkTD1();
    bool _checkDigitsTD2();
    bool verify(const std::string& composite, const std::string& compositeCheck) const;

    std::string mrz_;
    std::optional<Field> docNumber_;
    std::optional<Field> dateOfBirth_;
    std::optional<Field> dateOfExpiry_;
    std::optional<bool> checked_;
};

}  // namespace kaveli::access
