// The set-up after a successful login: the desktop shortcut, the user's folder for the SDK, the
// stores and the settings, the speed limits, and the root disk with the threads that serve it.
#include <exception>
#include <mutex>

#include <glog/logging.h>
#include <boost/filesystem.hpp>

#include "base/Adapter/Tools_Win.h"
#include "base/Common/LangCfg.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/pstore.h"
#include "vd/db/MetaStore.h"
#include "vd/db/veltoconf.h"
#include "vd/net/AfterLogin.h"
#include "vd/net/Setting.h"
#include "vd/net/Upload.h"
#include "vd/net/protocol.h"

namespace fs = boost::filesystem;

namespace {

// The desktop program's launcher, as its installer puts it on the desktop.
const char kShortcutExt[] = ".desktop";
// The LL suffix makes this a 64-bit shift, giving 1,099,511,627,776; a plain 32-bit int cannot be
// shifted by 40.
const int64_t kRootDiskSize = 1LL << 40;

// Guards g_hooks; the setter and the getter both hold it while they copy the whole set.
std::mutex g_mutexHooks;
AfterLoginHooks g_hooks;

}  // namespace

void SetAfterLoginHooks(const AfterLoginHooks& hooks) {
    std::lock_guard<std::mutex> lock(g_mutexHooks);
    g_hooks = hooks;
}

// Returns a copy, so callers run the hooks with the lock released, and a later SetAfterLoginHooks
// does not change a set already fetched.
AfterLoginHooks GetAfterLoginHooks() {
    std::lock_guard<std::mutex> lock(g_mutexHooks);
    return g_hooks;
}

// The parts are joined without a separator, so the desktop path has to end with its own. The name
// "Foo" gives that path followed by "Foo.desktop".
std::string DesktopShortcutPath(const std::string& strName) {
    return GetCommonDesktopPath("") + strName + kShortcutExt;
}

