/*
 * Downloads single files and the application package from a loopback store and checks what lands
 * on disk. Both operations report failures as text in `error`. They differ in how they are driven:
 * a file operation moves on Update, where true means still running, while the package moves on
 * IsDone. In both cases the web layer has to run between calls, which DriveUntilFalse takes care
 * of. A failed download must leave no new file, no temporary and an old copy untouched.
 */
#include "content/kt_download_operation.h"

#include <gtest/gtest.h>

#include "content/md5_helper.h"
#include "content_test_support.h"
#include "platform/engine/game_object.h"
#include "platform/engine/log.h"

namespace AssetManager {
namespace {

using namespace std::chrono_literals;
using Kelto::Common::HashMD5::KTApplicationInfo;
using kt::test::ContentStore;
using kt::test::DriveUntilFalse;

// The web settings are shared by the whole process; they are shortened here so that stalling and
// failing cases end in seconds, and restored afterwards.
class DownloadOperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = kt::Web::Settings();
    kt::WebSettings s;
    s.low_speed_time = 1s;  // stalls end quickly
    s.retry_base_delay = 10ms;  // and retries come soon
    kt::Web::SetSettings(s);
  }
  void TearDown() override { kt::Web::SetSettings(saved_); }
  kt::WebSettings saved_;
};

// A slash goes between neighbouring parts without looking at them: "a/" and "b" give "a//b", and
// an empty first part still gives a leading slash. Callers who want a single slash must pass parts
// that do not end in one.
TEST(GetPathTest, JoinsWithOneSlashAndNothingElse) {
  EXPECT_EQ(KTBaseDownloadOperation::GetPath(std::string("a/"), std::string("b")), "a//b");
  EXPECT_EQ(KTBaseDownloadOperation::GetPath("only"), "only");
  EXPECT_EQ(KTBaseDownloadOperation::GetPath("http://h/x", "coredatas", "system.json"), "http://h/x/coredatas/system.json");
  EXPECT_EQ(KTBaseDownloadOperation::GetPath("", "b"), "/b");
  EXPECT_EQ(KTBaseDownloadOperation::GetPath(), "");
}

