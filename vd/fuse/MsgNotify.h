// Notifications of the drive to the desktop UI ("mountVirualDisk", ...). They travel over the
// message service's websocket, which lives in the service program above this library: the service
// installs its sender at start. Without one a notification is logged and dropped.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

using MsgNotifyFunc = std::function<bool(const std::string& strMsgId, const nlohmann::json& data)>;

// Any thread; an empty function removes the sender.
void SetMsgNotifier(MsgNotifyFunc fnNotify);
// False when nothing was sent.
bool MsgNotify(const std::string& strMsgId, const nlohmann::json& data);
