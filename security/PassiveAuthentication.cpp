/*
 * Checks data groups against the hashes signed in the SOD, and the SOD's signer against the CSCA
 * directory. The signed content is extracted and verified through the OpenSSL toolkit, decoded
 * into version, hash algorithm and hash list, and then compared with hashes computed over the data
 * group files. Both the content and its decoded form are kept in the object, so verifySODandCDS()
 * and executePA() can share them in either order. The two answer different questions: the first
 * covers the certificate chain, the second the integrity of the data groups.
 */
#include "security/PassiveAuthentication.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include "lds/Asn1Schema.h"
#include "lds/Identifiers.h"
#include "transport/Hex.h"

namespace kaveli::security {

namespace {

// The digests the algorithm names select; a fixed table, nothing evaluated.
const EVP_MD* digestFor(const std::string& name) {
    // The table holds function pointers, so a digest is fetched only for the name asked for; an
    // unlisted name gives null, which executePA() reports.
    static const std::map<std::string, const EVP_MD* (*)()> table{{"sha1", EVP_sha1},
                                                                  {"sha224", EVP_sha224},
                                                                  {"sha256", EVP_sha256},
                                                                  {"sha384", EVP_sha384},
                                                                  {"sha512", EVP_sha512}};
    auto it = table.find(name);
    return it == table.end() ? nullptr : it->second();
}

Bytes hashOf(const EVP_MD* md, ByteSpan data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The library sets len to the real digest size, for example 32 for SHA-256, so only that part
    // of the buffer is returned.
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
        throw PassiveAuthenticationException("Cannot compute the data group hash");
    }
    return Bytes(out, out + len);
}

}  // namespace

// Numbers are compared as decimal text, the form decodeSecurityObject() stores. The pointer refers
// into this object and lasts only as long as its hash list is unchanged.
const Bytes* SODContent::hashOf(const std::string& number) const {
    for (const auto& [n, hash] : dataGroupHashValues) {
        if (n == number) return &hash;
    }
    return nullptr;
}

std::string SODContent::toString() const {
    std::string out =
        "version: " + version + "\nhashAlgorithm: " + hashAlgorithm + "\ndataGroupHashValues: \n";
    for (const auto& [number, hash] : dataGroupHashValues) {
        out += "dataGroupNumber: " + number + "\ndataGroupHashValue: " + binToHexRep(hash) + "\n";
    }
    return out;
}

// Without a toolkit from the caller the object makes its own, so openssl_ is never null
// afterwards.
PassiveAuthentication::PassiveAuthentication(std::shared_ptr<OpenSSL> openssl)
    : TraceLogger("PA"), openssl_(openssl ? std::move(openssl) : std::make_shared<OpenSSL>()) {}

// The reference points at the caller's object, which has to stay alive while it is used.
const lds::SOD& PassiveAuthentication::asSod(const lds::DataGroupFile& sodObj) {
    const auto* sod = dynamic_cast<const lds::SOD*>(&sodObj);
    if (sod == nullptr) throw PassiveAuthenticationException("sodObj must be a sod object");
    return *sod;
}

PAResult PassiveAuthentication::executePA(const lds::DataGroupFile& sodObj,
                                          const std::vector<std::shared_ptr<lds::DataGroup>>& dgs) {
    // Order matters: decoding reads signedContent_, so it has to be set first. Both results are
    // kept, and a second call goes straight to the hashing.
    if (!signedContent_) signedContent_ = getSODContent(sodObj);
    if (!sodContent_) decodeSecurityObject();

    log("Calculate the hashes of the relevant Data Groups");
    if (!sodContent_)
        throw PassiveAuthenticationException("The object is not set. Call init first.");
    const std::string& name = lds::algorithmName(sodContent_->hashAlgorithm);
    const EVP_MD* md = digestFor(name);
    if (md == nullptr) {
        throw PassiveAuthenticationException("The hash algorithm of the SOD names no digest: " +
                                             name + " (" + sodContent_->hashAlgorithm + ")");
    }
    std::vector<std::pair<std::string, Bytes>> hashes;
    for (const auto& dg : dgs) {
        // Null entries are passed over and leave no trace in the result.
        if (!dg) continue;
        std::string dgName = lds::toDG(dg->tag());
        Bytes hash = hashOf(md, dg->file());
        // A data group given twice is reported once, at its first position and with the hash of
        // its last file.
        auto it = std::find_if(hashes.begin(), hashes.end(),
                               [&](const auto& e) { return e.first == dgName; });
        if (it != hashes.end()) {
            it->second = std::move(hash);
        } else {
            hashes.emplace_back(std::move(dgName), std::move(hash));
        }
    }

    log("Compare the calculated hashes with the corresponding hash values in the SOD");
    PAResult result;
    for (const auto& [dgName, hash] : hashes) {
        const Bytes* signedHash = sodContent_->hashOf(lds::toOther(dgName));
        // There are three outcomes: true when the hashes are equal, false when they differ, and no
        // value when the SOD lists no hash for this data group. Callers must not read a missing
        // value as a match.
        result.emplace_back(dgName,
                            signedHash ? std::optional<bool>(*signedHash == hash) : std::nullopt);
    }
    return result;
}

