// The casino-war example end to end: the real player binary with the built war
// module, downloading the published examples/war content from the real local
// operator, playing by input scripts against the operator's game server.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string_view>
#include <sstream>
#include <thread>

#include "platform/io/files.h"
#include "platform/media/picture.h"
#include "platform/sfs2x/data_object.h"
#include "tools/lib/child_process.h"
#include "tools/lib/input_script.h"
#include "tools/lib/local_operator.h"
#include "tools/lib/player_settings.h"
#include "tools/lib/war_demo.h"
#include "support/xvfb.h"
#include "tools_fixture.h"

namespace kt::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tools::WarSettlement;

// Serve() gives the same text to the operator as its key and to the player through its settings,
// so both ends agree on it. It has 20 letters and digits.
constexpr const char* kKey = "WarKeyWarKeyWarKey00";

class WarGame : public ::testing::Test {
 protected:
  fs::path root;

  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's folders. The removal below clears what an earlier process with the same id may have
    // left.
    root = fs::temp_directory_path() / ("kt-war-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    tools::PublishOptions po;
    po.content = fs::path(KT_SOURCE_DIR) / "examples/war/content";
    po.module = KT_WAR_MODULE;
    po.version = "1.0";
    po.out = root / "store";
    tools::Publish(po);
  }
  void TearDown() override {
    // The operator serves from root / "store", so it goes before the folder does. The error_code
    // overload below keeps a failed removal from throwing out of the teardown.
    op.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void Serve(std::chrono::milliseconds deal_delay = 300ms, int malformed_table_lists = 0) {
    tools::OperatorOptions o;
    o.store = root / "store";
    o.port = 0;
    o.key = kKey;
    o.game_server = true;
    o.game.deal_delay = deal_delay;
    o.game.malformed_table_lists = malformed_table_lists;
    op = std::make_unique<tools::LocalOperator>(o);
    op->Start();
    WriteSettings("settings", 0);
  }
  // A settings folder below root that logs in as the server's account `account`.
  void WriteSettings(const std::string& folder, size_t account) {
    const auto& login = Game().Accounts().at(account);
    tools::WritePlayerSettings(root / folder, {"1.0", op->Url(), "", "war", kKey});
    tools::WriteGameLogin(root / folder, login.user, login.password);
  }
  tools::WarGameServer& Game() { return *op->GameServer(); }

  // Runs a player (its own data folder) by `script`, on a thread of its own.
  std::future<tools::ChildResult> Play(const std::string& name, const std::string& script,
                                      const std::string& settings = "settings") {
    Files::WriteAllText(root / (name + ".input"), script);
    std::vector<std::string> argv{KT_PLAYER, "--settings", (root / settings).string(), "--data",
                                  (root / (name + "-data")).string(), "--plain", "--input",
                                  (root / (name + ".input")).string(), "--shots", (root / (name + "-shots")).string(),
                                  "--run-for", "150"};
    return std::async(std::launch::async, [argv] { return tools::RunChild(argv, 170s, /*capture=*/true); });
  }

  // Waits (bounded) for a condition the server can tell.
  static bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
    // A steady clock, so a change of the system time does not move the limit. The condition is
    // asked at least once, and a timeout gives false, which the callers turn into a failure with
    // ASSERT_TRUE.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::unique_ptr<tools::LocalOperator> op;
};

// The script start shared by the tests: lobby, a table, a seat.
std::string SitAt(const std::string& table, int seat) {
  // Each click waits for the scene and the log line before it, so it does not reach a table that
  // is still loading. The text ends with a newline, so callers can append their own steps
  // directly.
  return "timeout 60\nwait-scene scene_war_lobby\nwait-log [War] tables:\nclick Play: " + table +
         "\nwait-scene scene_war_table\nwait-log [War] state:\nclick Seats/Seat" + std::to_string(seat) +
         "/Button\nwait-log betting, seat " + std::to_string(seat) + ",\n";
}

// SDL's disk audio driver: the player's mixed output goes to `file` (48 kHz,
// 16-bit stereo), written at the speed it would be heard.
void RecordSoundTo(const fs::path& file) {
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
}

// RMS (0..1) of that output between two of its times.
double OutputRms(const fs::path& file, double from, double to) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from * 48000) * 4);
  std::vector<std::int16_t> samples(static_cast<size_t>((to - from) * 48000) * 2);
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  const size_t got = static_cast<size_t>(in.gcount()) / 2;
  double sum = 0;
  for (size_t i = 0; i < got; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return got ? std::sqrt(sum / static_cast<double>(got)) / 32768.0 : 0;
}

