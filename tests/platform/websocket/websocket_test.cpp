// WebSocket client against the npm `ws` peer on loopback (plain and TLS).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/engine/log.h"
#include "platform/sockets/net_loop.h"
#include "platform/websocket/websocket.h"
#include "support/socket_peer.h"
#include "support/test_certificates.h"

namespace kt {
namespace {

using namespace std::chrono_literals;
using test::NodePeer;

// Everything a socket raised, in order, as short texts.
struct Recorder {
  // The first word tells the kind of event and the rest is its payload, so tests can compare a
  // whole exchange with one list.
  std::vector<std::string> events;

  // The handlers keep a pointer to this recorder, so it must stay at the same address for as long
  // as the socket can raise events.
  void Attach(WebSocket& ws) {
    ws.OnOpen.Add([this](WebSocket&) { events.push_back("open"); });
    ws.OnMessage.Add([this](WebSocket&, const std::string& t) { events.push_back("text " + t); });
    ws.OnBinary.Add([this](WebSocket&, const std::vector<std::uint8_t>& d) { events.push_back("binary " + Hex(d)); });
    // Pieces are stored as plain characters, unlike OnBinary's hex, so a fragment of a text reads
    // as "piece hel".
    ws.OnIncompleteFrame.Add(
        [this](WebSocket&, const std::vector<std::uint8_t>& d) { events.push_back("piece " + std::string(d.begin(), d.end())); });
    ws.OnPong.Add([this](WebSocket&, const std::string& p) { events.push_back("pong " + p); });
    ws.OnError.Add([this](WebSocket&, const WebSocketError& e) { events.push_back("error " + e.message); });
    ws.OnClosed.Add([this](WebSocket&, std::uint16_t code, const std::string& reason) {
      events.push_back("closed " + std::to_string(code) + " " + reason);
    });
  }
  bool Has(std::string_view prefix) const { return Count(prefix) > 0; }
  // rfind with position 0 can only match at the start, which makes this a prefix test: "closed "
  // counts "closed 1006 " but not an error whose message mentions closing.
  int Count(std::string_view prefix) const {
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
  }
  // Many waits also end on this, so that a socket that failed stops the wait at once and the test
  // reports its events instead of running into the timeout.
  bool Closed() const { return Has("closed "); }
  static std::string Hex(const std::vector<std::uint8_t>& d) {
    std::string out;
    // Two hex digits and the terminating NUL.
    char buf[3];
    for (auto b : d) {
      std::snprintf(buf, sizeof buf, "%02x", b);
      out += buf;
    }
    return out;
  }
};

// Socket events are recorded while this runs, so a test pumps between an action and the check of
// its result. The result is false if the time runs out before the condition holds.
bool Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  return NetLoop::PumpUntil(done, timeout);
}

// The failure is only an EXPECT because gtest's ASSERT macros need a function returning void. The
// result can therefore be null, and callers have to assert it before use.
std::unique_ptr<NodePeer> StartWsPeer(std::vector<std::string> args = {}) {
  std::string error;
  auto peer = NodePeer::Start(test::SocketPeersDir(), "ws_peer.js", args, &error);
  EXPECT_TRUE(peer) << error;
  return peer;
}

// A port on which nothing listens.
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = StartWsPeer();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may use peer_ without
    // a null check.
    ASSERT_TRUE(peer_);
  }
  std::string Url(const std::string& path) { return "ws://127.0.0.1:" + std::to_string(peer_->port()) + path; }
  // The recorder is attached before Open so that it misses no event. A test can still add its own
  // handlers to the returned socket, because Open raises nothing itself and events wait for the
  // next Pump.
  std::unique_ptr<WebSocket> OpenSocket(const std::string& url, WebSocketOptions options = {}) {
    auto ws = std::make_unique<WebSocket>(url, std::move(options));
    rec_.Attach(*ws);
    ws->Open();
    return ws;
  }

  std::unique_ptr<NodePeer> peer_;
  Recorder rec_;
};

