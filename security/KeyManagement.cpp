#include "security/KeyManagement.h"

#include "access/CryptoSupport.h"

namespace kaveli::security {

KeyManagement::KeyManagement(const std::optional<Bytes>& publicKeyChip) {
    if (!publicKeyChip || publicKeyChip->empty()) {
        throw KeyManagementException("The chip public key for Chip Authentication is missing");
    }
    publicKeyChip_ = *publicKeyChip;
    agree(*access::standardizedDomainParameters(13), access::SessionCipher::Aes128);
}

KeyManagement::KeyManagement(const access::PaceGroup& group, const Bytes& publicKeyChip,
                             access::SessionCipher cipher)
    : publicKeyChip_(publicKeyChip) {
    agree(group, cipher);
}

void KeyManagement::agree(const access::PaceGroup& group, access::SessionCipher cipher) {
    try {
        group.checkPublicKey(publicKeyChip_);
    } catch (const access::CryptoError& e) {
        throw KeyManagementException("The chip public key is not a key of " + group.name() + ": " +
                                     e.what());
    }
    try {
        // The ephemeral key comes from the library's random source, in [1, order - 1].
        privateKey_ = group.generatePrivateKey();
        publicKey_ = group.publicKey(privateKey_);
        sharedSecret_ = group.sharedSecret(privateKey_, publicKeyChip_);
    } catch (const access::CryptoError& e) {
        throw KeyManagementException(std::string("The key agreement with the chip key failed: ") +
                                     e.what());
    }
    const access::CipherSuite suite(cipher);
    ksEnc_ = access::SecretBytes(suite.kdf(sharedSecret_, 1));
    ksMac_ = access::SecretBytes(suite.kdf(sharedSecret_, 2));
}

std::tuple<Bytes, access::SecretBytes, access::SecretBytes> KeyManagement::getKey() const {
    return {publicKey_, ksEnc_, ksMac_};
}

}  // namespace kaveli::security
