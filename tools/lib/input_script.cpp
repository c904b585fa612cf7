#include "tools/lib/input_script.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/engine/game_object.h"
#include "platform/engine/input.h"
#include "platform/engine/scene.h"
#include "platform/engine/transform.h"
#include "platform/engine/ui.h"
#include "platform/io/files.h"
#include "platform/engine/application.h"
#include "platform/engine/log.h"
#include "platform/render/renderer.h"
#include "platform/render/window.h"
#include "tools/lib/layout_check.h"
#include "tools/lib/player_display.h"

namespace kt::tools {

namespace fs = std::filesystem;

namespace {

std::string Trim(std::string s) {
  // The parameter is an unsigned char because isspace is undefined for negative values, which
  // bytes outside ASCII can be in a plain char.
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// The whole text must be a number: for "5s" stod uses one of two characters, so it is refused.
// Text without a number, or out of range, makes stod throw and gives false as well.
bool ReadSeconds(const std::string& text, double& out) {
  try {
    size_t used = 0;
    out = std::stod(text, &used);
    return used == text.size() && out >= 0;
  } catch (const std::exception&) {
    return false;
  }
}

// The object by name, or by a path below an object of that name; active ones first.
GameObject* FindObject(const std::string& spec) {
  // For "Seats/Seat1/Button" the head is "Seats" and Find gets "Seat1/Button". Without a slash,
  // substr(0, npos) keeps the whole name.
  const auto slash = spec.find('/');
  const std::string head = spec.substr(0, slash);
  GameObject* fallback = nullptr;
  for (Transform* t : FindObjectsOfType<Transform>()) {
    if (t->gameObject()->name() != head) continue;
    Transform* target = slash == std::string::npos ? t : t->Find(spec.substr(slash + 1));
    // Several objects may share the head's name; one that lacks the rest of the path is passed
    // over.
    if (!target) continue;
    if (target->gameObject()->activeInHierarchy()) return target->gameObject();
    if (!fallback) fallback = target->gameObject();
  }
  return fallback;
}

// The centre of a rect node in screen pixels (origin bottom-left), as the input
// module's raycast places the root canvas.
bool ScreenCentre(GameObject* object, Vector2& out) {
  RectTransform* r = object->transform()->AsRect();
  if (!r) return false;
  // The scale is applied before the corners are read, so that they reflect the current screen.
  ApplyCanvasScale(r->root());
  Vector3 corners[4];
  r->GetWorldCorners(corners);
  const Vector2 offset = RootScreenOffset(r->root());
  // Corners 0 and 2 are diagonal opposites. With (100, 200), (300, 260) and an offset of (10, 0)
  // the centre is (210, 230).
  out = {(corners[0].x + corners[2].x) / 2 + offset.x, (corners[0].y + corners[2].y) / 2 + offset.y};
  return true;
}

// Climbs from the hit object through its parents, so a hit on a label inside a button counts as
// the button. No hit gives false.
bool IsWithin(GameObject* hit, GameObject* target) {
  for (Transform* t = hit ? hit->transform() : nullptr; t; t = t->parent())
    if (t->gameObject() == target) return true;
  return false;
}

}  // namespace

InputScript InputScript::Parse(const std::string& text, const std::string& origin) {
  static const char* kVerbs[] = {"timeout", "wait-scene", "wait-log", "wait",      "click",
                                 "sleep",   "shot",       "resize",   "safe-area", "check-layout", "list-texts"};
  InputScript script;
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.find(' ');
    Line step{line.substr(0, space), space == std::string::npos ? "" : Trim(line.substr(space + 1)),
              origin + ":" + std::to_string(number)};
    if (std::find(std::begin(kVerbs), std::end(kVerbs), step.verb) == std::end(kVerbs))
      throw ScriptError(step.where + ": unknown step \"" + step.verb +
                        "\" (steps: timeout, wait-scene, wait-log, wait, click, sleep, shot, resize, safe-area, "
                        "check-layout, list-texts)");
    if (step.arg.empty() && step.verb != "check-layout" && step.verb != "list-texts") throw ScriptError(step.where + ": \"" + step.verb + "\" needs an argument");
    double seconds = 0;
    if ((step.verb == "sleep" || step.verb == "timeout") && !ReadSeconds(step.arg, seconds))
      throw ScriptError(step.where + ": \"" + step.arg + "\" is not a number of seconds");
    if (step.verb == "shot" && (step.arg.find('/') != std::string::npos || step.arg.find("..") != std::string::npos))
      throw ScriptError(step.where + ": a shot is a file name inside the shots folder, not a path");
    int w = 0, h = 0;
    if (step.verb == "resize" && !ParseSize(step.arg, w, h))
      throw ScriptError(step.where + ": \"" + step.arg + "\" is not WIDTHxHEIGHT (for example 1280x720)");
    Screen::Insets insets;
    std::string why;
    if (step.verb == "safe-area" && !ParseSafeArea(step.arg, insets, &why)) throw ScriptError(step.where + ": " + why);
    script.steps_.push_back(std::move(step));
  }
  return script;
}

InputScript InputScript::Load(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw ScriptError("cannot read the input script " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return Parse(text.str(), file.filename().string());
}

bool InputScript::CheckNow(const Line& step) {
  const std::string at = std::to_string(Screen::Width()) + "x" + std::to_string(Screen::Height());
  auto found = CheckLayout(&render::Renderer::Main().text());
  for (const auto& f : found) {
    Log::Warning("layout at " + at + ": " + f);
    findings_.push_back(at + ": " + f);
  }
  Log::Info("layout checked at " + at + (step.arg.empty() ? "" : " (" + step.arg + ")") + ": " +
            (found.empty() ? "every control on screen, none overlapping" : std::to_string(found.size()) + " findings"));
  return true;
}

void InputScript::Fail(const Line& step, const std::string& why) {
  error_ = step.where + ": " + step.verb + " " + step.arg + ": " + why;
}

bool InputScript::Step(double now) {
  while (error_.empty() && next_ < steps_.size()) {
    const Line& step = steps_[next_];
    // A step's time counts from its first attempt; -1 marks one not yet begun.
    if (started_at_ < 0) started_at_ = now;
    if (!Run(step, now)) {
      // Sleep is exempt because its own length may exceed the limit. An error set by Run is kept,
      // as it says more than the timeout message.
      if (error_.empty() && step.verb != "sleep" && now - started_at_ > timeout_)
        Fail(step, "not reached within " + std::to_string(static_cast<int>(timeout_)) + " s");
      break;
    }
    ++next_;
    started_at_ = -1;
  }
  return !error_.empty() || next_ >= steps_.size();
}

bool InputScript::Run(const Line& step, double now) {
  const std::string& v = step.verb;
  if (v == "timeout") {
    ReadSeconds(step.arg, timeout_);
    return true;
  }
  if (v == "sleep") {
    double s = 0;
    ReadSeconds(step.arg, s);
    return now - started_at_ >= s;
  }
  if (v == "wait-scene") return SceneManager::GetActiveScene().name() == step.arg;
  if (v == "wait-log") {
    for (size_t i = log_from_; i < log_.size(); ++i) {
      if (log_[i].find(step.arg) == std::string::npos) continue;
      log_from_ = i + 1;
      return true;
    }
    return false;
  }
  if (v == "wait" || v == "click") {
    GameObject* target = FindObject(step.arg);
    if (!target || !target->activeInHierarchy()) return false;
    if (v == "wait") return true;
    Vector2 at;
    if (!ScreenCentre(target, at)) {
      Fail(step, "not a UI object");
      return false;
    }
    GameObject* hit = Input::Raycast(at);
    if (!IsWithin(hit, target)) {
      // Something covers it (a page, a dialog): a person could not press it either.
      if (now - started_at_ <= timeout_) return false;
      Fail(step, "the point (" + std::to_string(static_cast<int>(at.x)) + ", " + std::to_string(static_cast<int>(at.y)) +
                     ") is covered by " + (hit ? "\"" + hit->name() + "\"" : std::string("nothing")));
      return false;
    }
    try {
      Input::ClickAt(at);
    } catch (const std::exception& e) {
      Fail(step, std::string("the click failed: ") + e.what());
    }
    return error_.empty();
  }
  // The screen steps take a frame, as a window's resize does: what the scene
  // does about it (its start, its orientation) happens before the next step.
  if (v == "resize" || v == "safe-area" || v == "check-layout") {
    if (!settling_) {
      settling_ = true;
      if (v == "check-layout") return false;
    } else {
      settling_ = false;
      return v == "check-layout" ? CheckNow(step) : true;
    }
  }
  if (v == "resize") {
    // As a window resized by hand: the screen keeps the orientation the shell holds.
    int w = 0, h = 0;
    ParseSize(step.arg, w, h);
    Screen::SetSize(w, h);
    Screen::SetOrientation(Screen::Orientation());
    log_.push_back("screen " + std::to_string(Screen::Width()) + "x" + std::to_string(Screen::Height()));
    return false;
  }
  if (v == "safe-area") {
    Screen::Insets insets;
    std::string why;
    ParseSafeArea(step.arg, insets, &why);
    Screen::SetSafeAreaInsets(insets);
    return false;
  }
  if (v == "list-texts") {
    // What a person reads now: every shown text, one log line each.
    for (Text* t : FindObjectsOfType<Text>()) {
      GameObject* o = t->gameObject();
      if (!t->enabled() || t->text.empty() || GroupAlpha(o) <= 0.01f) continue;
      std::string path = o->name(), text = t->text;
      for (Transform* p = o->transform()->parent(); p; p = p->parent()) path = p->gameObject()->name() + "/" + path;
      std::replace(text.begin(), text.end(), '\n', ' ');
      Log::Info("text " + o->scene().name() + ": " + path + " = " + text);
    }
    return true;
  }
  if (v == "shot") {
    try {
      // What the window shows: on the GPU, its picture read back; else the
      // software renderer's (the window's, or the headless screen's).
      render::Surface frame;
      render::Window* window = render::Window::Current();
      const bool gpu = window && window->renderer() == render::RendererKind::Gpu;
      if (!gpu || !window->ReadFrame(frame)) render::Renderer::Main().Render(frame);
      fs::create_directories(shots_);
      const fs::path file = shots_ / step.arg;
      std::string why;
      if (!render::WritePng(frame, file, &why)) throw std::runtime_error(why);
      if (gpu && software_twins_) {
        render::Surface soft;
        render::Renderer::Main().Render(soft, frame.width, frame.height);
        fs::path twin = file;
        twin.replace_extension(".software.png");
        if (!render::WritePng(soft, twin, &why)) throw std::runtime_error(why);
      }
      written_.push_back(file);
      log_.push_back("shot " + file.string());
    } catch (const std::exception& e) {
      Fail(step, std::string("cannot write the screenshot: ") + e.what());
    }
    return error_.empty();
  }
  return true;
}

}  // namespace kt::tools
