#include "platform/web/delta_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "platform/engine/log.h"
#include "platform/io/chunk_index.h"
#include "platform/io/crypto.h"
#include "platform/io/files.h"
#include "support/engine_fixture.h"
#include "support/http_server.h"

namespace kt {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::TempDir;

std::vector<std::uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// A store with the new version of "f.bin" and its index, and a device folder
// holding the older version under the same name.
class DeltaFetchTest : public ::testing::Test {
 public:
  void SetUp() override {
    old_ = RandomBytes(3u << 20, 7);
    new_ = old_;
    std::memcpy(new_.data() + 1'500'000, "CHANGED!", 8);
    Files::WriteAllBytes(store_ / "f.bin", new_);
    Publish(WriteChunkIndex(ChunkBytes(new_)));
    Files::WriteAllBytes(device_ / "f.bin", old_);
  }

  void Publish(const std::vector<std::uint8_t>& index) {
    Files::WriteAllBytes(store_ / "f.bin.chunks", index);
    index_sha_ = crypto::Sha256Hex(index);
  }

  std::unique_ptr<DeltaFetch> Fetch(HttpServer& server, std::string previous = {}) {
    WebBodyFile file{(device_ / "f.bin").string(), crypto::Md5Hex(new_), Flush::ToSystem, false};
    auto fetch = std::make_unique<DeltaFetch>(
        server.Url() + "/f.bin", file,
        DeltaSource{server.Url() + "/f.bin.chunks", index_sha_,
                    previous.empty() ? (device_ / "f.bin").string() : previous});
    EXPECT_TRUE(Web::PumpUntil([&] { return fetch->IsDone(); }, 30s));
    return fetch;
  }

  void ExpectNewVersionAndNoTemporary(const DeltaFetch& f) {
    EXPECT_EQ(f.Error(), "");
    EXPECT_EQ(f.BodyMd5(), crypto::Md5Hex(new_));
    EXPECT_EQ(Files::ReadAllBytes(device_ / "f.bin"), new_);
    for (const auto& p : std::filesystem::directory_iterator(device_.path()))
      EXPECT_EQ(p.path().filename(), "f.bin") << "left behind";
  }

  TempDir store_, device_;
  std::vector<std::uint8_t> old_, new_;
  std::string index_sha_;
};

TEST_F(DeltaFetchTest, FetchesOnlyTheChangedChunksByRange) {
  HttpServer server;
  server.ServeFolder(store_.path());
  server.Start();
  LogCapture log;
  auto f = Fetch(server);
  ExpectNewVersionAndNoTemporary(*f);
  const auto& s = f->stats();
  EXPECT_FALSE(s.whole) << s.why_whole;
  EXPECT_GE(s.ranges, 1);
  EXPECT_LE(s.fetched_bytes, 2u * ChunkParams{}.max);
  EXPECT_EQ(s.reused_bytes + s.fetched_bytes, new_.size());
  EXPECT_TRUE(log.Lines(LogLevel::Warning).empty());
}

// Each way the delta cannot be trusted ends in the whole file, once, with a
// warning that says why; a hostile index costs no Range request at all.
TEST_F(DeltaFetchTest, UntrustworthyDeltasFetchTheWholeFileWithAWarning) {
  struct Case {
    const char* what;
    std::function<void(DeltaFetchTest&)> arrange;
    const char* warning;  // a fragment of it
    bool ranges_asked;
  };
  const Case cases[] = {
      {"index fails its hash", [](DeltaFetchTest& t) { t.index_sha_ = crypto::Sha256Hex(std::string_view("other")); },
       "does not have the SHA-256", false},
      {"hostile index (overlapping chunks)",
       [](DeltaFetchTest& t) {
         auto idx = ChunkBytes(t.new_);
         idx.chunks[2].offset -= 10;
         t.Publish(WriteChunkIndex(idx));
       },
       "is refused", false},
      {"index of other bytes (a stale one, of the older version)",
       [](DeltaFetchTest& t) { t.Publish(WriteChunkIndex(ChunkBytes(t.old_))); }, "does not have the expected digests",
       false},
      {"index missing", [](DeltaFetchTest& t) { Files::Delete(t.store_ / "f.bin.chunks"); }, "could not be fetched",
       false},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange(*this);
    HttpServer server;
    server.ServeFolder(store_.path());
    std::atomic<int> ranged{0};
    server.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
      if (req.has_header("Range")) ++ranged;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Start();
    LogCapture log;
    auto f = Fetch(server);
    ExpectNewVersionAndNoTemporary(*f);
    EXPECT_TRUE(f->stats().whole) << c.what;
    EXPECT_TRUE(log.ContainsSubstring(c.warning)) << c.what;
    EXPECT_EQ(ranged.load() > 0, c.ranges_asked) << c.what;
  }
}

TEST_F(DeltaFetchTest, ServerThatIgnoresRangeGivesTheWholeFileOnce) {
  HttpServer server;
  const std::string body(new_.begin(), new_.end());
  const std::string index = Files::ReadAllText(store_ / "f.bin.chunks");
  server.Get("/f.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 200;  // Range or not
    res.set_content(body, "application/octet-stream");
  });
  server.Get("/f.bin.chunks", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(index, "application/octet-stream");
  });
  server.Start();
  LogCapture log;
  auto f = Fetch(server);
  ExpectNewVersionAndNoTemporary(*f);
  EXPECT_TRUE(f->stats().whole);
  EXPECT_TRUE(log.ContainsSubstring("answered a Range request with the whole file"));
  // The whole file once, plus at most what the refused ranges brought before
  // they were cut off.
  EXPECT_LE(f->stats().fetched_bytes, new_.size() + DeltaFetch::kRangesInFlight * DeltaFetch::kMaxRangeBytes);
  EXPECT_EQ(server.Hits("/f.bin") - f->stats().ranges, 1);
}

TEST_F(DeltaFetchTest, WithoutAnOlderCopyTheWholeFileComesWithoutAWarning) {
  HttpServer server;
  server.ServeFolder(store_.path());
  server.Start();
  Files::Delete(device_ / "f.bin");
  LogCapture log;
  auto f = Fetch(server);
  ExpectNewVersionAndNoTemporary(*f);
  EXPECT_TRUE(f->stats().whole);
  EXPECT_TRUE(log.Lines(LogLevel::Warning).empty());
}

}  // namespace
}  // namespace kt
