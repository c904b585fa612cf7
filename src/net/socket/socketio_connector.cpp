#include "net/socket/socketio_connector.h"

#include <fmt/format.h>

#include "platform/engine/component_type.h"

namespace Network::SocketIO {

KT_COMPONENT_FIELDS(SocketIOConnector) {
  t.Field("Persistent", &SocketIOConnector::Persistent);
  t.Field("m_host", &SocketIOConnector::m_host);
  t.Field("m_port", &SocketIOConnector::m_port);
  t.Field("m_namspace", &SocketIOConnector::m_namspace);
  t.Field("m_caFile", &SocketIOConnector::m_caFile);
}

SocketIOConnector::SocketIOConnector(std::string host, std::string port, std::string nameSpace)
    : m_host(std::move(host)), m_port(std::move(port)), m_namspace(std::move(nameSpace)) {}

// The tokens are left out along with the connection: with them, the copy could later unsubscribe
// the original's handlers.
SocketIOConnector::SocketIOConnector(const SocketIOConnector& other)
    : Singleton<SocketIOConnector>(other),
      m_host(other.m_host),
      m_port(other.m_port),
      m_namspace(other.m_namspace),
      m_caFile(other.m_caFile) {}

SocketIOConnector::~SocketIOConnector() { m_managerLife.Renew(); }

void SocketIOConnector::Connect() { Connect(m_host, m_port, m_namspace); }

void SocketIOConnector::Connect(const std::string& host, const std::string& port) { Connect(host, port, m_namspace); }

void SocketIOConnector::Connect(const std::string& host, const std::string& port, const std::string& nameSpace) {
  m_host = host;
  m_port = port;
  m_namspace = nameSpace;

  kt::socketio::Options options;
  options.reconnection_attempts = 3;
  options.reconnection_delay = std::chrono::milliseconds(1000);
  options.auto_connect = true;
  options.transport.ca_file = m_caFile;
  m_socketOptions = options;

  std::string url = fmt::format("{0}:{1}/{2}", host, port, nameSpace);
  m_uri = kt::Uri::Parse(url);

  // Two connections side by side would both keep reconnecting and raising.
  m_managerLife.Renew();
  if (m_socketManager) {
    m_socketManager->Close();
    m_socketManager.reset();
  }
  m_socketManager = std::make_unique<kt::socketio::Manager>(url, options);
  m_socketManager->Open();
  m_socket = m_socketManager->GetSocket("/");

  kt::Ref<SocketIOConnector> self(this);
  auto alive = m_managerLife.Watch();
  auto& s = *m_socket;
  s.OnConnect.Add([this, self, alive](kt::socketio::Socket&) {
    if (self && alive && !OnConnection.Empty()) OnConnection.Raise(true, m_socket, "");
  });
  s.OnDisconnect.Add([this, self, alive](kt::socketio::Socket&, const std::string&) {
    if (self && alive && !OnDisconnect.Empty()) OnDisconnect.Raise(true, m_socket, "");
  });
  s.OnError.Add([this, self, alive](kt::socketio::Socket&, const kt::socketio::Arguments& args) {
    if (!self || !alive || OnError.Empty()) return;
    std::string reason;
    for (const auto& a : args)
      if (!a.is_null()) reason += kt::socketio::TextOf(a);
    OnError.Raise(true, m_socket, reason);
  });
  s.OnEvent.Add([this, self, alive](kt::socketio::Socket&, const kt::socketio::EventPacket& packet) {
    if (self && alive && !OnExtensionResponse.Empty()) OnExtensionResponse.Raise(packet.name, packet.args, packet.id);
  });
  m_socketManager->OnReconnectFailed.Add([this, self, alive, attempts = options.reconnection_attempts] {
    if (!self || !alive || OnConnection.Empty()) return;
    OnConnection.Raise(false, m_socket,
                       "gave up reconnecting to " + m_socketManager->Url() + " after " + std::to_string(attempts) +
                           " attempts");
  });
}

void SocketIOConnector::Disconnect() {
  if (m_socket) m_socket->Disconnect();
}

// Without a connection or a request the call is dropped silently. Disconnect keeps both pointers,
// so a later Send still reaches Emit.
void SocketIOConnector::Send(const ISocketRequest* request) {
  if (!m_socketManager || !m_socket || !request) return;
  m_socket->Emit(request->GetCommand(), request->GetParameters());
}

void SocketIOConnector::OnDestroy() {
  Singleton<SocketIOConnector>::OnDestroy();
  m_managerLife.Renew();
  m_socketManager.reset();  // leaves the namespace and closes; raises nothing more
}

}  // namespace Network::SocketIO
