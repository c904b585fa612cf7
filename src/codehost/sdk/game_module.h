// The game-module SDK: the one header a studio includes to write a downloaded
// code module for the shell.
//
// A module is a shared library built with the CMake function
// kt_add_game_module(<target> <sources>...) (find_package(ktshell) provides it),
// which links it against ktshell and names it "CodeLib.dll.file". It shares the
// shell's engine and singletons, so it may use every shell header.
//
// Declare the module once, and each class the shell may name, at file scope
// (outside any namespace):
//
//   #include "codehost/sdk/game_module.h"
//
//   namespace Orvik {
//   class GameEntry {
//    public:
//     void InitTrans(kt::Transform* node);
//     void Awake();
//     void OnNotification(const std::string& event, kt::Value target, const kt::ValueArray& data);
//     static std::string Version();
//    private:
//     KT_REGISTRATION_ACCESS  // lets the registration name private methods
//     void Secret();
//   };
//   }  // namespace Orvik
//
//   KT_GAME_MODULE("Orvik.Example", "1.0.0");
//
//   KT_CLASS(Orvik::GameEntry, "Orvik.GameEntry") {
//     c.Method("InitTrans", &Orvik::GameEntry::InitTrans)
//      .Method("Awake", &Orvik::GameEntry::Awake)
//      .Method("OnNotification", &Orvik::GameEntry::OnNotification)
//      .StaticMethod("Version", &Orvik::GameEntry::Version)
//      .NonPublicMethod("Secret", &Orvik::GameEntry::Secret);
//   }
//
// Rules the shell applies (platform/codemodule/code_module.h has the details):
//  - classes are found by the exact full name given to KT_CLASS; instances are
//    made with the public parameterless constructor (a class without one can be
//    registered but not instantiated), one per bridged scene object;
//  - methods are found by name and argument types: a parameter accepts its own
//    type or a derived one (a RectTransform where kt::Transform* is declared),
//    and a null argument counts as the general object type: it fits a kt::Value
//    parameter only, never a pointer, text or array one (declare kt::Value
//    where a caller may pass null, as OnNotification's target);
//    the supported parameter and result types are listed in
//    platform/codemodule/class_builder.h;
//  - an overloaded name is registered once per overload with its signature:
//    c.Method<void(int)>("Go", &T::Go);
//  - exceptions thrown by a method reach the shell code that called it (the
//    frame loop logs those of lifecycle calls and goes on).
#pragma once

#include <string>

#include "platform/codemodule/class_builder.h"
#include "platform/codemodule/code_module.h"
#include "platform/codemodule/code_runtime.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"
#include "platform/engine/transform.h"
#include "platform/engine/value.h"
#pragma GCC visibility push(default)

#define KT_SDK_CONCAT_INNER(a, b) a##b
#define KT_SDK_CONCAT(a, b) KT_SDK_CONCAT_INNER(a, b)

// Names the module (identity "name, Version=version"); once per module.
#define KT_GAME_MODULE(module_name, module_version)                                                       \
  extern "C" [[gnu::visibility("default")]] const ::kt::CodeModule* kt_code_module_entry(int host_abi,    \
                                                                                           int* module_abi) { \
    if (module_abi) *module_abi = ::kt::kCodeModuleAbi;                                                    \
    if (host_abi != ::kt::kCodeModuleAbi) return nullptr;                                                  \
    ::kt::sdk::ThisModule().SetIdentity(module_name, module_version);                                      \
    return &::kt::sdk::ThisModule();                                                                       \
  }                                                                                                        \
  static_assert(true, "")

// Registers `Type` under `full_name`; the braces that follow are the body, with
// `c` the kt::sdk::ClassBuilder<Type>.
#define KT_CLASS(Type, full_name)                                                                       \
  template <>                                                                                           \
  struct kt::sdk::ClassDescriber<Type> {                                                                \
    static void Describe(::kt::sdk::ClassBuilder<Type>& c);                                             \
  };                                                                                                    \
  [[maybe_unused]] static const ::kt::sdk::ClassRegistrar<Type> KT_SDK_CONCAT(kt_class_registrar_,     \
                                                                              __COUNTER__){full_name}; \
  void kt::sdk::ClassDescriber<Type>::Describe([[maybe_unused]] ::kt::sdk::ClassBuilder<Type>& c)

// Inside a class body: lets its KT_CLASS registration take private members.
#define KT_REGISTRATION_ACCESS \
  template <typename>          \
  friend struct ::kt::sdk::ClassDescriber;
#pragma GCC visibility pop
