#pragma once
// Matchers for the status word a card error carries, for EXPECT_THAT.

#include <gmock/gmock.h>

#include "transport/Iso7816.h"

namespace kaveli::test {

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
