#include "platform/io/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/engine_fixture.h"

namespace kt {
namespace {

using test::TempDir;

std::vector<std::string> Names(const std::vector<Files::Path>& paths) {
  std::vector<std::string> out;
  for (auto& p : paths) out.push_back(p.filename().string());
  return out;
}

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(FilesTest, WriteReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto target = dir / "data.bin";
  Files::WriteAllText(target, "old content that is longer");
  Files::WriteAllText(target, "new");
  EXPECT_EQ(Files::ReadAllText(target), "new");
  EXPECT_EQ(Names(Files::Enumerate(dir.path(), "*")), std::vector<std::string>{"data.bin"});
  EXPECT_TRUE(Files::Enumerate(dir.path(), ".*").empty());
}

TEST(FilesTest, StreamingWriterPublishesOnlyOnCommit) {
  TempDir dir;
  auto target = dir / "big.bin";
  Files::WriteAllText(target, "previous");
  {
    AtomicFileWriter w(target);
    w.Write(Bytes("part one, "));
    EXPECT_EQ(Files::ReadAllText(target), "previous");
    // abandoned: the old file stays and the temporary goes
  }
  EXPECT_EQ(Files::ReadAllText(target), "previous");
  EXPECT_EQ(Names(Files::Enumerate(dir.path(), ".*")), std::vector<std::string>{});

  AtomicFileWriter w(target);
  w.Write(Bytes("part one, "));
  w.Write(Bytes("part two"));
  w.Commit();
  EXPECT_EQ(Files::ReadAllText(target), "part one, part two");
  EXPECT_EQ(w.size(), 18u);

  AtomicFileWriter empty(dir / "empty.bin");
  empty.Commit();
  EXPECT_TRUE(Files::Exists(dir / "empty.bin"));
  EXPECT_EQ(Files::ReadAllBytes(dir / "empty.bin").size(), 0u);
}

TEST(FilesTest, FailuresNameThePathAndTheReason) {
  TempDir dir;
  auto missing_folder = dir / "no" / "such" / "file.txt";
  try {
    Files::WriteAllText(missing_folder, "x");
    FAIL() << "write into a missing folder succeeded";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find(missing_folder.string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
  EXPECT_THROW(Files::ReadAllText(dir / "missing.txt"), IoError);
  EXPECT_THROW(Files::ReadAllBytes(dir.path()), IoError);  // a folder is not a file
  EXPECT_THROW(Files::Enumerate(dir / "nope"), IoError);
  // A name that already is a file cannot become a folder.
  Files::WriteAllText(dir / "plain", "x");
  EXPECT_THROW(Files::CreateDirectories(dir / "plain" / "sub"), IoError);
  EXPECT_THROW(Files::CreateDirectories(dir / "plain"), IoError);
}

TEST(FilesTest, ExistsDeleteAndCreateFolders) {
  TempDir dir;
  auto nested = dir / "a" / "b" / "c";
  Files::CreateDirectories(nested);
  Files::CreateDirectories(nested);  // again: fine
  EXPECT_TRUE(Files::DirectoryExists(nested));
  EXPECT_FALSE(Files::Exists(nested));  // folders are not files

  auto file = nested / "f.txt";
  Files::WriteAllText(file, "x");
  EXPECT_TRUE(Files::Exists(file));
  Files::Delete(file);
  EXPECT_FALSE(Files::Exists(file));
  Files::Delete(file);  // already gone: not an error
  EXPECT_THROW(Files::Delete(nested), IoError);
}

TEST(FilesTest, EnumerateMatchesTheWildcardAndSkipsFolders) {
  TempDir dir;
  for (auto name : {"CodeLib.dll.file", "Other.dll.file", "readme.txt", "a.dll.file.bak"})
    Files::WriteAllText(dir / name, "x");
  Files::CreateDirectories(dir / "sub.dll.file");
  EXPECT_EQ(Names(Files::Enumerate(dir.path(), "*.dll.file")),
            (std::vector<std::string>{"CodeLib.dll.file", "Other.dll.file"}));
  EXPECT_EQ(Names(Files::Enumerate(dir.path(), "?eadme.*")), std::vector<std::string>{"readme.txt"});
  EXPECT_EQ(Files::Enumerate(dir.path()).size(), 4u);
}

TEST(FilesTest, PlainFileNames) {
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"system.json", true}, {"CodeLib.dll.file", true}, {"..x", true}, {"a b", true},
      {"", false},           {".", false},               {"..", false}, {"/etc/passwd", false},
      {"../x", false},       {"a/b", false},             {"a\\b", false}, {"..\\x", false},
      {std::string("a\0b", 3), false},
  };
  for (auto& c : cases) EXPECT_EQ(Files::IsPlainFileName(c.name), c.plain) << '"' << c.name << '"';
}

TEST(FilesTest, DirectoryName) {
  EXPECT_EQ(Files::DirectoryName("/data/resources/files/system.json"), "/data/resources/files");
  EXPECT_EQ(Files::DirectoryName("system.json"), "");
}

}  // namespace
}  // namespace kt
