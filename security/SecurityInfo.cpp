/*
 * Sorts one SecurityInfo by its protocol identifier into the record type that fits it. The
 * constructor splits the element list into identifier, required and optional data; getInstance
 * then runs the identifier through the check functions and fills the matching record, adding
 * readable names from the tables where the record has room for them. Elements that do not convert
 * and identifiers that match no check give a console line and no value, whereas a list that is too
 * short already throws in the constructor.
 */
#include "security/SecurityInfo.h"

#include <algorithm>
#include <iostream>
#include <map>

namespace kaveli::security {

using lds::DerValue;

// Filled during static initialization from identifier strings that are themselves built then. The
// header defines those strings earlier in this translation unit, so they exist by now; a static
// initializer in another source file cannot count on this list being filled yet.
const std::vector<std::string> ALLOWED_REQUIRED_IDENTIFIERS{
    ID_PACE_DH_GM_3DES_CBC_CBC,        ID_PACE_DH_GM_AES_CBC_CMAC_128,
    ID_PACE_DH_GM_AES_CBC_CMAC_192,    ID_PACE_DH_GM_AES_CBC_CMAC_256,
    ID_PACE_DH_IM_3DES_CBC_CBC,        ID_PACE_DH_IM_AES_CBC_CMAC_128,
    ID_PACE_DH_IM_AES_CBC_CMAC_192,    ID_PACE_DH_IM_AES_CBC_CMAC_256,
    ID_PACE_ECDH_GM_3DES_CBC_CBC,      ID_PACE_ECDH_GM_AES_CBC_CMAC_128,
    ID_PACE_ECDH_GM_AES_CBC_CMAC_192,  ID_PACE_ECDH_GM_AES_CBC_CMAC_256,
    ID_PACE_ECDH_IM_3DES_CBC_CBC,      ID_PACE_ECDH_IM_AES_CBC_CMAC_128,
    ID_PACE_ECDH_IM_AES_CBC_CMAC_192,  ID_PACE_ECDH_IM_AES_CBC_CMAC_256,
    ID_PACE_ECDH_CAM_AES_CBC_CMAC_128, ID_PACE_ECDH_CAM_AES_CBC_CMAC_192,
    ID_PACE_ECDH_CAM_AES_CBC_CMAC_256,
};

namespace {

bool contains(const std::vector<std::string>& list, const std::string& oid) {
    return std::find(list.begin(), list.end(), oid) != list.end();
}

// These are the prefixes of the full PACE identifiers, without the cipher arc. Being a local
// static, the list is built on the first call.
const std::vector<std::string>& paceDomainParameterIdentifiers() {
    static const std::vector<std::string> ids{ID_PACE_DH_GM, ID_PACE_ECDH_GM, ID_PACE_DH_IM,
                                              ID_PACE_ECDH_IM, ID_PACE_ECDH_CAM};
    return ids;
}

const std::vector<std::string>& chipAuthenticationIdentifiers() {
    static const std::vector<std::string> ids{
        ID_CA_DH_3DES_CBC_CBC,       ID_CA_DH_AES_CBC_CMAC_128,  ID_CA_DH_AES_CBC_CMAC_192,
        ID_CA_DH_AES_CBC_CMAC_256,   ID_CA_ECDH_3DES_CBC_CBC,    ID_CA_ECDH_AES_CBC_CMAC_128,
        ID_CA_ECDH_AES_CBC_CMAC_192, ID_CA_ECDH_AES_CBC_CMAC_256};
    return ids;
}

// Falling back to the identifier itself means that a table entry left out shows up as dotted
// digits, not as an error.
std::string lookup(const std::map<std::string, std::string>& names, const std::string& oid) {
    const auto it = names.find(oid);
    return it == names.end() ? oid : it->second;
}

// Called from the constructor's initializer list, so the length check runs before anything indexes
// the elements. The result is a copy and does not depend on the vector afterwards.
DerValue second(const std::vector<DerValue>& sequence) {
    if (sequence.size() < 2) {
        throw SecurityInfoException("A SecurityInfo needs at least two elements, got " +
                                    std::to_string(sequence.size()));
    }
    return sequence[1];
}

}  // namespace

// Members are initialized in the order the class declares them, not in the order written here.
// sequence must stay declared before requiredData, or second() would read a vector that does not
// exist yet.
SecurityInfo::SecurityInfo(std::vector<DerValue> elements)
    : sequence(std::move(elements)), requiredData(second(sequence)) {
    const DerValue& protocol = sequence[0];
    // A first element that is not an identifier cannot match any protocol; its
    // readable form still lets the "unsupported" line say what came.
    oid = protocol.isObjectIdentifier() ? protocol.oid() : protocol.describe();
    // With four or more elements the optional data stays empty, and the extra elements remain
    // reachable through sequence alone.
    if (sequence.size() == 3) optionalData = sequence[2];
}

// Whole strings are compared, so a full identifier such as 0.4.0.127.0.7.2.2.4.2.2 (ECDH-GM with
// AES-128) passes here, while its prefix 0.4.0.127.0.7.2.2.4.2 passes
// PACEDomainParameterInfo_check instead.
bool SecurityInfo::PACEInfo_check(const std::string& oid) {
    return contains(ALLOWED_REQUIRED_IDENTIFIERS, oid);
}
bool SecurityInfo::PACEDomainParameterInfo_check(const std::string& oid) {
    return contains(paceDomainParameterIdentifiers(), oid);
}
// Matches the bare identifier only; the RSA and ECDSA identifiers below it have names in the table
// but are not accepted here.
bool SecurityInfo::TerminalAuthenticationInfo_check(const std::string& oid) {
    return oid == ID_TA;
}
bool SecurityInfo::ChipAuthenticationInfo_check(const std::string& oid) {
    return contains(chipAuthenticationIdentifiers(), oid);
}
bool SecurityInfo::ChipAuthenticationPublicKeyInfo_check(const std::string& oid) {
    return oid == ID_PK_DH || oid == ID_PK_ECDH;
}
bool SecurityInfo::ActiveAuthenticationInfo_check(const std::string& oid) {
    return oid == ID_AA;
}

// Has a name for each entry of ALLOWED_REQUIRED_IDENTIFIERS; a protocol added there needs a line
// here too, or its record shows the dotted form.
std::string SecurityInfo::PACEInfo_toProtocolOIDString(const std::string& oid) {
    static const std::map<std::string, std::string> names{
        {ID_PACE_DH_GM_3DES_CBC_CBC, "id-PACE-DH-GM-3DES-CBC-CBC"},
        {ID_PACE_DH_GM_AES_CBC_CMAC_128, "id-PACE-DH-GM-AES-CBC-CMAC-128"},
        {ID_PACE_DH_GM_AES_CBC_CMAC_192, "id-PACE-DH-GM-AES-CBC-CMAC-192"},
        {ID_PACE_DH_GM_AES_CBC_CMAC_256, "id-PACE-DH-GM-AES-CBC-CMAC-256"},
        {ID_PACE_ECDH_GM_3DES_CBC_CBC, "id-PACE-ECDH-GM-3DES-CBC-CBC"},
        {ID_PACE_ECDH_GM_AES_CBC_CMAC_128, "id-PACE-ECDH-GM-AES-CBC-CMAC-128"},
        {ID_PACE_ECDH_GM_AES_CBC_CMAC_192, "id-PACE-ECDH-GM-AES-CBC-CMAC-192"},
        {ID_PACE_ECDH_GM_AES_CBC_CMAC_256, "id-PACE-ECDH-GM-AES-CBC-CMAC-256"},
        {ID_PACE_DH_IM_3DES_CBC_CBC, "id-PACE-DH-IM-3DES-CBC-CBC"},
        {ID_PACE_DH_IM_AES_CBC_CMAC_128, "id-PACE-DH-IM-AES-CBC-CMAC-128"},
        {ID_PACE_DH_IM_AES_CBC_CMAC_192, "id-PACE-DH-IM-AES-CBC-CMAC-192"},
        {ID_PACE_DH_IM_AES_CBC_CMAC_256, "id-PACE-DH-IM-AES-CBC-CMAC-256"},
        {ID_PACE_ECDH_IM_3DES_CBC_CBC, "id-PACE-ECDH-IM-3DES-CBC-CBC"},
        {ID_PACE_ECDH_IM_AES_CBC_CMAC_128, "id-PACE-ECDH-IM-AES-CBC-CMAC-128"},
        {ID_PACE_ECDH_IM_AES_CBC_CMAC_192, "id-PACE-ECDH-IM-AES-CBC-CMAC-192"},
        {ID_PACE_ECDH_IM_AES_CBC_CMAC_256, "id-PACE-ECDH-IM-AES-CBC-CMAC-256"},
        {ID_PACE_ECDH_CAM_AES_CBC_CMAC_128, "id-PACE-ECDH-CAM-AES-CBC-CMAC-128"},
        {ID_PACE_ECDH_CAM_AES_CBC_CMAC_192, "id-PACE-ECDH-CAM-AES-CBC-CMAC-192"},
        {ID_PACE_ECDH_CAM_AES_CBC_CMAC_256, "id-PACE-ECDH-CAM-AES-CBC-CMAC-256"},
    };
    return lookup(names, oid);
}

std::string SecurityInfo::ChipAuthenticationInfo_toProtocolOIDString(const std::string& oid) {
    static const std::map<std::string, std::string> names{
        {ID_CA_DH_3DES_CBC_CBC, "id-CA-DH-3DES-CBC-CBC"},
        {ID_CA_DH_AES_CBC_CMAC_128, "id-CA-DH-AES-CBC-CMAC-128"},
        {ID_CA_DH_AES_CBC_CMAC_192, "id-CA-DH-AES-CBC-CMAC-192"},
        {ID_CA_DH_AES_CBC_CMAC_256, "id-CA-DH-AES-CBC-CMAC-256"},
        {ID_CA_ECDH_3DES_CBC_CBC, "id-CA-ECDH-3DES-CBC-CBC"},
        {ID_CA_ECDH_AES_CBC_CMAC_128, "id-CA-ECDH-AES-CBC-CMAC-128"},
        {ID_CA_ECDH_AES_CBC_CMAC_192, "id-CA-ECDH-AES-CBC-CMAC-192"},
        {ID_CA_ECDH_AES_CBC_CMAC_256, "id-CA-ECDH-AES-CBC-CMAC-256"},
    };
    return lookup(names, oid);
}

std::string SecurityInfo::TerminalAuthenticationInfo_toProtocolOIDString(const std::string& oid) {
    static const std::map<std::string, std::string> names{
        {ID_TA, "id-TA"},
        {ID_TA_RSA, "id-TA-RSA"},
        {ID_TA_RSA_V1_5_SHA_1, "id-TA-RSA-v1-5-SHA-1"},
        {ID_TA_RSA_V1_5_SHA_256, "id-TA-RSA-v1-5-SHA-256"},
        {ID_TA_RSA_PSS_SHA_1, "id-TA-RSA-PSS-SHA-1"},
        {ID_TA_RSA_PSS_SHA_256, "id-TA-RSA-PSS-SHA-256"},
        {ID_TA_ECDSA, "id-TA-ECDSA"},
        {ID_TA_ECDSA_SHA_1, "id-TA-ECDSA-SHA-1"},
        {ID_TA_ECDSA_SHA_224, "id-TA-ECDSA-SHA-224"},
        {ID_TA_ECDSA_SHA_256, "id-TA-ECDSA-SHA-256"},
    };
    return lookup(names, oid);
}

// 13 gives "BrainpoolP256r1", while 5 is not in the table and gives "5". "None" needs an empty
// optional; getInstance passes a plain number, so its -1 for an absent element becomes "-1".
std::string SecurityInfo::PACEInfo_toStandardizedParamIdString(
    std::optional<std::int64_t> parameterId) {
    if (!parameterId) return "None";
    static const std::map<std::int64_t, std::string> names{
        {0, "1024-bit MODP Group with 160-bit Prime Order Subgroup"},
        {1, "2048-bit MODP Group with 224-bit Prime Order Subgroup"},
        {2, "2048-bit MODP Group with 256-bit Prime Order Subgroup"},
        {8, "NIST P-192 (secp192r1)"},
        {9, "BrainpoolP192r1"},
        {10, "NIST P-224 (secp224r1)"},
        {11, "BrainpoolP224r1"},
        {12, "NIST P-256 (secp256r1)"},
        {13, "BrainpoolP256r1"},
        {14, "BrainpoolP320r1"},
        {15, "NIST P-384 (secp384r1)"},
        {16, "BrainpoolP384r1"},
        {17, "BrainpoolP512r1"},
        {18, "NIST P-521 (secp521r1)"},
    };
    const auto it = names.find(*parameterId);
    return it == names.end() ? std::to_string(*parameterId) : it->second;
}

// The identifier sets of the checks do not overlap, so at most one branch applies and their order
// does not affect the result. A new check has to keep them disjoint or be placed with care.
std::optional<SecurityInfoRecord> SecurityInfo::getInstance() const {
    try {
        if (ActiveAuthenticationInfo_check(oid)) {
            return ActiveAuthenticationInfo{oid, requiredData.toInt64(), optionalData};
        }
        if (ChipAuthenticationPublicKeyInfo_check(oid)) {
            // The key is stored undecoded, so a malformed one is not noticed here but when
            // chipStaticKey takes it apart.
            return ChipAuthenticationPublicKeyInfo{oid, requiredData, optionalData};
        }
        if (ChipAuthenticationInfo_check(oid)) {
            // keyId also stays a raw element; chooseChipAuthentication later treats one that is
            // not an INTEGER as absent.
            return ChipAuthenticationInfo{oid, requiredData.toInt64(), optionalData,
                                          ChipAuthenticationInfo_toProtocolOIDString(oid)};
        }
        if (TerminalAuthenticationInfo_check(oid)) {
            return TerminalAuthenticationInfo{oid, requiredData.toInt64(), optionalData,
                                              TerminalAuthenticationInfo_toProtocolOIDString(oid)};
        }
        if (PACEInfo_check(oid)) {
            // Protocol selection reads a negative value as "no identifier named". An optional
            // element that makes toInt64 throw discards the whole record instead of falling back
            // to -1.
            const std::int64_t parameterId = optionalData ? optionalData->toInt64() : -1;
            return PACEInfo{oid, requiredData.toInt64(), parameterId,
                            PACEInfo_toProtocolOIDString(oid),
                            PACEInfo_toStandardizedParamIdString(parameterId)};
        }
        if (PACEDomainParameterInfo_check(oid)) {
            return PACEDomainParameterInfo{oid, requiredData, optionalData};
        }
    } catch (const std::exception&) {
        // The text says that the input stream is not in the correct format. It covers any standard
        // exception from the branches above, so the caller sees an empty result in place of an
        // error.
        std::cout << "Luồng đầu vào không đúng định dạng" << std::endl;
        return std::nullopt;
    }
    // Reached only when no check accepted the identifier; the text says that the SecurityInfo is
    // not supported.
    std::cout << "SecurityInfo không được hỗ trợ, oid = " << ' ' << oid << std::endl;
    return std::nullopt;
}

}  // namespace kaveli::security
