// The localisation service: one term table per language, each loaded from the
// JSON file "<language>.json" in the localisation folder, and the component that
// shows a term's text in the text label of its scene object (TextLocalizer).
//
// A language file is a JSON object of terms: {"Lobby/Play": "Play", ...}; nested
// objects name their terms with "/" ({"Lobby": {"Play": "Play"}} is the same
// term). Values that are not texts are skipped with a warning.
//
// Contracts:
//  - Main thread only; the state is process-wide.
//  - SetLanguage either switches to the complete new table or, on any failure
//    (bad language name, missing or malformed file), logs an error and keeps the
//    current one. Language names are plain file names: nothing outside the
//    folder can be read through them.
//  - Every live TextLocalizer shows its term again when the language changes.
//    A term without a translation shows the term itself, so that it is seen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/engine/event.h"
#include "platform/engine/game_object.h"
#pragma GCC visibility push(default)

namespace kt {

class Localization {
 public:
  using Terms = std::map<std::string, std::string, std::less<>>;

  // Where the language files are; the persistent data folder's "localization"
  // sub-folder until set.
  static void SetFolder(const std::filesystem::path& folder);
  static std::filesystem::path Folder();

  // Loads "<folder>/<language>.json" and makes it the current language.
  static bool SetLanguage(const std::string& language);
  // Makes a table given in code the current language (built-in texts, tests).
  static void SetLanguage(const std::string& language, Terms terms);
  // "" until a language is set.
  static const std::string& CurrentLanguage();

  // The current language's text of `term`, if it has one.
  static std::optional<std::string> Translate(std::string_view term);

  // Raised after each language change.
  static Event<void()>& LanguageChanged();

  // Forgets the language, the table and the folder (tests).
  static void Reset();
};

// Shows the current language's text of `Term()` in the text label of its scene
// object, now and after every language change.
class TextLocalizer : public Component {
 public:
  // The localizer of `object`, added when it has none. A localizer only goes
  // where there is a text label to show its term: null when `object` has none
  // (or is null).
  static TextLocalizer* AttachTo(GameObject* object);

  const std::string& Term() const { return term_; }
  void SetTerm(const std::string& term);

 protected:
  void OnEnable() override;
  void OnDisable() override;

 private:
  void Show();
  std::string term_;
  std::uint64_t token_ = 0;
};

}  // namespace kt
#pragma GCC visibility pop
