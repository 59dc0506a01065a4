#pragma once
// Preview images, made with libvips.

#include <optional>
#include <string>

namespace zolvin::service {

// Longest side of a thumbnail, in pixels.
inline constexpr int thumbnailSide = 256;

// A JPEG no larger than thumbnailSide on its longest side, made from the
// JPEG or PNG image that `fd` (a regular file, read from its start) holds;
// nothing for any other contents, for images that cannot be decoded and for
// images whose decoding would take more memory than the service allows
// (progressive JPEGs and interlaced PNGs of more than 16 megapixels, which
// are decoded whole).
// Safe to call from several threads at once; slow, so keep it off the io
// thread.
std::optional<std::string> makeThumbnail(int fd);

}  // namespace zolvin::service
