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

class KTDataBundleManager : public KTBaseBundleManager {
 public:
  using KTFileInfo = Kelto::Common::HashMD5::KTFileInfo;

  KTDataBundleManager(kt::Component* runner, std::string serverURL, std::string clientURL,
                      std::vector<KTFileInfo> listDownload);
  void Start() override;
  void Retry() override {}
  void Update() override;
  void OnFinished() override {}
  std::vector<std::string> GetErrors() override { return m_errors; }

  // Operations running or not yet created.
  size_t OperationsHeld() const { return m_operations.size() + (m_listDownload.size() - m_created); }

 private:
  // Creates the next operations: a few hundred per frame, so that a list of
  // tens of thousands of files costs no frame more than a millisecond or so.
  void CreateOperations();
  size_t m_created = 0;
  kt::Ref<kt::Component> m_runner;
  std::vector<std::unique_ptr<KTBaseDownloadOperation>> m_operations;
  std::vector<std::string> m_errors;
  std::string m_serverURL;
  std::string m_clientURL;
  bool m_init = false;
  int m_totalOperation = 0;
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
  // loader drops managers only after stopping them, so a flag keeps a late step
  // from touching a manager that a restart replaced.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

 public:
  ~KTAssetBundleManager() override { *m_alive = false; }
};

}  // namespace AssetManager
