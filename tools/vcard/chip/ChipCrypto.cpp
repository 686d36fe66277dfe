/*
 * Turns byte vectors into ciphertexts, MACs, digests, keys and curve or DH values through OpenSSL.
 * The AES and DES functions check sizes and then share one unpadded cipher run, on which the
 * retail MAC and the Integrated Mapping function are built too. Curve and DH work uses owning
 * pointers for groups, points and numbers, and goes back to fixed-width bytes through one
 * conversion. Integrated Mapping takes two calls in order: first the pseudo-random bytes, then the
 * point made from them. Nothing is kept between calls except constant tables, and failures surface
 * as CryptoError or its subclass InvalidPoint.
 */
#include "tools/vcard/chip/ChipCrypto.h"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace kaveli::vcard::crypto {
namespace {

// Callers pass the result of a comparison with 1 or with null, because OpenSSL signals failure by
// 0 or a negative number, and a negative number would count as true if it were passed on its own.
void check(bool ok, const char* what) {
    if (!ok) {
        throw CryptoError(std::string("OpenSSL failure: ") + what);
    }
}

// The key length alone picks the AES variant. Any other length throws here, before OpenSSL gets a
// bare key pointer and reads as many bytes as the cipher needs.
const EVP_CIPHER* aesCipher(std::size_t keyLength, bool cbc) {
    switch (keyLength) {
        case 16:
            return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
        case 24:
            return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
        case 32:
            return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
        default:
            throw CryptoError("AES key of " + std::to_string(keyLength) + " bytes");
    }
}

// One unpadded run of a block cipher over whole blocks; no IV for ECB.
Bytes runCipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes* iv, const Bytes& data,
                bool encrypt) {
    OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    check(ctx != nullptr, "EVP_CIPHER_CTX_new");
    // Only pointers go in, without lengths, so the key must already match the cipher and a given
    // IV must hold a whole block: 16 bytes for AES, 8 for DES.
    check(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(),
                            iv != nullptr ? iv->data() : nullptr, encrypt ? 1 : 0) == 1,
          "EVP_CipherInit_ex");
    // With padding left on, encryption would append a block, so 16 bytes would come out as 32, and
    // decryption would try to strip one. It is set after the init call, which prepares the
    // context.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // EVP_CipherUpdate may want room for one block beyond its input. 16 bytes cover the larger of
    // the two block sizes used here, and the resize below trims what was not written.
    Bytes out(data.size() + 16);
    int n = 0;
    int tail = 0;
    check(EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) ==
              1,
          "EVP_CipherUpdate");
    // With padding off this step adds no bytes, but it fails if part of a block is left over.
    check(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) == 1, "EVP_CipherFinal_ex");
    out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(tail));
    return out;
}

Bytes aes(const Bytes& key, const Bytes* iv, const Bytes& data, bool encrypt) {
    if (data.size() % 16 != 0) {
        throw CryptoError("AES input is not a whole number of blocks");
    }
    // The IV pointer selects the mode: null means ECB, anything else CBC. The public wrappers
    // below rely on this.
    return runCipher(aesCipher(key.size(), iv != nullptr), key, iv, data, encrypt);
}

// Two-key triple DES, CBC or ECB; a key K || K is single DES.
Bytes des(const Bytes& key, const Bytes* iv, const Bytes& data, bool encrypt) {
    if (key.size() != 16 || data.size() % 8 != 0) {
        throw CryptoError("3DES needs a 16-byte key and whole 8-byte blocks");
    }
    // The ciphers encrypt with K1, decrypt with K2 and encrypt with K1 again. When both halves are
    // equal, the first two steps cancel out and one DES encryption remains, which retailMac uses.
    return runCipher(iv != nullptr ? EVP_des_ede_cbc() : EVP_des_ede_ecb(), key, iv, data, encrypt);
}

Bytes digest(const EVP_MD* md, const Bytes& data) {
    OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    check(ctx != nullptr, "EVP_MD_CTX_new");
    // The buffer fits the longest digest OpenSSL offers; n then cuts it to the real size, 20 bytes
    // for SHA-1 and 32 for SHA-256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    check(EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
              EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
              EVP_DigestFinal_ex(ctx.get(), out.data(), &n) == 1,
          "digest");
    out.resize(n);
    return out;
}

}  // namespace

