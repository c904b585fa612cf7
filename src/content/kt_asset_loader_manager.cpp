#include "content/kt_asset_loader_manager.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "boot/core/text.h"
#include "boot/core/version_helper.h"
#include "content/brand_login_table.h"
#include "content/kt_manifest_download_operation.h"
#include "platform/android/android_bridge.h"
#include "platform/bundles/asset_bundles.h"
#include "platform/engine/application.h"
#include "platform/engine/errors.h"
#include "platform/engine/input.h"
#include "platform/engine/log.h"
#include "platform/io/files.h"
#include "platform/io/json.h"
#include "platform/web/web_request.h"
#include "platform/web/web_totals.h"

namespace AssetManager {

namespace {

bool EndsWithIgnoringCase(const std::string& s, const std::string& suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<long>(suffix.size()), [](char a, char b) {
    // The casts matter: tolower is undefined for negative char values, which bytes above 127 can
    // be.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// One "/" between the two, as a path combine gives it.
std::string Combine(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a.back() == '/' ? a + b : a + "/" + b;
}

// A JSON string is returned without its quotes, which dump would keep; other values are given as
// their JSON text, so the number 7 becomes "7".
std::string TextOf(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Clears a flag when the routine that set it ends or is stopped.
struct ClearOnExit {
  // Must outlive the routine's frame, since the destructor writes through it.
  bool* flag;
  ~ClearOnExit() { *flag = false; }
};

}  // namespace

std::string KTAssetLoaderManager::CLIENT_RESOURCE_FULLPATH() {
  return kt::Application::PersistentDataPath().string() + "/" + CLIENT_RELATIVE_PATH;
}

KTNetworkSettings& KTAssetLoaderManager::NetworkSettings() {
  if (!m_NetworkSettings) throw kt::InvalidOperationError("KTNetworkSettings not found!");
  return *m_NetworkSettings;
}

std::string KTAssetLoaderManager::ConnectionListUrl(const std::string& address) {
  auto& s = NetworkSettings();
  return address + s.surfixWebServerUrl + "/flash_connection.php" + "?app=" + s.serverInputType +
         "&version=" + s.version;
}

void KTAssetLoaderManager::Start() {
  m_dataManagers.clear();
  m_errorManagers.clear();
  m_done = false;
  m_init = false;
  // The device's files are hashed while the connection list, the domain check
  // and the manifest are on the network; the manifest's diff takes the digests.
  LocalContentHashes::Prepare(CLIENT_RESOURCE_FULLPATH(), MANIFEST_NAME);
  m_selecting = StartRoutine(TrySelectFirstFastAPI([this](const std::string& d) { DoCheckAssetDomain(d); }));
}

// Hands the reply's "link" text to the callback, or an empty string when no address gave one;
// CheckingDomains turns the empty case into an error message.
kt::Routine KTAssetLoaderManager::TrySelectFirstFastAPI(std::function<void(const std::string&)> callback) {
  // A second selection started while one is running ends here without invoking its callback.
  if (IsGettingAPIDomain) co_return;
  IsGettingAPIDomain = true;
  std::string result;
  {
    // The enclosing block ends before the callback runs, so the flag is already clear by then and
    // the callback may start another selection.
    ClearOnExit clear{&IsGettingAPIDomain};
    auto& settings = NetworkSettings();
    if (settings.useCustomSourceAssetBundleURL) {
      result = settings.customSourceAssetBundleURL;
    } else {
      std::vector<std::string> order = settings.listWebServerUrl;
      std::mt19937 rng{std::random_device{}()};
      // Shuffles a copy of the list, leaving the settings untouched. With three entries, index 2
      // is swapped with one of 0 to 2, then index 1 with one of 0 to 1; lists of zero or one entry
      // skip the loop.
      for (size_t n = order.size(); n >= 2; --n) {
        std::uniform_int_distribution<size_t> pick(0, n - 1);
        std::swap(order[pick(rng)], order[n - 1]);
      }
      for (const std::string& entry : order) {
        if (entry.empty()) continue;
        std::string url = ConnectionListUrl(entry);
        kt::Log::Info("Checking on domain " + url);
        auto request = kt::WebRequest::Get(url);
        co_await *request;
        if (!request->Error().empty() || request->Text().empty()) continue;
        // A reply that is not an object with "link" counts as a failed address.
        auto reply = nlohmann::json::parse(request->Text(), nullptr, false);
        if (reply.is_discarded() || !reply.is_object() || !reply.contains("link")) continue;
        result = TextOf(reply["link"]);
        // Remembers the address that answered. A custom source URL bypasses this loop and leaves
        // the previous value.
        s_apiServerUrl = entry;
        break;
      }
    }
  }
  if (callback) callback(result);
  co_await kt::NextFrame{};
}

void KTAssetLoaderManager::DoCheckAssetDomain(const std::string& _APIDomain) {
  m_checking = StartRoutine(CheckingDomains(_APIDomain));
}

kt::Routine KTAssetLoaderManager::CheckingDomains(std::string _domains) {
  if (_domains.empty()) {
    OnDownloadError.Raise("Could not connect to API server. Try again");
    co_return;
  }
  s_sourceAssetBundleUrl.clear();
  std::string selected;
  const std::string platform = GetPlatformFolder();
  // A store that answered 404: it is there, but not with this version.
  std::string missing_url, missing_status, store_versions;
  for (const std::string& base : Kelto::Text::Split(Kelto::Text::Trim(_domains), ',')) {
    std::string domain = base + "/v" + NetworkSettings().version;
    kt::Log::Info("Checking domain: " + domain);
    std::string url = domain + "/" + platform + "/" + DATA_RELATIVE_PATH + "/" + MANIFEST_NAME;
    // HTTP/1.1, so that the status-line test below holds whatever the server offers.
    kt::WebRequest::Options options;
    options.http_version = kt::HttpVersion::Http1_1;
    auto request = kt::WebRequest::Get(url, std::move(options));
    co_await *request;
    std::string status = request->ResponseHeader("STATUS");
    kt::Log::Info("url=" + url + ", HTTP_STATUS=" + status + ", text=" + request->BodyForLog() + ", error=" + request->Error());
    bool ok_status = !status.empty() && (status.find("HTTP/1.1 200") != std::string::npos ||
                                         status.find("HTTP/1.0 200") != std::string::npos);
    if (request->StatusCode() == 404 && missing_url.empty()) {
      missing_url = url;
      missing_status = status;
      store_versions = request->ResponseHeader(STORE_VERSIONS_HEADER).substr(0, 200);
    }
    if (ok_status && request->Error().empty() && !request->Text().empty()) {
      selected = domain;
      m_domainAnswer = std::move(request);
      m_domainAnswerAt = std::chrono::steady_clock::now();
      break;
    }
  }
  kt::Log::Info("_selectedDomain: " + selected);
  if (selected.empty() && !missing_url.empty()) {
    // Not a connection problem: retrying would not help, publishing that version (or asking for another) would.
    const std::string& version = NetworkSettings().version;
    OnDownloadError.Raise("Content version " + version + (store_versions.empty() ? " (this player's settings)" : "") +
                          " is not on the server: " + missing_url + " answered " + missing_status +
                          (store_versions.empty() ? "" : "; the store has " + store_versions));
    co_return;
  }
  if (selected.empty()) {
    OnDownloadError.Raise("Could not connect to server. Try again");
    co_return;
  }
  s_sourceAssetBundleUrl = selected;
  m_manifest = StartRoutine(DownloadManifest());
}

kt::Routine KTAssetLoaderManager::DownloadManifest() {
  if (s_sourceAssetBundleUrl.empty()) {
    OnDownloadError.Raise("AssetURL are empty!");
    co_return;
  }
  co_await kt::EndOfFrame{};
  const std::string platform = GetPlatformFolder();
  const std::string folder = s_sourceAssetBundleUrl + "/" + platform + "/" + DATA_RELATIVE_PATH;
  auto answer = std::move(m_domainAnswer);
  std::shared_ptr<KTManifestDownloadOperation> op;
  // What the domain check fetched a moment ago is the manifest; an older
  // answer (a run restarted later) is asked for again.
  if (answer && answer->Url() == folder + "/" + MANIFEST_NAME &&
      std::chrono::steady_clock::now() - m_domainAnswerAt < std::chrono::seconds(10))
    op = std::make_shared<KTManifestDownloadOperation>(folder, CLIENT_RESOURCE_FULLPATH(), MANIFEST_NAME, "",
                                                       std::move(answer));
  else
    op = std::make_shared<KTManifestDownloadOperation>(folder, CLIENT_RESOURCE_FULLPATH(), MANIFEST_NAME, "");
  co_await op;
  if (!op->error.empty()) {
    OnDownloadError.Raise(op->error);
    co_return;
  }
  ServerManifest = op->ServerManifest();
  auto& app = ServerManifest->AppInfo;
  if (!VersionHelper::CompareVersion(app.Version, NetworkSettings().version, 2)) {
    switch (kt::Application::Platform()) {
      case kt::RuntimePlatform::Editor:
        OnDownloadBundle.Raise("Application: new version are available. The current running platform are not support!");
        break;
      case kt::RuntimePlatform::IPhonePlayer:
        OnDownloadBundle.Raise("INSTALLING...");
        kt::Application::OpenURL(app.URL);
        kt::Application::Quit();
        co_return;
      case kt::RuntimePlatform::Android:
        if (!EndsWithIgnoringCase(app.Name, ".apk")) app.Name += ".apk";
        if (app.InternalDownload) {
          auto package = std::make_shared<KTAppDownloadOperation>(app, CLIENT_RESOURCE_FULLPATH());
          m_manifest = StartRoutine(PackageLoop(package, app.Name));
          co_return;
        }
        OnDownloadBundle.Raise("Opening browser to download APK!");
        kt::Application::OpenURL(app.URL);
        co_return;
      default:
        OnDownloadError.Raise("Application: new version are available. The current running platform are not support!");
        co_return;
    }
  }

  PlanData(op->ListDownload());
  m_dataManagers.push_back(std::make_unique<KTDataBundleManager>(this, Combine(s_sourceAssetBundleUrl, platform),
                                                                 CLIENT_RESOURCE_FULLPATH(), op->TakeListDownload()));
  std::string login(LoginBundleFor(NetworkSettings().serverInputType));
  auto& bundles = op->ListBundle();
  if (std::find(bundles.begin(), bundles.end(), login) == bundles.end()) bundles.push_back(login);
  m_dataManagers.push_back(std::make_unique<KTAssetBundleManager>(this, s_sourceAssetBundleUrl, bundles));
  for (auto& m : m_dataManagers) m->Start();
  m_init = true;
}

// The shared pointer and the name are held by value, so both stay alive in the routine after
// DownloadManifest has returned.
kt::Routine KTAssetLoaderManager::PackageLoop(std::shared_ptr<KTAppDownloadOperation> op, std::string appName) {
  while (!op->IsDone()) {
    OnProgress.Raise(op->Progress(), 0, 1, "APK");
    OnDownloadBundle.Raise(op->noti);
    co_await kt::EndOfFrame{};
  }
  if (!op->error.empty()) {
    OnDownloadError.Raise(op->error);
    co_return;
  }
  std::string path = CLIENT_RESOURCE_FULLPATH() + "/" + appName;
  OnInstallApp.Raise(path);
  if (!InstallApp(path)) {
    OnDownloadBundle.Raise("The application are not installed. Please reopen and try again!");
    kt::Application::OpenURL(CLIENT_RESOURCE_FULLPATH());
  }
}

bool KTAssetLoaderManager::InstallApp(const std::string& apkPath) {
  try {
    kt::android::AndroidBridge::CallStatic(kt::android::kInstallerPluginClass, "InstallApp", {apkPath});
    // Means only that the bridge call returned without throwing, not that the user completed the
    // installation.
    return true;
  } catch (const std::exception& e) {
    kt::Log::Exception(e);
    return false;
  }
}

void KTAssetLoaderManager::Update() {
  if (!m_init || m_done) return;
  float sum = 0;
  size_t counted = 0;
  for (auto& m : m_dataManagers) {
    if (m->IsDone()) {
      ++counted;
    } else {
      m->Update();
    }
    sum += m->Progress();
  }
  const size_t n = m_dataManagers.size();
  const float progress = n == 0 ? 1.0f : sum / static_cast<float>(n);
  OnProgress.Raise(progress, static_cast<int>(std::floor(sum)), static_cast<int>(n), " package");
  m_done = counted == n;
  NoteStall();
  if (m_done) StartRoutine(OnFinished());
  if (kt::Input::GetKeyDown(kt::KeyCode::Escape)) kt::Application::Quit();
}

namespace {
struct SizedEntry {
  std::string Name;
  std::optional<std::uint64_t> Size;
  static void JsonFields(auto& self, auto& map) {
    map("Name", self.Name);
    map("Size", self.Size);
  }
};
struct SizedManifest {
  std::vector<SizedEntry> Infos;
  static void JsonFields(auto& self, auto& map) { map("Infos", self.Infos); }
};
}  // namespace

// The sizes come from the manifest's "Size" members (kt publish writes one for
// every entry); the local copy was just replaced by the server's.
void KTAssetLoaderManager::PlanData(const std::vector<Kelto::Common::HashMD5::KTFileInfo>& listed) {
  m_plan = {};
  m_plan.dataFiles = static_cast<int>(listed.size());
  if (listed.empty()) {
    m_plan.dataSizesKnown = true;
    return;
  }
  try {
    const std::string text = kt::Files::ReadAllText(CLIENT_RESOURCE_FULLPATH() + "/" + MANIFEST_NAME);
    if (text.find("\"Size\"") == std::string::npos) return;  // an older store: no reading needed
    std::unordered_map<std::string_view, std::uint64_t> sizes;
    const auto manifest = kt::json::ReadTextFast<SizedManifest>(text);
    for (const auto& e : manifest.Infos)
      if (e.Size) sizes.emplace(e.Name, *e.Size);
    for (const auto& f : listed) {
      auto it = sizes.find(f.Name);
      if (it == sizes.end()) return;
      m_plan.dataBytes += it->second;
    }
    m_plan.dataSizesKnown = true;
  } catch (const std::exception&) {
    // A "Size" that is no byte count: the totals come as the files begin.
    m_plan.dataBytes = 0;
  }
}

// A transfer that stops moving is said on the status line within seconds, long
// before the web layer gives up on it: which server is silent, and which
// attempt of how many runs. Said again only when the attempt changes; cleared
// once data moves again (a run that fails on it keeps it beside the error).
void KTAssetLoaderManager::NoteStall() {
  const kt::WebTotals& totals = kt::WebTotalsNow();
  const auto speed_time = std::chrono::duration<double>(kt::Web::Settings().StallTime(true)).count();  // downloads retry
  // Before the web layer abandons the attempt, so that the first one is named too.
  const double threshold = std::min(STALL_NOTICE_SECONDS, speed_time / 2);
  // With nothing running the note stays: a run that failed on the silent
  // server keeps it beside its error, one that succeeds clears it at the end.
  if (totals.current.empty()) return;
  if (totals.quiet_seconds < threshold) {
    ClearStallNote();
    return;
  }
  if (!m_stallNote.empty() && totals.current_attempt == m_stallAttempt) return;
  m_stallAttempt = totals.current_attempt;
  const std::string& url = totals.current;
  const size_t start = url.find("://") == std::string::npos ? 0 : url.find("://") + 3;
  const std::string server = url.substr(start, url.find('/', start) - start);
  const int limit = totals.current_attempt_limit;
  char seconds[32];
  if (totals.quiet_seconds < 1)
    std::snprintf(seconds, sizeof seconds, "%.1f", totals.quiet_seconds);
  else
    std::snprintf(seconds, sizeof seconds, "%.0f", std::floor(totals.quiet_seconds));
  std::string next;
  if (m_stallAttempt >= limit)
    next = "last attempt";
  else if (m_stallAttempt <= 1)
    next = "retried after " + std::to_string(static_cast<long>(speed_time)) + " s without data";
  else
    next = "retrying";
  m_stallNote = server + " does not answer: no data for " + seconds + " s; " + next + " (attempt " +
                std::to_string(m_stallAttempt) + " of " + std::to_string(limit) + ")";
  OnDownloadBundle.Raise(m_stallNote);
}

void KTAssetLoaderManager::ClearStallNote() {
  if (!m_stallNote.empty()) OnDownloadBundle.Raise("");
  m_stallNote.clear();
  m_stallAttempt = 0;
}

kt::Routine KTAssetLoaderManager::OnFinished() {
  m_errorManagers.clear();
  for (auto& m : m_dataManagers) {
    auto errors = m->GetErrors();
    if (errors.empty()) continue;
    m_errorManagers.push_back(m.get());
    std::string joined;
    for (size_t i = 0; i < errors.size(); ++i) joined += (i ? "\t" : "") + errors[i];
    kt::Log::Info("Error: " + joined);
  }
  if (!m_errorManagers.empty()) {
    OnDownloadError.Raise("Loader: internal error. Please try again");
    co_return;
  }
  ClearStallNote();
  auto load = kt::AssetBundles::LoadSceneAsync("scenes/scene_preload", "scene_preload", false);
  co_await load;
  // A preload scene that cannot be loaded ends like any other failed run: the
  // launcher is still showing, with its error text and fix button.
  if (!load->IsDone()) {
    kt::Log::Info("Error: " + load->error());
    OnDownloadError.Raise("Loader: internal error. Please try again");
  }
}

void KTAssetLoaderManager::Retry() {
  m_errorManagers.clear();
  m_dataManagers.clear();
  m_done = false;
  m_init = false;
  ClearStallNote();
  StopRoutine(m_selecting);
  StopRoutine(m_checking);
  StopRoutine(m_manifest);
  m_selecting = StartRoutine(TrySelectFirstFastAPI([this](const std::string& d) { DoCheckAssetDomain(d); }));
}

KT_COMPONENT_FIELDS(KTAssetLoaderManager) {
  t.Name("AssetManager.KTAssetLoaderManager")
      .Field("Persistent", &KTAssetLoaderManager::Persistent)
      .Field("m_NetworkSettings", &KTAssetLoaderManager::m_NetworkSettings);
}

}  // namespace AssetManager
