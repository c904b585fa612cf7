// Secrets stay out of logs, terminals, process lists and world-readable files:
// a whole road of the player binary with a known key, password and token in the
// replies (some cut short inside them), `kt serve` taking its key from a file or
// the environment, and a damaged settings file. No captured line may hold six
// or more consecutive characters of any of the three.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <httplib.h>

#include "platform/io/json.h"
#include "tools/lib/child_process.h"
#include "tools/lib/content_publisher.h"
#include "tools/lib/player_settings.h"
#include "tools_fixture.h"

namespace kt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKey = "Sk29Fh47Qz81Wd63Lp05";
constexpr const char* kPassword = "Pw7hT3kQ9xZ2mV5nR8";
constexpr const char* kToken = "Tk4rE8wQ2yU6iO0pAa3s";

// Every run of six characters of a secret that occurs in the text.
std::vector<std::string> Leaks(const std::string& text) {
  std::vector<std::string> found;
  for (std::string secret : {kKey, kPassword, kToken})
    for (size_t i = 0; i + 6 <= secret.size(); ++i)
      if (text.find(secret.substr(i, 6)) != std::string::npos) found.push_back(secret.substr(i, 6));
  return found;
}

TEST(Secrets, AWholeRoadWritesNoPieceOfTheKeyPasswordOrToken) {
  test::TempDir root;
  tools::Publish(test::PublishTo(fs::path(KT_SOURCE_DIR) / "examples/content", root / "store"));

  // The operator: each endpoint's first reply is cut short inside a secret.
  httplib::Server api;
  std::atomic<int> boots{0}, lists{0};
  std::string base;
  api.Get("/mobile/bootstrap.php", [&](const httplib::Request&, httplib::Response& res) {
    std::string key = kKey;
    if (boots++ == 0)
      res.set_content(R"({"version":"1.0","password":")" + std::string(kPassword) + R"(","private_key":")" +
                          key.substr(0, 12),
                      "application/json");
    else
      res.set_content(R"({"version":"1.0","private_key":")" + key + R"("})", "application/json");
  });
  api.Get("/flash_connection.php", [&](const httplib::Request&, httplib::Response& res) {
    std::string token = kToken;
    if (lists++ == 0)
      res.set_content(R"({"token":")" + token.substr(0, 14), "application/json");
    else
      res.set_content(R"({"link":")" + base + R"(/store","token":")" + token + R"(","password":")" + kPassword +
                          R"("})",
                      "application/json");
  });
  ASSERT_TRUE(api.set_mount_point("/store", (root / "store").string()));
  int port = api.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  base = "http://127.0.0.1:" + std::to_string(port);
  std::thread serving([&] { api.listen_after_bind(); });
  for (int i = 0; i < 500 && !api.is_running(); ++i) std::this_thread::sleep_for(10ms);

  // Two addresses of the same operator: the boot check and the connection list
  // both meet the cut reply first and the whole one second.
  KTNetworkSettings net;
  net.version = "1.0";
  net.listWebServerUrl = {base, base};
  net.serverInputType = "example";
  Files::CreateDirectories(root / "settings");
  Files::WriteAllText(root / "settings" / KTNetworkSettings::SETTINGS_FILE_NAME, json::WriteText(net, 2));
  tools::WritePlayerSettings(root / "other", {"1.0", base, "", "example", kKey});
  fs::copy_file(root / "other" / tools::kBootAsset, root / "settings" / tools::kBootAsset);

  auto r = tools::RunChild({KT_PLAYER, "--settings", (root / "settings").string(), "--data", (root / "data").string(),
                            "--until-scene", "scene_lobby", "--linger", "0.1", "--run-for", "45"},
                           90s, /*capture=*/true);
  api.stop();
  serving.join();
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(boots.load(), 2);
  EXPECT_GE(lists.load(), 2);
  EXPECT_TRUE(r.output.find("[exception] ") != std::string::npos) << "the cut boot reply is reported\n" << r.output;
  EXPECT_EQ(Leaks(r.output), std::vector<std::string>{}) << r.output;
}

TEST(Secrets, KtServeTakesItsKeyFromAFileOrTheEnvironmentAndWritesItOwnerOnly) {
  test::TempDir root;
  test::WriteSmallContent(root / "content");
  tools::Publish(test::PublishTo(root / "content", root / "store"));
  Files::WriteAllText(root / "key.txt", std::string(kKey) + "\n");
  const std::vector<std::string> serve{KT_TOOL, "serve", "--store", (root / "store").string(), "--port", "0"};

  auto with = [&](std::vector<std::string> extra) {
    auto argv = serve;
    argv.insert(argv.end(), extra.begin(), extra.end());
    return tools::RunChild(argv, 3s, /*capture=*/true);  // serves until the deadline's SIGTERM
  };
  auto from_file = with({"--key-file", (root / "key.txt").string(), "--settings-out", (root / "s1").string()});
  EXPECT_TRUE(from_file.timed_out);
  EXPECT_TRUE(from_file.output.find("kt: stopped") != std::string::npos) << from_file.output;
  EXPECT_EQ(tools::LoadPlayerSettings(root / "s1").boot.privateKey, kKey);
  struct stat st {};
  ASSERT_EQ(::stat((root / "s1" / tools::kBootAsset).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the settings file holding the key";

  ::setenv("KT_SERVE_KEY", kKey, 1);
  auto from_env = with({"--settings-out", (root / "s2").string()});
  ::unsetenv("KT_SERVE_KEY");
  EXPECT_EQ(tools::LoadPlayerSettings(root / "s2").boot.privateKey, kKey) << from_env.output;

  auto none = with({});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_TRUE(none.output.find("--key-file FILE or the KT_SERVE_KEY environment variable") != std::string::npos)
      << none.output;
  auto help = tools::RunChild({KT_TOOL, "serve", "--help"}, 30s, true);
  EXPECT_TRUE(help.output.find("visible to every user of this machine") != std::string::npos) << help.output;

  for (const auto* run : {&from_file, &from_env, &none}) EXPECT_EQ(Leaks(run->output), std::vector<std::string>{}) << run->output;
}

TEST(Secrets, ADamagedSettingsFileIsReportedWithoutQuotingTheKey) {
  test::TempDir root;
  tools::WritePlayerSettings(root / "settings", {"1.0", "http://127.0.0.1:9", "", "example", kKey});
  std::string boot = Files::ReadAllText(root / "settings" / tools::kBootAsset);
  Files::WriteAllText(root / "settings" / tools::kBootAsset, boot.substr(0, boot.find(kKey) + 14));
  auto r = tools::RunChild({KT_PLAYER, "--settings", (root / "settings").string(), "--data", (root / "data").string()},
                           30s, /*capture=*/true);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.output.find("Bootstrap.asset is unreadable: parse error at line") != std::string::npos) << r.output;
  EXPECT_EQ(Leaks(r.output), std::vector<std::string>{}) << r.output;
}

}  // namespace
}  // namespace kt
