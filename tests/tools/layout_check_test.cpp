// The layout check over small scenes: what it finds on screens of several
// shapes, and how a SafeArea node keeps edge-anchored controls usable.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/engine/application.h"
#include "platform/engine/scene.h"
#include "support/engine_fixture.h"
#include "tools/lib/layout_check.h"

namespace kt::test {
namespace {

// A 1280x720 reference canvas ("Expand": the reference always fits) with a
// button pinned to the top-left corner of a SafeArea node, a centred button, a
// status text, and whatever `extra` adds to the root.
nlohmann::json Scene(const nlohmann::json& extra = nlohmann::json::array()) {
  auto button = [](const char* name, nlohmann::json rect) {
    return nlohmann::json{{"name", name}, {"rect", rect}, {"components", {{{"type", "Image"}}, {{"type", "Button"}}}}};
  };
  nlohmann::json children = {
      {{"name", "Safe"},
       {"rect", {{"anchorMin", {0, 0}}, {"anchorMax", {1, 1}}, {"sizeDelta", {0, 0}}}},
       {"components", {{{"type", "SafeArea"}}}},
       {"children",
        {button("Back", {{"anchorMin", {0, 1}}, {"anchorMax", {0, 1}}, {"pivot", {0, 1}}, {"anchoredPosition", {10, -10}},
                         {"sizeDelta", {120, 50}}})}}},
      button("Play", {{"anchoredPosition", {0, 0}}, {"sizeDelta", {200, 60}}}),
      {{"name", "Status"},
       {"rect", {{"anchoredPosition", {0, -300}}, {"sizeDelta", {600, 40}}}},
       {"components", {{{"type", "Text"}, {"fields", {{"text", "Online"}, {"raycastTarget", false}}}}}}},
  };
  for (const auto& e : extra) children.push_back(e);
  return {{"objects",
           {{{"name", "Canvas"},
             {"rect", {{"anchorMin", {0, 0}}, {"anchorMax", {1, 1}}, {"sizeDelta", {0, 0}}}},
             {"components",
              {{{"type", "Canvas"}},
               {{"type", "CanvasScaler"},
                {"fields",
                 {{"uiScaleMode", "ScaleWithScreenSize"}, {"referenceResolution", {1280, 720}}, {"screenMatchMode", "Expand"}}}}}},
             {"children", children}}}}};
}

class LayoutCheck : public EngineTest {
 protected:
  std::vector<std::string> CheckAt(const nlohmann::json& scene, int w, int h, Screen::Insets insets = {}) {
    Screen::SetSize(w, h);
    Screen::SetSafeAreaInsets(insets);
    SceneManager::RegisterData("s", scene);
    SceneManager::LoadScene("s");
    Step();
    Step();
    return tools::CheckLayout(nullptr);
  }
};

TEST_F(LayoutCheck, AnExpandingCanvasWithASafeAreaFitsEveryShape) {
  const std::pair<int, int> sizes[] = {{800, 600}, {1024, 768}, {1280, 720}, {2400, 1080}, {2340, 1080}};
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    EXPECT_EQ(CheckAt(Scene(), w, h, {0, 0, 0, 90}), std::vector<std::string>{});
  }
}

TEST_F(LayoutCheck, FindsWhatLiesOutsideAndWhatOverlaps) {
  const nlohmann::json extra = {
      // Fixed wider than any screen: drawn clipped, reported.
      {{"name", "Banner"},
       {"rect", {{"anchoredPosition", {0, 200}}, {"sizeDelta", {3000, 60}}}},
       {"components", {{{"type", "Image"}}, {{"type", "Button"}}}}},
      // On top of Play.
      {{"name", "Help"},
       {"rect", {{"anchoredPosition", {50, 10}}, {"sizeDelta", {100, 40}}}},
       {"components", {{{"type", "Image"}}, {{"type", "Toggle"}}}}},
      // Pinned to the screen's left edge, not to the safe area.
      {{"name", "Menu"},
       {"rect", {{"anchorMin", {0, 0.5}}, {"anchorMax", {0, 0.5}}, {"pivot", {0, 0.5}}, {"anchoredPosition", {0, -100}},
                 {"sizeDelta", {100, 50}}}},
       {"components", {{{"type", "Image"}}, {{"type", "Button"}}}}},
  };
  auto found = CheckAt(Scene(extra), 2340, 1080, {0, 0, 0, 90});
  const std::vector<std::string> expected = {
      "s: Canvas/Play: overlaps s: Canvas/Help",
      "s: Canvas/Banner: lies partly outside the screen",
      "s: Canvas/Menu: lies partly outside the safe area",
  };
  EXPECT_EQ(found, expected);
}

TEST_F(LayoutCheck, APageThatCoversTheScreenHidesWhatIsUnderIt) {
  // A dialog over the whole screen with its own button where Play is: only the dialog counts.
  const nlohmann::json extra = {
      {{"name", "Dialog"},
       {"rect", {{"anchorMin", {0, 0}}, {"anchorMax", {1, 1}}, {"sizeDelta", {0, 0}}}},
       {"components", {{{"type", "Image"}, {"fields", {{"color", {0, 0, 0, 0.6}}}}}}},
       {"children",
        {{{"name", "Ok"},
          {"rect", {{"anchoredPosition", {0, 0}}, {"sizeDelta", {200, 60}}}},
          {"components", {{{"type", "Image"}}, {{"type", "Button"}}}}}}}}};
  EXPECT_EQ(CheckAt(Scene(extra), 1280, 720), std::vector<std::string>{});
}

TEST_F(LayoutCheck, ThePlayersSafeAreaIsTheScreenLessItsInsets) {
  Screen::SetSize(2340, 1080);
  Screen::SetSafeAreaInsets({10, 20, 30, 90});
  EXPECT_EQ(Screen::safeArea(), (Rect{90, 30, 2230, 1040}));
  // Insets larger than the screen leave nothing, never a negative size.
  Screen::SetSafeAreaInsets({0, 2000, 0, 2000});
  EXPECT_EQ(Screen::safeArea().width, 0);
}

}  // namespace
}  // namespace kt::test
