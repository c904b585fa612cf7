// The two managers of a content run: the data manager downloads every listed
// data file into the resource folder at once, verifying MD5; the asset-bundle
// manager makes the engine-side bundle loader fetch the preload bundles into its
// cache. Both report progress and error texts through KTBaseBundleManager, which
// the asset loader averages and inspects. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "content/kt_download_operation.h"
#include "content/kt_manifest_info.h"
#include "platform/engine/game_object.h"
#include "platform/engine/owner_life.h"
#pragma GCC visibility push(default)

namespace AssetManager {

// The content store's folder for the running platform: "Android", "iOS",
// "Windows", "OSX"; the editor stands in for the main target (Android); other
// platforms have none.
std::string GetPlatformFolder();

class KTBaseBundleManager {
 public:
  virtual ~KTBaseBundleManager() = default;
  virtual void Start() = 0;
  virtual void Retry() = 0;
  virtual void Update() = 0;
  virtual void OnFinished() = 0;
  virtual std::vector<std::string> GetErrors() = 0;

  bool IsDone() const { return m_done; }
  float Progress() const { return m_progress; }

 protected:
  bool m_done = false;
  float m_progress = 0;
};

// Creates a file operation per listed entry, each issuing its request as it is
// created (the web layer's per-host and total connection caps decide what
// transfers at once, and a request waiting for its turn costs a small record),
// and keeps them in m_operations, in manifest order, all in Start. An operation's
// error is collected, and the operation removed, one frame after it finished. A frame visits only the operations whose request
// reported progress or its end, and those that finished in the frame before, so
// it costs the main thread what changed, not the length of the list.
class KTDataBundleManager : public KTBaseBundleManager {
 public:
  using KTFileInfo = Kelto::Common::HashMD5::KTFileInfo;

  KTDataBundleManager(kt::Component* runner, std::string serverURL, std::string clientURL,
                      std::vector<KTFileInfo> listDownload);
  KTDataBundleManager(const KTDataBundleManager&) = delete;
  KTDataBundleManager& operator=(const KTDataBundleManager&) = delete;

  void Start() override;
  void Retry() override {}
  void Update() override;
  void OnFinished() override {}
  std::vector<std::string> GetErrors() override { return m_errors; }

  // The files this run downloads, as the manifest diff listed them, until
  // Start: their names and sums move into the operations, and the list goes.
  const std::vector<KTFileInfo>& ListDownload() const { return m_listDownload; }
  // Operations still held (running, or finished and not yet removed).
  size_t OperationsHeld() const { return m_held; }

 private:
  // A held operation's account, by creation (manifest) order.
  struct Held {
    float progress = 0;     // as last counted in m_runningProgress
    bool changed = false;   // listed in m_changed
    bool finished = false;  // its Update returned true with the operation done
  };
  void Visit(size_t index, std::vector<size_t>& finished_now, std::vector<size_t>& removed);
  void Changed(size_t index);

  kt::Ref<kt::Component> m_runner;
  // By creation (manifest) order; a removed operation leaves an empty slot.
  std::vector<std::unique_ptr<KTBaseDownloadOperation>> m_operations;
  std::vector<Held> m_accounts;   // beside m_operations
  size_t m_held = 0;              // operations in m_operations
  std::vector<size_t> m_changed;  // operations with news since the last Update
  std::vector<size_t> m_finishing;  // finished in the last Update: removed in this one
  std::vector<size_t> m_scratchFinished, m_scratchRemoved;  // kept to spare a frame its allocations
  double m_runningProgress = 0;   // the sum of the held operations' progress
  std::vector<std::string> m_errors;
  std::string m_serverURL;
  std::string m_clientURL;
  bool m_init = false;
  int m_totalOperation = 0;
  std::string m_source;
  std::vector<KTFileInfo> m_listDownload;
};

class KTAssetBundleManager : public KTBaseBundleManager {
 public:
  KTAssetBundleManager(kt::Component* runner, std::string serverRoot, std::vector<std::string> preloadBundles);
  void Start() override;
  void Retry() override;
  void Update() override {}
  void OnFinished() override {}
  std::vector<std::string> GetErrors() override { return m_errors; }

 private:
  kt::Routine Initialize();

  kt::Ref<kt::Component> m_runner;
  std::string m_serverRoot;
  std::vector<std::string> m_preloadBundles;
  std::vector<std::string> m_errors;
  // Routines capture this manager; they stop with the runner, and the asset
  // loader drops managers only after stopping them, so its life keeps a late step
  // from touching a manager that a restart replaced.
  kt::OwnerLife m_life;
};

}  // namespace AssetManager
#pragma GCC visibility pop
