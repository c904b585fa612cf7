/*
 * Checks the bridge through which game code reaches Android classes by name, and the hand-over of
 * a package to an installer program on the host. An install can come through an intent started on
 * the current activity or through a static call on the installer plugin class. The installer is a
 * child process that is reaped by the frame polls, so tests that start one run those polls until
 * no child is left. Bridge state is static, which is why the fixture resets it on both sides of
 * each test.
 */
#include "platform/android/android_bridge.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/engine/child_processes.h"
#include "platform/engine/frame_hooks.h"
#include "platform/engine/log.h"
#include "support/engine_fixture.h"

namespace kt::android {
namespace {

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    AndroidBridge::ResetForTests();
    // The program true ignores its arguments and exits with 0, so a test that does not care about
    // the installer gets a success.
    AndroidBridge::SetInstaller({"true"});
  }
  // Waits for children after the reset, so that no installer of this test is still running when
  // the next one counts processes.
  void TearDown() override {
    AndroidBridge::ResetForTests();
    WaitForChildren();
  }
  // Polls as the frame loop does (tools without one call Reap themselves).
  static bool WaitForChildren() {
    // Up to 1000 rounds of 5 ms, so at least five seconds before giving up. A child still running
    // then makes the result false.
    for (int i = 0; i < 1000 && ChildProcesses::Running() > 0; ++i) {
      FrameHooks::RunPolls();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ChildProcesses::Running() == 0;
  }
};

TEST_F(Bridge, PackageInstallerIntentHandsThePackageOver) {
  auto action = AsString(AndroidBridge::GetStatic("android.content.Intent", "ACTION_VIEW"));
  int flag = AsInt(AndroidBridge::GetStatic("android.content.Intent", "FLAG_ACTIVITY_NEW_TASK"));
  auto intent = AndroidBridge::New("android.content.Intent", {action});
  auto file = AndroidBridge::New("java.io.File", {std::string("/data/app.apk")});
  auto uri = AndroidBridge::CallStatic("android.net.Uri", "fromFile", {file});
  intent->Call("setDataAndType", {uri, std::string(kPackageArchiveType)});
  intent->Call("addFlags", {flag});
  // Starting the activity is what triggers the install. Until then the intent has merely collected
  // its action, the file's URI with the package type, and the flag.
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
  // After -c and its script, sh takes the next word as $0 and the one after as $1. "installer"
  // fills $0, so the path that the bridge appends becomes $1.
  AndroidBridge::SetInstaller({"/bin/sh", "-c", "printf '%s' \"$1\" > " + out, "installer"});
  AndroidBridge::CallStatic(kInstallerPluginClass, "InstallApp", {path});
  // The output file is complete once the shell has exited, so it is not read before that.
  ASSERT_TRUE(WaitForChildren());
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, path);
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

// The hand-over returns while the installer runs; frames go on and the child is
// reaped (no zombie) when it ends, its failure logged then.
TEST_F(Bridge, HandOverDoesNotWaitForTheInstallerAndReapsIt) {
  test::TempDir dir;
  // The script polls for this file, which lets the test decide when the installer ends. Without it
  // the loop stops after 2000 sleeps of 0.01 s, about 20 seconds.
  auto release = (dir / "release").string();
  LogCapture log;
  AndroidBridge::SetInstaller(
      {"/bin/sh", "-c", "i=0; while [ ! -e " + release + " ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done; exit 3",
       "installer"});
  AndroidBridge::CallStatic(kInstallerPluginClass, "InstallApp", {std::string("/data/slow.apk")});
  // The hand-over is recorded as soon as the program has started, before its result is known.
  EXPECT_EQ(AndroidBridge::Installs().size(), 1u);
  for (int i = 0; i < 5; ++i) FrameHooks::RunPolls();
  // Five polls have passed and the child is still counted, so polling does not block on it or drop
  // it early.
  EXPECT_EQ(ChildProcesses::Running(), 1);
  // Creates the file that the script waits for. The temporary stream closes at the end of the
  // statement.
  std::ofstream(release).put('x');
  ASSERT_TRUE(WaitForChildren());
  EXPECT_TRUE(log.Contains("Android bridge: installer /bin/sh failed for /data/slow.apk (exit code 3)"));
  int status = 0;
  // With no children left, waitpid gives -1 and ECHILD. A result of 0 would mean one still
  // running, and a positive one an unreaped zombie.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);  // nothing left to reap
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Bridge, HandOverFailsWithoutARunnableInstaller) {
  struct Case {
    std::vector<std::string> installer;
    std::string says;
  };
  const Case cases[] = {
      {{}, "no package installer is set up (the player's --installer): /data/app.apk was not installed"},
      {{"/nonexistent/installer"}, "installer /nonexistent/installer could not be started: "},
  };
  for (const Case& c : cases) {
    AndroidBridge::SetInstaller(c.installer);
    try {
      AndroidBridge::CallStatic(kInstallerPluginClass, "InstallApp", {std::string("/data/app.apk")});
      ADD_FAILURE() << "no error for " << c.says;
    } catch (const AndroidBridgeError& e) {
      // Tests for a prefix, because the second message goes on with a reason that comes from the
      // system.
      EXPECT_EQ(std::string(e.what()).rfind(c.says, 0), 0u) << e.what();
    }
  }
  // Neither failure may leave an entry: the list holds packages that were really handed over.
  EXPECT_TRUE(AndroidBridge::Installs().empty());
}

}  // namespace
}  // namespace kt::android
