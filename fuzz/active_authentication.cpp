// Active Authentication: the chip's answer to INTERNAL AUTHENTICATE opened
// with the DG15 key, then the ISO/IEC 9796-2 recovery (trailer, digest, M1).
// The first byte chooses what the rest is:
//  even: the recovered message F. The target signs it with its own key (raw
//        RSA), so every input reaches the trailer and digest handling.
//  odd:  a two-byte length, a DG15 body (SubjectPublicKeyInfo) of that
//        length, then the chip's answer: hostile keys and signatures.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "lds/Asn1Length.h"
#include "lds/DataGroup.h"
#include "security/ActiveAuthentication.h"
#include "transport/Iso7816.h"
#include "transport/OpenSslPtr.h"

using namespace kaveli;

namespace {

// A test key of the fuzz target only (RSA-1024, as on the virtual card).
constexpr const char* kKeyPem = R"(
-----BEGIN PRIVATE KEY-----
MIICeAIBADANBgkqhkiG9w0BAQEFAASCAmIwggJeAgEAAoGBAPRcBkb7Sr1UfJSj
vi9PIwCW5tSmzTMKBmkUiAoPMTYshmXZs/xRAUi4ekH0SaQgrdIEup6fnQ2gE+oe
MsghO8IzVc4rWhaEzFPA9mGwOEQoZLyroyd/bS8wPaSFbJW709UV598kMpJsKOfb
WNu2qNaWAtbjpOsMrVYMBShI3aK3AgMBAAECgYEA3fgqC5iBj/KLKEqFnFv6o7Jw
BINwqwhUQmfQG7MpNNjFTQexI2ZCEFjjVb4eluTIgJqjGyxKcfITpPvBjWIC8ONi
UtEFz8jkBqeV9jDowiYjAgaekFumDyhD/KcmyevaP67KnI6cxDuKR/t3hjEAaILd
ZfvN7uqHMIGOvw8uuYECQQD7MbcDw0KDJCNFnbV4I1vc48zkKp6ZvtuEbAYLZcwU
kPMkaoUjfsy+/WFuMPeDgCipFcDGeBBMR3k/E6kllfCxAkEA+QjVubmJNKQdX5Ti
nOrfY8B5zxIxtr8nhhngNGrJ6s7mPTKmsiy7wBAb6UveUJzdUSFFIsh1b8kmXYUC
IY1j5wJBAODrgQ5TdmjqoNKjBmyObKD7MOlU6DKOXQzTlQ37lqMLr0r6PkCsNzUE
uIrsOZR72uyb18NemmlSzlQWjKxk9+ECQFO8GMD+FZhRpl7BHQFOKBbOXSa3I2gj
FhMNGEoHriT5tIjXQx2d1PNbd0cWb4YDeJcS7MApTvNrWy8OzgyiEfkCQQCd0kPR
qQEiafepOC51yu1yO+yfMfyGrD8tVZJ8owhEir934fjrDWpNbEStj+MN/ZgsaPOU
TRFV3fpAXrwBAxeb
-----END PRIVATE KEY-----
)";

/// Answers every command with the chip's answer and 90 00.
class AnsweringReader : public Reader {
  public:
    Bytes answer;
    ResponseAPDU transmit(const CommandAPDU&) override { return ResponseAPDU(answer, 0x90, 0x00); }
};

struct Key {
    std::shared_ptr<EVP_PKEY> pkey;
    Bytes spki;  // the DG15 body
};

const Key& key() {
    static const Key k = [] {
        const OpenSslPtr<BIO, BIO_free> bio(BIO_new_mem_buf(kKeyPem, -1));
        Key out{std::shared_ptr<EVP_PKEY>(
                    PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free),
                {}};
        if (!out.pkey) std::abort();
        out.spki = derOf(i2d_PUBKEY, out.pkey.get());
        if (out.spki.empty()) std::abort();
        return out;
    }();
    return k;
}

// F raised to the private exponent: the answer that opens to F. F is taken
// as a number below the modulus (its top bit cleared, left-padded).
Bytes sign(ByteSpan message) {
    const auto size = static_cast<std::size_t>(EVP_PKEY_get_size(key().pkey.get()));
    Bytes f(size, 0);
    const ByteSpan tail = message.size() > size ? message.last(size) : message;
    std::copy(tail.begin(), tail.end(), f.end() - static_cast<std::ptrdiff_t>(tail.size()));
    f[0] &= 0x7F;
    const OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(
        EVP_PKEY_CTX_new(key().pkey.get(), nullptr));
    Bytes signature(size);
    std::size_t length = signature.size();
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), signature.data(), &length, f.data(), f.size()) != 1) {
        std::abort();
    }
    signature.resize(length);
    return signature;
}

lds::DataGroup15 dg15(const Bytes& body) {
    Bytes header = lds::toAsn1Length(body.size());
    header.insert(header.begin(), 0x6F);
    return lds::DataGroup15(lds::DataGroupFile(header, body));
}

// The digest length of the hash a trailer names: BC is SHA-1, else the
// ISO/IEC 10118-3 identifier (0 for one the reader does not take).
std::size_t digestLengthNamedBy(std::uint8_t trailer) {
    switch (trailer) {
        case 0xBC:
        case 0x33:
            return 20;
        case 0x34:
            return 32;
        case 0x35:
            return 64;
        case 0x36:
            return 48;
        case 0x38:
            return 28;
        default:
            return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    ByteSpan input(data + 1, size - 1);
    AnsweringReader reader;
    Bytes dg15Body;
    if ((data[0] & 1) == 0) {
        dg15Body = key().spki;
        reader.answer = sign(input);
    } else {
        if (input.size() < 2) return 0;
        const std::size_t length = (std::size_t{input[0]} << 8) | input[1];
        input = input.subspan(2);
        if (length > input.size()) return 0;
        dg15Body.assign(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length));
        reader.answer.assign(input.begin() + static_cast<std::ptrdiff_t>(length), input.end());
    }
    Iso7816 iso(reader);
    security::ActiveAuthentication aa(iso);
    const lds::DataGroup15 file = dg15(dg15Body);
    try {
        aa.executeAA(file);
        // Header byte, digest and trailer were all found in F: T is BC (SHA-1)
        // or the hash identifier before CC, and D has that hash's length.
        if (aa.T().size() != 1 || aa.D().size() != digestLengthNamedBy(aa.T()[0])) std::abort();
    } catch (const security::ActiveAuthenticationException&) {
    } catch (const security::OpenSSLException&) {
    }
    try {
        (void)aa.algorithm(file);
    } catch (const security::ActiveAuthenticationException&) {
    }
    try {
        (void)aa.getPubKey(file);
    } catch (const security::OpenSSLException&) {
    }
    (void)aa.toString();
    return 0;
}
