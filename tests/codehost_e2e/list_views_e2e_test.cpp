// The list views' direct route: without an application route, notifications go
// to the script instance's downloaded "OnNotification".
#include <gtest/gtest.h>

#include "codehost_e2e/module_fixture.h"
#include "mvc/base_application.h"
#include "mvc/ui/mvc_vela_scroll.h"
#include "platform/engine/resources.h"

namespace {

using Frameworks::MVC::MVCVelaScroll;
using Lines = std::vector<std::string>;

class ListViewsE2E : public kt::test::ModuleTest {
 protected:
  // Builds a list with both routes prepared: a NotificationView named "app_route" on the list
  // object and a Bridge.Recorder behind m_Controller. The two flags choose whether the list wants
  // the application route and whether an application exists above it.
  MVCVelaScroll* MakeList(bool use_notify, bool with_app) {
    auto* tmpl = kt::Resources::CreateTemplate("Entry", true);
    tmpl->rectTransform()->sizeDelta = {50, 50};
    auto* root = kt::GameObject::CreateUI("root");
    if (with_app) root->AddComponent<Frameworks::MVC::BaseApplication<>>();
    auto* receiver = kt::GameObject::Create("Receiver");
    // Kept inactive so that the receiver's own lifecycle calls do not mix with the notifications
    // being counted.
    receiver->SetActive(false);
    auto* si = receiver->AddComponent<ScripteInstance>();
    si->scriptName = "Bridge.Recorder";

    auto* go = kt::GameObject::CreateUI("List", root->transform());
    // A viewport of 100 with entries of 50 shows two at a time.
    go->rectTransform()->sizeDelta = {100, 100};
    go->SetActive(false);
    go->AddComponent<Frameworks::MVC::NotificationView<>>()->notification = "app_route";
    auto* list = go->AddComponent<MVCVelaScroll>();
    list->_Params.itemPrefab = tmpl;
    list->IsUseNotify = use_notify;
    list->m_Controller = si;
    list->m_Notification = "lobby_games";
    list->Reset();
    // Activated last, so the list starts with its template, route and controller already set.
    go->SetActive(true);
    return list;
  }
};

TEST_F(ListViewsE2E, ReportsToTheScriptInstanceWhenNotUsingTheApplication) {
  LoadBridge();
  auto* list = MakeList(false, true);
  // The application is present, but IsUseNotify is false, so the direct route must still be taken.
  list->UpdateCellData(3, 0, false);
  Step();
  // Three rows are given but two are visible, and each reports createcell and updateContent: 2 x 2
  // = 4 lines.
  ASSERT_EQ(Calls().size(), 4u);  // two entries fit the viewport
  EXPECT_EQ(Calls()[0],
            "#1 OnNotification lobby_games@createcell | List (Frameworks.MVC.MVCVelaScroll) | "
            "[<Frameworks.MVC.MVCVelaScrollItem>]");
  EXPECT_EQ(Calls()[1],
            "#1 OnNotification lobby_games@updateContent | List (Frameworks.MVC.MVCVelaScroll) | "
            "[<Frameworks.MVC.MVCVelaScrollItem>, 0]");
  // The second visible item shows row 1, and this index is the last value in the select payload.
  static_cast<Frameworks::MVC::MVCVelaScrollItem&>(*list->VisibleItems()[1]).OnSelected();
  EXPECT_EQ(Calls().back(),
            "#1 OnNotification lobby_games@select | List (Frameworks.MVC.MVCVelaScroll) | "
            "[<Frameworks.MVC.MVCVelaScrollItem>, 1]");
}

// IsUseNotify asks for the application route, but no BaseApplication sits above the list, so it
// falls back to the script instance. One row gives one createcell and one updateContent.
TEST_F(ListViewsE2E, UsesTheDirectRouteWhenNoApplicationIsFound) {
  LoadBridge();
  auto* list = MakeList(true, false);
  list->UpdateCellData(1, 0, false);
  Step();
  EXPECT_EQ(Calls(), (Lines{"#1 OnNotification lobby_games@createcell | List (Frameworks.MVC.MVCVelaScroll) | "
                            "[<Frameworks.MVC.MVCVelaScrollItem>]",
                            "#1 OnNotification lobby_games@updateContent | List (Frameworks.MVC.MVCVelaScroll) | "
                            "[<Frameworks.MVC.MVCVelaScrollItem>, 0]"}));
}

}  // namespace
