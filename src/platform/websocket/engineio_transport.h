// The Engine.IO transports under the Socket.IO manager: HTTP long-polling and
// WebSocket, behind one small interface so the manager can start on one and
// upgrade to the other.
//
// Contract (both transports):
//  - Main thread only; callbacks come from NetLoop's polling, never from
//    inside a call, and a callback may destroy the transport.
//  - Packets are Engine.IO packets as text ("0{...}", "2", "4...") or binary
//    data (a binary message; on polling, "b<base64>" on the wire).
//  - on_close is called once, at the end: with an error text when the
//    transport failed, without one when the server closed it. Close() raises
//    nothing and tells the server (a close packet on polling, a close frame on
//    WebSocket); destroying a polling transport without Close() tells it
//    nothing, as after an upgrade, when the session lives on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/websocket/websocket.h"
#pragma GCC visibility push(default)

namespace kt::engineio {

class Transport {
 public:
  virtual ~Transport() = default;
  virtual const char* Name() const = 0;
  virtual void Open() = 0;
  // False when the transport cannot take packets (not open, closed).
  virtual bool SendText(std::string packet) = 0;
  virtual bool SendBinary(std::vector<std::uint8_t> data) = 0;
  virtual void Close() = 0;

  std::function<void()> on_open;  // the WebSocket is open (polling: unused)
  std::function<void(const std::string&)> on_text;
  std::function<void(const std::vector<std::uint8_t>&)> on_binary;
  std::function<void(const std::optional<std::string>& error)> on_close;
};

// `url`: ws:// or wss:// with the Engine.IO query.
std::unique_ptr<Transport> MakeWebSocketTransport(const std::string& url, const WebSocketOptions& options);

// Long-polling over HTTP/1.1 (two kept-alive connections: one for the held
// GET, one for the POSTs). `url`: http:// or https:// with the Engine.IO
// query; the transport adds the cache buster and, once the server's open
// packet names it, the session id. Cookies the server sets are sent back.
class PollingTransport : public Transport {
 public:
  PollingTransport(const std::string& url, const WebSocketOptions& options);
  ~PollingTransport() override;
  const char* Name() const override { return "polling"; }
  void Open() override;
  bool SendText(std::string packet) override;
  bool SendBinary(std::vector<std::uint8_t> data) override;
  void Close() override;
  // The largest POST body (the server's maxPayload).
  void SetMaxPayload(std::size_t bytes);
  // Stops polling for an upgrade: `paused` is called once no GET and no POST
  // is in flight any more (packets sent meanwhile wait, and are handed back by
  // TakeQueued); the transport then stays quiet until destroyed.
  void Pause(std::function<void()> paused);
  std::vector<std::string> TakeQueued();

  class Session;

 private:
  std::shared_ptr<Session> session_;
};

// Base64 as Engine.IO writes binary data into a polling payload.
std::string Base64Encode(const std::vector<std::uint8_t>& data);
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

}  // namespace kt::engineio
#pragma GCC visibility pop
