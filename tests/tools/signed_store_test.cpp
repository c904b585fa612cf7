// Signed content over the whole road: `kt keygen` and `kt publish --sign-key`
// (the tool binary), the local operator that `kt serve` runs, and the player
// binary with and without trusted keys. Each case starts from a fresh store and
// data folder; a refused run is bounded by --run-for and ends without the lobby.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "platform/io/crypto.h"
#include "tools/lib/child_process.h"
#include "tools/lib/local_operator.h"
#include "tools/lib/player_settings.h"
#include "tools_fixture.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKey = "Mn12Bv34Cx56Za78Lk90";

bool Has(const std::string& output, const std::string& text) { return output.find(text) != std::string::npos; }
int CountOf(const std::string& output, const std::string& text) {
  int n = 0;
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++n;
  return n;
}

class SignedRoad : public testing::Test {
 public:  // the table's steps call these
  test::TempDir root;
  std::unique_ptr<tools::LocalOperator> op;
  fs::path store = root / "store";
  fs::path data = root / "data";
  fs::path files = root / "data/resources/files";

  void SetUp() override {
    fs::create_directories(store);
    tools::OperatorOptions o;
    o.store = store;
    o.port = 0;
    o.key = kKey;
    op = std::make_unique<tools::LocalOperator>(o);
    op->Start();
    tools::WritePlayerSettings(root / "settings", {"1.0", op->Url(), "", "example", kKey});
  }

