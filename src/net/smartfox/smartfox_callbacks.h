// The nineteen callback types of the connector facade, with the values they carry.
//
// Each is a multicast event (platform/engine/event.h): handlers run in the order
// they were added, and raising one without handlers does nothing. They are raised
// only on the main thread, from inside the facade's fixed step (OnInit: after
// every adapter initialisation).
//
// Library values crossing here, by role:
//   2X data object    kt::sfs2x::DataObjectPtr (never null when raised by the 2X adapter)
//   2X room           std::shared_ptr<kt::sfs2x::Room>, null for "none"
//   version-1 object  kt::sfs1x::DataObject
//   JSON value        nlohmann::json
//   "any object"      std::any: empty for none; from the 2X adapter it holds a
//                     kt::sfs2x::DataObjectPtr
// Strings the adapters leave out arrive as "" (there is no null string here).
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/engine/event.h"
#include "platform/sfs1x/data_object.h"
#include "platform/sfs2x/data_object.h"
#pragma GCC visibility push(default)

namespace kt::sfs2x {
class Room;
class User;
}  // namespace kt::sfs2x

namespace SmartFox {

class SmartfoxConnector;

using Room2XPtr = std::shared_ptr<kt::sfs2x::Room>;

using OnInitDelegate = kt::Event<void(SmartfoxConnector* connector)>;
using OnSFS1XExtensionResponseObjectDelegate = kt::Event<void(const kt::sfs1x::DataObject& data)>;
using OnSFS1XExtensionResponseJSONDelegate = kt::Event<void(const nlohmann::json& data)>;
using OnSFS1XExtensionResponseStringDelegate = kt::Event<void(const std::string& data)>;
using OnSFS2XExtensionResponseDelegate = kt::Event<void(const std::string& cmd, const Room2XPtr& room,
                                                        const kt::sfs2x::DataObjectPtr& data, std::int64_t packetId)>;
using OnConnectionDelegate = kt::Event<void(bool success, const std::string& error)>;
using OnConnectionLostDelegate = kt::Event<void(const std::string& reason)>;
using OnLoginDelegate =
    kt::Event<void(bool success, const std::string& username, const std::any& data, const std::string& error)>;
using OnLogoutDelegate = kt::Event<void()>;
using OnJoinRoomDelegate =
    kt::Event<void(bool success, const std::string& error, std::int32_t errorCode, std::int32_t roomId)>;
using OnUserCountChangeDelegate =
    kt::Event<void(std::int32_t roomId, std::int32_t userCount, std::int32_t spectatorCount)>;
using OnUserEnterRoomDelegate = kt::Event<void(std::int32_t roomId, const std::string& user, bool isMe)>;
using OnUserLeaveRoomDelegate = kt::Event<void(std::int32_t roomId, const std::string& user, bool isMe)>;
using OnPlayerToSpectatorDelegate = kt::Event<void(bool success, std::int32_t roomId, const std::string& user)>;
using OnSpectatorToPlayerDelegate = kt::Event<void(bool success, std::int32_t roomId, const std::string& user)>;
using OnPublicMessageDelegate =
    kt::Event<void(const std::string& message, const std::string& user, std::int32_t roomId, const std::any& data)>;
using OnPrivateMessageDelegate =
    kt::Event<void(const std::string& message, const std::string& user, const std::any& data)>;
using OnModeratorMessageDelegate =
    kt::Event<void(const std::string& message, const std::string& user, const std::any& data)>;
using OnRandomKeyDelegate = kt::Event<void(const std::string& key)>;

}  // namespace SmartFox
#pragma GCC visibility pop
