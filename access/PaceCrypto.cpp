/*
 * Wraps the shared AES and SHA-1 helpers into the operations that PACE and its secure messaging
 * need. No state is kept between calls: the caller advances the send sequence counter and passes
 * the same value for both sides of a message. Encryption and decryption each encrypt that counter
 * to get the CBC IV, so a counter out of step yields a wrong first block.
 */
#include "access/PaceCrypto.h"

#include "access/CryptoSupport.h"
#include "access/SecretBytes.h"
#include "access/SecureMessaging.h"

namespace kaveli::access {

Bytes PaceCrypto::encryptBlock(ByteSpan key, ByteSpan plaintext) const {
    return crypto::aesEcb(key, plaintext, true);
}

Bytes PaceCrypto::decryptBlock(ByteSpan key, ByteSpan ciphertext) const {
    return crypto::aesEcb(key, ciphertext, false);
}

Bytes PaceCrypto::encrypt(ByteSpan key, ByteSpan ssc, ByteSpan plaintext) const {
    const Bytes iv = encryptBlock(key, ssc);
    SecretBytes padded(addPadding(plaintext));
    return crypto::aesCbc(key, iv, padded, true);
}

Bytes PaceCrypto::decrypt(ByteSpan key, ByteSpan ssc, ByteSpan ciphertext) const {
    const Bytes iv = encryptBlock(key, ssc);
    SecretBytes padded(crypto::aesCbc(key, iv, ciphertext, false));
    return unpad(padded);
}

Bytes PaceCrypto::getMAC(ByteSpan key, ByteSpan ssc, ByteSpan data) const {
    Bytes input(ssc.begin(), ssc.end());
    input.insert(input.end(), data.begin(), data.end());
    return crypto::aesCmac(key, addPadding(input));
}

Bytes PaceCrypto::getCMAC(ByteSpan key, ByteSpan data) const {
    return crypto::aesCmac(key, data);
}

Bytes PaceCrypto::kdf(ByteSpan password, int c) const {
    SecretBytes input([&] {
        Bytes in(password.begin(), password.end());
        const auto counter = static_cast<std::uint32_t>(c);
        for (int shift = 24; shift >= 0; shift -= 8) {
            in.push_back(static_cast<std::uint8_t>(counter >> shift));
        }
        return in;
    }());
    // SHA-1 gives 20 bytes and AES-128 takes 16, so the last 4 are dropped; the digest contains
    // the key and is wiped after the copy.
    Bytes digest = crypto::sha1(input);
    Bytes key(digest.begin(), digest.begin() + 16);
    wipe(digest);
    return key;
}

Bytes PaceCrypto::addPadding(ByteSpan data) const {
    Bytes out(data.begin(), data.end());
    // The marker goes in even when the data already fills its blocks, so 15 bytes become 16 and 16
    // become 32.
    out.push_back(0x80);
    while (out.size() % 16 != 0) out.push_back(0x00);
    return out;
}

}  // namespace kaveli::access
