// The player binary against a local operator: a cold start to the example's
// lobby, a second start with nothing to download, a key the operator does not
// answer, and the command line. Every run is bounded (--run-for, and a wait
// deadline that ends the process).
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "content/content_store.h"
#include "kt_version.h"
#include "platform/bundles/bundle_archive.h"
#include "background_process.h"
#include "support/http_server.h"
#include "support/xvfb.h"
#include "tools/lib/child_process.h"
#include "tools/lib/local_operator.h"
#include "tools/lib/player_settings.h"
#include "tools_fixture.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the real player binary against an operator in the test process and reads the story of
// each run from its output, its exit code and the operator's request log. The fixture publishes
// the example content and starts the operator; a test then writes the settings folder, usually
// through Settings, before it calls Run. Runs within one test share a settings and a data folder,
// so a later run finds what an earlier one downloaded. Some tests replace the key, the address,
// the store or the environment to bring about one particular failure.
constexpr const char* kKey = "Lk09Jh87Gf65Ds43Ap21";

// A plain search. Texts that end in a line break also pin the end of the line: "Download count:
// 0\n" would not match a longer ending.
bool Has(const std::string& output, const std::string& text) { return output.find(text) != std::string::npos; }

int Count(const std::string& output, const std::string& text) {
  int n = 0;
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++n;
  return n;
}

class PlayerRun : public testing::Test {
 protected:
  // Declared before the operator, so it is destroyed after it: the operator is gone before the
  // folder it serves from.
  test::TempDir root;
  std::unique_ptr<tools::LocalOperator> op;

  void SetUp() override {
    tools::Publish(test::PublishTo(fs::path(KT_SOURCE_DIR) / "examples/content", root / "store"));
    tools::OperatorOptions o;
    o.store = root / "store";
    // The system picks the port, so settings can only be written once the operator has started.
    o.port = 0;
    o.key = kKey;
    op = std::make_unique<tools::LocalOperator>(o);
    op->Start();
  }
  // Not part of SetUp, since tests differ in the key they write and one of them needs the folder
  // to be missing at first.
  void Settings(const std::string& key) { tools::WritePlayerSettings(root / "settings", {"1.0", op->Url(), "", "example", key}); }
  // The deadline belongs to the waiting side and ends the child from outside. A run that should
  // end by itself gets a shorter --run-for, such as 45 s against the default 60 s.
  tools::ChildResult Run(std::vector<std::string> extra, std::chrono::milliseconds deadline = 60s) {
    std::vector<std::string> argv{KT_PLAYER, "--settings", (root / "settings").string(), "--data", (root / "data").string()};
    // Extra options follow the fixed ones, so a test that needs another data folder calls RunChild
    // directly instead of passing --data twice.
    argv.insert(argv.end(), extra.begin(), extra.end());
    return tools::RunChild(argv, deadline, /*capture=*/true);
  }
  // Data files and bundles (not the two manifests) the operator sent since `from`.
  int ContentSent(size_t from) const {
    // Works on one copy of the log, so the loop's bounds and entries belong together even if the
    // operator records more meanwhile.
    auto served = op->ServedFiles();
    int n = 0;
    // A caller that wants only one run's traffic notes the log size before that run and passes it
    // here. Entries with a status other than 200 are not counted.
    for (size_t i = from; i < served.size(); ++i)
      if (served[i].status == 200 && served[i].path != "v1.0/Android/coredatas/system.json" &&
          served[i].path != "v1.0/Android/Android")
        ++n;
    return n;
  }
};

