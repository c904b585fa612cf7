/*
 * Holds a text and a JSON object side by side; GetData prefers the object, so PutString must drop
 * it, while Append can leave an earlier text behind, unused.
 */
#include "net/socket/websocket_request.h"

#include "platform/websocket/socketio_packet.h"

namespace Network {

std::string WebSocketRequest::GetData() const {
  if (m_jsonData) return kt::socketio::Dump(*m_jsonData);
  return m_stringData.value_or("");
}

WebSocketRequest& WebSocketRequest::Append(const std::string& _key, const nlohmann::json& _value) {
  if (!m_jsonData) m_jsonData = nlohmann::json::object();
  (*m_jsonData)[_key] = _value;
  return *this;
}

WebSocketRequest& WebSocketRequest::PutString(const std::string& _data) {
  m_stringData = _data;
  m_jsonData.reset();
  return *this;
}

}  // namespace Network
