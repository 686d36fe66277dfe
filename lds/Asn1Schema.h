#pragma once
// ASN.1 types of the LDS Security Object (ICAO Doc 9303 Part 10) and of a
// subject public key (RFC 5280), decoded strictly from DER, and the table of
// the digest and signature algorithms the library knows.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lds/Der.h"
#include "transport/Bytes.h"
#include "transport/CardException.h"

namespace kaveli::lds {

/// An object identifier that the algorithm table does not know.
class OIDException : public CardException {
  public:
    using CardException::CardException;
};

/// AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY OPTIONAL }
struct AlgorithmIdentifier {
    std::string algorithm;               // dotted text
    std::optional<DerValue> parameters;  // NULL for the digests, absent, or the key's parameters
};
using DigestAlgorithmIdentifier = AlgorithmIdentifier;

/// DataGroupHash ::= SEQUENCE { dataGroupNumber INTEGER, dataGroupHashValue OCTET STRING }
struct DataGroupHash {
    DerInteger dataGroupNumber;
    Bytes dataGroupHashValue;
};

/// LDSVersionInfo ::= SEQUENCE { ldsVersion PrintableString, unicodeVersion PrintableString }
struct LDSVersionInfo {
    std::string ldsVersion;      // e.g. "0108"
    std::string unicodeVersion;  // e.g. "040000"
};

/// LDSSecurityObject ::= SEQUENCE { version INTEGER, hashAlgorithm
/// DigestAlgorithmIdentifier, dataGroupHashValues SEQUENCE OF DataGroupHash,
/// ldsVersionInfo LDSVersionInfo OPTIONAL } -- the last present exactly in V1 (LDS 1.8)
struct LDSSecurityObject {
    DerInteger version;
    DigestAlgorithmIdentifier hashAlgorithm;
    std::vector<DataGroupHash> dataGroupHashValues;
    std::optional<LDSVersionInfo> ldsVersionInfo;

    /// Decodes the first DER value of `der`; bytes after it are ignored. A
    /// structure of another shape, or bad DER, is a DerException.
    static LDSSecurityObject decode(ByteSpan der);
};

/// SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier, subjectPublicKey BIT STRING }
struct SubjectPublicKeyInfo {
    AlgorithmIdentifier algorithm;
    Bytes subjectPublicKey;  // the BIT STRING content, without its unused-bits byte

    /// As LDSSecurityObject::decode.
    static SubjectPublicKeyInfo decode(ByteSpan der);
};

/// LDSSecurityObjectVersion named value.
inline constexpr std::int64_t LDS_SECURITY_OBJECT_V0 = 0;
inline constexpr std::int64_t LDS_SECURITY_OBJECT_V1 = 1;
/// Upper bound of DataGroupHashValues.
inline constexpr std::size_t ub_DataGroups = 16;

inline const std::string id_icao = "2.23.136";
inline const std::string id_icao_mrtd = "2.23.136.1";
inline const std::string id_icao_mrtdsecurity = "2.23.136.1.1";
inline const std::string id_icao_ldsSecurityObject = "2.23.136.1.1.1";

/// Algorithm names by dotted object identifier ("1.3.14.3.2.26" -> "sha1", ...).
const std::map<std::string, std::string>& OID();
/// The exact inverse of OID(): dotted object identifier by algorithm name.
const std::map<std::string, std::string>& OIDrevert();
/// The name of `oid` in OID(); OIDException "No such algorithm for OID " + oid when absent.
const std::string& algorithmName(const std::string& oid);

}  // namespace kaveli::lds
