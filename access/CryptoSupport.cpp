/*
 * Wraps OpenSSL's ciphers, CMAC, digests and big numbers as one-shot functions that return a new
 * value or throw CryptoError. The AES and DES functions check or expand the key and then meet in
 * runCipher(), which takes whole blocks and adds no padding, so callers pad beforehand and strip
 * afterwards. No state is kept between calls, and owning pointers free the OpenSSL objects even
 * when an exception leaves a function.
 */
#include "access/CryptoSupport.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>

#include "access/SecretBytes.h"
#include "transport/OpenSslPtr.h"

namespace kaveli::access {

// OPENSSL_cleanse is used because a plain memset on a buffer about to be freed may be optimised
// away. The buffer keeps its length.
void wipe(Bytes& bytes) noexcept {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& text) noexcept {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

namespace crypto {
namespace {

// OpenSSL takes these lengths as int, so a larger size is refused before the cast could turn it
// negative.
int intLength(std::size_t n) {
    if (n > static_cast<std::size_t>(INT_MAX)) throw CryptoError("Input too large");
    return static_cast<int>(n);
}

enum class AesMode { ECB, CBC };

// The key length alone picks the variant: 24 bytes in CBC mode give AES-192-CBC. Other lengths
// throw, which makes this the key check of the AES functions and of aesCmac().
const char* aesName(std::size_t keyLength, AesMode mode) {
    const bool ecb = mode == AesMode::ECB;
    switch (keyLength) {
        case 16:
            return ecb ? "AES-128-ECB" : "AES-128-CBC";
        case 24:
            return ecb ? "AES-192-ECB" : "AES-192-CBC";
        case 32:
            return ecb ? "AES-256-ECB" : "AES-256-CBC";
        default:
            throw CryptoError("Invalid AES key length: " + std::to_string(keyLength) + " bytes");
    }
}

// One whole-block run of a cipher without padding. The key is copied into
// `key` by the caller (already expanded where needed).
Bytes runCipher(const char* name, ByteSpan key, ByteSpan iv, ByteSpan data, bool encrypt,
                std::size_t blockSize) {
    if (data.size() % blockSize != 0) {
        throw CryptoError(std::string(name) + ": data length " + std::to_string(data.size()) +
                          " is not a multiple of the block size");
    }
    OpenSslPtr<EVP_CIPHER, EVP_CIPHER_free> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
    if (!cipher) throw CryptoError(std::string("Cipher unavailable: ") + name);
    // EVP_CipherInit_ex2 gets bare pointers without lengths, so a short key or IV would be read
    // past its end; both sizes are compared first.
    if (static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher.get())) != key.size()) {
        throw CryptoError(std::string(name) + ": wrong key length");
    }
    // ECB reports an IV length of 0; the iv argument is then ignored and null is passed on.
    const int ivLength = EVP_CIPHER_get_iv_length(cipher.get());
    if (ivLength > 0 && static_cast<std::size_t>(ivLength) != iv.size()) {
        throw CryptoError(std::string(name) + ": wrong IV length");
    }
    OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), ivLength > 0 ? iv.data() : nullptr,
                           encrypt ? 1 : 0, nullptr) != 1) {
        throw CryptoError(std::string(name) + ": initialisation failed");
    }
    // Padding is on by default. Left on, encryption would append a whole extra block and
    // decryption would try to strip one.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // One spare block gives EVP_CipherUpdate its working room: with 8-byte blocks, 32 bytes in
    // allocate 40, and the resize below cuts them back to the 32 written.
    Bytes out(data.size() + blockSize);
    int written = 0;
    int final = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(), intLength(data.size())) !=
            1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final) != 1) {
        throw CryptoError(std::string(name) + ": operation failed");
    }
    out.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(final));
    return out;
}

