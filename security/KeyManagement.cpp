/*
 * Runs one complete elliptic-curve Diffie-Hellman exchange in the constructor and keeps its
 * results for getKey(). The chip's point is decoded and checked first, then a fresh key pair is
 * made, then both are combined into a shared secret from which two session keys are derived. A
 * failure on the way throws, so an object that exists has all its keys.
 */
#include "security/KeyManagement.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "access/PaceCrypto.h"
#include "access/Random.h"
#include "transport/OpenSslPtr.h"

namespace kaveli::security {

namespace {

using GroupPtr = OpenSslPtr<EC_GROUP, EC_GROUP_free>;
using PointPtr = OpenSslPtr<EC_POINT, EC_POINT_free>;
using BnPtr = OpenSslPtr<BIGNUM, BN_clear_free>;
using BnCtxPtr = OpenSslPtr<BN_CTX, BN_CTX_free>;

// Length in bytes of a coordinate and of a scalar on the 256-bit curve; an uncompressed point
// takes 1 + 2 * 32 = 65 bytes.
constexpr std::size_t kFieldBytes = 32;

Bytes pointBytes(const EC_GROUP* group, const EC_POINT* point, BN_CTX* ctx) {
    Bytes out(1 + 2 * kFieldBytes);
    if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                           ctx) != out.size()) {
        throw KeyManagementException("Cannot encode the ephemeral public key");
    }
    return out;
}

}  // namespace

KeyManagement::KeyManagement(const std::optional<Bytes>& publicKeyChip) {
    if (!publicKeyChip || publicKeyChip->empty()) {
        throw KeyManagementException("The chip public key for Chip Authentication is missing");
    }
    publicKeyChip_ = *publicKeyChip;

    GroupPtr group(EC_GROUP_new_by_curve_name(NID_brainpoolP256r1));
    BnCtxPtr ctx(BN_CTX_new());
    if (!group || !ctx) throw KeyManagementException("Cannot set up brainpoolP256r1");
    const BIGNUM* order = EC_GROUP_get0_order(group.get());

    // The chip's point: oct2point refuses points off the curve.
    PointPtr chip(EC_POINT_new(group.get()));
    if (!chip ||
        EC_POINT_oct2point(group.get(), chip.get(), publicKeyChip_.data(), publicKeyChip_.size(),
                           ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group.get(), chip.get())) {
        throw KeyManagementException("The chip public key is not a point on brainpoolP256r1");
    }

    // Ephemeral private key from the library's random source, drawn again
    // until it lies in [1, n-1].
    BnPtr d(BN_secure_new());
    if (!d) throw KeyManagementException("Cannot allocate the ephemeral key");
    // Drawing again, rather than reducing modulo n, keeps the key uniform over the range. The
    // order starts with byte A9, so about one draw in three is rejected and the loop normally ends
    // after one or two rounds.
    do {
        access::SecretBytes draw(access::randomBytes(kFieldBytes));
        BN_bin2bn(draw.data(), static_cast<int>(draw.size()), d.get());
    } while (BN_is_zero(d.get()) || BN_cmp(d.get(), order) >= 0);
    Bytes privateBytes(kFieldBytes);
    // The padded form writes leading zeros, so the key fills all 32 bytes even when its value is
    // small.
    BN_bn2binpad(d.get(), privateBytes.data(), static_cast<int>(privateBytes.size()));
    privateKey_ = access::SecretBytes(std::move(privateBytes));

    PointPtr pub(EC_POINT_new(group.get()));
    // The scalar in the third argument multiplies the generator, giving d * G; the agreement below
    // passes the chip's point and d in the last two operands instead.
    if (!pub || EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) {
        throw KeyManagementException("Cannot compute the ephemeral public key");
    }
    publicKey_ = pointBytes(group.get(), pub.get(), ctx.get());

    // ECDH: the shared secret is the x coordinate of d * Q_chip.
    PointPtr shared(EC_POINT_new(group.get()));
    BnPtr x(BN_secure_new());
    if (!shared || !x ||
        EC_POINT_mul(group.get(), shared.get(), nullptr, chip.get(), d.get(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group.get(), shared.get()) ||
        EC_POINT_get_affine_coordinates(group.get(), shared.get(), x.get(), nullptr, ctx.get()) !=
            1) {
        throw KeyManagementException("The key agreement with the chip key failed");
    }
    Bytes secret(kFieldBytes);
    // The x coordinate also keeps its leading zeros: one of 31 significant bytes is stored as 00
    // followed by those bytes. Dropping the zero would change the KDF input and give keys that
    // differ from the chip's.
    BN_bn2binpad(x.get(), secret.data(), static_cast<int>(secret.size()));
    sharedSecret_ = access::SecretBytes(std::move(secret));

    access::PaceCrypto crypto;
    // The counter is the only difference between the two derivations: 1 gives the encryption key
    // and 2 the MAC key.
    ksEnc_ = access::SecretBytes(crypto.kdf(sharedSecret_, 1));
    ksMac_ = access::SecretBytes(crypto.kdf(sharedSecret_, 2));
}

std::tuple<Bytes, access::SecretBytes, access::SecretBytes> KeyManagement::getKey() const {
    return {publicKey_, ksEnc_, ksMac_};
}

}  // namespace kaveli::security
