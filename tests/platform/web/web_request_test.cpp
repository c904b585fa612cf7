#include "platform/web/web_request.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "platform/io/crypto.h"
#include "platform/web/web_totals.h"
#include "support/engine_fixture.h"
#include "support/http_server.h"
#include "support/socket_peer.h"

namespace kt {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;

class WebRequestTest : public ::testing::Test {
 protected:
  // Tests replace the settings as a whole, so a copy taken here is enough to undo them, even after
  // a failed assertion.
  void SetUp() override { saved_ = Web::Settings(); }
  void TearDown() override { Web::SetSettings(saved_); }

  // Every wait is bounded; a request that never finishes fails the test.
  static void Finish(WebRequest& r, std::chrono::milliseconds limit = 20s) {
    // A failed ASSERT leaves only this helper; the calling test goes on with the unfinished
    // request.
    ASSERT_TRUE(Web::PumpUntil([&] { return r.IsDone(); }, limit)) << "request did not finish: " << r.Url();
  }

  WebSettings saved_;
};

// A loopback port nobody listens on.
int RefusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 from this initialisation, which makes bind pick a free one; getsockname then
  // reads the choice back. The socket is never set to listen, so a connection to that port is
  // refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The address holds the port in network byte order.
  return ntohs(addr.sin_port);
}

TEST_F(WebRequestTest, GetDeliversBodyHeadersAndStatusLine) {
  HttpServer server;
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Custom", "yes");
    res.set_content("hello world", "text/plain");
  });
  server.Start();

  auto r = WebRequest::Get(server.Url() + "/hello?x=1", {{"User-Agent", "test agent"}, {"X-Extra", "1"}});
  // Nothing has been polled yet, so the request shows no progress even if the server has answered
  // already.
  EXPECT_FALSE(r->IsDone());
  EXPECT_EQ(r->Progress(), 0.0f);
  Finish(*r);
  EXPECT_EQ(r->Error(), "");
  EXPECT_EQ(r->Text(), "hello world");
  EXPECT_EQ(r->Bytes().size(), 11u);
  EXPECT_EQ(r->StatusCode(), 200);
  // STATUS is no real header: the status line is filed under that name beside the headers.
  EXPECT_EQ(r->ResponseHeader("STATUS"), "HTTP/1.1 200 OK");
  EXPECT_EQ(r->ResponseHeader("x-custom"), "yes");  // any letter case
  EXPECT_EQ(r->ResponseHeader("Content-Length"), "11");
  // An absent header reads as empty text, so callers cannot tell it from one sent without a value.
  EXPECT_EQ(r->ResponseHeader("Missing"), "");
  EXPECT_EQ(r->Progress(), 1.0f);
  EXPECT_EQ(r->Url(), server.Url() + "/hello?x=1");
  EXPECT_FALSE(r->MoveNext());
  auto sent = server.LastHeaders("/hello");
  EXPECT_EQ(sent.find("User-Agent")->second, "test agent");
  EXPECT_EQ(sent.find("X-Extra")->second, "1");

  // Releasing a finished request frees the body but leaves it done and without error, unlike a
  // release in flight, which sets one.
  r->Release();
  EXPECT_TRUE(r->IsDone());
  EXPECT_EQ(r->Error(), "");
  EXPECT_TRUE(r->Bytes().empty());
  EXPECT_EQ(Web::InFlight(), 0u);
}

TEST_F(WebRequestTest, ABracketedIpv6LiteralIsReached) {
  if (!test::HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  HttpServer server({.host = "::1"});
  server.Get("/v6", [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.remote_addr, "text/plain"); });
  server.Start();
  ASSERT_EQ(server.Url(), "http://[::1]:" + std::to_string(server.Port()));
  auto r = WebRequest::Get(server.Url() + "/v6");
  Finish(*r);
  EXPECT_EQ(r->Error(), "");
  EXPECT_EQ(r->Text(), "::1") << "came over IPv6";
  EXPECT_EQ(server.LastHeaders("/v6").find("Host")->second, "[::1]:" + std::to_string(server.Port()));
}

TEST_F(WebRequestTest, ErrorStatusesAreErrorsWithTheStatusLineAndKeepTheBody) {
  HttpServer server;
  server.Fail("/500", 500);
  server.Fail("/403", 403);
  server.Start();
  struct Case {
    std::string path;
    long status;
    std::string error;
  } cases[] = {
      {"/500", 500, "HTTP/1.1 500 Internal Server Error"},
      {"/403", 403, "HTTP/1.1 403 Forbidden"},
      {"/missing", 404, "HTTP/1.1 404 Not Found"},
  };
  // The transfer itself succeeds here, yet the status makes it an error, and the error text is the
  // status line word for word.
  for (auto& c : cases) {
    auto r = WebRequest::Get(server.Url() + c.path);
    Finish(*r);
    EXPECT_EQ(r->StatusCode(), c.status) << c.path;
    EXPECT_EQ(r->Error(), c.error) << c.path;
    EXPECT_EQ(r->ResponseHeader("STATUS"), c.error) << c.path;
  }
  auto r = WebRequest::Get(server.Url() + "/500");
  Finish(*r);
  EXPECT_EQ(r->Text(), "failure body");
}