// The peer's echoes must come back in the order sent, across text and binary. The empty text at
// the end is a message of its own and is recorded as "text " with nothing after it.
TEST_F(WebSocketTest, EchoesTextAndBinaryInOrder) {
  WebSocketOptions options;
  options.headers = {{"X-Test", "yes"}};
  auto ws = OpenSocket(Url("/echo"), options);
  ws->OnOpen.Add([](WebSocket& s) {
    EXPECT_TRUE(s.Send("hello"));
    const std::uint8_t bytes[] = {0x00, 0x01, 0xff};
    EXPECT_TRUE(s.SendBinary(bytes));
    EXPECT_TRUE(s.Send(""));
  });
  // Four events are "open" and the three echoes.
  ASSERT_TRUE(Pump([&] { return rec_.events.size() >= 4 || rec_.Closed(); }));
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"open", "text hello", "binary 0001ff", "text "}));
  EXPECT_TRUE(ws->IsOpen());
  EXPECT_TRUE(peer_->Saw("header x-test yes"));
  EXPECT_TRUE(peer_->Saw("binary 0001ff"));
}

TEST_F(WebSocketTest, ACloseCodeNoCloseFrameMayCarryFailsTheConnection) {
  const struct {
    const char* path;
    const char* event;
  } cases[] = {
      {"/close-code?code=5000", "closed 1002 "},
      {"/close-code?code=4999", "closed 4999 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    rec_ = Recorder{};
    WebSocketOptions options;
    options.idle_timeout = 0ms;  // the end must not wait for the idle rule
    options.close_timeout = 300ms;
    auto ws = OpenSocket(Url(c.path), options);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Pump([&] { return rec_.Closed(); }, 5s)) << "never told";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(rec_.Has(c.event)) << rec_.events.back();
  }
}

// The client's frames as the peer logged them ("raw N <hex>"), unmasked: the
// first close frame's code, or 0.
int SentCloseCode(NodePeer& peer, int id) {
  std::string hex;
  const std::string prefix = "raw " + std::to_string(id) + " ";
  for (const auto& line : peer.Lines())
    if (line.rfind(prefix, 0) == 0) hex += line.substr(prefix.size());
  std::vector<std::uint8_t> b;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  if (b.size() < 8 || b[0] != 0x88 || (b[1] & 0x7f) < 2) return 0;
  return ((b[6] ^ b[2]) << 8) | (b[7] ^ b[3]);
}

