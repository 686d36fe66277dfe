#pragma once
// A throw-away PKI for the security tests, built with libcrypto directly
// (not with the toolkit under test): CSCA, Document Signers, SODs, RSA keys.

#include <filesystem>
#include <string>
#include <string_view>

#include "transport/Bytes.h"
#include "transport/ProcessRunner.h"

namespace kaveli::test {

/// Key material and certificates kept as PEM / DER bytes.
struct TestPki {
    PrivateTempDir home{"kaveli-pki-"};  // removed when the test program ends
    std::filesystem::path dir = home.path();
    std::filesystem::path
        cscaDir;  // csca.cer (DER) and csca-2.cer (PEM, same subject) for CAManager
    std::string cscaPem, cscaKeyPem;
    std::string dsPem, dsKeyPem;  // issued by the CSCA, valid now
    std::string expiredDsPem;     // issued by the CSCA, expired
    std::string foreignDsPem;     // issued by a CSCA not in cscaDir
    std::string foreignDsKeyPem;
    std::string rolloverDsPem;  // issued by a second CSCA with the same subject name
    Bytes cscaDer;
    // A national-style PKI: CSCA and DS keys on brainpoolP512r1 written with
    // explicit curve parameters.
    Bytes explicitCscaDer;
    std::string explicitDsPem, explicitDsKeyPem;
    // A CSCA on a curve no name denotes (brainpoolP512r1 with 2G as its
    // generator), and a P-256 DS it issued.
    Bytes unnamedCurveCscaDer;
    std::string unnamedCurveDsPem;
    Bytes crlRevokingDs;   // DER CRL of the CSCA listing dsPem's serial
    Bytes crlEmpty;        // DER CRL of the CSCA listing nothing
    Bytes crlExpired;      // the same, its nextUpdate an hour ago
    Bytes crlDueInAnHour;  // the same, its nextUpdate an hour from now
};

/// Built once per test program.
const TestPki& testPki();

/// The bytes of a text (PEM, a file's content).
inline Bytes asBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

/// CMS SignedData (DER ContentInfo) over `content` with eContentType
/// id-icao-ldsSecurityObject, signed by the key with the given certificate.
Bytes makeSignedData(const Bytes& content, const std::string& certPem, const std::string& keyPem,
                     bool withCertificates = true);

/// As makeSignedData, with `decoyPem` placed first among the certificates:
/// the SignedData carries a certificate that did not sign it.
Bytes makeSignedDataWithDecoy(const Bytes& content, const std::string& decoyPem,
                              const std::string& certPem, const std::string& keyPem);

/// DER LDSSecurityObject: version 0, the digest OID, and (number, hash) pairs.
Bytes makeLdsSecurityObject(const std::string& digestOid,
                            const std::vector<std::pair<int, Bytes>>& hashes);

/// Digest by OpenSSL name ("SHA1", "SHA256").
Bytes digest(const std::string& name, const Bytes& data);

/// An RSA key pair: private key PEM and the public key as DER SubjectPublicKeyInfo.
struct RsaKey {
    std::string privatePem;
    Bytes publicDer;
};
RsaKey makeRsaKey(int bits);
/// Raw RSA private-key operation (no padding) on a modulus-sized block.
Bytes rsaPrivateRaw(const RsaKey& key, const Bytes& block);

}  // namespace kaveli::test