TEST_F(WebRequestTest, BrokenTransfersEndAsErrorsInsteadOfHanging) {
  WebSettings s;
  // Short limits let the silent servers be given up well within the 15 s allowed for each wait
  // below.
  s.low_speed_time = 1s;
  s.connect_timeout = 2000ms;
  Web::SetSettings(s);
  HttpServer server;
  // Four ways to fail: a refused connection, a server that says nothing, one that goes silent
  // after three bytes of a longer body, and one that breaks off before the announced 100000 bytes.
  server.Stall("/stall");
  server.StallAfter("/stall-body", "abc", 1000);
  server.CutShort("/cut", std::string(100000, 'x'), 1000);
  server.Start();
  std::string urls[] = {
      "http://127.0.0.1:" + std::to_string(RefusedPort()) + "/file",
      server.Url() + "/stall",
      server.Url() + "/stall-body",
      server.Url() + "/cut",
  };
  std::vector<std::unique_ptr<WebRequest>> requests;
  // All are started before the first wait, so their timeouts run side by side instead of adding
  // up.
  for (auto& u : urls) requests.push_back(WebRequest::Get(u));
  for (auto& r : requests) {
    Finish(*r, 15s);
    EXPECT_NE(r->Error(), "") << r->Url();
  }
  // Leaving out the first letter accepts both "Connect" and "connect".
  EXPECT_NE(requests[0]->Error().find("onnect"), std::string::npos) << requests[0]->Error();
  EXPECT_LT(requests[3]->BytesReceived(), 100000u);
}

TEST_F(WebRequestTest, ADripBelowTheMinimumRateIsCut) {
  WebSettings s;
  // The server below sends one byte every 100 ms, about 10 bytes a second. It is never fully
  // silent, so the average rate has to trigger the cut.
  s.low_speed_time = 1s;  // default rate: 1 kB/s
  Web::SetSettings(s);
  HttpServer server;
  server.Get("/drip", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 100; ++i) {  // 10 bytes a second, 10 s at most
        // The write fails once the client has hung up, which ends the handler early.
        if (!sink.write("x", 1)) return false;
        std::this_thread::sleep_for(100ms);
      }
      sink.done();
      return true;
    });
  });
  server.Start();
  auto r = WebRequest::Get(server.Url() + "/drip");
  // The full drip would take 10 s, so finishing within 8 s already shows that it was cut.
  Finish(*r, 8s);
  EXPECT_NE(r->Error(), "");
  EXPECT_LT(r->BytesReceived(), 100u);
}

TEST_F(WebRequestTest, BodiesInMemoryAreCappedAndLogLinesCarryOnlyTheirStart) {
  WebSettings s;
  // The bodies below sit on both sides of the cap: 10000 bytes pass, 10001 do not.
  s.max_memory_body = 10000;
  Web::SetSettings(s);
  HttpServer server;
  server.Get("/small", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(10000, 's'), "text/plain"); });
  server.Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(10001, 'b'), "text/plain"); });
  server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {  // no length announced
    // Without an announced length the cap has to be applied to the bytes as they arrive; these
    // chunks add up to 20000, twice the limit.
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 20; ++i)
        if (!sink.write(std::string(1000, 'c').data(), 1000)) return false;
      sink.done();
      return true;
    });
  });
  server.Start();
  auto small = WebRequest::Get(server.Url() + "/small");
  Finish(*small);
  EXPECT_EQ(small->Error(), "");
  // A shortened body is followed by its full length; one that fits the limit exactly is given
  // unchanged, as the next check shows.
  EXPECT_EQ(small->BodyForLog(100), std::string(100, 's') + "... (10000 bytes in all)");
  EXPECT_EQ(small->BodyForLog(10000), small->Text());
  for (std::string path : {"/big", "/chunked"}) {
    auto r = WebRequest::Get(server.Url() + path);
    Finish(*r);
    EXPECT_NE(r->Error().find("larger than the limit"), std::string::npos) << path << ": " << r->Error();
    EXPECT_LE(r->Bytes().size(), 10000u) << path;
  }
  // A sink is not held to the cap.
  size_t streamed = 0;
  WebRequest::Options opt;
  // The same 10001 bytes that failed above go through here, because they are handed on instead of
  // collected.
  opt.body_sink = [&](std::span<const std::uint8_t> b) { streamed += b.size(); return true; };
  auto sunk = WebRequest::Get(server.Url() + "/big", opt);
  Finish(*sunk);
  EXPECT_EQ(sunk->Error(), "");
  EXPECT_EQ(streamed, 10001u);
}

TEST_F(WebRequestTest, RedirectsAreFollowedButOnlyToWebAddresses) {
  HttpServer server;
  server.Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
  server.Get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Final", "1");
    res.set_content("moved here", "text/plain");
  });
  // The scheme has to be checked on each hop: the first address is a web address, and only the
  // redirect points to a local file.
  server.Get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/hostname"); });
  server.Start();

  auto r = WebRequest::Get(server.Url() + "/old");
  Finish(*r);
  EXPECT_EQ(r->Error(), "");
  EXPECT_EQ(r->Text(), "moved here");
  EXPECT_EQ(r->ResponseHeader("STATUS"), "HTTP/1.1 200 OK");
  EXPECT_EQ(r->ResponseHeader("X-Final"), "1");
  EXPECT_EQ(r->ResponseHeader("Location"), "");  // only the final response's headers

  // Both ways to a local file are tried: through the redirect and as the requested address itself.
  for (std::string url : {server.Url() + "/to-file", std::string("file:///etc/hostname")}) {
    auto f = WebRequest::Get(url);
    Finish(*f);
    EXPECT_NE(f->Error(), "") << url;
    // The content of that file normally ends in a line break, so finding one would mean it had
    // been read.
    EXPECT_EQ(f->Text().find(std::string("\n")), std::string::npos) << "local file content leaked through " << url;
  }
}

