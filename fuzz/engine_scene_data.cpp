// libFuzzer target for the scene document reader: any JSON either fails
// validation with a FormatError or builds as a scene, and loading another
// scene over it tears it down.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/engine/engine.h"
#include "platform/engine/errors.h"
#include "platform/engine/log.h"
#include "platform/engine/scene.h"
#include "platform/engine/scene_data.h"
#include "platform/engine/ui.h"

using namespace kt;

static bool g_building = false;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    (void)TypeOf<Image>();  // links the widget types, so documents can name them
    (void)TypeOf<Text>();
    Log::SetStderrEnabled(false);
    // A validated document must build without the scene load catching a throw.
    Log::AddSink([](const LogEntry& e) {
      if (e.level == LogLevel::Exception && g_building) std::abort();
    });
    return true;
  }();
  (void)init;
  auto doc = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (doc.is_discarded()) return 0;
  try {
    SceneData::Validate(doc);
  } catch (const FormatError&) {
    return 0;
  }
  Engine::Reset();  // each run starts from an empty world
  SceneManager::RegisterData("fuzzed", std::move(doc));
  SceneManager::RegisterFactory("empty", [](Scene) {});
  g_building = true;
  SceneManager::LoadScene("fuzzed", LoadSceneMode::Single);
  g_building = false;
  SceneManager::LoadScene("empty", LoadSceneMode::Single);
  return 0;
}
