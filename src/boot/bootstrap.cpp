/*
 * Asks the configured servers in order and lets the first usable reply decide whether the build
 * goes on. Start launches BootRoutine, which waits for CheckingAPI and then acts on what it left
 * behind: storeUrl, isChecked (set through the callback) and checkFailures. The focus listener
 * shares storeUrl and does nothing while that is empty.
 */
#include "boot/bootstrap.h"

#include <chrono>
#include <ctime>

#include "boot/core/shell_status.h"
#include "boot/core/text.h"
#include "boot/transition.h"
#include "platform/engine/application.h"
#include "platform/engine/log.h"
#include "platform/engine/time.h"
#include "platform/io/json.h"
#include "platform/web/web_request.h"

namespace {

// The text form of a JSON value: strings as they are, anything else as JSON.
std::string TextOf(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

long long Bootstrap::LocalTicks() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // 0001-01-01 to 1970-01-01 in ticks, plus the local offset from UTC.
  constexpr long long kEpochTicks = 621355968000000000LL;
  // One tick is 100 ns, hence the division. An offset of +7 hours is 25200 s and adds 252000000000
  // ticks in the sum below.
  long long since_epoch = duration_cast<nanoseconds>(now.time_since_epoch()).count() / 100;
  return kEpochTicks + since_epoch + static_cast<long long>(local.tm_gmtoff) * 10000000LL;
}

std::string Bootstrap::BootUrl(const std::string& address, long long stamp) const {
  // The suffix follows "/mobile" with nothing in between, so it must bring its own slash if it
  // needs one. Without settings it is empty and the path is "/mobile/bootstrap.php".
  std::string suffix = settings ? settings->surfixWebServerUrl : std::string();
  return address + "/mobile" + suffix + BOOTSTRAP + "?version=" + version + "&nocache=" + std::to_string(stamp);
}

void Bootstrap::Awake() {
  // The listener holds a Ref and checks it on each call, so it does not rely on a raw pointer to
  // this component. OnDestroy removes it by the token kept here.
  kt::Ref<Bootstrap> self(this);
  focus_token_ = kt::Application::AddFocusListener([self](bool focus) {
    if (Bootstrap* b = self.get()) b->OnApplicationFocus(focus);
  });
}

void Bootstrap::OnDestroy() { kt::Application::RemoveFocusListener(focus_token_); }

void Bootstrap::Start() { StartRoutine(BootRoutine()); }

void Bootstrap::OnApplicationFocus(bool hasFocus) {
  // Once a store address is known, coming back to the application opens the store again and quits.
  if (!hasFocus || storeUrl.empty()) return;
  kt::Application::OpenURL(storeUrl);
  kt::Application::Quit();
}

kt::Routine Bootstrap::CheckingAPI(std::function<void(bool)> callback) {
  std::vector<std::string> addresses = settings ? settings->listWebServerUrl : std::vector<std::string>{};
  const long long stamp = LocalTicks();
  // Fixed once for the pass, not per address: if the first server takes 9 s to fail, the second
  // has about 1 s left.
  const double deadline = kt::Time::timeSinceLevelLoad() + TIME_OUT;
  bool timed_out = false;
  checkFailures.clear();
  if (addresses.empty()) checkFailures.push_back("no API server address in the settings (listWebServerUrl)");
  auto failed = [this](const std::string& address, const std::string& why) { checkFailures.push_back(address + ": " + why); };
  for (const std::string& address : addresses) {
    auto request = kt::WebRequest::Get(BootUrl(address, stamp));
    while (!request->IsDone()) {
      if (kt::Time::timeSinceLevelLoad() >= deadline) {
        // Never reset, so after the deadline every remaining address is also recorded as
        // unanswered.
        timed_out = true;
        break;
      }
      co_await kt::NextFrame{};
    }
    if (timed_out) {
      failed(address, fmt::format("no answer within {:g} s", TIME_OUT));
      continue;
    }
    if (!request->Error().empty()) {
      failed(address, "no answer (" + request->Error() + ")");
      continue;
    }
    std::string body = request->Text();
    if (body.empty()) {
      failed(address, "empty reply");
      continue;
    }
    try {
      nlohmann::json reply = nlohmann::json::parse(body);
      if (!reply.is_object()) throw kt::FormatError("the boot reply is not a JSON object");
      // Only the presence of "version" counts; its value is not compared. A reply without it sends
      // the loop to the next address.
      if (!reply.contains("version")) {
        failed(address, "the reply has no \"version\"");
        continue;
      }
      // Only the server's key is trimmed; privateKey is compared as it stands. TextOf lets a
      // numeric key 123 match "123".
      bool match = reply.contains("private_key") && Kelto::Text::Trim(TextOf(reply["private_key"])) == privateKey;
      if (!match)
        failed(address, reply.contains("private_key") ? "key mismatch: the server's private_key is not this build's key"
                                                      : "key mismatch: the reply has no private_key");
      // The store address is taken whether or not the key matched.
      if (reply.contains("store")) storeUrl = TextOf(reply["store"]);
      if (callback) callback(match);
      // A key mismatch also ends the pass: the callback gets false and later servers are not
      // asked.
      co_return;
    } catch (const nlohmann::json::parse_error& e) {
      // Without the quoted input: a reply cut short may end inside the key.
      kt::Log::Exception(kt::FormatError(kt::json::ParseErrorText(e)));
      failed(address, "the reply is not JSON");
    } catch (const std::exception& e) {
      kt::Log::Exception(e);
      failed(address, "the reply is not a JSON object");
    }
  }
}

std::string Bootstrap::FailureText() const {
  std::string text;
  for (const auto& f : checkFailures) text += (text.empty() ? "" : "; ") + f;
  return text;
}

kt::Routine Bootstrap::BootRoutine() {
  // Stays false when no reply is usable, because the callback then never runs.
  isChecked = false;
  kt::Ref<SceneTransition> transition(GetComponent<SceneTransition>());
  co_await CheckingAPI([this](bool match) { isChecked = match; });
  kt::Log::Info(std::string("Version match? ") + (isChecked ? "True" : "False"));
  // Tested before isChecked, so a store address wins even over a matching key. CheckingAPI never
  // clears storeUrl, so a value set beforehand has the same effect.
  if (!storeUrl.empty()) {
    kt::Application::OpenURL(storeUrl);
    kt::Application::Quit();
    co_return;
  }
  if (!isChecked) {
    Kelto::Boot::ShellStatus::Stopped("boot", "Boot check failed: " + FailureText());
    co_return;
  }
  if (transition) transition->scene = "laucher_zunn";
  kt::Screen::autorotateToPortrait = false;
  kt::Screen::autorotateToPortraitUpsideDown = false;
  kt::Screen::SetOrientation(kt::ScreenOrientation::LandscapeLeft);
  co_await kt::WaitSeconds{1};
  // Looked up again, since the component may have gone during the one-second wait.
  if (auto* again = GetComponent<SceneTransition>()) again->PerformTransition();
}

KT_COMPONENT_FIELDS(Bootstrap) {
  t.Name("Bootstrap")
      .Field("version", &Bootstrap::version)
      .Field("privateKey", &Bootstrap::privateKey)
      .Field("storeUrl", &Bootstrap::storeUrl)
      .Field("settings", &Bootstrap::settings);
}
