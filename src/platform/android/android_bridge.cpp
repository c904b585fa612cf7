/*
 * Imitates the few Android classes that installing a package needs, as tables of C++ functions
 * found by class and member name and run on objects with string-keyed fields. Two routes lead to
 * an install: an Intent given to startActivity, and the plugin's static InstallApp. Both end in
 * HandOver, which starts the configured installer command, so SetInstaller has to come first.
 * Everything lives in one State, created with the built-in classes on first use, and a failed
 * lookup throws AndroidBridgeError.
 */
#include "platform/android/android_bridge.h"

#include "platform/engine/child_processes.h"
#include "platform/engine/log.h"

namespace kt::android {

namespace {

// `installer` is a command line with the program first; `activity` is created on the first
// CurrentActivity.
struct State {
  std::map<std::string, JavaClass> classes;
  std::vector<std::string> installer;
  std::vector<InstallRecord> installs;
  std::shared_ptr<JavaObject> activity;
};

// Declared early because the functions refer to each other: state() calls RegisterDefaults, whose
// lambdas call HandOver, which needs state().
State& state();

// The hand-over succeeds once the installer runs, as startActivity returns once
// the installer's screen opens; what the installer then does with the package
// is its own business and is logged when it ends. Without an installer nothing
// can take the package, which is a failure like any other.
void HandOver(const std::string& path, const std::string& via) {
  auto& s = state();
  if (s.installer.empty())
    throw AndroidBridgeError("no package installer is set up (the player's --installer): " + path + " was not installed");
  // The path goes onto a copy, so the stored command does not grow: {"tool", "-i"} becomes
  // {"tool", "-i", "/a.apk"} for this install alone.
  std::vector<std::string> argv = s.installer;
  argv.push_back(path);
  std::string program = s.installer.front(), why;
  // The callback reports an exit that can come after HandOver has returned, so it owns copies of
  // both strings.
  int pid = ChildProcesses::Spawn(argv, [program, path](const ChildExit& e) {
    if (e.Succeeded()) {
      Log::Info("Android bridge: installer " + program + " finished with " + path);
    } else {
      Log::Error("Android bridge: installer " + program + " failed for " + path + " (" + e.Describe() + ")");
    }
  }, &why);
  if (!pid) throw AndroidBridgeError("installer " + program + " could not be started: " + why);
  // Recorded once the process has started; an installer that fails later keeps its record and only
  // logs an error.
  s.installs.push_back({path, via});
  Log::Info("Android bridge: package handed to the installer: " + path);
}

void RegisterDefaults(State& s) {
  JavaClass intent{"android.content.Intent", {}, {}, {}, {}};
  intent.static_fields["ACTION_VIEW"] = std::string("android.intent.action.VIEW");
  intent.static_fields["FLAG_ACTIVITY_NEW_TASK"] = 0x10000000;
  // Without arguments the action field still exists, holding an empty value.
  intent.construct = [](JavaObject& o, const JavaArgs& a) { o.fields["action"] = a.empty() ? JavaValue{} : a[0]; };
  intent.methods["setDataAndType"] = [](JavaObject& o, const JavaArgs& a) -> JavaValue {
    if (a.size() != 2) throw AndroidBridgeError("Intent.setDataAndType takes (uri, type)");
    o.fields["data"] = a[0];
    o.fields["type"] = a[1];
    // Returns the same object so that calls chain, as on Android. This needs an object owned by a
    // shared_ptr, which New provides.
    return o.shared_from_this();
  };
  intent.methods["addFlags"] = [](JavaObject& o, const JavaArgs& a) -> JavaValue {
    // Flags add up over calls: 0x10000000 followed by 1 leaves 0x10000001.
    int flags = o.fields.count("flags") ? AsInt(o.fields["flags"]) : 0;
    o.fields["flags"] = flags | AsInt(a.at(0));
    return o.shared_from_this();
  };
  intent.methods["setClassName"] = [](JavaObject& o, const JavaArgs& a) -> JavaValue {
    o.fields["package"] = a.at(0);
    o.fields["class"] = a.at(1);
    return o.shared_from_this();
  };
  s.classes[intent.name] = intent;

  JavaClass file{"java.io.File", {}, {}, {}, {}};
  file.construct = [](JavaObject& o, const JavaArgs& a) { o.fields["path"] = AsString(a.at(0)); };
  file.methods["getAbsolutePath"] = [](JavaObject& o, const JavaArgs&) -> JavaValue { return o.fields["path"]; };
  s.classes[file.name] = file;

  JavaClass uri{"android.net.Uri", {}, {}, {}, {}};
  uri.static_methods["fromFile"] = [](const JavaArgs& a) -> JavaValue {
    auto f = AsObject(a.at(0));
    auto u = std::make_shared<JavaObject>("android.net.Uri");
    u->fields["path"] = f->fields["path"];
    u->fields["text"] = "file://" + AsString(f->fields["path"]);
    return u;
  };
  s.classes[uri.name] = uri;

  JavaClass activity{"android.app.Activity", {}, {}, {}, {}};
  activity.construct = [](JavaObject&, const JavaArgs&) {};
  activity.methods["startActivity"] = [](JavaObject&, const JavaArgs& a) -> JavaValue {
    auto in = AsObject(a.at(0));
    if (in->className() != "android.content.Intent") throw AndroidBridgeError("startActivity needs an Intent");
    // A missing type becomes an empty string, so it is refused with the same message as a wrong
    // one. Action and flags play no part in the choice.
    auto type = in->fields.count("type") ? AsString(in->fields["type"]) : std::string();
    if (type != kPackageArchiveType) throw AndroidBridgeError("startActivity: no activity handles type \"" + type + "\"");
    // The data must be an object with a "path", such as fromFile returns; a plain string is
    // refused by AsObject.
    auto data = AsObject(in->fields.at("data"));
    HandOver(AsString(data->fields.at("path")), "intent");
    return {};
  };
  s.classes[activity.name] = activity;

  JavaClass plugin{kInstallerPluginClass, {}, {}, {}, {}};
  plugin.static_methods["InstallApp"] = [](const JavaArgs& a) -> JavaValue {
    if (a.size() != 1) throw AndroidBridgeError("InstallApp takes the package path");
    HandOver(AsString(a[0]), "plugin");
    return {};
  };
  s.classes[plugin.name] = plugin;
  // After a reset, this makes the next CurrentActivity build a new object.
  s.activity = nullptr;
}

State& state() {
  // Allocated once and never freed, so it can still be used while other statics are destroyed.
  // RegisterDefaults gets the State as an argument because calling state() during this
  // initialisation would re-enter it.
  static State* s = [] {
    auto* st = new State();
    RegisterDefaults(*st);
    return st;
  }();
  return *s;
}

// The reference survives later registrations, as std::map does not move its entries, but not
// ResetForTests, which clears the map.
const JavaClass& Find(const std::string& name) {
  auto& c = state().classes;
  auto it = c.find(name);
  if (it == c.end()) throw AndroidBridgeError("Android class " + name + " is not registered");
  return it->second;
}

}  // namespace

JavaValue JavaObject::Call(const std::string& method, const JavaArgs& args) {
  // Objects keep only their class name, so registering a class again also changes the methods of
  // existing objects.
  const JavaClass& cls = Find(class_name_);
  auto it = cls.methods.find(method);
  if (it == cls.methods.end()) throw AndroidBridgeError("Android class " + class_name_ + " has no method " + method);
  return it->second(*this, args);
}

void AndroidBridge::RegisterClass(JavaClass cls) {
  std::string name = cls.name;
  // A name already present is replaced, built-in classes included, until ResetForTests.
  state().classes[name] = std::move(cls);
}

bool AndroidBridge::HasClass(const std::string& name) { return state().classes.count(name) > 0; }

std::shared_ptr<JavaObject> AndroidBridge::New(const std::string& class_name, const JavaArgs& args) {
  const JavaClass& cls = Find(class_name);
  if (!cls.construct) throw AndroidBridgeError("Android class " + class_name + " cannot be constructed");
  auto o = std::make_shared<JavaObject>(class_name);
  // The object is already in its shared_ptr here, so a constructor function may use
  // shared_from_this. If it throws, the object is discarded.
  cls.construct(*o, args);
  return o;
}

JavaValue AndroidBridge::CallStatic(const std::string& class_name, const std::string& method, const JavaArgs& args) {
  const JavaClass& cls = Find(class_name);
  auto it = cls.static_methods.find(method);
  if (it == cls.static_methods.end())
    throw AndroidBridgeError("Android class " + class_name + " has no static method " + method);
  return it->second(args);
}

JavaValue AndroidBridge::GetStatic(const std::string& class_name, const std::string& field) {
  const JavaClass& cls = Find(class_name);
  auto it = cls.static_fields.find(field);
  if (it == cls.static_fields.end())
    throw AndroidBridgeError("Android class " + class_name + " has no static field " + field);
  return it->second;
}

std::shared_ptr<JavaObject> AndroidBridge::CurrentActivity() {
  auto& s = state();
  // Callers share one activity, so fields set on it are seen by the next caller.
  if (!s.activity) s.activity = New("android.app.Activity");
  return s.activity;
}

// Replaces the whole command; an empty one makes later installs throw.
void AndroidBridge::SetInstaller(std::vector<std::string> command) { state().installer = std::move(command); }
const std::vector<InstallRecord>& AndroidBridge::Installs() { return state().installs; }

void AndroidBridge::ResetForTests() {
  auto& s = state();
  s.classes.clear();
  s.installer.clear();
  s.installs.clear();
  // Has to follow the clearing, which removes the built-in classes as well.
  RegisterDefaults(s);
}

std::string AsString(const JavaValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  throw AndroidBridgeError("Android value is not a string");
}

int AsInt(const JavaValue& v) {
  if (auto* i = std::get_if<int>(&v)) return *i;
  // Accepts a 64-bit value too, narrowed to int, so the number has to fit.
  if (auto* l = std::get_if<std::int64_t>(&v)) return static_cast<int>(*l);
  throw AndroidBridgeError("Android value is not an int");
}

std::shared_ptr<JavaObject> AsObject(const JavaValue& v) {
  // A null pointer counts as no object, so callers can use the result without testing it.
  if (auto* o = std::get_if<std::shared_ptr<JavaObject>>(&v); o && *o) return *o;
  throw AndroidBridgeError("Android value is not an object");
}

}  // namespace kt::android