Bytes sha1(const Bytes& data) {
    return digest(EVP_sha1(), data);
}
Bytes sha256(const Bytes& data) {
    return digest(EVP_sha256(), data);
}

Bytes randomBytes(std::size_t n) {
    Bytes out(n);
    // The result must be checked: out starts as zeros, so an ignored failure would hand out an
    // all-zero value as random.
    check(RAND_bytes(out.data(), static_cast<int>(n)) == 1, "RAND_bytes");
    return out;
}

Bytes aesEcbEncrypt(const Bytes& key, const Bytes& data) {
    return aes(key, nullptr, data, true);
}
Bytes aesEcbDecrypt(const Bytes& key, const Bytes& data) {
    return aes(key, nullptr, data, false);
}
Bytes aesCbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& data) {
    return aes(key, &iv, data, true);
}
Bytes aesCbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& data) {
    return aes(key, &iv, data, false);
}

// Fetches the MAC, makes a context from it, then runs init, update and final in that order. Unlike
// the AES functions above, it takes data of any length, since CMAC handles a partial last block
// itself.
Bytes cmac(const Bytes& key, const Bytes& data) {
    OpenSslPtr<EVP_MAC, EVP_MAC_free> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
    check(mac != nullptr, "EVP_MAC_fetch CMAC");
    OpenSslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> ctx(EVP_MAC_CTX_new(mac.get()));
    check(ctx != nullptr, "EVP_MAC_CTX_new");
    // CMAC is told its block cipher by name, in the CBC form. A key that is neither 32 nor 24
    // bytes long selects AES-128 here instead of throwing at this point.
    std::string cipher = key.size() == 32   ? "AES-256-CBC"
                         : key.size() == 24 ? "AES-192-CBC"
                                            : "AES-128-CBC";
    // The parameter list points into the characters of cipher instead of copying them, so that
    // string must live unchanged until EVP_MAC_init has read it. The length 0 tells OpenSSL to
    // measure the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher.data(), 0),
        OSSL_PARAM_construct_end(),
    };
    check(EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1, "EVP_MAC_init");
    check(EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1, "EVP_MAC_update");
    Bytes out(16);
    std::size_t n = 0;
    check(EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) == 1, "EVP_MAC_final");
    out.resize(n);
    return out;
}

Bytes desCbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& data) {
    return des(key, &iv, data, true);
}
Bytes desCbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& data) {
    return des(key, &iv, data, false);
}

Bytes retailMac(const Bytes& key, const Bytes& data) {
    // Empty data must be refused as well, because the last 8 bytes of the chain are taken further
    // down and at least one block has to exist.
    if (key.size() != 16 || data.empty() || data.size() % 8 != 0) {
        throw CryptoError("retail MAC needs a 16-byte key and whole 8-byte blocks");
    }
    // Single DES CBC under Ka over every block, then decrypt with Kb and
    // encrypt with Ka on the last.
    const Bytes ka(key.begin(), key.begin() + 8);
    const Bytes kb(key.begin() + 8, key.end());
    // des() accepts only 16-byte keys, so each 8-byte half is doubled to get single DES out of it.
    Bytes singleA = ka;
    singleA.insert(singleA.end(), ka.begin(), ka.end());
    Bytes singleB = kb;
    singleB.insert(singleB.end(), kb.begin(), kb.end());
    // Only the last block of the chain counts. For 24 bytes of data, chain is 24 bytes long and
    // bytes 16 to 23 go on to the two steps below.
    const Bytes chain = desCbcEncrypt(singleA, Bytes(8, 0), data);
    Bytes last(chain.end() - 8, chain.end());
    // The chain has already encrypted this block with Ka, so decrypting with Kb and encrypting
    // with Ka completes a triple DES on the last block alone.
    last = des(singleB, nullptr, last, false);
    return des(singleA, nullptr, last, true);
}

// With 8-byte blocks, 5 bytes become 8 (80 00 00 is added) and 8 bytes become 16, since the 80 is
// added even to a full block. That makes the padding unambiguous to remove. The block size must
// not be 0, as it is a divisor.
Bytes pad(const Bytes& data, std::size_t block) {
    Bytes out(data);
    out.push_back(0x80);
    while (out.size() % block != 0) {
        out.push_back(0x00);
    }
    return out;
}