// The effects the player says it started: name and time in the output.
std::vector<std::pair<std::string, double>> EffectsHeard(const std::string& output) {
  static const std::regex line("Sound: effect \"([a-z_]+)\" at ([0-9.]+) s of the output");
  std::vector<std::pair<std::string, double>> out;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it)
    out.emplace_back((*it)[1].str(), std::stod((*it)[2].str()));
  return out;
}

// Builds the line the player is expected to log from what the server settled, so it must match the
// player's wording exactly. A won bet of 100 in round 1 ends in "result win, balance 1100" when
// the balance was 1000.
std::string RoundLine(const WarSettlement& s, int dealer) {
  return "[War] round " + std::to_string(s.round) + ": bet " + std::to_string(s.bet) + ", card " +
         tools::WarCardName(s.card) + " vs dealer " + tools::WarCardName(dealer) + ", result " + s.result +
         ", balance " + std::to_string(s.balance);
}

TEST_F(WarGame, TheDemoPlaysThreeRoundsAndTheShownBalancesAreTheServersAndIsHeard) {
  Serve();
  RecordSoundTo(root / "demo.raw");
  auto run = Play("demo", tools::WarDemoScript()).get();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("(input script finished)"), std::string::npos);

  auto rounds = Game().Settlements();
  ASSERT_EQ(rounds.size(), 3u);
  EXPECT_EQ(Game().RoundsSettled(), 3);
  EXPECT_EQ(Game().Logins(), 1);
  const std::int64_t bets[] = {100, 150, 500};
  std::int64_t balance = 1000;
  for (size_t i = 0; i < rounds.size(); ++i) {
    const WarSettlement& s = rounds[i];
    SCOPED_TRACE("round " + std::to_string(i + 1));
    EXPECT_EQ(s.round, static_cast<int>(i) + 1);
    EXPECT_EQ(s.seat, 3);
    EXPECT_EQ(s.bet, bets[i]);
    // Aces high, suits do not count; a tie returns the bet.
    const int mine = tools::WarCardRank(s.card), dealer = tools::WarCardRank(s.dealer);
    EXPECT_EQ(s.result, mine > dealer ? "win" : mine < dealer ? "lose" : "tie");
    balance += s.result == "win" ? s.bet : s.result == "lose" ? -s.bet : 0;
    EXPECT_EQ(s.balance, balance);
    // What the table showed is what the server settled.
    EXPECT_NE(run.output.find(RoundLine(s, s.dealer)), std::string::npos) << RoundLine(s, s.dealer) << "\n" << run.output;
  }
  EXPECT_EQ(Game().Balance(rounds[0].user), balance);

  // The lobby and the table after each round, as pictures of the screen.
  for (const char* shot : {"01-lobby.png", "02-table-round-1.png", "03-table-round-2.png", "04-table-round-3.png"}) {
    auto bytes = Files::ReadAllBytes(root / "demo-shots" / shot);
    auto picture = DecodePicture(bytes);
    ASSERT_TRUE(picture) << shot;
    EXPECT_EQ(picture->width, 1280);
    EXPECT_EQ(picture->height, 720);
  }

  // Every round is heard: the deal, the flip, the chips and the result, each
  // as sound in the output where the player started it.
  EXPECT_NE(run.output.find("Sound: music \"lobby_music\""), std::string::npos) << run.output;
  std::map<std::string, int> heard;
  for (const auto& [name, at] : EffectsHeard(run.output)) {
    SCOPED_TRACE(name + " at " + std::to_string(at));
    const double length = name == "click" ? 0.03 : name == "flip" ? 0.05 : 0.12;
    EXPECT_GT(OutputRms(root / "demo.raw", at, at + length), 0.01);
    ++heard[name];
  }
  for (const char* name : {"deal", "flip", "chips"}) EXPECT_EQ(heard[name], 3) << name;
  int wins = 0, losses = 0;
  for (const auto& r : rounds) {
    wins += r.result == "win";
    losses += r.result == "lose";
  }
  EXPECT_EQ(heard["win"], wins);
  EXPECT_EQ(heard["lose"], losses);
  EXPECT_GE(heard["chip"], 4);
}

