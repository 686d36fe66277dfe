#pragma once
// SecurityInfos of EF.CardAccess (ICAO Doc 9303 Part 11, BSI TR-03110 Part 3):
// protocol object identifiers, their names, and the classification of one
// SecurityInfo { protocol, requiredData, optionalData OPTIONAL } into its record.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lds/Der.h"

namespace kaveli::security {

// ---- PACE (BSI TR-03110 Part 3, A.1.1)
inline const std::string ID_BSI = "0.4.0.127.0.7";
inline const std::string ID_PACE = ID_BSI + ".2.2.4";

inline const std::string ID_PACE_DH_GM = ID_PACE + ".1";
inline const std::string ID_PACE_DH_GM_3DES_CBC_CBC = ID_PACE_DH_GM + ".1";
inline const std::string ID_PACE_DH_GM_AES_CBC_CMAC_128 = ID_PACE_DH_GM + ".2";
inline const std::string ID_PACE_DH_GM_AES_CBC_CMAC_192 = ID_PACE_DH_GM + ".3";
inline const std::string ID_PACE_DH_GM_AES_CBC_CMAC_256 = ID_PACE_DH_GM + ".4";

inline const std::string ID_PACE_ECDH_GM = ID_PACE + ".2";
inline const std::string ID_PACE_ECDH_GM_3DES_CBC_CBC = ID_PACE_ECDH_GM + ".1";
inline const std::string ID_PACE_ECDH_GM_AES_CBC_CMAC_128 = ID_PACE_ECDH_GM + ".2";
inline const std::string ID_PACE_ECDH_GM_AES_CBC_CMAC_192 = ID_PACE_ECDH_GM + ".3";
inline const std::string ID_PACE_ECDH_GM_AES_CBC_CMAC_256 = ID_PACE_ECDH_GM + ".4";

inline const std::string ID_PACE_DH_IM = ID_PACE + ".3";
inline const std::string ID_PACE_DH_IM_3DES_CBC_CBC = ID_PACE_DH_IM + ".1";
inline const std::string ID_PACE_DH_IM_AES_CBC_CMAC_128 = ID_PACE_DH_IM + ".2";
inline const std::string ID_PACE_DH_IM_AES_CBC_CMAC_192 = ID_PACE_DH_IM + ".3";
inline const std::string ID_PACE_DH_IM_AES_CBC_CMAC_256 = ID_PACE_DH_IM + ".4";

inline const std::string ID_PACE_ECDH_IM = ID_PACE + ".4";
inline const std::string ID_PACE_ECDH_IM_3DES_CBC_CBC = ID_PACE_ECDH_IM + ".1";
inline const std::string ID_PACE_ECDH_IM_AES_CBC_CMAC_128 = ID_PACE_ECDH_IM + ".2";
inline const std::string ID_PACE_ECDH_IM_AES_CBC_CMAC_192 = ID_PACE_ECDH_IM + ".3";
inline const std::string ID_PACE_ECDH_IM_AES_CBC_CMAC_256 = ID_PACE_ECDH_IM + ".4";

inline const std::string ID_PACE_ECDH_CAM = ID_PACE + ".6";
inline const std::string ID_PACE_ECDH_CAM_AES_CBC_CMAC_128 = ID_PACE_ECDH_CAM + ".2";
inline const std::string ID_PACE_ECDH_CAM_AES_CBC_CMAC_192 = ID_PACE_ECDH_CAM + ".3";
inline const std::string ID_PACE_ECDH_CAM_AES_CBC_CMAC_256 = ID_PACE_ECDH_CAM + ".4";

// ---- Chip Authentication (BSI TR-03110 Part 3, A.1.1)
inline const std::string ID_PK_DH = ID_BSI + ".2.2.1.1";
inline const std::string ID_PK_ECDH = ID_BSI + ".2.2.1.2";
inline const std::string ID_CA_DH_3DES_CBC_CBC = ID_BSI + ".2.2.3.1.1";
inline const std::string ID_CA_DH_AES_CBC_CMAC_128 = ID_BSI + ".2.2.3.1.2";
inline const std::string ID_CA_DH_AES_CBC_CMAC_192 = ID_BSI + ".2.2.3.1.3";
inline const std::string ID_CA_DH_AES_CBC_CMAC_256 = ID_BSI + ".2.2.3.1.4";
inline const std::string ID_CA_ECDH_3DES_CBC_CBC = ID_BSI + ".2.2.3.2.1";
inline const std::string ID_CA_ECDH_AES_CBC_CMAC_128 = ID_BSI + ".2.2.3.2.2";
inline const std::string ID_CA_ECDH_AES_CBC_CMAC_192 = ID_BSI + ".2.2.3.2.3";
inline const std::string ID_CA_ECDH_AES_CBC_CMAC_256 = ID_BSI + ".2.2.3.2.4";

// ---- Terminal Authentication (BSI TR-03110 Part 3, A.1.1)
inline const std::string ID_TA = ID_BSI + ".2.2.2";
inline const std::string ID_TA_RSA = ID_TA + ".1";
inline const std::string ID_TA_RSA_V1_5_SHA_1 = ID_TA_RSA + ".1";
inline const std::string ID_TA_RSA_V1_5_SHA_256 = ID_TA_RSA + ".2";
inline const std::string ID_TA_RSA_PSS_SHA_1 = ID_TA_RSA + ".3";
inline const std::string ID_TA_RSA_PSS_SHA_256 = ID_TA_RSA + ".4";
inline const std::string ID_TA_ECDSA = ID_TA + ".2";
inline const std::string ID_TA_ECDSA_SHA_1 = ID_TA_ECDSA + ".1";
inline const std::string ID_TA_ECDSA_SHA_224 = ID_TA_ECDSA + ".2";
inline const std::string ID_TA_ECDSA_SHA_256 = ID_TA_ECDSA + ".3";

// ---- Active Authentication (ICAO Doc 9303 Part 11, 9.2)
inline const std::string ID_AA = "2.23.136.1.1.5";

/// The 19 PACE protocol identifiers: DH-GM, DH-IM, ECDH-GM, ECDH-IM (3DES,
/// AES-128, AES-192, AES-256 each), then ECDH-CAM (AES-128, -192, -256).
extern const std::vector<std::string> ALLOWED_REQUIRED_IDENTIFIERS;

/// PACEInfo: the PACE protocol the chip supports and its domain parameters.
struct PACEInfo {
    std::string oid;
    std::int64_t version = 0;
    std::int64_t parameterId = -1;  // -1 when the optional element is absent
    std::string protocol;
    std::string parameterId_string;
};

/// PACEDomainParameterInfo: explicit domain parameters for PACE.
struct PACEDomainParameterInfo {
    std::string oid;
    lds::DerValue domainParameters;  // an AlgorithmIdentifier, as decoded
    std::optional<lds::DerValue> parameterId;
};

/// TerminalAuthenticationInfo.
struct TerminalAuthenticationInfo {
    std::string oid;
    std::int64_t version = 0;
    std::optional<lds::DerValue> efCVCA;
    std::string protocol;
};

/// ChipAuthenticationInfo: the Chip Authentication protocol and its key.
struct ChipAuthenticationInfo {
    std::string oid;
    std::int64_t version = 0;
    std::optional<lds::DerValue> keyId;
    std::string protocol;
};

/// ChipAuthenticationPublicKeyInfo: the chip's static key for Chip Authentication.
struct ChipAuthenticationPublicKeyInfo {
    std::string oid;
    lds::DerValue publicKey;  // a SubjectPublicKeyInfo, as decoded
    std::optional<lds::DerValue> keyId;
};

/// ActiveAuthenticationInfo.
struct ActiveAuthenticationInfo {
    std::string oid;
    std::int64_t version = 0;
    std::optional<lds::DerValue> signatureAlgorithmOID;
};

/// One classified SecurityInfo.
using SecurityInfoRecord =
    std::variant<PACEInfo, PACEDomainParameterInfo, TerminalAuthenticationInfo,
                 ChipAuthenticationInfo, ChipAuthenticationPublicKeyInfo, ActiveAuthenticationInfo>;

/// Error of a SecurityInfo that cannot even be read (fewer than two elements).
class SecurityInfoException : public CardException {
  public:
    using CardException::CardException;
};

/// Classifier of one SecurityInfo, built from its element list.
class SecurityInfo {
  public:
    /// Throws SecurityInfoException when the list has fewer than two elements.
    explicit SecurityInfo(std::vector<lds::DerValue> elements);

