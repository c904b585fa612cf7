// Extension requests the games build and pass to SmartfoxConnector::Send, and
// the checks every adapter's Send makes before it sends one.
//
// Requests come only from the factories; the builders change the request in
// place and return the same request, so calls chain:
//   connector->Send(SmartFox2XRequest::Create("bet", data)->ToRoom(room)->AsUDP(true));
// Requests built without data share one empty table per class (SAMPLE_DATA,
// EMPTY_DATA): whatever a send writes into it (the 1.x adapter's "key") is seen
// by every later request built without data. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/engine/errors.h"
#include "platform/engine/type_name.h"
#include "platform/sfs2x/data_object.h"
#pragma GCC visibility push(default)

namespace SmartFox {

// Plain base of both request classes; Send takes it and checks the concrete class.
class ISmartfoxRequest {
 public:
  ISmartfoxRequest() = default;
  virtual ~ISmartfoxRequest() = default;
};

// Marker kept for the games' own reply types; nothing in the shell implements it.
class IExtensionResponse {
 public:
  virtual ~IExtensionResponse() = default;
};

using RequestPtr = std::shared_ptr<ISmartfoxRequest>;

namespace V1X {

class SmartFox1XRequest : public ISmartfoxRequest, public std::enable_shared_from_this<SmartFox1XRequest> {
 public:
  using Table = nlohmann::json;  // a JSON object: string keys, values of any kind
  using TablePtr = std::shared_ptr<Table>;

  // The one shared, initially empty table of every request built without data.
  static const TablePtr SAMPLE_DATA;

  // A null `data` becomes SAMPLE_DATA.
  static std::shared_ptr<SmartFox1XRequest> AsObject(const std::string& xtName, const std::string& command,
                                                     TablePtr data = nullptr);  // "xml"
  static std::shared_ptr<SmartFox1XRequest> AsJson(const std::string& xtName, const std::string& command,
                                                   TablePtr data = nullptr);  // "json"
  static std::shared_ptr<SmartFox1XRequest> AsString(const std::string& xtName, const std::string& command,
                                                     TablePtr data = nullptr);  // "str"

  std::shared_ptr<SmartFox1XRequest> WithCommand(const std::string& command);
  std::shared_ptr<SmartFox1XRequest> ToRoom(std::int32_t roomId);

  const std::string& XtExtensionName() const { return xtExtensionName_; }
  const std::string& Command() const { return command_; }
  const std::optional<std::int32_t>& RoomId() const { return roomId_; }
  const std::string& DataType() const { return dataType_; }
  const TablePtr& Data() const { return data_; }

 protected:
  // Not public: requests come from the factories. Derived requests may build on it.
  SmartFox1XRequest(std::string xtName, std::string command, std::string dataType, TablePtr data);
  void SetDataType(std::string dataType) { dataType_ = std::move(dataType); }
  void SetData(TablePtr data) { data_ = std::move(data); }

 private:
  std::string xtExtensionName_;
  std::string command_;
  std::optional<std::int32_t> roomId_;
  std::string dataType_;
  TablePtr data_;
};

}  // namespace V1X

namespace V2X {

class SmartFox2XRequest : public ISmartfoxRequest, public std::enable_shared_from_this<SmartFox2XRequest> {
 public:
  // The one shared, initially empty data object of every request built without data.
  static const kt::sfs2x::DataObjectPtr EMPTY_DATA;

  static std::shared_ptr<SmartFox2XRequest> Create(const std::string& command);
  // A null `data` becomes EMPTY_DATA.
  static std::shared_ptr<SmartFox2XRequest> Create(const std::string& command, kt::sfs2x::DataObjectPtr data);

  std::shared_ptr<SmartFox2XRequest> ToRoom(std::int32_t roomId);
  std::shared_ptr<SmartFox2XRequest> AsUDP(bool useUdp);

  const std::string& Command() const { return command_; }
  const std::optional<std::int32_t>& RoomId() const { return roomId_; }
  const kt::sfs2x::DataObjectPtr& Data() const { return data_; }
  bool UseUDP() const { return useUdp_; }

 protected:
  SmartFox2XRequest(std::string command, kt::sfs2x::DataObjectPtr data);
  void SetData(kt::sfs2x::DataObjectPtr data) { data_ = std::move(data); }

 private:
  std::string command_;
  std::optional<std::int32_t> roomId_;
  kt::sfs2x::DataObjectPtr data_;
  bool useUdp_ = false;
};

}  // namespace V2X

// The three checks of every adapter's Send, in order; returns the request as the
// adapter's class. Throws kt::NullReferenceError "The request can not be null.",
// kt::ArgumentError "The request invalid type must {expected} but {actual}." or
// kt::NullReferenceError "The request data can not be null.".
template <typename Expected>
Expected& ValidateRequest(const RequestPtr& request) {
  if (!request) throw kt::NullReferenceError("The request can not be null.");
  auto* typed = dynamic_cast<Expected*>(request.get());
  if (!typed) {
    const ISmartfoxRequest& r = *request;
    throw kt::ArgumentError("The request invalid type must " + kt::ShortName(typeid(Expected)) + " but " +
                            kt::ShortName(typeid(r)) + ".");
  }
  if (!typed->Data()) throw kt::NullReferenceError("The request data can not be null.");
  return *typed;
}

}  // namespace SmartFox
#pragma GCC visibility pop
