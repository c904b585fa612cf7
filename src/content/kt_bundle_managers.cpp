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
  if (m_init) return;  // the list went to the operations the first time
  m_source = m_serverURL + "/" + "coredatas";
  const size_t count = m_listDownload.size();
  m_operations.reserve(count);
  m_accounts.resize(count);
  kt::Log::Info("Download count: " + std::to_string(count));
  m_totalOperation = static_cast<int>(count);
  m_init = true;
  // Every request goes out here; the web layer holds those past its per-host
  // hand-off as a small record until their turn.
  for (size_t i = 0; i < count; ++i) {
    KTFileInfo& entry = m_listDownload[i];
    // The entry is not read again: its strings move into the operation.
    m_operations.push_back(std::make_unique<KTFileDownloadOperation>(m_source, m_clientURL, std::move(entry.Name),
                                                                     std::move(entry.Version),
                                                                     [this, i] { Changed(i); }));
    ++m_held;
    // One that has no request (a refused name) ends at its first visit.
    if (!m_operations.back()->error.empty()) Changed(i);
  }
  std::vector<KTFileInfo>().swap(m_listDownload);  // emptied entries only
}

void KTDataBundleManager::Changed(size_t index) {
  Held& h = m_accounts[index];
  if (h.changed || h.finished) return;
  h.changed = true;
  m_changed.push_back(index);
}

void KTDataBundleManager::Visit(size_t index, std::vector<size_t>& finished_now, std::vector<size_t>& removed) {
  Held& h = m_accounts[index];
  h.changed = false;
  if (!m_operations[index]) return;
  KTBaseDownloadOperation& op = *m_operations[index];
  if (op.Update()) {
    m_runningProgress += op.Progress() - h.progress;
    h.progress = op.Progress();
    if (op.IsDone() && !h.finished) {
      h.finished = true;
      finished_now.push_back(index);
    }
    return;
  }
  removed.push_back(index);  // finished at an earlier call
}

void KTDataBundleManager::Update() {
  std::vector<size_t>& finished_now = m_scratchFinished;
  std::vector<size_t>& removed = m_scratchRemoved;
  finished_now.clear();
  removed.clear();
  for (size_t index : m_finishing) Visit(index, finished_now, removed);
  for (size_t index : m_changed) Visit(index, finished_now, removed);
  m_changed.clear();
  m_finishing.swap(finished_now);
  // Collected in manifest order, as a walk of the whole list would.
  std::sort(removed.begin(), removed.end());
  for (size_t index : removed) {
    auto& op = m_operations[index];
    if (!op) continue;
    if (!op->error.empty()) m_errors.push_back(std::move(op->error));
    Held& h = m_accounts[index];
    m_runningProgress -= h.progress;
    h.progress = 0;
    op.reset();
    --m_held;
  }
  if (!m_init) return;
  if (m_held == 0) m_runningProgress = 0;  // no rounding left over
  const size_t removed_total = m_operations.size() - m_held;
  // Never back: a transfer that starts again (a retry, a mismatch fetched once
  // more) takes its own progress back to 0, not the bar's.
  m_progress = m_totalOperation == 0
                   ? 1.0f
                   : std::max(m_progress, static_cast<float>(std::clamp(
                                              (static_cast<double>(removed_total) + m_runningProgress) /
                                                  m_totalOperation,
                                              0.0, 1.0)));
  if (m_held == 0) {
    m_done = true;
    m_progress = 1;
    decltype(m_operations)().swap(m_operations);
    decltype(m_accounts)().swap(m_accounts);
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
  // Reset here because Retry() also comes through Start().
  m_errors.clear();
  m_done = false;
  if (kt::Component* r = m_runner.get()) r->StartRoutine(Initialize());
}

// The recorded download errors must go first, or Initialize() would gather the old ones again and
// fail the new run.
void KTAssetBundleManager::Retry() {
  kt::AssetBundles::ClearCache();
  kt::AssetBundles::ClearDownloadErrors();
  Start();
}

kt::Routine KTAssetBundleManager::Initialize() {
  const kt::OwnerLife::Token alive = m_life.Watch();
  m_progress = 0;
  auto op = kt::AssetBundles::Initialize(GetPlatformFolder());
  if (!op) {
    m_errors.push_back("KTAssetBundleManager: Load manifest fail");
    m_done = true;
    co_return;
  }
  co_await op;
  if (!alive) co_return;
  if (!op->IsDone()) {
    m_errors.push_back("KTAssetBundleManager: Download manifest fail");
    m_done = true;
    co_return;
  }
  kt::AssetBundles::UnloadAll();

  for (const std::string& name : m_preloadBundles) {
    kt::AssetBundles::LoadBundle(name);
    co_await kt::NextFrame{};
    if (!alive) co_return;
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
        // A load still in progress is not yet loaded, even once all its bytes
        // are in: it counts as complete only when the loader lists it.
        if (load.bundleName == name) sum += std::min(load.progress, 0.99f);
    }
    m_progress = count > 0 ? sum / count : 1.0f;
    if (sum < count && !in_progress.empty()) {
      co_await kt::NextFrame{};
      if (!alive) co_return;
      continue;
    }
    break;
  }
  // A preload bundle that failed after the first gathering (a reset, a stall, a
  // body that is not a bundle) must still fail the run instead of leaving it
  // short of 1 with no error.
  for (const std::string& name : m_preloadBundles) {
    if (kt::AssetBundles::Loaded().count(name)) continue;
    const auto& errors = kt::AssetBundles::DownloadErrors();
    auto it = errors.find(name);
    std::string entry = name + "\n" + (it != errors.end() ? it->second : std::string("was not loaded"));
    if (std::find(m_errors.begin(), m_errors.end(), entry) == m_errors.end()) m_errors.push_back(std::move(entry));
  }
  kt::AssetBundles::UnloadAll();
  co_await kt::NextFrame{};
  if (!alive) co_return;
  m_done = true;
  m_progress = 1;
  OnFinished();
}

}  // namespace AssetManager