  static tools::ChildResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), KT_TOOL);
    return tools::RunChild(args, 60s, /*capture=*/true);
  }
  // A key pair made by `kt keygen`, in root/<name>.
  fs::path Keygen(const std::string& name) {
    auto r = Tool({"keygen", "--out", (root / name).string()});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return root / name;
  }
  // `kt publish` of the example, signed with `key` (a keygen folder) unless empty.
  void PublishExample(const fs::path& key, int sequence = 0) {
    std::vector<std::string> args{"publish", "--content", (fs::path(KT_SOURCE_DIR) / "examples/content").string(),
                                  "--module", KT_EXAMPLE_MODULE, "--version", "1.0", "--out", store.string()};
    if (!key.empty()) args.insert(args.end(), {"--sign-key", (key / "publisher.key").string()});
    if (sequence) args.insert(args.end(), {"--sequence", std::to_string(sequence)});
    auto r = Tool(args);
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  // The player, trusting the publisher.pub of each keygen folder; true when it reached the lobby.
  bool Play(const std::vector<fs::path>& trusted, std::string* output = nullptr, double run_for = 45,
            const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{KT_PLAYER,       "--settings", (root / "settings").string(), "--data", data.string(),
                                  "--until-scene", "scene_lobby", "--linger", "0.1", "--run-for",
                                  std::to_string(run_for)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (const auto& k : trusted) argv.insert(argv.end(), {"--trusted-key", (k / "publisher.pub").string()});
    auto r = tools::RunChild(argv, 90s, /*capture=*/true);
    if (output) *output = r.output;
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.output;
    return r.exit_code == 0;
  }
  // Rewrites a store data file and its MD5 in system.json, as an attacker who
  // controls the server would (the signature cannot follow).
  void ReplaceInStore(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path folder = store / "v1.0/Android/coredatas";
    const std::string old_md5 = crypto::Md5FileHex(folder / name);
    Files::WriteAllBytes(folder / name, bytes);
    std::string manifest = Files::ReadAllText(folder / "system.json");
    manifest.replace(manifest.find(old_md5), old_md5.size(), crypto::Md5Hex(bytes));
    Files::WriteAllText(folder / "system.json", manifest);
  }
  // Name -> MD5 of every file on the device's resource folder.
  std::map<std::string, std::string> Device() const {
    std::map<std::string, std::string> out;
    if (fs::is_directory(files))
      for (const auto& e : fs::directory_iterator(files)) out[e.path().filename().string()] = crypto::Md5FileHex(e.path());
    return out;
  }
};

// The table: what the store holds, what the player trusts, whether the lobby is reached.
struct RoadCase {
  const char* name;
  // Prepares store and device; returns the trusted keygen folders of the checked run.
  std::function<std::vector<fs::path>(SignedRoad&)> prepare;
  bool reaches_lobby;
  const char* expected;  // a text of the checked run's output
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class SignedRoadTable : public SignedRoad, public testing::WithParamInterface<RoadCase> {};

TEST_P(SignedRoadTable, Run) {
  const RoadCase& c = GetParam();
  auto trusted = c.prepare(*this);
  if (HasFatalFailure()) return;
  auto before = Device();
  std::string out;
  bool lobby = Play(trusted, &out, c.reaches_lobby ? 45 : 12);
  EXPECT_EQ(lobby, c.reaches_lobby) << out;
  EXPECT_TRUE(Has(out, c.expected)) << c.expected << "\n" << out;
  EXPECT_FALSE(Has(out, kKey));
  if (!c.reaches_lobby) {
    EXPECT_EQ(CountOf(out, c.expected), 1) << "a refusal is said once\n" << out;
    EXPECT_TRUE(Has(out, "(stopped at the launcher, for the reason above)\n") ||
                Has(out, "(stopped at the preload scene, for the reason above)\n")) << out;
    EXPECT_EQ(Device(), before) << "a refused store leaves the device's content as it was";
    EXPECT_FALSE(Has(out, "[Example] GameEntry")) << "no code of a refused store runs";
  }
  // Keys come from --trusted-key or the settings folder; without any the player says so once.
  EXPECT_EQ(CountOf(out, "Content is not verified"), Has(out, "content must be signed by a trusted publisher key") ? 0 : 1)
      << out;
}

std::vector<RoadCase> Cases() {
  return {
      {"SignedStoreAccepted",
       [](SignedRoad& t) {
         auto a = t.Keygen("a");
         t.PublishExample(a);
         return std::vector<fs::path>{a};
       },
       true, "ktshell: content must be signed by a trusted publisher key: "},
      {"DataFileChangedWithItsMd5Refused",
       [](SignedRoad& t) {
         auto a = t.Keygen("a");
         t.PublishExample(a);
         EXPECT_TRUE(t.Play({a}));
         t.ReplaceInStore("config.json", {'{', '}'});
         return std::vector<fs::path>{a};
       },
       false, "Manifest error: system.json refused: its signature by key "},
      {"ModuleReplacedWithItsMd5RefusedBeforeItLoads",
       [](SignedRoad& t) {
         auto a = t.Keygen("a");
         t.PublishExample(a);
         auto module = Files::ReadAllBytes(KT_EXAMPLE_MODULE);
         module.push_back(0);  // still a loadable library, with other bytes
         t.ReplaceInStore("CodeLib.dll.file", module);
         return std::vector<fs::path>{a};
       },
       false, "does not match its bytes (changed after signing)"},
      {"UnsignedStoreRefusedWithTrustedKeys",
       [](SignedRoad& t) {
         auto a = t.Keygen("a");
         t.PublishExample({});
         return std::vector<fs::path>{a};
       },
       false, "Manifest error: system.json is not signed: its signature system.json.sig could not be fetched"},
      {"WrongKeyRefused",
       [](SignedRoad& t) {
         auto a = t.Keygen("a");
         auto b = t.Keygen("b");
         t.PublishExample(b);
         return std::vector<fs::path>{a};
       },
       false, ", which this player does not trust"},
      {"OlderSequenceReplayedRefused",
       [](SignedRoad& t) {
         auto a = t.Keygen("a");
         t.PublishExample(a, 5);
         EXPECT_TRUE(t.Play({a}));
         t.PublishExample(a, 3);
         return std::vector<fs::path>{a};
       },
       false, "its sequence 3 is older than sequence 5 already applied on this device"},
      {"KeyGoneAfterSignedContentRefused",
       [](SignedRoad& t) {
         auto a = t.Keygen("a");
         t.PublishExample(a);
         EXPECT_TRUE(t.Play({a}));
         t.PublishExample({});
         return std::vector<fs::path>{};
       },
       false, "system.json refused: this device has applied signed content (sequence "},
      {"RotatedKeyAcceptedWithOldAndNewTrusted",
       [](SignedRoad& t) {
         auto old_key = t.Keygen("old");
         auto new_key = t.Keygen("new");
         // The rotation file of the settings folder holds both keys.
         Files::WriteAllText(t.root / "settings" / tools::kTrustedKeysFile,
                             Files::ReadAllText(old_key / "publisher.pub") + Files::ReadAllText(new_key / "publisher.pub"));
         t.PublishExample(old_key);
         EXPECT_TRUE(t.Play({}));
         t.PublishExample(new_key);
         return std::vector<fs::path>{};
       },
       true, "[info] [Example] GameEntry.Awake"},
      {"NoTrustedKeysAcceptedAsToday",
       [](SignedRoad& t) {
         t.PublishExample({});
         return std::vector<fs::path>{};
       },
       true, "[warning] Content is not verified: no trusted publisher key is set"},
      {"SignedStoreReadByAPlayerWithoutKeys",
       [](SignedRoad& t) {
         t.PublishExample(t.Keygen("a"));
         return std::vector<fs::path>{};
       },
       true, "[info] [Example] GameEntry.Awake"},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, SignedRoadTable, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

TEST_F(SignedRoad, AKeyFileThatCannotBeReadIsAnErrorNeverNoKey) {
  PublishExample({});
  const fs::path pem = root / "settings" / tools::kTrustedKeysFile;
  const struct {
    const char* what;
    std::function<void()> make;
    const char* message;
  } cases[] = {
      {"link to nothing", [&] { fs::create_symlink(root / "gone.pem", pem); }, "which does not exist"},
      {"empty", [&] { Files::WriteAllText(pem, ""); }, "no PEM public key"},
      {"no key inside", [&] { Files::WriteAllText(pem, "not a key\n"); }, "no PEM public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(pem);
    c.make();
    auto r = tools::RunChild({KT_PLAYER, "--settings", (root / "settings").string(), "--data", data.string(),
                              "--run-for", "5"},
                             30s, /*capture=*/true);
    EXPECT_EQ(r.exit_code, 2) << r.output;
    EXPECT_TRUE(Has(r.output, c.message)) << r.output;
    EXPECT_FALSE(fs::exists(files / "system.json")) << "nothing downloaded";
  }
}

TEST_F(SignedRoad, AllowUnsignedTakesUnsignedContentOnPurposeAndSaysSoOnEveryRun) {
  auto a = Keygen("a");
  PublishExample(a);
  ASSERT_TRUE(Play({a}));
  PublishExample({});
  for (int run = 0; run < 2; ++run) {
    std::string out;
    EXPECT_TRUE(Play({}, &out, 45, {"--allow-unsigned"})) << out;
    EXPECT_EQ(CountOf(out, "--allow-unsigned: unsigned content is taken"), 1) << out;
  }
}

TEST_F(SignedRoad, KeygenWritesAPrivateKeyOnlyItsOwnerReadsAndKeepsAnExistingOne) {
  auto k = Keygen("keys");
  struct stat st {};
  ASSERT_EQ(::stat((k / "publisher.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(crypto::Ed25519PublicKeysFromPem(Files::ReadAllText(k / "publisher.pub")),
            std::vector<crypto::Bytes>{crypto::Ed25519PublicKeyOf(Files::ReadAllText(k / "publisher.key"))});
  const std::string before = Files::ReadAllText(k / "publisher.key");
  auto again = Tool({"keygen", "--out", k.string()});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(Has(again.output, "already holds a publisher key")) << again.output;
  EXPECT_EQ(Files::ReadAllText(k / "publisher.key"), before);

  auto bad = Tool({"publish", "--content", (fs::path(KT_SOURCE_DIR) / "examples/content").string(), "--module",
                   KT_EXAMPLE_MODULE, "--version", "1.0", "--out", store.string(), "--sign-key",
                   (k / "publisher.pub").string()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(Has(bad.output, "expected the publisher.key of kt keygen")) << bad.output;
  EXPECT_FALSE(fs::exists(store / "v1.0")) << "nothing is written with a bad key";
}

TEST_F(SignedRoad, SignedPublishAddsSha256AndAGrowingSequenceAndKeepsTheFormat) {
  auto k = Keygen("keys");
  PublishExample(k);
  const fs::path folder = store / "v1.0/Android";
  auto first = nlohmann::json::parse(Files::ReadAllText(folder / "coredatas/system.json"));
  PublishExample(k);
  auto second = nlohmann::json::parse(Files::ReadAllText(folder / "coredatas/system.json"));
  EXPECT_GT(second["Sequence"].get<std::int64_t>(), first["Sequence"].get<std::int64_t>());
  for (const auto& entry : second["Infos"]) {
    EXPECT_EQ(entry["SHA256"], crypto::Sha256FileHex(folder / "coredatas" / entry["Name"].get<std::string>()));
    EXPECT_EQ(entry["Version"], crypto::Md5FileHex(folder / "coredatas" / entry["Name"].get<std::string>()));
  }
  for (const char* member : {"Version", "CRC", "Infos", "Bundles", "AppInfo"}) EXPECT_TRUE(second.contains(member));
  EXPECT_TRUE(fs::exists(folder / "coredatas/system.json.sig"));
  EXPECT_TRUE(fs::exists(folder / "Android.sig"));

  PublishExample({});  // unsigned again: no signature is left to vouch for other bytes
  EXPECT_FALSE(fs::exists(folder / "coredatas/system.json.sig"));
  EXPECT_FALSE(fs::exists(folder / "Android.sig"));
  EXPECT_FALSE(nlohmann::json::parse(Files::ReadAllText(folder / "coredatas/system.json")).contains("Sequence"));
}

}  // namespace
}  // namespace kt