// Text, bytes and file must give the same sum for "abc". A missing file gives an empty string,
// which equals no real sum.
TEST(MD5HelperTest, TextBytesAndFiles) {
  EXPECT_EQ(MD5Helper::CreateMD5FromJson("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // ASCII form: the two-byte letter becomes one '?'
  EXPECT_EQ(MD5Helper::CreateMD5FromJson("caf\xc3\xa9"), MD5Helper::CreateMD5FromJson("caf?"));
  std::vector<std::uint8_t> bytes{'a', 'b', 'c'};
  EXPECT_EQ(MD5Helper::CreateMD5FromByte(bytes), "900150983cd24fb0d6963f7d28e17f72");
  kt::test::TempDir dir;
  EXPECT_EQ(MD5Helper::CreateMD5FromFile((dir / "missing").string()), "");
  kt::Files::WriteAllText(dir / "f", "abc");
  EXPECT_EQ(MD5Helper::CreateMD5FromFile((dir / "f").string()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(DownloadOperationTest, FileWithMatchingMd5IsWrittenAndTheOperationFinishesOnce) {
  ContentStore store;
  std::string content(2'500'000, 'z');
  content[1234] = 'q';
  auto md5 = store.Put("data.bin", content);
  store.server.Start();
  kt::Files::CreateDirectories(store.resources());

  // The request goes out without any Update: the hit below is counted while only the web layer is
  // pumped.
  KTFileDownloadOperation op(store.CoredatasUrl(), store.ResourcesPath(), "data.bin", md5);
  EXPECT_EQ(op.Progress(), 0.0f);
  // IsDone never advances the file operation.
  EXPECT_TRUE(kt::Web::PumpUntil([&] { return store.server.Hits("/v1.0/Android/coredatas/data.bin") > 0; }, 10s));
  EXPECT_FALSE(op.IsDone());
  int running = DriveUntilFalse([&] { return op.Update(); });
  EXPECT_GE(running, 1);
  EXPECT_TRUE(op.IsDone());
  // Calls after the end change nothing: Update and MoveNext keep answering false.
  EXPECT_FALSE(op.Update());
  EXPECT_TRUE(op.MoveNext() == false);
  EXPECT_EQ(op.error, "");
  EXPECT_EQ(op.Progress(), 1.0f);
  // Compared inside EXPECT_TRUE, so that a failure does not print 2.5 MB.
  EXPECT_TRUE(store.Local("data.bin") == content);
  EXPECT_EQ(store.HiddenLocalFiles(), 0u);
}

// Each case starts with an old copy, which must survive: it may be replaced only once the new sum
// has matched. Progress still reaches 1 on failure, so it tells that the operation ended, not that
// it worked; `error` tells that. A mismatch names both sums, while transport failures share one
// short text.
TEST_F(DownloadOperationTest, FailedFilesLeaveTheOldCopyAndSayWhy) {
  ContentStore store;
  auto md5 = store.Put("a.txt", "new content");
  std::string upper = md5;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  store.server.Fail("/v1.0/Android/coredatas/broken.txt", 500);
  store.server.CutShort("/v1.0/Android/coredatas/cut.txt", std::string(50000, 'c'), 1000);
  store.server.Stall("/v1.0/Android/coredatas/stall.txt");
  store.server.Start();

  struct Case {
    std::string name, hash, error;
  } cases[] = {
      {"a.txt", "0123456789abcdef0123456789abcdef",
       "Download a.txt not same file\nDownload MD5: " + md5 + "\nManifest MD5: 0123456789abcdef0123456789abcdef\n"},
      // the computed sum is lowercase, so an uppercase manifest sum never matches
      {"a.txt", upper, "Download a.txt not same file\nDownload MD5: " + md5 + "\nManifest MD5: " + upper + "\n"},
      {"broken.txt", md5, "Download broken.txt fail"},
      {"cut.txt", md5, "Download cut.txt fail"},
      {"stall.txt", md5, "Download stall.txt fail"},
      {"missing.txt", md5, "Download missing.txt fail"},
  };
  for (auto& c : cases) {
    store.PutLocal(c.name, "old copy");
    KTFileDownloadOperation op(store.CoredatasUrl(), store.ResourcesPath(), c.name, c.hash);
    ASSERT_GE(DriveUntilFalse([&] { return op.Update(); }), 0) << c.name;
    EXPECT_EQ(op.error, c.error) << c.name;
    EXPECT_EQ(op.Progress(), 1.0f);
    EXPECT_EQ(store.Local(c.name), "old copy") << c.name;
    EXPECT_EQ(store.HiddenLocalFiles(), 0u) << c.name;
  }
}

TEST_F(DownloadOperationTest, ManyFilesAtOnceAreEachVerifiedAndWritten) {
  // Enough bytes per frame that the chunks are hashed and written by workers.
  ContentStore store;
  std::vector<std::pair<std::string, std::string>> files;
  // Sizes run from 1,000 to 1,444,000 bytes. The fill letter repeats after 26 files, so the middle
  // byte holds the index: f0 and f26 are both filled with 'a'.
  for (int i = 0; i < 40; ++i) {
    std::string content(static_cast<size_t>(1000 + i * 37'000), static_cast<char>('a' + i % 26));
    content[content.size() / 2] = static_cast<char>(i);
    files.push_back({"f" + std::to_string(i) + ".bin", content});
  }
  std::vector<std::string> sums;
  for (auto& [name, content] : files) sums.push_back(store.Put(name, content));
  // The stored file stays as it is; a wrong expected sum has the same effect as damage.
  sums[7] = "00000000000000000000000000000000";  // one of them is damaged on the server
  store.server.Start();
  kt::Files::CreateDirectories(store.resources());

  std::vector<std::unique_ptr<KTFileDownloadOperation>> ops;
  for (size_t i = 0; i < files.size(); ++i)
    ops.push_back(std::make_unique<KTFileDownloadOperation>(store.CoredatasUrl(), store.ResourcesPath(), files[i].first, sums[i]));
  ASSERT_GE(DriveUntilFalse([&] {
    bool any = false;
    // |= calls Update on each operation in every round; with `any || ...` the first one still
    // running would keep the later ones from advancing.
    for (auto& op : ops) any |= op->Update();
    return any;
  }), 0);
  for (size_t i = 0; i < files.size(); ++i) {
    if (i == 7) {
      EXPECT_EQ(ops[i]->error.rfind("Download f7.bin not same file\n", 0), 0u) << ops[i]->error;
      EXPECT_FALSE(store.HasLocal("f7.bin"));
      continue;
    }
    EXPECT_EQ(ops[i]->error, "") << files[i].first;
    EXPECT_TRUE(store.Local(files[i].first) == files[i].second) << files[i].first;
  }
  EXPECT_EQ(store.HiddenLocalFiles(), 0u);
}

// The address comes from a server that really listened and has since been destroyed, so the
// connection is refused. The error is the same short text as for an HTTP failure.
TEST_F(DownloadOperationTest, ConnectionRefusedIsAFailedDownload) {
  kt::test::TempDir dir;
  std::string url;
  {
    kt::test::HttpServer gone;
    gone.Start();
    url = gone.Url();
  }  // nobody listens there any more
  KTFileDownloadOperation op(url, dir.path().string(), "x.txt", "d41d8cd98f00b204e9800998ecf8427e");
  ASSERT_GE(DriveUntilFalse([&] { return op.Update(); }), 0);
  EXPECT_EQ(op.error, "Download x.txt fail");
  EXPECT_FALSE(kt::Files::Exists(dir / "x.txt"));
}

// The file operation does not make its folder, so callers must; the error carries the path and the
// system's reason.
TEST_F(DownloadOperationTest, MissingDestinationFolderIsReportedNotCreated) {
  ContentStore store;
  auto md5 = store.Put("a.txt", "content");
  store.server.Start();
  auto folder = store.device / "not-there";
  KTFileDownloadOperation op(store.CoredatasUrl(), folder.string(), "a.txt", md5);
  ASSERT_GE(DriveUntilFalse([&] { return op.Update(); }), 0);
  EXPECT_NE(op.error.find(folder.string()), std::string::npos) << op.error;
  EXPECT_NE(op.error.find("No such file or directory"), std::string::npos) << op.error;
  EXPECT_FALSE(kt::Files::DirectoryExists(folder));
}

// An empty body brings no bytes to write, yet the file must still appear.
TEST_F(DownloadOperationTest, EmptyFileIsWritten) {
  ContentStore store;
  auto md5 = store.Put("empty.txt", "");
  store.server.Start();
  kt::Files::CreateDirectories(store.resources());
  KTFileDownloadOperation op(store.CoredatasUrl(), store.ResourcesPath(), "empty.txt", md5);
  ASSERT_GE(DriveUntilFalse([&] { return op.Update(); }), 0);
  EXPECT_EQ(op.error, "");
  EXPECT_TRUE(store.HasLocal("empty.txt"));
}

// The refusal comes from the name alone, and still takes one step: Update answers true once and
// then false, so the drive returns exactly 1, and the package answers one false from IsDone before
// true. Owners therefore handle a refused name like any other failure, by reading `error` after
// the end.
TEST_F(DownloadOperationTest, NamesThatLeaveTheFolderAreRefusedWithoutARequest) {
  ContentStore store;
  store.server.Start();
  kt::Files::CreateDirectories(store.resources());
  // The last name has an embedded zero; the explicit length 3 keeps the string from ending at "a".
  for (std::string name : std::vector<std::string>{"", ".", "..", "../escape.txt", "/tmp/abs.txt", "sub/x.txt", "..\\x.txt", std::string("a\0b", 3)}) {
    KTFileDownloadOperation op(store.CoredatasUrl(), store.ResourcesPath(), name, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(DriveUntilFalse([&] { return op.Update(); }), 1) << name;
    EXPECT_NE(op.error, "") << name;
    EXPECT_NE(op.error.find("plain file name"), std::string::npos) << op.error;

    KTApplicationInfo app;
    app.Name = name;
    app.URL = store.server.Url() + "/app.apk";
    KTAppDownloadOperation app_op(app, store.ResourcesPath());
    EXPECT_FALSE(app_op.IsDone()) << name;  // finishes on this call
    EXPECT_TRUE(app_op.IsDone());
    EXPECT_NE(app_op.error.find("plain file name"), std::string::npos) << app_op.error;
  }
  EXPECT_EQ(store.server.TotalHits(), 0);
  EXPECT_FALSE(kt::Files::Exists(store.device / "resources" / "escape.txt"));
}

class AppDownloadTest : public DownloadOperationTest {};

// Unlike a file operation, the package creates its folder: neither "deeper" nor its parent exists
// yet. Its URL is logged once, at Error level, during construction.
TEST_F(AppDownloadTest, PackageDownloadsWithItsUserAgentIntoANewFolder) {
  ContentStore store;
  std::string package(3'000'000, 'p');
  auto md5 = store.Put("game.apk", package);
  store.server.Start();

  KTApplicationInfo app;
  app.Name = "game.apk";
  app.CheckSum = md5;
  app.Version = "1.5.0";
  app.Size = 3'000'000;
  app.URL = store.CoredatasUrl() + "/game.apk";
  auto folder = store.resources() / "deeper";
  kt::LogCapture log;
  KTAppDownloadOperation op(app, folder.string());
  EXPECT_TRUE(log.Contains(app.URL));
  EXPECT_EQ(log.Lines(kt::LogLevel::Error), std::vector<std::string>{app.URL});
  EXPECT_EQ(op.appVersion, "1.5.0");
  EXPECT_EQ(op.appSize, 3'000'000);

  std::vector<std::string> notes;
  bool done = false;
  bool previous_done_call = false;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // IsDone advances the package; it answers false on the call that completes.
  while (!done && std::chrono::steady_clock::now() < deadline) {
    kt::FrameHooks::RunPolls();
    // Taken before IsDone: if the transfer is already over and IsDone still answers false, this is
    // the completing call.
    bool transfer_finished = !kt::Web::InFlight();
    done = op.IsDone();
    if (!done) notes.push_back(op.noti);
    if (transfer_finished && !done) previous_done_call = true;
    kt::Web::Wait(5ms);
  }
  ASSERT_TRUE(done);
  EXPECT_TRUE(previous_done_call) << "IsDone was true on the call at which the transfer completed";
  EXPECT_EQ(notes.front(), "Download game.apk");
  EXPECT_EQ(op.noti, "Save game.apk to disk");
  EXPECT_EQ(op.error, "");
  EXPECT_EQ(op.Progress(), 1.0f);
  EXPECT_TRUE(kt::Files::ReadAllText(folder / "game.apk") == package);
  auto headers = store.server.LastHeaders("/v1.0/Android/coredatas/game.apk");
  EXPECT_EQ(headers.find("User-Agent")->second, KTAppDownloadOperation::kUserAgent);
}

// The MD5 of the copy on the device matches CheckSum, so the constructor finishes at once: nothing
// is logged, no note is set and no request is sent.
TEST_F(AppDownloadTest, GoodCopyOnTheDeviceFinishesAtConstruction) {
  ContentStore store;
  store.server.Start();
  store.PutLocal("game.apk", "package bytes");
  KTApplicationInfo app;
  app.Name = "game.apk";
  app.CheckSum = kt::crypto::Md5Hex(std::string("package bytes"));
  app.URL = store.server.Url() + "/game.apk";
  kt::LogCapture log;
  KTAppDownloadOperation op(app, store.ResourcesPath());
  EXPECT_TRUE(op.IsAppDownloaded());
  EXPECT_EQ(op.Progress(), 1.0f);
  EXPECT_TRUE(op.IsDone());
  EXPECT_EQ(op.noti, "");
  EXPECT_EQ(op.error, "");
  EXPECT_TRUE(log.Lines().empty());
  // The condition is never true, so this just pumps for 50 ms and gives a stray request time to
  // reach the server.
  kt::Web::PumpUntil([] { return false; }, 50ms);
  EXPECT_EQ(store.server.TotalHits(), 0);
}

// The first download completes but has another sum than CheckSum; the second fails with status
// 500, so its error mentions no sums.
TEST_F(AppDownloadTest, MismatchAndFailureWriteNothing) {
  ContentStore store;
  store.Put("game.apk", "the real package");
  store.server.Fail("/broken.apk", 500);
  store.server.Start();
  struct Case {
    std::string url, error;
  } cases[] = {
      {store.CoredatasUrl() + "/game.apk", "Download game.apk not same file\nDownload MD5: " +
                                               kt::crypto::Md5Hex(std::string("the real package")) +
                                               "\nManifest MD5: ffffffffffffffffffffffffffffffff\n"},
      {store.server.Url() + "/broken.apk", "Download game.apk fail"},
  };
  for (auto& c : cases) {
    KTApplicationInfo app;
    app.Name = "game.apk";
    app.CheckSum = "ffffffffffffffffffffffffffffffff";
    app.URL = c.url;
    kt::LogCapture log;
    KTAppDownloadOperation op(app, store.ResourcesPath());
    // Negated because the driver stops at false, while IsDone answers true at the end.
    ASSERT_GE(DriveUntilFalse([&] { return !op.IsDone(); }), 0);
    EXPECT_EQ(op.error, c.error);
    EXPECT_FALSE(store.HasLocal("game.apk")) << c.url;
    EXPECT_EQ(store.HiddenLocalFiles(), 0u);
  }
}

// A routine can wait on an operation like on any stepwise task.
struct Waiter : kt::Component {
  // Not owned; it must outlive the routine.
  KTFileDownloadOperation* op = nullptr;
  bool resumed = false;
  // Recorded at the moment of resumption, so a later end of the operation cannot hide an early
  // wake-up.
  bool done_when_resumed = false;
  kt::Routine Run() {
    co_await *op;
    resumed = true;
    done_when_resumed = op->IsDone();
  }
};

class DownloadRoutineTest : public kt::test::EngineTest {};

TEST_F(DownloadRoutineTest, RoutineResumesOnceTheOperationIsDone) {
  ContentStore store;
  auto md5 = store.Put("a.txt", "routine content");
  store.server.Start();
  kt::Files::CreateDirectories(store.resources());
  // The file operation's IsDone does not advance it; its owner updates it.
  KTFileDownloadOperation op(store.CoredatasUrl(), store.ResourcesPath(), "a.txt", md5);
  auto* w = kt::GameObject::Create("waiter")->AddComponent<Waiter>();
  w->op = &op;
  w->StartRoutine(w->Run());
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Each round advances the operation, then a frame, in which the waiting routine can resume. The
  // loop ends on `resumed`, not on IsDone, as resuming is what is tested; the deadline bounds it
  // if the routine never wakes.
  while (!w->resumed && std::chrono::steady_clock::now() < deadline) {
    op.Update();
    Step();
    kt::Web::Wait(5ms);
  }
  EXPECT_TRUE(w->resumed);
  EXPECT_TRUE(w->done_when_resumed);
  EXPECT_EQ(store.Local("a.txt"), "routine content");
}

}  // namespace
}  // namespace AssetManager
