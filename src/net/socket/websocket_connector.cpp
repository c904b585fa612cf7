#include "net/socket/websocket_connector.h"

#include <fmt/format.h>

#include "platform/engine/component_type.h"
#include "platform/engine/log.h"
#include "platform/engine/type_name.h"

namespace Network::WebSocketIO {

namespace {
// Starting and cancelling the repeating call must use the same name.
constexpr const char* kPingLoop = "Ping";
}

KT_COMPONENT_FIELDS(WebSocketConnector) {
  t.Field("Persistent", &WebSocketConnector::Persistent);
  t.Field("m_host", &WebSocketConnector::m_host);
  t.Field("m_port", &WebSocketConnector::m_port);
  t.Field("m_namspace", &WebSocketConnector::m_namspace);
  t.Field("m_pingTimeout", &WebSocketConnector::m_pingTimeout);
  t.Field("m_PingCommand", &WebSocketConnector::m_PingCommand);
  t.Field("m_idleTimeout", &WebSocketConnector::m_idleTimeout);
  t.Field("m_caFile", &WebSocketConnector::m_caFile);
}

WebSocketConnector::WebSocketConnector(std::string host, std::string port, std::string nameSpace)
    : m_host(std::move(host)), m_port(std::move(port)), m_namspace(std::move(nameSpace)) {}

// The copy starts with an empty subscription and not connecting, so its destructor leaves the
// original's handlers in place.
WebSocketConnector::WebSocketConnector(const WebSocketConnector& other)
    : Singleton<WebSocketConnector>(other),
      m_host(other.m_host),
      m_port(other.m_port),
      m_namspace(other.m_namspace),
      m_pingTimeout(other.m_pingTimeout),
      m_PingCommand(other.m_PingCommand),
      m_idleTimeout(other.m_idleTimeout),
      m_caFile(other.m_caFile) {}

WebSocketConnector::~WebSocketConnector() { m_socketLife.Renew(); }

// typeid(*this) gives the concrete class, so a derived connector logs under its own name.
std::string WebSocketConnector::ClassName() const { return kt::ShortName(typeid(*this)); }

void WebSocketConnector::SetPingTimeOut(float value) {
  m_pingTimeout = value;
  // StartPingLoop returns early for an interval of zero or less without cancelling anything, so
  // the old loop has to be stopped here.
  StopPingLoop();
  StartPingLoop(1.0);
}

void WebSocketConnector::Connect() { Connect(m_host, m_port, m_namspace, m_pingTimeout); }

void WebSocketConnector::Connect(const std::string& host, const std::string& port) {
  Connect(host, port, m_namspace, m_pingTimeout);
}

void WebSocketConnector::Connect(const std::string& host, const std::string& port, const std::string& nameSpace,
                                 float pingTimeOut) {
  m_host = host;
  m_port = port;
  m_namspace = nameSpace;
  m_pingTimeout = pingTimeOut;
  Open(fmt::format("{0}:{1}/{2}", host, port, nameSpace));
}

void WebSocketConnector::Connect(const std::string& url, float pingTimeOut) {
  m_pingTimeout = pingTimeOut;
  Open(url);
}

void WebSocketConnector::Open(const std::string& url) {
  // The earlier socket would otherwise keep raising into this connector.
  m_socketLife.Renew();
  if (m_WebSocket) m_WebSocket->Close();
  StopPingLoop();
  m_uri = kt::Uri::Parse(url);
  kt::WebSocketOptions options;
  options.ca_file = m_caFile;
  options.idle_timeout = std::chrono::milliseconds(m_idleTimeout > 0 ? static_cast<long long>(m_idleTimeout * 1000) : 0);
  auto socket = std::make_shared<kt::WebSocket>(url, options);
  m_WebSocket = socket;
  socket->Open();
  m_isConnecting = true;

  std::weak_ptr<kt::WebSocket> weak = socket;
  kt::Ref<WebSocketConnector> self(this);
  auto alive = m_socketLife.Watch();
  socket->OnOpen.Add([this, self, alive, weak](kt::WebSocket&) {
    if (!self || !alive) return;
    m_isConnecting = false;
    if (OnOpen.Empty()) return;
    StartPingLoop(0.0);
    if (!self || !alive) return;
    if (auto s = weak.lock()) OnOpen.Raise(s);
  });
  socket->OnMessage.Add([this, self, alive, weak](kt::WebSocket&, const std::string& text) {
    if (!self || !alive || OnMessageResponse.Empty()) return;
    if (auto s = weak.lock()) OnMessageResponse.Raise(s, text);
  });
  socket->OnBinary.Add([this, self, alive, weak](kt::WebSocket&, const std::vector<std::uint8_t>& data) {
    if (!self || !alive || OnBinaryResponse.Empty()) return;
    if (auto s = weak.lock()) OnBinaryResponse.Raise(s, data);
  });
  socket->OnClosed.Add([this, self, alive, weak](kt::WebSocket&, std::uint16_t code, const std::string& message) {
    if (!self || !alive) return;
    m_isConnecting = false;
    StopPingLoop();
    if (OnClosed.Empty()) return;
    if (auto s = weak.lock()) OnClosed.Raise(s, code, message);
  });
  socket->OnError.Add([this, self, alive, weak](kt::WebSocket& ws, const kt::WebSocketError& error) {
    if (!self || !alive) return;
    if (!ws.IsOpen()) m_isConnecting = false;  // the open failed: there is nothing to wait for
    if (OnError.Empty()) return;
    if (auto s = weak.lock()) OnError.Raise(s, error);
  });
  // Pieces of a message are not relayed: the whole message follows.
  socket->OnIncompleteFrame.Add([](kt::WebSocket&, const std::vector<std::uint8_t>&) {});
}

void WebSocketConnector::Disconnect() {
  if (m_WebSocket) m_WebSocket->Close();
}

void WebSocketConnector::Disconnect(std::uint16_t code, const std::string& message) {
  if (m_WebSocket) m_WebSocket->Close(code, message);
}

void WebSocketConnector::Send(const IWebSocketRequest* request) {
  if (!m_WebSocket) return;
  // Tested before IsOpen, since a socket still opening is not open either and would get the less
  // exact warning. Having no socket at all is not even logged.
  if (m_isConnecting) {
    kt::Log::Warning(ClassName() + ": Can't send any request during connnecting...");
    return;
  }
  if (!m_WebSocket->IsOpen()) {
    kt::Log::Warning(ClassName() + ": Can't send any request when not connected...");
    return;
  }
  if (!request) {
    kt::Log::Warning(ClassName() + ": Can't send any request when the request are null");
    return;
  }
  m_WebSocket->Send(request->GetData());
}

void WebSocketConnector::Ping() {
  // SetPingTimeOut can start the loop before any Connect; its calls then end here quietly.
  if (!m_WebSocket) return;
  if (!m_PingCommand.empty()) {
    m_WebSocket->Send(m_PingCommand);
    return;
  }
  kt::Log::Warning("Invalid Ping command " + ClassName());
}

void WebSocketConnector::StartPingLoop(double first_delay) {
  // A non-positive interval would make the repeating call spin: no loop then.
  if (!(m_pingTimeout > 0) || !gameObject() || !gameObject()->activeInHierarchy()) return;
  // With an interval of 25, a delay of 0 pings now and then at 25 and 50 seconds; a delay of 1
  // pings at 1, 26 and 51.
  if (first_delay <= 0) {
    kt::Ref<WebSocketConnector> self(this);
    Ping();
    if (!self) return;
    first_delay = m_pingTimeout;
  }
  InvokeRepeating(kPingLoop, first_delay, m_pingTimeout, [this] { Ping(); });
}

void WebSocketConnector::StopPingLoop() {
  // A connector without a game object never got a loop, as StartPingLoop makes the same test.
  if (gameObject()) CancelInvoke(kPingLoop);
}

void WebSocketConnector::OnDestroy() {
  Singleton<WebSocketConnector>::OnDestroy();
  m_socketLife.Renew();
  if (m_WebSocket) m_WebSocket->Close();
}

}  // namespace Network::WebSocketIO
