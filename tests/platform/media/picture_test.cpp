// Picture decoding and PNG encoding on real bytes.
#include <gtest/gtest.h>

#include "platform/engine/errors.h"
#include "platform/media/picture.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace kt {
namespace {

// Red follows the column, green the row and blue the checker pattern, so swapped rows or channels
// show up in a comparison. Only the top left texel takes the given alpha. Sizes must stay small,
// as x * 40 and y * 60 have to fit a byte.
Texture2D Checker(int w, int h, std::uint8_t alpha) {
  Texture2D t;
  t.width = w;
  t.height = h;
  t.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &t.rgba[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 40);
      p[1] = static_cast<std::uint8_t>(y * 60);
      p[2] = (x + y) % 2 ? 255 : 0;
      p[3] = (x == 0 && y == 0) ? alpha : 255;
    }
  return t;
}

TEST(Picture, PngRoundTripsWithAndWithoutAlpha) {
  // With 7, a single texel that is not opaque must be enough to make the encoder keep the alpha
  // channel.
  for (std::uint8_t alpha : {std::uint8_t{255}, std::uint8_t{7}}) {
    Texture2D src = Checker(5, 3, alpha);
    auto png = EncodePng(src);
    // Guards the reads below. The colour type is at offset 25: 8 bytes of signature, 8 of chunk
    // length and type, 4 each for width and height, 1 for bit depth.
    ASSERT_GT(png.size(), 26u);
    EXPECT_EQ(png[1], 'P');
    // IHDR colour type: 2 = RGB for an opaque picture, 6 = RGBA otherwise.
    EXPECT_EQ(png[25], alpha == 255 ? 2 : 6);
    std::string error;
    auto back = DecodePicture(png, &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->width, 5);
    EXPECT_EQ(back->height, 3);
    EXPECT_EQ(back->rgba, src.rgba);
  }
}

// Write callback for stb, which may deliver the file in several pieces; each is added to the end
// of the vector passed as the context.
void AppendBytes(void* ctx, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(ctx);
  auto* p = static_cast<std::uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}

TEST(Picture, JpegDecodesTopRowFirst) {
  // 16 x 16: red top half, blue bottom half, written at top quality.
  std::vector<std::uint8_t> rgb(16 * 16 * 3);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      std::uint8_t* p = &rgb[(y * 16 + x) * 3];
      p[0] = y < 8 ? 255 : 0;
      p[2] = y < 8 ? 0 : 255;
    }
  std::vector<std::uint8_t> jpeg;
  ASSERT_TRUE(stbi_write_jpg_to_func(AppendBytes, &jpeg, 16, 16, 3, rgb.data(), 100));
  auto tex = DecodePicture(jpeg);
  ASSERT_TRUE(tex);
  ASSERT_EQ(tex->width, 16);
  // Rows 2 and 13 lie well inside their halves, away from the colour change at row 8. JPEG is
  // lossy, so the checks use limits instead of exact values.
  Color top = tex->GetPixel(4, 2), bottom = tex->GetPixel(4, 13);
  EXPECT_GT(top.r, 0.9f);
  EXPECT_LT(top.b, 0.1f);
  EXPECT_GT(bottom.b, 0.9f);
  // JPEG carries no alpha, so the decoder has to fill in opaque.
  EXPECT_EQ(tex->rgba[3], 255);
}

TEST(Picture, BadBytesGiveNoneWithAReason) {
  std::vector<std::uint8_t> garbage = {'<', 'h', 't', 'm', 'l', '>', 0, 1, 2};
  // A PNG header claiming 100000 x 100000 pixels: refused before allocating.
  std::vector<std::uint8_t> huge = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                    0, 1, 0x86, 0xa0, 0, 1, 0x86, 0xa0, 8, 6, 0, 0, 0, 0, 0, 0, 0};
  // Begins like a real PNG and then breaks off, so a good signature alone must not be enough.
  auto truncated = EncodePng(Checker(4, 4, 255));
  truncated.resize(truncated.size() / 2);
  for (const auto& bytes : {std::vector<std::uint8_t>{}, garbage, huge, truncated}) {
    // Fresh for each case, so a reason left by the previous one cannot satisfy the check.
    std::string error;
    EXPECT_EQ(DecodePicture(bytes, &error), nullptr);
    EXPECT_FALSE(error.empty());
  }
}

TEST(Picture, EncodeRefusesInconsistentPictures) {
  Texture2D empty;
  EXPECT_THROW(EncodePng(empty), ArgumentError);
  Texture2D short_buffer = Checker(4, 4, 255);
  // Leaves 63 bytes where 4 x 4 texels need 64.
  short_buffer.rgba.pop_back();
  EXPECT_THROW(EncodePng(short_buffer), ArgumentError);
}

}  // namespace
}  // namespace kt
