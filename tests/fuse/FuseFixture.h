// Fixture of the mounted-drive tests: the file-layer fixture (test server, alice logged in,
// private folders, block store) with the root disk mounted for real at the folder of drive "Y",
// notifications recorded, and ordinary tools run as child processes.
//
// A mount is never left behind: TearDown unmounts through the disk manager and, should the mount
// point still be in the mount table, detaches it with fusermount -uz.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#endif

#include "common/ChildTools.h"
#include "common/MountTable.h"
#include "common/Wait.h"
#include "platform/Drives.h"
#include "platform/Process.h"
#include "vd/FileFixture.h"
#include "vd/db/MsgNotify.h"
#include "vd/fuse/fuse_hander.h"
#include "vd/fuse/vDiskManager.h"

namespace fusetest {

using drivetest::json;
using drivetest::kRoot;
using pbase::CPFileInfo;

// The notifications the drive sent, in order.
class NoticeRecorder {
public:
    // The sender holds the recorder: a mount thread may still notify after the test has ended.
    static void Install(const std::shared_ptr<NoticeRecorder>& pRecorder) {
        SetMsgNotifier([pRecorder](const std::string& id, const json& data) {
            std::lock_guard<std::mutex> lock(pRecorder->m_mutex);
            pRecorder->m_notices.emplace_back(id, data);
            return true;
        });
    }
    std::vector<std::pair<std::string, json>> Notices() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_notices;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_notices.clear();
    }
    // The data of every notification with the id.
    std::vector<json> Of(const std::string& id) {
        std::vector<json> out;
        for (auto& n : Notices())
            if (n.first == id) out.push_back(n.second);
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, json>> m_notices;
};

// Waits until the condition holds, checking every 10 ms for at most 20 s.
inline bool Eventually(const std::function<bool()>& fnCondition) { return testwait::WaitFor(fnCondition); }

inline std::string ReadLocal(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteLocal(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// The mount point a test that dies on a sanitizer report still detaches on its way out.
inline char g_szMountOnDeath[4096];
inline void DetachOnDeath() {
    if (g_szMountOnDeath[0] != 0) umount2(g_szMountOnDeath, MNT_DETACH);
}
inline void DetachOnDeath(const std::string& path) {
    std::snprintf(g_szMountOnDeath, sizeof g_szMountOnDeath, "%s", path.c_str());
#ifdef __SANITIZE_ADDRESS__
    __sanitizer_set_death_callback([] { DetachOnDeath(); });
#endif
}

class FuseTest : public drivetest::FileTest {
protected:
    void SetUp() override {
        FileTest::SetUp();
        CVFile::SetClock(nullptr);
        NoticeRecorder::Install(m_pNotices);
        CVDisk::SetMountWaitPeriods(20, 100, 5);
        // Every change is seen at once.
        SetFuseCacheSeconds(0);
        CVDiskManager* pManager = SCVDiskManager::instance();
        pManager->ForgetDisks();
        pManager->SetModulePath(platform::ProcessImagePath(getpid()));
        m_mnt = platform::DriveFolder("Y");
        m_storeDir = m_mnt + m_strStorePath;
        DetachOnDeath(m_mnt);
        ASSERT_TRUE(pManager->Mount(DiskInfo("Y:\\")));
        ASSERT_TRUE(Eventually([this] { return Mounted(m_mnt); })) << m_mnt;
        m_root = pManager->GetRootDisk();
        ASSERT_NE(m_root, nullptr);
        peer().ClearRequests();
    }

    void TearDown() override {
        SCVDiskManager::instance()->ForgetDisks();
        SCVDiskManager::instance()->StopThreads();
        EXPECT_FALSE(Mounted(m_mnt)) << "a mount was left behind";
        ForceUnmount(m_mnt);
        SetMsgNotifier(nullptr);
        FileTest::TearDown();
    }

    VDiskInfo DiskInfo(const std::string& mountName) {
        VDiskInfo info;
        info.strStoreId = ROOT_STORE_ID;
        info.strMountName = mountName;
        info.strVolumeName = "Velto Disk";
        info.llTotalSize = 0x10000000000LL;
        info.llFreeSize = 0x10000000000LL;
        info.nDiskType = 0;
        return info;
    }

    // The file on the server's side as the server's state holds it; null when it has none.
    json ServerNode(const std::string& storeId, const std::string& parentId, const std::string& name) {
        json st = peer().State();
        if (!st["nodes"].contains(storeId)) return nullptr;
        for (auto& n : st["nodes"][storeId]) {
            if (n.value("parentId", "") == parentId && n.value("name", "") == name) return n;
        }
        return nullptr;
    }
    // Where the drive's store root lies, and a file or folder in it.
    std::string OnDrive(const std::string& name) const { return m_storeDir + "/" + name; }

    std::shared_ptr<NoticeRecorder> m_pNotices = std::make_shared<NoticeRecorder>();
    NoticeRecorder& m_notices = *m_pNotices;
    std::string m_mnt;
    std::string m_storeDir;
    CVDisk* m_root = nullptr;
};

}  // namespace fusetest
