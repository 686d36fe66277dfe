#pragma once
// One owning-pointer shape for every OpenSSL object: the object's own free
// function as a stateless deleter.

#include <memory>

namespace kaveli::access {

template <auto Free>
struct OpenSslFree {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};

/// std::unique_ptr that releases T with Free (e.g. OpenSslPtr<X509, X509_free>).
template <typename T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<Free>>;

}  // namespace kaveli::access
