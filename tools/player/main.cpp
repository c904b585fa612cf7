// ktshell, the player: runs the cold-start road (boot check, launcher and
// content update, preload scene, downloaded code) on the real-time frame
// driver with the real HTTP layer, and shows the launcher's progress in the
// terminal with the log above it. Runs until the downloaded code quits, a
// signal (SIGINT, SIGTERM) ends the frame loop, or a scripted end is reached
// (--run-for, --until-scene with --linger). Where the road stops for good (the
// boot check passes no server, the launcher reports an error, the entry class
// is missing) the status line says why, and with --exit-on-error (implied by
// --run-for) the player ends with exit code 1. An exception that escapes the
// frame loop is reported and ends the run with exit code 70.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "boot/builtin_scenes.h"
#include "boot/core/shell_status.h"
#include "content/kt_asset_loader_manager.h"
#include "content/kt_bundle_managers.h"
#include "platform/bundles/asset_bundles.h"
#include "platform/android/android_bridge.h"
#include "platform/engine/application.h"
#include "platform/engine/engine.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/engine/resources.h"
#include "platform/engine/scene.h"
#include "platform/engine/time.h"
#include "platform/io/files.h"
#include "platform/media/sound_manager.h"
#include "platform/web/web_totals.h"
#include "kt_version.h"
#include "tools/lib/cli.h"
#include "platform/io/content_trust.h"
#include "platform/web/web_request.h"
#include "tools/lib/input_script.h"
#include "tools/lib/layout_check.h"
#include "platform/render/renderer.h"
#include "tools/lib/player_display.h"
#include "tools/lib/player_settings.h"
#include "tools/lib/terminal_view.h"

namespace {

namespace fs = std::filesystem;
using AssetManager::KTAssetLoaderManager;

volatile std::sig_atomic_t g_signal = 0;

void OnSignal(int signo) { g_signal = signo; }

void InstallSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;  // a second signal ends the process at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit makes a write fail (EFBIG) and the download report it,
  // instead of killing the player without a word.
  std::signal(SIGXFSZ, SIG_IGN);
}

fs::path DefaultSettingsFolder() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return fs::path(x) / "ktshell";
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".config/ktshell";
  return "settings";
}

bool ParsePlatform(const std::string& name, kt::RuntimePlatform& out) {
  static const std::pair<const char*, kt::RuntimePlatform> kNames[] = {
      {"Android", kt::RuntimePlatform::Android},     {"iOS", kt::RuntimePlatform::IPhonePlayer},
      {"Windows", kt::RuntimePlatform::WindowsPlayer}, {"OSX", kt::RuntimePlatform::OSXPlayer},
      {"Editor", kt::RuntimePlatform::Editor},       {"Other", kt::RuntimePlatform::Other}};
  for (const auto& [n, p] : kNames)
    if (name == n) {
      out = p;
      return true;
    }
  return false;
}

bool ParseLevel(const std::string& name, kt::LogLevel& out) {
  static const std::pair<const char*, kt::LogLevel> kNames[] = {{"info", kt::LogLevel::Info},
                                                               {"warning", kt::LogLevel::Warning},
                                                               {"error", kt::LogLevel::Error},
                                                               {"exception", kt::LogLevel::Exception}};
  for (const auto& [n, l] : kNames)
    if (name == n) {
      out = l;
      return true;
    }
  return false;
}

// The data folder must take files before anything is downloaded into it: a
// folder that cannot be written fails here with the system's reason, not later
// as "Loader: internal error".
std::string DataFolderProblem(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder / KTAssetLoaderManager::CLIENT_RELATIVE_PATH, ec);
  if (ec) return "cannot create " + (folder / KTAssetLoaderManager::CLIENT_RELATIVE_PATH).string() + ": " + ec.message();
  const fs::path probe = folder / KTAssetLoaderManager::CLIENT_RELATIVE_PATH / (".ktshell-write-test-" + std::to_string(::getpid()));
  std::FILE* f = std::fopen(probe.c_str(), "wb");
  if (!f) return "cannot write into " + probe.parent_path().string() + ": " + std::strerror(errno);
  bool ok = std::fputs("ok", f) >= 0;
  int err = errno;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) err = errno;
  fs::remove(probe, ec);
  if (!ok) return "cannot write into " + probe.parent_path().string() + ": " + std::strerror(err);
  return {};
}

