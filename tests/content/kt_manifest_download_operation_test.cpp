/*
 * Runs the manifest operation against a local HTTP content store and checks the download list, the
 * error text and what is left in the resource folder. A test sets up the server side through the
 * store, puts device files in place, then drives the operation until IsDone returns true. The
 * expectations follow one path: fetch the server manifest, compare its sums with the files on the
 * device, delete what left the manifest, and store the new manifest as the local copy. That local
 * copy is the input of the next run, so tests that run twice depend on what the first run stored.
 */
#include "content/kt_manifest_download_operation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "content_test_support.h"
#include "platform/engine/log.h"

namespace AssetManager {
namespace {

using namespace std::chrono_literals;
using Kelto::Common::HashMD5::KTFileInfo;
using Kelto::Common::HashMD5::KTManifestInfo;
using kt::test::ContentStore;
using kt::test::DriveUntilFalse;

// Keeps order and repeats, so comparing the result checks the order of the list as well as its
// members.
std::vector<std::string> Names(const std::vector<KTFileInfo>& list) {
  std::vector<std::string> out;
  for (auto& f : list) out.push_back(f.Name);
  return out;
}

class ManifestOperationTest : public ::testing::Test {
 protected:
  // Runs one manifest operation against the store to its end.
  std::unique_ptr<KTManifestDownloadOperation> Run() {
    // The constructor already starts the request; polling IsDone both asks for the state and moves
    // the operation forward. EXPECT is used here because ASSERT cannot be used in a function that
    // returns a value.
    auto op = std::make_unique<KTManifestDownloadOperation>(store.CoredatasUrl(), store.ResourcesPath(), "system.json", "");
    EXPECT_GE(DriveUntilFalse([&] { return !op->IsDone(); }), 0);
    return op;
  }
  // Publishes the named files with their real sums.
  KTManifestInfo PublishFiles(const std::vector<std::pair<std::string, std::string>>& files) {
    KTManifestInfo m;
    m.Version = "7";
    m.Bundles = {"common", "ui"};
    m.AppInfo.Version = "1.4.2";
    // Put stores the content on the server side and returns its sum, which becomes the entry's
    // Version. Entries keep the order of the argument, and the order checks in the tests rely on
    // that.
    for (auto& [name, content] : files) m.Infos.push_back({name, store.Put(name, content)});
    store.Publish(m);
    return m;
  }
  std::string ServerManifestText() const { return kt::Files::ReadAllText(store.coredatas() / "system.json"); }

