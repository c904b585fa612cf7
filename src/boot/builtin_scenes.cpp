/*
 * Registers two functions that build the boot and launcher scenes in code. Both create their
 * component objects inactive, fill in the fields and activate them last, so that lifecycle steps
 * such as Bootstrap's Start find the configuration in place. Ui is the base of the small helpers:
 * Label and ButtonWithLabel build on it.
 */
#include "boot/builtin_scenes.h"

#include "boot/bootstrap.h"
#include "boot/transition.h"
#include "content/kt_asset_loader_manager.h"
#include "content/kt_asset_loader_viewer.h"
#include "platform/engine/application.h"
#include "platform/engine/scene.h"
#include "platform/engine/ui.h"

namespace Kelto::Boot {

namespace {

kt::GameObject* Ui(const std::string& name, kt::Transform* parent, kt::Vector2 size, kt::Vector2 position = {}) {
  kt::GameObject* go = kt::GameObject::CreateUI(name, parent);
  go->rectTransform()->sizeDelta = size;
  go->rectTransform()->anchoredPosition = position;
  return go;
}

kt::Text* Label(const std::string& name, kt::Transform* parent, kt::Vector2 position) {
  auto* t = Ui(name, parent, {900, 60}, position)->AddComponent<kt::Text>();
  t->alignment = kt::TextAnchor::MiddleCenter;
  t->fontSize = 22;
  return t;
}

// The caption is a child object named after the button, such as "FixLabel" for "Fix". It keeps
// Label's 900 by 60 box, wider than the 240 by 64 button.
kt::Button* ButtonWithLabel(const std::string& name, const std::string& label, kt::Transform* parent, kt::Vector2 pos) {
  kt::GameObject* go = Ui(name, parent, {240, 64}, pos);
  go->AddComponent<kt::Image>()->color = {0.2f, 0.5f, 0.9f, 1};
  auto* b = go->AddComponent<kt::Button>();
  Label(name + "Label", go->transform(), {})->text = label;
  return b;
}

}  // namespace

void RegisterBuiltInScenes(const ShellConfig& config) {
  // The builders capture the configuration by value, so they do not depend on the caller's object
  // staying alive. The copies still share one settings record through its shared_ptr.
  ShellConfig c = config;
  kt::SceneManager::RegisterBuiltIn(BOOT_SCENE, [c](kt::Scene) {
    kt::GameObject* go = kt::GameObject::Create("Bootstrap");
    go->SetActive(false);  // fields first, lifecycle after
    auto* boot = go->AddComponent<Bootstrap>();
    boot->version = c.bootVersion;
    boot->privateKey = c.privateKey;
    boot->settings = c.settings;
    // Must sit on the same object as Bootstrap, whose BootRoutine finds it with GetComponent.
    go->AddComponent<SceneTransition>()->duration = c.transitionDuration;
    go->SetActive(true);
  });

  // The same name is spelled out in Bootstrap::BootRoutine and in KTGameScene::LAUCHER; change all
  // of them together.
  kt::SceneManager::RegisterBuiltIn("laucher_zunn", [c](kt::Scene) {
    kt::GameObject* loader_go = kt::GameObject::Create("AssetLoader");
    loader_go->SetActive(false);
    auto* loader = loader_go->AddComponent<AssetManager::KTAssetLoaderManager>();
    // KTLoader::Awake returns to this scene when it finds no asset loader, so the loader has to
    // outlive the launcher scene.
    loader->Persistent = true;
    loader->m_NetworkSettings = c.settings;
    loader_go->SetActive(true);

    // Takes the screen size at the moment the scene is built; nothing here adjusts it later.
    kt::GameObject* canvas = Ui("LauncherCanvas", nullptr,
                                {static_cast<float>(kt::Screen::Width()), static_cast<float>(kt::Screen::Height())});
    canvas->AddComponent<kt::Canvas>();
    canvas->AddComponent<kt::Image>()->color = {0.05f, 0.07f, 0.1f, 1};
    kt::GameObject* view_go = Ui("LoaderView", canvas->transform(), {1000, 600});
    view_go->SetActive(false);
    auto* view = view_go->AddComponent<Kelto::Components::KTAssetLoaderViewer>();
    // The two label positions are 60 apart, which is the label height, so the boxes touch without
    // overlapping.
    view->_text = Label("Progress", view_go->transform(), {0, 80});
    view->_bundleName = Label("Status", view_go->transform(), {0, 20});
    kt::GameObject* bar_go = Ui("Bar", view_go->transform(), {800, 24}, {0, -40});
    bar_go->AddComponent<kt::Image>()->color = {0.12f, 0.15f, 0.2f, 1};
    kt::GameObject* fill_go = Ui("Fill", bar_go->transform(), {-6, -6});
    fill_go->rectTransform()->anchorMin = {0, 0};
    fill_go->rectTransform()->anchorMax = {1, 1};
    fill_go->AddComponent<kt::Image>()->color = {0.2f, 0.8f, 0.3f, 1};
    view->_progress = bar_go->AddComponent<kt::Slider>();
    view->_progress->fillRect = fill_go->rectTransform();
    // Comes after fillRect is set, so that the update has a fill to work on.
    view->_progress->UpdateVisuals();
    // The buttons are 280 apart and 240 wide, which leaves a gap of 40 between them.
    view->_buttonFix = ButtonWithLabel("Fix", "Retry", view_go->transform(), {-140, -140});
    view->_buttonInstallApp = ButtonWithLabel("Install", "Install", view_go->transform(), {140, -140});
    kt::GameObject* panel = Ui("Loading", view_go->transform(), {400, 60}, {0, -220});
    Label("LoadingLabel", panel->transform(), {})->text = "Loading...";
    view->_panLoading = panel;
    kt::GameObject* logo = Ui("Logo", view_go->transform(), {900, 100}, {0, 220});
    auto* brand = logo->AddComponent<kt::Text>();
    brand->text = "Updating the game";
    brand->fontSize = 40;
    brand->fontStyle = kt::FontStyle::Bold;
    brand->alignment = kt::TextAnchor::MiddleCenter;
    brand->color = {0.96f, 0.8f, 0.35f, 1};
    logo->SetActive(false);
    view->_licenseLogo = logo;
    view_go->SetActive(true);
  });
}

}  // namespace Kelto::Boot