// The launcher's "Loader: internal error" hides its managers' texts; the first
// line of the first one is the cause a person needs (a full disk, a bad MD5).
std::string LoaderCause(KTAssetLoaderManager* loader) {
  if (!loader) return {};
  std::vector<std::string> errors;
  for (auto* m : loader->ErrorManagers())
    for (const auto& e : m->GetErrors()) errors.push_back(e);
  if (errors.empty()) return {};
  std::string first = errors[0];
  std::replace(first.begin(), first.end(), '\n', ' ');
  if (first.size() > 240) first = first.substr(0, 240) + "...";
  return first + (errors.size() > 1 ? " (and " + std::to_string(errors.size() - 1) + " more)" : "");
}

// The launcher's texts are fixed; the headline over them says which of the
// failures a person can act on it is (a full disk, a store missing a file).
std::string LoaderHeadline(KTAssetLoaderManager* loader) {
  if (!loader) return {};
  std::vector<std::string> errors;
  for (auto* m : loader->ErrorManagers())
    for (const auto& e : m->GetErrors()) errors.push_back(e);
  auto has = [](const std::string& e, const char* what) { return e.find(what) != std::string::npos; };
  for (const auto& e : errors)
    if (has(e, "No space left on device") || has(e, "Disk quota exceeded")) return "disk full";
  for (const auto& e : errors)
    if (has(e, " 404")) return e.rfind("Download ", 0) == 0 ? "file missing on the server" : "bundle missing on the server";
  return {};
}