TEST_F(WebSocketTest, AProtocolBreachIsToldAtOnceAndTheSocketEndsWithinTheCloseTimeout) {
  // The server sends the breach and then keeps TCP open without a word.
  const struct {
    const char* what;
    const char* frame;
    std::uint16_t code;
    const char* error;
  } cases[] = {
      {"reserved data opcode", "8300", 1002, "illegal opcode"},
      {"reserved control opcode", "8b00", 1002, "illegal opcode"},
      {"RSV2 bit", "a100", 1002, "illegal reserved bits"},
      {"RSV1 bit without compression", "c100", 1002, "illegal reserved bits"},
      {"masked frame from the server", "81840000000068656c6c", 1002, "was masked"},
      {"control frame over 125 bytes", "897e007e", 1002, "control frame size"},
      {"fragmented control frame", "0900", 1002, "control frame was fragmented"},
      {"continuation without a start", "8000", 1002, "continuation"},
      {"close frame of one byte", "880103", 1002, "close frame"},
      {"text that is not UTF-8", "810368c328", 1007, "not valid UTF-8"},
  };
  WebSocketOptions options;
  options.idle_timeout = 0ms;  // the news must not wait for the idle rule
  options.close_timeout = 400ms;
  std::vector<std::unique_ptr<WebSocket>> sockets;
  std::vector<Recorder> recs(std::size(cases));
  std::vector<std::chrono::steady_clock::time_point> told(std::size(cases));
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string frame = cases[i].frame;
    if (std::string_view(cases[i].what).rfind("control frame over", 0) == 0) frame += std::string(2 * 126, 'a');
    sockets.push_back(std::make_unique<WebSocket>(Url("/breach?id=" + std::to_string(i) + "&frame=" + frame), options));
    recs[i].Attach(*sockets[i]);
    sockets[i]->OnClosed.Add([&told, i](WebSocket&, std::uint16_t, const std::string&) { told[i] = std::chrono::steady_clock::now(); });
    sockets[i]->Open();
  }
  auto all = [&](auto done) {
    for (std::size_t i = 0; i < std::size(cases); ++i)
      if (!done(i)) return false;
    return true;
  };
  ASSERT_TRUE(Pump([&] { return all([&](std::size_t i) { return recs[i].Closed(); }); }, 5s));
  ASSERT_TRUE(Pump([&] { return all([&](std::size_t i) { return peer_->Saw("eof " + std::to_string(i)); }); }, 5s))
      << "the client ends TCP itself when the server does not";
  const auto ended = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto& ev = recs[i].events;
    ASSERT_EQ(ev.size(), 3u) << ev.back();
    EXPECT_EQ(ev[0], "open");
    EXPECT_NE(ev[1].find(c.error), std::string::npos) << ev[1];
    EXPECT_EQ(ev[2].rfind("closed " + std::to_string(c.code) + " ", 0), 0u) << ev[2];
    EXPECT_GT(ev[2].size(), std::string("closed 1002 ").size()) << "the reason comes with the code";
    EXPECT_LT(told[i] - start, 2s) << "told at once, not at an idle tick";
    EXPECT_EQ(SentCloseCode(*peer_, static_cast<int>(i)), c.code) << "the server is told why";
  }
  EXPECT_GE(ended - start, 350ms) << "the server gets close_timeout to end TCP first";
  EXPECT_LT(ended - start, 3s);
}

TEST_F(WebSocketTest, AnExtensionTheClientDidNotOfferFailsTheOpen) {
  WebSocketOptions options;
  options.offer_deflate = false;
  auto ws = OpenSocket(Url("/unoffered"), options);
  ASSERT_TRUE(Pump([&] { return rec_.Closed(); }, 5s));
  EXPECT_FALSE(rec_.Has("open")) << rec_.events.front();
  EXPECT_TRUE(rec_.Has("error the server at ")) << rec_.events.front();
}

TEST_F(WebSocketTest, HttpSchemeMeansWs) {
  auto ws = OpenSocket("http://127.0.0.1:" + std::to_string(peer_->port()) + "/echo?a=1");
  // The client's event and the peer's log line arrive independently, so both are awaited before
  // the log is checked.
  ASSERT_TRUE(Pump([&] { return (rec_.Has("open") && peer_->SawPrefix("open")) || rec_.Closed(); }));
  EXPECT_EQ(rec_.events, std::vector<std::string>{"open"});
  EXPECT_TRUE(peer_->Saw("open /echo?a=1"));
}

