// The code library loader and the script manager with a real module built by
// this tree, loaded through the shared library ktshell.
#include <gtest/gtest.h>

#include "codehost/code_lib_loader.h"
#include "codehost/scripts_manager.h"
#include "codehost_e2e/module_fixture.h"
#include "platform/engine/transform.h"

namespace {

using kt::LogEntry;
using kt::LogLevel;

using CodeLibLoaderE2E = kt::test::ModuleTest;

// Both other ".dll.file" files are offered before the main module is loaded. CodeLib.dll lacks
// that ending and leaves no line in the exact log below.
TEST_F(CodeLibLoaderE2E, LoadsTheMainModuleAfterOfferingTheOthers) {
  Install(KT_BRIDGE_MODULE);
  kt::Files::WriteAllText(folder_ + "Assembly-Core.dll.file", "metadata");
  kt::Files::WriteAllText(folder_ + "Tween.dll.file", "metadata");
  kt::Files::WriteAllText(folder_ + "CodeLib.dll", "not offered");
  CodeLibLoader loader;
  loader.LoadHotUpdateAssemblies();
  ASSERT_TRUE(loader.ProjectLoaded());
  // The full name is put together from the two strings the module passes to KT_GAME_MODULE.
  EXPECT_EQ(loader.HotfixAssembly()->FullName(), "Bridge.Tests, Version=2.1.0");
  // Types are found by the name given to KT_CLASS, not by the C++ name bridge::Recorder.
  EXPECT_NE(loader.HotfixAssembly()->GetType("Bridge.Recorder"), nullptr);
  EXPECT_EQ(log_.entries(),
            (std::vector<LogEntry>{
                {LogLevel::Info, "[HotUpdate] Loaded AOT metadata for Assembly-Core.dll.file: OK"},
                {LogLevel::Info, "[HotUpdate] Loaded AOT metadata for Tween.dll.file: OK"},
                {LogLevel::Info, "[HotUpdate] Loaded CodeLib.dll.file (native host, downloaded module)"},
                {LogLevel::Info,
                 "[HotUpdate] HotUpdate assemblies loaded successfully. Main assembly: Bridge.Tests, Version=2.1.0"},
            }));
}

TEST_F(CodeLibLoaderE2E, RefusesARealModuleWhoseManifestEntryDiffers) {
  Install(KT_BRIDGE_MODULE);
  // Replaces the correct manifest that Install() wrote. The module itself stays intact, so the
  // digest is the one reason left for the refusal.
  kt::Files::WriteAllText(folder_ + "system.json",
                          R"({"Infos":[{"Name":"CodeLib.dll.file","Version":"00000000000000000000000000000000"}]})");
  ScriptsManager::Instance()->Init();
  // A refused load is reported through the log and the state: Init() returns, and the manager
  // stays unloaded with a null assembly.
  EXPECT_FALSE(ScriptsManager::Instance()->ProjectLoaded());
  EXPECT_EQ(ScriptsManager::Instance()->HotfixAssembly(), nullptr);
  ASSERT_EQ(log_.Lines(LogLevel::Error).size(), 1u);
  EXPECT_TRUE(log_.Lines(LogLevel::Error)[0].starts_with("[HotUpdate] Failed to load HotUpdate DLL " + folder_ +
                                                         "CodeLib.dll.file: CodeLibVerificationError: "));
}

// ForceClear() drops the loaded assembly but not the file, so Init() can load the same module
// again. The new assembly must differ from the first.
TEST_F(CodeLibLoaderE2E, ScriptsManagerLoadsAgainAfterForceClear) {
  LoadBridge();
  auto first = ScriptsManager::Instance()->HotfixAssembly();
  ScriptsManager::Instance()->ForceClear();
  EXPECT_FALSE(ScriptsManager::Instance()->ProjectLoaded());
  EXPECT_EQ(ScriptsManager::Instance()->HotfixAssembly(), nullptr);
  ScriptsManager::Instance()->Init();
  EXPECT_TRUE(ScriptsManager::Instance()->ProjectLoaded());
  EXPECT_NE(ScriptsManager::Instance()->HotfixAssembly(), first);  // a second, separate copy
}

// Ping has two overloads, one without parameters and one taking kt::Value. A null type list finds
// a method by name alone despite the overloads, a list with kt::Value matches the second, and two
// strings match neither.
TEST_F(CodeLibLoaderE2E, MakeMethodFindsPublicAndNonPublicMethodsByTypes) {
  LoadBridge();
  const kt::CodeType* recorder = ScriptsManager::Instance()->HotfixAssembly()->GetType("Bridge.Recorder");
  EXPECT_NE(ScriptsManager::MakeMethod(recorder, "Ping", nullptr), nullptr);
  EXPECT_NE(ScriptsManager::MakeMethod(recorder, "Ping", {&typeid(kt::Value)}), nullptr);
  EXPECT_EQ(ScriptsManager::MakeMethod(recorder, "Ping", {&typeid(std::string), &typeid(std::string)}), nullptr);
  // InitTrans is declared with kt::Transform*, so a lookup with the more specific RectTransform
  // must match it as well.
  EXPECT_NE(ScriptsManager::MakeMethod(recorder, "InitTrans", {&typeid(kt::RectTransform)}), nullptr);
}

}  // namespace
