// A small client the crash test runs as a child and kills: it logs alice in the way the service
// does (after-login set-up included), starts the upload manager, and in "write" mode writes files
// through the drive's file layer, printing "FILE <id> <md5> <size>" once each is released and
// "WRITTEN" after the last; in "resume" mode it only uploads what an earlier run left. It runs
// until it is killed. The manager's clock runs ten times faster, so quiet periods pass quickly.
//
//   upload_crash_child write|resume <home folder> <server url> <store id> [files] [mixed|small]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/LangCfg.h"
#include "base/Vendor/md5.h"
#include "poss/oss/DataCenter.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/S3Client.h"
#include "vd/db/EditLock.h"
#include "vd/db/MetaStore.h"
#include "vd/db/veltoconf.h"
#include "vd/fuse/FuseCaller.h"
#include "vd/fuse/vDisk.h"
#include "vd/fuse/vDiskManager.h"
#include "vd/fuse/vFile.h"
#include "vd/net/Setting.h"
#include "vd/net/Upload.h"
#include "vd/net/protocol.h"

namespace fs = boost::filesystem;

namespace {

int Fail(const std::string& what) {
    fprintf(stdout, "ERROR %s\n", what.c_str());
    fflush(stdout);
    return 2;
}

// Sizes of the files written: in "mixed", every third one is larger than a merged file may be;
// the files of "small" fill merged blocks larger than 1 MiB.
std::string Content(int i, bool bSmallOnly) {
    size_t n = static_cast<size_t>(700 + 131 * i);
    if (bSmallOnly) {
        n = static_cast<size_t>(600 * 1024 + 131 * i);
    } else if (i % 3 == 0) {
        n = static_cast<size_t>(1024 * 1024 + 4096 * i);
    }
    std::string s(n, '\0');
    std::mt19937 gen(static_cast<uint32_t>(1000 + i));
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return Fail("usage");
    const std::string strMode = argv[1];
    const std::string strHome = argv[2];
    const std::string strUrl = argv[3];
    const std::string strStore = argv[4];
    const int nFiles = argc > 5 ? atoi(argv[5]) : 0;
    const bool bSmallOnly = argc > 6 && std::string(argv[6]) == "small";

    setenv("HOME", strHome.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (strHome + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (strHome + "/xdg-data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (strHome + "/run").c_str(), 1);
    for (const char* sub : {"blocks/data", "editlock", "data"}) fs::create_directories(strHome + "/" + sub);

    SCLangCfg::instance()->LoadLanguage(9);
    psdk::SCS3Client::instance()->Disable();
    psdk::CGobalSetting::Instance()->Open(strHome + "/GobalSetting.db");
    CEditLock::Instance()->Init(strHome + "/editlock");
    SCDataCenter::instance()->Init(strHome + "/blocks", {strHome + "/blocks/data"});
    SFileSystem::SCMetaStorager::instance()->SetReserveSpace(0);
    ServiceSettings settings = CServiceConfig::Instance()->GetSettings();
    settings.UserDataPath = strHome + "/data";
    settings.ShareMountName = "0";
    CServiceConfig::Instance()->SetSettings(settings);
    psdk::HttpResult login = SCProtocol::instance()->Login(strUrl, "alice", "secret");
    if (login.m_strCode != "OK") return Fail("login " + login.m_strCode);
    const std::string strUserDir = CServiceConfig::Instance()->GetSettings().UserDir;

    auto pDisk = std::make_shared<CVDisk>();
    VDiskInfo info;
    info.strStoreId = ROOT_STORE_ID;
    info.strMountName = "Y:\\";
    info.strVolumeName = "Velto Disk";
    info.llTotalSize = 1LL << 40;
    info.llFreeSize = 1LL << 40;
    info.nDiskType = 0;
    pDisk->SetDiskInfo(info);
    SCVDiskManager::instance()->RegisterDisk(pDisk);
    ScopedFuseCaller caller(static_cast<int32_t>(getpid()));

    const int32_t nBase = pbase::SCTimeEx::instance()->GetUTC();
    const auto start = std::chrono::steady_clock::now();
    CUpload* pUpload = SCUpload::instance();
    pUpload->SetClock([nBase, start] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return nBase + static_cast<int32_t>(ms.count() / 100);
    });
    UploadPeriods periods;
    periods.llTickMs = 20;
    periods.llDeletedIdleMs = 100;
    pUpload->SetPeriods(periods);
    pUpload->Init(strUserDir);

    if (strMode == "write") {
        CMetaStore* pMeta = CMetaStore::GetMetaStore(strStore);
        for (int i = 0; i < nFiles; ++i) {
            // Created on the drive as the create operation records it, then written and released.
            pbase::CPFileInfo rec(true);
            rec.strStoreId = strStore;
            rec.strParentID = pbase::ROOT_NODE_ID;
            rec.strName = "file" + std::to_string(i) + ".bin";
            rec.type = pbase::TYPE_FILE;
            rec.syncStatus = 2;
            rec.strCUserId = SCProtocol::instance()->GetUserId();
            pMeta->SaveFileInfo(rec);
            const std::string strPath = "/My Space/alice private/" + rec.strName;
            if (pDisk->open(strPath, 0) != 0) return Fail("open " + strPath);
            std::shared_ptr<CVFile> pFile;
            if (pDisk->FindOpenedFile(strPath, pFile) != 0) return Fail("opened " + strPath);
            const std::string bytes = Content(i, bSmallOnly);
            for (size_t at = 0; at < bytes.size(); at += 128 * 1024) {
                const std::string piece = bytes.substr(at, 128 * 1024);
                if (pFile->write(piece.data(), static_cast<int64_t>(piece.size()), static_cast<int64_t>(at)) !=
                    static_cast<int32_t>(piece.size()))
                    return Fail("write " + strPath);
            }
            pFile.reset();
            if (pDisk->release(strPath) != 0) return Fail("release " + strPath);
            fprintf(stdout, "FILE %s %s %zu\n", rec.strID.c_str(),
                    pbase::GetBufferMd5(bytes.data(), static_cast<uint32_t>(bytes.size())).c_str(), bytes.size());
            fflush(stdout);
        }
        fprintf(stdout, "WRITTEN\n");
        fflush(stdout);
    } else if (strMode != "resume") {
        return Fail("mode " + strMode);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