TEST_F(PlayerRun, ColdStartReachesTheLobbyAndTheSecondStartDownloadsNothing) {
  Settings(kKey);
  const std::vector<std::string> args{"--until-scene", "scene_lobby", "--linger", "0.2", "--run-for", "45"};
  auto first = Run(args);
  ASSERT_EQ(first.exit_code, 0) << first.output;
  for (const char* line : {"[info] Version match? True\n", "ktshell: scene laucher_zunn loaded\n", "[info] Download count: 3\n",
                           "files 8/8\n", "ktshell: scene scene_preload loaded\n",
                           "[info] ScriptsManager loaded! Init scene loader!\n", "[info] [Example] GameEntry.InitTrans (Loader)\n",
                           "[info] [Example] GameEntry.Awake\n", "ktshell: scene scene_lobby loaded\n",
                           "(scene scene_lobby reached)\n"})
    EXPECT_TRUE(Has(first.output, line)) << line << "\n" << first.output;
  EXPECT_FALSE(Has(first.output, "\x1b[")) << "a pipe gets plain lines";
  // The progress lines count bytes and files, not the launcher's two stages.
  EXPECT_TRUE(Has(first.output, "] 100.00%  ")) << first.output;
  // The content phase ends with its summary (besides them, the bundle manifest came).
  EXPECT_TRUE(Has(first.output, "\nDownloaded 3 data files and 4 bundles, ")) << first.output;
  EXPECT_TRUE(Has(first.output, "; 0 failed; 0 from the cache\n")) << first.output;
  EXPECT_FALSE(Has(first.output, " package")) << first.output;
  EXPECT_FALSE(Has(first.output, kKey)) << "the key is never shown";
  EXPECT_TRUE(fs::exists(root / "data/resources/files/CodeLib.dll.file"));
  EXPECT_EQ(ContentSent(0), 7);  // 3 data files, 4 bundles

  size_t before = op->ServedFiles().size();
  auto second = Run(args);
  ASSERT_EQ(second.exit_code, 0) << second.output;
  EXPECT_TRUE(Has(second.output, "[info] Download count: 0\n")) << second.output;
  EXPECT_TRUE(Has(second.output, "[info] [Example] GameEntry.Awake\n"));
  EXPECT_TRUE(Has(second.output, "\nNothing to download: 7 files up to date or from the cache; the bundle manifest checked ("))
      << second.output;
  EXPECT_EQ(ContentSent(before), 0);
}

// The progress lines of a run: those the terminal view printed for the content phase.
std::vector<std::string> ProgressLines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = output.find('\n'); nl != std::string::npos; start = nl + 1, nl = output.find('\n', start)) {
    std::string line = output.substr(start, nl - start);
    if (line.starts_with("[#") || line.starts_with("[-")) lines.push_back(line);
  }
  return lines;
}

// With "Size" in the manifest and "size" in the bundle manifest the first line
// already shows the whole run's bytes and files, with a percentage; a store
// without them (an older kt publish) shows bytes and counts, and a percentage
// only once everything is in.
TEST_F(PlayerRun, TheTotalIsKnownFromTheFirstLineWhenTheStoreGivesSizes) {
  Settings(kKey);
  const std::vector<std::string> args{"--until-scene", "scene_preload", "--linger", "0", "--run-for", "45"};
  auto sized = Run(args);
  ASSERT_EQ(sized.exit_code, 0) << sized.output;
  const auto lines = ProgressLines(sized.output);
  ASSERT_FALSE(lines.empty()) << sized.output;
  const size_t at = lines.back().find(" / ") + 3;
  const std::string total = lines.back().substr(at, lines.back().find("  ", at) - at);
  for (const auto& line : lines) {
    EXPECT_NE(line.find("%  "), std::string::npos) << line;
    EXPECT_NE(line.find(" / " + total), std::string::npos) << "the total from the first line: " << line;
    EXPECT_TRUE(line.find("files ") != std::string::npos && line.find("/8") != std::string::npos) << line;
  }

  // The same store as an older publish wrote it: no sizes anywhere.
  const fs::path platform = root / "store/v1.0/Android";
  auto manifest = nlohmann::json::parse(Files::ReadAllText(platform / "coredatas/system.json"));
  for (auto& entry : manifest["Infos"]) entry.erase("Size");
  Files::WriteAllText(platform / "coredatas/system.json", manifest.dump());
  auto bundles = BundleManifest::Parse(BundleArchive::Open(platform / "Android")->ReadText(kBundleManifestAsset).value());
  bundles.sizes.clear();
  BundleWriter rewritten;
  rewritten.AddText(kBundleManifestAsset, bundles.ToJson());
  rewritten.Write(platform / "Android");
  fs::remove_all(root / "data");
  auto unsized = Run(args);
  ASSERT_EQ(unsized.exit_code, 0) << unsized.output;
  const auto plain = ProgressLines(unsized.output);
  ASSERT_FALSE(plain.empty()) << unsized.output;
  for (size_t i = 0; i + 1 < plain.size(); ++i) EXPECT_EQ(plain[i].find('%'), std::string::npos) << plain[i];
  EXPECT_NE(plain.back().find("100.00%"), std::string::npos) << plain.back();
}

