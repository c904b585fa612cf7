#include <gtest/gtest.h>

#include "content/kt_bundle_managers.h"
#include "content_test_support.h"

namespace AssetManager {
namespace {

using namespace std::chrono_literals;
using kt::test::ContentStore;
using kt::test::DriveUntilFalse;
using KTFileInfo = Kelto::Common::HashMD5::KTFileInfo;

// Web settings are global, so they are saved and put back. The resource folder is made here
// because file downloads do not create it.
class DataManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = kt::Web::Settings();
    kt::WebSettings s;
    s.retry_base_delay = 10ms;
    kt::Web::SetSettings(s);
    kt::Files::CreateDirectories(store.resources());
  }
  void TearDown() override { kt::Web::SetSettings(saved_); }
  std::string ServerUrl() const { return store.server.Url() + "/v1.0/Android"; }

  ContentStore store;
  kt::WebSettings saved_;
};

TEST_F(DataManagerTest, EveryFileIssuesItsRequestAtStartAndTheConnectionCapsBoundWhatRuns) {
  const size_t count = 300;
  std::vector<KTFileInfo> list;
  for (size_t i = 0; i < count; ++i) {
    std::string name = "f" + std::to_string(i) + ".bin";
    list.push_back({name, store.Put(name, "content of " + name)});
  }
  list[10].Version = "00000000000000000000000000000000";  // damaged on the server
  list.push_back({"../outside.bin", list[0].Version});  // refused without a request
  store.server.Start();

  KTDataBundleManager manager(nullptr, ServerUrl(), store.ResourcesPath(), list);
  manager.Start();
  EXPECT_EQ(kt::Web::InFlight(), count) << "every request is issued in the frame Start runs";
  EXPECT_EQ(manager.OperationsHeld(), count + 1);
  float last = 0;
  ASSERT_GE(DriveUntilFalse([&] {
    manager.Update();
    EXPECT_GE(manager.Progress(), last);
    last = manager.Progress();
    return !manager.IsDone();
  }, 120s), 0);
  EXPECT_LE(store.server.MaxConcurrent(), kt::Web::Settings().max_host_connections)
      << "what transfers at once is the web layer's per-host cap";
  EXPECT_EQ(manager.Progress(), 1.0f);
  EXPECT_EQ(manager.OperationsHeld(), 0u);
  auto errors = manager.GetErrors();
  ASSERT_EQ(errors.size(), 2u);
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors[0].rfind("Download f10.bin not same file\n", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind("Refused to store \"../outside.bin\"", 0), 0u) << errors[1];
  for (size_t i = 0; i < count; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    if (i == 10)
      EXPECT_FALSE(store.HasLocal(name));
    else
      ASSERT_EQ(store.Local(name), "content of " + name);
  }
  EXPECT_EQ(kt::Web::InFlight(), 0u);
}

TEST_F(DataManagerTest, ALongListIssuesEveryRequestAtStartPastTheHandOffToTheNetwork) {
  store.server.Stall(R"(/v1.0/Android/coredatas/s\d+\.bin)");
  store.server.Start();
  std::vector<KTFileInfo> list;
  for (int i = 0; i < 1100; ++i) list.push_back({"s" + std::to_string(i) + ".bin", std::string(32, '0')});
  KTDataBundleManager manager(nullptr, ServerUrl(), store.ResourcesPath(), list);
  manager.Start();
  EXPECT_EQ(manager.OperationsHeld(), list.size()) << "every operation in the frame Start runs";
  EXPECT_EQ(kt::Web::InFlight(), list.size());
  manager.Update();
  EXPECT_FALSE(manager.IsDone());
  EXPECT_EQ(manager.Progress(), 0.0f);
}

TEST_F(DataManagerTest, AnErrorIsCollectedAndItsOperationRemovedOneFrameAfterItFinished) {
  store.Put("bad.bin", "bytes");
  std::vector<KTFileInfo> list{{"bad.bin", "0123456789abcdef0123456789abcdef"}};
  store.server.Start();
  KTDataBundleManager manager(nullptr, ServerUrl(), store.ResourcesPath(), list);
  manager.Start();
  // The frame in which the operation finishes (it releases its request):
  // progress 1, nothing collected yet.
  ASSERT_GE(DriveUntilFalse([&] {
    manager.Update();
    return kt::Web::InFlight() > 0;
  }), 0);
  EXPECT_EQ(manager.Progress(), 1.0f);
  EXPECT_TRUE(manager.GetErrors().empty());
  EXPECT_EQ(manager.OperationsHeld(), 1u);
  EXPECT_FALSE(manager.IsDone());
  manager.Update();
  ASSERT_EQ(manager.GetErrors().size(), 1u);
  EXPECT_EQ(manager.GetErrors()[0].rfind("Download bad.bin not same file\n", 0), 0u);
  EXPECT_EQ(manager.OperationsHeld(), 0u);
  EXPECT_TRUE(manager.IsDone());
}

TEST_F(DataManagerTest, AnEmptyListIsDoneWithProgressOneAtTheFirstUpdate) {
  KTDataBundleManager manager(nullptr, ServerUrl(), store.ResourcesPath(), {});
  manager.Start();
  manager.Update();
  EXPECT_TRUE(manager.IsDone());
  EXPECT_EQ(manager.Progress(), 1.0f);
}

TEST_F(DataManagerTest, ProgressCountsWhatCameOfRunningFilesAndHoldsWithoutNews) {
  // The slow file never completes, so its made-up MD5 does not matter.
  std::vector<KTFileInfo> list{{"a.bin", store.Put("a.bin", "aaaa")},
                               {"slow.bin", "0123456789abcdef0123456789abcdef"},
                               {"b.bin", store.Put("b.bin", "bbbb")}};
  // Half of its 10 bytes, then nothing (within the stall limit).
  store.server.StallAfter("/v1.0/Android/coredatas/slow.bin", "12345", 10);
  store.server.Start();

  KTDataBundleManager manager(nullptr, ServerUrl(), store.ResourcesPath(), list);
  manager.Start();
  // Two whole files and half of the third: 2.5 / 3, about 0.833.
  const float expected = (2 + 0.5f) / 3;
  // Goes on until just the slow file is held and its half is counted; either may happen first, so
  // both are waited for.
  ASSERT_GE(DriveUntilFalse([&] {
    manager.Update();
    return manager.OperationsHeld() > 1 || std::abs(manager.Progress() - expected) > 1e-4f;
  }), 0) << manager.Progress();
  // About 100 ms with nothing new from the server: progress must neither creep on nor fall back.
  for (int i = 0; i < 5; ++i) {
    kt::Web::Wait(20ms);
    kt::FrameHooks::RunPolls();
    manager.Update();
  }
  EXPECT_NEAR(manager.Progress(), expected, 1e-4f);
  EXPECT_FALSE(manager.IsDone());
  EXPECT_EQ(manager.OperationsHeld(), 1u);
  EXPECT_EQ(store.Local("a.bin"), "aaaa");
  EXPECT_EQ(store.Local("b.bin"), "bbbb");
}

}  // namespace
}  // namespace AssetManager
