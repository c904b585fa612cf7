/*
 * Downloads a list of data files through a bounded set of concurrent operations, and loads the
 * preload bundles through a routine. The data manager is driven by Update(): finished operations
 * free slots, which CreateOperations refills from the list until nothing is held. The asset-bundle
 * manager advances by itself once Start() has launched Initialize(), which loads the platform
 * manifest, starts one bundle per frame and polls until loading ends. Failures are collected as
 * text and still lead to the done state, so an owner must read GetErrors() to tell failure from
 * success.
 */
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
  m_source = m_serverURL + "/" + "coredatas";
  CreateOperations(0);
  // Update() does not complete the manager before this is set. An empty list then finishes at the
  // first Update() with progress 1.
  m_init = true;
}

// Creates the smallest of three amounts: the free room in the window, the frame quota plus
// replacements for operations that just finished, and what the list still holds. With 2000
// running, 10 just finished and 5000 left, that is min(48, 138, 5000) = 48.
void KTDataBundleManager::CreateOperations(size_t finished_now) {
  const size_t room = kWindow - std::min(kWindow, m_running);
  const size_t count = std::min({room, kPerFrame + finished_now, m_listDownload.size() - m_created});
  for (size_t n = 0; n < count; ++n, ++m_created) {
    KTFileInfo& entry = m_listDownload[m_created];
    size_t slot;
    // Reusing freed slots keeps m_slots no longer than the largest number of operations that ran
    // at once, so at most kWindow.
    if (!m_freeSlots.empty()) {
      slot = m_freeSlots.back();
      m_freeSlots.pop_back();
    } else {
      slot = m_slots.size();
      m_slots.emplace_back();
    }
    // The entry is not read again: its strings move into the operation.
    m_slots[slot].op = std::make_unique<KTFileDownloadOperation>(m_source, m_clientURL, std::move(entry.Name),
                                                                 std::move(entry.Version), [this, slot] {
                                                                   // Looked up by index on each call, because m_slots
                                                                   // may have grown and moved its elements since the
                                                                   // lambda was made. The flag keeps a slot from being
                                                                   // listed twice.
                                                                   Slot& s = m_slots[slot];
                                                                   if (s.changed) return;
                                                                   s.changed = true;
                                                                   m_changed.push_back(slot);
                                                                 });
    m_slots[slot].progress = 0;
    ++m_running;
    // One that has no request (a refused name) ends at its first visit.
    if (!m_slots[slot].op->error.empty() && !m_slots[slot].changed) {
      m_slots[slot].changed = true;
      m_changed.push_back(slot);
    }
  }
}

// Folds one operation's news into the totals. A running one adds only the difference since its
// last visit, so a step from 0.25 to 0.75 adds 0.5 to m_runningProgress; a finished one takes its
// share out again and counts as a whole file in m_finished.
void KTDataBundleManager::Visit(size_t slot) {
  Slot& s = m_slots[slot];
  s.changed = false;
  if (!s.op) return;
  KTFileDownloadOperation& op = *s.op;
  op.Update();
  if (!op.IsDone()) {
    m_runningProgress += op.Progress() - s.progress;
    s.progress = op.Progress();
    return;
  }
  // A failed file still counts as finished below, so one error does not keep the run from ending.
  if (!op.error.empty()) m_errors.push_back(op.error);
  m_runningProgress -= s.progress;
  s.progress = 0;
  s.op.reset();
  m_freeSlots.push_back(slot);
  --m_running;
  ++m_finished;
}

void KTDataBundleManager::Update() {
  const size_t finished_before = m_finished;
  // Only the operations that reported news (or ended without a request).
  for (size_t slot : m_changed) Visit(slot);
  m_changed.clear();
  if (!m_init) return;
  // The refill has to follow the visits, which free the slots and tell how many operations need
  // replacing.
  CreateOperations(m_finished - finished_before);
  if (m_running == 0) m_runningProgress = 0;  // no rounding left over
  const int held = static_cast<int>(OperationsHeld());
  // Three finished files plus running ones that add up to 1.5, out of 10, give 0.45.
  m_progress = m_totalOperation == 0
                   ? 1.0f
                   : static_cast<float>(std::clamp(
                         (static_cast<double>(m_finished) + m_runningProgress) / m_totalOperation, 0.0, 1.0));
  // Taken after the refill and including entries not yet created, zero means the whole list is
  // through. Later calls pass here again, so OnFinished() must tolerate being repeated.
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
  // The routine holds its own reference to the flag, so after a wait it can learn whether the
  // manager still exists without touching a member. Any new co_await needs the same test before
  // members are used.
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
  // A loaded bundle counts 1 and a downloading one its fraction: of four bundles, two loaded and
  // one at 0.5 give 2.5 / 4 = 0.625. The loop ends when all are loaded or nothing is in progress,
  // so a failed bundle cannot hold it forever.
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
      if (!*alive) co_return;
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
    // The entry has the same form as in the first gathering (name, newline, text), so an error
    // already recorded is found and not added twice.
    if (std::find(m_errors.begin(), m_errors.end(), entry) == m_errors.end()) m_errors.push_back(std::move(entry));
  }
  // Has to come after the checks above, which read Loaded().
  kt::AssetBundles::UnloadAll();
  co_await kt::NextFrame{};
  if (!*alive) co_return;
  m_done = true;
  m_progress = 1;
  OnFinished();
}

}  // namespace AssetManager