TEST_F(WarGame, WithTheSoundSwitchOffTheRoundsAreSilent) {
  Serve();
  auto off = Play("quiet", "timeout 60\nwait-scene scene_war_lobby\nclick SettingsButton\nclick SoundToggle\n"
                           "wait-log [War] sound off\n").get();
  ASSERT_EQ(off.exit_code, 0) << off.output;
  RecordSoundTo(root / "quiet.raw");
  auto run = Play("quiet", tools::WarDemoScript()).get();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_EQ(Game().Settlements().size(), 3u);
  EXPECT_TRUE(EffectsHeard(run.output).empty()) << run.output;
  EXPECT_EQ(run.output.find("Sound: music"), std::string::npos);
  // The output, if the device was opened at all, is silence.
  const auto size = fs::exists(root / "quiet.raw") ? fs::file_size(root / "quiet.raw") : 0;
  EXPECT_LT(OutputRms(root / "quiet.raw", 0, static_cast<double>(size) / 4 / 48000), 0.001);
}

TEST_F(WarGame, AGameServerRestartMidRoundReconnectsRejoinsAndShowsTheServersBalance) {
  // A long deal delay keeps the round open while the server goes down.
  Serve(3s);
  // The balance is 900 while the 100 is at stake. The script then waits for the loss of the
  // connection, the return to the table and the refund before it bets 50.
  auto run = Play("player", SitAt("Table 1", 1) +
                                "click Controls/Chip100\nclick Controls/Confirm\n"
                                "wait-log dealing, seat 1, balance 900\n"
                                "wait-log [War] connection lost\n"
                                "wait Reconnecting\nshot reconnecting.png\n"
                                "wait-log [War] rejoined Table 1\n"
                                // The bet of the called-off round is back: 1000, not 900.
                                "wait-log betting, seat 1, balance 1000\n"
                                "click Controls/Chip50\nclick Controls/Confirm\n"
                                "wait-log [War] round 1 settled\n");
  // The restart must find a bet on the server, or there would be no open round to call off.
  ASSERT_TRUE(Eventually([&] { return Game().OpenBets() == 1; }));
  Game().Restart(700ms);
  auto result = run.get();
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("[War] connection lost; reconnecting"), std::string::npos);
  auto rounds = Game().Settlements();
  // One settlement, not two: the round with the 100 was called off, and the bet of 50 is settled
  // as round 1.
  ASSERT_EQ(rounds.size(), 1u);
  EXPECT_EQ(rounds[0].bet, 50);
  EXPECT_EQ(Game().Logins(), 2);  // the first login and the one after the restart
  EXPECT_NE(result.output.find(RoundLine(rounds[0], rounds[0].dealer)), std::string::npos) << result.output;
  EXPECT_TRUE(fs::exists(root / "player-shots" / "reconnecting.png"));
}

// The cases run in one session and build on each other: the seat taken in the third is used by the
// fourth and fifth. In the fifth the first bet of 100 is accepted, and the 3 s deal delay leaves
// time for a second one to be refused.
TEST_F(WarGame, RefusedRequestsGetTheServersErrorOnTheTable) {
  Serve(3s);
  struct Case {
    const char* steps;  // what the player does
    const char* shown;  // the error the table shows
  };
  // Table 3 has three seats and a minimum bet of 50; the balance starts at 1000.
  const Case cases[] = {
      {"click Seats/Seat4/Button", "seat 4 does not exist at Table 3 (seats 1-3)"},
      {"click Controls/Confirm", "take a seat before betting"},
      {"click Seats/Seat2/Button\nwait-log betting, seat 2,\nclick Controls/Confirm", "the minimum bet here is 50"},
      {"click Controls/Chip500\nclick Controls/Chip500\nclick Controls/Chip500\nclick Controls/Confirm",
       "a bet of 1500 is above the balance of 1000"},
      {"click Controls/Chip100\nclick Controls/Confirm\nwait-log dealing, seat 2, balance 900\n"
       "click Controls/Chip100\nclick Controls/Confirm",
       "bets are closed: the cards are being dealt"},
  };
  std::string script =
      "timeout 60\nwait-scene scene_war_lobby\nwait-log [War] tables:\nclick Play: Table 3\n"
      "wait-scene scene_war_table\nwait-log [War] state:\n";
  // Waiting for the error after each case keeps the next case's clicks from running ahead of the
  // server's answer.
  for (const Case& c : cases) script += std::string(c.steps) + "\nwait-log error shown (\n";
  script += "wait-log [War] round 1 settled\n";
  auto run = Play("player", script).get();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  size_t at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // The search goes on from the last match, so the errors must appear in the order of the cases.
    // Once one is missing, `at` is npos and the later cases fail too.
    at = run.output.find(std::string("): ") + c.shown, at);
    EXPECT_NE(at, std::string::npos) << run.output;
  }
  // The refused bets cost nothing: only the accepted 100 was at stake.
  auto rounds = Game().Settlements();
  ASSERT_EQ(rounds.size(), 1u);
  EXPECT_EQ(rounds[0].bet, 100);
}

