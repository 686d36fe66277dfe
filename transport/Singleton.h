#pragma once
// One shared instance per class, re-initialised at each "construction".

#include <mutex>

namespace kaveli {

/// CRTP base: T::instance() returns the one instance of T and runs
/// T::initialise() on it again, so what initialise() sets returns to its
/// initial value. T must be default-constructible by Singleton<T> and provide
/// initialise(), which must guard its own state (requests run concurrently).
template <class T>
class Singleton {
  public:
    static T& instance() {
        T& shared = sharedInstance();
        shared.initialise();
        return shared;
    }

  protected:
    /// The one instance, without re-running initialise().
    static T& sharedInstance() {
        static T shared;
        return shared;
    }

    Singleton() = default;
    ~Singleton() = default;
    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;
};

}  // namespace kaveli
