// Delta updates through the content layer: a store published with chunk
// indexes, a device that holds the previous version, and the manifest check
// plus the file downloads that bring it up to date, unsigned and signed.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "content/content_store.h"
#include "content/kt_download_operation.h"
#include "content/kt_manifest_download_operation.h"
#include "content_test_support.h"
#include "platform/io/chunk_index.h"
#include "platform/io/content_trust.h"
#include "platform/web/web_totals.h"

namespace AssetManager {
namespace {

using kt::ContentTrust;
using kt::test::DriveUntilFalse;
using kt::test::TempDir;
namespace crypto = kt::crypto;

std::vector<std::uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

class DeltaUpdate : public ::testing::Test {
 protected:
  void SetUp() override { server.ServeFolder(root.path()), server.Start(); }
  void TearDown() override {
    ContentTrust::ResetForTests();
    KTFileDownloadOperation::SetChunkIndexes({});
  }

  void Publish(const std::vector<std::uint8_t>& big, const std::string& pem) {
    ContentStoreWriter w(root.path(), "1.0", "Android");
    w.AddDataFile("big.bin", big);
    w.AddDataFile("small.txt", std::string("small"));
    if (!pem.empty()) w.SignWith(pem, ++sequence);
    w.Finish();
  }

  // One manifest check and the downloads it lists; the bytes received in all.
  std::uint64_t Update() {
    kt::WebTotalsRestart();
    const std::string url = server.Url() + "/v1.0/Android/coredatas";
    KTManifestDownloadOperation m(url, resources(), "system.json", "");
    EXPECT_GE(DriveUntilFalse([&] { return !m.IsDone(); }), 0);
    EXPECT_EQ(m.error, "");
    for (const auto& entry : m.ListDownload()) {
      KTFileDownloadOperation op(url, resources(), entry.Name, entry.Version);
      EXPECT_GE(DriveUntilFalse([&] { return op.Update(); }), 0);
      EXPECT_EQ(op.error, "") << entry.Name;
    }
    return kt::WebTotalsNow().received;
  }
  std::string resources() const { return (device.path() / "files").string(); }

  TempDir root, device;
  kt::test::HttpServer server;
  int sequence = 0;
};

TEST_F(DeltaUpdate, PublishedIndexesLetASecondVersionCostOnlyItsChangedChunks) {
  for (bool signed_store : {false, true}) {
    SCOPED_TRACE(signed_store ? "signed" : "unsigned");
    std::string pem;
    if (signed_store) {
      auto key = crypto::Ed25519Generate();
      pem = key.private_pem;
      ContentTrust::SetTrustedKeys(crypto::Ed25519PublicKeysFromPem(key.public_pem));
    }
    kt::Files::CreateDirectories(resources());
    auto v1 = RandomBytes(3u << 20, signed_store ? 11 : 12);
    Publish(v1, pem);
    const auto data = root.path() / "v1.0" / "Android" / "coredatas";
    // The index sits beside the big file only, named by its entry.
    const auto manifest = nlohmann::json::parse(kt::Files::ReadAllText(data / "system.json"));
    ASSERT_EQ(manifest["Infos"][0]["Chunks"]["Name"], "big.bin.chunks");
    EXPECT_EQ(manifest["Infos"][0]["Chunks"]["SHA256"],
              crypto::Sha256Hex(kt::Files::ReadAllBytes(data / "big.bin.chunks")));
    EXPECT_FALSE(manifest["Infos"][1].contains("Chunks"));
    EXPECT_FALSE(kt::Files::Exists(data / "small.txt.chunks"));

    EXPECT_GE(Update(), v1.size());  // first run: no older copy, the whole file

    auto v2 = v1;
    std::memcpy(v2.data() + 2'000'000, "8 bytes!", 8);
    Publish(v2, pem);
    const auto received = Update();
    EXPECT_EQ(kt::Files::ReadAllBytes(device.path() / "files" / "big.bin"), v2);
    EXPECT_LT(received, 2u * kt::ChunkParams{}.max + 64 * 1024) << "the changed chunks, the index and the manifest";
    EXPECT_TRUE(kt::Files::Enumerate(resources(), ".*").empty()) << "no temporary left";
    ContentTrust::ResetForTests();
  }
}

}  // namespace
}  // namespace AssetManager
