/*
 * Maps decoded DER trees onto plain structs and holds the algorithm name tables. Both decode
 * functions first run decodeDer over the input, then test tags and component counts before they
 * read a component, so a structure of another shape ends in badShape and its DerException. The
 * name tables do not depend on that path: they are built on first use and then shared by all
 * callers.
 */
#include "lds/Asn1Schema.h"

namespace kaveli::lds {

namespace {

constexpr std::uint32_t kPrintableString = 19;

[[noreturn]] void badShape(const std::string& what) {
    throw DerException("DER value does not match " + what);
}

// The constructed bit counts as well as class and number, so an OCTET STRING in constructed form
// does not pass for a primitive one.
bool isUniversal(const DerValue& v, std::uint32_t number, bool constructed) {
    const DerTag& t = v.encodedTag();
    return t.tagClass == DerTagClass::Universal && t.number == number &&
           t.constructed == constructed;
}

// The result refers to the elements of `v`, so callers keep the decoded value in a local (`top`)
// while they use the parts.
const std::vector<DerValue>& sequence(const DerValue& v, const std::string& what) {
    if (!isUniversal(v, DerTag::SEQUENCE, true)) badShape(what + ": SEQUENCE expected");
    return v.elements();
}

AlgorithmIdentifier algorithmIdentifier(const DerValue& v) {
    const auto& parts = sequence(v, "AlgorithmIdentifier");
    if (parts.empty() || parts.size() > 2 ||
        !isUniversal(parts[0], DerTag::OBJECT_IDENTIFIER, false)) {
        badShape("AlgorithmIdentifier");
    }
    AlgorithmIdentifier id{parts[0].oid(), std::nullopt};
    // The parameters are ANY DEFINED BY the algorithm: NULL for the digests and
    // RSA, a curve for an EC key; they are kept as decoded.
    if (parts.size() == 2) id.parameters = parts[1];
    return id;
}

}  // namespace

LDSSecurityObject LDSSecurityObject::decode(ByteSpan der) {
    const DerValue top = decodeDer(der);
    const auto& parts = sequence(top, "LDSSecurityObject");
    // These bounds hold for either version and come first, because the version in parts[0] has to
    // be read before the exact count is known.
    if (parts.size() < 3 || parts.size() > 4 || !isUniversal(parts[0], DerTag::INTEGER, false)) {
        badShape("LDSSecurityObject");
    }
    LDSSecurityObject object;
    object.version = parts[0].integer();
    // V0 has three components; V1 (LDS 1.8) adds LDSVersionInfo, and only V1 does.
    const bool v1 = object.version.toDecimal() == std::to_string(LDS_SECURITY_OBJECT_V1);
    // After this check parts[3] exists whenever v1 is true. Four components with version 0, or
    // three with version 1, are refused.
    if (parts.size() != (v1 ? 4U : 3U)) badShape("LDSSecurityObject");
    if (v1) {
        const auto& info = sequence(parts[3], "LDSVersionInfo");
        if (info.size() != 2 || !isUniversal(info[0], kPrintableString, false) ||
            !isUniversal(info[1], kPrintableString, false)) {
            badShape("LDSVersionInfo");
        }
        object.ldsVersionInfo = LDSVersionInfo{info[0].text(), info[1].text()};
    }
    object.hashAlgorithm = algorithmIdentifier(parts[1]);
    // Entries keep their order in the file, and an empty list gives an empty vector.
    for (const auto& entry : sequence(parts[2], "DataGroupHashValues")) {
        const auto& hash = sequence(entry, "DataGroupHash");
        if (hash.size() != 2 || !isUniversal(hash[0], DerTag::INTEGER, false) ||
            !isUniversal(hash[1], DerTag::OCTET_STRING, false)) {
            badShape("DataGroupHash");
        }
        object.dataGroupHashValues.push_back({hash[0].integer(), hash[1].bytes()});
    }
    return object;
}

SubjectPublicKeyInfo SubjectPublicKeyInfo::decode(ByteSpan der) {
    const DerValue top = decodeDer(der);
    const auto& parts = sequence(top, "SubjectPublicKeyInfo");
    if (parts.size() != 2 || !isUniversal(parts[1], DerTag::BIT_STRING, false)) {
        badShape("SubjectPublicKeyInfo");
    }
    return {algorithmIdentifier(parts[0]), parts[1].bytes()};
}

const std::map<std::string, std::string>& OID() {
    static const std::map<std::string, std::string> table{
        {"1.3.14.3.2.26", "sha1"},
        {"2.16.840.1.101.3.4.2.4", "sha224"},
        {"2.16.840.1.101.3.4.2.1", "sha256"},
        {"2.16.840.1.101.3.4.2.2", "sha384"},
        {"2.16.840.1.101.3.4.2.3", "sha512"},
        {"1.2.840.113549.1.1.1", "RSA (PKCS #1 v1.5)"},
    };
    return table;
}

const std::map<std::string, std::string>& OIDrevert() {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> inverse;
        // emplace keeps the first entry for a name, so the names in OID() must stay distinct for
        // the two tables to be inverses.
        for (const auto& [oid, name] : OID()) inverse.emplace(name, oid);
        return inverse;
    }();
    return table;
}

// The returned reference points into the static table, so it outlives the call.
const std::string& algorithmName(const std::string& oid) {
    const auto it = OID().find(oid);
    if (it == OID().end()) throw OIDException("No such algorithm for OID " + oid);
    return it->second;
}

}  // namespace kaveli::lds
