// kt, the developer tool:
//   kt new         scaffold an out-of-tree game project
//   kt keygen      an Ed25519 publisher key pair for signed content stores
//   kt publish     content folder + built game module -> content store
//   kt serve       local operator: boot and connection-list endpoints plus the store
//   kt demo        publish the example, serve it in this process, run the player
//                  twice on one fresh data folder, and end by itself
//   kt components  the component types scene files may use, with their fields
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "kt_version.h"
#include "platform/engine/component_catalog.h"
#include "platform/io/content_trust.h"
#include "platform/io/crypto.h"
#include "platform/io/files.h"
#include "platform/sockets/host.h"
#include "tools/lib/child_process.h"
#include "tools/lib/cli.h"
#include "tools/lib/content_check.h"
#include "tools/lib/content_publisher.h"
#include "tools/lib/local_operator.h"
#include "tools/lib/player_settings.h"
#include "tools/lib/project_template.h"
#include "tools/lib/player_display.h"
#include "tools/lib/war_demo.h"

namespace {

namespace fs = std::filesystem;
using namespace kt::tools;

#ifndef KT_DEFAULT_CONTENT
// The build may define these paths itself; the values here apply only when it does not. They
// become the starting values of DemoArgs, which main() may replace with the installed example.
#define KT_DEFAULT_CONTENT ""
#endif
#ifndef KT_DEFAULT_MODULE
#define KT_DEFAULT_MODULE ""
#endif
#ifndef KT_DEFAULT_WAR_CONTENT
#define KT_DEFAULT_WAR_CONTENT ""
#endif
#ifndef KT_DEFAULT_WAR_MODULE
#define KT_DEFAULT_WAR_MODULE ""
#endif
#ifndef KT_INSTALLED_EXAMPLES
// Relative to the folder of the running kt: for /usr/local/bin/kt this leads to
// /usr/local/share/ktshell/examples.
#define KT_INSTALLED_EXAMPLES "../share/ktshell/examples"
#endif
#ifndef KT_INSTALLED_MODULES
#define KT_INSTALLED_MODULES "../lib/ktshell/examples"
#endif

// Flushes each line, so it is out before a child process starts or a long wait begins, also when
// stdout is a pipe and would be buffered.
void Say(const std::string& text) {
  std::printf("kt: %s\n", text.c_str());
  std::fflush(stdout);
}

// Flushes stdout first, so the error appears after what was printed before it. The result is the
// exit code 1, which lets callers write `return Fail(...)`; RunDemo() also calls it for the
// message alone.
int Fail(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "kt: %s\n", text.c_str());
  return 1;
}

// The separator goes in front of an item once something is in `out`, so one item gets none and an
// empty list gives an empty text.
std::string Join(const std::vector<std::string>& items, const char* sep = ", ") {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

// Gives a text such as "2 data files (a, b), 1 bundles (c (preload))", used by both publish and
// demo.
std::string Summary(const PublishResult& r) {
  std::vector<std::string> names;
  for (const auto& b : r.bundles) names.push_back(b.name + (b.preload ? " (preload)" : ""));
  return std::to_string(r.data_files.size()) + " data files (" + Join(r.data_files) + "), " +
         std::to_string(r.bundles.size()) + " bundles (" + Join(names) + ")";
}

// A key of the boot check's shape: 20 ASCII letters and digits.
std::string RandomKey() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string key;
  // 62 is the length of the alphabet without its closing zero, so the index stays within 0 to 61:
  // a byte of 200 gives 200 % 62 = 14, the letter O. A change to the alphabet must change this
  // number too.
  for (auto b : kt::crypto::RandomBytes(20)) key += kAlphabet[b % 62];
  return key;
}

fs::path SelfFolder() {
  std::error_code ec;
  // The link names the running binary itself, so this works when kt was found through PATH. If it
  // cannot be read, the current folder stands in.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : self.parent_path();
}

// ---- keygen --------------------------------------------------------------------