// The code 1005 is replaced by 1000 with a warning, and its reason is kept. The reason of 200
// characters is cut to 123, because a control frame carries at most 125 bytes and the code takes
// two of them.
TEST_F(WebSocketTest, ClientCloseSendsCodeAndReason) {
  struct Case {
    std::uint16_t code;
    std::string reason;
    std::string server_sees;
    bool warns;
  } cases[] = {
      {4001, "bye", "close 4001 bye", false},
      {1000, "", "close 1000 ", false},
      {1005, "x", "close 1000 x", true},  // reserved: may not go on the wire
      {4002, std::string(200, 'r'), "close 4002 " + std::string(123, 'r'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Recorder rec;
    // A new capture for each row keeps the warning of the 1005 row from being found in the row
    // after it.
    LogCapture log;
    WebSocket ws(Url("/echo"));
    rec.Attach(ws);
    ws.OnOpen.Add([&](WebSocket& s) { s.Close(c.code, c.reason); });
    ws.Open();
    // One peer serves all rows and keeps its log, so this works only while each row expects a
    // different line.
    ASSERT_TRUE(Pump([&] { return rec.Closed() && peer_->Saw(c.server_sees); }));
    EXPECT_EQ(rec.Count("closed "), 1);
    EXPECT_FALSE(rec.Has("error"));
    EXPECT_EQ(ws.State(), WebSocketState::Closed);
    EXPECT_EQ(log.ContainsSubstring("may not be sent in a close frame"), c.warns);
  }
}

TEST_F(WebSocketTest, ServerCloseReportsItsCodeAndReason) {
  auto ws = OpenSocket(Url("/close?code=4003&reason=server%20done"));
  ASSERT_TRUE(Pump([&] { return rec_.Closed(); }));
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"open", "closed 4003 server done"}));
  // A closed socket refuses to send and reports that through the result.
  EXPECT_FALSE(ws->Send("late"));
}

TEST_F(WebSocketTest, ServerCloseFrameIsToldAtOnce) {
  // The server sends its close frame and then never finishes the closing
  // handshake: the close is still reported at once, not after close_timeout.
  auto start = std::chrono::steady_clock::now();
  auto ws = OpenSocket(Url("/close-hang"));
  ASSERT_TRUE(Pump([&] { return rec_.Closed(); }));
  // Pump alone would accept up to five seconds, so this tighter limit is what checks "at once".
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"open", "closed 4001 bye"}));
  EXPECT_FALSE(ws->IsOpen());
  EXPECT_FALSE(ws->Send("late"));
}

TEST_F(WebSocketTest, TextThatIsNotUtf8ClosesWith1007) {
  auto ws = OpenSocket(Url("/bad-utf8"));
  ASSERT_TRUE(Pump([&] { return rec_.Closed() && peer_->SawPrefix("close"); }));
  ASSERT_EQ(rec_.events.size(), 3u);
  EXPECT_EQ(rec_.events[1].rfind("error ", 0), 0u);
  EXPECT_NE(rec_.events[1].find("not valid UTF-8"), std::string::npos) << rec_.events[1];
  EXPECT_EQ(rec_.events[2], "closed 1007 invalid UTF-8");
  EXPECT_TRUE(peer_->SawPrefix("close 1007")) << "the server is told why";
}

// Two sockets share the same idle timeout and differ only in whether the peer answers. The mute
// one has to end with an error and 1006, while the live one must outlast the timeout on pongs
// alone.
TEST_F(WebSocketTest, SilentPeerEndsAfterTheIdleTimeout) {
  WebSocketOptions options;
  options.idle_timeout = 600ms;
  // A live server answers the keep-alive pings: the socket stays open.
  auto live = OpenSocket(Url("/echo"), options);
  // Keeps the events of the mute socket apart from those of the live one in rec_.
  Recorder silent_rec;
  WebSocket silent(Url("/mute"), options);
  silent_rec.Attach(silent);
  silent.Open();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Pump([&] { return silent_rec.Closed(); }));
  auto took = std::chrono::steady_clock::now() - start;
  // The clock starts after Open, and the limit lies 100 ms below the 600 ms timeout to allow for
  // that and for timer tolerance.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s);
  ASSERT_EQ(silent_rec.events.size(), 3u);
  EXPECT_EQ(silent_rec.events[0], "open");
  EXPECT_NE(silent_rec.events[1].find("not even the answer to a ping"), std::string::npos) << silent_rec.events[1];
  // 1006 is the code WebSocket reserves for a connection that ended without a close frame. It is
  // reported locally and never sent.
  EXPECT_EQ(silent_rec.events[2], "closed 1006 ");
  // A condition that never holds turns this into a plain wait with the loop running. At 800 ms it
  // is longer than the idle timeout, so the live socket has to survive one more full period.
  NetLoop::PumpUntil([] { return false; }, 800ms);
  EXPECT_TRUE(live->IsOpen());
  EXPECT_FALSE(rec_.Has("closed"));
  EXPECT_TRUE(rec_.Has("pong")) << "kept alive by pings the server answered";
}

