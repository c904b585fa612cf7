/*
 * Covers a scene change with a full-screen colour that fades in, hides the load and fades out.
 * LoadLevel creates an object with a Transition on it, whose Awake builds the canvas and whose
 * RunFade routine does the timed work. Both halves of the fade run in that one routine, so its
 * object must outlive the scene load in the middle. It manages this by sitting under the canvas,
 * which is kept across loads and destroyed at the end.
 */
#include "boot/transition.h"

#include <algorithm>
#include <memory>

#include "platform/engine/application.h"
#include "platform/engine/scene.h"
#include "platform/engine/time.h"
#include "platform/engine/ui.h"

kt::Ref<kt::GameObject> Transition::m_canvas;

void SceneTransition::PerformTransition() { Transition::LoadLevel(scene, duration, color); }

void Transition::LoadLevel(const std::string& level, float duration, kt::Color color) {
  kt::GameObject* go = kt::GameObject::Create("Transition");
  Transition* t = go->AddComponent<Transition>();
  t->StartFade(level, duration, color);
  if (m_canvas) {
    // Parenting under the kept canvas carries the component, and so its running routine, through
    // the Single load.
    go->transform()->SetParent(m_canvas->transform(), false);
    go->transform()->SetAsLastSibling();
  }
}

void Transition::Awake() {
  kt::GameObject* root = kt::GameObject::CreateUI("TransitionCanvas");
  root->AddComponent<kt::Canvas>()->renderMode = kt::Canvas::RenderMode::ScreenSpaceOverlay;
  root->rectTransform()->sizeDelta = {static_cast<float>(kt::Screen::Width()), static_cast<float>(kt::Screen::Height())};
  m_canvas = root;
  kt::DontDestroyOnLoad(root);
}

void Transition::StartFade(const std::string& level, float duration, kt::Color fadeColor) {
  StartRoutine(RunFade(level, duration, fadeColor));
}

kt::Routine Transition::RunFade(std::string level, float duration, kt::Color fadeColor) {
  auto texture = std::make_shared<kt::Texture2D>();
  texture->width = texture->height = 1;
  // Four bytes make room for the one RGBA pixel before SetPixel writes it.
  texture->rgba.assign(4, 0);
  texture->SetPixel(0, 0, fadeColor);

  kt::GameObject* overlay = kt::GameObject::CreateUI("Overlay");
  m_overlay = overlay;
  auto* image = overlay->AddComponent<kt::Image>();
  image->sprite = kt::Sprite::FromTexture(texture);
  image->color.a = 0;
  auto* rect = overlay->rectTransform();
  rect->SetLocalScale({1, 1, 1});
  if (m_canvas) {
    rect->sizeDelta = m_canvas->rectTransform() ? m_canvas->rectTransform()->rect().size() : rect->sizeDelta;
    rect->SetParent(m_canvas->transform(), false);
    rect->SetAsFirstSibling();
  }

  // A duration of 1 gives 0.5 s each way. With 0 both loops are skipped, so t / half never divides
  // by zero.
  const float half = duration * 0.5f;
  float t = 0;
  auto set_alpha = [this](float a) {
    if (m_overlay)
      if (auto* img = m_overlay->GetComponent<kt::Image>()) img->color.a = a;
  };
  while (t < half) {
    t += kt::Time::deltaTime();
    set_alpha(std::clamp(t / half, 0.0f, 1.0f));
    co_await kt::EndOfFrame{};
  }
  set_alpha(1);
  // Lets a frame at full colour finish before the load replaces the scenes.
  co_await kt::EndOfFrame{};

  kt::SceneManager::LoadScene(level, kt::LoadSceneMode::Single);

  t = 0;
  while (t < half) {
    t += kt::Time::deltaTime();
    set_alpha(1 - std::clamp(t / half, 0.0f, 1.0f));
    co_await kt::EndOfFrame{};
  }
  set_alpha(0);
  co_await kt::EndOfFrame{};
  // Takes the overlay and this component's own object along, so nothing may follow it.
  if (m_canvas) kt::Destroy(m_canvas.get());
}

KT_COMPONENT_FIELDS(SceneTransition) {
  t.Name("SceneTransition")
      .Field("scene", &SceneTransition::scene)
      .Field("duration", &SceneTransition::duration)
      .Field("color", &SceneTransition::color);
}
