// Requests for the Socket.IO connector: an event name and its argument list.
//
// SocketIORequest shares the list it is given: appending to the request grows
// the caller's list too (and the other way round).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#pragma GCC visibility push(default)

namespace Network {

// A request that builds its own argument list; nothing in the shell implements it.
class ISocketRequest {
 public:
  virtual ~ISocketRequest() = default;
  virtual std::string GetCommand() const = 0;
  virtual std::vector<nlohmann::json> GetParameters() const = 0;
  virtual ISocketRequest& Append(const nlohmann::json& _value) = 0;
};

namespace SocketIO {

class ISocketRequest {
 public:
  virtual ~ISocketRequest() = default;
  virtual std::string GetCommand() const = 0;
  virtual std::vector<nlohmann::json> GetParameters() const = 0;
};

class SocketIORequest : public ISocketRequest {
 public:
  using ParameterList = std::shared_ptr<std::vector<nlohmann::json>>;

  std::string m_cmd;
  ParameterList m_parameters;

  SocketIORequest();
  explicit SocketIORequest(std::string cmd);
  // Uses `params` itself, not a copy; an empty list when null.
  SocketIORequest(std::string cmd, ParameterList params);

  SocketIORequest& Append(const nlohmann::json& _value);
  std::string GetCommand() const override;
  // A new array with the list's elements in order.
  std::vector<nlohmann::json> GetParameters() const override;
};

}  // namespace SocketIO
}  // namespace Network
#pragma GCC visibility pop