// The log shows both that the client offered the extension and that the connection agreed on it.
// The comparison of all 20000 characters shows that the text survives the round trip.
TEST_F(WebSocketTest, OffersPerMessageDeflate) {
  auto ws = OpenSocket(Url("/deflate"));
  const std::string text(20000, 'a');
  ws->OnOpen.Add([&](WebSocket& s) { s.Send(text); });
  ASSERT_TRUE(Pump([&] { return rec_.Has("text") || rec_.Closed(); }));
  EXPECT_TRUE(rec_.Has("text " + text));
  EXPECT_TRUE(peer_->SawPrefix("header sec-websocket-extensions permessage-deflate"));
  EXPECT_TRUE(peer_->SawPrefix("extensions permessage-deflate"));
}

// Compressed echoes whose inflated ends fall where the inflater's output space
// ran out: each must come back whole, and the socket must live on after it.
// Game-like texts of 1,000 to 60,000 bytes in steps of 1,000: with Beast's
// 1,536-byte reads, some of them end where the output space runs out.
std::vector<std::string> CompressibleTexts(int count) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    std::string t;
    const std::size_t size = static_cast<std::size_t>(i + 1) * 1000;
    while (t.size() < size) t += "{\"cmd\":\"bet\",\"seat\":3}";
    t.resize(size);
    texts.push_back(std::move(t));
  }
  return texts;
}

// Sends `messages` one after the other (each once the previous came back) and
// says how many came back equal. The handlers keep their state alive, since the
// socket may outlive this call.
int EchoInTurn(WebSocket& ws, std::vector<std::string> messages, bool binary, std::chrono::milliseconds timeout) {
  struct State {
    std::vector<std::string> messages;
    bool binary;
    std::size_t next = 0;
    int equal = 0;
    bool closed = false;
    void Send(WebSocket& s) {
      if (next >= messages.size()) return;
      const std::string& m = messages[next];
      if (binary)
        s.SendBinary(std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()));
      else
        s.Send(m);
    }
    void Got(WebSocket& s, std::string_view data) {
      if (next < messages.size() && data == messages[next]) ++equal;
      ++next;
      Send(s);
    }
  };
  auto state = std::make_shared<State>(State{std::move(messages), binary});
  ws.OnOpen.Add([state](WebSocket& s) { state->Send(s); });
  ws.OnMessage.Add([state](WebSocket& s, const std::string& t) { state->Got(s, t); });
  ws.OnBinary.Add([state](WebSocket& s, const std::vector<std::uint8_t>& d) {
    state->Got(s, std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  });
  ws.OnClosed.Add([state](WebSocket&, std::uint16_t, const std::string&) { state->closed = true; });
  ws.Open();
  NetLoop::PumpUntil([&] { return state->closed || state->next >= state->messages.size(); }, timeout);
  return state->equal;
}

TEST_F(WebSocketTest, DeflatedMessagesSurviveWhereTheInflatedOutputFillsTheBuffer) {
  // 32,768 zero bytes inflate to exactly the window: the message after them is
  // the one that used to fail.
  auto ws = OpenSocket(Url("/deflate"));
  const std::vector<std::string> messages = {std::string(32768, '\0'), std::string(32768, '\0'), "after"};
  EXPECT_EQ(EchoInTurn(*ws, messages, true, 10s), 3) << (rec_.events.empty() ? "" : rec_.events.back());
  EXPECT_TRUE(ws->IsOpen());
  EXPECT_TRUE(peer_->SawPrefix("extensions permessage-deflate"));
}