TEST_F(WebRequestTest, PostSendsAMultipartForm) {
  HttpServer server;
  std::string seen;
  // The handler runs on a server thread. It writes the string before it answers, and the test
  // reads it after the request is done.
  server.Post("/upload", [&seen](const httplib::Request& req, httplib::Response& res) {
    auto field = req.get_file_value("field");
    auto shot = req.get_file_value("shot");
    seen = field.content + "|" + shot.filename + "|" + shot.content_type + "|" + std::to_string(shot.content.size());
    res.set_content("ok", "text/plain");
  });
  server.Start();

  WebForm form;
  form.AddField("field", "value 1");
  // Bytes that are not valid text, so the part has to go out as binary; the server reports its
  // name, type and size for comparison.
  form.AddBinaryData("shot", std::vector<std::uint8_t>(5000, 0xAB), "screen.png", "image/png");
  auto r = WebRequest::Post(server.Url() + "/upload", form);
  Finish(*r);
  EXPECT_EQ(r->Error(), "");
  EXPECT_EQ(r->Text(), "ok");
  EXPECT_EQ(seen, "value 1|screen.png|image/png|5000");
  EXPECT_EQ(r->UploadProgress(), 1.0f);
}

TEST_F(WebRequestTest, BodySinkReceivesSuccessfulBodiesOnly) {
  HttpServer server;
  std::string big(3'000'000, '\0');
  // The pattern repeats every 251 bytes, which does not divide the usual buffer sizes, so a
  // swapped or repeated chunk would change the result.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  server.Get("/big", [&big](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/octet-stream"); });
  server.Fail("/fail", 500);
  server.Start();

  std::string streamed;
  int chunks = 0;
  WebRequest::Options opt;
  opt.body_sink = [&](std::span<const std::uint8_t> b) {
    streamed.append(reinterpret_cast<const char*>(b.data()), b.size());
    ++chunks;
    return true;
  };
  auto r = WebRequest::Get(server.Url() + "/big", opt);
  std::vector<float> progress;
  // The condition runs on every round of pumping, which makes it a place to sample progress; the
  // samples must never go down and must end at 1.
  ASSERT_TRUE(Web::PumpUntil([&] {
    progress.push_back(r->Progress());
    return r->IsDone();
  }, 20s));
  EXPECT_EQ(r->Error(), "");
  // Compared inside EXPECT_TRUE so that a mismatch does not print three million bytes.
  EXPECT_TRUE(streamed == big);
  EXPECT_GT(chunks, 1);
  EXPECT_TRUE(r->Bytes().empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 1.0f);

  // opt is used again and its sink appends to the same string, so that has to be emptied first.
  streamed.clear();
  auto f = WebRequest::Get(server.Url() + "/fail", opt);
  Finish(*f);
  EXPECT_EQ(f->Error(), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(streamed, "");
  // The body of an error response stays in memory instead of reaching the sink, so an error page
  // cannot end up in the caller's data.
  EXPECT_EQ(f->Text(), "failure body");

  WebRequest::Options refuse;
  // Returning false refuses the chunk and ends the request with a storage error, although the
  // server did nothing wrong.
  refuse.body_sink = [](std::span<const std::uint8_t>) { return false; };
  auto a = WebRequest::Get(server.Url() + "/big", refuse);
  Finish(*a);
  EXPECT_EQ(a->Error(), "The response body could not be stored");

  // A throwing sink fails its own request only; later requests still work.
  WebRequest::Options throwing;
  // The exception is caught on the way: its text is appended to the same message, and it does not
  // leave the pump.
  throwing.body_sink = [](std::span<const std::uint8_t>) -> bool { throw std::runtime_error("disk on fire"); };
  auto t = WebRequest::Get(server.Url() + "/big", throwing);
  Finish(*t);
  EXPECT_EQ(t->Error(), "The response body could not be stored: disk on fire");
  streamed.clear();
  auto after = WebRequest::Get(server.Url() + "/big", opt);
  Finish(*after);
  EXPECT_EQ(after->Error(), "");
  EXPECT_TRUE(streamed == big);
}

TEST_F(WebRequestTest, ThousandsOfRequestsShareAFewConnections) {
  WebSettings s;
  s.max_host_connections = 16;
  Web::SetSettings(s);
  HttpServer server;
  // The number in the path comes back in the body, so an answer given to the wrong request is
  // noticed.
  server.Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("#" + req.matches[1].str(), "text/plain");
  });
  server.Start();

  constexpr int kCount = 10000;
  std::vector<std::unique_ptr<WebRequest>> requests;
  requests.reserve(kCount);
  for (int i = 0; i < kCount; ++i) requests.push_back(WebRequest::Get(server.Url() + "/n/" + std::to_string(i)));
  // Requests waiting for a connection count as in flight too, not just the 16 that may run.
  EXPECT_EQ(Web::InFlight(), size_t(kCount));
  ASSERT_TRUE(Web::PumpUntil([] { return Web::InFlight() == 0; }, 120s)) << Web::InFlight() << " still in flight";
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(requests[i]->Error(), "") << i;
    ASSERT_EQ(requests[i]->Text(), "#" + std::to_string(i));
  }
  EXPECT_LE(server.MaxConcurrent(), 16);
  // Twice the cap leaves room for some reconnects and is still far below one connection per
  // request.
  EXPECT_LE(server.Connections(), 32u) << "connections are not reused";
  EXPECT_EQ(Web::InFlight(), 0u);
}

