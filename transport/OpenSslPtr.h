#pragma once
// One owning-pointer shape for every OpenSSL object: the object's own free
// function as a stateless deleter. Header-only, so the layers that do no
// cryptography need no OpenSSL link.

#include <openssl/crypto.h>

#include <memory>

#include "transport/Bytes.h"

namespace kaveli {

template <auto Free>
struct OpenSslFree {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};

/// std::unique_ptr that releases T with Free, e.g. OpenSslPtr<X509, X509_free>.
template <typename T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<Free>>;

/// Frees a buffer OpenSSL allocated for the caller (OPENSSL_free is a macro,
/// so it cannot be a template argument itself).
inline void openSslBufferFree(void* p) {
    OPENSSL_free(p);
}

/// An OpenSSL-allocated buffer, e.g. the text of BN_bn2dec.
template <typename T>
using OpenSslBuffer = OpenSslPtr<T, openSslBufferFree>;

/// What an i2d_* function writes for `object`, e.g. derOf(i2d_X509, cert);
/// empty when the encoding fails.
template <typename Encode, typename T>
Bytes derOf(Encode encode, T* object) {
    unsigned char* out = nullptr;
    const int length = encode(object, &out);
    const OpenSslBuffer<unsigned char> owned(out);
    if (length <= 0 || out == nullptr) return {};
    return Bytes(out, out + length);
}

}  // namespace kaveli