TEST_F(WebSocketTest, DeflatedEchoAcrossTheServersParameterSets) {
  const char* sets[] = {
      "",
      "serverNoContextTakeover=1",
      "clientNoContextTakeover=1",
      "serverNoContextTakeover=1&clientNoContextTakeover=1",
      "serverMaxWindowBits=10",
      "serverMaxWindowBits=9&clientNoContextTakeover=1",
      "clientMaxWindowBits=10",
      "serverMaxWindowBits=12&serverNoContextTakeover=1&clientMaxWindowBits=11",
  };
  const auto texts = CompressibleTexts(60);
  for (const char* set : sets) {
    SCOPED_TRACE(set);
    Recorder rec;
    WebSocket ws(Url(std::string("/deflate?threshold=0&") + set));
    rec.Attach(ws);
    EXPECT_EQ(EchoInTurn(ws, texts, false, 20s), 60) << (rec.events.empty() ? "" : rec.events.back());
    EXPECT_TRUE(ws.IsOpen());
    ws.Close();
    Pump([&] { return rec.Closed(); });
  }
  EXPECT_EQ(peer_->Count("extensions none"), 0) << "every set negotiates compression";
}

TEST_F(WebSocketTest, LargeDeflatedEcho) {
  // Just under 16 MiB, at a size whose end node's zlib leaves inside the output
  // of the last compressed bytes.
  auto ws = OpenSocket(Url("/deflate"));
  EXPECT_EQ(EchoInTurn(*ws, {std::string(16762112, '\0'), "after"}, true, 30s), 2)
      << (rec_.events.empty() ? "" : rec_.events.back());
  EXPECT_TRUE(ws->IsOpen());
}

TEST_F(WebSocketTest, NonAsciiInTheUrlIsPercentEncoded) {
  // The two escaped bytes are the UTF-8 form of one letter and become %C3%BC in the request. The
  // "r" after them is no hex digit, so it ends the escape.
  auto ws = OpenSocket(Url("/echo?player=J\xC3\xBCrgen"));
  ASSERT_TRUE(Pump([&] { return peer_->SawPrefix("open") || rec_.Closed(); }));
  EXPECT_TRUE(peer_->Saw("open /echo?player=J%C3%BCrgen"));
}

TEST_F(WebSocketTest, PingIsAnsweredWithPong) {
  auto ws = OpenSocket(Url("/echo"));
  ws->OnOpen.Add([](WebSocket& s) { EXPECT_TRUE(s.Ping("p1")); });
  // The peer logs the ping after it has answered it, so wait for both.
  ASSERT_TRUE(Pump([&] { return rec_.Has("pong") && peer_->Saw("ping p1"); }));
  EXPECT_TRUE(rec_.Has("pong p1"));
  // 126 is the first length over the limit. The call is refused without closing anything, as
  // control frames cannot be split to carry more.
  EXPECT_FALSE(ws->Ping(std::string(126, 'x'))) << "a ping payload is at most 125 bytes";
}

// The first fragment is raised alone as "hel", then the message as a whole. The last fragment gets
// no piece event, so a handler that joins pieces and also takes OnMessage would see the start
// twice.
TEST_F(WebSocketTest, FragmentedMessageRaisesIncompleteFrameThenWholeMessage) {
  auto ws = OpenSocket(Url("/fragments"));
  ASSERT_TRUE(Pump([&] { return rec_.Has("text"); }));
  EXPECT_EQ(rec_.events, (std::vector<std::string>{"open", "piece hel", "text hello"}));
}

