// ktshell, the player: runs the cold-start road (boot check, launcher and
// content update, preload scene, downloaded code) on the real-time frame
// driver with the real HTTP layer, and shows the launcher's progress in the
// terminal with the log above it. Runs until the downloaded code quits, a
// signal (SIGINT, SIGTERM) ends the frame loop, or a scripted end is reached
// (--run-for, --until-scene with --linger). An exception that escapes the frame
// loop is reported and ends the run with exit code 70.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "boot/builtin_scenes.h"
#include "content/kt_asset_loader_manager.h"
#include "platform/android/android_bridge.h"
#include "platform/engine/application.h"
#include "platform/engine/engine.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/engine/resources.h"
#include "platform/engine/scene.h"
#include "platform/engine/time.h"
#include "platform/io/content_trust.h"
#include "platform/web/web_request.h"
#include "tools/lib/input_script.h"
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

// Trusts the keys of the given files and of the settings folder's key file; the
// line that says so, or empty when no key is trusted.
std::string TrustKeys(const std::vector<std::string>& files, const fs::path& settings_folder) {
  std::vector<fs::path> all(files.begin(), files.end());
  if (fs::exists(settings_folder / kt::tools::kTrustedKeysFile)) all.push_back(settings_folder / kt::tools::kTrustedKeysFile);
  for (const auto& f : all) kt::ContentTrust::TrustKeysFromFile(f);
  if (!kt::ContentTrust::Enabled()) return {};
  std::string keys;
  for (const auto& k : kt::ContentTrust::TrustedKeys()) keys += (keys.empty() ? "" : ", ") + kt::ContentTrust::Fingerprint(k);
  return "ktshell: content must be signed by a trusted publisher key: " + keys;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"ktshell: the player. Runs the boot scene, brings the content up to date from the operator, "
               "then runs the downloaded game code until it quits or the player is interrupted."};
  fs::path settings_folder = DefaultSettingsFolder();
  fs::path data_folder = kt::Application::PersistentDataPath();
  std::string platform_name = "Android";
  std::string installer;
  std::vector<std::string> installer_args;
  double run_for = 0;
  std::string until_scene;
  double linger = 1.0;
  bool plain = false;
  std::vector<std::string> trusted_keys;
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
  app.add_option("--run-for", run_for, "end the frame loop after this many seconds (0: no limit)")->check(CLI::NonNegativeNumber);
  app.add_option("--until-scene", until_scene, "end once this scene is active and --linger seconds have passed; "
                                               "with --run-for, not reaching it in time is a failure (exit 1)");
  app.add_option("--linger", linger, "seconds to keep running after --until-scene is reached")
      ->check(CLI::NonNegativeNumber)->capture_default_str();
  app.add_option("--trusted-key", trusted_keys,
                 "publisher key (kt keygen's publisher.pub) whose signed content is accepted; repeatable, and read from "
                 "<settings>/trusted-keys.pem too. With none, content is taken unverified");
  app.add_option("--ca-file", ca_file, "PEM file of the certificate authorities trusted for HTTPS "
                                      "(default: $CURL_CA_BUNDLE, else $SSL_CERT_FILE, else the system's store)")
      ->check(CLI::ExistingFile);
  app.add_flag("--plain", plain, "plain lines even on a terminal (no progress bar redrawn in place)");
  kt::tools::DisplayOptions display_options;
  kt::tools::AddDisplayOptions(app, display_options);
  app.add_option("--input", input_file, "play by an input script (clicks on named objects, waits, screenshots; "
                                        "see tools/lib/input_script.h); its end ends the run, a failed step exits 1");
  app.add_option("--shots", shots_folder, "folder for the input script's screenshots")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  std::optional<kt::tools::InputScript> script;
  if (!input_file.empty()) {
    try {
      script = kt::tools::InputScript::Load(input_file);
      script->SetShotFolder(shots_folder);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ktshell: %s\n", e.what());
      return 2;
    }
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

  std::string trust_line;
  try {
    trust_line = TrustKeys(trusted_keys, settings_folder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ktshell: %s\n", e.what());
    return 2;
  }

  if (!ca_file.empty()) {
    kt::WebSettings web = kt::Web::Settings();
    web.ca_file = ca_file;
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

  kt::tools::TerminalView view(stdout, !plain && ::isatty(STDOUT_FILENO));
  kt::Log::SetStderrEnabled(false);
  kt::Log::SinkId sink = kt::Log::AddSink([&view, &script](const kt::LogEntry& e) {
    view.Log(e);
    if (script) script->OnLog(e.text);
  });
  view.Line("ktshell " + settings.network->version + " on " + platform_name + ": data " + data_folder.string() +
            ", settings " + settings_folder.string());
  if (!trust_line.empty())
    view.Line(trust_line);
  else
    kt::ContentTrust::NoteUnverified();

  // The launcher's progress events drive the terminal view; a restart of the
  // shell brings a new asset loader, which is hooked again.
  kt::Ref<KTAssetLoaderManager> hooked;
  kt::SceneManager::SceneLoaded().Add([&](kt::Scene scene, kt::LoadSceneMode mode) {
    if (scene.name() != "laucher_zunn") view.Freeze();
    view.Line("ktshell: scene " + scene.name() + (mode == kt::LoadSceneMode::Additive ? " added" : " loaded"));
    if (scene.name() != "laucher_zunn") return;
    KTAssetLoaderManager* loader = kt::FindObjectOfType<KTAssetLoaderManager>();
    if (!loader || hooked.get() == loader) return;
    hooked = loader;
    loader->OnProgress.Add([&view](float p, int c, int t, const std::string& u) { view.Progress(p, c, t, u); });
    loader->OnDownloadBundle.Add([&view](const std::string& s) { view.Status(s); });
    loader->OnDownloadError.Add([&view](const std::string& e) { view.Error(e); });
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
  if (std::string why_not; !display.Finish(&why_not)) {
    view.Line("ktshell: " + why_not);
    if (code == 0) code = 1;
  } else if (!display_options.screenshot.empty()) {
    view.Line("ktshell: last frame written to " + display_options.screenshot);
  }
  if (display.hasWindow()) {
    char times[120];
    std::snprintf(times, sizeof times, "ktshell: window frames drawn in %.2f ms (median), %.2f ms (worst)",
                  display.MedianPresentMs(), display.WorstPresentMs());
    view.Line(times);
  }
  view.Freeze();
  char summary[160];
  std::snprintf(summary, sizeof summary, "ktshell: stopped after %ld frames, %.1f s (%s)", frames, elapsed(), why.c_str());
  view.Line(summary);
  // Destroy the scene objects with their lifecycle while the log still has its view.
  kt::Engine::Reset();
  kt::Log::RemoveSink(sink);
  kt::Log::SetStderrEnabled(true);
  std::fflush(stdout);
  return code;
}
