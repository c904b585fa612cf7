// Signed manifests in the content layer, with a key of the test's own: the
// manifest is checked before the diff touches the device, files count as present
// only with the signed SHA-256, and a download whose MD5 matches but whose
// SHA-256 does not (what a forged MD5 looks like) is not written.
#include <gtest/gtest.h>

#include <cstdint>

#include <nlohmann/json.hpp>

#include "content/kt_download_operation.h"
#include "content/kt_manifest_download_operation.h"
#include "content_test_support.h"
#include "platform/io/content_trust.h"

namespace AssetManager {
namespace {

using kt::ContentTrust;
using kt::test::ContentStore;
using kt::test::DriveUntilFalse;
namespace crypto = kt::crypto;

class SignedContent : public ::testing::Test {
 protected:
  void SetUp() override {
    key = crypto::Ed25519Generate();
    ContentTrust::SetTrustedKeys(crypto::Ed25519PublicKeysFromPem(key.public_pem));
    store.server.Start();
  }
  void TearDown() override { ContentTrust::ResetForTests(); }

  // A signed manifest listing each (name, content) with its MD5 and the given SHA-256 (empty: the real one).
  void PublishSigned(const std::vector<std::tuple<std::string, std::string, std::string>>& files, std::int64_t sequence) {
    nlohmann::ordered_json m = {{"Version", "1"}, {"Infos", nlohmann::json::array()}, {"Sequence", sequence}};
    for (const auto& [name, content, sha] : files)
      m["Infos"].push_back({{"Name", name}, {"Version", store.Put(name, content)},
                            {"SHA256", sha.empty() ? crypto::Sha256Hex(content) : sha}});
    const std::string text = m.dump();
    store.PublishText(text);
    kt::Files::WriteAllText(store.coredatas() / "system.json.sig", ContentTrust::Sign(key.private_pem, crypto::AsBytes(text)));
  }
  std::unique_ptr<KTManifestDownloadOperation> RunManifest() {
    auto op = std::make_unique<KTManifestDownloadOperation>(store.CoredatasUrl(), store.ResourcesPath(), "system.json", "");
    EXPECT_GE(DriveUntilFalse([&] { return !op->IsDone(); }), 0);
    return op;
  }

  crypto::Ed25519KeyPair key;
  ContentStore store;
};

TEST_F(SignedContent, AFileWithTheRightMd5ButAnotherSha256IsFetchedAndRefused) {
  const std::string forged(64, 'e');
  PublishSigned({{"same.txt", "same", ""}, {"forged.txt", "forged", forged}}, 4);
  store.PutLocal("same.txt", "same");
  store.PutLocal("forged.txt", "forged");  // MD5 matches the manifest
  auto op = RunManifest();
  ASSERT_EQ(op->error, "");
  ASSERT_EQ(op->ListDownload().size(), 1u);
  EXPECT_EQ(op->ListDownload()[0].Name, "forged.txt") << "MD5 alone does not make a file present";
  EXPECT_TRUE(store.HasLocal("system.json.sig"));
  EXPECT_EQ(ContentTrust::AcceptedSequence(), 4);

  store.PutLocal("forged.txt", "old bytes");
  KTFileDownloadOperation file(store.CoredatasUrl(), store.ResourcesPath(), "forged.txt", crypto::Md5Hex(std::string("forged")));
  EXPECT_GE(DriveUntilFalse([&] { return file.Update(); }), 0);
  EXPECT_EQ(file.error, "Download forged.txt not same file\nDownload SHA-256: " + crypto::Sha256Hex(std::string("forged")) +
                            "\nSigned manifest SHA-256: " + forged + "\n");
  EXPECT_EQ(store.Local("forged.txt"), "old bytes");

  // A file the signed manifest does not cover is not fetched at all.
  KTFileDownloadOperation stray(store.CoredatasUrl(), store.ResourcesPath(), "same.txt.bak", "");
  EXPECT_GE(DriveUntilFalse([&] { return stray.Update(); }), 0);
  EXPECT_NE(stray.error.find("no signed manifest gives a SHA-256"), std::string::npos) << stray.error;
}

TEST_F(SignedContent, ARefusedManifestChangesNothingOnTheDevice) {
  PublishSigned({{"a.txt", "a", ""}}, 9);
  ASSERT_EQ(RunManifest()->error, "");
  const std::string applied = store.Local("system.json");
  store.PutLocal("a.txt", "a");

  struct Case {
    const char* what;
    std::function<void()> attack;
    const char* refusal;
  } cases[] = {
      {"older sequence", [&] { PublishSigned({{"b.txt", "b", ""}}, 8); }, "its sequence 8 is older than sequence 9"},
      {"manifest edited after signing",
       [&] {
         PublishSigned({{"b.txt", "b", ""}}, 10);
         store.PublishText(kt::Files::ReadAllText(store.coredatas() / "system.json") + " ");
       },
       "does not match its bytes"},
      {"signature removed",
       [&] {
         PublishSigned({{"b.txt", "b", ""}}, 10);
         kt::Files::Delete(store.coredatas() / "system.json.sig");
       },
       "system.json is not signed"},
      // Out of range: -1 once turned the bundle side's check off, 2^63-1 locked out every later publish.
      {"negative sequence", [&] { PublishSigned({{"b.txt", "b", ""}}, -1); }, "its sequence -1 lies outside 0..9007199254740992"},
      {"sequence past 2^53", [&] { PublishSigned({{"b.txt", "b", ""}}, INT64_MAX); },
       "its sequence 9223372036854775807 lies outside 0..9007199254740992"},
      {"an entry without SHA-256",
       [&] {
         PublishSigned({{"b.txt", "b", "not-a-sum"}}, 10);
       },
       "gives no SHA-256 for \"b.txt\""},
  };
  for (const auto& c : cases) {
    c.attack();
    auto op = RunManifest();
    EXPECT_TRUE(op->error.starts_with("Manifest error: ")) << c.what;
    EXPECT_NE(op->error.find(c.refusal), std::string::npos) << c.what << ": " << op->error;
    EXPECT_TRUE(op->ListDownload().empty());
    EXPECT_EQ(store.Local("system.json"), applied) << c.what;
    EXPECT_TRUE(store.HasLocal("a.txt")) << c.what << ": nothing deleted";
  }
}

TEST_F(SignedContent, ADeviceThatAppliedSignedContentRefusesUnsignedContentUnlessAllowed) {
  PublishSigned({{"a.txt", "a", ""}}, 9);
  ASSERT_EQ(RunManifest()->error, "");
  const std::string applied = store.Local("system.json");
  // The key setting is gone, and the server now offers unsigned content.
  ContentTrust::SetTrustedKeys({});
  nlohmann::ordered_json m = {{"Version", "2"}, {"Infos", {{{"Name", "b.txt"}, {"Version", store.Put("b.txt", "b")}}}}};
  store.PublishText(m.dump());
  auto op = RunManifest();
  EXPECT_NE(op->error.find("system.json refused: this device has applied signed content (sequence 9"), std::string::npos)
      << op->error;
  EXPECT_TRUE(op->ListDownload().empty());
  EXPECT_EQ(store.Local("system.json"), applied);

  ContentTrust::SetAllowUnsigned(true);
  op = RunManifest();
  EXPECT_EQ(op->error, "");
  ASSERT_EQ(op->ListDownload().size(), 1u);
  EXPECT_NE(store.Local("system.json"), applied);
}

}  // namespace
}  // namespace AssetManager
