// WebSocket client over the frame-polled network loop (Beast on NetLoop's io_context).
//
// Contract:
//  - No threads of ours: every event is raised on the main thread, from inside
//    NetLoop::Poll (the frame hook) or NetLoop::PumpUntil. Nothing is ever raised
//    from inside a call of this class, so handlers attached right after Open()
//    see everything, including a URL that does not parse.
//  - Schemes: ws, wss, http (means ws) and https (means wss). wss verifies the
//    server's certificate chain and host name (the system's trust store plus
//    WebSocketOptions::ca_file) and sends SNI; a rejected certificate is told
//    as what it is (self-signed, unknown authority, host-name mismatch ...).
//  - Liveness: with an idle_timeout, a socket that has received nothing for
//    half of it sends a ping, and one that has received nothing for all of it
//    ends with OnError and OnClosed(1006). The peer's close frame is reported
//    (OnClosed with its code) as soon as it arrives.
//  - A text message that is not UTF-8 closes the socket with 1007, any other
//    breach of the protocol with 1002: told at once (OnError with the whole
//    story, then OnClosed with the code and a short reason), whatever the idle
//    timeout. After any closing handshake the peer gets close_timeout to end
//    TCP before the socket closes it.
//  - permessage-deflate is offered; the server decides.
//  - Every opened socket ends with exactly one OnClosed. A clean close reports
//    the peer's code and reason (1005 when its close frame had no code); any
//    other end (refused, timed out, certificate rejected, connection lost)
//    raises OnError with a message first and then OnClosed(1006, "").
//  - OnIncompleteFrame reports each piece of a message that has arrived while the
//    rest of it has not; the whole message still follows as OnMessage/OnBinary.
//  - Sends are queued and written in order, one frame per message; they are
//    refused (false) unless the socket is open. Close() flushes what is queued,
//    then runs the closing handshake within close_timeout.
//  - Destroying the object raises nothing more; an open socket still gets a
//    proper close in the background.
//  - A handler may destroy the WebSocket that raised it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/engine/event.h"
#include "platform/websocket/uri.h"
#pragma GCC visibility push(default)

namespace kt {

struct WebSocketError {
  std::string message;
};

struct WebSocketOptions {
  // From Open() until the server has accepted the upgrade (resolve, connect,
  // TLS and the HTTP upgrade together).
  std::chrono::milliseconds open_timeout{20000};
  // For the closing handshake once Close() has sent its frame.
  std::chrono::milliseconds close_timeout{5000};
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  // Nothing received for this long, not even a pong, ends the socket; a ping
  // goes out after half of it. 0 turns the rule off.
  std::chrono::milliseconds idle_timeout{30000};
  // PEM file of extra trusted certificates for wss (the system's stay trusted).
  std::string ca_file;
  bool offer_deflate = true;
  // Extra headers of the upgrade request.
  std::vector<std::pair<std::string, std::string>> headers;
};

enum class WebSocketState { Initial, Connecting, Open, Closing, Closed };

class WebSocket {
 public:
  explicit WebSocket(std::string url, WebSocketOptions options = {});
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  const std::string& Url() const { return url_; }
  // The parsed URL; nullopt when it does not parse (Open then ends in an error).
  const std::optional<Uri>& uri() const { return uri_; }
  const WebSocketOptions& options() const { return options_; }
  WebSocketState State() const;
  bool IsOpen() const { return State() == WebSocketState::Open; }

  // Starts opening; only the first call counts.
  void Open();
  bool Send(std::string_view text);
  bool SendBinary(std::span<const std::uint8_t> data);
  // A WebSocket ping (at most 125 bytes of payload); the answer comes as OnPong
  // (as do the answers to the keep-alive pings of the idle timeout).
  bool Ping(std::string_view payload = {});
  // Closes with `code` and `reason` (reason cut to the 123 bytes a close frame
  // holds). A reserved or invalid code is replaced by 1000 with a warning. Before
  // the socket opened, abandons the attempt: OnClosed(1006, "").
  void Close(std::uint16_t code = 1000, std::string_view reason = {});
  // Bytes queued and not yet written.
  std::size_t BufferedAmount() const;

  Event<void(WebSocket&)> OnOpen;
  Event<void(WebSocket&, const std::string&)> OnMessage;
  Event<void(WebSocket&, const std::vector<std::uint8_t>&)> OnBinary;
  Event<void(WebSocket&, std::uint16_t, const std::string&)> OnClosed;
  Event<void(WebSocket&, const WebSocketError&)> OnError;
  Event<void(WebSocket&, const std::vector<std::uint8_t>&)> OnIncompleteFrame;
  Event<void(WebSocket&, const std::string&)> OnPong;

  class Session;

 private:
  std::string url_;
  std::optional<Uri> uri_;
  std::string parse_error_;
  WebSocketOptions options_;
  std::shared_ptr<Session> session_;
  WebSocketState state_before_session_ = WebSocketState::Initial;
};

// Whether a close frame may carry `code` (1000-1003, 1007-1014, 3000-4999).
bool IsSendableCloseCode(std::uint16_t code);

}  // namespace kt
#pragma GCC visibility pop
