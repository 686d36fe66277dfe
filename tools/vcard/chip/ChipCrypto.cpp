#include "tools/vcard/chip/ChipCrypto.h"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace kaveli::vcard::crypto {
namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        throw CryptoError(std::string("OpenSSL failure: ") + what);
    }
}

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

Bytes aes(const Bytes& key, const Bytes* iv, const Bytes& data, bool encrypt) {
    if (data.size() % 16 != 0) {
        throw CryptoError("AES input is not a whole number of blocks");
    }
    OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    check(ctx != nullptr, "EVP_CIPHER_CTX_new");
    check(EVP_CipherInit_ex(ctx.get(), aesCipher(key.size(), iv != nullptr), nullptr, key.data(),
                            iv != nullptr ? iv->data() : nullptr, encrypt ? 1 : 0) == 1,
          "EVP_CipherInit_ex");
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(data.size() + 16);
    int n = 0;
    int tail = 0;
    check(EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) ==
              1,
          "EVP_CipherUpdate");
    check(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) == 1, "EVP_CipherFinal_ex");
    out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(tail));
    return out;
}

Bytes digest(const EVP_MD* md, const Bytes& data) {
    OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    check(ctx != nullptr, "EVP_MD_CTX_new");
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

Bytes cmac(const Bytes& key, const Bytes& data) {
    OpenSslPtr<EVP_MAC, EVP_MAC_free> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
    check(mac != nullptr, "EVP_MAC_fetch CMAC");
    OpenSslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> ctx(EVP_MAC_CTX_new(mac.get()));
    check(ctx != nullptr, "EVP_MAC_CTX_new");
    std::string cipher = key.size() == 32   ? "AES-256-CBC"
                         : key.size() == 24 ? "AES-192-CBC"
                                            : "AES-128-CBC";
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

Bytes kdf(const Bytes& secret, std::uint8_t counter) {
    Bytes input(secret);
    input.insert(input.end(), {0x00, 0x00, 0x00, counter});
    Bytes hash = sha1(input);
    hash.resize(16);
    return hash;
}

Bytes kdf(const Bytes& secret, std::uint8_t counter, std::size_t keyLength) {
    if (keyLength == 16) {
        return kdf(secret, counter);
    }
    Bytes input(secret);
    input.insert(input.end(), {0x00, 0x00, 0x00, counter});
    Bytes hash = sha256(input);
    hash.resize(keyLength);
    return hash;
}

Bytes pad16(const Bytes& data) {
    Bytes out(data);
    out.push_back(0x80);
    while (out.size() % 16 != 0) {
        out.push_back(0x00);
    }
    return out;
}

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

Group curve(int nid) {
    Group group(EC_GROUP_new_by_curve_name(nid));
    check(group != nullptr, "EC_GROUP_new_by_curve_name");
    return group;
}

std::size_t fieldBytes(const EC_GROUP* group) {
    return (static_cast<std::size_t>(EC_GROUP_get_degree(group)) + 7) / 8;
}

BigNum toBn(const Bytes& bigEndian) {
    BigNum bn(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr));
    check(bn != nullptr, "BN_bin2bn");
    return bn;
}

Bytes fromBn(const BIGNUM* bn, std::size_t width) {
    Bytes out(width);
    check(BN_bn2binpad(bn, out.data(), static_cast<int>(width)) == static_cast<int>(width),
          "BN_bn2binpad");
    return out;
}

Bytes encodePoint(const EC_GROUP* group, const EC_POINT* point) {
    Bytes out(1 + 2 * fieldBytes(group));
    const std::size_t n = EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED,
                                             out.data(), out.size(), nullptr);
    check(n == out.size(), "EC_POINT_point2oct");
    return out;
}

Point decodePoint(const EC_GROUP* group, const Bytes& encoded) {
    Point point(EC_POINT_new(group));
    check(point != nullptr, "EC_POINT_new");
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
    check(EC_POINT_mul(group, out.get(), n, q, m, ctx.get()) == 1, "EC_POINT_mul");
    return out;
}

Bytes randomScalar(const EC_GROUP* group) {
    const BIGNUM* order = EC_GROUP_get0_order(group);
    BigNum k(BN_new());
    check(k != nullptr, "BN_new");
    do {
        check(BN_priv_rand_range(k.get(), order) == 1, "BN_priv_rand_range");
    } while (BN_is_zero(k.get()));
    return fromBn(k.get(), static_cast<std::size_t>(BN_num_bytes(order)));
}

}  // namespace kaveli::vcard::crypto
