#pragma once
// The face of a stored result: the card's image bytes, and the JPEG a browser
// can show, made from them once.

#include <mutex>
#include <optional>
#include <string>

#include "transport/Bytes.h"

namespace kaveli::service {

/// Shared by the requests that ask for one stored result's face. A JPEG 2000
/// face is converted on the first request for a JPEG and never again for this
/// result: the JPEG, or the refusal, is kept with it. Requests that arrive
/// during the conversion wait for it; conversions of different results run
/// one at a time in the process, so a hostile face costs one conversion's
/// memory at most.
class StoredFace {
  public:
    explicit StoredFace(Bytes image) : image_(std::move(image)) {}
    StoredFace(const StoredFace&) = delete;
    StoredFace& operator=(const StoredFace&) = delete;

    /// The image as the card holds it.
    const Bytes& image() const { return image_; }
    /// The image as a JPEG: a JPEG as it is, JPEG 2000 converted. Throws
    /// FaceImageException, with the same text on every call, when the face
    /// cannot be converted.
    const Bytes& jpeg() const;

  private:
    Bytes image_;
    mutable std::once_flag converted_;
    mutable std::optional<Bytes> jpeg_;
    mutable std::string refusal_;
};

}  // namespace kaveli::service