TEST_F(WarGame, ALoginTheOperatorRefusesIsShownWithItsReason) {
  Serve();
  tools::WriteGameLogin(root / "settings", "player1", "not-its-password");
  auto run = Play("player", "timeout 30\nwait-log [War] no player session\n").get();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("no player session: status 401: no account \"player1\" with that password"), std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("not-its-password"), std::string::npos);
  EXPECT_EQ(Game().Logins(), 0);
}

TEST_F(WarGame, ASpectatorSeesTheSameCardsAsThePlayer) {
  Serve();
  WriteSettings("watcher-settings", 1);
  auto watcher = Play("watcher",
                      "timeout 90\nwait-scene scene_war_lobby\nwait-log [War] tables:\nclick Watch: Table 2\n"
                      "wait-scene scene_war_table\nwait-log [War] state:\nwait-log [War] round 1: seat 4\n",
                      "watcher-settings");
  ASSERT_TRUE(Eventually([&] { return Game().UsersAt("Table 2").size() == 1; }));
  auto player = Play("player", SitAt("Table 2", 4) + "click Controls/Chip100\nclick Controls/Confirm\n"
                                                     "wait-log [War] round 1 settled\n");
  auto p = player.get();
  auto w = watcher.get();
  ASSERT_EQ(p.exit_code, 0) << p.output;
  ASSERT_EQ(w.exit_code, 0) << w.output;
  auto rounds = Game().Settlements();
  ASSERT_EQ(rounds.size(), 1u);
  const WarSettlement& s = rounds[0];
  EXPECT_NE(p.output.find(RoundLine(s, s.dealer)), std::string::npos) << p.output;
  const std::string seen = "[War] round 1: seat 4 (" + s.user + ") card " + tools::WarCardName(s.card) +
                           " vs dealer " + tools::WarCardName(s.dealer) + ", result " + s.result;
  EXPECT_NE(w.output.find(seen), std::string::npos) << seen << "\n" << w.output;
  EXPECT_NE(w.output.find("joined Table 2 as a spectator"), std::string::npos);
  EXPECT_EQ(Game().Logins(), 2);
}

TEST_F(WarGame, TheLobbyListsTheTablesEachTimeItComesBack) {
  // The first list the server sends cannot be read: the lobby says so and asks again.
  Serve(300ms, /*malformed_table_lists=*/1);
  // Play, back, Watch, back, Play again: each lobby shows the list, the last visit reaches a round.
  const std::string back = "click LobbyButton\nwait-scene scene_war_lobby\nwait-log [War] tables:\n";
  auto run = Play("player",
                  "timeout 60\nwait-scene scene_war_lobby\n"
                  "wait-log [War] notice: Tables unavailable, retrying\nwait-log [War] tables:\n"
                  "click Play: Table 1\nwait-scene scene_war_table\nwait-log [War] state:\n" + back +
                  "click Watch: Table 2\nwait-scene scene_war_table\nwait-log [War] state:\n" + back +
                  "click Play: Table 1\nwait-scene scene_war_table\nwait-log [War] state:\n"
                  "click Seats/Seat2/Button\nwait-log betting, seat 2,\n"
                  "click Controls/Chip100\nclick Controls/Confirm\nwait-log [War] round 1 settled\n")
                 .get();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("ignored a malformed war.tables reply"), std::string::npos);
  ASSERT_EQ(Game().Settlements().size(), 1u);
  EXPECT_EQ(Game().Logins(), 1);
}

