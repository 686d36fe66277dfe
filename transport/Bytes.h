#pragma once
// Shared byte vocabulary of the card library.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kaveli {

/// An owned byte string: card data, keys, cryptograms, serialised APDUs.
using Bytes = std::vector<std::uint8_t>;
/// A read-only view of bytes, for parameters.
using ByteSpan = std::span<const std::uint8_t>;
/// The hex list form: one integer 0..255 per byte (what PC/SC is handed).
using HexList = std::vector<int>;

}  // namespace kaveli
