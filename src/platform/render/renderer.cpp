// The renderer's front: the tree walk into a draw list, then the software
// renderer into a surface; surfaces as pictures and PNG files.
#include "platform/render/renderer.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>

#include "platform/engine/application.h"
#include "platform/media/picture.h"
#include "platform/render/software.h"

namespace kt::render {

// ---------------------------------------------------------------- surfaces

void Surface::Resize(int w, int h) {
  width = std::max(0, w);
  height = std::max(0, h);
  pixels.assign(static_cast<size_t>(width) * height, 0xFF000000u);
}

Color Surface::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return Color::clear();
  const std::uint32_t p = pixels[static_cast<size_t>(height - 1 - y) * width + x];
  return {((p >> 16) & 255) / 255.0f, ((p >> 8) & 255) / 255.0f, (p & 255) / 255.0f, 1};
}

Texture2D ToPicture(const Surface& s) {
  Texture2D t;
  t.width = s.width;
  t.height = s.height;
  t.rgba.resize(static_cast<size_t>(s.width) * s.height * 4);
  for (size_t i = 0; i < s.pixels.size(); ++i) {
    const std::uint32_t p = s.pixels[i];
    t.rgba[i * 4 + 0] = static_cast<std::uint8_t>(p >> 16);
    t.rgba[i * 4 + 1] = static_cast<std::uint8_t>(p >> 8);
    t.rgba[i * 4 + 2] = static_cast<std::uint8_t>(p);
    t.rgba[i * 4 + 3] = 255;
  }
  return t;
}

bool WritePng(const Surface& surface, const std::filesystem::path& path, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (surface.width <= 0 || surface.height <= 0) return fail("the picture is empty");
  std::vector<std::uint8_t> png;
  try {
    png = EncodePng(ToPicture(surface));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // Written beside the target and then renamed, so a failed write leaves the old picture at path
  // as it was.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot write " + tmp.string());
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    // Pushes buffered bytes out so that a full disk shows in the test below; the stream closes at
    // the end of the block, before the rename.
    out.flush();
    if (!out) return fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return fail("cannot move the picture to " + path.string());
  }
  return true;
}

// ---------------------------------------------------------------- the renderer

Renderer::Renderer()
    : assets_(std::make_unique<AssetCache>()),
      text_(std::make_unique<TextEngine>(*assets_)),
      software_(std::make_unique<SoftwareRenderer>()) {}

Renderer::~Renderer() = default;

Renderer& Renderer::Main() {
  static Renderer renderer;
  return renderer;
}

void Renderer::ClearCaches() {
  text_->Clear();
  assets_->Clear();
}

std::uint32_t Renderer::ClearPixel() const {
  auto b = [](float v) { return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
  return 0xFF000000u | (b(clearColor.r) << 16) | (b(clearColor.g) << 8) | b(clearColor.b);
}

void Renderer::Build(DrawList& out, int width, int height) {
  BuildDrawList(out, std::max(0, width), std::max(0, height), ClearPixel(), *assets_, *text_);
  stats_ = {};
  stats_.graphics = out.graphics;
  stats_.quads = static_cast<int>(out.commands.size());
}

void Renderer::EndFrame() { text_->EndFrame(); }

void Renderer::Render(Surface& target) { Render(target, Screen::Width(), Screen::Height()); }

void Renderer::Render(Surface& target, int width, int height) {
  Build(list_, width, height);
  stats_.pixels = software_->Draw(list_, target);
  EndFrame();
}

}  // namespace kt::render