Bytes kdf(const Bytes& secret, std::uint8_t counter) {
    Bytes input(secret);
    // The counter is a four-byte big-endian number of which only the last byte varies, so one
    // secret gives a different key for each counter value.
    input.insert(input.end(), {0x00, 0x00, 0x00, counter});
    Bytes hash = sha1(input);
    // Drops the last 4 of SHA-1's 20 bytes.
    hash.resize(16);
    return hash;
}

Bytes kdf(const Bytes& secret, std::uint8_t counter, std::size_t keyLength) {
    // 16-byte keys must take the SHA-1 path; cutting a SHA-256 hash to 16 bytes would give a
    // different key from the two-argument form.
    if (keyLength == 16) {
        return kdf(secret, counter);
    }
    Bytes input(secret);
    input.insert(input.end(), {0x00, 0x00, 0x00, counter});
    Bytes hash = sha256(input);
    // For 24 this keeps the first 24 of 32 bytes, for 32 all of them. keyLength must not exceed
    // 32, because resize would fill the rest with zeros.
    hash.resize(keyLength);
    return hash;
}

// Gives the same result as pad with a block of 16: 15 bytes become 16, and 16 bytes become 32.
Bytes pad16(const Bytes& data) {
    Bytes out(data);
    out.push_back(0x80);
    while (out.size() % 16 != 0) {
        out.push_back(0x00);
    }
    return out;
}

// Walks back over the zeros to the 80 marker and cuts there. 41 00 80 00 gives 41 00: the scan
// stops at the marker, so zeros belonging to the data survive. Empty input and input of nothing
// but zeros end at 0 and throw.
Bytes unpad(const Bytes& data) {
    std::size_t end = data.size();
    while (end > 0 && data[end - 1] == 0x00) {
        --end;
    }
    if (end == 0 || data[end - 1] != 0x80) {
        throw CryptoError("padding missing");
    }
    return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(end - 1));
}

Group brainpool() {
    return curve(NID_brainpoolP256r1);
}

// The caller owns the new group. An identifier OpenSSL does not know yields null and so a
// CryptoError.
Group curve(int nid) {
    Group group(EC_GROUP_new_by_curve_name(nid));
    check(group != nullptr, "EC_GROUP_new_by_curve_name");
    return group;
}

std::size_t fieldBytes(const EC_GROUP* group) {
    // Rounds bits up to bytes: 256 bits give 32, and 521 bits give (521 + 7) / 8 = 66.
    return (static_cast<std::size_t>(EC_GROUP_get_degree(group)) + 7) / 8;
}

// Leading zero bytes do not change the number, so the original width is lost here; fromBn has to
// be told it again.
BigNum toBn(const Bytes& bigEndian) {
    BigNum bn(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr));
    check(bn != nullptr, "BN_bin2bn");
    return bn;
}

Bytes fromBn(const BIGNUM* bn, std::size_t width) {
    Bytes out(width);
    // Pads on the left to the width, so 0x0102 at width 4 becomes 00 00 01 02. Encodings keep
    // their length even when the top byte is zero, and a number too large for the width makes the
    // call return -1 and throws.
    check(BN_bn2binpad(bn, out.data(), static_cast<int>(width)) == static_cast<int>(width),
          "BN_bn2binpad");
    return out;
}

Bytes encodePoint(const EC_GROUP* group, const EC_POINT* point) {
    Bytes out(1 + 2 * fieldBytes(group));
    const std::size_t n = EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED,
                                             out.data(), out.size(), nullptr);
    // The point at infinity encodes as a single byte, so it fails this comparison and is never
    // returned as an encoding.
    check(n == out.size(), "EC_POINT_point2oct");
    return out;
}

Point decodePoint(const EC_GROUP* group, const Bytes& encoded) {
    Point point(EC_POINT_new(group));
    check(point != nullptr, "EC_POINT_new");
    // The order matters: the size test comes first, so encoded[0] exists when it is read.
    // Compressed and hybrid forms fail on the 04 test. InvalidPoint, unlike a plain CryptoError,
    // tells the caller that the input was at fault and not an OpenSSL call.
    if (encoded.size() != 1 + 2 * fieldBytes(group) || encoded[0] != 0x04 ||
        EC_POINT_oct2point(group, point.get(), encoded.data(), encoded.size(), nullptr) != 1 ||
        EC_POINT_is_on_curve(group, point.get(), nullptr) != 1 ||
        EC_POINT_is_at_infinity(group, point.get()) == 1) {
        throw InvalidPoint("not a point of the curve");
    }
    return point;
}

