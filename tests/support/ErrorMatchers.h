#pragma once
// Matchers for the errors the tests expect, for EXPECT_THAT on a callable:
// what an error says, the status word it carries, a type it must not have.

#include <gmock/gmock.h>

#include <exception>
#include <string>

#include "transport/Iso7816.h"

namespace kaveli::test {

/// An exception whose what() matches `text` (a string or a string matcher);
/// ThrowsMessage says the same when nothing else is checked.
template <typename M>
auto Message(M text) {
    return ::testing::Property("what", &std::exception::what,
                               ::testing::MatcherCast<std::string>(text));
}

/// An exception whose dynamic type is not also an `Other`.
template <typename Other>
auto IsNotA() {
    return ::testing::Not(::testing::WhenDynamicCastTo<const Other&>(::testing::_));
}

/// An Iso7816Exception with status word `sw1` `sw2`.
inline auto HasStatus(int sw1, int sw2) {
    return ::testing::AllOf(::testing::Property("sw1", &Iso7816Exception::sw1, sw1),
                            ::testing::Property("sw2", &Iso7816Exception::sw2, sw2));
}

/// A callable that throws an Iso7816Exception with status word `sw1` `sw2`:
/// EXPECT_THAT([&] { iso.readBinary(0, 4); }, ThrowsStatus(0x69, 0x82)).
inline auto ThrowsStatus(int sw1, int sw2) {
    return ::testing::Throws<Iso7816Exception>(HasStatus(sw1, sw2));
}

}  // namespace kaveli::test
