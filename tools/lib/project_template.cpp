#include "tools/lib/project_template.h"

#include <cctype>
#include <set>
#include <stdexcept>

#include "kt_version.h"
#include "platform/engine/component_catalog.h"
#include "platform/io/files.h"

namespace kt::tools {

namespace fs = std::filesystem;

namespace {

// A C++ and CMake identifier from a folder name: "my-game" -> "my_game"; a
// keyword or a name of the shell's own ("new", "kt") gets a prefix.
std::string Identifier(const std::string& folder) {
  // The names after "xor" are no keywords: they are names the generated sources use or could meet
  // as namespaces and classes, so a game namespace of the same name could clash with them.
  static const std::set<std::string> kTaken = {
      "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "concept", "const",
      "consteval", "constexpr", "constinit", "continue", "co_await", "co_return", "co_yield", "decltype", "default",
      "delete", "do", "double", "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
      "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "nullptr", "operator", "or",
      "private", "protected", "public", "register", "requires", "return", "short", "signed", "sizeof", "static",
      "struct", "switch", "template", "this", "throw", "true", "try", "typedef", "typeid", "typename", "union",
      "unsigned", "using", "virtual", "void", "volatile", "while", "xor", "std", "kt", "ktshell", "Kelto", "AssetManager"};
  std::string id;
  // The cast matters because isalnum is undefined for negative values, which a plain char can hold
  // for bytes above 127.
  for (char c : folder) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  // "3d-chess" has become "3d_chess" by now and ends as "game_3d_chess", since an identifier
  // cannot start with a digit. An empty name gives "game_".
  if (id.empty() || std::isdigit(static_cast<unsigned char>(id[0])) || kTaken.count(id) || id[0] == '_') id = "game_" + id;
  return id;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not expanded again. The searched text must not be empty: it would match at each step and
  // the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
  return text;
}

// The module file lands in build/module, the path that the publish command in the README and in
// next_steps reads. Change them together.
constexpr const char* kCMake = R"KT(# A game for ktshell: the code module this builds goes into the content store
# with `kt publish`, and the player downloads and runs it.
cmake_minimum_required(VERSION 3.25)
project(@NAME@ VERSION 0.1.0 LANGUAGES CXX)

# The shell's library, headers and kt_add_game_module. Point CMAKE_PREFIX_PATH
# at the install prefix when it is not a system one.
find_package(ktshell 1.0 REQUIRED)

# build/module/CodeLib.dll.file
kt_add_game_module(@NAME@_module OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/module
  src/game_entry.cpp)
)KT";

constexpr const char* kEntry = R"KT(// The entry class: the preload scene's KTLoader (m_ScriptName "@NAME@.GameEntry")
// binds it and forwards "InitTrans" and "Awake"; Awake opens the lobby one frame
// later through the shell's scene manager, which loads "scene_lobby" from the
// bundle "scenes/scene_lobby".
#include <memory>
#include <string>

#include "boot/core/singleton.h"
#include "boot/kt_scene_manager.h"
#include "codehost/sdk/game_module.h"
#include "platform/engine/log.h"
#include "platform/engine/owner_life.h"
#include "platform/engine/routine.h"

KT_GAME_MODULE("@NAME@", "0.1.0");

namespace @NAME@ {

class GameEntry {
 public:
  ~GameEntry() {
  }
  void InitTrans(kt::Transform* node) {
    kt::Log::Info("[@NAME@] GameEntry.InitTrans (" + (node ? node->gameObject()->name() : std::string()) + ")");
  }
  void Awake() {
    kt::Log::Info("[@NAME@] GameEntry.Awake");
    // The instance lives as long as its scene object; the token tells the
    // routine whether it still does.
    Kelto::StaticRoutineRunner::StartRoutine(OpenLobby(this, life_.Watch()));
  }

 private:
  static kt::Routine OpenLobby(GameEntry* self, kt::OwnerLife::Token alive) {
    co_await kt::NextFrame{};
    if (!alive || self->opened_) co_return;
    self->opened_ = true;
    kt::Log::Info("[@NAME@] opening scene_lobby");
    Kelto::Manager::KTSceneManager::LoadLevel("scene_lobby");
  }

  kt::OwnerLife life_;
  bool opened_ = false;
};

// The lobby's controller: the lobby scene's ScripteInstance binds it, and its
// ScripteController hands it the notifications of the scene's views. The Play
// button's ButtonView sends "play@click".
class Lobby {
 public:
  void OnNotification(const std::string& event, kt::Value, const kt::ValueArray&) {
    if (event == "play@click") kt::Log::Info("[@NAME@] Play clicked");
  }
};

}  // namespace @NAME@

KT_CLASS(@NAME@::GameEntry, "@NAME@.GameEntry") {
  c.Method("InitTrans", &@NAME@::GameEntry::InitTrans).Method("Awake", &@NAME@::GameEntry::Awake);
}

KT_CLASS(@NAME@::Lobby, "@NAME@.Lobby") { c.Method("OnNotification", &@NAME@::Lobby::OnNotification); }
)KT";