TEST_F(WebRequestTest, AStalledHostDoesNotHoldUpOthers) {
  WebSettings s;
  s.max_host_connections = 4;
  Web::SetSettings(s);
  HttpServer stalled, healthy;
  stalled.Stall("/s");
  healthy.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  stalled.Start();
  healthy.Start();
  std::vector<std::unique_ptr<WebRequest>> stuck, fine;
  // More than the network thread is handed per host: the last wait on the main thread.
  for (int i = 0; i < 1100; ++i) stuck.push_back(WebRequest::Get(stalled.Url() + "/s"));
  for (int i = 0; i < 12; ++i) fine.push_back(WebRequest::Get(healthy.Url() + "/ok"));
  ASSERT_TRUE(Web::PumpUntil([&] {
    return std::all_of(fine.begin(), fine.end(), [](auto& r) { return r->IsDone(); });
  }, 20s));
  for (auto& r : fine) EXPECT_EQ(r->Error(), "");
  EXPECT_LE(stalled.TotalHits(), 4) << "more transfers than the host cap ran at once";
  for (auto& r : stuck) EXPECT_FALSE(r->IsDone());
  EXPECT_EQ(Web::InFlight(), stuck.size());
  stuck.back()->Release();  // one that never reached the network thread
  EXPECT_TRUE(stuck.back()->IsDone());
  EXPECT_EQ(stuck.back()->Error(), "The request was released before it finished");
  stuck.clear();  // released while waiting, queued or running
  EXPECT_EQ(Web::InFlight(), 0u);
}

// Past the hand-off to the network thread, requests wait on the main thread as
// a compact record; what they set must come back intact and in order.
TEST_F(WebRequestTest, WaitingRequestsKeepTheirOrderOptionsAndSettingsUntilTheirTurn) {
  WebSettings s;
  s.max_host_connections = 1;  // the server sees the order the requests go in
  Web::SetSettings(s);
  HttpServer server;
  std::mutex mu;
  std::vector<int> order;
  server.Get(R"(/n/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      order.push_back(std::stoi(req.matches[1].str()));
    }
    res.set_content("#" + req.matches[1].str() + req.get_header_value("X-Tag"), "text/plain");
  });
  server.Start();
  test::TempDir dir;
  const auto url = [&](int i) { return server.Url() + "/n/" + std::to_string(i); };
  const auto body = [](int i) { return "#" + std::to_string(i); };

  std::string upper_md5 = crypto::Md5Hex(body(1102));
  for (char& c : upper_md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  constexpr int kCount = 1200;  // beyond the hand-off of one host
  std::vector<std::unique_ptr<WebRequest>> requests;
  for (int i = 0; i < kCount; ++i) {
    WebRequest::Options o;
    switch (i) {
      case 1100:  // a body file in a folder, with its MD5
        o.body_file = WebBodyFile{(dir.path() / std::to_string(i)).string(), crypto::Md5Hex(body(i)), Flush::ToSystem, false};
        break;
      case 1101:  // a path that is not the folder plus the URL's last part
        o.body_file = WebBodyFile{(dir.path() / "elsewhere.bin").string(), std::nullopt, Flush::ToSystem, false};
        break;
      case 1102:  // an MD5 in uppercase is kept as it was written, and fails
        o.body_file = WebBodyFile{(dir.path() / std::to_string(i)).string(), upper_md5, Flush::ToSystem, false};
        break;
      case 1103:
        o.headers = {{"X-Tag", "!"}};
        break;
    }
    requests.push_back(WebRequest::Get(url(i), std::move(o)));
  }
  // Waiting ones have no results yet, and read as empty.
  const WebRequest& waiting = *requests[1150];
  EXPECT_FALSE(waiting.IsDone());
  EXPECT_EQ(waiting.Error(), "");
  EXPECT_TRUE(waiting.Bytes().empty() && waiting.ResponseHeaders().empty() && waiting.BodyMd5().empty());
  EXPECT_EQ(waiting.StatusCode(), 0);
  EXPECT_EQ(waiting.Url(), url(1150));
  // Released before their turn, at the head, inside and at the end of the waiting list.
  const std::vector<int> released{1024, 1050, 1051, 1199};
  for (int i : released) {
    requests[i]->Release();
    EXPECT_EQ(requests[i]->Error(), "The request was released before it finished");
    EXPECT_EQ(requests[i]->Url(), url(i));
  }
  // Settings changed meanwhile: those issued before keep theirs.
  WebSettings tight = s;
  tight.max_memory_body = 2;
  Web::SetSettings(tight);
  auto late = WebRequest::Get(url(kCount));

  ASSERT_TRUE(Web::PumpUntil([] { return Web::InFlight() == 0; }, 120s)) << Web::InFlight() << " still in flight";
  std::vector<int> expected;
  for (int i = 0; i < kCount; ++i)
    if (std::find(released.begin(), released.end(), i) == released.end()) expected.push_back(i);
  expected.push_back(kCount);
  EXPECT_EQ(order, expected) << "the requests went out in another order";
  for (int i : expected) {
    if (i == kCount) continue;
    const WebRequest& r = *requests[i];
    if (i == 1102) {
      EXPECT_NE(r.Error().find("instead of " + upper_md5), std::string::npos) << r.Error();
      EXPECT_FALSE(Files::Exists(dir.path() / std::to_string(i)));
      continue;
    }
    ASSERT_EQ(r.Error(), "") << i;
    ASSERT_EQ(r.Url(), url(i));
    if (i == 1100) {
      EXPECT_EQ(Files::ReadAllText(dir.path() / "1100"), body(i));
    } else if (i == 1101) {
      EXPECT_EQ(Files::ReadAllText(dir.path() / "elsewhere.bin"), body(i));
    } else {
      ASSERT_EQ(r.Text(), body(i) + (i == 1103 ? "!" : "")) << i;
    }
  }
  EXPECT_NE(late->Error().find("larger than the limit"), std::string::npos) << late->Error();
}

