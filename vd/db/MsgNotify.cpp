/*
 * Keeps one process-wide sender behind a mutex and hands notifications to it.
 */
#include "vd/db/MsgNotify.h"

#include <mutex>

#include <glog/logging.h>

namespace {
std::mutex g_mutexNotifier;
MsgNotifyFunc g_fnNotifier;
}  // namespace

void SetMsgNotifier(MsgNotifyFunc fnNotify) {
    std::lock_guard<std::mutex> lock(g_mutexNotifier);
    g_fnNotifier = std::move(fnNotify);
}

bool MsgNotify(const std::string& strMsgId, const nlohmann::ordered_json& data) {
    // The sender is copied under the lock and called after its release, so one that calls
    // SetMsgNotifier itself does not deadlock.
    MsgNotifyFunc fnNotify;
    {
        std::lock_guard<std::mutex> lock(g_mutexNotifier);
        fnNotify = g_fnNotifier;
    }
    if (!fnNotify) {
        LOG(WARNING) << "No message service for the notification " << strMsgId;
        return false;
    }
    return fnNotify(strMsgId, data);
}