// Each bundle name is also a folder below content/bundles, so renaming one means changing the path
// given to put as well. The "data" entry names the folder that receives config.json.
constexpr const char* kContent = R"KT({
  "data": "data",
  "bundles": [
    {"name": "scenes/scene_preload", "preload": true},
    {"name": "scenes/scene_login", "preload": false},
    {"name": "scenes/scene_lobby", "preload": true}
  ]
}
)KT";

constexpr const char* kPreload = R"KT({"objects": [
  {"name": "Loader", "components": [
    {"type": "Kelto.KTLoader", "fields": {"m_ScriptName": "@NAME@.GameEntry"}}]},
  {"name": "PreloadCanvas", "rect": {"anchorMin": [0, 0], "anchorMax": [1, 1], "sizeDelta": [0, 0]},
   "components": [{"type": "Canvas"}],
   "children": [
     {"name": "Caption", "rect": {"sizeDelta": [900, 60]},
      "components": [{"type": "Text", "fields": {"text": "Starting @NAME@...", "fontSize": 32, "alignment": "MiddleCenter"}}]}]}
]}
)KT";

constexpr const char* kLogin = R"KT({"objects": [
  {"name": "LoginCanvas", "rect": {"anchorMin": [0, 0], "anchorMax": [1, 1], "sizeDelta": [0, 0]},
   "components": [{"type": "Canvas"}],
   "children": [
     {"name": "Title", "rect": {"anchoredPosition": [0, 200], "sizeDelta": [900, 80]},
      "components": [{"type": "Text", "fields": {"text": "Sign in", "fontSize": 48, "alignment": "MiddleCenter"}}]}]}
]}
)KT";

// Laid out for 1280x720 and expanded to any screen (the whole layout always
// shows); free to turn, so a phone held upright shows it upright.
constexpr const char* kLobby = R"KT({"objects": [
  {"name": "LobbyCanvas", "rect": {"anchorMin": [0, 0], "anchorMax": [1, 1], "sizeDelta": [0, 0]},
   "components": [
     {"type": "Canvas"},
     {"type": "CanvasScaler", "fields": {"uiScaleMode": "ScaleWithScreenSize", "referenceResolution": [1280, 720],
                                         "screenMatchMode": "Expand"}},
     {"type": "ForceSceneOrientation", "fields": {"orientation": 5, "autoRotateToPortrait": true,
                                                  "autoRotateToPortraitUpsideDown": true}},
     {"type": "Image", "fields": {"color": [0.05, 0.07, 0.1, 1]}},
     {"type": "ScripteApplication"}],
   "children": [
     {"id": "lobby", "name": "Controller", "components": [
       {"type": "ScripteInstance", "fields": {"scriptName": "@NAME@.Lobby"}},
       {"type": "ScripteController", "fields": {"_scripteInstance": {"ref": "lobby", "component": "ScripteInstance"}}}]},
     {"name": "Title", "rect": {"anchoredPosition": [0, 200], "sizeDelta": [900, 80]},
      "components": [{"type": "Text", "fields": {"text": "@NAME@ lobby", "fontSize": 48, "alignment": "MiddleCenter"}}]},
     {"name": "Play", "rect": {"sizeDelta": [240, 120]},
      "components": [{"type": "Image", "fields": {"color": [0.2, 0.5, 0.9, 1]}}, {"type": "Button"},
                     {"type": "Frameworks.MVC.UI.ButtonView", "fields": {"notification": "play"}}],
      "children": [{"name": "Label", "rect": {"sizeDelta": [240, 120]},
                    "components": [{"type": "Text", "fields": {"text": "Play", "fontSize": 36, "alignment": "MiddleCenter",
                                                               "raycastTarget": false}}]}]}]}
]}
)KT";

// The one template that uses the version placeholder. The key command prints 10 random bytes as
// hex, which makes the 20 characters next_steps asks for. As this is a raw string, the backslash
// in the tr argument reaches the file unchanged.
constexpr const char* kReadme = R"KT(# @NAME@

A game for ktshell @VERSION@, made with `kt new`. The docs that came with the shell
(`share/doc/ktshell/make-a-game.md`) walk through every step.

```sh
cmake -S . -B build && cmake --build build
kt publish --content content --module build/module/CodeLib.dll.file --version 1.0 --out store
export KT_SERVE_KEY=$(od -An -N10 -tx1 /dev/urandom | tr -d ' \n')       # the build's key
kt serve --store store --port 8080 --settings-out settings                     # leave it running
ktshell --settings settings --data run                                         # in a second terminal
```