TEST_F(WebSocketTest, FailuresEndInOneErrorThenClosed) {
  struct Case {
    std::string url;
    std::string message;
  } cases[] = {
      {"not a url", "invalid URL \"not a url\""},
      {"ws://", "the host is missing"},
      {"ftp://127.0.0.1:21/", "unsupported scheme \"ftp\""},
      {"ws://127.0.0.1:" + std::to_string(kt::test::ClosedPort()) + "/", "cannot connect to 127.0.0.1:"},
      {Url("/reject"), "answered HTTP 403 Forbidden instead of switching to WebSocket"},
      {Url("/silent"), "timed out after 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Recorder rec;
    WebSocketOptions options;
    options.open_timeout = 300ms;
    WebSocket ws(c.url, options);
    rec.Attach(ws);
    ws.Open();
    EXPECT_TRUE(rec.events.empty()) << "nothing is raised from inside Open";
    ASSERT_TRUE(Pump([&] { return rec.Closed(); }));
    ASSERT_EQ(rec.events.size(), 2u);
    EXPECT_NE(rec.events[0].find(c.message), std::string::npos) << rec.events[0];
    EXPECT_EQ(rec.events[1], "closed 1006 ");
    EXPECT_FALSE(ws.Send("x"));
  }
}

// A connection that breaks off without a close frame gives an error before the close, unlike a
// close the server announced, which gives only "closed".
TEST_F(WebSocketTest, LostConnectionIsAnErrorThenAbnormalClose) {
  auto ws = OpenSocket(Url("/drop"));
  ASSERT_TRUE(Pump([&] { return rec_.Closed(); }));
  ASSERT_EQ(rec_.events.size(), 3u);
  EXPECT_EQ(rec_.events[0], "open");
  EXPECT_EQ(rec_.events[1].rfind("error connection to ", 0), 0u) << rec_.events[1];
  EXPECT_EQ(rec_.events[2], "closed 1006 ");
}

// A refused text is dropped and not queued for later, which the peer's log confirms at the end.
// Giving up during the connection attempt is the caller's own choice, so it yields "closed 1006 "
// with no error.
TEST_F(WebSocketTest, SendsAreRefusedUnlessOpen) {
  WebSocket ws(Url("/echo"));
  rec_.Attach(ws);
  EXPECT_FALSE(ws.Send("before open"));
  ws.Open();
  EXPECT_EQ(ws.State(), WebSocketState::Connecting);
  EXPECT_FALSE(ws.Send("while connecting"));
  ws.Close();  // abandons the attempt
  ASSERT_TRUE(Pump([&] { return rec_.Closed(); }));
  EXPECT_EQ(rec_.events, std::vector<std::string>{"closed 1006 "});
  EXPECT_FALSE(peer_->SawPrefix("text"));
}

TEST_F(WebSocketTest, HandlerMayDestroyItsSocket) {
  auto ws = std::make_unique<WebSocket>(Url("/echo"));
  bool opened = false;
  // The reset destroys the socket while its own OnOpen is still running. The flag is set first, so
  // nothing captured is touched once the socket that holds this handler is gone.
  ws->OnOpen.Add([&](WebSocket&) {
    opened = true;
    ws.reset();
  });
  ws->OnClosed.Add([](WebSocket&, std::uint16_t, const std::string&) { ADD_FAILURE() << "raised after destruction"; });
  ws->Open();
  // The socket still closes properly in the background.
  ASSERT_TRUE(Pump([&] { return peer_->Saw("close 1001 "); }));
  EXPECT_TRUE(opened);
}

TEST_F(WebSocketTest, DestroyedWhileConnectingRaisesNothing) {
  {
    WebSocket ws(Url("/silent"));
    ws.OnError.Add([](WebSocket&, const WebSocketError& e) { ADD_FAILURE() << e.message; });
    ws.OnClosed.Add([](WebSocket&, std::uint16_t, const std::string&) { ADD_FAILURE() << "closed"; });
    ws.Open();
    // Lets the attempt get under way, so the destructor meets a connection that is still waiting
    // for its answer.
    NetLoop::PumpUntil([] { return false; }, 50ms);
  }
  // The socket is gone by now; this gives any late event the chance to show up as a failure.
  NetLoop::PumpUntil([] { return false; }, 100ms);
}

TEST(WebSocketIpv6, ABracketedLiteralOpensAndEchoes) {
  if (!test::HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  auto peer = StartWsPeer({"--host", "::1"});
  ASSERT_TRUE(peer);
  WebSocket ws("ws://[::1]:" + std::to_string(peer->port()) + "/echo");
  Recorder rec;
  rec.Attach(ws);
  ws.OnOpen.Add([](WebSocket& s) { s.Send("over v6"); });
  ws.Open();
  ASSERT_TRUE(Pump([&] { return rec.Has("text") || rec.Closed(); }));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"open", "text over v6"}));
  EXPECT_TRUE(peer->Saw("text over v6"));
}

