// The lobby: the game server's tables in an MVCVelaScroll list (players seated,
// minimum bet), each with Play and Watch; a settings page (sound, language)
// kept with KTSettingsManager; the rules page in the web view.
#include "boot/kt_scene_manager.h"
#include "content/kt_asset_loader_manager.h"
#include "content/kt_bundle_managers.h"
#include "mvc/ui/mvc_vela_scroll.h"
#include "platform/engine/time.h"
#include "platform/engine/ui.h"
#include "boot/core/singleton.h"
#include "services/settings_manager.h"
#include "platform/webview/web_view.h"
#include "services/ui_web_view.h"
#include "war.h"

namespace Orvik::War {

using Frameworks::MVC::MVCVelaScroll;
using Frameworks::MVC::MVCVelaScrollItem;
using Kelto::Manager::KTSettingsManager;
using Kelto::Manager::SettingName;

namespace {
// The web view stand-in fetches pages but draws none: the rules page shows the
// fetched page's text instead (headings and items on lines of their own).
std::string PageText(const std::string& html) {
  // One pass over the characters: text is copied, tags are collected up to '>' and turned into
  // line breaks or bullets, and the title's text is dropped. "<h1>Rules</h1><ul><li>Ace is
  // high</li></ul>" becomes "Rules", two line breaks from "/h1", one more from "li", then the
  // bullet and "Ace is high"; the breaks added by "/ul" are trimmed at the end.
  std::string out;
  bool in_tag = false, in_title = false;
  std::string tag;
  for (char ch : html) {
    if (ch == '<') {
      in_tag = true;
      tag.clear();
      continue;
    }
    if (in_tag) {
      if (ch != '>') {
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values, which UTF-8 bytes can be where char is signed.
        tag += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        continue;
      }
      in_tag = false;
      // A prefix test, since the collected tag still holds its attributes.
      if (tag.starts_with("title")) in_title = true;
      if (tag.starts_with("/title")) in_title = false;
      if (tag.starts_with("li")) out += "\n \u2022 ";
      if (tag.starts_with("/h1") || tag.starts_with("/p") || tag.starts_with("/ul")) out += "\n\n";
      continue;
    }
    if (in_title) continue;
    if (ch == '\n') ch = ' ';
    // Runs of spaces and source line breaks shrink to one space, and none is kept at the start,
    // after a line break or after a bullet, which itself ends in a space.
    if (ch == ' ' && (out.empty() || out.back() == ' ' || out.back() == '\n')) continue;
    out += ch;
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  while (!out.empty() && (out.front() == '\n' || out.front() == ' ')) out.erase(out.begin());
  return out;
}

// Cell roots of the list -> the entry they show (rebound as the list scrolls).
std::map<const kt::Transform*, int>& CellIndex() {
  // The keys are only compared, not followed. Start and OnDestroy empty the map, because a cell of
  // a later list could get the address of one that is gone.
  static std::map<const kt::Transform*, int> cells;
  return cells;
}

// The entry of the cell holding `target`, or -1.
int EntryOf(kt::Value target) {
  // The click comes from a button inside the cell, so the walk climbs from it through its parents
  // to the first registered cell root. A target that is no component starts at null and gives -1.
  auto* component = target.As<kt::Component>();
  for (kt::Transform* t = component ? component->transform() : nullptr; t; t = t->parent())
    if (auto it = CellIndex().find(t); it != CellIndex().end()) return it->second;
  return -1;
}
}  // namespace

namespace {
// Seconds before an unanswered table list is asked for again, and before a list
// that could not be read is.
constexpr double kTablesWait = 5;
constexpr double kTablesRetry = 2;
}  // namespace

LobbyController::~LobbyController() {
  life_.Renew();
  if (Session::Get().screen() == this) Session::Get().SetScreen(nullptr);
}

void LobbyController::InitTrans(kt::Transform* node) { root_ = node; }

// Gives null before InitTrans has run or when the path is missing; SetText then does nothing, so a
// scene may leave labels out.
kt::Transform* LobbyController::Node(const std::string& path) const {
  return root_ ? root_->Find(path) : nullptr;
}

void LobbyController::SetText(const std::string& path, const std::string& text) {
  if (kt::Transform* n = Node(path))
    if (auto* label = n->GetComponent<kt::Text>()) label->text = text;
}

void LobbyController::Start() {
  CellIndex().clear();
  Session::Get().SetScreen(this);
  RefreshTexts();
  ShowPage("");
  OnStatus(Session::Get().status().empty() ? "status.connecting" : Session::Get().status());
  Say("lobby shown");
  PlayMusic("lobby_music");
  // The first visit connects (and asks once logged in); every later one asks again.
  asked_at_ = kt::Time::unscaledTime();
  Session::Get().Start();
  Kelto::StaticRoutineRunner::StartRoutine(KeepAsking(life_.Watch()));
}

void LobbyController::OnDestroy() {
  life_.Renew();
  if (Session::Get().screen() == this) Session::Get().SetScreen(nullptr);
  CellIndex().clear();
}

void LobbyController::AskForTables() {
  asked_at_ = kt::Time::unscaledTime();
  Session::Get().RequestTables();
}

// Until a readable list is here: asks again when the answer is late or unreadable.
kt::Routine LobbyController::KeepAsking(kt::OwnerLife::Token alive) {
  while (alive && !have_tables_) {
    co_await kt::WaitRealSeconds{0.25f};
    if (!alive || have_tables_) break;
    if (!Session::Get().online()) {
      asked_at_ = kt::Time::unscaledTime();  // the session asks itself once logged in again
      continue;
    }
    const double waited = kt::Time::unscaledTime() - asked_at_;
    if (waited >= (unavailable_ ? kTablesRetry : kTablesWait)) {
      Say(unavailable_ ? "asking for the tables again" : "no table list yet; asking again");
      AskForTables();
    }
  }
}

void LobbyController::RefreshTexts() {
  KTSettingsManager& settings = KTSettingsManager::Instance();
  SetText("Safe/Title", T("lobby.title"));
  SetText("Safe/Subtitle", T("lobby.subtitle"));
  SetText("Safe/SettingsButton/Label", T("lobby.settings"));
  SetText("Safe/RulesButton/Label", T("lobby.rules"));
  SetText("SettingsPage/Heading", T("settings.title"));
  SetText("SettingsPage/SoundToggle/Label",
          T(settings.GetConfigAsBool(SettingName::SoundEffect) ? "settings.sound_on" : "settings.sound_off"));
  SetText("SettingsPage/LanguageLabel", T("settings.language"));
  SetText("SettingsPage/CloseSettings/Label", T("settings.close"));
  SetText("RulesPage/CloseRules/Label", T("settings.close"));
  // The chosen language stands out; the other is a plain button.
  const bool indo = settings.GetConfig(SettingName::Language) == "Indo";
  auto mark = [&](const char* path, bool chosen) {
    if (kt::Transform* n = Node(path))
      if (auto* image = n->GetComponent<kt::Image>())
        image->color = chosen ? kt::Color(0.85f, 0.65f, 0.1f, 1) : kt::Color(0.25f, 0.45f, 0.7f, 1);
  };
  mark("SettingsPage/LanguageEnglish", !indo);
  mark("SettingsPage/LanguageIndo", indo);
  SetText("SettingsPage/LanguageEnglish/Label", T("settings.english"));
  SetText("SettingsPage/LanguageIndo/Label", T("settings.indonesian"));
  if (!Session::Get().status().empty()) OnStatus(Session::Get().status());
  if (!Session::Get().user().empty()) SetText("Safe/Player", T("lobby.player", {Session::Get().user()}));
  if (have_tables_) {
    OnTables(tables_);
    RefillCells();  // the list keeps cells it already filled
  } else {
    SetText("Notice", T(unavailable_ ? "lobby.tables_unavailable" : "lobby.loading"));
  }
}

// At most one page is active at a time; an empty name hides both and leaves the list.
void LobbyController::ShowPage(const std::string& page) {
  if (kt::Transform* n = Node("SettingsPage")) n->gameObject()->SetActive(page == "settings");
  if (kt::Transform* n = Node("RulesPage")) n->gameObject()->SetActive(page == "rules");
}

void LobbyController::OnTablesUnavailable() {
  unavailable_ = true;
  asked_at_ = kt::Time::unscaledTime();
  if (have_tables_) return;
  SetText("Notice", T("lobby.tables_unavailable"));
  Say("notice: " + T("lobby.tables_unavailable"));
}

void LobbyController::OnTables(const std::vector<TableInfo>& tables) {
  tables_ = tables;
  have_tables_ = true;
  unavailable_ = false;
  SetText("Notice", tables.empty() ? T("lobby.no_tables") : "");
  if (!Session::Get().user().empty()) SetText("Safe/Player", T("lobby.player", {Session::Get().user()}));
  if (kt::Transform* n = Node("TableList"))
    if (auto* list = n->GetComponent<MVCVelaScroll>()) list->UpdateCellData(static_cast<int>(tables.size()), 0);
  std::string names;
  for (const auto& t : tables) names += (names.empty() ? "" : ", ") + t.name;
  Say("tables: " + names);
}

void LobbyController::FillCell(kt::Value holder_value, int index) {
  auto holder = holder_value.AsShared<MVCVelaScrollItem>();
  if (!holder || !holder->root || index < 0 || index >= static_cast<int>(tables_.size())) return;
  FillCellAt(holder->root.get(), index);
}

void LobbyController::FillCellAt(kt::Transform* cell, int index) {
  const TableInfo& t = tables_[static_cast<size_t>(index)];
  CellIndex()[cell] = index;
  cell->gameObject()->SetName("Cell: " + t.name);
  auto set = [&](const char* child, const std::string& text) {
    if (kt::Transform* n = cell->Find(child))
      if (auto* label = n->GetComponent<kt::Text>()) label->text = text;
  };
  set("Name", t.name);
  set("Info", T("lobby.table_info", {std::to_string(t.seated), std::to_string(t.seats), Money(t.minBet)}));
  // The buttons carry the table's name (a script or a test clicks by it), so a
  // cell filled again, for another table or in another language, finds them by
  // the start of their names.
  for (kt::Transform* child : cell->children()) {
    const std::string& n = child->gameObject()->name();
    for (const char* button : {"Play", "Watch"}) {
      if (!n.starts_with(button)) continue;
      child->gameObject()->SetName(std::string(button) + ": " + t.name);
      if (kt::Transform* l = child->Find("Label"))
        if (auto* label = l->GetComponent<kt::Text>()) label->text = T(button == std::string("Play") ? "lobby.play" : "lobby.watch");
    }
  }
}

void LobbyController::RefillCells() {
  const auto cells = CellIndex();
  for (const auto& [cell, index] : cells)
    if (index >= 0 && index < static_cast<int>(tables_.size())) FillCellAt(const_cast<kt::Transform*>(cell), index);
}

void LobbyController::OnNotification(const std::string& event, kt::Value target, const kt::ValueArray& data) {
  if (event == "tables@createcell") return;
  if (event == "tables@updateContent" && data.size() >= 2) return FillCell(data[0], data[1].AsInt32());
  if (event == "lobby.play@click" || event == "lobby.watch@click") {
    const int index = EntryOf(target);
    if (index < 0 || index >= static_cast<int>(tables_.size())) return;
    PlayEffect("click");
    Session::Get().JoinTable(tables_[static_cast<size_t>(index)].name, event == "lobby.watch@click");
    return;
  }
  KTSettingsManager& settings = KTSettingsManager::Instance();
  if (event == "lobby.settings@click") return ShowPage("settings");
  if (event == "settings.close@click") return ShowPage("");
  if (event == "settings.sound@click") {
    const bool on = !settings.GetConfigAsBool(SettingName::SoundEffect);
    settings.SaveValueWithKey(SettingName::SoundEffect, on ? "True" : "False");
    Say(std::string("sound ") + (on ? "on" : "off"));
    PlayEffect("click");
    PlayMusic("lobby_music");
    return RefreshTexts();
  }
  if (event == "settings.english@click" || event == "settings.indonesian@click") {
    const std::string language = event == "settings.english@click" ? "English" : "Indo";
    settings.SaveValueWithKey(SettingName::Language, language);
    ApplyLanguage(language);
    Say("language " + language);
    return RefreshTexts();
  }
  if (event == "lobby.rules@click") {
    ShowPage("rules");
    const bool indo = settings.GetConfig(SettingName::Language) == "Indo";
    const std::string url = AssetManager::KTAssetLoaderManager::SourceAssetBundleURL() + "/" +
                            AssetManager::GetPlatformFolder() + "/coredatas/" + (indo ? "rules_id.html" : "rules_en.html");
    Say("rules page " + url);
    SetText("RulesPage/WebContent/PageText", "");
    auto* wrapper = Kelto::Manager::KTUIWebView::Instance();
    if (kt::WebView* view = wrapper->WebView(); view && !rules_hooked_) {
      rules_hooked_ = true;
      kt::Ref<kt::Transform> root = root_;
      view->OnLoadFinished.Add([this, root, view](bool success, const std::string& error) {
        if (!root) return;  // the lobby is gone
        SetText("RulesPage/WebContent/PageText", success ? PageText(view->pageText()) : error);
        const std::string& html = view->pageText();
        const size_t at = html.find("<title>"), end = html.find("</title>");
        const std::string title = at != std::string::npos && end > at ? html.substr(at + 7, end - at - 7) : "";
        Say(success ? "rules page shown: " + title : "rules page failed: " + error);
      });
    }
    wrapper->Show(url, Kelto::Manager::KTUIWebView::KTUIWebViewOption::USE_TOOL_BAR_NOT_ALL);
    return;
  }
  if (event == "rules.close@click") {
    Kelto::Manager::KTUIWebView::Instance()->Hide();
    return ShowPage("");
  }
}

// The scene changes only once the server has confirmed the join; the table scene reads the table's
// name and the spectator flag from the session.
void LobbyController::OnJoined(const std::string& table, bool) {
  Say("opening " + table);
  Kelto::Manager::KTSceneManager::LoadLevel(kTableScene);
}

void LobbyController::OnError(int, const std::string& message) {
  SetText("Safe/Error", message);
}

void LobbyController::OnStatus(const std::string& key) { SetText("Safe/Status", T(key)); }

}  // namespace Orvik::War

// Only the calls that come by name are registered. The session reaches OnTables, OnJoined, OnError
// and OnStatus through its screen pointer.
KT_CLASS(Orvik::War::LobbyController, "Orvik.War.LobbyController") {
  using L = Orvik::War::LobbyController;
  c.Method("InitTrans", &L::InitTrans)
      .Method("Start", &L::Start)
      .Method("OnDestroy", &L::OnDestroy)
      .Method("OnNotification", &L::OnNotification);
}
