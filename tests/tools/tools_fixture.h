// Shared pieces of the tools' tests: a small valid content folder and the
// built example module and player (paths from the build).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/engine/ui.h"
#include "platform/io/files.h"
#include "platform/media/picture.h"
#include "support/engine_fixture.h"
#include "tools/lib/content_publisher.h"

namespace kt::test {

// Writes a file, creating its folders.
inline void Put(const std::filesystem::path& file, const std::string& text) {
  Files::CreateDirectories(file.parent_path());
  Files::WriteAllText(file, text);
}

// content.json with "common", "scenes/scene_preload" (depending on common; its
// KTLoader names the example module's entry class) and the login bundle, and
// two data files.
inline void WriteSmallContent(const std::filesystem::path& folder) {
  Put(folder / "content.json", R"({"bundles": [
    {"name": "common"},
    {"name": "scenes/scene_preload", "dependencies": ["common"]},
    {"name": "scenes/scene_login", "preload": false}]})");
  Put(folder / "data/config.json", R"({"tables": 3})");
  Put(folder / "data/words.txt", "ace king queen");
  Put(folder / "bundles/common/theme.json", R"({"dark": true})");
  Put(folder / "bundles/scenes/scene_preload/scene_preload.scene",
      R"({"objects": [{"name": "P", "components": [
           {"type": "Kelto.KTLoader", "fields": {"m_ScriptName": "Orvik.Example.GameEntry"}}]}]})");
  Put(folder / "bundles/scenes/scene_login/scene_login.scene", R"({"objects": [{"name": "L"}]})");
}

// The screens of phones and desktops the examples are laid out for: "WxH" and
// the safe-area insets (top, right, bottom, left).
inline const std::pair<const char*, const char*> kScreens[] = {
    {"800x600", "0,0,0,0"},   {"1024x768", "0,0,0,0"},  {"1280x720", "0,0,0,0"}, {"1920x1080", "0,0,0,0"},
    {"2400x1080", "0,0,0,0"}, {"2340x1080", "0,0,0,90"}, {"1080x2400", "0,0,0,0"}};

// Script steps: the layout check of what shows now at every screen above, then back to 1280x720.
inline std::string CheckAtEveryScreen(const std::string& label) {
  std::string steps;
  for (const auto& [size, insets] : kScreens)
    steps += std::string("resize ") + size + "\nsafe-area " + insets + "\nsleep 0.05\ncheck-layout " + label + "\n";
  return steps + "resize 1280x720\nsafe-area 0,0,0,0\nsleep 0.05\n";
}

// Reference pictures (tests/tools/reference/<name>.png) against headless
// screenshots. Both are compared downscaled 4x (a box filter), so sub-pixel
// changes of edges (sampling, anti-aliasing) blur away; a pixel differs when a
// channel is off by more than 32 of 255, and a picture matches when at most
// 0.2% of its pixels differ. A 200x56 button moved by 8 pixels at 1280x720
// changes about 0.4%. With KT_UPDATE_REFERENCES set, the references are written
// from the screenshots instead (look at them before committing).
inline constexpr int kReferenceScale = 4;
inline constexpr int kReferenceChannelTolerance = 32;
inline constexpr double kReferenceDifferingShare = 0.002;

inline std::shared_ptr<Texture2D> Downscaled(const Texture2D& p) {
  auto out = std::make_shared<Texture2D>();
  out->width = p.width / kReferenceScale;
  out->height = p.height / kReferenceScale;
  out->rgba.assign(static_cast<size_t>(out->width * out->height * 4), 0);
  for (int y = 0; y < out->height; ++y)
    for (int x = 0; x < out->width; ++x)
      for (int c = 0; c < 4; ++c) {
        int sum = 0;
        for (int dy = 0; dy < kReferenceScale; ++dy)
          for (int dx = 0; dx < kReferenceScale; ++dx)
            sum += p.rgba[static_cast<size_t>(((y * kReferenceScale + dy) * p.width + x * kReferenceScale + dx) * 4 + c)];
        out->rgba[static_cast<size_t>((y * out->width + x) * 4 + c)] =
            static_cast<std::uint8_t>(sum / (kReferenceScale * kReferenceScale));
      }
  return out;
}

// The screens of the reference pictures: 4:3, 16:9 and 20:9.
inline const char* const kReferenceScreens[] = {"1024x768", "1280x720", "2400x1080"};

// Script steps: a shot "<label>-<screen>.png" at each reference screen, then back to 1280x720.
inline std::string ShotsAtReferenceScreens(const std::string& label) {
  std::string steps = "safe-area 0,0,0,0\n";
  for (const char* size : kReferenceScreens)
    steps += std::string("resize ") + size + "\nsleep 0.3\nshot " + label + "-" + size + ".png\n";
  return steps + "resize 1280x720\n";
}

