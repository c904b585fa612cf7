// The player binary against a local operator: a cold start to the example's
// lobby, a second start with nothing to download, a key the operator does not
// answer, and the command line. Every run is bounded (--run-for, and a wait
// deadline that ends the process).
#include <gtest/gtest.h>

#include "tools/lib/child_process.h"
#include "tools/lib/local_operator.h"
#include "tools/lib/player_settings.h"
#include "tools_fixture.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKey = "Lk09Jh87Gf65Ds43Ap21";

bool Has(const std::string& output, const std::string& text) { return output.find(text) != std::string::npos; }

class PlayerRun : public testing::Test {
 protected:
  test::TempDir root;
  std::unique_ptr<tools::LocalOperator> op;

  void SetUp() override {
    tools::Publish(test::PublishTo(fs::path(KT_SOURCE_DIR) / "examples/content", root / "store"));
    tools::OperatorOptions o;
    o.store = root / "store";
    o.port = 0;
    o.key = kKey;
    op = std::make_unique<tools::LocalOperator>(o);
    op->Start();
  }
  void Settings(const std::string& key) { tools::WritePlayerSettings(root / "settings", {"1.0", op->Url(), "", "example", key}); }
  tools::ChildResult Run(std::vector<std::string> extra, std::chrono::milliseconds deadline = 60s) {
    std::vector<std::string> argv{KT_PLAYER, "--settings", (root / "settings").string(), "--data", (root / "data").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return tools::RunChild(argv, deadline, /*capture=*/true);
  }
  // Data files and bundles (not the two manifests) the operator sent since `from`.
  int ContentSent(size_t from) const {
    auto served = op->ServedFiles();
    int n = 0;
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
                           "] 100.00%  2/2 package\n", "ktshell: scene scene_preload loaded\n",
                           "[info] ScriptsManager loaded! Init scene loader!\n", "[info] [Example] GameEntry.InitTrans (Loader)\n",
                           "[info] [Example] GameEntry.Awake\n", "ktshell: scene scene_lobby loaded\n",
                           "(scene scene_lobby reached)\n"})
    EXPECT_TRUE(Has(first.output, line)) << line << "\n" << first.output;
  EXPECT_FALSE(Has(first.output, "\x1b[")) << "a pipe gets plain lines";
  EXPECT_FALSE(Has(first.output, kKey)) << "the key is never shown";
  EXPECT_TRUE(fs::exists(root / "data/resources/files/CodeLib.dll.file"));
  EXPECT_EQ(ContentSent(0), 7);  // 3 data files, 4 bundles

  size_t before = op->ServedFiles().size();
  auto second = Run(args);
  ASSERT_EQ(second.exit_code, 0) << second.output;
  EXPECT_TRUE(Has(second.output, "[info] Download count: 0\n")) << second.output;
  EXPECT_TRUE(Has(second.output, "[info] [Example] GameEntry.Awake\n"));
  EXPECT_EQ(ContentSent(before), 0);
}

TEST_F(PlayerRun, WrongKeyStaysOnTheBootSceneUntilTerminated) {
  Settings("Zz00Zz00Zz00Zz00Zz00");
  // No end of its own: the wait's deadline sends SIGTERM, which ends the frame loop cleanly.
  auto r = Run({}, 4s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, 128 + SIGTERM) << r.output;
  EXPECT_TRUE(Has(r.output, "[info] Version match? False\n")) << r.output;
  EXPECT_FALSE(Has(r.output, "laucher_zunn"));
  EXPECT_TRUE(Has(r.output, "(terminated)\n")) << r.output;
  EXPECT_EQ(op->ConnectionListRequests(), 0);

  auto scripted = Run({"--until-scene", "scene_lobby", "--run-for", "1.5"}, 30s);
  EXPECT_EQ(scripted.exit_code, 1) << scripted.output;
  EXPECT_TRUE(Has(scripted.output, "(scene scene_lobby not reached within 1 s)")) << scripted.output;
}

TEST_F(PlayerRun, CommandLineHelpAndErrors) {
  auto help = tools::RunChild({KT_PLAYER, "--help"}, 30s, true);
  EXPECT_EQ(help.exit_code, 0);
  for (const char* option : {"--settings", "--data", "--platform", "--installer", "--run-for", "--until-scene"})
    EXPECT_TRUE(Has(help.output, option)) << option;

  auto no_settings = Run({});  // nothing written to the settings folder
  EXPECT_EQ(no_settings.exit_code, 2);
  EXPECT_TRUE(Has(no_settings.output, "KTNetworkManager.asset not found")) << no_settings.output;

  Settings(kKey);
  auto platform = Run({"--platform", "Linux"});
  EXPECT_EQ(platform.exit_code, 2);
  EXPECT_TRUE(Has(platform.output, "unknown platform \"Linux\"")) << platform.output;
}

}  // namespace
}  // namespace kt