TEST_F(WarGame, EveryPageFitsEveryScreen) {
  Serve();
  const std::string script =
      "timeout 60\nwait-scene scene_war_lobby\nwait-log [War] tables:\n" + CheckAtEveryScreen("lobby") +
      "click SettingsButton\n" + CheckAtEveryScreen("settings") + "click CloseSettings\n"
      "click RulesButton\nwait-log [War] rules page shown\n" + CheckAtEveryScreen("rules") + "click CloseRules\n"
      "click Play: Table 1\nwait-scene scene_war_table\nwait-log [War] state:\n" + CheckAtEveryScreen("table") +
      "click Seats/Seat3/Button\nwait-log betting, seat 3,\nclick Controls/Chip100\nclick Controls/Confirm\n"
      "wait-log [War] round 1:\n" + CheckAtEveryScreen("results");
  auto run = Play("player", script).get();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  size_t checks = 0;
  for (size_t at = run.output.find("none overlapping"); at != std::string::npos; at = run.output.find("none overlapping", at + 1))
    ++checks;
  EXPECT_EQ(checks, 5 * std::size(kScreens)) << run.output;
  // The table is landscape only: a portrait screen turns.
  EXPECT_EQ(run.output.find("layout checked at 1080x2400"), std::string::npos);
  EXPECT_NE(run.output.find("layout checked at 2400x1080 (results)"), std::string::npos);
}

// A solid block of near-white, `side` pixels square: what a chip drawn without its
// picture looks like. Card faces are cream and chip rims thin, so neither is one.
bool HasWhiteBlock(const Texture2D& t, int side) {
  const int w = t.width, h = t.height;
  std::vector<int> sum(static_cast<size_t>(w + 1) * (h + 1), 0);  // white pixels above and left
  auto at = [&](int x, int y) -> int& { return sum[static_cast<size_t>(y) * (w + 1) + x]; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* p = &t.rgba[(static_cast<size_t>(y) * w + x) * 4];
      const int white = p[0] >= 248 && p[1] >= 248 && p[2] >= 248;
      at(x + 1, y + 1) = white + at(x, y + 1) + at(x + 1, y) - at(x, y);
    }
  for (int y = side; y <= h; ++y)
    for (int x = side; x <= w; ++x)
      if (at(x, y) - at(x - side, y) - at(x, y - side) + at(x - side, y - side) == side * side) return true;
  return false;
}

// A lost bet's chips fly to the dealer wearing their picture: screenshots 50 ms
// apart through the deal, the reveal and the collection hold no white square.
TEST_F(WarGame, LostChipsFlyToTheDealerWithTheirPicture) {
  Serve();
  std::string script = SitAt("Table 1", 3) +
                       "click Controls/Chip100\nclick Controls/Confirm\nwait-log [War] round 1 settled\n"
                       "wait-log betting, seat 3,\nclick Controls/Chip50\nclick Controls/Chip100\nclick Controls/Confirm\n";
  constexpr int kShots = 80;
  for (int i = 0; i < kShots; ++i) script += "shot lose-" + std::to_string(100 + i) + ".png\nsleep 0.05\n";
  script += "wait-log [War] round 2 settled\n";
  auto run = Play("player", script).get();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_NE(run.output.find("round 2: bet 150, card"), std::string::npos) << run.output;
  ASSERT_NE(run.output.find("result lose, balance 950"), std::string::npos) << "the seeded shuffle loses round 2";

  // The fixture shows the check finds such a square.
  auto probe = DecodePicture(Files::ReadAllBytes(root / "player-shots" / "lose-100.png"));
  ASSERT_TRUE(probe);
  for (int y = 400; y < 435; ++y)
    for (int x = 600; x < 635; ++x) probe->SetPixel(x, y, Color::white());
  EXPECT_TRUE(HasWhiteBlock(*probe, 17));

  std::set<size_t> distinct;  // frames by a hash of their pixels
  for (int i = 0; i < kShots; ++i) {
    const std::string name = "lose-" + std::to_string(100 + i) + ".png";
    auto picture = DecodePicture(Files::ReadAllBytes(root / "player-shots" / name));
    ASSERT_TRUE(picture) << name;
    EXPECT_FALSE(HasWhiteBlock(*picture, 17)) << name << " shows a white square";
    distinct.insert(std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(picture->rgba.data()), picture->rgba.size())));
  }
  EXPECT_GT(distinct.size(), 10u) << "the series should catch the cards and chips moving";
}

