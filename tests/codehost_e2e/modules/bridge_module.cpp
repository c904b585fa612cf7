// A game module for the end-to-end tests of the code host: every call it
// receives is written to the log as "[Bridge] #<instance> <call>", so tests see
// exactly what crossed the bridge, in order, and which instance got it.
#include <stdexcept>
#include <string>

#include "codehost/sdk/game_module.h"

KT_GAME_MODULE("Bridge.Tests", "2.1.0");

namespace bridge {

// Shared by Recorder and UIManage, so the numbers run across both classes. It belongs to the
// loaded copy of the module, and a newly loaded copy counts from 1 again.
int next_id = 0;

// A null node is written as "null", and a node with a rectangle gets a suffix, as in "Card
// (rect)", so a test can tell what kind of transform arrived.
std::string NodeText(kt::Transform* node) {
  if (!node) return "null";
  return node->gameObject()->name() + (node->AsRect() ? " (rect)" : "");
}

class Recorder {
 public:
  Recorder() : id_(++next_id) {}
  void InitTrans(kt::Transform* node) { Say("InitTrans " + NodeText(node)); }
  void Awake() { Say("Awake"); }
  void Start() { Say("Start"); }
  void OnEnable() { Say("OnEnable"); }
  void OnDisable() { Say("OnDisable"); }
  void OnGUI() { Say("OnGUI"); }
  void OnDestroy() { Say("OnDestroy"); }
  void Ping() { Say("Ping()"); }
  // The word "object" tells this overload apart from Ping() in the log. Null is tested first and
  // written as text.
  void Ping(kt::Value v) { Say("Ping(object " + (v.IsNull() ? std::string("null") : v.ToString()) + ")"); }
  // The array is wrapped in a kt::Value to get its text form: 1 and "x" are written as [1, x], an
  // empty array as [].
  void OnNotification(const std::string& event, kt::Value target, const kt::ValueArray& data) {
    Say("OnNotification " + event + " | " + (target.IsNull() ? std::string("null") : target.ToString()) + " | " +
        kt::Value(data).ToString());
  }
  // Throws on purpose, to let the host meet an exception that starts inside a module method.
  void Fail() { throw std::runtime_error("raised by the module"); }
  void Text(const std::string& s) { Say("Text \"" + s + "\""); }
  void List(const kt::ValueArray& a) { Say("List " + kt::Value(a).ToString()); }
  // There is no instance here, so the line carries no "#" number.
  static void Hello() { kt::Log::Info("[Bridge] static Hello"); }

 private:
  void Say(const std::string& what) { kt::Log::Info("[Bridge] #" + std::to_string(id_) + " " + what); }
  int id_;
};

// The int constructor suppresses the implicit default one, so the host meets a registered class
// that it cannot create without arguments.
class NoDefault {
 public:
  explicit NoDefault(int) {}
  void Awake() {}
};

class UIManage {
 public:
  UIManage() : id_(++next_id) {}
  void InitTrans(kt::Transform* node) { Say("InitTrans " + NodeText(node)); }
  void Awake() { Say("Awake"); }
  void Start() { Say("Start"); }
  void OnEnable() { Say("OnEnable"); }
  void OnDisable() { Say("OnDisable"); }
  void OnGUI() { Say("OnGUI"); }
  void OnDestroy() { Say("OnDestroy"); }
  std::string Pair(const std::string& a, std::int32_t b) { return a + "+" + std::to_string(b); }
  std::int32_t Twice(std::int32_t a) { return 2 * a; }
  // The brackets show where the text begins and ends, so an empty string would still be visible as
  // "<>".
  std::string Quote(const std::string& s) { return "<" + s + ">"; }

 private:
  // The extra "UI" separates these lines from a Recorder's, since both classes draw on the same
  // counter.
  void Say(const std::string& what) { kt::Log::Info("[Bridge] UI #" + std::to_string(id_) + " " + what); }
  int id_;
};

}  // namespace bridge

KT_CLASS(bridge::Recorder, "Bridge.Recorder") {
  using R = bridge::Recorder;
  // The strings are the names the host looks methods up by. Ping is overloaded, so its two entries
  // spell out the signature; a bare &R::Ping would be ambiguous.
  c.Method("InitTrans", &R::InitTrans)
      .Method("Awake", &R::Awake)
      .Method("Start", &R::Start)
      .Method("OnEnable", &R::OnEnable)
      .Method("OnDisable", &R::OnDisable)
      .Method("OnGUI", &R::OnGUI)
      .Method("OnDestroy", &R::OnDestroy)
      .Method<void()>("Ping", &R::Ping)
      .Method<void(kt::Value)>("Ping", &R::Ping)
      .Method("OnNotification", &R::OnNotification)
      .Method("Fail", &R::Fail)
      .Method("Text", &R::Text)
      .Method("List", &R::List)
      .StaticMethod("Hello", &R::Hello);
}

KT_CLASS(bridge::NoDefault, "Bridge.NoDefault") { c.Method("Awake", &bridge::NoDefault::Awake); }

// KTUIManager looks for exactly this name in its scriptName, so renaming it here would leave the
// manager without its class.
KT_CLASS(bridge::UIManage, "Orvik.UI.UIManage") {
  using U = bridge::UIManage;
  c.Method("InitTrans", &U::InitTrans)
      .Method("Awake", &U::Awake)
      .Method("Start", &U::Start)
      .Method("OnEnable", &U::OnEnable)
      .Method("OnDisable", &U::OnDisable)
      .Method("OnGUI", &U::OnGUI)
      .Method("OnDestroy", &U::OnDestroy)
      .Method("Pair", &U::Pair)
      .Method("Twice", &U::Twice)
      .Method("Quote", &U::Quote);
}