Point multiply(const EC_GROUP* group, const BIGNUM* n, const EC_POINT* q, const BIGNUM* m) {
    Point out(EC_POINT_new(group));
    check(out != nullptr, "EC_POINT_new");
    BnCtx ctx(BN_CTX_new());
    // A sum that comes out as the point at infinity still counts as success here; encodePoint
    // throws on it.
    check(EC_POINT_mul(group, out.get(), n, q, m, ctx.get()) == 1, "EC_POINT_mul");
    return out;
}

Bytes randomScalar(const EC_GROUP* group) {
    const BIGNUM* order = EC_GROUP_get0_order(group);
    BigNum k(BN_new());
    check(k != nullptr, "BN_new");
    do {
        // The call draws from 0 to order - 1, so only zero has to be drawn again.
        check(BN_priv_rand_range(k.get(), order) == 1, "BN_priv_rand_range");
    } while (BN_is_zero(k.get()));
    // The width is that of the group order, not of the field, and leading zeros are kept.
    return fromBn(k.get(), static_cast<std::size_t>(BN_num_bytes(order)));
}

Bytes integratedMappingPrf(const Bytes& s, const Bytes& t, std::size_t primeBits) {
    // Constants c0, c1 of ICAO Doc 9303-11 (16 bytes for AES-128, 32 otherwise).
    static const Bytes c0Short{0xA6, 0x68, 0x89, 0x2A, 0x7C, 0x41, 0xE3, 0xCA,
                               0x73, 0x9F, 0x40, 0xB0, 0x57, 0xD8, 0x59, 0x04};
    static const Bytes c1Short{0xA4, 0xE1, 0x36, 0xAC, 0x72, 0x5F, 0x73, 0x8B,
                               0x01, 0xC1, 0xF6, 0x02, 0x17, 0xC1, 0x88, 0xAD};
    static const Bytes c0Long{0xD4, 0x63, 0xD6, 0x52, 0x34, 0x12, 0x4E, 0xF7, 0x89, 0x70, 0x54,
                              0x98, 0x6D, 0xCA, 0x0A, 0x17, 0x4E, 0x28, 0xDF, 0x75, 0x8C, 0xBA,
                              0xA0, 0x3F, 0x24, 0x06, 0x16, 0x41, 0x4D, 0x5A, 0x16, 0x76};
    static const Bytes c1Long{0x54, 0xBD, 0x72, 0x55, 0xF0, 0xAA, 0xF8, 0x31, 0xBE, 0xC3, 0x42,
                              0x3F, 0xCF, 0x39, 0xD6, 0x9B, 0x6C, 0xBF, 0x06, 0x66, 0x77, 0xD0,
                              0xFA, 0xAE, 0x5A, 0xAD, 0xD9, 0x9D, 0xF8, 0xE5, 0x35, 0x17};
    // The length of t decides both the AES variant and the constants: 16 picks the short pair,
    // anything else the long one.
    const std::size_t keyLength = t.size();
    const Bytes& c0 = keyLength == 16 ? c0Short : c0Long;
    const Bytes& c1 = keyLength == 16 ? c1Short : c1Long;
    const Bytes zero(16, 0x00);
    // s must be whole blocks and at least as long as t, or the resize below would fill the key
    // with zeros. With a 24-byte t, a 32-byte s encrypts to 32 bytes, of which 24 stay as the key.
    Bytes k = aesCbcEncrypt(t, zero, s);
    k.resize(keyLength);
    Bytes out;
    // For a 256-bit prime the target is 320 bits. Short constants add 128 bits a round, so three
    // rounds give 48 bytes; long ones add 256, so two rounds give 64. The 64 surplus bits keep the
    // later reduction mod p close to uniform.
    while (out.size() * 8 < primeBits + 64) {
        // The output block has to be made before k is replaced below; the other order would skip
        // the first key and change the whole output.
        const Bytes x = aesCbcEncrypt(k, zero, c1);
        out.insert(out.end(), x.begin(), x.end());
        k = aesCbcEncrypt(k, zero, c0);
        k.resize(keyLength);
    }
    return out;
}