// Empty when `shot` matches the reference `name`; else what differs.
inline std::string CompareWithReference(const std::filesystem::path& shot, const std::string& name) {
  const auto reference = std::filesystem::path(KT_SOURCE_DIR) / "tests/tools/reference" / (name + ".png");
  auto picture = DecodePicture(Files::ReadAllBytes(shot));
  if (!picture) return shot.string() + " is not a picture";
  auto small = Downscaled(*picture);
  if (std::getenv("KT_UPDATE_REFERENCES")) {
    Files::CreateDirectories(reference.parent_path());
    auto png = EncodePng(*small);
    Files::WriteAllBytes(reference, png);
    return {};
  }
  if (!std::filesystem::exists(reference)) return "no reference " + reference.string();
  auto expected = DecodePicture(Files::ReadAllBytes(reference));
  if (!expected) return reference.string() + " is not a picture";
  if (expected->width != small->width || expected->height != small->height)
    return name + ": " + std::to_string(small->width) + "x" + std::to_string(small->height) + " against a reference of " +
           std::to_string(expected->width) + "x" + std::to_string(expected->height);
  long differing = 0;
  for (size_t i = 0; i < small->rgba.size(); i += 4) {
    int worst = 0;
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(small->rgba[i + c]) - int(expected->rgba[i + c])));
    if (worst > kReferenceChannelTolerance) ++differing;
  }
  const double share = static_cast<double>(differing) / static_cast<double>(small->width * small->height);
  if (share <= kReferenceDifferingShare) return {};
  // Kept beside the build for a look: the test's own folder goes with the test.
  const auto kept = std::filesystem::path(KT_BINARY_DIR) / "reference-failures" / (name + ".png");
  Files::CreateDirectories(kept.parent_path());
  std::filesystem::copy_file(shot, kept, std::filesystem::copy_options::overwrite_existing);
  return name + ": " + std::to_string(differing) + " of " + std::to_string(small->width * small->height) +
         " downscaled pixels differ (" + std::to_string(share * 100) + "%, at most " +
         std::to_string(kReferenceDifferingShare * 100) + "% may); the screenshot is kept as " + kept.string();
}

inline tools::PublishOptions PublishTo(const std::filesystem::path& content, const std::filesystem::path& out,
                                       const std::string& version = "1.0") {
  tools::PublishOptions o;
  o.content = content;
  o.module = KT_EXAMPLE_MODULE;
  o.version = version;
  o.out = out;
  return o;
}

// Script steps for the two renderers: a shot "<label>-<screen>.png" at 1280x720
// and at a phone's 2400x1080 (a player with --window --software-twins writes the
// GPU's picture and the software's beside it), then back to 1280x720.
inline std::string RendererShots(const std::string& label) {
  std::string steps = "safe-area 0,0,0,0\n";
  for (const char* size : {"1280x720", "2400x1080"})
    steps += std::string("resize ") + size + "\nsleep 0.4\nshot " + label + "-" + size + ".png\n";
  return steps + "resize 1280x720\n";
}

// Empty when the GPU's picture `gpu` (X.png) and the software's of the same
// frame (X.software.png) agree: at least 99 % of the pixels within 8 levels in
// every channel (the rest is the odd rounding of blends and the fringes of
// turned edges); else what differs. Both are kept beside the build when not.
inline std::string RenderersAgree(const std::filesystem::path& gpu) {
  std::filesystem::path soft = gpu;
  soft.replace_extension(".software.png");
  auto a = DecodePicture(Files::ReadAllBytes(gpu));
  auto b = std::filesystem::exists(soft) ? DecodePicture(Files::ReadAllBytes(soft)) : nullptr;
  if (!a || !b) return "no pair of pictures at " + gpu.string();
  if (a->width != b->width || a->height != b->height)
    return gpu.filename().string() + ": the GPU's picture is " + std::to_string(a->width) + "x" +
           std::to_string(a->height) + ", the software's " + std::to_string(b->width) + "x" + std::to_string(b->height);
  long bad = 0;
  int worst = 0;
  for (size_t i = 0; i < a->rgba.size(); i += 4) {
    int d = 0;
    for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int(a->rgba[i + c]) - int(b->rgba[i + c])));
    worst = std::max(worst, d);
    if (d > 8) ++bad;
  }
  const long all = static_cast<long>(a->width) * a->height;
  if (bad * 100 <= all) return {};
  const auto kept = std::filesystem::path(KT_BINARY_DIR) / "reference-failures";
  Files::CreateDirectories(kept);
  std::filesystem::copy_file(gpu, kept / gpu.filename(), std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(soft, kept / soft.filename(), std::filesystem::copy_options::overwrite_existing);
  return gpu.filename().string() + ": " + std::to_string(bad) + " of " + std::to_string(all) +
         " pixels more than 8 levels apart (worst " + std::to_string(worst) + "); both pictures are kept in " +
         kept.string();
}

}  // namespace kt::test