TEST_F(WarGame, TheLobbyAndTheTableLookAsTheirReferencePictures) {
  Serve();
  auto run = Play("player", "timeout 60\nwait-scene scene_war_lobby\nwait-log [War] tables:\nsleep 0.5\n" +
                                ShotsAtReferenceScreens("war-lobby") +
                                "click Play: Table 1\nwait-scene scene_war_table\nwait-log [War] state:\nsleep 0.8\n" +
                                ShotsAtReferenceScreens("war-table"))
                 .get();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  for (const char* scene : {"war-lobby", "war-table"})
    for (const char* size : kReferenceScreens) {
      const std::string name = std::string(scene) + "-" + size;
      EXPECT_EQ(CompareWithReference(root / "player-shots" / (name + ".png"), name), "");
    }
}

// "text <scene>: <path> = <text>" lines of a run, between two markers of the log.
std::map<std::string, std::string> TextsShown(const std::string& output, const std::string& from, const std::string& to) {
  std::map<std::string, std::string> texts;
  const size_t begin = output.find(from), end = output.find(to, begin);
  std::istringstream in(output.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
  static const std::regex line(R"(^\[info\] text (scene_war_\w+: .+?) = (.*)$)");
  std::smatch m;
  for (std::string l; std::getline(in, l);)
    if (std::regex_match(l, m, line)) texts[m[1]] = m[2];
  return texts;
}

TEST_F(WarGame, EveryTextShownIsIndonesianUnderBahasaIndonesia) {
  Serve();
  // The same pages in each language: lobby, settings, rules, the table after a round.
  auto pages = [](int round) {
    return "click SettingsButton\nlist-texts\nclick CloseSettings\nclick RulesButton\nwait-log rules page shown\n"
           "list-texts\nclick CloseRules\nlist-texts\nclick Play: Table 1\nwait-scene scene_war_table\n"
           "wait-log [War] state:\nclick Seats/Seat2/Button\nwait-log betting, seat 2,\nclick Controls/Chip100\n"
           "click Controls/Confirm\nwait-log [War] round " + std::to_string(round) + ": bet\nlist-texts\n"
           "wait-log [War] round " + std::to_string(round) + " settled\nlist-texts\nclick LobbyButton\n"
           "wait-scene scene_war_lobby\nwait-log [War] tables:\n";
  };
  auto run = Play("player", "timeout 60\nwait-scene scene_war_lobby\nwait-log [War] tables:\n" + pages(1) +
                                "click SettingsButton\nclick LanguageIndo\nwait-log [War] language Indo\nclick CloseSettings\n" +
                                pages(2))
                 .get();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto english = TextsShown(run.output, "[War] tables:", "[War] language Indo");
  auto indonesian = TextsShown(run.output, "[War] language Indo", "(input script finished)");
  ASSERT_GT(english.size(), 30u);
  ASSERT_GT(indonesian.size(), 30u);
  // Names stay as they are: the game's, the tables', the player's, the languages', and numbers and money.
  static const std::regex name(R"(Casino War|Table \d|player\d|English|Bahasa Indonesia|[\d.,:/+\- KA-Z\u2660-\u2666]*)");
  for (const auto& [path, text] : indonesian) {
    SCOPED_TRACE(path);
    auto it = english.find(path);
    if (it == english.end() || it->second != text) continue;
    EXPECT_TRUE(std::regex_match(text, name)) << "English left under Bahasa Indonesia: \"" << text << "\"";
  }
  // And no word shown in one language is missing from the other (amounts come and go with the rounds).
  for (const auto& [path, text] : english)
    if (!std::regex_match(text, name)) EXPECT_TRUE(indonesian.count(path)) << path << ": " << text;
}

TEST_F(WarGame, MalformedRepliesAreDroppedAndTheGameGoesOn) {
  Serve();
  // The three waits stand in the order of the pushes below, and the round is played after them, so
  // it shows that the table still works once all three replies were dropped.
  auto run = Play("player",
                  "timeout 60\nwait-scene scene_war_lobby\nwait-log [War] tables:\nclick Play: Table 1\n"
                  "wait-log ignored a malformed war.deal reply\n"
                  "wait-log ignored a malformed war.state reply\n"
                  "wait-log ignored a malformed war.tables reply\n"
                  "wait-scene scene_war_table\nclick Seats/Seat2/Button\nwait-log betting, seat 2,\n"
                  "click Controls/Chip100\nclick Controls/Confirm\nwait-log [War] round 1 settled\n");
  // Push() addresses the users at a table, so the player must have joined before the first one.
  ASSERT_TRUE(Eventually([&] { return Game().UsersAt("Table 1").size() == 1; }));
  // What no table server should send, to everyone at the table.
  using kt::sfs2x::DataObject;
  auto deal = DataObject::Create();
  deal->PutUtfString("table", "Table 1");
  deal->PutInt("round", 1);
  deal->PutInt("dealer", 99);  // no such card
  deal->PutDataArray("seats", kt::sfs2x::DataArray::Create());
  Game().Push("Table 1", "war.deal", deal);
  auto state = DataObject::Create();
  state->PutUtfString("table", "Table 1");
  state->PutUtfString("round", "one");  // a text where a number belongs
  Game().Push("Table 1", "war.state", state);
  auto tables = DataObject::Create();
  tables->PutInt("tables", 3);  // a number where a list belongs
  Game().Push("Table 1", "war.tables", tables);
  auto result = run.get();
  ASSERT_EQ(result.exit_code, 0) << result.output;
  ASSERT_EQ(Game().Settlements().size(), 1u);
}

TEST_F(WarGame, SettingsAreKeptTheTableSpeaksIndonesianAndTheRulesComeFromTheOperator) {
  Serve();
  const std::string first =
      "timeout 60\nwait-scene scene_war_lobby\nwait-log [War] tables:\n"
      "click SettingsButton\nclick LanguageIndo\nwait-log [War] language Indo\n"
      "click SoundToggle\nwait-log [War] sound off\nshot settings.png\nclick CloseSettings\n"
      "click RulesButton\nwait-log [War] rules page\nwait-log [War] rules page shown\nshot rules.png\nclick CloseRules\n"
      "click Play: Table 1\nwait-scene scene_war_table\nwait-log [War] state:\nclick Seats/Seat1/Button\n"
      "wait-log betting, seat 1,\nclick Controls/Chip500\nclick Controls/Chip500\nclick Controls/Confirm\n"
      "wait-log [War] round 1 settled\n";
  auto run = Play("player", first).get();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // Two chips of 500 stake the whole 1000, so the balance can end only at 2000, 1000 or 0. The
  // text expected below covers these three.
  auto rounds = Game().Settlements();
  ASSERT_EQ(rounds.size(), 1u);
  // Money in the player's culture: Indonesian groups thousands with a point.
  const std::string shown = rounds[0].balance == 2000 ? "(shown 2.000)" : rounds[0].balance == 1000 ? "(shown 1.000)" : "(shown 0)";
  EXPECT_NE(run.output.find(shown), std::string::npos) << shown << "\n" << run.output;
  bool rules = false;
  // Status 200 matters here: a request for the page that failed would be listed without the page
  // having been sent.
  for (const auto& f : op->ServedFiles()) rules |= f.path == "v1.0/Android/coredatas/rules_id.html" && f.status == 200;
  EXPECT_TRUE(rules) << "the web view did not fetch the Indonesian rules from the operator";

  // The same device again: the settings came back from its store.
  auto again = Play("player", "wait-log [War] settings: sound off, language Indo\nwait-scene scene_war_lobby\n").get();
  EXPECT_EQ(again.exit_code, 0) << again.output;
}

TEST(InputScript, StepsThatCannotRunAreRefusedWithTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"click", "t:1: \"click\" needs an argument"},
      {"# fine\n\njump Play", "t:3: unknown step \"jump\""},
      {"sleep soon", "t:1: \"soon\" is not a number of seconds"},
      {"timeout -1", "t:1: \"-1\" is not a number of seconds"},
      {"shot ../x.png", "t:1: a shot is a file name inside the shots folder"},
      {"resize wide", "t:1: \"wide\" is not WIDTHxHEIGHT"},
      {"safe-area 0,0,x,0", "t:1: 'x' is not a number of pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      tools::InputScript::Parse(c.text, "t");
      ADD_FAILURE() << "accepted";
    } catch (const tools::ScriptError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST_F(WarGame, InAWindowTheRulesPageShowsInEnglishAndInIndonesian) {
  test::Xvfb x(1280, 720);
  if (!x.available()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  Serve();
  // GTK and WebKit keep blocks to the end of the process.
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  test::PrepareWebKitSandbox();
  Files::WriteAllText(root / "window.input",
                      "timeout 60\nwait-scene scene_war_lobby\nwait-log [War] tables:\n"
                      "click RulesButton\nwait-log [War] rules page shown\nsleep 2.5\nclick CloseRules\n"
                      "click SettingsButton\nclick LanguageIndo\nwait-log [War] language Indo\nclick CloseSettings\n"
                      "click RulesButton\nwait-log [War] rules page shown\nsleep 2.5\nclick CloseRules\nsleep 0.5\n");
  std::vector<std::string> argv{KT_PLAYER, "--settings", (root / "settings").string(), "--data",
                                (root / "window-data").string(), "--plain", "--window", "--size", "1280x720",
                                "--input", (root / "window.input").string(), "--run-for", "90"};
  auto run = std::async(std::launch::async, [argv] { return tools::RunChild(argv, 120s, /*capture=*/true); });
  // The page's own white over the lobby's cream frame, in the X screen's pictures.
  int page_shots = 0, shots = 0;
  while (run.wait_for(200ms) != std::future_status::ready && shots < 200) {
    const auto png = root / "screen.png";
    if (!x.Screenshot(png)) continue;
    ++shots;
    auto picture = DecodePicture(Files::ReadAllBytes(png));
    if (!picture) continue;
    bool white = true;
    for (auto [px, py] : {std::pair{1070, 100}, std::pair{1070, 580}, std::pair{210, 580}}) {
      const std::uint8_t* c = &picture->rgba[(static_cast<size_t>(py) * picture->width + px) * 4];
      white &= c[0] == 255 && c[1] == 255 && c[2] == 255;
    }
    if (white && page_shots++ == 0)
      if (const char* keep = std::getenv("KT_KEEP_SCREENS"))  // to look at
        fs::copy_file(png, fs::path(keep) / "war-rules.png", fs::copy_options::overwrite_existing);
  }
  auto result = run.get();
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("[War] rules page shown: Casino War: rules"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("[War] rules page shown: Casino War: aturan"), std::string::npos) << result.output;
  EXPECT_GE(page_shots, 2) << "the page was not seen over the lobby in " << shots << " pictures of the screen";
}

}  // namespace
// The lobby and the table drawn on the GPU (Mesa's GL under Xvfb) and in
// software, frame for frame, at 1280x720 and 2400x1080, agree.
TEST_F(WarGame, InAWindowTheGpuDrawsTheLobbyAndTheTableAsTheSoftwareRendererDoes) {
  test::Xvfb x(2560, 1440);
  if (!x.available()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  Serve();
  ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // X and Mesa keep blocks to the end of the process
  Files::WriteAllText(root / "gpu.input", "timeout 60\nwait-scene scene_war_lobby\nwait-log [War] tables:\nsleep 0.5\n" +
                                              test::RendererShots("war-lobby") +
                                              "click Play: Table 1\nwait-scene scene_war_table\nwait-log [War] state:\n"
                                              "sleep 0.8\n" + test::RendererShots("war-table"));
  std::vector<std::string> argv{KT_PLAYER, "--settings", (root / "settings").string(), "--data",
                                (root / "gpu-data").string(), "--plain", "--window", "--size", "1280x720",
                                "--input", (root / "gpu.input").string(), "--shots", (root / "gpu-shots").string(),
                                "--software-twins", "--run-for", "90"};
  auto run = tools::RunChild(argv, 120s, /*capture=*/true);
  ::unsetenv("ASAN_OPTIONS");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_NE(run.output.find("render: drawing on the GPU"), std::string::npos) << run.output;
  for (const char* scene : {"war-lobby", "war-table"})
    for (const char* size : {"1280x720", "2400x1080"})
      EXPECT_EQ(test::RenderersAgree(root / "gpu-shots" / (std::string(scene) + "-" + size + ".png")), "");
  if (const char* keep = std::getenv("KT_KEEP_SCREENS"))  // to look at
    fs::copy(root / "gpu-shots", keep, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
}

}  // namespace kt::test
