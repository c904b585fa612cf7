// Installs a built game module into a fresh persistent data folder the way the
// content update leaves it: "CodeLib.dll.file" in resources/files with a
// "system.json" that lists its MD5. Modules are built by this test tree
// (KT_BRIDGE_MODULE, KT_EXAMPLE_MODULE).
#pragma once

#include <string>
#include <vector>

#include "codehost/scripts_manager.h"
#include "platform/engine/application.h"
#include "platform/engine/log.h"
#include "platform/io/crypto.h"
#include "platform/io/files.h"
#include "support/engine_fixture.h"

namespace kt::test {

class ModuleTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Application::SetPersistentDataPath(data_.path());
    folder_ = data_.path().string() + "/resources/files/";
    Files::CreateDirectories(folder_);
  }
  // Copies the module and lists it (with its MD5) in system.json.
  void Install(const std::string& module_path, const std::string& as = "CodeLib.dll.file") {
    auto bytes = Files::ReadAllBytes(module_path);
    Files::WriteAllBytes(folder_ + as, bytes);
    Files::WriteAllText(folder_ + "system.json",
                        R"({"Infos":[{"Name":")" + as + R"(","Version":")" + crypto::Md5Hex(bytes) + R"("}]})");
  }
  // Installs the bridge module and has the script manager load it.
  void LoadBridge() {
    Install(KT_BRIDGE_MODULE);
    ScriptsManager::Instance()->Init();
    ASSERT_TRUE(ScriptsManager::Instance()->ProjectLoaded());
  }
  // The "[Bridge] ..." lines written so far, without the prefix.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& line : log_.Lines())
      if (line.starts_with("[Bridge] ")) out.push_back(line.substr(9));
    return out;
  }

  TempDir data_;
  std::string folder_;
  LogCapture log_;
};

}  // namespace kt::test