  // GoogleTest builds a new fixture for each test, so the store starts afresh. The server has to
  // run before Run, because constructing the operation sends the request.
  void SetUp() override { store.server.Start(); }
  ContentStore store;
};

TEST_F(ManifestOperationTest, FirstRunListsEverythingInServerOrderAndCreatesTheFolder) {
  PublishFiles({{"b.txt", "bee"}, {"CodeLib.dll.file", "code"}, {"a.txt", "ay"}});
  kt::LogCapture log;
  auto op = Run();
  EXPECT_EQ(op->error, "");
  // The names are deliberately out of alphabetical order, so a list sorted on the way would fail
  // here.
  EXPECT_EQ(Names(op->ListDownload()), (std::vector<std::string>{"b.txt", "CodeLib.dll.file", "a.txt"}));
  EXPECT_EQ(op->ListDownload()[1].Version, kt::crypto::Md5Hex(std::string("code")));
  auto local = store.ResourcesPath() + "/system.json";
  // The whole log is compared: the path of the local manifest, then the folder, then the note that
  // the folder was created. An extra log line in the operation breaks this test.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{local, store.ResourcesPath(), "Create"}));
  EXPECT_EQ(store.Local("system.json"), ServerManifestText()) << "stored byte for byte";
  ASSERT_TRUE(op->ServerManifest());
  EXPECT_EQ(op->ServerManifest()->Version, "7");
  EXPECT_EQ(op->ServerManifest()->AppInfo.Version, "1.4.2");
  EXPECT_EQ(op->Progress(), 1.0f);
  // A finished operation has no more work, so another Update returns false.
  EXPECT_FALSE(op->Update());
}

TEST_F(ManifestOperationTest, OnlyFilesWhoseMd5DiffersAreListed) {
  auto m = PublishFiles({{"same.txt", "same"}, {"changed.txt", "changed"}, {"upper.txt", "upper"}, {"gone.txt", "gone"}});
  // Writes the sum of upper.txt in capitals in the manifest alone. The diff compares sums with
  // regard to letter case, so this file is listed although its bytes are right. The changed
  // manifest must be published again to take effect.
  for (auto& e : m.Infos)
    if (e.Name == "upper.txt")
      for (auto& c : e.Version) c = static_cast<char>(std::toupper(c));
  store.Publish(m);
  store.PutLocal("same.txt", "same");
  store.PutLocal("changed.txt", "changeD");  // one byte differs
  store.PutLocal("upper.txt", "upper");      // right bytes, but the sum is written in capitals
  // gone.txt is not on the device
  for (int run = 0; run < 2; ++run) {  // the same on every run: the files decide, not the local manifest
    // The first run stores the server manifest locally, so in the second run both manifests are
    // equal. The same three names must come back, because a matching manifest does not prove that
    // the files are there.
    auto op = Run();
    EXPECT_EQ(op->error, "");
    EXPECT_EQ(Names(op->ListDownload()), (std::vector<std::string>{"changed.txt", "upper.txt", "gone.txt"})) << run;
  }
}

// The launcher hashes the device's files before its first request; files that
// change after that and before the diff must still be found.
TEST_F(ManifestOperationTest, FilesChangedAfterTheHeadStartHashedThemAreStillListed) {
  const std::string big(3'000'000, 'b');  // large files are hashed in a later phase
  PublishFiles({{"same.txt", "same"}, {"replaced.txt", "old"}, {"truncated.bin", big}, {"removed.txt", "gone"},
                {"never.txt", "never fetched"}});
  // Copies the published bytes to the device, so these files match when they are hashed. never.txt
  // is left out on purpose and has to be listed as missing.
  for (auto name : {"same.txt", "replaced.txt", "removed.txt"}) store.PutLocal(name, kt::Files::ReadAllText(store.coredatas() / name));
  store.PutLocal("truncated.bin", big);
  store.PutLocal("system.json", ServerManifestText());
  // The head start is keyed by folder and manifest name, so both must equal what Run passes to the
  // operation. The files have to be in place before this call, or there would be no earlier hashes
  // to go stale.
  const auto& prepared = LocalContentHashes::Prepare(store.ResourcesPath(), "system.json");
  // Waits in steps of 1 ms, up to 20,000 times, which is at least 20 seconds before the assertion
  // below gives up. Changing files before the hashes are ready would not test stale ones.
  for (int i = 0; i < 20'000 && !prepared.Ready(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(prepared.Ready());

  // Replaces the file by a rename. Both "old" and "new" are 3 bytes long, so the size alone does
  // not reveal the change.
  kt::Files::WriteAllText(store.ResourcesPath() + "/new", "new");
  std::filesystem::rename(store.ResourcesPath() + "/new", store.ResourcesPath() + "/replaced.txt");
  std::filesystem::resize_file(store.ResourcesPath() + "/truncated.bin", 1'000'000);
  kt::Files::Delete(store.ResourcesPath() + "/removed.txt");
  auto op = Run();
  // Taking the head start uses it up. A result here would mean that the operation had hashed the
  // files itself and the stale hashes were never put to the test.
  EXPECT_FALSE(LocalContentHashes::Take(store.ResourcesPath(), "system.json")) << "the diff took the head start";
  EXPECT_EQ(op->error, "");
  EXPECT_EQ(Names(op->ListDownload()),
            (std::vector<std::string>{"replaced.txt", "truncated.bin", "removed.txt", "never.txt"}));
}

TEST_F(ManifestOperationTest, FilesThatLeftTheManifestAreDeletedStrayFilesStay) {
  PublishFiles({{"keep.txt", "keep"}, {"old.txt", "old"}});
  store.PutLocal("keep.txt", "keep");
  store.PutLocal("old.txt", "old");
  // This run matters for what it stores: a local manifest naming keep.txt and old.txt, which the
  // next run compares with the new server manifest.
  Run();
  // Added between the runs and named by neither manifest. Deletion works from the names of the old
  // manifest, not from the folder's contents, so this file stays.
  store.PutLocal("stray.txt", "never in a manifest");
  PublishFiles({{"keep.txt", "keep"}, {"new.txt", "new"}});
  auto op = Run();
  EXPECT_EQ(op->error, "");
  EXPECT_FALSE(store.HasLocal("old.txt"));
  EXPECT_TRUE(store.HasLocal("keep.txt"));
  EXPECT_TRUE(store.HasLocal("stray.txt"));
  EXPECT_EQ(Names(op->ListDownload()), std::vector<std::string>{"new.txt"});
}

TEST_F(ManifestOperationTest, TemporariesOfEarlierRunsGoExceptPartialsOfFilesStillToFetch) {
  PublishFiles({{"same.txt", "same"}, {"todo.bin", "to fetch"}});
  store.PutLocal("same.txt", "same");
  // Carries the process id of this test, so it counts as a temporary of a writer that is still
  // running and must stay, even though same.txt itself is up to date.
  const std::string own = ".same.txt.tmp-" + std::to_string(::getpid()) + "-0-0000beef";
  for (const std::string& name : {std::string(".same.txt.tmp-99999-3-1234abcd"),  // a killed writer's
                                  std::string(".todo.bin.tmp-partial"), std::string(".todo.bin.tmp-partial.resume"),
                                  std::string(".same.txt.tmp-partial"), std::string(".gone.bin.tmp-partial.resume"),
                                  own})
    store.PutLocal(name, "x");
  // Starts with a dot but lacks the ".tmp-" part, so the cleanup must not match it.
  store.PutLocal(".hidden-but-not-ours", "x");
  auto op = Run();
  EXPECT_EQ(op->error, "");
  EXPECT_EQ(Names(op->ListDownload()), std::vector<std::string>{"todo.bin"});
  std::vector<std::string> left;
  for (auto& p : kt::Files::Enumerate(store.resources(), ".*")) left.push_back(p.filename().string());
  std::vector<std::string> expected{".hidden-but-not-ours", own, ".todo.bin.tmp-partial", ".todo.bin.tmp-partial.resume"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

TEST_F(ManifestOperationTest, BundlesListIsTheManifestsOwnAndEmptyWhenMissing) {
  store.PublishText(R"({"Infos":[],"AppInfo":{"Version":"1.0"}})");
  auto op = Run();
  EXPECT_EQ(op->error, "");
  EXPECT_TRUE(op->ListBundle().empty());
  // ListBundle hands out a reference, so a name added through it shows up in the server manifest.
  // Returning a copy would break callers that extend the list.
  op->ListBundle().push_back("scenes/scene_login");
  ASSERT_TRUE(op->ServerManifest());
  EXPECT_EQ(op->ServerManifest()->Bundles, std::vector<std::string>{"scenes/scene_login"});

  PublishFiles({});
  auto with = Run();
  EXPECT_EQ(with->ListBundle(), (std::vector<std::string>{"common", "ui"}));
  EXPECT_EQ(&with->ListBundle(), &with->ServerManifest()->Bundles);
}

TEST_F(ManifestOperationTest, ManifestWithoutAppInfoReadsAnEmptyRecord) {
  // Holds two members that the types do not know, Extra and Unknown. They are skipped without an
  // error, and the missing AppInfo leaves a record with default values.
  store.PublishText(R"({"Infos":[{"Name":"a.txt","Version":"x","Extra":1}],"Unknown":{}})");
  auto op = Run();
  EXPECT_EQ(op->error, "");
  EXPECT_EQ(op->ServerManifest()->AppInfo.Version, "");
  EXPECT_EQ(op->ServerManifest()->AppInfo.Size, 0);
  EXPECT_EQ(Names(op->ListDownload()), std::vector<std::string>{"a.txt"});
}

TEST_F(ManifestOperationTest, FailedRequestNamesTheErrorAndTheUrl) {
  // no system.json in the store: 404
  store.PutLocal("system.json", "old manifest");
  auto op = Run();
  EXPECT_EQ(op->error, "Manifest error: HTTP/1.1 404 Not Found\n" + store.CoredatasUrl() + "/system.json");
  EXPECT_TRUE(op->ListDownload().empty());
  // After a failed request there is no manifest object, yet both lists can still be asked for and
  // are empty.
  EXPECT_FALSE(op->ServerManifest());
  EXPECT_TRUE(op->ListBundle().empty());
  EXPECT_EQ(store.Local("system.json"), "old manifest");
}

TEST_F(ManifestOperationTest, UnreadableManifestsEndWithAnErrorAndKeepTheOldCopy) {
  // Names old.txt, which none of the server texts below contain. If the diff ran in spite of the
  // error, it would delete that file, so its survival shows that the operation stopped earlier.
  const std::string good_local = R"({"Infos":[{"Name":"old.txt","Version":"x"}]})";
  struct Case {
    std::string server, local, fragment;
  } cases[] = {
      {"not json at all", good_local, "syntax error"},
      {R"(["a","b"])", good_local, "the text should be a JSON object, not a list"},
      {R"({"Infos":"a.txt"})", good_local, R"("Infos" should be a list, not text)"},
      {R"({"Infos":[{"Name":"a.txt","Version":5}]})", good_local, R"("Infos[0].Version" should be text, not a number)"},
      {R"({"AppInfo":{"Size":"big"}})", good_local, R"("AppInfo.Size" should be a whole number)"},
      {R"({"Infos":[{"Name":"a.txt"},{"Name":"b.txt"},{"Name":"a.txt"}]})", good_local, R"(names "a.txt" more than once)"},
  };
  for (auto& c : cases) {
    store.PublishText(c.server);
    store.PutLocal("system.json", c.local);
    store.PutLocal("old.txt", "must survive");
    auto op = Run();
    // rfind with start position 0 can match at the beginning alone, so this tests for a prefix.
    EXPECT_EQ(op->error.rfind("Manifest error: ", 0), 0u) << op->error;
    EXPECT_NE(op->error.find(c.fragment), std::string::npos) << op->error;
    EXPECT_EQ(store.Local("system.json"), c.local) << c.server;
    EXPECT_TRUE(store.HasLocal("old.txt")) << c.server;
    EXPECT_TRUE(op->ListDownload().empty()) << c.server;
  }
}

// The last sample is built with an explicit length of 4, because its zero byte would otherwise end
// the string after two bytes.
TEST_F(ManifestOperationTest, DamagedLocalCopyIsReadAsAbsentWithAWarning) {
  // Torn JSON, the wrong shape, a wrong member type, bytes that are not text:
  // none may block the update.
  for (std::string damaged : {std::string("{\"Infos\":[{\"Na"), std::string("[1,2]"),
                              std::string(R"({"Infos":[{"Name":7}]})"), std::string("\xff\xfe\0\x01", 4)}) {
    PublishFiles({{"ok.txt", "ok"}, {"changed.txt", "new"}});
    store.PutLocal("ok.txt", "ok");
    store.PutLocal("changed.txt", "old");
    store.PutLocal("system.json", damaged);
    // Created inside the loop, so each damaged copy is checked for exactly one warning of its own.
    kt::LogCapture log;
    auto op = Run();
    EXPECT_EQ(op->error, "");
    EXPECT_EQ(Names(op->ListDownload()), std::vector<std::string>{"changed.txt"}) << "the files still decide";
    ASSERT_EQ(log.Lines(kt::LogLevel::Warning).size(), 1u);
    EXPECT_NE(log.Lines(kt::LogLevel::Warning)[0].find("treated as absent"), std::string::npos);
    EXPECT_EQ(store.Local("system.json"), ServerManifestText()) << "the damaged copy is replaced";
  }
}

TEST_F(ManifestOperationTest, NamesOutsideTheResourceFolderAreRefused) {
  // A file beside the resource folder that a hostile manifest would reach.
  kt::Files::CreateDirectories(store.resources());
  // Lies one level above the resource folder, exactly where "../victim.txt" leads when joined to
  // it.
  auto victim = store.resources().parent_path() / "victim.txt";
  kt::Files::WriteAllText(victim, "precious");
  // The old manifest names the outside file too, so the deletion step meets the name as well as
  // the download list. gone.txt is an ordinary name that left the manifest and must still be
  // deleted.
  store.PutLocal("system.json", R"({"Infos":[{"Name":"../victim.txt","Version":"x"},{"Name":"gone.txt","Version":"x"}]})");
  store.PutLocal("gone.txt", "left the manifest");
  store.PublishText(R"({"Infos":[
      {"Name":"ok.txt","Version":"0123456789abcdef0123456789abcdef"},
      {"Name":"../victim.txt","Version":"x"},
      {"Name":"/etc/passwd","Version":"x"},
      {"Name":"sub/a.txt","Version":"x"},
      {"Name":"..","Version":"x"},
      {"Name":"","Version":"x"},
      {"Name":"a\\b","Version":"x"},
      {"Name":"nul\u0000.txt","Version":"x"}]})");
  auto op = Run();
  EXPECT_EQ(op->error.rfind("Manifest error: ", 0), 0u) << op->error;
  for (auto name : {"\"../victim.txt\"", "\"/etc/passwd\"", "\"sub/a.txt\"", "\"..\"", "\"\"", "\"a\\b\""})
    EXPECT_NE(op->error.find(name), std::string::npos) << name << " not reported in " << op->error;
  EXPECT_EQ(Names(op->ListDownload()), std::vector<std::string>{"ok.txt"});
  EXPECT_EQ(kt::Files::ReadAllText(victim), "precious");
  EXPECT_FALSE(store.HasLocal("gone.txt")) << "the usable part of the diff still runs";
  // Refused names report an error but do not stop the run, so the new manifest is stored. An
  // unreadable manifest, in contrast, leaves the old copy in place.
  EXPECT_EQ(store.Local("system.json"), ServerManifestText());
}

TEST_F(ManifestOperationTest, FailureToCreateTheFolderEndsTheOperation) {
  PublishFiles({{"a.txt", "a"}});
  kt::Files::CreateDirectories(store.resources().parent_path());
  // A regular file at the folder's path makes creating the directory fail. The parent has to exist
  // first, or this write would have nowhere to go.
  kt::Files::WriteAllText(store.resources(), "a file where the folder belongs");
  kt::LogCapture log;
  auto op = Run();
  EXPECT_EQ(op->error.rfind("Manifest error: Could not create the folder", 0), 0u) << op->error;
  EXPECT_NE(op->error.find(store.ResourcesPath()), std::string::npos) << op->error;
  // Progress reaches 1 on failure too, so it tells that the operation ended, not that it
  // succeeded.
  EXPECT_EQ(op->Progress(), 1.0f);
  EXPECT_TRUE(op->ListDownload().empty());
}

TEST_F(ManifestOperationTest, IsDoneAdvancesAndIsTrueOnlyAfterTheFinishingCall) {
  PublishFiles({{"a.txt", "a"}});
  KTManifestDownloadOperation op(store.CoredatasUrl(), store.ResourcesPath(), "system.json", "");
  // Lets the network finish without touching the operation, so the test can watch its last steps
  // one by one.
  ASSERT_TRUE(kt::Web::PumpUntil([] { return kt::Web::InFlight() == 0; }, 20s));
  // The request is done, but only the next call runs the diff and reports it.
  EXPECT_TRUE(op.ListDownload().empty());
  // This call runs the diff and still returns false; the next one returns true. The list is
  // therefore filled one call before the operation counts as done.
  EXPECT_FALSE(op.IsDone());
  EXPECT_EQ(Names(op.ListDownload()), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(op.IsDone());
  EXPECT_FALSE(op.MoveNext());
}

}  // namespace
}  // namespace AssetManager