TEST_F(PlayerRun, WrongKeyStaysOnTheBootSceneUntilTerminated) {
  Settings("Zz00Zz00Zz00Zz00Zz00");
  // No end of its own: the wait's deadline sends SIGTERM, which ends the frame loop cleanly.
  auto r = Run({}, 4s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, 128 + SIGTERM) << r.output;
  EXPECT_TRUE(Has(r.output, "[info] Version match? False\n")) << r.output;
  // The status line says why; the key itself is never shown.
  EXPECT_TRUE(Has(r.output, "Boot check failed: " + op->Url() + ": key mismatch: the server's private_key is not this build's key\n"))
      << r.output;
  EXPECT_FALSE(Has(r.output, "Zz00Zz00")) << r.output;
  EXPECT_FALSE(Has(r.output, "laucher_zunn"));
  EXPECT_TRUE(Has(r.output, "(terminated)\n")) << r.output;
  EXPECT_EQ(op->ConnectionListRequests(), 0);

  // Nobody to wait for: --run-for implies --exit-on-error, which ends at once with exit code 1.
  auto scripted = Run({"--until-scene", "scene_lobby", "--run-for", "30"}, 30s);
  EXPECT_EQ(scripted.exit_code, 1) << scripted.output;
  EXPECT_TRUE(Has(scripted.output, "(stopped at the boot check, for the reason above)\n")) << scripted.output;
  auto flagged = Run({"--exit-on-error"}, 30s);
  EXPECT_EQ(flagged.exit_code, 1) << flagged.output;
  EXPECT_FALSE(flagged.timed_out);
}

TEST_F(PlayerRun, NoOperatorIsNoAnswer) {
  // Written directly because Settings fills in the fixture operator's address. This one points to
  // port 1, where nothing is expected to listen.
  tools::WritePlayerSettings(root / "settings", {"1.0", "http://127.0.0.1:1", "", "example", kKey});
  auto r = Run({"--run-for", "30"}, 40s);
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_TRUE(Has(r.output, "Boot check failed: http://127.0.0.1:1: no answer (")) << r.output;
}

