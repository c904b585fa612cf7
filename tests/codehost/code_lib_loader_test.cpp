// CodeLibLoader over real folders: which files are offered as metadata, which
// one is loaded as the main module, the manifest check, and every failure line.
// Loading a real module is covered by the end-to-end tests (tests/codehost_e2e).
#include "codehost/code_lib_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/engine/application.h"
#include "platform/engine/log.h"
#include "platform/io/crypto.h"
#include "platform/io/files.h"
#include "support/engine_fixture.h"

namespace {

using kt::LogEntry;
using kt::LogLevel;

// Points the persistent data path at a temporary folder without creating resources/files in it, so
// a test can start from a missing, an empty or a filled folder.
class CodeLibLoaderTest : public kt::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    kt::Application::SetPersistentDataPath(data_.path());
    // The trailing slash matters: file names are appended directly, and the loader's own paths and
    // messages are compared with this string.
    folder_ = data_.path().string() + "/resources/files/";
  }
  void MakeFolder() { kt::Files::CreateDirectories(folder_); }
  void Put(const std::string& name, const std::string& bytes) { kt::Files::WriteAllText(folder_ + name, bytes); }
  // A manifest listing each (name, MD5).
  void PutManifest(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string infos;
    for (const auto& [name, md5] : files) {
      // The comma goes in front of each entry but the first, so one file gives {..} and two give
      // {..},{..}, which keeps the JSON valid.
      if (!infos.empty()) infos += ",";
      infos += R"({"Name":")" + name + R"(","Version":")" + md5 + R"("})";
    }
    Put("system.json", R"({"Version":"1","Infos":[)" + infos + "]}");
  }

  kt::test::TempDir data_;
  std::string folder_;
  // Several tests compare the whole capture, so one extra log line is enough to fail them.
  kt::LogCapture log_;
};

// At 78 characters this is longer than the 64 bytes of a 64-bit ELF header, so the refusal comes
// from the content and not from a short file.
const std::string kNotALibrary = "not a library, only text that happens to be longer than an ELF header would be";

// The path stays empty until LoadHotUpdateAssemblies() runs; the next test sees it filled.
TEST_F(CodeLibLoaderTest, StartsUnloadedWithTheDefaultName) {
  CodeLibLoader loader;
  EXPECT_EQ(loader.mainDll, "CodeLib");
  EXPECT_FALSE(loader.ProjectLoaded());
  EXPECT_EQ(loader.HotfixAssembly(), nullptr);
  EXPECT_EQ(loader.aotPath(), "");
}

// Metadata and main module share one folder, so its absence is reported twice, once for each role.
// Both are warnings and the call returns normally.
TEST_F(CodeLibLoaderTest, MissingFolderGivesBothWarnings) {
  CodeLibLoader loader;
  loader.LoadHotUpdateAssemblies();
  EXPECT_EQ(loader.aotPath(), folder_);
  EXPECT_EQ(loader.hotfixPath(), folder_);
  EXPECT_FALSE(loader.ProjectLoaded());
  EXPECT_EQ(log_.entries(), (std::vector<LogEntry>{
                                {LogLevel::Warning, "[HotUpdate] AOT folder not found: " + folder_},
                                {LogLevel::Warning, "[HotUpdate] HotUpdate DLL folder not found: " + folder_},
                            }));
}

// An existing folder satisfies both folder checks, so no warning appears. The search for the main
// file then fails, and that failure ends up as a logged error instead of leaving the call as an
// exception.
TEST_F(CodeLibLoaderTest, EmptyFolderIsAnErrorWithoutWarnings) {
  MakeFolder();
  CodeLibLoader loader;
  loader.LoadHotUpdateAssemblies();
  EXPECT_FALSE(loader.ProjectLoaded());
  EXPECT_EQ(log_.entries(), (std::vector<LogEntry>{
                                {LogLevel::Error, "[HotUpdate] LoadHotUpdateAssemblies failed: kt.IoError: Could not find file \"" +
                                                      folder_ + "CodeLib.dll.file\" in the HotUpdate DLL folder"},
                            }));
}

// Only names ending in ".dll.file" are offered, and the main module's own file is left out. The
// two metadata files are written in reverse, yet Engine.Core is logged before mscorlib, so the
// order does not follow their creation.
TEST_F(CodeLibLoaderTest, OffersOtherCodeFilesAsMetadataBeforeTheMainModule) {
  MakeFolder();
  Put("CodeLib.dll.file", kNotALibrary);
  Put("mscorlib.dll.file", "meta");
  // A file of zero bytes is reported as EmptyImage and does not stop the files after it.
  Put("Engine.Core.dll.file", "");
  Put("CodeLib.dll", "ignored");
  Put("Other.dll", "ignored");
  Put("notes.txt", "ignored");
  // The manifest carries the true MD5 so that the load gets past the manifest check and reaches
  // the ELF check.
  PutManifest({{"CodeLib.dll.file", kt::crypto::Md5Hex(kNotALibrary)}});
  CodeLibLoader loader;
  loader.LoadHotUpdateAssemblies();
  EXPECT_FALSE(loader.ProjectLoaded());
  EXPECT_EQ(log_.entries(),
            (std::vector<LogEntry>{
                {LogLevel::Info, "[HotUpdate] Loaded AOT metadata for Engine.Core.dll.file: EmptyImage"},
                {LogLevel::Info, "[HotUpdate] Loaded AOT metadata for mscorlib.dll.file: OK"},
                {LogLevel::Error, "[HotUpdate] Failed to load HotUpdate DLL " + folder_ +
                                      "CodeLib.dll.file: kt.BadImageFormatError: CodeLib.dll.file is not a loadable "
                                      "library (no ELF header)"},
            }));
}