    /// The record of this SecurityInfo, or no value when its protocol is not
    /// supported or its elements do not fit the record (a console line says which).
    std::optional<SecurityInfoRecord> getInstance() const;

    static bool PACEInfo_check(const std::string& oid);
    static bool PACEDomainParameterInfo_check(const std::string& oid);
    static bool TerminalAuthenticationInfo_check(const std::string& oid);
    static bool ChipAuthenticationInfo_check(const std::string& oid);
    static bool ChipAuthenticationPublicKeyInfo_check(const std::string& oid);
    static bool ActiveAuthenticationInfo_check(const std::string& oid);

    /// Name texts of protocol identifiers; an unknown identifier comes back unchanged.
    static std::string PACEInfo_toProtocolOIDString(const std::string& oid);
    static std::string ChipAuthenticationInfo_toProtocolOIDString(const std::string& oid);
    static std::string TerminalAuthenticationInfo_toProtocolOIDString(const std::string& oid);

    /// Name of a standardized domain parameter identifier (ICAO Doc 9303-11, 9.5.1);
    /// "None" for no value, the decimal number for an unknown one.
    static std::string PACEInfo_toStandardizedParamIdString(
        std::optional<std::int64_t> parameterId);

    std::vector<lds::DerValue> sequence;
    std::string oid;
    lds::DerValue requiredData;
    std::optional<lds::DerValue> optionalData;  // only when there are exactly three elements
};

}  // namespace kaveli::security
