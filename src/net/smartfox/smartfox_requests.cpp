/*
 * Builds extension requests for the two protocol generations, each holding a command, a payload
 * and optional routing. Factories return a shared pointer, and the chained setters change that
 * same object and return it again, so a request can be written as one expression.
 */
#include "net/smartfox/smartfox_requests.h"

namespace SmartFox {

namespace V1X {

// One empty table shared by requests made without data, so writing to it through one would show in
// the others. Such requests must not be built during another source's static initialisation, when
// this pointer may still be null.
const SmartFox1XRequest::TablePtr SmartFox1XRequest::SAMPLE_DATA = std::make_shared<Table>(Table::object());

// Keeps the caller's table without copying it, so later changes to that table show in the request.
SmartFox1XRequest::SmartFox1XRequest(std::string xtName, std::string command, std::string dataType, TablePtr data)
    : xtExtensionName_(std::move(xtName)),
      command_(std::move(command)),
      dataType_(std::move(dataType)),
      data_(data ? std::move(data) : SAMPLE_DATA) {}

// The three factories differ only in the type tag. Returning a shared_ptr matters, because
// shared_from_this in the setters throws on an object that none owns.
std::shared_ptr<SmartFox1XRequest> SmartFox1XRequest::AsObject(const std::string& xtName, const std::string& command,
                                                               TablePtr data) {
  return std::shared_ptr<SmartFox1XRequest>(new SmartFox1XRequest(xtName, command, "xml", std::move(data)));
}
std::shared_ptr<SmartFox1XRequest> SmartFox1XRequest::AsJson(const std::string& xtName, const std::string& command,
                                                             TablePtr data) {
  return std::shared_ptr<SmartFox1XRequest>(new SmartFox1XRequest(xtName, command, "json", std::move(data)));
}
std::shared_ptr<SmartFox1XRequest> SmartFox1XRequest::AsString(const std::string& xtName, const std::string& command,
                                                               TablePtr data) {
  return std::shared_ptr<SmartFox1XRequest>(new SmartFox1XRequest(xtName, command, "str", std::move(data)));
}

// Renames the request in place, so whoever already holds it sees the new command too.
std::shared_ptr<SmartFox1XRequest> SmartFox1XRequest::WithCommand(const std::string& command) {
  command_ = command;
  return shared_from_this();
}

std::shared_ptr<SmartFox1XRequest> SmartFox1XRequest::ToRoom(std::int32_t roomId) {
  roomId_ = roomId;
  return shared_from_this();
}

}  // namespace V1X

namespace V2X {

const kt::sfs2x::DataObjectPtr SmartFox2XRequest::EMPTY_DATA = kt::sfs2x::DataObject::Create();

// A null payload becomes the shared empty object, so data_ is not left null.
SmartFox2XRequest::SmartFox2XRequest(std::string command, kt::sfs2x::DataObjectPtr data)
    : command_(std::move(command)), data_(data ? std::move(data) : EMPTY_DATA) {}

std::shared_ptr<SmartFox2XRequest> SmartFox2XRequest::Create(const std::string& command) {
  return std::shared_ptr<SmartFox2XRequest>(new SmartFox2XRequest(command, nullptr));
}
std::shared_ptr<SmartFox2XRequest> SmartFox2XRequest::Create(const std::string& command,
                                                             kt::sfs2x::DataObjectPtr data) {
  return std::shared_ptr<SmartFox2XRequest>(new SmartFox2XRequest(command, std::move(data)));
}

std::shared_ptr<SmartFox2XRequest> SmartFox2XRequest::ToRoom(std::int32_t roomId) {
  roomId_ = roomId;
  return shared_from_this();
}

// Passing false withdraws an earlier choice, as the last call wins.
std::shared_ptr<SmartFox2XRequest> SmartFox2XRequest::AsUDP(bool useUdp) {
  useUdp_ = useUdp;
  return shared_from_this();
}

}  // namespace V2X
}  // namespace SmartFox
