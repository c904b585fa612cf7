// Picture decoding (stb_image, static in this file) and PNG encoding (libpng).
#include "platform/media/picture.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

#include "platform/engine/errors.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
// Must be defined ahead of the stb include, which otherwise falls back on its own limit.
#define STBI_MAX_DIMENSIONS 16384
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

// Ties the decoder's limit to the one the header promises: changing either alone stops the build.
static_assert(STBI_MAX_DIMENSIONS == kt::kMaxPictureSide);

namespace kt {

// Works in two passes over the same bytes: the first reads the size from the header, the second
// decodes. Each failure goes through the fail helper, which stores the reason if the caller wants
// it and returns null.
std::shared_ptr<Texture2D> DecodePicture(std::span<const std::uint8_t> bytes, std::string* error) {
  auto fail = [&](std::string why) -> std::shared_ptr<Texture2D> {
    if (error) *error = std::move(why);
    return nullptr;
  };
  if (bytes.empty()) return fail("no picture data");
  // stb_image takes the length as an int, so anything longer would not survive the cast below.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return fail("picture data too large");
  int w = 0, h = 0, channels = 0;
  const int len = static_cast<int>(bytes.size());
  if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &channels))
    return fail(std::string("not a PNG or JPEG picture: ") + stbi_failure_reason());
  // Both sides can pass the per-side limit while the area does not: 16384 x 4096 is exactly the
  // 67108864 pixels allowed, 16384 x 4097 is refused. The product is formed in long long so that
  // it cannot overflow.
  if (static_cast<long long>(w) * h > kMaxPicturePixels)
    return fail("picture too large: " + std::to_string(w) + " x " + std::to_string(h));
  // The final 4 asks for RGBA whatever the file holds; channels still receives the file's own
  // count and is not used further.
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), len, &w, &h, &channels, 4);
  if (!pixels) return fail(std::string("could not decode the picture: ") + stbi_failure_reason());
  auto tex = std::make_shared<Texture2D>();
  tex->width = w;
  tex->height = h;
  tex->rgba.assign(pixels, pixels + static_cast<size_t>(w) * h * 4);
  // The pixels were copied into the texture, so the decoder's buffer is released here with stb's
  // own function.
  stbi_image_free(pixels);
  return tex;
}

namespace {
// Shared by the libpng callbacks: EncodePng registers the same object as both the error pointer
// and the write pointer.
struct PngWriteState {
  std::vector<std::uint8_t>* out;
  std::string error;
};

void WriteBytes(png_structp png, png_bytep data, png_size_t len) {
  auto* s = static_cast<PngWriteState*>(png_get_io_ptr(png));
  s->out->insert(s->out->end(), data, data + len);
}
// The output is a vector in memory, so there is nothing to flush.
void Flush(png_structp) {}
// libpng requires that an error handler does not return. The message is saved first, then the jump
// lands in the setjmp branch of EncodePng, which turns it into an exception.
void OnError(png_structp png, png_const_charp msg) {
  auto* s = static_cast<PngWriteState*>(png_get_error_ptr(png));
  s->error = msg ? msg : "unknown libpng error";
  png_longjmp(png, 1);
}
void OnWarning(png_structp, png_const_charp) {}
}  // namespace

std::vector<std::uint8_t> EncodePng(const Texture2D& picture) {
  if (picture.width <= 0 || picture.height <= 0) throw ArgumentError("EncodePng: the picture is empty");
  const size_t pixels = static_cast<size_t>(picture.width) * picture.height;
  // The alpha scan, the row copy and the row pointers below all index by width and height and rely
  // on this match.
  if (picture.rgba.size() != pixels * 4)
    throw ArgumentError("EncodePng: the picture holds " + std::to_string(picture.rgba.size()) + " bytes, not " +
                        std::to_string(pixels * 4) + " for " + std::to_string(picture.width) + " x " +
                        std::to_string(picture.height));
  bool opaque = true;
  // Looks at every fourth byte, the alpha, and stops at the first one that is not 255.
  for (size_t i = 3; i < picture.rgba.size() && opaque; i += 4) opaque = picture.rgba[i] == 255;
  const int channels = opaque ? 3 : 4;

  // Rows in the layout libpng writes; built before setjmp so nothing with a
  // destructor is created between setjmp and a longjmp.
  std::vector<std::uint8_t> rows(pixels * channels);
  if (opaque) {
    // Drops the alpha byte of each pixel, so two pixels shrink from 8 bytes to 6.
    for (size_t i = 0; i < pixels; ++i) std::memcpy(&rows[i * 3], &picture.rgba[i * 4], 3);
  } else {
    rows = picture.rgba;
  }
  // libpng takes one pointer per row. In an RGB picture 10 pixels wide, row 2 starts at byte 2 *
  // 10 * 3 = 60. The pointers refer into rows, which must not be resized until writing ends.
  std::vector<png_bytep> row_ptrs(picture.height);
  for (int y = 0; y < picture.height; ++y)
    row_ptrs[y] = rows.data() + static_cast<size_t>(y) * picture.width * channels;

  std::vector<std::uint8_t> out;
  PngWriteState state{&out, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning);
  if (!png) throw std::runtime_error("EncodePng: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw std::runtime_error("EncodePng: out of memory");
  }
  // Returns 0 when first called and 1 after OnError has jumped back, so this branch runs only on
  // failure. It frees the libpng structures before throwing.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("EncodePng: " + state.error);
  }
  png_set_write_fn(png, &state, WriteBytes, Flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height), 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, row_ptrs.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace kt
