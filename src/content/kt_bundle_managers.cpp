#include "content/kt_bundle_managers.h"

#include <algorithm>

#include "platform/bundles/asset_bundles.h"
#include "platform/engine/application.h"
#include "platform/engine/log.h"

namespace AssetManager {

std::string GetPlatformFolder() {
  switch (kt::Application::Platform()) {
    case kt::RuntimePlatform::Android:
    case kt::RuntimePlatform::Editor:
      return "Android";
    case kt::RuntimePlatform::IPhonePlayer:
      return "iOS";
    case kt::RuntimePlatform::WindowsPlayer:
      return "Windows";
    case kt::RuntimePlatform::OSXPlayer:
      return "OSX";
    default:
      return "";
  }
}

// ---------------------------------------------------------------- data manager

KTDataBundleManager::KTDataBundleManager(kt::Component* runner, std::string serverURL, std::string clientURL,
                                         std::vector<KTFileInfo> listDownload)
    : m_runner(runner),
      m_serverURL(std::move(serverURL)),
      m_clientURL(std::move(clientURL)),
      m_listDownload(std::move(listDownload)) {}

void KTDataBundleManager::Start() {
  kt::Log::Info("Download count: " + std::to_string(m_listDownload.size()));
  m_totalOperation = static_cast<int>(m_listDownload.size());
  CreateOperations();
  m_init = true;
}

void KTDataBundleManager::CreateOperations() {
  constexpr size_t kPerFrame = 400;
  const std::string source = m_serverURL + "/" + "coredatas";
  for (size_t end = std::min(m_listDownload.size(), m_created + kPerFrame); m_created < end; ++m_created) {
    const KTFileInfo& entry = m_listDownload[m_created];
    m_operations.push_back(std::make_unique<KTFileDownloadOperation>(source, m_clientURL, entry.Name, entry.Version));
  }
}

void KTDataBundleManager::Update() {
  if (m_init) CreateOperations();
  float sum = 0;
  // One pass that keeps the running operations in order: erasing one by one
  // would cost the frame a move of the whole list per finished file.
  size_t kept = 0;
  for (size_t i = 0; i < m_operations.size(); ++i) {
    KTBaseDownloadOperation& op = *m_operations[i];
    if (op.Update()) {
      sum += op.Progress();
      if (kept != i) m_operations[kept] = std::move(m_operations[i]);
      ++kept;
    } else if (!op.error.empty()) {
      m_errors.push_back(op.error);
    }
  }
  m_operations.resize(kept);
  if (!m_init) return;
  const int held = static_cast<int>(OperationsHeld());
  m_progress = m_totalOperation == 0 ? 1.0f : (sum + static_cast<float>(m_totalOperation - held)) / m_totalOperation;
  if (held == 0) {
    m_done = true;
    m_progress = 1;
    OnFinished();
  }
}

// ---------------------------------------------------------------- asset-bundle manager

KTAssetBundleManager::KTAssetBundleManager(kt::Component* runner, std::string serverRoot,
                                           std::vector<std::string> preloadBundles)
    : m_runner(runner), m_serverRoot(std::move(serverRoot)), m_preloadBundles(std::move(preloadBundles)) {
  kt::AssetBundles::SetSourceRoot(m_serverRoot);
}

void KTAssetBundleManager::Start() {
  m_errors.clear();
  m_done = false;
  if (kt::Component* r = m_runner.get()) r->StartRoutine(Initialize());
}

void KTAssetBundleManager::Retry() {
  kt::AssetBundles::ClearCache();
  kt::AssetBundles::ClearDownloadErrors();
  Start();
}

kt::Routine KTAssetBundleManager::Initialize() {
  auto alive = m_alive;
  m_progress = 0;
  auto op = kt::AssetBundles::Initialize(GetPlatformFolder());
  if (!op) {
    m_errors.push_back("KTAssetBundleManager: Load manifest fail");
    m_done = true;
    co_return;
  }
  co_await op;
  if (!*alive) co_return;
  if (!op->IsDone()) {
    m_errors.push_back("KTAssetBundleManager: Download manifest fail");
    m_done = true;
    co_return;
  }
  kt::AssetBundles::UnloadAll();

  for (const std::string& name : m_preloadBundles) {
    kt::AssetBundles::LoadBundle(name);
    co_await kt::NextFrame{};
    if (!*alive) co_return;
  }

  // Errors are gathered once, right after the last load started.
  for (const auto& [bundle, error] : kt::AssetBundles::DownloadErrors()) m_errors.push_back(bundle + "\n" + error);

  const float count = static_cast<float>(m_preloadBundles.size());
  for (;;) {
    float sum = 0;
    const auto& loaded = kt::AssetBundles::Loaded();
    for (const std::string& name : m_preloadBundles)
      if (loaded.count(name)) sum += 1;
    auto in_progress = kt::AssetBundles::InProgress();
    for (const auto& load : in_progress) {
      if (!load.isDownload) continue;
      for (const std::string& name : m_preloadBundles)
        if (load.bundleName == name) sum += load.progress;
    }
    m_progress = count > 0 ? sum / count : 1.0f;
    if (sum < count && !in_progress.empty()) {
      co_await kt::NextFrame{};
      if (!*alive) co_return;
      continue;
    }
    break;
  }
  kt::AssetBundles::UnloadAll();
  co_await kt::NextFrame{};
  if (!*alive) co_return;
  m_done = true;
  m_progress = 1;
  OnFinished();
}

}  // namespace AssetManager