// The exclusion follows mainDll: with "Game" set, Game.dll.file is kept out of the metadata and
// CodeLib.dll.file becomes an ordinary metadata file.
TEST_F(CodeLibLoaderTest, AnotherBaseNameIsSkippedAsMetadataAndLoadedAsMain) {
  MakeFolder();
  Put("CodeLib.dll.file", "meta");
  Put("Game.dll.file", kNotALibrary);
  PutManifest({{"Game.dll.file", kt::crypto::Md5Hex(kNotALibrary)}});
  CodeLibLoader loader;
  loader.mainDll = "Game";
  loader.LoadHotUpdateAssemblies();
  // This has to be an ASSERT, because the next lines index into the entries.
  ASSERT_EQ(log_.entries().size(), 2u);
  EXPECT_EQ(log_.entries()[0].text, "[HotUpdate] Loaded AOT metadata for CodeLib.dll.file: OK");
  EXPECT_TRUE(log_.entries()[1].text.starts_with("[HotUpdate] Failed to load HotUpdate DLL " + folder_ +
                                                 "Game.dll.file: kt.BadImageFormatError"));
}

TEST_F(CodeLibLoaderTest, MainModuleNameCannotLeaveTheResourceFolder) {
  MakeFolder();
  // The file does exist one level up, so a plain join of folder and name would find it. The test
  // expects it to be reported as not found all the same.
  kt::Files::WriteAllText(data_.path() / "resources" / "CodeLib.dll.file", kNotALibrary);
  CodeLibLoader loader;
  loader.mainDll = "../CodeLib";
  loader.LoadHotUpdateAssemblies();
  EXPECT_FALSE(loader.ProjectLoaded());
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"[HotUpdate] LoadHotUpdateAssemblies failed: kt.IoError: Could not "
                                                   "find file \"" + folder_ + "../CodeLib.dll.file\" in the HotUpdate "
                                                   "DLL folder"});
}

// Each case reaches a different refusal: no manifest, unreadable manifest, module not listed,
// another MD5, and the right MD5 in capitals. The file is no library either, yet the error is
// CodeLibVerificationError and not BadImageFormatError, which shows that the manifest is checked
// before the file's format.
TEST_F(CodeLibLoaderTest, RefusesAModuleTheManifestDoesNotVouchFor) {
  const std::string file = folder_ + "CodeLib.dll.file";
  const std::string md5 = kt::crypto::Md5Hex(kNotALibrary);
  // The same digest in upper case must be refused too, because the comparison is case-sensitive.
  std::string upper = md5;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string manifest;  // "" for none
    // Compared as the start of the message, so a case may stop where variable text begins, as the
    // unreadable manifest does at "(".
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"", "CodeLib.dll.file is not loaded: there is no system.json in " + folder_ + " to verify it against"},
      {"[broken", "CodeLib.dll.file is not loaded: system.json cannot be read ("},
      {R"({"Infos":[{"Name":"Other.dll.file","Version":")" + md5 + R"("}]})",
       "CodeLib.dll.file is not loaded: system.json does not list it"},
      {R"({"Infos":[{"Name":"CodeLib.dll.file","Version":"0123456789abcdef0123456789abcdef"}]})",
       "CodeLib.dll.file is not loaded: its MD5 " + md5 + " differs from the MD5 0123456789abcdef0123456789abcdef " +
           "that system.json lists"},
      {R"({"Infos":[{"Name":"CodeLib.dll.file","Version":")" + upper + R"("}]})",
       "CodeLib.dll.file is not loaded: its MD5 " + md5 + " differs from the MD5 " + upper},
  };
  for (const auto& c : cases) {
    kt::Files::CreateDirectories(folder_);
    // The cases share one folder. Without this, a case with no manifest would see the one left by
    // the case before it.
    kt::Files::Delete(folder_ + "system.json");
    Put("CodeLib.dll.file", kNotALibrary);
    if (!c.manifest.empty()) Put("system.json", c.manifest);
    // Drops the lines of the earlier cases, so that the count of one below covers this load only.
    log_.Clear();
    CodeLibLoader loader;
    loader.LoadHotUpdateAssemblies();
    EXPECT_FALSE(loader.ProjectLoaded());
    ASSERT_EQ(log_.entries().size(), 1u) << c.manifest;
    EXPECT_EQ(log_.entries()[0].level, LogLevel::Error);
    EXPECT_TRUE(log_.entries()[0].text.starts_with("[HotUpdate] Failed to load HotUpdate DLL " + file +
                                                   ": CodeLibVerificationError: " + c.reason))
        << log_.entries()[0].text;
  }
}

}  // namespace
