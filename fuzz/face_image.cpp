// A face image as the card gives it in DG2 (JPEG or JPEG 2000), made
// displayable: the JPEG 2000 decoder runs on untrusted bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "service/FaceImage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kaveli::service;
    const std::span<const std::uint8_t> bytes(data, size);
    const auto type = face::detectImageType(bytes);
    try {
        const kaveli::Bytes jpeg = face::displayableJpeg(bytes);
        // Only a recognised image converts, and what comes out is a JPEG.
        if (!type || face::detectImageType(jpeg) != face::ImageType::Jpeg) std::abort();
    } catch (const FaceImageException&) {
        if (type == face::ImageType::Jpeg) std::abort();  // JPEG passes through as it is
    }
    return 0;
}
