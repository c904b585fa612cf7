// The launcher's progress screen as a person sees it at 75 %: the percentage
// with the count line, the bar three quarters full.
#include <gtest/gtest.h>

#include "boot/builtin_scenes.h"
#include "content/kt_asset_loader_manager.h"
#include "content/kt_asset_loader_viewer.h"
#include "platform/engine/scene.h"
#include "render_fixture.h"

namespace kt {
namespace {

class ProgressViewPicture : public test::RenderTest {};

TEST_F(ProgressViewPicture, ThreeQuartersDone) {
  auto settings = std::make_shared<KTNetworkSettings>();
  settings->version = "1.0";
  settings->listWebServerUrl = {"http://127.0.0.1:1"};  // nothing answers; the picture is taken before it matters
  Kelto::Boot::RegisterBuiltInScenes({settings, "1.0", "key", 0.2f});
  Screen::SetSize(960, 540);
  SceneManager::LoadScene("laucher_zunn");
  Step();
  auto* loader = FindObjectOfType<AssetManager::KTAssetLoaderManager>();
  ASSERT_NE(loader, nullptr);
  loader->OnProgress.Raise(0.75f, 3, 4, " package");
  auto* view = FindObjectOfType<Kelto::Components::KTAssetLoaderViewer>();
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->_text->text.substr(0, 5), "75.00");
  const render::Surface s = Draw(960, 540);
  ExpectPicture(s, "progress_75");
  // The bar (800 wide, centred, 40 below the middle) is green up to three quarters.
  RectTransform* bar = view->_progress->transform()->AsRect();
  Vector3 c[4];
  bar->GetWorldCorners(c);
  const float left = c[0].x + 480, right = c[3].x + 480, y = (c[0].y + c[1].y) / 2 + 270;
  const float edge = left + 3 + (right - left - 6) * 0.75f;
  EXPECT_GT(s.At(static_cast<int>(edge - 3), static_cast<int>(y)).g, 0.7f);
  EXPECT_LT(s.At(static_cast<int>(edge + 3), static_cast<int>(y)).g, 0.3f);
  Engine::Reset();
}

}  // namespace
}  // namespace kt
