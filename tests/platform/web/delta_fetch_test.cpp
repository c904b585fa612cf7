#include "platform/web/delta_fetch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/engine/log.h"
#include "platform/io/chunk_index.h"
#include "platform/io/crypto.h"
#include "platform/io/files.h"
#include "support/engine_fixture.h"
#include "support/http_server.h"
#include "platform/web/byte_ranges.h"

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
    return Fetch(server.Url(), std::move(previous));
  }
  std::unique_ptr<DeltaFetch> Fetch(const std::string& base, std::string previous = {}) {
    WebBodyFile file{(device_ / "f.bin").string(), crypto::Md5Hex(new_), Flush::ToSystem, false};
    auto fetch = std::make_unique<DeltaFetch>(
        base + "/f.bin", file,
        DeltaSource{base + "/f.bin.chunks", index_sha_,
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
  EXPECT_EQ(server.Hits("/f.bin") - f->stats().requests, 1);
}

// The older copy is sampled in windows over all of it, not only its start:
// one that shares nothing goes whole at once, with no range asked, while one
// whose first 2.5 MB were rewritten still costs only those.
TEST_F(DeltaFetchTest, ASampleOfTheOlderCopyDecidesBetweenDeltaAndWholeFile) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> rewrite;  // of the new version
    bool whole;
  } cases[] = {
      {"changed completely", [](std::vector<std::uint8_t>& v) { v = RandomBytes(v.size(), 99); }, true},
      {"first 2.5 MB rewritten",
       [](std::vector<std::uint8_t>& v) {
         auto fresh = RandomBytes(2'500'000, 99);
         std::copy(fresh.begin(), fresh.end(), v.begin());
       },
       false},
  };
  old_ = RandomBytes(6u << 20, 8);
  for (const auto& c : cases) {
    new_ = old_;
    c.rewrite(new_);
    Files::WriteAllBytes(store_ / "f.bin", new_);
    Publish(WriteChunkIndex(ChunkBytes(new_)));
    Files::WriteAllBytes(device_ / "f.bin", old_);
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
    EXPECT_EQ(f->stats().whole, c.whole) << c.what;
    EXPECT_EQ(ranged.load() > 0, !c.whole) << c.what;
    if (!c.whole) {
      EXPECT_LE(f->stats().fetched_bytes, new_.size() / 2) << c.what;
    }
    EXPECT_TRUE(log.Lines(LogLevel::Warning).empty()) << c.what;
  }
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

// A loopback HTTP/1.1 server that answers every request byte for byte with
// what `answer` makes of its path and Range header, one connection at a time,
// each closed after its answer: for answers a library server would not give.
class RawServer {
 public:
  using Answer = std::function<std::string(const std::string& path, const std::string& range)>;

  explicit RawServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no loopback socket";
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The Range headers of the requests for the file, in order.
  std::vector<std::string> Ranges() {
    std::lock_guard lock(mu_);
    return ranges_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      for (int waits = 0; req.find("\r\n\r\n") == std::string::npos && waits < 250 && !stop_;) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) {
          ++waits;
          continue;
        }
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      const size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
      const std::string path = sp2 == std::string::npos ? "" : req.substr(sp + 1, sp2 - sp - 1);
      std::string range;
      for (const char* key : {"\r\nRange: ", "\r\nrange: "})
        if (size_t at = req.find(key); at != std::string::npos)
          range = req.substr(at + 9, req.find("\r\n", at + 2) - at - 9);
      if (path == "/f.bin") {
        std::lock_guard lock(mu_);
        ranges_.push_back(range);
      }
      const std::string out = answer_(path, range);
      for (size_t sent = 0; sent < out.size();) {
        const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  Answer answer_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> ranges_;
};

std::string Response(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         headers + "\r\n" + body;
}

// "bytes=a-b,c-d" -> its ranges.
std::vector<ByteRange> AskedRanges(const std::string& header) {
  std::vector<ByteRange> out;
  std::string_view s(header);
  if (!s.starts_with("bytes=")) return out;
  s.remove_prefix(6);
  while (!s.empty()) {
    const size_t comma = s.find(',');
    const std::string one(s.substr(0, comma));
    ByteRange r;
    if (std::sscanf(one.c_str(), "%llu-%llu", reinterpret_cast<unsigned long long*>(&r.first),
                    reinterpret_cast<unsigned long long*>(&r.last)) == 2)
      out.push_back(r);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
  }
  return out;
}

// Multi-range requests: several missing ranges in one request when the
// server answers them as multipart/byteranges; any other answer to one (and
// what a single 206 did bring is kept) costs a step down to one range at a
// time, with one warning per origin, never the whole file.
TEST_F(DeltaFetchTest, MultiRangeRequestsAndServersThatAnswerThemOtherwise) {
  enum class Multi { Parts, PartsReversed, Coalesced, FirstOnly, Whole, BrokenPart, Refused };
  struct Case {
    const char* what;
    Multi multi;
    bool steps_down;  // to one range at a time, with a warning
  } cases[] = {
      {"multipart, parts in order", Multi::Parts, false},
      {"multipart, parts in another order", Multi::PartsReversed, false},
      {"one 206 spanning all asked ranges", Multi::Coalesced, false},
      {"one 206 of the first asked range only", Multi::FirstOnly, true},
      {"200 with the whole file", Multi::Whole, true},
      {"a part of other bytes than asked", Multi::BrokenPart, true},
      {"416", Multi::Refused, true},
  };
  // Five edits far apart: five ranges.
  new_ = old_;
  for (size_t at : {300'000u, 900'000u, 1'500'000u, 2'100'000u, 2'700'000u}) std::memcpy(new_.data() + at, "CHANGED!", 8);
  const std::string body(new_.begin(), new_.end());
  const auto index = WriteChunkIndex(ChunkBytes(new_));
  const std::string index_text(index.begin(), index.end());
  const std::string total = "/" + std::to_string(body.size());
  for (const auto& c : cases) {
    Files::WriteAllBytes(device_ / "f.bin", old_);
    index_sha_ = crypto::Sha256Hex(index);
    RawServer server([&](const std::string& path, const std::string& range) -> std::string {
      if (path == "/f.bin.chunks") return Response("200 OK", "", index_text);
      if (path != "/f.bin") return Response("404 Not Found", "", "");
      auto asked = AskedRanges(range);
      if (asked.empty()) return Response("200 OK", "", body);
      auto part = [&](const ByteRange& r) { return body.substr(r.first, r.last - r.first + 1); };
      auto single = [&](const ByteRange& r) {
        return Response("206 Partial Content",
                        fmt::format("Content-Range: bytes {}-{}{}\r\n", r.first, r.last, total), part(r));
      };
      if (asked.size() == 1) return single(asked[0]);
      switch (c.multi) {
        case Multi::Coalesced: return single({asked.front().first, asked.back().last});
        case Multi::FirstOnly: return single(asked.front());
        case Multi::Whole: return Response("200 OK", "", body);
        case Multi::Refused: return Response("416 Range Not Satisfiable", "", "");
        default: break;
      }
      if (c.multi == Multi::PartsReversed) std::reverse(asked.begin(), asked.end());
      std::string multipart;
      for (size_t i = 0; i < asked.size(); ++i) {
        ByteRange r = asked[i];
        if (c.multi == Multi::BrokenPart && i == 1) ++r.first, ++r.last;
        multipart += fmt::format("\r\n--SEP\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes {}-{}{}\r\n\r\n",
                                 r.first, r.last, total) +
                     part(r);
      }
      multipart += "\r\n--SEP--\r\n";
      return Response("206 Partial Content", "Content-Type: multipart/byteranges; boundary=SEP\r\n", multipart);
    });
    LogCapture log;
    auto f = Fetch(server.Url());
    ExpectNewVersionAndNoTemporary(*f);
    const auto& s = f->stats();
    EXPECT_FALSE(s.whole) << c.what << ": " << s.why_whole;
    const auto seen = server.Ranges();
    ASSERT_FALSE(seen.empty()) << c.what;
    const size_t first = AskedRanges(seen[0]).size();
    EXPECT_EQ(first, 5u) << c.what << ": the five ranges in the first request, " << seen[0];
    // What the first request did not bring is asked again, one range each
    // (the first range came whole before the answer went wrong).
    const size_t again = c.multi == Multi::FirstOnly || c.multi == Multi::BrokenPart ? first - 1 : first;
    EXPECT_EQ(seen.size(), c.steps_down ? 1 + again : 1) << c.what;
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(AskedRanges(seen[i]).size(), 1u) << c.what << ": " << seen[i];
    EXPECT_EQ(log.ContainsSubstring("multi-range requests not used"), c.steps_down) << c.what;
    // A 200 ends its request at the first byte: none of the whole body counts.
    EXPECT_LE(s.fetched_bytes, 2u * 5 * ChunkParams{}.max + 4096) << c.what;

    if (c.steps_down) {
      // The origin is remembered: the next file from it asks one range at a
      // time from the start, without another warning.
      Files::WriteAllBytes(device_ / "f.bin", old_);
      LogCapture again_log;
      auto g = Fetch(server.Url());
      ExpectNewVersionAndNoTemporary(*g);
      EXPECT_EQ(g->stats().requests, 5) << c.what;
      EXPECT_EQ(g->stats().ranges, 5) << c.what;
      EXPECT_TRUE(again_log.Lines(LogLevel::Warning).empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace kt
