#include "service/StoredFace.h"

#include <exception>

#include "service/FaceImage.h"

namespace kaveli::service {

namespace {

/// Held by the one conversion that runs.
std::mutex conversions;

}  // namespace

const Bytes& StoredFace::jpeg() const {
    std::call_once(converted_, [this] {
        // Nothing escapes: an exception would leave the conversion to be
        // tried again by the next request.
        try {
            std::lock_guard one(conversions);
            jpeg_ = face::displayableJpeg(image_);
        } catch (const std::exception& e) {
            refusal_ = e.what();
        } catch (...) {
            refusal_ = "Cannot convert the face image";
        }
    });
    if (!jpeg_) throw FaceImageException(refusal_);
    return *jpeg_;
}

}  // namespace kaveli::service
