/*
 * Answers the file manager's question whether a folder operation may go ahead, and offers copies
 * and deletions that touch the virtual drive to the service. CopyCallback falls back to IDYES at
 * each step that does not apply or fails, and says IDNO only after the service has reported
 * success.
 */
#include "vd/win/shellmoveguard/MoveGuard.h"

#include <string>

#include "platform/UserPrompt.h"
#include "vd/win/common/ClassIds.h"
#include "vd/win/common/ModuleSupport.h"
#include "vd/win/common/ServiceRpc.h"

const platform::CLSID CMoveGuard::kClsid = kClsidMoveGuard;

void* CMoveGuard::FindInterface(const platform::IID& iid) {
    if (iid == platform::IID_ICopyHookW) return static_cast<platform::ICopyHookW*>(this);
    if (iid == IID_IMyHook) return static_cast<IMyHook*>(this);
    if (iid == platform::IID_IDispatch) return static_cast<platform::IDispatch*>(static_cast<IMyHook*>(this));
    return nullptr;
}

uint32_t CMoveGuard::CopyCallback(void*, uint32_t operation, uint32_t, const char16_t* source, uint32_t,
                                  const char16_t* destination, uint32_t) {
    const std::string src = Utf16ToUtf8(source);
    const std::string dest = Utf16ToUtf8(destination);
    // One side on the drive is enough, so copies onto the drive and copies from it both go on to
    // the service.
    if (!IsOnVirtualDrive(src) && !IsOnVirtualDrive(dest)) return platform::IDYES;
    const char* method = nullptr;
    if (operation == platform::FO_COPY) {
        method = "copy";
    } else if (operation == platform::FO_DELETE) {
        method = "delete";
    } else {
        return platform::IDYES;  // moves and renames go ahead on the drive itself
    }
    nlohmann::json reply;
    // If the call fails, the file manager does the work itself.
    if (!CallServiceRpc("moveguard", {{"srcPath", src}, {"destPath", dest}, {"method", method}}, &reply)) {
        return platform::IDYES;
    }
    // Only an object whose "code" is the string "OK" counts as done; a missing or numeric code
    // gives IDYES. The type checks come before get, which throws on a mismatch.
    auto code = reply.is_object() ? reply.find("code") : reply.end();
    const bool done = reply.is_object() && code != reply.end() && code->is_string() && code->get<std::string>() == "OK";
    return done ? platform::IDNO : platform::IDYES;
}