- `src/game_entry.cpp`: the entry class `@NAME@.GameEntry`, which opens the lobby, and
  the lobby's controller `@NAME@.Lobby`, which logs "[@NAME@] Play clicked".
- `content/content.json`: the bundles; `content/bundles/<bundle>/` their files.
- `content/bundles/scenes/scene_preload/scene_preload.scene`: its `Kelto.KTLoader`
  names the entry class.
- `content/bundles/scenes/scene_lobby/scene_lobby.scene`: the lobby, `scene_lobby`.
)KT";

// keys/ holds publisher.key (kt keygen --out keys): a private key never goes into git.
constexpr const char* kIgnore = "/build/\n/store/\n/settings/\n/run/\n/keys/\n*.key\n";

}  // namespace

ProjectInfo WriteProject(const fs::path& folder) {
  std::error_code ec;
  // A missing folder and an empty one both pass; the error code keeps the checks themselves from
  // throwing.
  if (fs::exists(folder, ec) && !(fs::is_directory(folder, ec) && fs::is_empty(folder, ec)))
    throw std::runtime_error(folder.string() + " already exists and is not an empty folder");
  fs::path abs = fs::absolute(folder, ec);
  std::string base = abs.lexically_normal().filename().string();
  // A path that ends in a slash or "." has no file name after normalising: "/work/chess/." becomes
  // "/work/chess/", and the name "chess" comes from its parent. For the root folder the name stays
  // empty and Identifier supplies one.
  if (base.empty()) base = abs.lexically_normal().parent_path().filename().string();
  ProjectInfo info;
  info.name = Identifier(base);
  info.entry_class = info.name + ".GameEntry";
  auto put = [&](const fs::path& rel, const std::string& text) {
    Files::CreateDirectories((folder / rel).parent_path());
    // The order of the two replacements does not matter, since an identifier holds no "@" that
    // could form the second placeholder. Only the text is filled in, not the path.
    Files::WriteAllText(folder / rel, Replace(Replace(text, "@NAME@", info.name), "@VERSION@", KT_VERSION));
  };
  put("CMakeLists.txt", kCMake);
  put("src/game_entry.cpp", kEntry);
  put("content/content.json", kContent);
  put("content/data/config.json", "{\"game\": \"@NAME@\"}\n");
  put("content/bundles/scenes/scene_preload/scene_preload.scene", kPreload);
  put("content/bundles/scenes/scene_login/scene_login.scene", kLogin);
  put("content/bundles/scenes/scene_lobby/scene_lobby.scene", kLobby);
  put("README.md", kReadme);
  put(".gitignore", kIgnore);
  // Each step needs the one before: publish reads the built module, serve refuses to start without
  // the store folder, and the player reads the settings that serve writes.
  info.next_steps = {
      "cmake -S . -B build && cmake --build build",
      "kt publish --content content --module build/module/CodeLib.dll.file --version 1.0 --out store",
      "KT_SERVE_KEY=<20 letters and digits> kt serve --store store --settings-out settings",
      "ktshell --settings settings --data run",
  };
  return info;
}

// The rows follow the order of the given list, so a stable file needs a stable order from the
// caller. The pointers must not be null.
std::string ComponentsMarkdown(const std::vector<const ComponentType*>& types) {
  std::string out =
      "# Component types\n\n"
      "<!-- Generated by `kt components --markdown`; CI checks that it is current. -->\n\n"
      "Every component type a scene file may name in `\"type\"`, with the fields its `\"fields\"` object may set. "
      "How field values are written (numbers, texts, `[x, y]` vectors, `[r, g, b, a]` colours, `{\"ref\": id}` "
      "references) is in [scene-format.md](scene-format.md). A game module's own types join these when it is "
      "loaded: `kt components --module <CodeLib.dll.file>`.\n\n";
  out += "| type | also known as | fields |\n|---|---|---|\n";
  for (const auto* t : types) {
    std::string aliases;
    // The comma goes in front of each name but the first, giving "`A`, `B`". A type without
    // aliases leaves its cell empty, while one without fields says "none".
    for (const auto& a : ComponentCatalog::AliasesOf(*t)) aliases += (aliases.empty() ? "" : ", ") + ("`" + a + "`");
    std::string fields;
    for (const auto& f : t->fields) fields += (fields.empty() ? "" : ", ") + ("`" + f.name + "`");
    out += "| `" + t->name + "` | " + aliases + " | " + (fields.empty() ? "none" : fields) + " |\n";
  }
  return out;
}

}  // namespace kt::tools
