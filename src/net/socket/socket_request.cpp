/*
 * Pairs an event name with a shared argument list for the Socket.IO connector; each constructor
 * leaves a non-null list, and GetParameters returns a snapshot that later Appends do not change.
 */
#include "net/socket/socket_request.h"

namespace Network::SocketIO {

SocketIORequest::SocketIORequest() : SocketIORequest(std::string()) {}

SocketIORequest::SocketIORequest(std::string cmd)
    : m_cmd(std::move(cmd)), m_parameters(std::make_shared<std::vector<nlohmann::json>>()) {}

SocketIORequest::SocketIORequest(std::string cmd, ParameterList params)
    : m_cmd(std::move(cmd)), m_parameters(params ? std::move(params) : std::make_shared<std::vector<nlohmann::json>>()) {}

SocketIORequest& SocketIORequest::Append(const nlohmann::json& _value) {
  // m_parameters is public, so it can have been set to null since construction.
  if (!m_parameters) m_parameters = std::make_shared<std::vector<nlohmann::json>>();
  m_parameters->push_back(_value);
  return *this;
}

std::string SocketIORequest::GetCommand() const { return m_cmd; }

std::vector<nlohmann::json> SocketIORequest::GetParameters() const {
  return m_parameters ? *m_parameters : std::vector<nlohmann::json>{};
}

}  // namespace Network::SocketIO