std::string SignKeyFingerprint(const fs::path& key) {
  // This serves a message printed after the publish has succeeded, so an unreadable key gives "?"
  // instead of turning a finished publish into a failure. The public key is derived from the
  // private one, so publisher.pub need not be there.
  try {
    return kt::ContentTrust::Fingerprint(kt::crypto::Ed25519PublicKeyOf(kt::Files::ReadAllText(key)));
  } catch (const std::exception&) {
    return "?";
  }
}

int RunKeygen(const fs::path& out, bool force) {
  const fs::path priv = out / "publisher.key", pub = out / "publisher.pub";
  // One of the two files is enough to refuse, and this comes before anything is created or
  // written. With --force both are replaced.
  if (!force && (fs::exists(priv) || fs::exists(pub)))
    return Fail("keygen: " + out.string() + " already holds a publisher key; players that trust it would refuse "
                "content signed by a new one. Use another folder, or --force to replace it");
  try {
    fs::create_directories(out);
    auto pair = kt::crypto::Ed25519Generate();
    // The private half goes through the owner-only writer, the public half through the plain one.
    // Swapping the two calls would leave the private key open to other users of the machine.
    kt::Files::WriteOwnerOnlyText(priv, pair.private_pem);
    kt::Files::WriteAllText(pub, pair.public_pem);
    Say("wrote " + priv.string() + " (private, mode 0600: keep it secret, sign with kt publish --sign-key) and " +
        pub.string() + " (public: give it to players, ktshell --trusted-key)");
    // Computed from the public PEM text, the form players are given. at(0) throws if no key can be
    // found in it, and the handler below reports that.
    Say("key " + kt::ContentTrust::Fingerprint(kt::crypto::Ed25519PublicKeysFromPem(pair.public_pem).at(0)));
    return 0;
  } catch (const std::exception& e) {
    return Fail(std::string("keygen: ") + e.what());
  }
}

// ---- publish -------------------------------------------------------------------

int RunPublish(const PublishOptions& o) {
  // Any failure ends with a message and exit code 1, never an uncaught exception.
  try {
    PublishResult r = Publish(o);
    Say("published " + o.content.string() + " for " + o.platform + " " + o.version + " into " + r.platform_folder.string());
    Say(Summary(r));
    // The sequence is above 0 for a signed publish, so an unsigned one gets no line about a key.
    if (r.sequence > 0)
      Say("signed with " + o.sign_key.string() + " (key " + SignKeyFingerprint(o.sign_key) + "), sequence " +
          std::to_string(r.sequence));
    Say("serve " + o.out.string() + " with any static HTTP server, or: kt serve --store " + o.out.string() + " --key-file <file holding the key>");
    return 0;
  } catch (const PublishError& e) {
    return Fail(std::string("publish: ") + e.what());
  } catch (const std::exception& e) {
    return Fail(std::string("publish: ") + e.what());
  }
}

// ---- new -----------------------------------------------------------------------

int RunNew(const fs::path& folder) {
  try {
    ProjectInfo info = WriteProject(folder);
    Say("created the game project " + info.name + " in " + folder.string() + " (entry class " + info.entry_class + ")");
    Say("next, in " + folder.string() + ":");
    // Printed without the "kt: " prefix, so the commands can be copied as they stand. That
    // bypasses Say(), hence the flush below.
    for (const auto& line : info.next_steps) std::printf("  %s\n", line.c_str());
    std::fflush(stdout);
    return 0;
  } catch (const std::exception& e) {
    return Fail(std::string("new: ") + e.what());
  }
}

// ---- components ----------------------------------------------------------------

