// A scripted player for the headless ktshell: steps read from a text file, run
// between frames, that press the UI the way a person does (a pointer press and
// release at the centre of a named object, through the engine's input module
// and its raycast, so whatever covers the object takes the click), wait for the
// game to get somewhere, and take screenshots.
//
//   # comment                  blank lines and comments are skipped
//   timeout <seconds>          limit of every later wait (default 30)
//   wait-scene <name>          until that scene is the active one
//   wait-log <text>            until a log line holding <text> is written after
//                              the line the previous wait-log matched
//   wait <object>              until the object exists and is active in the hierarchy
//   click <object>             wait <object>, then press and release at its centre
//   sleep <seconds>            let the game run
//   shot <file.png>            the screen as a PNG, into the shots folder
//   resize <W>x<H>             the screen's size, as a window resized by hand (the
//                              orientation the shell holds is kept: a landscape
//                              scene turns a portrait size)
//   safe-area <T,R,B,L>        the screen's safe-area insets in pixels
//   check-layout [label]       the layout check (tools/lib/layout_check.h);
//                              findings are logged and kept (Findings())
// The last three take effect over a frame, as a window's resize does.
//   list-texts                 logs every text shown now: "text <scene>: <path> = <text>"
//
// <object> is a scene object's name, or a path from one ("Seats/Seat1/Button").
// A wait that runs out, a click that lands on an object outside the one aimed
// at, or a screenshot that cannot be written ends the script with Error().
// Main thread only.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kt::tools {

struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class InputScript {
 public:
  // Throws ScriptError naming the file and line of an unknown or incomplete step.
  static InputScript Parse(const std::string& text, const std::string& origin = "script");
  static InputScript Load(const std::filesystem::path& file);

  void SetShotFolder(std::filesystem::path folder) { shots_ = std::move(folder); }
  // In a window drawn on the GPU, "shot" writes the window's picture (read
  // back from the GPU); with this, the software renderer's picture of the same
  // frame goes beside it as <name>.software.png, to compare the two.
  void SetSoftwareTwins(bool on) { software_twins_ = on; }
  // Every log line of the game, as written.
  void OnLog(const std::string& line) { log_.push_back(line); }

  // Runs the steps that can run now; `now` is seconds since the start. True
  // once the script has ended (done or failed).
  bool Step(double now);
  bool Done() const { return next_ >= steps_.size() && error_.empty(); }
  const std::string& Error() const { return error_; }
  // What "check-layout" steps found, each "<W>x<H>: <finding>".
  const std::vector<std::string>& Findings() const { return findings_; }
  // Files written by "shot", in order.
  const std::vector<std::filesystem::path>& Shots() const { return written_; }

 private:
  struct Line {
    std::string verb;
    std::string arg;
    std::string where;  // "file:line"
  };
  bool Run(const Line& step, double now);  // true: the step is over
  void Fail(const Line& step, const std::string& why);
  bool CheckNow(const Line& step);

  std::vector<Line> steps_;
  size_t next_ = 0;
  double started_at_ = -1;  // when the current step began
  double timeout_ = 30;
  std::vector<std::string> log_;
  size_t log_from_ = 0;
  std::filesystem::path shots_ = ".";
  bool software_twins_ = false;
  std::vector<std::filesystem::path> written_;
  std::vector<std::string> findings_;
  bool settling_ = false;  // a screen step waits for the next frame
  std::string error_;
};

}  // namespace kt::tools
