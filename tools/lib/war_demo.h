// The second half of `kt demo`: the casino-war example played by a script.
// Publishes examples/war, serves it with the local operator and its game
// server, runs the player with an input script that opens a table from the
// lobby, takes a seat and plays three rounds with the chips and the bet button,
// and writes a screenshot of the lobby and of the table after each round.
// Prints one line per round from the game server's books and its totals.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace kt::tools {

struct WarDemoOptions {
  std::filesystem::path content;  // examples/war/content
  std::filesystem::path module;   // the built war game module
  std::filesystem::path player;   // ktshell
  std::filesystem::path work;     // a scratch folder (store, settings, data)
  std::filesystem::path shots;    // where the screenshots go (created)
  std::string platform = "Android";
  double timeout = 120;  // seconds the scripted run may take
  bool window = false;   // the player runs in a window (the script plays there)
  bool play = false;     // with window: no script, a person plays with the mouse
  std::string size;      // the screen's size, WxH (empty: the player's default)
  std::filesystem::path sign_key;     // publisher key to sign the store with (empty: unsigned)
  std::filesystem::path trusted_key;  // the matching public key the player trusts
  std::function<void(const std::string&)> say;  // "kt: ..." lines
  std::string safe_area;  // the screen's insets, T,R,B,L (empty: none)
  std::string renderer;   // the player's --renderer, gpu or software (empty: its default)
};

// The input script of the demo (three rounds at Table 1, seat 3).
std::string WarDemoScript();

// 0 when the three rounds were played and settled; else 1 (the reason said).
int RunWarDemo(const WarDemoOptions& options);

}  // namespace kt::tools