TEST_F(WebRequestTest, ReleasingARequestInFlightAbortsIt) {
  HttpServer server;
  server.Stall("/stall");
  server.Start();
  auto r = WebRequest::Get(server.Url() + "/stall");
  // Waits until the server has seen the request, so the release hits a running transfer and not
  // one still queued.
  Web::PumpUntil([&] { return server.Hits("/stall") > 0; }, 10s);
  r->Release();
  EXPECT_TRUE(r->IsDone());
  // Release ends the request as done but with an error, so an aborted body cannot pass for a
  // complete one.
  EXPECT_NE(r->Error(), "");
  EXPECT_EQ(Web::InFlight(), 0u);
  auto gone = WebRequest::Get(server.Url() + "/stall");
  gone.reset();  // destroying in flight is a release too
  EXPECT_EQ(Web::InFlight(), 0u);
  // A poll after both are gone must not reach back to the released request or the destroyed one.
  Web::Poll();
}

TEST_F(WebRequestTest, TlsPeersAreVerified) {
  HttpServer server({.tls = true});
  server.Get("/secret", [](const httplib::Request&, httplib::Response& res) { res.set_content("over tls", "text/plain"); });
  server.Start();

  // No authority has been named for the test server's certificate yet, so the connection must fail
  // before any body is handed over.
  auto untrusted = WebRequest::Get(server.Url() + "/secret");
  Finish(*untrusted);
  EXPECT_NE(untrusted->Error(), "");
  EXPECT_EQ(untrusted->Text(), "");

  // The setting, or either variable the curl tool reads.
  const std::string cert = server.CertificateFile().string();
  for (const char* variable : {"", "CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    WebSettings s;
    if (*variable)
      ::setenv(variable, cert.c_str(), 1);
    else
      s.ca_file = cert;
    // Called with fresh settings in each round, so the ca_file of an earlier round is gone and the
    // variable has to do the work alone.
    Web::SetSettings(s);
    auto trusted = WebRequest::Get(server.Url() + "/secret");
    Finish(*trusted);
    // Unset before the next round, where it could otherwise hide a variable that is ignored.
    if (*variable) ::unsetenv(variable);
    EXPECT_EQ(trusted->Error(), "") << variable;
    EXPECT_EQ(trusted->Text(), "over tls") << variable;
  }
}

// --- off the frame loop ----------------------------------------------------------

TEST_F(WebRequestTest, TransfersMoveBetweenFramesAndSinksRunOnTheMainThread) {
  HttpServer server;
  server.Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("#" + req.matches[1].str(), "text/plain");
  });
  server.Start();
  constexpr int kCount = 300;
  std::vector<std::unique_ptr<WebRequest>> requests;
  for (int i = 0; i < kCount; ++i) requests.push_back(WebRequest::Get(server.Url() + "/n/" + std::to_string(i)));
  // No frame runs while the server answers all of them (16 at a time).
  for (int i = 0; i < 1000 && server.TotalHits() < kCount; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.TotalHits(), kCount);
  // All answers may have arrived by now, but no poll has passed them on, so code between two polls
  // sees stable results.
  for (auto& r : requests) EXPECT_FALSE(r->IsDone()) << "results change only inside a poll";
  ASSERT_TRUE(Web::PumpUntil([] { return Web::InFlight() == 0; }, 5s));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(requests[i]->Text(), "#" + std::to_string(i));

  const auto main_thread = std::this_thread::get_id();
  bool elsewhere = false;
  WebRequest::Options opt;
  opt.body_sink = [&](std::span<const std::uint8_t>) {
    // Collected with |= so that one chunk delivered on another thread is remembered, whatever
    // comes after it.
    elsewhere |= std::this_thread::get_id() != main_thread;
    return true;
  };
  auto sunk = WebRequest::Get(server.Url() + "/n/1", opt);
  Finish(*sunk);
  EXPECT_EQ(sunk->Error(), "");
  EXPECT_FALSE(elsewhere);
}