// Maps the bytes to a point without trial and error. It computes two candidate x values, of which
// one has a square right-hand side in the curve equation, and gets the matching y from a single
// exponentiation. This relies on p = 3 mod 4, where -1 is not a square, and on a nonzero curve
// coefficient a.
Point integratedMappingPoint(const EC_GROUP* group, const Bytes& prfOutput) {
    BnCtx ctx(BN_CTX_new());
    BigNum p(BN_new()), a(BN_new()), b(BN_new());
    check(
        ctx && p && a && b && EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx.get()) == 1,
        "EC_GROUP_get_curve");
    BIGNUM* P = p.get();
    BN_CTX* c = ctx.get();
    auto fresh = [] {
        BigNum n(BN_new());
        check(n != nullptr, "BN_new");
        return n;
    };
    BigNum t = toBn(prfOutput);
    // The input is longer than p, so it is reduced first; BN_nnmod gives a result from 0 to p - 1.
    check(BN_nnmod(t.get(), t.get(), P, c) == 1, "BN_nnmod");
    // alpha = -t^2
    BigNum alpha = fresh();
    BN_mod_sqr(alpha.get(), t.get(), P, c);
    // Negation as p minus the value, reduced again so that 0 stays 0. With p = 7 and t = 3, t^2 is
    // 2 and alpha is 5.
    BN_mod_sub(alpha.get(), P, alpha.get(), P, c);
    // X2 = -b (1 + alpha + alpha^2) (a (alpha + alpha^2))^(p-2)
    BigNum alpha2 = fresh(), sum = fresh(), one = fresh(), num = fresh(), den = fresh(),
           exponent = fresh(), x2 = fresh();
    BN_one(one.get());
    BN_mod_sqr(alpha2.get(), alpha.get(), P, c);
    BN_mod_add(sum.get(), alpha.get(), alpha2.get(), P, c);
    BN_mod_add(num.get(), sum.get(), one.get(), P, c);
    BN_mod_mul(num.get(), num.get(), b.get(), P, c);
    BN_mod_sub(num.get(), P, num.get(), P, c);
    BN_mod_mul(den.get(), a.get(), sum.get(), P, c);
    // Subtracting one twice gives p - 2. Raising to that power inverts a nonzero number modulo the
    // prime p, which stands in for a division.
    BN_sub(exponent.get(), P, one.get());
    BN_sub(exponent.get(), exponent.get(), one.get());
    BN_mod_exp(den.get(), den.get(), exponent.get(), P, c);
    BN_mod_mul(x2.get(), num.get(), den.get(), P, c);
    // X3 = alpha X2; h(X) = X^3 + a X + b
    BigNum x3 = fresh();
    BN_mod_mul(x3.get(), alpha.get(), x2.get(), P, c);
    // Used for X2 only. h(X3) equals -t^6 h(X2), so the second candidate needs no evaluation of
    // its own.
    auto h = [&](const BIGNUM* x) {
        BigNum r = fresh(), ax = fresh();
        BN_mod_sqr(r.get(), x, P, c);
        BN_mod_mul(r.get(), r.get(), x, P, c);
        BN_mod_mul(ax.get(), a.get(), x, P, c);
        BN_mod_add(r.get(), r.get(), ax.get(), P, c);
        BN_mod_add(r.get(), r.get(), b.get(), P, c);
        return r;
    };
    BigNum h2 = h(x2.get());
    // U = t^3 h2; A = h2^(p - 1 - (p + 1)/4)
    BigNum u = fresh(), aa = fresh(), quarter = fresh(), check2 = fresh();
    BN_mod_sqr(u.get(), t.get(), P, c);
    BN_mod_mul(u.get(), u.get(), t.get(), P, c);
    BN_mod_mul(u.get(), u.get(), h2.get(), P, c);
    BN_add(quarter.get(), P, one.get());
    // The shift divides by 4 without loss because p + 1 is a multiple of 4. For p = 7, quarter is
    // 2 and the exponent becomes 6 - 2 = 4.
    BN_rshift(quarter.get(), quarter.get(), 2);
    BN_sub(exponent.get(), P, one.get());
    BN_sub(exponent.get(), exponent.get(), quarter.get());
    BN_mod_exp(aa.get(), h2.get(), exponent.get(), P, c);
    BN_mod_sqr(check2.get(), aa.get(), P, c);
    BN_mod_mul(check2.get(), check2.get(), h2.get(), P, c);
    BigNum x = fresh(), y = fresh();
    // A^2 h2 is 1 when h2 is a nonzero square, and then A h2 is its root. With p = 7 and h2 = 2, A
    // is 2^4 = 2, the test gives 8 = 1, and y = 4 squares to 2. Otherwise it is -1 and A U squares
    // to h(X3), so X3 is taken.
    if (BN_is_one(check2.get())) {
        BN_copy(x.get(), x2.get());
        BN_mod_mul(y.get(), aa.get(), h2.get(), P, c);
    } else {
        BN_copy(x.get(), x3.get());
        BN_mod_mul(y.get(), aa.get(), u.get(), P, c);
    }
    Point point(EC_POINT_new(group));
    // Final gate: coordinates that do not satisfy the curve equation end in a CryptoError instead
    // of a point.
    check(point != nullptr &&
              EC_POINT_set_affine_coordinates(group, point.get(), x.get(), y.get(), c) == 1 &&
              EC_POINT_is_on_curve(group, point.get(), c) == 1,
          "Integrated Mapping point");
    return point;
}