int RunComponents(bool markdown, const fs::path& module) {
  if (!module.empty()) {
    try {
      // Must run before the catalog is read below: the module registers its component types when
      // it loads, and they would be absent from the list otherwise.
      LoadModuleForChecks(module);
    } catch (const std::exception& e) {
      return Fail("components: game module " + module.string() + " does not load: " + e.what());
    }
  }
  auto types = kt::ComponentCatalog::Creatable();
  if (!markdown) {
    for (const auto* t : types) {
      std::string fields;
      for (const auto& f : t->fields) fields += (fields.empty() ? "" : ", ") + f.name;
      // One line per type: the name, then its fields after a colon, or the bare name when it has
      // none. No "kt: " prefix here or in the Markdown, so the output can be redirected into a
      // file.
      std::printf("%s%s%s\n", t->name.c_str(), fields.empty() ? "" : ": ", fields.c_str());
    }
    return 0;
  }
  // Passed as an argument and not as the format, so a percent sign in the text is printed as it
  // is.
  std::printf("%s", ComponentsMarkdown(types).c_str());
  return 0;
}

// ---- serve ---------------------------------------------------------------------

struct ServeArgs {
  OperatorOptions op;
  fs::path key_file;
  fs::path settings_out;
  fs::path game_accounts;
  std::string app = "example";
  bool quiet = false;
};

// The game server's development login: a JSON object of user -> password.
std::vector<WarAccount> ReadGameAccounts(const fs::path& file) {
  auto j = nlohmann::json::parse(kt::Files::ReadAllText(file), nullptr, false);
  if (!j.is_object() || j.empty())
    throw std::runtime_error(file.string() + ": not a JSON object of accounts ({\"player1\": \"its password\", ...})");
  std::vector<WarAccount> out;
  for (const auto& [user, password] : j.items()) {
    if (user.empty() || !password.is_string() || password.get<std::string>().empty())
      throw std::runtime_error(file.string() + ": account \"" + user + "\" needs a user name and a password text");
    out.push_back({user, password.get<std::string>()});
  }
  return out;
}

int RunServe(ServeArgs a) {
  // Signals are taken by sigwait below; the server's threads inherit the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  if (!a.key_file.empty()) {
    if (!a.op.key.empty()) return Fail("serve: give the key once: --key-file or --key / KT_SERVE_KEY, not both");
    try {
      a.op.key = kt::Files::ReadAllText(a.key_file);
    } catch (const std::exception& e) {
      return Fail(std::string("serve: ") + e.what());
    }
    while (!a.op.key.empty() && std::isspace(static_cast<unsigned char>(a.op.key.back()))) a.op.key.pop_back();
  }
  if (a.op.key.empty())
    return Fail("serve: no key: give the build's private key with --key-file FILE or the KT_SERVE_KEY environment "
                "variable");
  if (!a.game_accounts.empty()) {
    try {
      a.op.game.accounts = ReadGameAccounts(a.game_accounts);
    } catch (const std::exception& e) {
      return Fail(std::string("serve: --game-accounts: ") + e.what());
    }
  }
  std::string settings_version = a.op.version;
  if (!a.settings_out.empty() && settings_version.empty()) {
    auto versions = LocalOperator::StoreVersions(a.op.store);
    if (versions.size() != 1)
      return Fail("serve: --settings-out needs --version: the store holds " +
                  (versions.empty() ? std::string("no version") : "versions " + Join(versions)));
    settings_version = versions[0];
  }
  LocalOperator op(a.op);
  if (!a.quiet) op.SetRequestLog([](const std::string& line) { Say(line); });
  try {
    op.Start();
  } catch (const OperatorError& e) {
    return Fail(std::string("serve: ") + e.what());
  }
  std::string sfx = a.op.suffix;
  Say("listening on " + op.ListenUrl());
  if (!a.op.public_url.empty())
    Say("announcing " + op.Url() + " (--public-url: the address clients are told, not one this server listens on)");
  Say("operator at " + op.Url() + " (API address for the player's listWebServerUrl)");
  Say("  boot check       " + op.Url() + "/mobile" + sfx + "/bootstrap.php");
  Say("  connection list  " + op.Url() + sfx + "/flash_connection.php");
  Say("  store            " + op.StoreUrl() + "  <- " + a.op.store.string());
  if (op.GameServer())
    Say("  game server      " + kt::HostForUrl(op.GameHost()) + ":" + std::to_string(op.GameServer()->Port()) + " zone " + op.GameServer()->Zone() +
        " (2X, casino-war tables; announced in the connection list)");
  if (op.GameServer()) {
    const auto& accounts = op.GameServer()->Accounts();
    Say("  game login       " + op.Url() + sfx + "/game_session.php: " + std::to_string(accounts.size()) + " accounts (" +
        accounts.front().user + " ...), " +
        (a.game_accounts.empty() ? std::string("passwords made for this run") : "from " + a.game_accounts.string()) +
        "; a development login, not for players");
  }
  if (a.op.host != "127.0.0.1" && a.op.host != "localhost" && a.op.host != "::1")
    Say("listening beyond loopback on " + a.op.host + ": every client that reaches it gets the key");
  if (!a.settings_out.empty()) {
    try {
      WritePlayerSettings(a.settings_out, {settings_version, op.Url(), sfx, a.app, a.op.key});
      if (op.GameServer())
        WriteGameLogin(a.settings_out, op.GameServer()->Accounts().front().user, op.GameServer()->Accounts().front().password);
    } catch (const std::exception& e) {
      return Fail("serve: cannot write settings to " + a.settings_out.string() + ": " + e.what());
    }
    Say("player settings written to " + a.settings_out.string() + " (run: ktshell --settings " + a.settings_out.string() + ")");
  }
  Say("serving; Ctrl-C ends");
  int sig = 0;
  sigwait(&set, &sig);
  op.Stop();
  Say("stopped");
  return 0;
}