TEST_F(PlayerRun, TerminalErrorsNameTheirCause) {
  Settings(kKey);
  const std::vector<std::string> scripted{"--until-scene", "scene_lobby", "--run-for", "60"};
  {
    SCOPED_TRACE("a data folder that cannot be made");
    test::Put(root / "file", "x");
    auto r = tools::RunChild({KT_PLAYER, "--settings", (root / "settings").string(), "--data", (root / "file/data").string()}, 30s, true);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_TRUE(Has(r.output, "ktshell: data folder " + (root / "file/data").string() + " is not usable: cannot create ")) << r.output;
    EXPECT_TRUE(Has(r.output, "Not a directory")) << r.output;
  }
  {
    SCOPED_TRACE("a file-size limit: writing the module fails");
    std::vector<std::string> argv{"/usr/bin/prlimit", "--fsize=200000", KT_PLAYER, "--settings", (root / "settings").string(), "--data",
                                  (root / "limited").string()};
    argv.insert(argv.end(), scripted.begin(), scripted.end());
    auto r = tools::RunChild(argv, 60s, true);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_TRUE(Has(r.output, "\nLoader: internal error. Please try again: ")) << r.output;
    EXPECT_TRUE(Has(r.output, "File too large")) << r.output;
  }
  {
    SCOPED_TRACE("a full disk: a small file system of its own for the data folder");
    fs::create_directories(root / "small");
    const std::string player = std::string(KT_PLAYER) + " --settings " + (root / "settings").string() + " --data " +
                               (root / "small/data").string() + " --until-scene scene_lobby --run-for 60";
    auto r = tools::RunChild({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                              "mount -t tmpfs -o size=400k tmpfs " + (root / "small").string() + " && exec " + player},
                             60s, true);
    if (Has(r.output, "unshare:") || Has(r.output, "mount:")) {
      std::printf("no private mount here (%s); the full-disk row is not run\n", r.output.c_str());
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.output;
      EXPECT_TRUE(Has(r.output, "\ndisk full: Loader: internal error. Please try again: ")) << r.output;
      EXPECT_TRUE(Has(r.output, "No space left on device")) << r.output;
    }
  }
  {
    SCOPED_TRACE("a bundle missing from the store");
    const fs::path bundle = root / "store/v1.0/Android/scenes/scene_preload";
    fs::rename(bundle, root / "preload.bundle");
    std::vector<std::string> argv{KT_PLAYER, "--settings", (root / "settings").string(), "--data", (root / "nobundle").string()};
    argv.insert(argv.end(), scripted.begin(), scripted.end());
    auto r = tools::RunChild(argv, 60s, true);
    fs::rename(root / "preload.bundle", bundle);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_TRUE(Has(r.output, "\nbundle missing on the server: Loader: internal error. Please try again: ")) << r.output;
  }
  {
    SCOPED_TRACE("a data file missing from the store; warnings and errors only");
    fs::remove(root / "store/v1.0/Android/coredatas/config.json");
    std::vector<std::string> args = scripted;
    args.insert(args.end(), {"--log-level", "warning"});
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_TRUE(Has(r.output, "\nLoader: internal error. Please try again: Download config.json fail\n")) << r.output;
    EXPECT_TRUE(Has(r.output, "(stopped at the launcher, for the reason above)\n")) << r.output;
    EXPECT_FALSE(Has(r.output, "[info]")) << r.output;
    EXPECT_TRUE(Has(r.output, "ktshell: scene laucher_zunn loaded")) << "the player's own lines stay";
  }
}

TEST_F(PlayerRun, AMissingEntryClassIsNamed) {
  // A store that kt publish would refuse: written directly.
  AssetManager::ContentStoreWriter w(root / "bad", "1.0", "Android");
  w.CopyDataFile(KT_EXAMPLE_MODULE, "CodeLib.dll.file");
  BundleWriter preload;
  preload.AddText("scene_preload.scene", R"({"objects": [{"name": "Loader", "components": [
      {"type": "Kelto.KTLoader", "fields": {"m_ScriptName": "Orvik.Example.GameEntri"}}]}]})");
  w.AddBundle("scenes/scene_preload", preload);
  BundleWriter login;
  login.AddText("scene_login.scene", R"({"objects": []})");
  w.AddBundle("scenes/scene_login", login, {}, false);
  w.Finish();
  tools::OperatorOptions o;
  o.store = root / "bad";
  o.port = 0;
  o.key = kKey;
  tools::LocalOperator bad(o);
  bad.Start();
  tools::WritePlayerSettings(root / "settings", {"1.0", bad.Url(), "", "example", kKey});
  auto r = Run({"--until-scene", "scene_lobby", "--run-for", "60"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_TRUE(Has(r.output, "[error] Entry class \"Orvik.Example.GameEntri\" (KTLoader.m_ScriptName) not found in the game module; "
                            "it has: Orvik.Example.GameEntry, ")) << r.output;
  EXPECT_TRUE(Has(r.output, "\nentry class \"Orvik.Example.GameEntri\" not found in the game module\n")) << r.output;
  EXPECT_TRUE(Has(r.output, "(stopped at the preload scene, for the reason above)\n")) << r.output;
}

// Each refusal is said once, when it happens, with what a person needs to act
// on it; the last line names the stage. The store answers a version it lacks
// with the versions it has.
TEST_F(PlayerRun, ARefusalIsSaidOnceAndNamesWhatToFix) {
  AssetManager::ContentStoreWriter w(root / "abi", "1.0", "Android");
  w.CopyDataFile(KT_ABI_CHANGED_MODULE, "CodeLib.dll.file");
  BundleWriter preload, login;
  preload.AddText("scene_preload.scene", R"({"objects": [{"name": "Loader", "components": [
      {"type": "Kelto.KTLoader", "fields": {"m_ScriptName": "Orvik.Example.GameEntry"}}]}]})");
  login.AddText("scene_login.scene", R"({"objects": []})");
  w.AddBundle("scenes/scene_preload", preload);
  w.AddBundle("scenes/scene_login", login, {}, false);
  w.Finish();
  tools::OperatorOptions o;
  o.store = root / "abi";
  o.port = 0;
  o.key = kKey;
  tools::LocalOperator abi(o);
  abi.Start();
  struct Case {
    const char* what;
    tools::PlayerSettings settings;
    std::string reason;  // said exactly once
    const char* stage;
  } cases[] = {
      {"the boot check's key", {"1.0", op->Url(), "", "example", "Zz00Zz00Zz00Zz00Zz00"},
       "Boot check failed: " + op->Url() + ": key mismatch: the server's private_key is not this build's key\n", "the boot check"},
      {"a content version the store lacks", {"1.1", op->Url(), "", "example", kKey},
       "Content version 1.1 is not on the server: " + op->StoreUrl() +
           "/v1.1/Android/coredatas/system.json answered HTTP/1.1 404 Not Found; the store has 1.0\n",
       "the launcher"},
      {"a module built against other public headers", {"1.0", abi.Url(), "", "example", kKey},
       "CodeLib.dll.file: module built against ktshell " KT_VERSION " (abi ", "the preload scene"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "settings");
    fs::remove_all(root / "data");
    tools::WritePlayerSettings(root / "settings", c.settings);
    auto r = Run({"--until-scene", "scene_lobby", "--run-for", "30"});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_EQ(Count(r.output, c.reason), 1) << c.reason << "\n" << r.output;
    EXPECT_TRUE(Has(r.output, std::string("(stopped at ") + c.stage + ", for the reason above)\n")) << r.output;
  }
}

