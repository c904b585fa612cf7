// The Android bridge: create Android-side objects by class name, call static and
// instance methods, read static fields, reach the current activity.
//
// On this machine the Android side is a registry of classes of ours. The
// defaults model what the shell uses: "android.content.Intent" (ACTION_VIEW,
// FLAG_ACTIVITY_NEW_TASK, setDataAndType, addFlags, setClassName),
// "java.io.File", "android.net.Uri" (fromFile), the current activity's
// "startActivity" (a package-installer intent hands its package to the
// installer), and the installer plug-in class kInstallerPluginClass with its
// static "InstallApp"(path). The installer is a configurable program run with the
// package path as its one extra argument, never through a shell; the hand-over
// succeeds once it runs (its end is reaped and logged by the frame loop, see
// child_processes.h), and fails with AndroidBridgeError when no installer is set
// or it cannot be started. A class, method or field that is not registered fails
// loudly with AndroidBridgeError.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>
#pragma GCC visibility push(default)

namespace kt::android {

struct AndroidBridgeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class JavaObject;
using JavaValue = std::variant<std::monostate, bool, int, std::int64_t, double, std::string, std::shared_ptr<JavaObject>>;
using JavaArgs = std::vector<JavaValue>;

// The installer plug-in's main activity class.
inline constexpr const char* kInstallerPluginClass = "com.kt.installer.InstallerActivity";
inline constexpr const char* kPackageArchiveType = "application/vnd.android.package-archive";

class JavaObject : public std::enable_shared_from_this<JavaObject> {
 public:
  explicit JavaObject(std::string class_name) : class_name_(std::move(class_name)) {}
  virtual ~JavaObject() = default;
  const std::string& className() const { return class_name_; }
  // Calls an instance method of the object's class.
  JavaValue Call(const std::string& method, const JavaArgs& args = {});
  // Object state, for the registered classes' methods.
  std::map<std::string, JavaValue> fields;

 private:
  std::string class_name_;
};

struct JavaClass {
  std::string name;
  std::map<std::string, JavaValue> static_fields;
  std::map<std::string, std::function<JavaValue(const JavaArgs&)>> static_methods;
  std::map<std::string, std::function<JavaValue(JavaObject&, const JavaArgs&)>> methods;
  // Fills a new object from the constructor's arguments; empty: not constructible.
  std::function<void(JavaObject&, const JavaArgs&)> construct;
};

struct InstallRecord {
  std::string path;
  std::string via;  // "plugin" or "intent"
};

class AndroidBridge {
 public:
  static void RegisterClass(JavaClass cls);
  static bool HasClass(const std::string& name);
  static std::shared_ptr<JavaObject> New(const std::string& class_name, const JavaArgs& args = {});
  static JavaValue CallStatic(const std::string& class_name, const std::string& method, const JavaArgs& args = {});
  static JavaValue GetStatic(const std::string& class_name, const std::string& field);
  static std::shared_ptr<JavaObject> CurrentActivity();

  // The installer program (argv[0] and fixed arguments); the package path is appended.
  static void SetInstaller(std::vector<std::string> command);
  // Packages handed over so far (the installer started), in order.
  static const std::vector<InstallRecord>& Installs();
  // Restores the default classes, clears the installer and the record.
  static void ResetForTests();
};

// Typed reads of a JavaValue; a wrong type raises AndroidBridgeError.
std::string AsString(const JavaValue& v);
int AsInt(const JavaValue& v);
std::shared_ptr<JavaObject> AsObject(const JavaValue& v);

}  // namespace kt::android
#pragma GCC visibility pop