DhGroup dhGroup(int parameterId) {
    static const char* const kNames[] = {"dh_1024_160", "dh_2048_224", "dh_2048_256"};
    // The DHX key type is used because its parameters include the subgroup order q, which the key
    // check and the private exponent need.
    OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "DHX", nullptr));
    // The identifier is a plain index, so it must be 0, 1 or 2; the command line admits only these
    // for DH.
    std::string name = kNames[parameterId];
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, name.data(), 0),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEY_PARAMETERS, params) != 1) {
        throw CryptoError("DH group " + name);
    }
    Pkey key(raw);
    BIGNUM* p = nullptr;
    BIGNUM* q = nullptr;
    BIGNUM* g = nullptr;
    // With a null pointer passed in, OpenSSL allocates the number and the caller owns it. All
    // three are wrapped before the null test below, so the ones that did arrive are freed when
    // another is missing.
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_FFC_P, &p);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_FFC_Q, &q);
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_FFC_G, &g);
    DhGroup group{BigNum(p), BigNum(q), BigNum(g)};
    if (!group.p || !group.q || !group.g) {
        throw CryptoError("DH group parameters " + name);
    }
    return group;
}

Bytes modExp(const DhGroup& group, const BIGNUM* base, const BIGNUM* exponent) {
    BnCtx ctx(BN_CTX_new());
    BigNum r(BN_new());
    if (!ctx || !r || BN_mod_exp(r.get(), base, exponent, group.p.get(), ctx.get()) != 1) {
        throw CryptoError("BN_mod_exp");
    }
    // Padded to the length of p, 128 bytes for the 1024-bit group, so a shared secret or public
    // key with a zero top byte keeps its length.
    return fromBn(r.get(), group.bytes());
}

// An unacceptable key gives false, while a failing OpenSSL call inside the helpers still throws.
bool validDhKey(const DhGroup& group, const Bytes& key) {
    if (key.size() != group.bytes()) {
        return false;
    }
    BigNum y = toBn(key);
    BigNum pMinusOne(BN_dup(group.p.get()));
    BN_sub_word(pMinusOne.get(), 1);
    // Leaves out 0, 1, p - 1 and anything larger: 1 and p - 1 generate groups of one or two
    // elements, which would make the shared secret guessable.
    if (BN_cmp(y.get(), BN_value_one()) <= 0 || BN_cmp(y.get(), pMinusOne.get()) >= 0) {
        return false;
    }
    // Tests membership of the subgroup of order q. With p = 23 and q = 11, 2^11 = 1 passes, but
    // 5^11 = 22 does not.
    BigNum one = toBn(modExp(group, y.get(), group.q.get()));
    return BN_is_one(one.get()) == 1;
}

BigNum dhPrivateKey(const DhGroup& group) {
    BigNum k(BN_new());
    do {
        // The range is q, not p, because powers of g repeat after q steps. Zero is drawn again,
        // since it would make the public key 1.
        if (BN_priv_rand_range(k.get(), group.q.get()) != 1) {
            throw CryptoError("BN_priv_rand_range");
        }
    } while (BN_is_zero(k.get()));
    return k;
}

}  // namespace kaveli::vcard::crypto