void PassiveAuthentication::decodeSecurityObject() {
    log("Read the relevant Data Groups from the LDS");
    const auto lso = lds::LDSSecurityObject::decode(*signedContent_);
    // Built in a local object and stored at the end, so a decoding error leaves sodContent_ unset
    // and the next call tries again.
    SODContent content;
    const std::string version = lso.version.toDecimal();
    // Version 0 is shown as V0, while other versions stay plain decimals, so 1 remains "1".
    content.version = version == "0" ? "V0" : version;
    content.hashAlgorithm = lso.hashAlgorithm.algorithm;
    for (const auto& entry : lso.dataGroupHashValues) {
        std::string number = entry.dataGroupNumber.toDecimal();
        // A repeated data group number keeps its first position and takes the later hash, which
        // leaves at most one hash per number for the lookup.
        auto it =
            std::find_if(content.dataGroupHashValues.begin(), content.dataGroupHashValues.end(),
                         [&](const auto& e) { return e.first == number; });
        if (it != content.dataGroupHashValues.end()) {
            it->second = entry.dataGroupHashValue;
        } else {
            content.dataGroupHashValues.emplace_back(std::move(number), entry.dataGroupHashValue);
        }
    }
    sodContent_ = std::move(content);
}

Bytes PassiveAuthentication::getSODContent(const lds::DataGroupFile& sodObj) {
    log("Verify SOD by using Document Signer Public Key (KPuDS))");
    // A signature that does not verify throws inside the toolkit, so content returned from here
    // has passed that check.
    return openssl_->getPkcs7SignatureContent(asSod(sodObj).body());
}

bool PassiveAuthentication::verifySODandCDS(const lds::DataGroupFile& sodObj,
                                            const CAManager* CSCADirectory) {
    if (CSCADirectory == nullptr) throw PassiveAuthenticationException("CSCADirectory is not set");
    asSod(sodObj);
    auto certificate = getCertificate(sodObj);
    if (!certificate)
        throw PassiveAuthenticationException("The certificate could not be retrieved");
    // Verifies this SOD's signature; the first content known stays the one used.
    Bytes content = getSODContent(sodObj);
    if (!signedContent_) signedContent_ = std::move(content);
    // Failures come out in two ways: a bad signature or a missing certificate has already thrown
    // above, while a chain that does not verify returns false.
    return verifyDSC(*certificate, CSCADirectory->dir());
}

bool PassiveAuthentication::verifyDSC(const std::string& CDS, const std::string& CSCADirectory) {
    log("Verify CDS by using the Country Signing CA Public Key (KPuCSCA). ");
    if (CDS.empty()) throw PassiveAuthenticationException("The CDS is not set");
    if (CSCADirectory.empty()) throw PassiveAuthenticationException("The CA is not set");
    return openssl_->verifyX509Certificate(CDS, CSCADirectory);
}

std::optional<std::string> PassiveAuthentication::getCertificate(const lds::DataGroupFile& sodObj) {
    // The certificate that signed, not merely the first one carried: a
    // genuine DS placed first must not vouch for another key's signature.
    return openssl_->retrieveSignerCertificate(asSod(sodObj).body());
}

// Gives an empty text until the security object has been decoded; verifySODandCDS() alone does not
// decode it.
std::string PassiveAuthentication::toString() const {
    return sodContent_ ? sodContent_->toString() : std::string();
}

}  // namespace kaveli::security
