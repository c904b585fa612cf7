#include "platform/android/android_bridge.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/engine_fixture.h"

namespace kt::android {
namespace {

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override { AndroidBridge::ResetForTests(); }
  void TearDown() override { AndroidBridge::ResetForTests(); }
};

TEST_F(Bridge, PackageInstallerIntentHandsThePackageOver) {
  auto action = AsString(AndroidBridge::GetStatic("android.content.Intent", "ACTION_VIEW"));
  int flag = AsInt(AndroidBridge::GetStatic("android.content.Intent", "FLAG_ACTIVITY_NEW_TASK"));
  auto intent = AndroidBridge::New("android.content.Intent", {action});
  auto file = AndroidBridge::New("java.io.File", {std::string("/data/app.apk")});
  auto uri = AndroidBridge::CallStatic("android.net.Uri", "fromFile", {file});
  intent->Call("setDataAndType", {uri, std::string(kPackageArchiveType)});
  intent->Call("addFlags", {flag});
  AndroidBridge::CurrentActivity()->Call("startActivity", {intent});
  ASSERT_EQ(AndroidBridge::Installs().size(), 1u);
  EXPECT_EQ(AndroidBridge::Installs()[0].path, "/data/app.apk");
  EXPECT_EQ(AndroidBridge::Installs()[0].via, "intent");
}

TEST_F(Bridge, UnregisteredClassesAndMethodsFailLoudly) {
  EXPECT_THROW(AndroidBridge::CallStatic("com.nobody.Missing", "InstallApp", {std::string("x")}), AndroidBridgeError);
  EXPECT_THROW(AndroidBridge::CallStatic(kInstallerPluginClass, "Nope"), AndroidBridgeError);
  EXPECT_THROW(AndroidBridge::GetStatic("android.content.Intent", "NOPE"), AndroidBridgeError);
}

TEST_F(Bridge, InstallerProgramGetsThePathAsOneArgument) {
  test::TempDir dir;
  auto out = (dir / "got").string();
  // The path contains shell metacharacters: they must arrive verbatim.
  std::string path = (dir / "a b;$(touch pwned).apk").string();
  AndroidBridge::SetInstaller({"/bin/sh", "-c", "printf '%s' \"$1\" > " + out, "installer"});
  AndroidBridge::CallStatic(kInstallerPluginClass, "InstallApp", {path});
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, path);
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  AndroidBridge::SetInstaller({"/bin/false"});
  EXPECT_THROW(AndroidBridge::CallStatic(kInstallerPluginClass, "InstallApp", {path}), AndroidBridgeError);
}

}  // namespace
}  // namespace kt::android