TEST_F(WebRequestTest, ChangeCallbacksAndTotalsFollowRequestsAsTheyMove) {
  HttpServer server;
  server.Get("/fixed", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1000, 'f'), "application/octet-stream");
  });
  server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      sink.write("0123456789", 10);
      sink.done();
      return true;
    });
  });
  server.StallAfter("/half", "abcde", 10);
  server.Stall("/early");
  server.Fail("/missing", 404);
  server.Start();

  // Made before the restart: never counted, whatever it does later.
  auto before = WebRequest::Get(server.Url() + "/fixed");
  WebTotalsRestart();
  EXPECT_EQ(WebTotalsNow().requests, 0u);

  const auto main_thread = std::this_thread::get_id();
  std::map<std::string, int> calls;
  bool elsewhere = false;
  auto watched = [&](const std::string& path) {
    WebRequest::Options o;
    // The path is captured by value because the callback outlives this call; the counters are
    // locals of the test and are taken by reference.
    o.on_change = [&, path] {
      elsewhere |= std::this_thread::get_id() != main_thread;
      ++calls[path];
    };
    return WebRequest::Get(server.Url() + path, std::move(o));
  };
  auto fixed = watched("/fixed");
  auto chunked = watched("/chunked");
  auto missing = watched("/missing");
  auto half = watched("/half");
  auto early = watched("/early");
  // Five and not six, because the request made before the restart stays out. No poll has run
  // since, so not one length is known.
  EXPECT_EQ(WebTotalsNow().requests, 5u);
  EXPECT_EQ(WebTotalsNow().unknown_lengths, 5u);
  EXPECT_EQ(WebTotalsNow().current, server.Url() + "/fixed") << "the oldest running one before any byte came";

  // /early gets no answer and /half stops at five bytes, so the wait cannot ask for those two to
  // be done.
  ASSERT_TRUE(Web::PumpUntil([&] {
    return before->IsDone() && fixed->IsDone() && chunked->IsDone() && missing->IsDone() && half->BytesReceived() == 5;
  }, 20s));
  EXPECT_FALSE(elsewhere);
  EXPECT_GE(calls["/fixed"], 1);
  EXPECT_GE(calls["/half"], 1) << "progress alone is news";
  EXPECT_EQ(calls["/early"], 0) << "nothing came, nothing to visit";
  // A snapshot: the polls that follow find two requests still open but nothing new, and must not
  // call anyone.
  const std::map<std::string, int> seen = calls;
  for (int i = 0; i < 5; ++i) Web::Poll();
  EXPECT_EQ(calls, seen) << "no news, no calls";

  const WebTotals& t = WebTotalsNow();
  EXPECT_EQ(t.requests, 5u);
  // The fixed, the chunked and the missing one; a 404 counts as done like a success.
  EXPECT_EQ(t.done, 3u);
  // 1000 from the fixed body, 10 from the chunked one, whatever the error page weighs, and the 5
  // bytes of /half.
  EXPECT_EQ(t.received, 1000u + 10 + missing->BytesReceived() + 5);
  // Announced lengths, what came of the chunked one, what is to come of /half.
  EXPECT_EQ(t.expected, 1000u + 10 + missing->BytesReceived() + 10);
  EXPECT_EQ(t.unknown_lengths, 1u) << "/early has announced nothing yet";
  // The oldest request still running is the current one; three older ones have finished.
  EXPECT_EQ(t.current, server.Url() + "/half");

  half->Release();  // ends without a poll: counted as done at once
  EXPECT_EQ(WebTotalsNow().done, 4u);
  EXPECT_EQ(WebTotalsNow().current, server.Url() + "/early");
  early.reset();
  EXPECT_EQ(WebTotalsNow().done, 5u);
  // A request that ends without announcing a length no longer counts as unknown.
  EXPECT_EQ(WebTotalsNow().unknown_lengths, 0u);
  EXPECT_EQ(WebTotalsNow().current, "");
  WebTotalsRestart();
  EXPECT_EQ(WebTotalsNow().requests, 0u);
  EXPECT_EQ(WebTotalsNow().received, 0u);
}

// --- retries ------------------------------------------------------------------

class RetryTest : public WebRequestTest {
 protected:
  void SetUp() override {
    // Must come first: it saves the settings that TearDown restores, which would otherwise be the
    // retry values set below.
    WebRequestTest::SetUp();
    WebSettings s;
    // A short base delay keeps the repeated attempts quick. The limit of 4 includes the first try.
    s.retry_base_delay = 10ms;
    s.retry_attempts = 4;
    Web::SetSettings(s);
  }
  static WebRequest::Options Retrying() {
    WebRequest::Options o;
    o.retry = true;
    return o;
  }
};

TEST_F(RetryTest, TransientFailuresAreRetriedAndOthersAreNot) {
  HttpServer server;
  // Atomic because the handlers count on server threads.
  std::atomic<int> hits_503{0}, hits_cut{0}, hits_429{0};
  server.Get("/503", [&](const httplib::Request&, httplib::Response& res) {
    // The cast to void lets one statement set the status and leave. Hits 1 and 2 fail and hit 3
    // succeeds, hence three attempts in the table.
    if (++hits_503 <= 2) return void(res.status = 503);
    res.set_content("fine", "text/plain");
  });
  server.Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
    if (++hits_cut == 1) {  // promises 100 kB, sends 1 kB, closes
      res.set_content_provider(100000, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write(std::string(1000, 'c').data(), 1000);
        // Returning false breaks the connection, so the client sees a body shorter than the
        // announced one.
        return false;
      });
      return;
    }
    res.set_content(std::string(100000, 'c'), "text/plain");
  });
  server.Get("/429", [&](const httplib::Request&, httplib::Response& res) {
    // Refused once, with a wait of one second that is far longer than the 10 ms base delay, so it
    // shows which of the two was used.
    if (++hits_429 == 1) {
      res.status = 429;
      res.set_header("Retry-After", "1");
      return;
    }
    res.set_content("after the wait", "text/plain");
  });
  server.Fail("/404", 404);
  server.Fail("/500", 500);
  server.Start();

  struct Case {
    std::string path;
    std::string error;
    int attempts;
  } cases[] = {
      {"/503", "", 3},
      {"/cut", "", 2},
      {"/429", "", 2},
      {"/404", "HTTP/1.1 404 Not Found", 1},
      {"/500", "HTTP/1.1 500 Internal Server Error", 4},  // bounded by retry_attempts
  };
  for (auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = WebRequest::Get(server.Url() + c.path, Retrying());
    Finish(*r);
    EXPECT_EQ(r->Error(), c.error) << c.path;
    EXPECT_EQ(r->Attempts(), c.attempts) << c.path;
    if (c.path == "/cut") {
      // The 1000 bytes of the broken first attempt must be dropped; kept, they would make the text
      // 101000 long.
      EXPECT_EQ(r->Text().size(), 100000u);
    }
    if (c.path == "/429") {
      // Slightly less than the second asked for, to allow for timer inaccuracy.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "Retry-After was not honoured";
    }
  }
  // Without the option nothing is retried.
  auto once = WebRequest::Get(server.Url() + "/500");
  Finish(*once);
  EXPECT_EQ(once->Attempts(), 1);
  // A refused connection counts as transient as well, so all four attempts are used up before the
  // error is reported.
  auto refused = WebRequest::Get("http://127.0.0.1:" + std::to_string(RefusedPort()) + "/x", Retrying());
  Finish(*refused);
  EXPECT_NE(refused->Error(), "");
  EXPECT_EQ(refused->Attempts(), 4);
}