// ---- demo ----------------------------------------------------------------------

struct DemoArgs {
  fs::path content = KT_DEFAULT_CONTENT;
  fs::path module = KT_DEFAULT_MODULE;
  fs::path player;
  std::string platform = "Android";
  double timeout = 60;
  double linger = 1.5;
  bool keep = false;
  bool window = false;     // the player runs in a window
  std::string size;        // its size, WxH
  std::string safe_area;   // the screen's insets, T,R,B,L
  std::string renderer;    // in a window: gpu or software (empty: the player's default, gpu)
  fs::path screenshot;     // the second run's last frame
  // The casino-war table after the lobby runs (tools/lib/war_demo.h).
  fs::path war_content = KT_DEFAULT_WAR_CONTENT;
  fs::path war_module = KT_DEFAULT_WAR_MODULE;
  fs::path shots;
  bool play = false;  // with --window: the casino-war table is the person's
};

// Holds the number of the signal received, 0 for none. This type is one a signal handler may
// write; the handler does no more than that, and RunDemo() looks at the value between its steps.
volatile sig_atomic_t g_demo_signal = 0;

// What the operator sent during one run, without the files that are fetched every time. The demo
// requires both counts to be 0 on the second run.
struct Sent {
  int data_files = 0;
  int bundles = 0;
  bool manifest = false;
};

// Counts the entries of the request list from index `from`, its length before the run. With
// version 1.0 on Android, v1.0/Android/coredatas/words.txt is a data file, v1.0/Android/common a
// bundle, and v1.0/Android/Android the bundle manifest, which is not counted.
Sent SentSince(const std::vector<ServedFile>& served, size_t from, const std::string& version, const std::string& platform) {
  Sent s;
  const std::string base = "v" + version + "/" + platform + "/";
  for (size_t i = from; i < served.size(); ++i) {
    const auto& f = served[i];
    // Skips replies that did not deliver a file, and requests outside this version and platform,
    // such as the boot check.
    if (f.status != 200 || !f.path.starts_with(base)) continue;
    std::string rest = f.path.substr(base.size());
    if (rest.ends_with(kt::kSignatureSuffix)) continue;  // fetched with their manifests on every run
    // Tested before the general coredatas/ case, which it would also match; system.json would then
    // count as a data file.
    if (rest == "coredatas/system.json") s.manifest = true;
    else if (rest.starts_with("coredatas/")) ++s.data_files;
    else if (rest != platform) ++s.bundles;  // the bundle manifest is fetched on every run
  }
  return s;
}