// DES-EDE3 key from a single DES key (K|K|K) or a two-key 3DES key (K1|K2|K1).
SecretBytes ede3Key(ByteSpan key) {
    Bytes k;
    // With K|K|K the middle decryption undoes the first encryption, which leaves single DES. K1|K2
    // gets K1 appended and grows from 16 to 24 bytes.
    if (key.size() == 8) {
        for (int i = 0; i < 3; ++i) k.insert(k.end(), key.begin(), key.end());
    } else if (key.size() == 16) {
        k.assign(key.begin(), key.end());
        k.insert(k.end(), key.begin(), key.begin() + 8);
    } else {
        throw CryptoError("Invalid DES key length: " + std::to_string(key.size()) + " bytes");
    }
    return SecretBytes(std::move(k));
}

}  // namespace

Bytes aesEcb(ByteSpan key, ByteSpan data, bool encrypt) {
    return runCipher(aesName(key.size(), AesMode::ECB), key, {}, data, encrypt, 16);
}

Bytes aesCbc(ByteSpan key, ByteSpan iv, ByteSpan data, bool encrypt) {
    return runCipher(aesName(key.size(), AesMode::CBC), key, iv, data, encrypt, 16);
}

Bytes aesCmac(ByteSpan key, ByteSpan data) {
    OpenSslPtr<EVP_MAC, EVP_MAC_free> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
    if (!mac) throw CryptoError("CMAC unavailable");
    OpenSslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> ctx(EVP_MAC_CTX_new(mac.get()));
    std::string cipherName = aesName(key.size(), AesMode::CBC);
    // The length 0 makes OpenSSL measure the name itself. The parameter points into cipherName,
    // which therefore has to live until EVP_MAC_init has run.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipherName.data(), 0),
        OSSL_PARAM_construct_end()};
    Bytes out(16);
    std::size_t outLength = 0;
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &outLength, out.size()) != 1 || outLength != 16) {
        throw CryptoError("AES-CMAC failed");
    }
    return out;
}

Bytes desEcb(ByteSpan key, ByteSpan data, bool encrypt) {
    // ede3Key() would also accept 16 bytes and so run two-key 3DES; the single DES functions
    // insist on 8 themselves.
    if (key.size() != 8) throw CryptoError("Invalid single DES key length");
    return runCipher("DES-EDE3-ECB", ede3Key(key), {}, data, encrypt, 8);
}

Bytes desCbc(ByteSpan key, ByteSpan iv, ByteSpan data, bool encrypt) {
    if (key.size() != 8) throw CryptoError("Invalid single DES key length");
    return runCipher("DES-EDE3-CBC", ede3Key(key), iv, data, encrypt, 8);
}

Bytes tdesCbc(ByteSpan key, ByteSpan data, bool encrypt) {
    if (key.size() != 16) throw CryptoError("Invalid two-key triple DES key length");
    const Bytes zeroIv(8, 0);
    return runCipher("DES-EDE3-CBC", ede3Key(key), zeroIv, data, encrypt, 8);
}

Bytes sha1(ByteSpan data) {
    return digest("SHA1", data);
}

Bytes digest(const char* algorithm, ByteSpan data) {
    OpenSslPtr<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(nullptr, algorithm, nullptr));
    // The buffer fits the longest digest; EVP_Digest reports the real length, 20 for SHA1, and the
    // resize cuts to it.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (!md || EVP_Digest(data.data(), data.size(), out.data(), &length, md.get(), nullptr) != 1) {
        throw CryptoError(std::string(algorithm) + " failed");
    }
    out.resize(length);
    return out;
}

// CRYPTO_memcmp reads the full length whatever it finds, so the time taken does not show where the
// first difference lies. Two empty inputs are equal.
bool equalConstantTime(ByteSpan a, ByteSpan b) {
    return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

// 01 00 gives "256"; leading zero bytes vanish, and empty input gives "0".
std::string toDecimal(ByteSpan bytes) {
    OpenSslPtr<BIGNUM, BN_free> n(BN_bin2bn(bytes.data(), intLength(bytes.size()), nullptr));
    if (!n) throw CryptoError("Big number conversion failed");
    OpenSslBuffer<char> text(BN_bn2dec(n.get()));
    if (!text) throw CryptoError("Big number conversion failed");
    return text.get();
}

}  // namespace crypto
}  // namespace kaveli::access
