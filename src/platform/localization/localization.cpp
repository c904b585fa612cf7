/*
 * Keeps one process-wide table of translated terms and pushes its texts into labels. A language
 * file is parsed and flattened into a fresh table, which replaces the current one only once it is
 * complete; the change event is raised after that. Each enabled localizer listens to the event and
 * looks its term up again, so control runs from SetLanguage through the event to Show. Localizers
 * also show their term when enabled or given a new one.
 */
#include "platform/localization/localization.h"

#include <nlohmann/json.hpp>

#include "platform/engine/application.h"
#include "platform/engine/log.h"
#include "platform/engine/ui.h"
#include "platform/io/files.h"

namespace kt {

namespace {
struct State {
  std::optional<std::filesystem::path> folder;
  std::string language;
  Localization::Terms terms;
  Event<void()> changed;
};

State& state() {
  static State* s = new State();  // outlives the components that unsubscribe at exit
  return *s;
}

// Walks nested objects recursively, joining the keys with "/". A term reached twice keeps the
// later text: the JSON library iterates keys in sorted order, so a flat "Lobby/Play" overwrites
// "Play" inside "Lobby".
void Flatten(const nlohmann::json& object, const std::string& prefix, Localization::Terms& out,
             const std::string& file) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string term = prefix.empty() ? it.key() : prefix + "/" + it.key();
    if (it->is_string()) {
      out[term] = it->get<std::string>();
    } else if (it->is_object()) {
      Flatten(*it, term, out, file);
    } else {
      Log::Warning("Localization: " + file + ": the term \"" + term + "\" is not a text; skipped");
    }
  }
}
}  // namespace

void Localization::SetFolder(const std::filesystem::path& folder) { state().folder = folder; }

std::filesystem::path Localization::Folder() {
  auto& s = state();
  return s.folder ? *s.folder : Application::PersistentDataPath() / "localization";
}

bool Localization::SetLanguage(const std::string& language) {
  const std::string file = language + ".json";
  // Checked before the path is built, so a name with folder parts never reaches the file system.
  if (!Files::IsPlainFileName(file) || language.empty()) {
    Log::Error("Localization: \"" + language + "\" is not a language name (a plain file name is expected)");
    return false;
  }
  const std::filesystem::path path = Folder() / file;
  // Filled apart from the shared state, so a failure halfway leaves the current table whole.
  Terms terms;
  try {
    nlohmann::json doc = nlohmann::json::parse(Files::ReadAllText(path));
    if (!doc.is_object()) throw std::runtime_error("the file must hold one JSON object of terms");
    Flatten(doc, "", terms, path.string());
  } catch (const std::exception& e) {
    Log::Error("Localization: cannot load the language \"" + language + "\" from " + path.string() + ": " +
               e.what() + "; keeping \"" + state().language + "\"");
    return false;
  }
  // Stands outside the try block, so an exception from a change listener is not reported as a file
  // that failed to load.
  SetLanguage(language, std::move(terms));
  return true;
}

void Localization::SetLanguage(const std::string& language, Terms terms) {
  auto& s = state();
  // Name and table are both in place before the event, because listeners translate while it is
  // being raised.
  s.language = language;
  s.terms = std::move(terms);
  s.changed.Raise();
}

const std::string& Localization::CurrentLanguage() { return state().language; }

// Returns a copy, which stays valid when the table is replaced. A term whose text is empty gives
// "", not nullopt.
std::optional<std::string> Localization::Translate(std::string_view term) {
  auto& t = state().terms;
  auto it = t.find(term);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

Event<void()>& Localization::LanguageChanged() { return state().changed; }

// Subscriptions stay and the event is not raised, so labels keep their old text until they are
// next shown.
void Localization::Reset() {
  auto& s = state();
  s.folder.reset();
  s.language.clear();
  s.terms.clear();
}

// ---------------------------------------------------------------- TextLocalizer

TextLocalizer* TextLocalizer::AttachTo(GameObject* object) {
  if (!IsAlive(object) || !object->GetComponent<Text>()) return nullptr;
  if (auto* existing = object->GetComponent<TextLocalizer>()) return existing;
  return object->AddComponent<TextLocalizer>();
}

void TextLocalizer::SetTerm(const std::string& term) {
  term_ = term;
  Show();
}

void TextLocalizer::OnEnable() {
  // The callback holds a Ref instead of a bare pointer and does nothing if the localizer is gone
  // when the event arrives.
  token_ = Localization::LanguageChanged().Add([self = Ref<TextLocalizer>(this)] {
    if (TextLocalizer* l = self.get()) l->Show();
  });
  // Catches up with a language change that happened while the component was disabled.
  Show();
}

void TextLocalizer::OnDisable() {
  if (token_) Localization::LanguageChanged().Remove(token_);
  // Zero means not subscribed, so a second call removes nothing.
  token_ = 0;
}

void TextLocalizer::Show() {
  if (term_.empty()) return;
  if (Text* label = GetComponent<Text>()) label->text = Localization::Translate(term_).value_or(term_);
}

KT_COMPONENT_FIELDS(TextLocalizer) {
  t.Custom("term", [](TextLocalizer& l, const nlohmann::json& j, const RefResolver&) {
    // Goes through SetTerm, so a loaded term is shown straight away and not just stored.
    l.SetTerm(j.get<std::string>());
  });
}

}  // namespace kt