// A caller sees the attempt under way while a stalled transfer is retried, and
// the totals say how long nothing came and from which request.
TEST_F(RetryTest, TheAttemptUnderWayAndTheQuietTimeAreSeenWhileItRuns) {
  HttpServer server;
  server.Stall("/stall");
  server.Start();
  WebSettings s = Web::Settings();
  s.low_speed_time = 1s;
  s.retry_attempts = 3;
  Web::SetSettings(s);
  EXPECT_EQ(WebRequest::Get(server.Url() + "/stall")->AttemptLimit(), 1) << "without Options::retry";
  WebTotalsRestart();
  auto r = WebRequest::Get(server.Url() + "/stall", Retrying());
  EXPECT_EQ(r->AttemptLimit(), 3);
  ASSERT_TRUE(Web::PumpUntil([&] { return r->Attempts() == 2; }, 10s)) << r->Attempts();
  EXPECT_FALSE(r->IsDone());
  const WebTotals& t = WebTotalsNow();
  EXPECT_EQ(t.current, server.Url() + "/stall");
  EXPECT_EQ(t.current_attempt, 2);
  EXPECT_EQ(t.current_attempt_limit, 3);
  EXPECT_GE(t.quiet_seconds, 0.9) << "a retry is no news: nothing came";
  Finish(*r);
  EXPECT_EQ(r->Attempts(), 3);
  EXPECT_NE(r->Error(), "");
  EXPECT_EQ(WebTotalsNow().quiet_seconds, 0) << "nothing runs";
}

// --- body files -----------------------------------------------------------------

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  // Repeatable content without a random source: with seed 1 it starts 1, 8, 15 and wraps at 251.
  // Another seed shifts the values, so the bodies of different tests differ.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
  return s;
}

// Serves `body` with an ETag, honouring "Range: bytes=N-" with 206 unless the
// If-Range validator differs; the first `cut_first` answers stop after `cut_at`
// bytes. Records the Range headers it saw.
struct RangeServer {
  std::string body;
  std::string etag = "\"v1\"";
  // Counted down by the handlers on server threads, hence atomic.
  std::atomic<int> cut_first{0};
  size_t cut_at = 0;
  // Guards ranges, which the handlers append to.
  std::mutex mu;
  std::vector<std::string> ranges;
  // Declared last and therefore destroyed first, while the fields its handlers use still exist.
  HttpServer server;

  void Start(const std::string& path) {
    server.Get(path, [this](const httplib::Request& req, httplib::Response& res) {
      std::string range = req.get_header_value("Range");
      {
        // The lock covers just the append and is released before the answer is prepared.
        std::lock_guard lock(mu);
        ranges.push_back(range);
      }
      // The server library answers a Range itself (206, Content-Range); a
      // status set here keeps the whole body.
      if (!range.empty() && req.get_header_value("If-Range") != etag) res.status = 200;
      res.set_header("ETag", etag);
      // Compares the value before the decrement: with 1, the first answer is cut and later ones,
      // finding 0 or less, are whole.
      const bool cut = cut_first-- > 0;
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this, cut](size_t offset, size_t n, httplib::DataSink& sink) {
                                 // The offset counts from the start of the body, also for a range.
                                 // Returning false at the cut ends the connection, and it keeps
                                 // the subtraction below from wrapping around.
                                 if (cut && offset >= cut_at) return false;
                                 size_t m = std::min<size_t>(n, 64 * 1024);
                                 // Shortens the last piece so the cut is exact: at 1200000,
                                 // eighteen full pieces reach 1179648 and the last one has 20352
                                 // bytes.
                                 if (cut) m = std::min(m, cut_at - offset);
                                 sink.write(body.data() + offset, m);
                                 return true;
                               });
    });
    server.Start();
  }
};

class BodyFileTest : public RetryTest {
 protected:
  WebRequest::Options ToFile(const std::string& md5) {
    // Builds on the retrying options, so a download to a file may take up to four attempts.
    auto o = Retrying();
    o.body_file = WebBodyFile{(dir_.path() / "out.bin").string(), md5, Flush::ToSystem, false};
    return o;
  }
  // A missing file reads as empty, so comparing it with the expected body fails instead of
  // throwing.
  std::string Out() const { return Files::Exists(dir_.path() / "out.bin") ? Files::ReadAllText(dir_.path() / "out.bin") : ""; }
  // Counts names that begin with a dot, as the partial file and its sidecar do; out.bin does not
  // match. Anything left after a finished request shows up here.
  size_t Temporaries() const { return Files::Enumerate(dir_.path(), ".*").size(); }
  test::TempDir dir_;
};

