#include "tools/lib/war_demo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/io/crypto.h"
#include "platform/io/files.h"
#include "tools/lib/child_process.h"
#include "tools/lib/content_publisher.h"
#include "tools/lib/local_operator.h"
#include "tools/lib/player_display.h"
#include "tools/lib/player_settings.h"

namespace kt::tools {

namespace fs = std::filesystem;

std::string WarDemoScript() {
  return R"(# kt demo: three rounds of casino war at Table 1, seat 3
timeout 60
wait-scene scene_war_lobby
wait-log [War] tables:
sleep 0.8
shot 01-lobby.png
# the rules page in the web view, for a moment
click RulesButton
wait-log [War] rules page shown
sleep 2
click CloseRules
click Play: Table 1
wait-scene scene_war_table
wait-log [War] state:
click Seats/Seat3/Button
wait-log betting, seat 3,
# round 1: one chip of 100
click Controls/Chip100
click Controls/Confirm
wait-log [War] round 1 settled
wait-log betting, seat 3,
sleep 0.8
shot 02-table-round-1.png
# round 2: 50 and 100
click Controls/Chip50
click Controls/Chip100
click Controls/Confirm
wait-log [War] round 2 settled
wait-log betting, seat 3,
sleep 0.8
shot 03-table-round-2.png
# round 3: 500
click Controls/Chip500
click Controls/Confirm
wait-log [War] round 3 settled
wait-log betting, seat 3,
sleep 0.8
shot 04-table-round-3.png
)";
}

namespace {
std::string RandomKey() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string key;
  for (auto b : kt::crypto::RandomBytes(20)) key += kAlphabet[b % 62];
  return key;
}
}  // namespace

int RunWarDemo(const WarDemoOptions& o) {
  auto say = [&](const std::string& s) {
    if (o.say) o.say(s);
  };
  const std::string version = "1.0";
  const fs::path store = o.work / "store", settings = o.work / "settings", data = o.work / "data",
                 script = o.work / "demo.input";
  PublishResult published;
  try {
    PublishOptions po;
    po.content = o.content;
    po.module = o.module;
    po.platform = o.platform;
    po.version = version;
    po.out = store;
    po.sign_key = o.sign_key;
    published = Publish(po);
  } catch (const std::exception& e) {
    say(std::string("war demo: publish: ") + e.what());
    return 1;
  }
  OperatorOptions oo;
  oo.store = store;
  oo.port = 0;
  oo.key = RandomKey();
  oo.game_server = true;
  oo.game.port = 0;
  LocalOperator op(oo);
  try {
    op.Start();
    const WarAccount& login = op.GameServer()->Accounts().front();
    WritePlayerSettings(settings, {version, op.Url(), "", "war", oo.key});
    WriteGameLogin(settings, login.user, login.password);
    Files::WriteAllText(script, WarDemoScript());
    fs::create_directories(o.shots);
  } catch (const std::exception& e) {
    say(std::string("war demo: operator: ") + e.what());
    return 1;
  }
  say("casino war: " + o.content.string() + " published with " + o.module.filename().string() +
      "; operator at " + op.Url() + ", game server 127.0.0.1:" + std::to_string(op.GameServer()->Port()) + " zone " +
      op.GameServer()->Zone());
  std::vector<std::string> argv{o.player.string(), "--settings", settings.string(), "--data", data.string(),
                                "--platform", o.platform};
  if (!o.trusted_key.empty()) argv.insert(argv.end(), {"--trusted-key", o.trusted_key.string()});
  const bool person = o.window && o.play;
  if (o.window) argv.push_back("--window");
  if (!o.size.empty()) argv.insert(argv.end(), {"--size", o.size});
  if (!o.renderer.empty()) argv.insert(argv.end(), {"--renderer", o.renderer});
  if (!o.safe_area.empty()) argv.insert(argv.end(), {"--safe-area", o.safe_area});
  if (int w = 0, h = 0; ParseSize(o.size, w, h) && h > w)
    say("the casino-war scenes hold landscape: the " + o.size + " screen turns to " + std::to_string(h) + "x" +
        std::to_string(w) + ", as a phone held upright shows them sideways");
  if (person) {
    say("the table is yours: play with the mouse; close the window to end");
  } else {
    argv.insert(argv.end(), {"--input", script.string(), "--shots", o.shots.string(), "--run-for",
                             std::to_string(static_cast<int>(o.timeout))});
    say("playing three rounds by the input script " + script.string() + "; screenshots go to " + o.shots.string());
  }
  std::printf("\n==== casino war: the player at a table ====\n");
  std::fflush(stdout);
  ChildResult r;
  try {
    r = RunChild(argv, person ? std::chrono::hours(24) : std::chrono::milliseconds(static_cast<long>((o.timeout + 15) * 1000)));
  } catch (const std::exception& e) {
    say(std::string("war demo: ") + e.what());
    return 1;
  }
  std::printf("\n");
  WarGameServer& game = *op.GameServer();
  for (const auto& s : game.Settlements())
    say("round " + std::to_string(s.round) + ": bet " + std::to_string(s.bet) + ", card " + WarCardName(s.card) +
        " vs dealer " + WarCardName(s.dealer) + ", result " + s.result + ", balance " + std::to_string(s.balance));
  say("game server: " + std::to_string(game.Logins()) + " logins, " + std::to_string(game.RoundsSettled()) +
      " rounds settled");
  if (!person) {
    std::vector<std::string> shots;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(o.shots, ec)) shots.push_back(e.path().filename().string());
    std::sort(shots.begin(), shots.end());
    std::string list;
    for (const auto& s : shots) list += (list.empty() ? "" : ", ") + s;
    say("screenshots in " + o.shots.string() + ": " + (list.empty() ? "none" : list));
  }
  op.Stop();
  if (r.exit_code != 0 || (!person && game.RoundsSettled() < 3)) {
    say("war demo: the player ended with exit code " + std::to_string(r.exit_code) +
        (r.timed_out ? " (stopped: it outlived its time)" : ""));
    return 1;
  }
  return 0;
}

}  // namespace kt::tools
