#pragma once
// The profile's JPEG face as a JPEG 2000 (JP2) image, for a card whose DG2
// holds JPEG 2000 as many national cards do.

#include <cstdint>
#include <vector>

namespace kaveli::vcard {

/// Decodes the JPEG and encodes it as a lossy JP2 file of similar size.
/// Throws std::runtime_error when either step fails.
std::vector<std::uint8_t> jpegToJp2(const std::vector<std::uint8_t>& jpeg);

}  // namespace kaveli::vcard
