// The SQLite key-value store against real files: values round-trip exactly, an
// absent key reads "", writes survive a crash of the writing process, and the
// process store follows the persistent data folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/engine/application.h"
#include "platform/kvstore/kvstore.h"
#include "support/engine_fixture.h"

namespace kt {
namespace {

using test::TempDir;

TEST(KvStore, ValuesRoundTripExactly) {
  TempDir dir;
  auto store = OpenSqliteStore(dir / "s.db");
  const std::pair<std::string, std::string> cases[] = {
      {"Language", "English"},
      {"empty", ""},
      {"quote'; DROP TABLE kv;--", "it's \"quoted\""},
      {"ünï", "日本語 text"},
      {std::string("nul\0key", 7), std::string("a\0b", 3)},
  };
  for (auto& [k, v] : cases) store->Set(k, v);
  for (auto& [k, v] : cases) {
    EXPECT_TRUE(store->Has(k)) << k;
    EXPECT_EQ(store->Get(k), v) << k;
  }
  EXPECT_EQ(store->Keys().size(), std::size(cases));
}

TEST(KvStore, AbsentKeyReadsEmptyAndDeleteRemoves) {
  TempDir dir;
  auto store = OpenSqliteStore(dir / "s.db");
  EXPECT_EQ(store->Get("missing"), "");
  EXPECT_FALSE(store->Has("missing"));
  store->Set("k", "1");
  store->Set("k", "2");  // overwrite, not a second row
  EXPECT_EQ(store->Get("k"), "2");
  EXPECT_EQ(store->Keys(), std::vector<std::string>{"k"});
  store->Delete("k");
  store->Delete("k");  // deleting an absent key is fine
  EXPECT_FALSE(store->Has("k"));
  EXPECT_EQ(store->Get("k"), "");
}

TEST(KvStore, WritesSurviveACrashOfTheWriter) {
  TempDir dir;
  auto path = dir / "s.db";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto store = OpenSqliteStore(path);
    store->Set("BGM", "False");
    store->Set("Language", "Thai");
    _exit(0);  // no destructors: the connection is never closed
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  auto store = OpenSqliteStore(path);
  EXPECT_EQ(store->Get("BGM"), "False");
  EXPECT_EQ(store->Get("Language"), "Thai");
}

TEST(KvStore, AFileThatIsNoStoreIsAnError) {
  TempDir dir;
  {
    std::ofstream f(dir / "bad.db", std::ios::binary);
    f << std::string(4096, 'x');
  }
  try {
    OpenSqliteStore(dir / "bad.db");
    FAIL() << "expected an error";
  } catch (const KeyValueStoreError& e) {
    EXPECT_NE(std::string(e.what()).find("bad.db"), std::string::npos) << e.what();
  }
  EXPECT_THROW(OpenSqliteStore(dir / "no" / "such" / "folder.db"), KeyValueStoreError);
}

class KvSharedStore : public test::EngineTest {
 protected:
  void TearDown() override {
    KeyValueStore::SetShared(nullptr);
    EngineTest::TearDown();
  }
};

TEST_F(KvSharedStore, FollowsThePersistentDataFolder) {
  TempDir a, b;
  Application::SetPersistentDataPath(a / "data");  // created on first use
  KeyValueStore::Shared().Set("k", "in a");
  EXPECT_TRUE(std::filesystem::exists(a / "data" / KeyValueStore::kFileName));
  Application::SetPersistentDataPath(b.path());
  EXPECT_EQ(KeyValueStore::Shared().Get("k"), "");
  KeyValueStore::Shared().Set("k", "in b");
  Application::SetPersistentDataPath(a / "data");
  EXPECT_EQ(KeyValueStore::Shared().Get("k"), "in a");
}

TEST_F(KvSharedStore, SetSharedReplacesTheFileStore) {
  TempDir a, b;
  Application::SetPersistentDataPath(a.path());
  std::shared_ptr<KeyValueStore> other = OpenSqliteStore(b / "other.db");
  KeyValueStore::SetShared(other);
  KeyValueStore::Shared().Set("k", "v");
  EXPECT_EQ(other->Get("k"), "v");
  KeyValueStore::SetShared(nullptr);
  EXPECT_EQ(KeyValueStore::Shared().Get("k"), "");
}

}  // namespace
}  // namespace kt
