/*
 * Obtains a signature of a challenge from the chip and decides with the DG15 public key whether it
 * is valid. executeAA makes its own checks first, asks the chip and hands challenge and signature
 * to checkSignature, which can also be called alone with values obtained elsewhere. An EC key then
 * goes to OpenSSL's verifier, other keys to message recovery and a digest comparison. Both paths
 * read the challenge and signature from members that checkSignature fills beforehand.
 */
#include "security/ActiveAuthentication.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <string_view>

#include "access/CryptoSupport.h"
#include "access/Random.h"
#include "lds/Asn1Schema.h"
#include "transport/Hex.h"
#include "transport/OpenSslPtr.h"

namespace kaveli::security {

namespace {

constexpr std::size_t kChallengeLength = AA_CHALLENGE_LENGTH;
constexpr std::uint8_t kTrailerSha1 = 0xBC;      // ISO/IEC 9796-2: implicit SHA-1
constexpr std::uint8_t kTrailerExplicit = 0xCC;  // ISO/IEC 9796-2: hash identifier before it
constexpr std::size_t kSha1Length = 20;
constexpr std::uint8_t kHeaderPartialRecovery = 0x6A;

// ECDSA signature algorithms an ActiveAuthenticationInfo may name: BSI
// ecdsa-plain-signatures and ANSI X9.62 ecdsa-with-SHA*.
struct EcdsaAlgorithm {
    std::string_view oid;
    const char* hash;
};
// Both OID families lead to the same r | s check, so an entry selects the hash alone. The array
// size must equal the number of entries: a larger one would add a blank entry whose hash pointer
// is null.
constexpr std::array<EcdsaAlgorithm, 10> kEcdsaAlgorithms{{
    {"0.4.0.127.0.7.1.1.4.1.1", "SHA1"},
    {"0.4.0.127.0.7.1.1.4.1.2", "SHA224"},
    {"0.4.0.127.0.7.1.1.4.1.3", "SHA256"},
    {"0.4.0.127.0.7.1.1.4.1.4", "SHA384"},
    {"0.4.0.127.0.7.1.1.4.1.5", "SHA512"},
    {"1.2.840.10045.4.1", "SHA1"},
    {"1.2.840.10045.4.3.1", "SHA224"},
    {"1.2.840.10045.4.3.2", "SHA256"},
    {"1.2.840.10045.4.3.3", "SHA384"},
    {"1.2.840.10045.4.3.4", "SHA512"},
}};

// ISO/IEC 10118-3 hash identifiers that an ISO/IEC 9796-2 trailer CC names.
struct TrailerHash {
    std::uint8_t id;
    const char* hash;
};
constexpr std::array<TrailerHash, 5> kTrailerHashes{{
    {0x33, "SHA1"},
    {0x34, "SHA256"},
    {0x35, "SHA512"},
    {0x36, "SHA384"},
    {0x38, "SHA224"},
}};

using Pkey = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;

// Returns null when the bytes do not parse as a SubjectPublicKeyInfo. d2i_PUBKEY advances the
// pointer it is given, hence the separate p.
Pkey publicKeyOf(ByteSpan spki) {
    const unsigned char* p = spki.data();
    Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    return key;
}

}  // namespace

// Holds iso7816 by pointer without owning it, so it must outlive this object.
ActiveAuthentication::ActiveAuthentication(Iso7816& iso7816, std::shared_ptr<OpenSSL> openssl)
    : ActiveAuthentication(std::move(openssl)) {
    iso7816_ = &iso7816;
}

ActiveAuthentication::ActiveAuthentication(std::shared_ptr<OpenSSL> openssl)
    : TraceLogger("AA"), openssl_(openssl ? std::move(openssl) : std::make_shared<OpenSSL>()) {}

const lds::DataGroup15& ActiveAuthentication::asDG15(const lds::DataGroup& dg15) {
    const auto* typed = dynamic_cast<const lds::DataGroup15*>(&dg15);
    if (typed == nullptr) {
        throw ActiveAuthenticationException(
            "The parameter type is not valid, must be a dataGroup15 object");
    }
    return *typed;
}

namespace {

/// The hash an ECDSA key's signature algorithm names; refused before the
/// chip is asked anything.
const char* ecdsaHash(const std::optional<std::string>& algorithm) {
    if (!algorithm) {
        throw ActiveAuthenticationException(
            "An ECDSA key needs the signature algorithm of DG14's ActiveAuthenticationInfo");
    }
    for (const EcdsaAlgorithm& a : kEcdsaAlgorithms)
        if (a.oid == *algorithm) return a.hash;
    throw ActiveAuthenticationException("Unsupported signature algorithm: " + *algorithm);
}

}  // namespace

bool ActiveAuthentication::executeAA(const lds::DataGroup& dg15,
                                     const std::optional<std::string>& signatureAlgorithm,
                                     const std::optional<Bytes>& challenge) {
    asDG15(dg15);
    if (iso7816_ == nullptr)
        throw ActiveAuthenticationException("No chip to challenge: this object only checks");
    if (usesEcdsa(dg15)) ecdsaHash(signatureAlgorithm);
    if (challenge && challenge->size() != kChallengeLength) {
        throw ActiveAuthenticationException("The challenge must be " +
                                            std::to_string(kChallengeLength) + " bytes, not " +
                                            std::to_string(challenge->size()));
    }

    // Cleared before the exchange, so that a failing chip command leaves no values of an earlier
    // run behind in these members.
    rndIfd_ = signature_ = f_ = t_ = d_ = m1_ = mStar_ = dStar_ = Bytes{};
    // A local copy instead of rndIfd_: checkSignature assigns rndIfd_ from the span it receives,
    // and a vector must not be assigned from a range of itself.
    Bytes rndIfd;
    if (challenge) {
        log("Take the given 8 byte challenge");
        rndIfd = *challenge;
    } else {
        log("Generate an 8 byte random");
        rndIfd = access::randomBytes(kChallengeLength);
    }
    log("\tRND.IFD: " + binToHexRep(rndIfd));
    const Bytes signature = iso7816_->internalAuthentication(rndIfd);
    return checkSignature(dg15, rndIfd, signature, signatureAlgorithm);
}

bool ActiveAuthentication::checkSignature(const lds::DataGroup& dg15, ByteSpan challenge,
                                          ByteSpan signature,
                                          const std::optional<std::string>& signatureAlgorithm) {
    const auto& key = asDG15(dg15);
    dg15_ = lds::DataGroupFile(key.header(), key.body());
    // An ECDSA check leaves these empty; an RSA check that throws midway keeps those filled up to
    // that point.
    f_ = t_ = d_ = m1_ = mStar_ = dStar_ = Bytes{};
    rndIfd_.assign(challenge.begin(), challenge.end());
    signature_.assign(signature.begin(), signature.end());
    if (usesEcdsa(dg15)) return verifyEcdsa(key, ecdsaHash(signatureAlgorithm));
    return verifyRsa(key);
}

// Splits the recovered F into a header byte, M1, digest D and trailer, then hashes M1 followed by
// the challenge and compares the result with D. With F of 128 bytes ending in 34 CC, the trailer
// takes 2 bytes and SHA256 32: D is bytes 94 to 125 and M1 bytes 1 to 93, counted from 0. A
// mismatch returns false; an F that cannot be split throws.
bool ActiveAuthentication::verifyRsa(const lds::DataGroup15& key) {
    log("Decrypt the signature with the public key");
    f_ = openssl_->retrieveSignedData(key.body(), signature_);
    log("\tF: " + binToHexRep(f_));

    log("Determine hash algorithm by trailer T*");
    if (f_.empty()) throw ActiveAuthenticationException("Unknow hash algorithm");
    const std::uint8_t last = f_.back();
    const char* hash = "SHA1";
    std::size_t digestLength = kSha1Length;
    std::size_t trailerLength = 1;
    if (last == kTrailerExplicit) {
        // The byte before CC names the hash (ISO/IEC 10118-3).
        const std::string id =
            f_.size() >= 2 ? binToHexRep(Bytes{f_[f_.size() - 2]}) : std::string("none");
        // T keeps the hash identifier in this branch, not the CC byte; with BC it holds the
        // trailer byte itself.
        t_ = f_.size() >= 2 ? Bytes{f_[f_.size() - 2]} : Bytes{};
        log("\tT: " + binToHexRep(t_));
        const auto* named = t_.empty() ? nullptr : [&]() -> const TrailerHash* {
            for (const TrailerHash& h : kTrailerHashes)
                if (h.id == t_[0]) return &h;
            return nullptr;
        }();
        if (named == nullptr)
            throw ActiveAuthenticationException("Unsupported hash identifier in the trailer: " +
                                                id);
        hash = named->hash;
        // Hashing empty input serves only to learn the digest length, e.g. 32 bytes for SHA256.
        digestLength = access::crypto::digest(hash, {}).size();
        trailerLength = 2;
    } else if (last == kTrailerSha1) {
        t_ = Bytes{last};
        log("\tT: " + binToHexRep(t_));
    } else {
        throw ActiveAuthenticationException("Unknow hash algorithm");
    }
    // Header byte, digest and trailer must fit in F.
    if (f_.size() < 1 + digestLength + trailerLength) {
        throw ActiveAuthenticationException("The recovered message is too short for its digest");
    }

    log("Extract digest:");
    const auto digestEnd = f_.end() - static_cast<std::ptrdiff_t>(trailerLength);
    const auto digestStart = digestEnd - static_cast<std::ptrdiff_t>(digestLength);
    d_.assign(digestStart, digestEnd);
    log("\tD: " + binToHexRep(d_));

    log("Extract M1:");
    m1_.assign(f_.begin() + 1, digestStart);
    log("\tM1: " + binToHexRep(m1_));

    log("Concatenate M1 with known M2");
    mStar_ = m1_;
    // The challenge is M2, the part of the message that F does not contain. It must follow M1,
    // since the digest depends on the order.
    mStar_.insert(mStar_.end(), rndIfd_.begin(), rndIfd_.end());
    log("\tM*: " + binToHexRep(mStar_));

    log("Calculate digest of M*");
    dStar_ = access::crypto::digest(hash, mStar_);
    log("\tD*: " + binToHexRep(dStar_));

    log("Compare D and D*");
    // Partial message recovery with the 9796-2 padding starts with a 6A
    // header; any other first byte is no signature of this scheme, whatever
    // digest the bytes after it happen to hold.
    const bool headerOk = f_.front() == kHeaderPartialRecovery;
    if (!headerOk) log("\tHeader: " + binToHexRep(Bytes{f_.front()}) + " instead of 6A");
    // The header is judged only here, so D, M1, M* and D* are filled and traced even for a
    // signature it rules out.
    const bool verified = headerOk && d_ == dStar_;
    log(verified ? "\tTrue" : "\tFalse");
    return verified;
}

bool ActiveAuthentication::verifyEcdsa(const lds::DataGroup15& key, const char* hash) {
    // Plain format: r and s, each of the order's byte length, become a DER
    // ECDSA-Sig-Value for the verifier.
    log(std::string("Verify the ECDSA signature (") + hash + ")");
    const Pkey pkey = publicKeyOf(key.body());
    // Bits are rounded up to whole bytes: 256 gives 32 and 521 gives 66, so a signature of 64 or
    // 132 bytes is expected.
    const auto half = static_cast<std::size_t>((EVP_PKEY_get_bits(pkey.get()) + 7) / 8);
    bool verified = false;
    if (signature_.size() == 2 * half) {
        OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free> sig(ECDSA_SIG_new());
        BIGNUM* r = BN_bin2bn(signature_.data(), static_cast<int>(half), nullptr);
        BIGNUM* s = BN_bin2bn(signature_.data() + half, static_cast<int>(half), nullptr);
        // ECDSA_SIG_set0 takes over r and s only when it succeeds. On the failure path they are
        // still owned here and must be freed; BN_free accepts null.
        if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
            BN_free(r);
            BN_free(s);
            throw ActiveAuthenticationException("Cannot read the ECDSA signature");
        }
        unsigned char* der = nullptr;
        const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
        OpenSslBuffer<unsigned char> derOwner(der);
        OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
        OpenSslPtr<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(nullptr, hash, nullptr));
        // EVP_DigestVerify hashes the challenge itself, so rndIfd_ goes in unhashed. It returns 1
        // only for a match; 0 and negative error codes alike give false. The order of the terms
        // keeps a failed encoding or a null context or digest out of the calls.
        verified = derLength > 0 && ctx && md &&
                   EVP_DigestVerifyInit(ctx.get(), nullptr, md.get(), nullptr, pkey.get()) == 1 &&
                   EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(derLength),
                                    rndIfd_.data(), rndIfd_.size()) == 1;
    } else {
        log("\tThe signature is not 2 x " + std::to_string(half) + " bytes");
    }
    log(verified ? "\tTrue" : "\tFalse");
    return verified;
}

// A key that does not parse counts as not EC and so takes the RSA path in checkSignature.
bool ActiveAuthentication::usesEcdsa(const lds::DataGroup& dg15) {
    const Pkey pkey = publicKeyOf(asDG15(dg15).body());
    return pkey && EVP_PKEY_get_base_id(pkey.get()) == EVP_PKEY_EC;
}

std::string ActiveAuthentication::getPubKey(const lds::DataGroup& dg15) const {
    return openssl_->retrieveRsaPubKey(asDG15(dg15).body());
}

std::string ActiveAuthentication::algorithm(const lds::DataGroup& dg15) const {
    const auto& key = asDG15(dg15);
    std::string oid;
    try {
        // Only the decoding is inside the try, so the error for an unlisted OID below is not
        // wrapped in this text.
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