// A store that accepts a data file's request and never answers: within the
// stall time the terminal names the silent server and the attempt, again as
// each retry starts, and the error after the last attempt is headlined by that
// server. A short stall time and back-off keep it to a few seconds.
TEST_F(PlayerRun, AStalledDownloadNamesItsServerAndAttemptBeforeTheError) {
  fs::rename(root / "store/v1.0/Android/coredatas/config.json", root / "config.json");
  test::HttpServer cdn;
  cdn.Stall("/store/v1.0/Android/coredatas/config.json");
  cdn.ServeFolder(root / "store", "/store");
  cdn.Start();
  tools::OperatorOptions o;
  o.store = root / "store";
  o.port = 0;
  o.key = kKey;
  o.public_url = cdn.Url();  // the connection list sends the player there for content
  tools::LocalOperator announcing(o);
  announcing.Start();
  tools::WritePlayerSettings(root / "settings", {"1.0", announcing.ListenUrl(), "", "example", kKey});
  auto r = Run({"--run-for", "30", "--speed-time", "1", "--attempts", "3", "--retry-delay", "0.05"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  const std::string server = "127.0.0.1:" + std::to_string(cdn.Port());
  const size_t first = r.output.find(" s; retried after 1 s without data (attempt 1 of 3)\n");
  EXPECT_TRUE(Has(r.output, "\n" + server + " does not answer: no data for 0.")) << r.output;
  const size_t second = r.output.find(" s; retrying (attempt 2 of 3)\n");
  const size_t error = r.output.find("\n" + server + " does not answer: Loader: internal error. Please try again: Download config.json fail\n");
  ASSERT_NE(first, std::string::npos) << r.output;
  ASSERT_NE(second, std::string::npos) << r.output;
  ASSERT_NE(error, std::string::npos) << r.output;
  EXPECT_LT(first, second);
  EXPECT_LT(second, error);
  EXPECT_TRUE(Has(r.output, "(stopped at the launcher, for the reason above)\n")) << r.output;
  EXPECT_EQ(cdn.Hits("/store/v1.0/Android/coredatas/config.json"), 3);
}

TEST_F(PlayerRun, CommandLineHelpAndErrors) {
  // Help has to work without a settings folder, because none has been written yet.
  auto help = tools::RunChild({KT_PLAYER, "--help"}, 30s, true);
  EXPECT_EQ(help.exit_code, 0);
  for (const char* option : {"--settings", "--data", "--platform", "--installer", "--run-for", "--until-scene"})
    EXPECT_TRUE(Has(help.output, option)) << option;

  // Must run before the Settings call below, which would create the very file this check expects
  // to be missing.
  auto no_settings = Run({});  // nothing written to the settings folder
  EXPECT_EQ(no_settings.exit_code, 2);
  EXPECT_TRUE(Has(no_settings.output, "KTNetworkManager.asset not found")) << no_settings.output;

  Settings(kKey);
  // Settings are valid by now, so exit code 2 can only come from the platform name.
  auto platform = Run({"--platform", "Linux"});
  EXPECT_EQ(platform.exit_code, 2);
  EXPECT_TRUE(Has(platform.output, "unknown platform \"Linux\"")) << platform.output;
}

// Two players on one data folder: the second names the first and changes nothing;
// a lock left by a killed player is taken over and said so.
TEST_F(PlayerRun, ADataFolderInUseNamesItsProcess) {
  Settings("WrongKeyWrongKey1234");  // stays on the boot scene
  test::BackgroundProcess first({KT_PLAYER, "--settings", (root / "settings").string(), "--data", (root / "data").string()},
                                root / "first.log");
  for (int i = 0; i < 1500 && !Has(Files::ReadAllText(root / "first.log"), "scene boot loaded"); ++i)
    std::this_thread::sleep_for(10ms);
  auto second = Run({"--run-for", "5"});
  EXPECT_EQ(second.exit_code, 1) << second.output;
  EXPECT_TRUE(Has(second.output, "ktshell: data folder " + (root / "data").string() + " is in use by process " +
                                     std::to_string(first.pid())))
      << second.output;

  const pid_t killed = first.pid();
  first.Stop(SIGKILL);
  auto third = Run({"--run-for", "0.5"});
  EXPECT_TRUE(Has(third.output, "data folder lock of process " + std::to_string(killed) + " was stale"))
      << third.output;
  auto fourth = Run({"--run-for", "0.5"});
  EXPECT_FALSE(Has(fourth.output, "was stale")) << "a clean end leaves no stale lock\n" << fourth.output;
}

TEST_F(PlayerRun, AWindowWithoutADisplayNamesHeadlessMode) {
  Settings(kKey);
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  // SDL's message-bus client keeps a block when the display is missing; not ours.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string saved_asan = asan ? asan : "";
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  ::unsetenv("SDL_VIDEODRIVER");  // SDL would fall back to its offscreen driver
  // No X server at :254; no display named at all.
  for (const char* name : {":254", ""}) {
    SCOPED_TRACE(name);
    ::setenv("DISPLAY", name, 1);
    auto r = Run({"--window", "--run-for", "5"});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_TRUE(Has(r.output, "--window: no display")) << r.output;
    EXPECT_TRUE(Has(r.output, "headless")) << r.output;
  }
  if (asan) {
    ::setenv("ASAN_OPTIONS", saved_asan.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  if (display) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }

  for (const char* bad : {"12x", "12"}) {
    auto size = Run({"--size", bad, "--run-for", "1"});
    EXPECT_EQ(size.exit_code, 2) << "a usage error";
    EXPECT_TRUE(Has(size.output, "'" + std::string(bad) + "' is not WIDTHxHEIGHT")) << size.output;
  }
}

// An install that lost its plugins: the window is refused naming the missing
// one, a headless run still reaches the lobby, and --version needs none.
TEST_F(PlayerRun, WithoutItsPluginsAWindowIsRefusedByNameAndHeadlessRunsGoOn) {
  Settings(kKey);
  test::TempDir empty;
  ::setenv("KTSHELL_PLUGIN_DIR", empty.path().c_str(), 1);
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  ::setenv("DISPLAY", ":254", 1);  // named, so that the display is not what is missing
  auto window = Run({"--window", "--run-for", "5"});
  display ? ::setenv("DISPLAY", saved.c_str(), 1) : ::unsetenv("DISPLAY");
  auto headless = Run({"--until-scene", "scene_lobby", "--run-for", "30"});
  auto version = tools::RunChild({KT_PLAYER, "--version"}, 30s, true);
  ::unsetenv("KTSHELL_PLUGIN_DIR");
  EXPECT_EQ(window.exit_code, 1) << window.output;
  EXPECT_TRUE(Has(window.output, "the SDL plugin did not load: " + (empty.path() / "sdl.so").string())) << window.output;
  EXPECT_EQ(headless.exit_code, 0) << headless.output;
  EXPECT_TRUE(Has(headless.output, "scene scene_lobby loaded")) << headless.output;
  EXPECT_EQ(version.exit_code, 0);
}

TEST_F(PlayerRun, TheLobbyFitsEveryScreenLooksAsItsReferenceAndTheCheckNamesWhatDoesNot) {
  Settings(kKey);
  Files::WriteAllText(root / "screens.input", "timeout 40\nwait-scene scene_lobby\n" + test::CheckAtEveryScreen("lobby") +
                                                 "sleep 0.3\n" + test::ShotsAtReferenceScreens("example-lobby"));
  auto fits = Run({"--input", (root / "screens.input").string(), "--shots", (root / "shots").string(), "--run-for", "45"});
  ASSERT_EQ(fits.exit_code, 0) << fits.output;
  EXPECT_FALSE(Has(fits.output, "findings")) << fits.output;
  for (const char* size : test::kReferenceScreens) {
    const std::string name = std::string("example-lobby-") + size;
    EXPECT_EQ(test::CompareWithReference(root / "shots" / (name + ".png"), name), "");
  }
  // A notch deeper than the lobby's side margin: the check at the end names the buttons it cuts.
  auto cut = Run({"--until-scene", "scene_lobby", "--linger", "0.2", "--run-for", "45", "--size", "2340x1080",
                  "--safe-area", "0,0,0,700", "--check-layout"});
  EXPECT_EQ(cut.exit_code, 1) << cut.output;
  EXPECT_TRUE(Has(cut.output, "\n2340x1080: scene_lobby: ")) << cut.output;
  EXPECT_TRUE(Has(cut.output, ": lies partly outside the safe area\n")) << cut.output;
  EXPECT_TRUE(Has(cut.output, "the layout check found")) << cut.output;
}

// The lobby drawn on the GPU (Mesa's GL under Xvfb) and in software, frame for
// frame, at 1280x720 and 2400x1080, agree.
TEST_F(PlayerRun, InAWindowTheGpuDrawsTheLobbyAsTheSoftwareRendererDoes) {
  test::Xvfb x(2560, 1440);
  if (!x.available()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  Settings(kKey);
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // X and Mesa keep blocks to the end of the process
  Files::WriteAllText(root / "gpu.input", "timeout 40\nwait-scene scene_lobby\nsleep 0.5\n" + test::RendererShots("lobby"));
  auto r = Run({"--window", "--input", (root / "gpu.input").string(), "--shots", (root / "shots").string(),
                "--software-twins", "--run-for", "45"});
  ::unsetenv("ASAN_OPTIONS");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(Has(r.output, "render: drawing on the GPU")) << r.output;
  for (const char* size : {"1280x720", "2400x1080"})
    EXPECT_EQ(test::RenderersAgree(root / "shots" / (std::string("lobby-") + size + ".png")), "");
}

TEST_F(PlayerRun, ASafeAreaItCannotReadIsAUsageErrorNamingTheWord) {
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const Case cases[] = {
      {{"--safe-area", "0,90,0"}, "'0,90,0' is not TOP,RIGHT,BOTTOM,LEFT"},
      {{"--safe-area", "0,ninety,0,0"}, "'ninety' is not a number of pixels"},
      {{"--safe-area", "0,-5,0,0"}, "'-5' is not a number of pixels"},
      {{"--size", "800x600", "--safe-area", "0,400,0,400"}, "leaves nothing of a 800x600 screen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--run-for", "1"});
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(Has(r.output, c.said)) << r.output;
  }
}

}  // namespace
}  // namespace kt