// The rows pair a certificate with a trust file and an address. Naming the self-signed certificate
// itself as trusted is enough to open. The last row reaches the same server with the right
// authority, but by an address the certificate does not name, so only the host check fails.
TEST(WebSocketTls, SaysWhyACertificateIsRejected) {
  // Declared before the peers, which are started with its files, so it is destroyed after them.
  test::TestCertificates certs;
  auto self_signed = StartWsPeer({"--tls", certs.self_signed_cert, certs.self_signed_key});
  auto ca_signed = StartWsPeer({"--tls", certs.server_cert, certs.server_key});
  ASSERT_TRUE(self_signed && ca_signed);
  std::string self_port = std::to_string(self_signed->port()), ca_port = std::to_string(ca_signed->port());
  struct Case {
    std::string url;
    std::string ca_file;
    std::string outcome;  // the first event
  } cases[] = {
      {"wss://localhost:" + self_port + "/echo", certs.self_signed_cert, "open"},
      {"https://localhost:" + ca_port + "/echo", certs.ca_cert, "open"},
      {"wss://localhost:" + self_port + "/echo", "",
       "error TLS handshake with localhost failed: the certificate of localhost is self-signed and not trusted"},
      {"wss://localhost:" + ca_port + "/echo", "",
       "error TLS handshake with localhost failed: the certificate of localhost was issued by an unknown certificate "
       "authority"},
      {"wss://127.0.0.1:" + ca_port + "/echo", certs.ca_cert,
       "error TLS handshake with 127.0.0.1 failed: the certificate of 127.0.0.1 does not name that host (host-name "
       "mismatch)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " trusting " + (c.ca_file.empty() ? "the system only" : c.ca_file));
    WebSocketOptions options;
    options.ca_file = c.ca_file;
    WebSocket ws(c.url, options);
    Recorder rec;
    rec.Attach(ws);
    ws.OnOpen.Add([](WebSocket& s) { s.Send("over tls"); });
    ws.Open();
    // A good connection ends this with the echo and a refused one with the close. The error comes
    // before the close, so the first event is enough to tell the outcome.
    ASSERT_TRUE(Pump([&] { return rec.Has("text") || rec.Closed(); }));
    ASSERT_FALSE(rec.events.empty());
    EXPECT_EQ(rec.events[0].rfind(c.outcome, 0), 0u) << rec.events[0];
    if (c.outcome == "open") {
      EXPECT_TRUE(rec.Has("text over tls"));
    }
  }
}

TEST(WebSocketTls, UnreadableTrustFileIsAnError) {
  WebSocketOptions options;
  options.ca_file = "/nonexistent/ca.pem";
  WebSocket ws("wss://localhost:1/", options);
  Recorder rec;
  rec.Attach(ws);
  ws.Open();
  ASSERT_TRUE(Pump([&] { return rec.Closed(); }));
  ASSERT_EQ(rec.events.size(), 2u);
  // The message is about the file and not about connecting to port 1, so the trust file is checked
  // before any connection failure is reported.
  EXPECT_EQ(rec.events[0].rfind("error cannot read the trusted certificates in /nonexistent/ca.pem", 0), 0u)
      << rec.events[0];
}

}  // namespace
}  // namespace kt
