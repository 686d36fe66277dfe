/*
 * Reads names and validity dates out of the certificate embedded in a CMS SignedData by walking
 * the decoded DER tree by position. getData() works on the tree decoded at construction, so it
 * does not depend on parse(), which only builds the nested copy in flat. Each structural step is
 * checked before the next index is used, and a tree that is too short ends in DerException.
 */
#include "security/DataGroupSecurity.h"

#include <algorithm>
#include <map>

namespace kaveli::security {

namespace {

using lds::DerException;
using lds::DerTagClass;
using lds::DerValue;

// Overwrites in place, so a repeated attribute keeps its first position with its last value: CN=a,
// O=b, CN=c gives CN=c, O=b.
void setField(DataGroupSecurity::Fields& fields, const std::string& key, const std::string& value) {
    for (auto& [k, v] : fields) {
        if (k == key) {
            v = value;
            return;
        }
    }
    fields.emplace_back(key, value);
}

// Name ::= SEQUENCE OF RelativeDistinguishedName (SET OF AttributeTypeAndValue);
// the first attribute of each RDN counts.
void readName(const DerValue& name, bool withUnit, DataGroupSecurity::Fields& out) {
    static const std::map<std::string, std::string> names{
        {"2.5.4.6", "C"}, {"2.5.4.10", "O"}, {"2.5.4.5", "serialNumber"}, {"2.5.4.3", "CN"}};
    for (const auto& rdn : name.elements()) {
        if (!rdn.isConstructed() || rdn.elements().empty()) continue;
        const auto& attribute = rdn.elements().front();
        if (!attribute.isConstructed() || attribute.elements().size() < 2) continue;
        const std::string& type = attribute.elements()[0].oid();
        auto it = names.find(type);
        std::string key =
            it != names.end() ? it->second : (withUnit && type == "2.5.4.11" ? "OU" : "");
        if (key.empty()) continue;
        const auto& value = attribute.elements()[1];
        // Values that are not text are kept through describe(), so the attribute still appears in
        // the summary.
        setField(out, key, value.isText() ? value.text() : value.describe());
    }
}

// UTCTime YYMMDDHHMMSSZ or GeneralizedTime YYYYMMDDHHMMSSZ as a date-time.
// The digits come from the card: anything else is the decoder's error.
std::string dateTime(const DerValue& time) {
    std::string t = time.text();
    // Universal tag 23 is UTCTime, whose year has two digits; other times are read with a
    // four-digit year.
    const bool utcTime = time.tag().number == 23;
    const std::size_t digits = utcTime ? 12 : 14;
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (t.size() < digits || !std::all_of(t.begin(), t.begin() + digits, isDigit))
        throw DerException("Unexpected certificate time: " + time.text());
    // Two-digit years below 50 belong to 20xx, the rest to 19xx: 491231235959Z becomes 2049-12-31
    // 23:59:59 and 500101000000Z becomes 1950-01-01 00:00:00. With the century in front, both
    // forms share the same offsets below.
    if (utcTime) t = ((t[0] - '0') * 10 + (t[1] - '0') < 50 ? "20" : "19") + t;
    return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + " " + t.substr(8, 2) +
           ":" + t.substr(10, 2) + ":" + t.substr(12, 2);
}

bool isContextTag(const DerValue& value, std::uint32_t number) {
    return value.encodedTag().tagClass == DerTagClass::ContextSpecific &&
           value.encodedTag().number == number;
}

}  // namespace

DataGroupSecurity::DataGroupSecurity(ByteSpan signedData)
    : lds::DataGroupParser(Data{lds::decodeDer(signedData)}) {}

void DataGroupSecurity::parse() {
    const auto* decoded = std::get_if<DerValue>(&data);
    flat.reset();
    if (decoded) flat = nest(*decoded);
}

void DataGroupSecurity::getData() {
    // Cleared up front so that a repeated call does not mix two results. If a later step throws,
    // the fields filled before it stay filled.
    Issuer.clear();
    Validity.clear();
    Subject.clear();
    const auto* contentInfo = std::get_if<DerValue>(&data);
    if (contentInfo == nullptr || contentInfo->elements().size() < 2)
        throw DerException("No signed data");
    // ContentInfo { contentType, [0] SignedData }; SignedData's [0] certificates
    // decodes to its first certificate.
    const DerValue& signedData = contentInfo->elements()[1];
    const DerValue* certificate = nullptr;
    for (const auto& field : signedData.elements()) {
        if (isContextTag(field, 0)) {
            certificate = &field;
            break;
        }
    }
    if (certificate == nullptr) throw DerException("The signed data carries no certificate");
    // TBSCertificate { [0] version OPTIONAL, serial, signature, issuer, validity, subject, ... }
    if (certificate->elements().empty()) throw DerException("Truncated certificate");
    const auto& tbs = certificate->elements().front().elements();
    // The version is optional and shifts what follows. With it, i is 1 and issuer, validity and
    // subject stand at 3, 4 and 5; without it they stand at 2, 3 and 4. Requiring i + 5 elements
    // covers the subject in both cases.
    std::size_t i = !tbs.empty() && isContextTag(tbs[0], 0) ? 1 : 0;
    if (tbs.size() < i + 5) throw DerException("Truncated certificate");
    readName(tbs[i + 2], false, Issuer);
    const auto& validity = tbs[i + 3].elements();
    if (validity.size() != 2) throw DerException("Malformed certificate validity");
    Validity = {{"Not_Before", dateTime(validity[0])}, {"Not_After", dateTime(validity[1])}};
    readName(tbs[i + 4], true, Subject);
}

}  // namespace kaveli::security
