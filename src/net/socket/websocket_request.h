// Requests for the WebSocket connector: a plain text, or a JSON object built
// member by member. The last of PutString/Append decides what is sent.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#pragma GCC visibility push(default)

namespace Network {

class IWebSocketRequest {
 public:
  virtual ~IWebSocketRequest() = default;
  virtual std::string GetData() const = 0;
  virtual IWebSocketRequest& Append(const std::string& _key, const nlohmann::json& _value) = 0;
  virtual IWebSocketRequest& PutString(const std::string& _data) = 0;
};

class WebSocketRequest : public IWebSocketRequest {
 public:
  const std::optional<std::string>& StringData() const { return m_stringData; }
  const std::optional<nlohmann::json>& JsonData() const { return m_jsonData; }

  // The JSON object as compact text when there is one, otherwise the text
  // ("" when neither was given).
  std::string GetData() const override;
  // Sets a member of the JSON object, creating an empty object first.
  WebSocketRequest& Append(const std::string& _key, const nlohmann::json& _value) override;
  // Replaces everything with a plain text.
  WebSocketRequest& PutString(const std::string& _data) override;

 private:
  std::optional<std::string> m_stringData;
  std::optional<nlohmann::json> m_jsonData;
};

}  // namespace Network
#pragma GCC visibility pop
