// Notifications of the drive and its transfers to the desktop UI ("mountVirualDisk", "SyncMeta",
// "UpgradeDownload", ...). They travel over the message service's websocket, which lives in the
// service program above this library: the service installs its sender at start. Without one a
// notification is logged and dropped. The data's members keep the order they were written in.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

using MsgNotifyFunc = std::function<bool(const std::string& strMsgId, const nlohmann::ordered_json& data)>;

// Any thread; an empty function removes the sender.
void SetMsgNotifier(MsgNotifyFunc fnNotify);
// False when nothing was sent.
bool MsgNotify(const std::string& strMsgId, const nlohmann::ordered_json& data);