int RunDemo(DemoArgs a) {
  if (a.player.empty()) a.player = SelfFolder() / "ktshell";
  if (!fs::exists(a.player)) return Fail("demo: player " + a.player.string() + " not found: build the target ktshell_player");
  struct sigaction sa {};
  sa.sa_handler = [](int s) { g_demo_signal = s; };
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::string tmpl = (fs::temp_directory_path() / "kt-demo-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return Fail("demo: cannot create a temporary folder in " + fs::temp_directory_path().string());
  const fs::path root = tmpl;
  struct Cleanup {
    fs::path root;
    bool keep;
    ~Cleanup() {
      std::error_code ec;
      if (!keep) fs::remove_all(root, ec);
    }
  } cleanup{root, a.keep};
  const fs::path store = root / "store", settings = root / "settings", data = root / "data";
  const std::string version = "1.0";

  // Signed like a studio's release, with a key of its own that the player trusts.
  const fs::path keys = root / "keys";
  if (int rc = RunKeygen(keys, false); rc != 0) return rc;

  PublishResult published;
  try {
    PublishOptions po;
    po.content = a.content;
    po.module = a.module;
    po.platform = a.platform;
    po.version = version;
    po.out = store;
    po.sign_key = keys / "publisher.key";
    published = Publish(po);
  } catch (const PublishError& e) {
    return Fail(std::string("demo: publish: ") + e.what());
  }
  Say("published " + a.content.string() + " with the game module " + a.module.filename().string() + " as " + a.platform +
      " " + version + ": " + Summary(published) + "; signed, sequence " + std::to_string(published.sequence));

  const std::string key = RandomKey();
  OperatorOptions oo;
  oo.store = store;
  oo.port = 0;
  oo.key = key;
  LocalOperator op(oo);
  try {
    op.Start();
    WritePlayerSettings(settings, {version, op.Url(), "", "example", key});
  } catch (const std::exception& e) {
    return Fail(std::string("demo: operator: ") + e.what());
  }
  Say("local operator at " + op.Url() + " serving the store at " + op.StoreUrl() + "; player settings in " +
      settings.string());

  bool ok = true;
  for (int run = 1; run <= 2 && ok && !g_demo_signal; ++run) {
    std::printf("\n==== run %d: the player on %s data folder %s ====\n", run, run == 1 ? "a fresh" : "the same",
                data.string().c_str());
    std::fflush(stdout);
    size_t before = op.ServedFiles().size();
    char timeout[32], linger[32];
    std::snprintf(timeout, sizeof timeout, "%g", a.timeout);
    std::snprintf(linger, sizeof linger, "%g", a.linger);
    std::vector<std::string> args{a.player.string(), "--settings", settings.string(), "--data", data.string(),
                                  "--platform", a.platform, "--until-scene", "scene_lobby", "--linger", linger,
                                  "--run-for", timeout, "--trusted-key", (keys / "publisher.pub").string()};
    if (a.window) args.push_back("--window");
    if (!a.size.empty()) args.insert(args.end(), {"--size", a.size});
    if (!a.safe_area.empty()) args.insert(args.end(), {"--safe-area", a.safe_area});
    if (!a.renderer.empty()) args.insert(args.end(), {"--renderer", a.renderer});
    // Played by a person: the second run stays in the lobby until the window is closed.
    if (run == 2 && a.play) args.erase(args.begin() + 7, args.begin() + 13);
    if (run == 2 && !a.screenshot.empty()) args.insert(args.end(), {"--screenshot", fs::absolute(a.screenshot).string()});
    ChildResult r;
    try {
      r = RunChild(args, run == 2 && a.play ? std::chrono::milliseconds(std::chrono::hours(24))
                                            : std::chrono::milliseconds(static_cast<long>((a.timeout + a.linger + 15) * 1000)));
    } catch (const std::exception& e) {
      return Fail(std::string("demo: ") + e.what());
    }
    Sent sent = SentSince(op.ServedFiles(), before, version, a.platform);
    std::printf("\n");
    Say("run " + std::to_string(run) + " ended with exit code " + std::to_string(r.exit_code) +
        (r.timed_out ? " (stopped: it outlived its time)" : "") + "; the operator sent " +
        (sent.manifest ? "system.json, " : "") + std::to_string(sent.data_files) + " data files and " +
        std::to_string(sent.bundles) + " bundles");
    if (r.exit_code != 0) ok = false;
    if (run == 2 && ok) {
      if (sent.data_files == 0 && sent.bundles == 0) {
        Say("run 2: nothing needed downloading: every data file matched its MD5 and signed SHA-256, and every bundle came from the cache");
      } else {
        ok = false;
        Fail("demo: the second run downloaded content again");
      }
    }
  }
  op.Stop();
  if (ok && !g_demo_signal) {
    WarDemoOptions w{a.war_content, a.war_module, a.player, root / "war", a.shots, a.platform, 120, a.window, a.play,
                     a.size, keys / "publisher.key", keys / "publisher.pub", Say, a.safe_area, a.renderer};
    if (w.shots.empty()) {
      std::string shots = (fs::temp_directory_path() / "kt-demo-shots-XXXXXX").string();
      w.shots = ::mkdtemp(shots.data()) ? fs::path(shots) : fs::current_path() / "kt-demo-shots";
    }
    std::printf("\n");
    ok = RunWarDemo(w) == 0;
  }
  if (a.keep) Say("kept " + root.string() + " (store, settings, data)");
  if (g_demo_signal) return Fail("demo: interrupted");
  if (!ok) return Fail("demo: failed; rerun with --keep to look at " + root.string());
  Say("demo finished");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kt: make game projects, publish content stores, serve them with a local operator, run the demo", "kt"};
  app.set_version_flag("--version", std::string("kt ") + KT_VERSION);
  app.require_subcommand(1);
  app.footer(Examples({"kt new mygame                       a game project that builds, publishes and runs",
                       "kt publish --content content --module build/module/CodeLib.dll.file --version 1.0 --out store",
                       "kt serve --store store --key-file key.txt --settings-out settings",
                       "kt demo                             the example, end to end, in one command",
                       "kt <command> --help                 the options of one command"}));

  fs::path new_folder;
  auto* make = app.add_subcommand("new", "scaffold an out-of-tree game project (CMake, content, one entry class)");
  make->add_option("folder", new_folder, "the project folder to create (must not exist, or be empty)")->required();
  make->footer(Examples({"kt new mygame && cd mygame && cat README.md"}));

  bool markdown = false;
  fs::path components_module;
  auto* components = app.add_subcommand("components", "list the component types scene files may use, with their fields");
  components->add_flag("--markdown", markdown, "the reference page (docs/scene-format-components.md) in Markdown");
  components->add_option("--module", components_module, "also the types a built game module registers");
  components->footer(Examples({"kt components", "kt components --markdown > docs/scene-format-components.md"}));

  fs::path keygen_out;
  bool keygen_force = false;
  auto* keygen = app.add_subcommand("keygen", "create an Ed25519 publisher key pair for signing content stores");
  keygen->add_option("--out", keygen_out, "folder for publisher.key (private, 0600) and publisher.pub")->required();
  keygen->add_flag("--force", keygen_force, "replace a key pair already in the folder");

  PublishOptions pub;
  auto* publish = app.add_subcommand("publish", "turn a content folder and a built game module into a content store");
  publish->add_option("--content", pub.content, "content folder holding content.json")->required();
  publish->add_option("--module", pub.module, "the built game module (CodeLib.dll.file)")->required();
  publish->add_option("--platform", pub.platform, "platform folder: Android, iOS, Windows or OSX")->capture_default_str();
  // The version becomes a folder name and is compared part by part: digits and dots only.
  publish->add_option("--version", pub.version, "build version, the store's v<version> folder (e.g. 1.0)")
      ->required()
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            bool ok = !text.empty() && text.front() != '.' && text.back() != '.' && text.find("..") == std::string::npos;
            for (char c : text) ok = ok && (std::isdigit(static_cast<unsigned char>(c)) || c == '.');
            if (ok) return {};
            return "'" + text + "' is not a version of dotted numbers (for example 1.0 or 2.3.1)";
          },
          "VERSION"));
  publish->add_option("--out", pub.out, "store root folder (created when missing)")->required();
  publish->add_option("--sign-key", pub.sign_key, "sign the store with this private key (kt keygen's publisher.key)");
  publish->add_option("--sequence", pub.sequence, "sequence number of a signed publish (default: above every earlier one)")
      ->check(WholeNumber(1, 9007199254740992));
  publish->add_option("--app", pub.app, "application key (serverInputType) whose login bundle must be there (default: scenes/scene_login)");
  publish->footer(Examples({"kt publish --content content --module build/module/CodeLib.dll.file --version 1.0 --out store",
                            "kt publish --content content --module CodeLib.dll.file --platform iOS --version 1.0 --out store"}));

  ServeArgs serve_args;
  auto* serve = app.add_subcommand("serve", "local operator: boot check, connection list and the static store");
  serve->add_option("--store", serve_args.op.store, "store root folder (kt publish --out)")->required();
  serve->add_option("--port", serve_args.op.port, "port (0: any free port)")->check(WholeNumber(0, 65535))->capture_default_str();
  serve->add_option("--host", serve_args.op.host, "address to listen on")->capture_default_str();
  serve->add_option("--key-file", serve_args.key_file, "file holding the build's private key, answered by the boot check");
  serve->add_option("--key", serve_args.op.key,
                    "the key itself, or the environment variable KT_SERVE_KEY; on the command line it is visible to "
                    "every user of this machine (process list): prefer --key-file or KT_SERVE_KEY")
      ->envname("KT_SERVE_KEY");
  serve->add_option("--suffix", serve_args.op.suffix, "path suffix of the API scripts (surfixWebServerUrl), e.g. /sfx");
  serve->add_option("--version", serve_args.op.version, "version in the boot reply and the written settings "
                                                        "(default: the client's, and the store's only version)");
  serve->add_option("--public-url", serve_args.op.public_url, "address clients reach this server at (default http://<host>:<port>)");
  serve->add_option("--settings-out", serve_args.settings_out, "write a matching player settings folder here");
  serve->add_option("--app", serve_args.app, "application key (serverInputType) for the written settings")->capture_default_str();
  serve->add_flag("--quiet", serve_args.quiet, "no line per request");
  serve_args.op.game_server = true;
  serve->add_flag("!--no-game-server", serve_args.op.game_server, "do not run the 2X table game server");
  serve->add_option("--game-port", serve_args.op.game.port, "port of the game server (0: any free port)")->capture_default_str();
  serve->add_option("--game-accounts", serve_args.game_accounts,
                    "JSON file of the game server's accounts, {\"user\": \"password\", ...} (default: player1 ... "
                    "player8 with passwords made for the run; --settings-out writes the first one's login)");
  serve->add_option("--game-max-connections", serve_args.op.game.max_connections,
                    "connections the game server takes at once (0: no limit)")->capture_default_str();
  serve->footer(Examples({"kt serve --store store --key-file key.txt --settings-out settings",
                          "KT_SERVE_KEY=Lk09Jh87Gf65Ds43Ap21 kt serve --store store --port 0 --quiet"}));

  DemoArgs demo_args;
  // The installed example when this kt is the installed one; else this tree's.
  {
    const fs::path installed = SelfFolder() / KT_INSTALLED_EXAMPLES / "example";
    const fs::path installed_module = SelfFolder() / KT_INSTALLED_MODULES / "example" / kMainModuleName;
    std::error_code ec;
    if (fs::is_directory(installed, ec) && fs::exists(installed_module, ec)) {
      demo_args.content = installed.lexically_normal();
      demo_args.module = installed_module.lexically_normal();
    }
    const fs::path war = SelfFolder() / KT_INSTALLED_EXAMPLES / "war";
    const fs::path war_module = SelfFolder() / KT_INSTALLED_MODULES / "war" / kMainModuleName;
    if (fs::is_directory(war, ec) && fs::exists(war_module, ec)) {
      demo_args.war_content = war.lexically_normal();
      demo_args.war_module = war_module.lexically_normal();
    }
  }
  auto* demo = app.add_subcommand("demo", "publish the example, serve it here, run the player twice on one fresh data folder");
  demo->add_option("--content", demo_args.content, "content folder")->capture_default_str();
  demo->add_option("--module", demo_args.module, "the built game module")->capture_default_str();
  demo->add_option("--player", demo_args.player, "the player (default: ktshell beside kt)");
  demo->add_option("--platform", demo_args.platform, "platform")->capture_default_str();
  demo->add_option("--timeout", demo_args.timeout, "seconds a run may take to reach the lobby")->check(Seconds(0, true))->capture_default_str();
  demo->add_option("--linger", demo_args.linger, "seconds each run goes on once the lobby is shown")->check(Seconds(0))->capture_default_str();
  demo->add_flag("--keep", demo_args.keep, "keep the temporary store, settings and data folders");
  demo->add_flag("--window", demo_args.window, "run the player in a desktop window (close it to end a run early)");
  demo->add_flag("--play", demo_args.play, "with --window: no scripts, play both examples with the mouse (the lobby stays "
                 "until its window is closed); no script at the casino-war table, play it with the mouse "
                                           "(close the window to end)");
  demo->add_option("--size", demo_args.size, "the player's screen size WxH for both examples (default 1280x720)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            int w = 0, h = 0;
            return ParseSize(text, w, h) ? std::string() : "'" + text + "' is not WIDTHxHEIGHT (for example 1280x720)";
          },
          "WxH"));
  demo->add_option("--safe-area", demo_args.safe_area,
                   "the screen's safe-area insets TOP,RIGHT,BOTTOM,LEFT in pixels for both examples (for example 0,0,0,90)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            kt::Screen::Insets insets;
            std::string why;
            return ParseSafeArea(text, insets, &why) ? std::string() : why;
          },
          "T,R,B,L"));
  demo->add_option("--renderer", demo_args.renderer,
                   "with --window: draw both examples on the GPU (the player's default; software when no GPU context "
                   "can be made) or in software; passed to the player as its --renderer")
      ->check(CLI::IsMember({"gpu", "software"}));
  demo->add_option("--screenshot", demo_args.screenshot, "write the second run's last frame (the lobby) as a PNG file");
  demo->add_option("--war-content", demo_args.war_content, "the casino-war content folder")->capture_default_str();
  demo->add_option("--war-module", demo_args.war_module, "the built casino-war game module")->capture_default_str();
  demo->add_option("--shots", demo_args.shots, "folder for the table screenshots (default: a new kt-demo-shots-* folder in the temporary folder)");
  demo->footer(Examples({"kt demo", "kt demo --content mygame/content --module mygame/build/module/CodeLib.dll.file --keep"}));

  if (auto code = ParseCommandLine(app, argc, argv)) return *code;
  if (make->parsed()) return RunNew(new_folder);
  if (components->parsed()) return RunComponents(markdown, components_module);
  if (keygen->parsed()) return RunKeygen(keygen_out, keygen_force);
  if (publish->parsed()) return RunPublish(pub);
  if (serve->parsed()) return RunServe(serve_args);
  if (demo->parsed()) {
    if (demo_args.play && !demo_args.window) {
      std::fprintf(stderr, "kt demo: --play needs --window: a person plays in the window (headless, the scripts play)\n"
                           "Run 'kt demo --help' for usage.\n");
      return kUsageError;
    }
    return RunDemo(demo_args);
  }
  return 2;
}