TEST_F(BodyFileTest, TheFileAppearsOnlyWithTheRightMd5AndAMismatchIsTriedOnceMore) {
  HttpServer server;
  const std::string body = Pattern(300000, 1);
  server.Get("/f", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/octet-stream"); });
  server.Start();

  auto good = WebRequest::Get(server.Url() + "/f", ToFile(crypto::Md5Hex(body)));
  Finish(*good);
  EXPECT_EQ(good->Error(), "");
  EXPECT_EQ(good->BodyMd5(), crypto::Md5Hex(body));
  EXPECT_TRUE(good->Bytes().empty());
  EXPECT_TRUE(Out() == body);
  EXPECT_EQ(Temporaries(), 0u);

  // Earlier content at the target must survive a failed download, so the new body may replace it
  // only after its MD5 has been checked.
  Files::WriteAllText(dir_.path() / "out.bin", "old");
  auto bad = WebRequest::Get(server.Url() + "/f", ToFile(std::string(32, '0')));
  Finish(*bad);
  EXPECT_NE(bad->Error(), "");
  // The digest of what really arrived, not the expected one, so a caller can report both.
  EXPECT_EQ(bad->BodyMd5(), crypto::Md5Hex(body));
  // One repeat and no more, although four attempts are allowed: a mismatch has its own, lower
  // limit.
  EXPECT_EQ(bad->Attempts(), 2);
  EXPECT_EQ(Out(), "old");
  EXPECT_EQ(Temporaries(), 0u);

  // A folder that cannot be written: the store error, nothing retried forever.
  auto o = ToFile(crypto::Md5Hex(body));
  // The parent folder does not exist, so the body has nowhere to go, even though the server
  // answers properly.
  o.body_file->path = (dir_.path() / "missing" / "out.bin").string();
  auto unwritable = WebRequest::Get(server.Url() + "/f", o);
  Finish(*unwritable);
  EXPECT_NE(unwritable->StoreError(), "");
  // A storage failure is reported in both places, which lets a caller tell it from a network
  // error.
  EXPECT_EQ(unwritable->Error(), unwritable->StoreError());
}

TEST_F(BodyFileTest, AnInterruptedLargeBodyResumesWithARangeRequest) {
  RangeServer rs;
  rs.body = Pattern(3'000'000, 2);
  // The first answer breaks off after 1.2 of 3 million bytes; the second attempt gets everything
  // it asks for.
  rs.cut_first = 1;
  rs.cut_at = 1'200'000;
  rs.Start("/big");
  auto r = WebRequest::Get(rs.server.Url() + "/big", ToFile(crypto::Md5Hex(rs.body)));
  Finish(*r);
  EXPECT_EQ(r->Error(), "");
  EXPECT_EQ(r->Attempts(), 2);
  // Equal content shows that the second part was joined at the right place, without a gap or an
  // overlap.
  EXPECT_TRUE(Out() == rs.body);
  ASSERT_EQ(rs.ranges.size(), 2u) << ::testing::PrintToString(rs.ranges);
  EXPECT_EQ(rs.ranges[0], "");
  EXPECT_EQ(rs.ranges[1].rfind("bytes=", 0), 0u);
  // Skips "bytes=" and reads up to the dash. The exact offset is left open, since it depends on
  // how much had been stored when the connection broke.
  EXPECT_GT(std::stoul(rs.ranges[1].substr(6)), 0u);
  EXPECT_EQ(Temporaries(), 0u);
}

TEST_F(BodyFileTest, APartialFileOfAnEarlierRunIsResumedWhenItsSidecarStillFits) {
  RangeServer rs;
  rs.body = Pattern(2'000'000, 3);
  rs.Start("/big");
  const std::string url = rs.server.Url() + "/big", md5 = crypto::Md5Hex(rs.body);
  const std::string target = (dir_.path() / "out.bin").string();
  // What a killed run leaves: the first bytes and a sidecar naming them.
  auto leave = [&](std::string partial, std::string etag, std::string sidecar_md5) {
    Files::WriteAllText(WebBodyFile::PartialPath(target), partial);
    Files::WriteAllText(WebBodyFile::SidecarPath(target),
                        fmt::format("url={}\netag={}\nlast-modified=\nmd5={}\ntotal={}\n", url, etag, sidecar_md5, rs.body.size()));
  };
  struct Case {
    const char* what;
    std::string partial, etag, sidecar_md5;
    bool asks_range;
    // Zero means that the number is not checked.
    int attempts;
  } cases[] = {
      {"matching", rs.body.substr(0, 700000), rs.etag, md5, true, 1},
      // If-Range differs: a whole body is wanted (this test server slices even
      // its 200, which the MD5 catches, so the attempts are not counted).
      {"changed on the server", rs.body.substr(0, 700000), "\"v0\"", md5, true, 0},
      {"another file's sidecar", rs.body.substr(0, 700000), rs.etag, std::string(32, 'f'), false, 1},
      {"damaged bytes", std::string(700000, 'x'), rs.etag, md5, true, 2},  // resumed, caught by the MD5, fetched again
  };
  for (auto& c : cases) {
    // The previous round left a complete file, which would make this round's content check pass on
    // its own.
    Files::Delete(target);
    // Index 0 must be the first request of this round.
    rs.ranges.clear();
    leave(c.partial, c.etag, c.sidecar_md5);
    auto r = WebRequest::Get(url, ToFile(md5));
    Finish(*r);
    EXPECT_EQ(r->Error(), "") << c.what;
    if (c.attempts) {
      EXPECT_EQ(r->Attempts(), c.attempts) << c.what;
    }
    EXPECT_TRUE(Out() == rs.body) << c.what;
    // Stops the test before the next line reads an element that may not exist.
    ASSERT_FALSE(rs.ranges.empty()) << c.what;
    // Bytes 0 to 699999 are on disk, so a resume asks from 700000 on. The comparison works both
    // ways: with a foreign sidecar, asking for that range is the failure.
    EXPECT_EQ(rs.ranges[0] == "bytes=700000-", c.asks_range) << c.what << ": " << rs.ranges[0];
    EXPECT_EQ(Temporaries(), 0u) << c.what;
  }
}

}  // namespace
}  // namespace kt
