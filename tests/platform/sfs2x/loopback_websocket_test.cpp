// The loopback server's WebSocket listener: one packet per binary message at
// "/BlueBox/websocket", as web clients connect; any other path is refused.
#include <utility>  // before asio (g++ 12, C++20)

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include "platform/sfs2x/client.h"
#include "testing/sfs2x/loopback_server.h"
#include "platform/sfs2x/packet.h"
#include "platform/sockets/net_loop.h"

namespace kt::sfs2x {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
using boost::asio::ip::tcp;

// A web client's side, asynchronous on the shared loop (the server runs there too).
struct WebPeer {
  beast::websocket::stream<tcp::socket> ws{NetLoop::Context()};
  beast::flat_buffer buffer;
  // The handshake handler sets one of these, and Open pumps the loop until it does or two seconds
  // pass.
  bool open = false, failed = false;
  std::vector<Envelope> received;
  PacketReader reader{1u << 20};

  void Open(std::uint16_t port, const std::string& path) {
    boost::system::error_code ec;
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    // A failed assertion only leaves Open, not the calling test, so callers must check `open`
    // themselves.
    ASSERT_FALSE(ec);
    ws.binary(true);
    // The handshake has to be asynchronous: the server answers on this same loop, and a blocking
    // call would keep it from running.
    ws.async_handshake("127.0.0.1", path, [this](const boost::system::error_code& e) {
      if (e) {
        failed = true;
        return;
      }
      open = true;
      Read();
    });
    NetLoop::PumpUntil([&] { return open || failed; }, 2000ms);
  }
  void Read() {
    ws.async_read(buffer, [this](const boost::system::error_code& e, size_t) {
      // An error, such as a closed connection, ends the chain of reads.
      if (e) return;
      auto d = buffer.data();
      reader.Feed(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(d.data()), d.size()), received);
      // async_read appends to the buffer, so without this the next round would feed the same bytes
      // to the reader again.
      buffer.consume(buffer.size());
      Read();
    });
  }
  void Send(std::int16_t action, DataObjectPtr params) {
    Envelope e;
    e.action = action;
    e.params = std::move(params);
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(EncodePacket(e, 1024, 100000));
    // The handler's copy of `bytes` keeps the data alive until the write completes. A stream
    // allows one outstanding async_write, so wait for the reply before calling Send again.
    ws.async_write(boost::asio::buffer(*bytes), [bytes](const boost::system::error_code&, size_t) {});
  }
  // Looks through everything received so far, earlier packets included, and returns the last
  // match, or null after two seconds. The pointer goes into `received`, so use it before the loop
  // runs again, as a new packet may move the elements.
  const Envelope* WaitFor(std::int16_t action) {
    const Envelope* found = nullptr;
    NetLoop::PumpUntil(
        [&] {
          for (auto& e : received)
            if (e.action == action) found = &e;
          return found != nullptr;
        },
        2000ms);
    return found;
  }
};

TEST(Sfs2xLoopbackWebSocket, SpeaksThePacketsOverBinaryMessages) {
  LoopbackServer server;
  server.Start();
  auto port = server.StartWebSocket();
  WebPeer peer;
  peer.Open(port, "/BlueBox/websocket");
  ASSERT_TRUE(peer.open);

  auto hs = DataObject::Create();
  hs->PutUtfString("api", "1.8.6").PutUtfString("cl", "JavaScript");
  // Actions follow in order: 0 carries the handshake, 1 the login and 4 the room join, each sent
  // once the previous reply has arrived.
  peer.Send(0, hs);
  auto* reply = peer.WaitFor(0);
  ASSERT_TRUE(reply);
  const std::string token = reply->params->GetUtfString("tk");
  EXPECT_EQ(token.size(), 32u);

  auto login = DataObject::Create();
  login->PutUtfString("zn", "BasicExample").PutUtfString("un", "web").PutUtfString("pw", "");
  peer.Send(1, login);
  auto* in = peer.WaitFor(1);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->params->GetUtfString("un"), "web");
  EXPECT_EQ(server.LoggedInCount(), 1u);

  // A TCP client and the web client meet in the same room.
  Client tcp;
  bool joined = false;
  // Each listener starts the next step: connection leads to login, and login to the room join.
  tcp.AddEventListener(events::kConnection, [&](auto&) { tcp.Login("tcp", "", "BasicExample"); });
  tcp.AddEventListener(events::kLogin, [&](auto&) { tcp.JoinRoom(std::string("Lobby")); });
  tcp.AddEventListener(events::kRoomJoin, [&](auto&) { joined = true; });
  std::string entered;
  tcp.AddEventListener(events::kUserEnterRoom, [&](const ClientEvent& e) { entered = e.params.GetUser("user")->Name(); });
  tcp.Connect("127.0.0.1", server.Port());
  // The predicate calls ProcessEvents so that the listeners run while the loop is pumped. The TCP
  // client must be in the room before the web client joins, so that it can be told of the
  // newcomer.
  ASSERT_TRUE(NetLoop::PumpUntil(
      [&] {
        tcp.ProcessEvents();
        return joined;
      },
      2000ms));
  auto join = DataObject::Create();
  join->PutUtfString("n", "Lobby");
  peer.Send(4, join);
  ASSERT_TRUE(peer.WaitFor(4));
  EXPECT_TRUE(NetLoop::PumpUntil(
      [&] {
        tcp.ProcessEvents();
        return entered == "web";
      },
      2000ms));
  EXPECT_EQ(server.RoomUsers("Lobby"), (std::vector<std::string>{"tcp", "web"}));
}

TEST(Sfs2xLoopbackWebSocket, OtherPathsAreRefused) {
  LoopbackServer server;
  auto port = server.StartWebSocket();
  WebPeer peer;
  peer.Open(port, "/websocket");
  // Both flags are checked because a handshake that merely timed out would leave both false;
  // `failed` shows that it ended with an error.
  EXPECT_TRUE(peer.failed);
  EXPECT_FALSE(peer.open);
}

}  // namespace
}  // namespace kt::sfs2x
