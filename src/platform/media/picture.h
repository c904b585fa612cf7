// Pictures: decoding PNG and JPEG bytes into an engine picture (Texture2D, RGBA
// rows from the top), and encoding a picture as PNG.
//
// Relies on stb_image (decoding, compiled into this module only) and libpng
// (encoding). Pure functions over bytes: safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/engine/ui.h"
#pragma GCC visibility push(default)

namespace kt {

// Largest picture DecodePicture accepts, per side; a claim beyond it in a file's
// header is refused before any pixel memory is taken.
inline constexpr int kMaxPictureSide = 16384;
// Largest number of pixels (256 MiB of RGBA), for the same reason.
inline constexpr long long kMaxPicturePixels = 8192LL * 8192;

// The decoded picture (any PNG or baseline/progressive JPEG; grey and palette
// pictures come out as RGBA too), or null with the reason in `error` when given.
std::shared_ptr<Texture2D> DecodePicture(std::span<const std::uint8_t> bytes, std::string* error = nullptr);

// PNG bytes of the picture: 8-bit RGB when every pixel is opaque, 8-bit RGBA
// otherwise. Throws ArgumentError for an empty picture or one whose pixel buffer
// does not match its size.
std::vector<std::uint8_t> EncodePng(const Texture2D& picture);

}  // namespace kt
#pragma GCC visibility pop
