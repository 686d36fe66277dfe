#include "security/ActiveAuthentication.h"

#include <openssl/evp.h>

#include "access/Random.h"
#include "lds/Asn1Schema.h"
#include "transport/Hex.h"

namespace kaveli::security {

namespace {

constexpr std::size_t kChallengeLength = 8;
constexpr std::uint8_t kTrailerSha1 = 0xBC;      // ISO/IEC 9796-2: implicit SHA-1
constexpr std::uint8_t kTrailerExplicit = 0xCC;  // ISO/IEC 9796-2: hash identifier before it
constexpr std::size_t kSha1Length = 20;
constexpr std::uint8_t kHeaderPartialRecovery = 0x6A;
constexpr const char* kFalse = "\tFalse";

Bytes sha1(ByteSpan data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha1(), nullptr) != 1) {
        throw ActiveAuthenticationException("Cannot compute SHA-1");
    }
    return Bytes(out, out + len);
}

}  // namespace

ActiveAuthentication::ActiveAuthentication(Iso7816& iso7816, std::shared_ptr<OpenSSL> openssl)
    : TraceLogger("AA"),
      iso7816_(iso7816),
      openssl_(openssl ? std::move(openssl) : std::make_shared<OpenSSL>()) {}

const lds::DataGroup15& ActiveAuthentication::asDG15(const lds::DataGroup& dg15) {
    const auto* typed = dynamic_cast<const lds::DataGroup15*>(&dg15);
    if (typed == nullptr) {
        throw ActiveAuthenticationException(
            "The parameter type is not valid, must be a dataGroup15 object");
    }
    return *typed;
}

bool ActiveAuthentication::executeAA(const lds::DataGroup& dg15) {
    const auto& key = asDG15(dg15);
    dg15_ = lds::DataGroupFile(key.header(), key.body());
    rndIfd_ = signature_ = f_ = t_ = d_ = m1_ = mStar_ = dStar_ = Bytes{};

    log("Generate an 8 byte random");
    rndIfd_ = access::randomBytes(kChallengeLength);
    log("\tRND.IFD: " + binToHexRep(rndIfd_));

    signature_ = iso7816_.internalAuthentication(rndIfd_);

    log("Decrypt the signature with the public key");
    f_ = openssl_->retrieveSignedData(key.body(), signature_);
    log("\tF: " + binToHexRep(f_));

    log("Determine hash algorithm by trailer T*");
    if (f_.empty()) throw ActiveAuthenticationException("Unknow hash algorithm");
    const std::uint8_t last = f_.back();
    if (last == kTrailerExplicit) {
        // ISO/IEC 9796-2 hash identifiers (ISO/IEC 10118-3) are not supported.
        const std::string id =
            f_.size() >= 2 ? binToHexRep(Bytes{f_[f_.size() - 2]}) : std::string("none");
        t_ = f_.size() >= 2 ? Bytes{f_[f_.size() - 2]} : Bytes{};
        log("\tT: " + binToHexRep(t_));
        throw ActiveAuthenticationException("Unsupported hash identifier in the trailer: " + id);
    }
    if (last != kTrailerSha1) throw ActiveAuthenticationException("Unknow hash algorithm");
    t_ = Bytes{last};
    log("\tT: " + binToHexRep(t_));
    // Partial message recovery with the 9796-2 padding ends in a 6A header;
    // any other first byte is no signature of this scheme, whatever digest
    // the bytes after it happen to hold.
    if (f_.front() != kHeaderPartialRecovery) {
        log("\tHeader: " + binToHexRep(Bytes{f_.front()}) + " instead of 6A");
        log(kFalse);
        return false;
    }
    // Header byte, digest and trailer must fit in F.
    if (f_.size() < 1 + kSha1Length + 1) {
        throw ActiveAuthenticationException(
            "The recovered message is too short for a SHA-1 digest");
    }

    log("Extract digest:");
    const auto digestStart = f_.end() - 1 - static_cast<std::ptrdiff_t>(kSha1Length);
    d_.assign(digestStart, f_.end() - 1);
    log("\tD: " + binToHexRep(d_));

    log("Extract M1:");
    m1_.assign(f_.begin() + 1, digestStart);
    log("\tM1: " + binToHexRep(m1_));

    log("Concatenate M1 with known M2");
    mStar_ = m1_;
    mStar_.insert(mStar_.end(), rndIfd_.begin(), rndIfd_.end());
    log("\tM*: " + binToHexRep(mStar_));

    log("Calculate digest of M*");
    dStar_ = sha1(mStar_);
    log("\tD*: " + binToHexRep(dStar_));

    log("Compare D and D*");
    const bool verified = d_ == dStar_;
    log(verified ? "\tTrue" : kFalse);
    return verified;
}

std::string ActiveAuthentication::getPubKey(const lds::DataGroup& dg15) const {
    return openssl_->retrieveRsaPubKey(asDG15(dg15).body());
}

std::string ActiveAuthentication::algorithm(const lds::DataGroup& dg15) const {
    const auto& key = asDG15(dg15);
    std::string oid;
    try {
        oid = lds::SubjectPublicKeyInfo::decode(key.body()).algorithm.algorithm;
    } catch (const std::exception& e) {
        throw ActiveAuthenticationException("Active Authentication not supported: ", e.what());
    }
    const auto& table = lds::OID();
    auto it = table.find(oid);
    if (it == table.end()) throw ActiveAuthenticationException("Unsupported algorithm: " + oid);
    return it->second;
}

std::string ActiveAuthentication::toString() const {
    if (!dg15_) return "";
    try {
        return lds::decodeDer(dg15_->body()).describe();
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace kaveli::security