// Returns true once the set-up is done. On false, m_loginResult holds a result with status 500 and
// the reason, and steps already completed are not rolled back.
bool CProtocol::AfterLogin() {
    try {
        const AfterLoginHooks hooks = GetAfterLoginHooks();
        const std::string& strProductName = m_resLoginInfo.strProductName;
        const std::string strAppName = SCLangCfg::instance()->GetText("appName");

        // G_ProductName remembers the name the shortcut was last renamed to. While it is empty,
        // the shortcut is taken to carry the app name.
        std::string strStoredName = psdk::CGobalSetting::Instance()->GetValue<std::string>("G_ProductName");
        if (strStoredName.empty()) {
            strStoredName = strAppName;
        }
        if (strProductName != strStoredName) {
            boost::system::error_code ec;
            // The error_code form keeps a failed rename, such as a missing shortcut, from failing
            // the login. The stored name changes only on success, so the next login tries again
            // from the same old name.
            fs::rename(DesktopShortcutPath(strStoredName), DesktopShortcutPath(strProductName), ec);
            if (!ec) {
                psdk::CGobalSetting::Instance()->SetValue<std::string>("G_ProductName", strProductName);
            }
        }
        // The rename moves only the shortcut under the stored name. With app name A, stored name B
        // and product name C, B becomes C above and a leftover A is deleted here.
        if (strProductName != strAppName) {
            boost::system::error_code ec;
            const std::string strAppShortcut = DesktopShortcutPath(strAppName);
            if (fs::exists(strAppShortcut, ec)) {
                fs::remove(strAppShortcut, ec);
            }
        }

        // The return value is dropped; the folder is taken from UserDir in the settings fetched
        // next, so keep this order.
        CServiceConfig::Instance()->GetUserDir(m_resLoginInfo.strWebUrl, m_resLoginInfo.strAccount);
        const ServiceSettings settings = CServiceConfig::Instance()->GetSettings();
        const std::string& strUserDir = settings.UserDir;
        // Unlike the shortcut calls, these throw on error, and the catch below turns that into a
        // failed login.
        if (!fs::exists(strUserDir)) {
            fs::create_directories(strUserDir);
        }

        psdk::SCSdkContext::instance()->SetDataDir(strUserDir);
        psdk::SCSdkContext::instance()->SetServer(m_resLoginInfo.strApiUrl, m_resLoginInfo.strOssUrl,
                                                  m_resLoginInfo.strToken);
        psdk::SCHttpSend::instance()->SetSpeedLimit(static_cast<uint32_t>(settings.DownloadSpeed),
                                                    static_cast<uint32_t>(settings.UploadSpeed));
        psdk::CGobalSetting::Instance()->SetValue<std::string>("Login_InternalUrl", m_resLoginInfo.strWebUrl);
        CMetaStore::SetDbDir(strUserDir);
        psdk::CUserSetting::Instance()->OpenFile((fs::path(strUserDir) / "UserSetting.db").string());
        // A missing hook is only logged and the login carries on.
        if (hooks.fnInitOpenedFiles) {
            hooks.fnInitOpenedFiles((fs::path(strUserDir) / "db").string());
        } else {
            LOG(ERROR) << "No opened-files store to open";
        }

        // An unset hook counts as having no root disk, so a mount is attempted.
        const bool bHasRootDisk = hooks.fnHasRootDisk && hooks.fnHasRootDisk();
        // A mount name of "0" turns the root disk off.
        if (!bHasRootDisk && settings.ShareMountName != "0") {
            psdk::StoreInfo storeInfo;
            storeInfo.id = ROOT_STORE_ID;
            storeInfo.size = kRootDiskSize;
            storeInfo.name = strProductName;
            std::string strWhy;
            if (!MountStore(storeInfo, 0, strWhy)) {
                // Answered as a failed login: the next one mounts again.
                LOG(ERROR) << "The drive " << settings.ShareMountName << " could not be mounted: " << strWhy;
                m_loginResult = psdk::HttpResult(
                    psdk::Result(psdk::CODE_Unknown, "The drive " + settings.ShareMountName +
                                                         " could not be mounted: " + strWhy + " (see the service log)"),
                    500);
                return false;
            }
            // Reached only after a successful mount, so a repeated login that finds the disk in
            // place does not start these again.
            if (hooks.fnStartRefreshLoop) hooks.fnStartRefreshLoop();
            if (hooks.fnStartPipeServers) hooks.fnStartPipeServers();
            SCUpload::instance()->Init(strUserDir);
        } else {
            // Also reached when the mount name is "0"; either way the login succeeds.
            LOG(INFO) << "If a virtual disk device has been created, no initial creation is required\xEF\xBC\x81";
        }
        return true;
    } catch (const std::exception& e) {
        LOG(ERROR) << "After login set-up failed: " << e.what();
        m_loginResult =
            psdk::HttpResult(psdk::Result(psdk::CODE_Unknown, std::string("Login set-up failed: ") + e.what()), 500);
    }
    return false;
}

// Describes the store as a disk and hands it to the fnMount hook. This method fills strWhy itself
// only when that hook is unset; otherwise the text is left to the hook.
bool CProtocol::MountStore(const psdk::StoreInfo& storeInfo, int32_t nFlag, std::string& strWhy) {
    const ServiceSettings settings = CServiceConfig::Instance()->GetSettings();
    VDiskInfo diskInfo;
    diskInfo.strStoreId = storeInfo.id;
    diskInfo.strMountName = settings.ShareMountName;
    diskInfo.strVolumeName = storeInfo.name;
    diskInfo.llTotalSize = storeInfo.size;
    // A size of 100 with 30 used gives 70 free; used is expected not to exceed size, as nothing
    // clamps the result.
    diskInfo.llFreeSize = storeInfo.size - storeInfo.used;
    diskInfo.nDiskType = nFlag;
    diskInfo.nSyncMode = settings.ShareSyncMode;
    const AfterLoginHooks hooks = GetAfterLoginHooks();
    if (!hooks.fnMount) {
        strWhy = "no disk manager";
        return false;
    }
    return hooks.fnMount(diskInfo, strWhy);
}
