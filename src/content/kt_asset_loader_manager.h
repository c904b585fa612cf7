// The launcher's content updater: obtains the content domains from the API
// servers, picks the first domain whose manifest answers, downloads and diffs
// the manifest, then either replaces the application (new application version)
// or downloads the changed data files and the preload bundles, reporting
// progress, status lines and errors through its events, and finally loads the
// preload scene from its bundle. FixErrors() restarts a failed run from the
// connection-list request. A singleton that outlives the launcher scene when its
// `Persistent` flag is set there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot/core/singleton.h"
#include "boot/core/kt_network_settings.h"
#include "content/kt_bundle_managers.h"
#include "content/kt_manifest_info.h"
#include "platform/engine/event.h"
#pragma GCC visibility push(default)

namespace AssetManager {

class KTAssetLoaderManager : public Singleton<KTAssetLoaderManager> {
 public:
  using KTManifestInfo = Kelto::Common::HashMD5::KTManifestInfo;

  KTAssetLoaderManager() = default;
  // A copy (of a template) takes the configuration; a run belongs to one instance.
  KTAssetLoaderManager(const KTAssetLoaderManager& o)
      : Singleton(o), DEFAULT_LIST_DOWNLOAD(o.DEFAULT_LIST_DOWNLOAD), m_NetworkSettings(o.m_NetworkSettings) {}

  static constexpr const char* DATA_RELATIVE_PATH = "coredatas";
  static constexpr const char* MANIFEST_NAME = "system.json";
  static constexpr const char* CLIENT_RELATIVE_PATH = "resources/files";
  // A store may answer a manifest request for a version it lacks with the
  // versions it holds ("1.0, 1.2"); the error then names them.
  static constexpr const char* STORE_VERSIONS_HEADER = "X-Store-Versions";
  // Seconds without data before the status line names a silent server (at most
  // half the web layer's low_speed_time).
  static constexpr double STALL_NOTICE_SECONDS = 8;
  static std::string CLIENT_RESOURCE_FULLPATH();
  static const std::string& APIServerURL() { return s_apiServerUrl; }
  static const std::string& SourceAssetBundleURL() { return s_sourceAssetBundleUrl; }

  using OnManifestBeginDownloadDelegate = kt::Event<void()>;
  using OnManifestDownloadFinishedDelegate = kt::Event<void()>;
  using OnBeginDownloadDelegate = kt::Event<void()>;
  using OnProgressDelegate = kt::Event<void(float progress, int current, int total, const std::string& unit)>;
  using OnDownloadFinishedDelegate = kt::Event<void()>;
  using OnDownloadErrorDelegate = kt::Event<void(const std::string& error)>;
  using OnDownloadBundleDelegate = kt::Event<void(const std::string& bundleName)>;
  using OnInstallAppDelegate = kt::Event<void(const std::string& appPath)>;

  OnManifestBeginDownloadDelegate OnManifestBeginDownload;
  OnManifestDownloadFinishedDelegate OnManifestDownloadFinished;
  OnBeginDownloadDelegate OnBeginDownload;
  OnProgressDelegate OnProgress;
  OnDownloadFinishedDelegate OnDownloadFinished;
  OnDownloadErrorDelegate OnDownloadError;
  OnDownloadBundleDelegate OnDownloadBundle;
  OnInstallAppDelegate OnInstallApp;

  std::vector<std::string> DEFAULT_LIST_DOWNLOAD{"common", "ui", "fonts", "audio/sound", "audio/music"};
  std::shared_ptr<KTNetworkSettings> m_NetworkSettings;
  std::shared_ptr<KTManifestInfo> ServerManifest;
  bool IsGettingAPIDomain = false;

  // The settings record; throws InvalidOperationError("KTNetworkSettings not found!") when none is set.
  KTNetworkSettings& NetworkSettings();

  kt::Routine TrySelectFirstFastAPI(std::function<void(const std::string&)> callback);
  void DoCheckAssetDomain(const std::string& _APIDomain);
  void FixErrors() { Retry(); }
  bool InstallApp(const std::string& apkPath);

  // For the downloaded code and tests.
  const std::vector<std::unique_ptr<KTBaseBundleManager>>& DataManagers() const { return m_dataManagers; }
  const std::vector<KTBaseBundleManager*>& ErrorManagers() const { return m_errorManagers; }
  bool Initialized() const { return m_init; }
  // What the content phase fetches of the data files, known before its first
  // byte: how many the manifest diff listed and, when the manifest gives each
  // one's "Size", their bytes. Set when the data manager is made.
  struct ContentPlan {
    int dataFiles = 0;
    std::uint64_t dataBytes = 0;
    bool dataSizesKnown = false;
  };
  const ContentPlan& Plan() const { return m_plan; }
  bool Done() const { return m_done; }

  // The connection-list request URL for one API address.
  std::string ConnectionListUrl(const std::string& address);

 protected:
  void Start() override;
  void Update() override;

 private:
  kt::Routine CheckingDomains(std::string _domains);
  kt::Routine DownloadManifest();
  kt::Routine PackageLoop(std::shared_ptr<KTAppDownloadOperation> op, std::string appName);
  kt::Routine OnFinished();
  void Retry();
  void NoteStall();
  void PlanData(const std::vector<Kelto::Common::HashMD5::KTFileInfo>& listed);
  void ClearStallNote();

  static inline std::string s_apiServerUrl;
  static inline std::string s_sourceAssetBundleUrl;

  std::vector<std::unique_ptr<KTBaseBundleManager>> m_dataManagers;
  std::vector<KTBaseBundleManager*> m_errorManagers;
  bool m_done = false;
  bool m_init = false;
  kt::RoutineHandle m_selecting, m_checking, m_manifest;
  // The selected domain's answer to the domain check, handed to the manifest
  // download when it starts moments later (one fetch of system.json, not two).
  std::unique_ptr<kt::WebRequest> m_domainAnswer;
  std::chrono::steady_clock::time_point m_domainAnswerAt;
  ContentPlan m_plan;
  std::string m_stallNote;  // on the status line now; empty: none
  int m_stallAttempt = 0;
};

}  // namespace AssetManager
#pragma GCC visibility pop