// "coredatas/config.json" or "scenes/scene_lobby" from a content URL: the part
// after the platform folder.
std::string ContentName(const std::string& url, const std::string& platform_folder) {
  std::string path = url.substr(0, url.find('?'));
  std::string marker = "/" + platform_folder + "/";
  size_t at = path.rfind(marker);
  if (at != std::string::npos) return path.substr(at + marker.size());
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The files of the content phase: the requests made since the totals were
// last restarted (the frame before the launcher's managers started).
kt::tools::Transfer ContentTransfer(const kt::WebTotals& totals, const std::string& platform_folder) {
  kt::tools::Transfer t;
  t.files_total = static_cast<int>(totals.requests);
  t.files_done = static_cast<int>(totals.done);
  t.bytes_done = totals.received;
  t.bytes_total = totals.expected;
  t.unknown_lengths = static_cast<int>(totals.unknown_lengths);
  t.current = totals.current.empty() ? std::string() : ContentName(totals.current, platform_folder);
  return t;
}

// What the content phase fetches, known before its first byte: the data files
// the diff listed, each with the "Size" kt publish records in the manifest.
struct ContentPlan {
  std::uint64_t data_bytes = 0;
  int data_files = 0;
  int up_to_date = 0;  // manifest files already on the device
  bool sizes = true;   // every listed file has a size
  // The bundles to fetch (not in the cache), once the bundle manifest is in;
  // with "size" in it, their bytes too.
  bool bundles_planned = false;
  int bundle_files = 0;
  std::uint64_t bundle_bytes = 0;
  bool bundle_sizes = false;
};

ContentPlan PlanContent(KTAssetLoaderManager* loader) {
  ContentPlan plan;
  const auto& data = loader->Plan();
  plan.data_files = data.dataFiles;
  plan.data_bytes = data.dataBytes;
  plan.sizes = data.dataSizesKnown;
  if (loader->ServerManifest) plan.up_to_date = std::max(0, static_cast<int>(loader->ServerManifest->Infos.size()) - plan.data_files);
  return plan;
}

// The preload bundles and their dependencies that the bundle loader will
// fetch: those without a copy in its cache from before this run started.
void PlanBundles(KTAssetLoaderManager* loader, ContentPlan& plan, fs::file_time_type started) {
  const kt::BundleManifest* manifest = kt::AssetBundles::Manifest();
  if (plan.bundles_planned || !manifest || !loader->ServerManifest) return;
  plan.bundles_planned = true;
  plan.bundle_sizes = true;
  std::set<std::string> needed;
  for (const auto& name : loader->ServerManifest->Bundles) {
    if (!manifest->Has(name)) continue;
    needed.insert(name);
    for (const auto& dep : manifest->AllDependencies(name)) needed.insert(dep);
  }
  for (const auto& name : needed) {
    auto info = manifest->bundles.find(name);
    if (info == manifest->bundles.end() || !kt::IsSafeRelativeName(name) || !kt::IsSafeRelativeName(info->second.hash)) continue;
    std::error_code ec;
    const fs::path cached = kt::AssetBundles::CacheFolder() / name / (info->second.hash + ".bundle");
    if (fs::exists(cached, ec) && fs::last_write_time(cached, ec) < started) continue;
    ++plan.bundle_files;
    if (auto size = manifest->sizes.find(name); size != manifest->sizes.end())
      plan.bundle_bytes += size->second;
    else
      plan.bundle_sizes = false;
  }
}

// Whether the bundle manager has begun every preload bundle (from the network
// or the cache), so that no file of the run is still to begin. `begun` keeps
// what was seen on earlier frames: loaded bundles are unloaded again at the end.
bool BundlesBegun(KTAssetLoaderManager* loader, std::set<std::string>& begun) {
  if (!loader->ServerManifest) return false;
  if (kt::AssetBundles::Manifest())
    for (const auto& name : loader->ServerManifest->Bundles)
      if (kt::AssetBundles::Loaded().count(name) || kt::AssetBundles::IsLoading(name) ||
          kt::AssetBundles::DownloadErrors().count(name))
        begun.insert(name);
  for (const auto& name : loader->ServerManifest->Bundles)
    if (!begun.count(name)) return false;
  return true;
}

// Trusts the keys of the given files and of the settings folder's key file; the
// line that says so, or empty when no key is trusted.
std::string TrustKeys(const std::vector<std::string>& files, const fs::path& settings_folder) {
  std::vector<fs::path> all(files.begin(), files.end());
  // Named is enough: a link to nothing, or a file that cannot be read, is an
  // error, never "no key".
  std::error_code ec;
  if (fs::exists(fs::symlink_status(settings_folder / kt::tools::kTrustedKeysFile, ec)))
    all.push_back(settings_folder / kt::tools::kTrustedKeysFile);
  for (const auto& f : all) kt::ContentTrust::TrustKeysFromFile(f);
  if (!kt::ContentTrust::Enabled()) return {};
  std::string keys;
  for (const auto& k : kt::ContentTrust::TrustedKeys()) keys += (keys.empty() ? "" : ", ") + kt::ContentTrust::Fingerprint(k);
  return "ktshell: content must be signed by a trusted publisher key: " + keys;
}

// One player per data folder: a second one would rename files under the first.
// An flock on <data>/ktshell.lock, freed by the kernel when the holder ends, so
// a lock left by a crashed player is no lock at all. The file names the holder.
class DataFolderLock {
 public:
  // Empty when taken; else the message.
  std::string Take(const fs::path& folder) {
    const fs::path file = folder / "ktshell.lock";
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return "cannot open " + file.string() + ": " + std::strerror(errno);
    char buf[32] = {};
    const ssize_t n = ::pread(fd_, buf, sizeof buf - 1, 0);
    const long holder = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      if (err != EWOULDBLOCK) return "cannot lock " + file.string() + ": " + std::strerror(err);
      return "data folder " + folder.string() + " is in use by process " +
             (holder > 0 ? std::to_string(holder) : std::string("(unknown)")) +
             "; end that player or give this one another --data folder";
    }
    if (holder > 0 && holder != ::getpid()) stale_ = holder;
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) < 0) {
      // The lock holds without the number; only the message of a second player is poorer.
    }
    return {};
  }
  long stale() const { return stale_; }
  ~DataFolderLock() {
    if (fd_ < 0) return;
    // A clean end leaves no number behind: only a crash leaves a stale one.
    if (::ftruncate(fd_, 0) != 0) {
    }
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  long stale_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"ktshell: the player. Runs the boot scene, brings the content up to date from the operator, "
               "then runs the downloaded game code until it quits or the player is interrupted.", "ktshell"};
  app.set_version_flag("--version", std::string("ktshell ") + KT_VERSION);
  fs::path settings_folder = DefaultSettingsFolder();
  fs::path data_folder = kt::Application::PersistentDataPath();
  std::string platform_name = "Android";
  std::string installer;
  std::vector<std::string> installer_args;
  double run_for = 0;
  std::string until_scene;
  double linger = 1.0;
  bool plain = false;
  bool exit_on_error = false;
  bool check_layout = false;
  std::string log_level = "info";
  bool verbose = false;
  std::vector<std::string> trusted_keys;
  bool allow_unsigned = false;
  std::string ca_file;
  fs::path input_file, shots_folder = ".";
  app.add_option("-s,--settings", settings_folder,
                 "settings folder holding KTNetworkManager.asset and Bootstrap.asset (kt serve --settings-out writes one)")
      ->capture_default_str();
  app.add_option("-d,--data", data_folder, "persistent data folder (downloaded content lands in <data>/resources/files)")
      ->capture_default_str();
  app.add_option("--platform", platform_name, "platform to run as: Android, iOS, Windows, OSX, Editor or Other")
      ->capture_default_str();
  app.add_option("--installer", installer, "program that installs a downloaded application package (its path is the last argument)");
  app.add_option("--installer-arg", installer_args, "an argument for the installer program before the package path (repeatable)");
  app.add_option("--run-for", run_for, "end the frame loop after this many seconds (0: no limit); implies --exit-on-error")
      ->check(kt::tools::Seconds(0));
  app.add_option("--until-scene", until_scene, "end once this scene is active and --linger seconds have passed; "
                                               "with --run-for, not reaching it in time is a failure (exit 1)");
  app.add_option("--linger", linger, "seconds to keep running after --until-scene is reached")
      ->check(kt::tools::Seconds(0))->capture_default_str();
  app.add_flag("--exit-on-error", exit_on_error,
               "end with exit code 1 where the shell would wait for a person: a failed boot check, a launcher error, "
               "a missing entry class");
  app.add_option("--log-level", log_level, "lowest log level shown: info, warning, error or exception")
      ->capture_default_str();
  app.add_flag("-v,--verbose", verbose, "show long log lines whole (they are cut at 400 characters otherwise)");
  app.add_option("--trusted-key", trusted_keys,
                 "publisher key (kt keygen's publisher.pub) whose signed content is accepted; repeatable, and read from "
                 "<settings>/trusted-keys.pem too. With none, content is taken unverified");
  app.add_flag("--allow-unsigned", allow_unsigned,
               "take unsigned content even on a data folder that has applied signed content (for development; "
               "logged on every run)");
  app.add_option("--ca-file", ca_file, "PEM file of the certificate authorities trusted for HTTPS "
                                      "(default: $CURL_CA_BUNDLE, else $SSL_CERT_FILE, else the system's store)")
      ->check(CLI::ExistingFile);
  const kt::WebSettings web_defaults;
  double speed_time = static_cast<double>(web_defaults.StallTime(true).count());
  int attempts = web_defaults.retry_attempts;
  double retry_delay = std::chrono::duration<double>(web_defaults.retry_base_delay).count();
  app.add_option("--speed-time", speed_time, "seconds a download may go without data before it is abandoned and retried")
      ->check(kt::tools::Seconds(1))->capture_default_str();
  app.add_option("--attempts", attempts, "attempts per download, the first included, before it fails")
      ->check(CLI::Range(1, 100))->capture_default_str();
  app.add_option("--retry-delay", retry_delay, "seconds before the first retry of a download; each further one waits twice as long (at most 8 s)")
      ->check(kt::tools::Seconds(0))->capture_default_str();
  app.add_flag("--check-layout", check_layout,
               "when the run ends, list every control that lies partly outside the screen or the --safe-area, or "
               "overlaps another, as \"<scene>: <object path>: <what>\"; exit 1 when there is any");
  app.add_flag("--plain", plain, "plain lines even on a terminal (no progress bar redrawn in place)");
  kt::tools::DisplayOptions display_options;
  kt::tools::AddDisplayOptions(app, display_options);
  app.add_option("--input", input_file, "play by an input script (clicks on named objects, waits, screenshots; "
                                        "format in docs/input-scripts.md, installed in share/doc/ktshell); its end ends the run, a failed step exits 1");
  app.add_option("--shots", shots_folder, "folder for the input script's screenshots")->capture_default_str();
  bool software_twins = false;
  app.add_flag("--software-twins", software_twins,
               "in a window drawn on the GPU, every input-script shot also writes the software renderer's picture of "
               "the same frame as <name>.software.png, to compare the two renderers");
  app.footer(kt::tools::Examples({
      "ktshell --settings ./settings --data ./data           run with a settings folder from `kt serve --settings-out`",
      "ktshell -s ./settings -d ./data --until-scene scene_lobby --run-for 60   a scripted run: exit 0 at the lobby",
      "ktshell -s ./settings -d ./data --log-level warning   only warnings and errors in the log",
      "ktshell -s ./settings -d ./data --input play.input --shots ./shots   play by an input script",
      "ktshell -s ./settings -d ./data --until-scene scene_lobby --run-for 60 --size 2340x1080 --safe-area 0,0,0,90 "
      "--check-layout   the lobby's controls on a phone with a notch",
  }));
  if (auto code = kt::tools::ParseCommandLine(app, argc, argv)) return *code;
  if (run_for > 0) exit_on_error = true;
  std::optional<kt::tools::InputScript> script;
  if (!input_file.empty()) {
    try {
      script = kt::tools::InputScript::Load(input_file);
      script->SetShotFolder(shots_folder);
      script->SetSoftwareTwins(software_twins);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ktshell: %s\n", e.what());
      return 2;
    }
  }

  kt::LogLevel min_level{};
  if (!ParseLevel(log_level, min_level)) {
    std::fprintf(stderr, "ktshell: --log-level: unknown level '%s': use info, warning, error or exception\n"
                         "Run 'ktshell --help' for usage.\n", log_level.c_str());
    return kt::tools::kUsageError;
  }
  if (std::string problem = kt::tools::DisplayUsageProblem(display_options); !problem.empty()) {
    std::fprintf(stderr, "ktshell: %s\nRun 'ktshell --help' for usage.\n", problem.c_str());
    return kt::tools::kUsageError;
  }
  kt::RuntimePlatform platform{};
  if (!ParsePlatform(platform_name, platform)) {
    std::fprintf(stderr, "ktshell: unknown platform \"%s\": use Android, iOS, Windows, OSX, Editor or Other\n",
                 platform_name.c_str());
    return 2;
  }
  kt::tools::LoadedSettings settings;
  try {
    settings = kt::tools::LoadPlayerSettings(settings_folder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ktshell: %s\n", e.what());
    return 2;
  }

  if (std::string problem = DataFolderProblem(data_folder); !problem.empty()) {
    std::fprintf(stderr, "ktshell: data folder %s is not usable: %s\n", data_folder.string().c_str(), problem.c_str());
    return 1;
  }
  DataFolderLock lock;
  if (std::string taken = lock.Take(data_folder); !taken.empty()) {
    std::fprintf(stderr, "ktshell: %s\n", taken.c_str());
    return 1;
  }

  std::string trust_line;
  try {
    trust_line = TrustKeys(trusted_keys, settings_folder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ktshell: %s\n", e.what());
    return 2;
  }
  kt::ContentTrust::SetAllowUnsigned(allow_unsigned);

  {
    kt::WebSettings web = kt::Web::Settings();
    if (!ca_file.empty()) web.ca_file = ca_file;
    web.retry_low_speed_time = std::chrono::seconds(static_cast<long>(std::lround(speed_time)));
    web.low_speed_time = std::max(web.low_speed_time, web.retry_low_speed_time);
    web.retry_attempts = attempts;
    web.retry_base_delay = std::chrono::milliseconds(std::lround(retry_delay * 1000));
    kt::Web::SetSettings(web);
  }
  kt::Application::SetPlatform(platform);
  kt::Application::SetPersistentDataPath(data_folder);
  kt::Application::SetVersion(settings.network->version);
  // Text assets (the settings record among them) come from the settings folder.
  kt::Resources::SetAssetFolder(settings_folder);
  if (!installer.empty()) {
    std::vector<std::string> command{installer};
    command.insert(command.end(), installer_args.begin(), installer_args.end());
    kt::android::AndroidBridge::SetInstaller(command);
  }

  kt::tools::PlayerDisplay display;
  if (std::string why; !display.Start(display_options, &why)) {
    std::fprintf(stderr, "ktshell: %s\n", why.c_str());
    return 1;
  }
  // The game's first clip opens the audio device (or says there is none).
  kt::SoundManager::AllowOutput();

  kt::tools::TerminalView view(stdout, !plain && ::isatty(STDOUT_FILENO));
  view.SetMinLevel(min_level);
  if (!verbose) view.SetMaxLine(400);
  kt::Log::SetStderrEnabled(false);
  std::string last_logged;  // a stop whose reason is that line is not said again
  kt::Log::SinkId sink = kt::Log::AddSink([&view, &script, &last_logged](const kt::LogEntry& e) {
    last_logged = e.text;
    view.Log(e);
    if (script) script->OnLog(e.text);
  });
  view.Line(std::string("ktshell ") + KT_VERSION + ", content version " + settings.network->version + " on " +
            platform_name + ": data " + data_folder.string() + ", settings " + settings_folder.string());

  if (lock.stale() > 0)
    view.Line("ktshell: data folder lock of process " + std::to_string(lock.stale()) + " was stale (it ended); taken over");
  if (!trust_line.empty())
    view.Line(trust_line);
  else
    kt::ContentTrust::NoteUnverified();
  if (allow_unsigned)
    kt::Log::Warning("--allow-unsigned: unsigned content is taken even though this data folder may have applied "
                     "signed content; a development setting, never for players");

  // Where the road stopped for good; with exit_on_error the frame loop ends on
  // it. The reason is shown once, when it happens; the last line names the stage.
  std::string stopped, stopped_stage;
  auto stop_at = [&](const std::string& stage, const std::string& reason) {
    if (!stopped.empty()) return;
    stopped = reason;
    stopped_stage = stage;
  };
  kt::Event<void(const std::string&, const std::string&)>::Token shell_stop =
      Kelto::Boot::ShellStatus::OnStopped().Add([&](const std::string& stage, const std::string& reason) {
        stop_at(stage, reason);
        if (reason != last_logged) view.Status(reason);
      });

  // Bytes and files of the content phase, measured at the web layer from the
  // frame before the launcher's managers start.
  kt::tools::RateMeter rate;
  kt::WebTotalsRestart();
  bool content_started = false;
  ContentPlan plan;
  double content_t0 = 0;
  fs::file_time_type content_file_time{};
  bool summarized = false;
  std::set<std::string> begun_bundles;
  auto summarize = [&](KTAssetLoaderManager* loader) {
    if (!content_started || summarized) return;
    summarized = true;
    const kt::WebTotals& totals = kt::WebTotalsNow();
    int failed = 0, bundles = 0;
    for (auto* m : loader->ErrorManagers()) failed += static_cast<int>(m->GetErrors().size());
    if (loader->ServerManifest) bundles = static_cast<int>(loader->ServerManifest->Bundles.size());
    // Requests beyond the data files and the bundle manifest (with its signature
    // when content is signed) fetched bundles; the preload bundles not fetched
    // came from the cache.
    const int checks = 1 + (kt::ContentTrust::Enabled() ? 1 : 0);
    const int fetched_bundles = std::max(0, static_cast<int>(totals.done) - plan.data_files - checks);
    const int cached_bundles = std::max(0, bundles - fetched_bundles);
    view.Line(kt::tools::DownloadSummary({plan.data_files, fetched_bundles,
                                          std::min(checks, static_cast<int>(totals.done) - plan.data_files),
                                          totals.received, kt::Time::realtimeSinceStartup() - content_t0, failed,
                                          plan.up_to_date + cached_bundles}));
  };
  const std::string platform_folder = AssetManager::GetPlatformFolder();

  // The launcher's progress events drive the terminal view; a restart of the
  // shell brings a new asset loader, which is hooked again.
  kt::Ref<KTAssetLoaderManager> hooked;
  std::string last_status;  // the launcher's status line
  kt::SceneManager::SceneLoaded().Add([&](kt::Scene scene, kt::LoadSceneMode mode) {
    if (scene.name() != "laucher_zunn" && hooked) summarize(hooked.get());
    if (scene.name() != "laucher_zunn") view.Freeze();
    view.Line("ktshell: scene " + scene.name() + (mode == kt::LoadSceneMode::Additive ? " added" : " loaded"));
    if (scene.name() != "laucher_zunn") return;
    KTAssetLoaderManager* loader = kt::FindObjectOfType<KTAssetLoaderManager>();
    if (!loader || hooked.get() == loader) return;
    hooked = loader;
    loader->OnProgress.Add([&, loader](float p, int c, int t, const std::string& u) {
      kt::tools::Transfer tr;
      if (u == " package" && content_started) {
        const double now = kt::Time::realtimeSinceStartup();
        tr = ContentTransfer(kt::WebTotalsNow(), platform_folder);
        PlanBundles(loader, plan, content_file_time);
        // The bundle manifest comes first and fast: its totals are waited for a
        // moment, so that the first line shows the whole run.
        if (!plan.bundles_planned && now - content_t0 < 1.0 && p < 1) return;
        // The data files, the bundle manifest (always fetched afresh) and the bundles to fetch.
        tr.files_total = std::max(tr.files_total, plan.data_files + 1 + plan.bundle_files);
        tr.bytes_total = std::max(tr.bytes_total, plan.data_bytes + plan.bundle_bytes);
        const bool all_done = p >= 1 && tr.files_done >= tr.files_total;
        const bool sized = plan.sizes && plan.bundles_planned && plan.bundle_sizes;
        tr.totals_known = all_done || sized ||
                          (plan.sizes && tr.unknown_lengths == 0 && BundlesBegun(loader, begun_bundles));
        // The planned total already holds what the running ones have not announced yet.
        if (sized) tr.unknown_lengths = 0;
        rate.Add(now, tr.bytes_done);
        tr.rate = rate.Rate();
        // Before the window fills, the mean since the start: a time left from the first second.
        if (tr.rate <= 0 && now - content_t0 > 0.2 && tr.bytes_done > 0)
          tr.rate = static_cast<double>(tr.bytes_done) / (now - content_t0);
      }
      view.Progress(p, c, t, u, tr);
    });
    loader->OnDownloadBundle.Add([&view, &last_status](const std::string& s) {
      last_status = s;
      view.Status(s);
    });
    loader->OnDownloadError.Add([&view, &stop_at, &summarize, &last_status, loader](const std::string& e) {
      summarize(loader);
      const std::string cause = LoaderCause(loader);
      std::string headline = LoaderHeadline(loader);
      // A transfer that failed after the status line named its silent server.
      if (const size_t silent = last_status.find(" does not answer: "); headline.empty() && silent != std::string::npos)
        headline = last_status.substr(0, silent) + " does not answer";
      const std::string full = (headline.empty() ? "" : headline + ": ") + (cause.empty() ? e : e + ": " + cause);
      stop_at("launcher", full);
      view.Status("");
      view.Error(full);
    });
    loader->OnInstallApp.Add([&view](const std::string& path) { view.Status("Installing " + path); });
  });

  Kelto::Boot::RegisterBuiltInScenes(
      {settings.network, settings.boot.version, settings.boot.privateKey, settings.boot.transitionDuration});
  InstallSignalHandlers();
  kt::SceneManager::LoadScene(Kelto::Boot::BOOT_SCENE);

  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  double reached_at = -1;
  kt::Engine::RunOptions run;
  run.stop = [&] {
    if (g_signal || !display.AfterFrame()) return true;
    if (script && script->Step(elapsed())) return true;
    if (exit_on_error && !stopped.empty()) return true;
    // The content phase begins on the frame the launcher's managers start.
    if (!content_started) {
      if (hooked && hooked->Initialized()) {
        content_started = true;
        content_t0 = kt::Time::realtimeSinceStartup();
        content_file_time = fs::file_time_type::clock::now();
        plan = PlanContent(hooked.get());
      } else
        kt::WebTotalsRestart();
    }
    if (!until_scene.empty()) {
      if (reached_at < 0 && kt::SceneManager::GetActiveScene().name() == until_scene) reached_at = elapsed();
      if (reached_at >= 0 && elapsed() - reached_at >= linger) return true;
    }
    return run_for > 0 && elapsed() >= run_for;
  };
  // The frame loop logs what callbacks throw; anything that still escapes ends
  // the run with a report instead of std::terminate.
  long frames = 0;
  std::string escaped;
  try {
    frames = kt::Engine::Run(run);
  } catch (const std::exception& e) {
    escaped = e.what();
  } catch (...) {
    escaped = "unknown exception";
  }

  int code = 0;
  std::string why;
  if (!escaped.empty()) {
    frames = static_cast<long>(kt::Time::frameCount());
    why = "uncaught exception: " + escaped;
    code = 70;
  } else if (g_signal) {
    why = g_signal == SIGINT ? "interrupted" : "terminated";
    code = 128 + g_signal;
  } else if (exit_on_error && !stopped.empty()) {
    static const std::map<std::string, std::string> kStages{
        {"boot", "the boot check"}, {"launcher", "the launcher"}, {"preload", "the preload scene"}, {"game", "the game's code"}};
    auto stage = kStages.find(stopped_stage);
    why = "stopped at " + (stage == kStages.end() ? stopped_stage : stage->second) + ", for the reason above";
    code = 1;
  } else if (display.windowClosed()) {
    why = "the window was closed";
  } else if (script && !script->Error().empty()) {
    why = "input script failed: " + script->Error();
    code = 1;
  } else if (script && script->Done()) {
    why = "input script finished";
  } else if (kt::Application::QuitRequested()) {
    why = "the application quit";
  } else if (!until_scene.empty() && reached_at < 0) {
    why = "scene " + until_scene + " not reached within " + std::to_string(static_cast<int>(run_for)) + " s";
    code = 1;
  } else if (!until_scene.empty()) {
    why = "scene " + until_scene + " reached";
  } else {
    why = "run time over";
  }
  std::vector<std::string> findings;
  if (script) findings = script->Findings();
  if (check_layout && escaped.empty()) {
    const std::string at = std::to_string(kt::Screen::Width()) + "x" + std::to_string(kt::Screen::Height());
    for (auto& f : kt::tools::CheckLayout(&kt::render::Renderer::Main().text())) findings.push_back(at + ": " + f);
    view.Line("ktshell: layout checked at " + at + ": " +
              (findings.empty() ? std::string("every control on screen and apart") : std::to_string(findings.size()) + " findings"));
  }
  for (const auto& f : findings) view.Line(f);
  if (!findings.empty() && code == 0) {
    code = 1;
    why += "; the layout check found " + std::to_string(findings.size());
  }
  if (std::string why_not; !display.Finish(&why_not)) {
    view.Line("ktshell: " + why_not);
    if (code == 0) code = 1;
  } else if (!display_options.screenshot.empty()) {
    view.Line("ktshell: last frame written to " + display_options.screenshot);
  }
  if (display.hasWindow()) {
    char times[200];
    std::snprintf(times, sizeof times,
                  "ktshell: window frames drawn in %.2f ms (median), %.2f ms (worst); %lld drawn, %lld at rest (%s)",
                  display.MedianPresentMs(), display.WorstPresentMs(), display.FramesDrawn(), display.FramesAtRest(),
                  display.RendererName());
    view.Line(times);
  }
  view.Freeze();
  char summary[96];
  std::snprintf(summary, sizeof summary, "ktshell: stopped after %ld frames, %.1f s (", frames, elapsed());
  view.Line(summary + why + ")");
  Kelto::Boot::ShellStatus::OnStopped().Remove(shell_stop);
  // Destroy the scene objects with their lifecycle while the log still has its view.
  kt::Engine::Reset();
  kt::Log::RemoveSink(sink);
  kt::Log::SetStderrEnabled(true);
  std::fflush(stdout);
  return code;
}
