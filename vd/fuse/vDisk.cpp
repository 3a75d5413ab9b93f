// The drive's path model: levels, the virtual folders, resolution of paths to nodes and back,
// and the path map.
#include "vd/fuse/vDisk.h"
#include "base/Common/GLogEx.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <glog/logging.h>

#include "base/Adapter/TimeEx_Win.h"
#include "base/Common/Common.h"
#include "base/Common/Err.h"
#include "base/Common/LangCfg.h"
#include "base/Common/SpareBuffers.h"
#include "platform/Drives.h"
#include "platform/MemoryStatus.h"
#include "platform/SysError.h"
#include "poss/oss/ObjectDb.h"
#include "psdk/sdk/Auth.h"
#include "psdk/sdk/HttpSend.h"
#include "psdk/sdk/SdkContext.h"
#include "psdk/sdk/pfile.h"
#include "psdk/sdk/pstore.h"
#include "vd/db/MetaStore.h"
#include "vd/db/SpaceNames.h"
#include "vd/fuse/FuseCaller.h"
#include "vd/fuse/ServerFlight.h"
#include "vd/fuse/vDiskManager.h"
#include "vd/fuse/vFile.h"
#include "vd/net/Download.h"
#include "vd/net/Upload.h"
#include "vd/net/protocol.h"

using pbase::CPFileInfo;
using pbase::ROOT_NODE_ID;

namespace {

using spaces::kKinds;
using spaces::kSpaceKeys;
// A listing of the virtual levels is reused while it is at most this old.
const uint32_t kStoreCacheSeconds = 15;

}  // namespace

// The server's listing of a virtual level (the spaces, or the stores of a space) as its folders.
struct LevelAnswer {
    psdk::Result result{psdk::CODE_None};
    std::vector<VFileAttr> vecList;
    int32_t nTime = 0;
};

// Local changes against the server listings on their way. A listing notes the change count when it
// asks; what changed after that is left as the stores have it. The mutex is also held while a
// listing is written into the store, so a change comes before or after it.
struct LocalChangeLog {
    using Clock = std::chrono::steady_clock;
    // A listing still counted after this long has had its answer dropped unread long ago (a call
    // ends within the sender's time-outs, a late answer is handed on only while fresh).
    static constexpr std::chrono::minutes kListingLife{30};

    std::mutex mutex;
    uint64_t nChangeCount = 0;
    // Change count at the ask of each listing on its way, and when it asked.
    std::multimap<uint64_t, Clock::time_point> mapListings;
    // "<store id>/<node id>" -> change count of its last change, while a listing may need it.
    std::map<std::string, uint64_t> mapChanged;

    uint64_t Begin() {
        std::lock_guard<std::mutex> lock(mutex);
        const Clock::time_point tNow = Clock::now();
        for (auto it = mapListings.begin(); it != mapListings.end();) {
            it = tNow - it->second > kListingLife ? mapListings.erase(it) : std::next(it);
        }
        mapListings.emplace(nChangeCount, tNow);
        return nChangeCount;
    }
    // The nodes of the store changed since the listing asked (mutex held).
    std::set<std::string> ChangedSince(uint64_t nAsked, const std::string& strStoreId) const {
        std::set<std::string> setIds;
        const std::string strPrefix = strStoreId + "/";
        for (auto it = mapChanged.lower_bound(strPrefix);
             it != mapChanged.end() && it->first.compare(0, strPrefix.size(), strPrefix) == 0; ++it) {
            if (it->second > nAsked) {
                setIds.insert(it->first.substr(strPrefix.size()));
            }
        }
        return setIds;
    }
    // The listing's answer is written by all who got it, or dropped: what no listing needs any
    // more is forgotten (mutex held).
    void End(uint64_t nAsked) {
        auto it = mapListings.find(nAsked);
        if (it != mapListings.end()) {
            mapListings.erase(it);
        }
        if (mapListings.empty()) {
            mapChanged.clear();
            return;
        }
        const uint64_t nOldest = mapListings.begin()->first;
        for (auto itChanged = mapChanged.begin(); itChanged != mapChanged.end();) {
            itChanged = itChanged->second <= nOldest ? mapChanged.erase(itChanged) : std::next(itChanged);
        }
    }
};

namespace {

// A listing asked of the server. Every caller that got its answer writes it into the store (a
// caller that joined the call too, maybe much later), so it ends when the last copy of the answer
// is gone, written or dropped unread. Never the last copy while pLog->mutex is held.
struct ListingTicket {
    explicit ListingTicket(std::shared_ptr<LocalChangeLog> log) : pLog(std::move(log)), nAsked(pLog->Begin()) {}
    ~ListingTicket() {
        std::lock_guard<std::mutex> lock(pLog->mutex);
        pLog->End(nAsked);
    }
    std::shared_ptr<LocalChangeLog> pLog;
    const uint64_t nAsked;
};

struct ChildrenAnswer {
    psdk::Result result{psdk::CODE_None};
    std::vector<CPFileInfo> vecFiles;
    std::shared_ptr<ListingTicket> pTicket;
};

// Leaves out of a server's listing what the drive can't show (logged): names that are no one
// element of a path ("a/b", "..", a NUL byte) or longer than a name may be, which the kernel
// refuses, failing the whole listing.
template <typename T, typename F>
void DropBadNames(std::vector<T>& vecItems, F&& fnName, const std::string& strWhere) {
    auto itEnd = std::remove_if(vecItems.begin(), vecItems.end(), [&](const T& item) {
        if (pbase::IsLocalNodeName(fnName(item))) {
            return false;
        }
        LOG(WARNING) << "The server's entry " << pbase::QuotedName(fnName(item)) << " in " << strWhere
                     << " is no name for the drive, left out";
        return true;
    });
    vecItems.erase(itEnd, vecItems.end());
}

// Leaves out of a listing of stores each store whose name an earlier one has (logged): a path names
// a store by its name, and finds the first, so a later namesake would show the first one's files.
void DropLaterNamesakes(std::vector<psdk::StoreInfo>& vecStores, const std::string& strWhere) {
    std::set<std::string> setNames;
    auto itEnd = std::remove_if(vecStores.begin(), vecStores.end(), [&](const psdk::StoreInfo& store) {
        if (setNames.insert(store.name).second) return false;
        LOG(WARNING) << "The server's store " << pbase::QuotedName(store.name) << " (id " << store.id << ") among the "
                     << strWhere << " has the name of an earlier one, left out";
        return true;
    });
    vecStores.erase(itEnd, vecStores.end());
}

// Leaves out of a server's listing of a folder the records the store would not keep there (logged),
// so that the listing shows no name its lookups deny: a node the server gives another parent, a file
// with a size and no content or no place in its block (nothing could be read of it), and a node or a
// name an earlier record has (the store keeps one record per node, and a lookup finds the first of a
// name). Returns their ids: a row the store has of one stays as it is.
std::set<std::string> DropStrayRecords(std::vector<CPFileInfo>& vecFiles, const std::string& strDirId,
                                       const std::string& strWhere) {
    std::set<std::string> setDropped;
    std::set<std::string> setIds;
    std::set<std::string> setNames;
    auto itEnd = std::remove_if(vecFiles.begin(), vecFiles.end(), [&](const CPFileInfo& info) {
        const char* szWhy = nullptr;
        if (!pbase::EqualsIgnoreCase(info.strParentID, strDirId)) {
            szWhy = "names another folder as its parent";
        } else if (!info.IsValid()) {
            szWhy = "is no complete record: a size and no content, or no place in its block";
        } else if (setIds.count(info.strID) != 0) {
            szWhy = "is a node listed before under another name";
        } else if (setNames.count(info.strName) != 0) {
            szWhy = "has the name of a node listed before";
        }
        if (szWhy == nullptr) {
            setIds.insert(info.strID);
            setNames.insert(info.strName);
            return false;
        }
        LOG(WARNING) << "The server's entry " << pbase::QuotedName(info.strName) << " in " << strWhere << " " << szWhy
                     << " (id " << info.strID << ", parent " << info.strParentID << ", size " << info.llSize
                     << "), left out";
        if (!info.strID.empty()) setDropped.insert(info.strID);
        return true;
    });
    vecFiles.erase(itEnd, vecFiles.end());
    return setDropped;
}

}  // namespace

// The server calls of the listings, each kind keyed by what it lists.
struct DiskServerCalls {
    CServerFlights<LevelAnswer> levels;
    CServerFlights<ChildrenAnswer> children;
};

namespace {

// The server's listing of the folder, waited for by the rule of kind: a moment for a folder whose
// children the drive has had, up to the first answer's bound for one it never had.
serverflight::Waited<ChildrenAnswer> AskChildren(DiskServerCalls& calls,
                                                 const std::shared_ptr<LocalChangeLog>& pChanges,
                                                 const CPFileInfo& dirInfo, serverwait::Kind kind,
                                                 const std::function<void(const ChildrenAnswer&)>& fnLate) {
    const std::string strStoreId = dirInfo.strStoreId;
    const std::string strDirId = dirInfo.strID;
    return calls.children.Ask(
        strDirId + strStoreId,
        [strStoreId, strDirId, pChanges] {
            ChildrenAnswer reply;
            reply.pTicket = std::make_shared<ListingTicket>(pChanges);
            reply.result = psdk::SCSdkContext::instance()
                               ->GetRemoteStore(strStoreId)
                               ->GetRemoteFile()
                               ->GetDirectSubFiles(strDirId, false, reply.vecFiles);
            return reply;
        },
        kind, fnLate);
}

// The children waiting for, in or refused their upload take the place of the server's node of
// their name in the listing, or join it.
void PutPendingChildren(std::vector<CPFileInfo>& vecLocal, std::vector<CPFileInfo>& vecFiles) {
    std::map<std::string, CPFileInfo> mapPending;
    for (CPFileInfo& localInfo : vecLocal) {
        if (localInfo.IsUploadPending()) {
            std::string strName = localInfo.strName;
            mapPending[strName] = std::move(localInfo);
        }
    }
    if (mapPending.empty()) return;
    for (CPFileInfo& serverInfo : vecFiles) {
        auto it = mapPending.find(serverInfo.strName);
        if (it != mapPending.end()) {
            serverInfo = it->second;
            mapPending.erase(it);
        }
    }
    for (auto& entry : mapPending) {
        vecFiles.push_back(entry.second);
    }
}

// The memory a large listing took (its reply, its records, the store's cache of their rows) goes
// back to the system once it is freed: the allocator and the store would keep it for good.
struct ReturnAfterLargeListing {
    CMetaStore* pMetaStore = nullptr;
    size_t nEntries = 0;
    ~ReturnAfterLargeListing() {
        if (nEntries < CVDisk::kLargeListing) return;
        if (pMetaStore != nullptr) pMetaStore->ReleaseCacheMemory();
        platform::ReturnFreedMemory();
    }
};

// A listing the server refused: a refusal of access is the caller's to know; anything else (an
// answer that can't be read, a failure of the server's) is an input/output error, not a right
// the person lacks.
int32_t ListingRefusal(const std::string& strPath, const psdk::Result& result) {
    LOG(ERROR) << strPath << " readdir: the server's listing failed, " << result.m_strCode << " "
               << result.m_strMessage;
    return CProtocol::ErrorCodeToErrno(result.m_strCode) == -EACCES ? -EACCES : -EIO;
}

// A folder the server no longer has: when a row below it waits for, is in or was refused its upload,
// it stays with what holds such rows (the rest of it is gone with it on the server), and true.
bool KeepForItsUpload(const CPFileInfo& dirInfo) {
    try {
        CMetaStore* pMetaStore = CMetaStore::GetMetaStore(dirInfo.strStoreId);
        if (!pMetaStore->HoldsUploadPending(dirInfo.strID)) return false;
        pMetaStore->DeleteChildrenKeepPending(dirInfo.strID);
        return true;
    } catch (const pbase::Err& e) {
        LOG(ERROR) << "Store id " << dirInfo.strStoreId << " , get meta store obj failed! " << e.what();
    }
    return false;
}

// The server's listing of the folder, when asked (bAsk), into answer (none: the store's children
// answer). 0, or the errno of a refusal, or of a folder never listed (bFirst) whose listing did not
// come: no answer is invented for it.
int32_t ListFromServer(DiskServerCalls& calls, const std::shared_ptr<LocalChangeLog>& pChanges,
                       const CPFileInfo& dirInfo, const std::string& strPath, bool bAsk, bool bFirst,
                       const std::function<void(const ChildrenAnswer&)>& fnLate, std::optional<ChildrenAnswer>& answer) {
    serverwait::End end = serverwait::End::kSilent;
    if (bAsk) {
        serverflight::Waited<ChildrenAnswer> waited = AskChildren(
            calls, pChanges, dirInfo, bFirst ? serverwait::Kind::kFirstAnswer : serverwait::Kind::kMoment, fnLate);
        answer = std::move(waited.answer);
        end = waited.end;
        if (answer && !answer->result.IsOK()) {
            if (answer->result.m_strCode == psdk::CODE_FileNotExist && KeepForItsUpload(dirInfo)) {
                // Gone from the server while it holds what waits for its upload here: its upload
                // makes it again, and it lists what the store keeps of it meanwhile.
                answer.reset();
                return 0;
            }
            // Refused; or not reached, which the store's children answer as while the server is silent.
            if (answer->result.m_strCode != psdk::CODE_NoConnectServer) {
                return ListingRefusal(strPath, answer->result);
            }
            answer.reset();
        }
    }
    if (!answer && bFirst) {
        const int32_t nError = end == serverwait::End::kInterrupted ? -EINTR : -EIO;
        LOG(WARNING) << strPath << " readdir: the folder was never listed and the server did not list it, "
                     << platform::ErrorText(-nError);
        return nError;
    }
    if (bAsk && !answer) {
        PBASE_LOG_INFO << strPath << " readdir: the server does not answer, listed as the store holds it";
    }
    return 0;
}

}  // namespace

void CVDisk::ReturnIdleMemory() {
    m_bReturning = true;
    // The names the kernel was told to forget: its forgets come over seconds, what they free goes
    // back once they have.
    const bool bForgotten = m_bForgetSent.load() && ForgetsArrived();
    if (bForgotten) m_bForgetSent = false;
    const size_t nDropped = m_pServerCalls->children.DropStaleAnswers() + m_pServerCalls->levels.DropStaleAnswers();
    const uint64_t nLookups = m_nPathLookups.load();
    const bool bQuiet = nLookups == m_nLookupsSeen;
    m_nLookupsSeen = nLookups;
    CMetaStore* pListed = bQuiet ? m_pListedStore.exchange(nullptr) : nullptr;
    // As many lookups as a large listing fill the store's cached pages as it does, also when they
    // go on after a quiet tick already gave the listing's memory back (ls -l stats every name).
    const bool bManyLookups = nLookups - m_nLookupsReturned.load() >= kLargeListing;
    CMetaStore* pLookedUp = bQuiet && bManyLookups ? m_pLookedUpStore.load() : nullptr;
    if (bQuiet && (pListed != nullptr || bManyLookups)) m_nLookupsReturned = nLookups;
    m_nQuietTicks = bQuiet ? m_nQuietTicks + 1 : 0;
    if (m_nQuietTicks >= kQuietTicksBeforeForget && ForgetLargeFolders() != 0) m_bForgetSent = true;
    if (pListed != nullptr) pListed->ReleaseCacheMemory();
    if (pLookedUp != nullptr && pLookedUp != pListed) pLookedUp->ReleaseCacheMemory();
    if (nDropped != 0 || pListed != nullptr || (bQuiet && bManyLookups) || bForgotten) platform::ReturnFreedMemory();
    // The buffers a large copy or read left kept: mapped apart, they go back as they are freed.
    pbase::CSpareBuffers::DropStaleEverywhere();
    m_bReturning = false;
}

bool CVDisk::HoldsListingMemory() {
    bool bNoted = false;
    {
        std::lock_guard<std::mutex> lock(m_mutexLargeFolders);
        bNoted = !m_vecLargeFolders.empty();
    }
    // What is held first: once it has gone, a return still under way is seen.
    const bool bHeld = m_pListedStore.load() != nullptr || m_pServerCalls->children.HeldAnswers() != 0 ||
                       m_pServerCalls->levels.HeldAnswers() != 0 ||
                       m_nPathLookups.load() - m_nLookupsReturned.load() >= kLargeListing ||
                       m_bForgetSent.load() || bNoted;
    return bHeld || m_bReturning.load();
}

CVDisk::CVDisk()
    : m_pServerCalls(new DiskServerCalls()), m_pChanges(std::make_shared<LocalChangeLog>()), m_bReady(false) {
    memset(m_szStoreId, 0, sizeof m_szStoreId);
    m_fnClock = [] { return pbase::SCTimeEx::instance()->GetUTC(); };
}

CVDisk::~CVDisk() {
    std::lock_guard<std::mutex> lock(m_pLife->mutex);
    m_pLife->bAlive = false;
}

VDiskInfo CVDisk::GetDiskInfo() {
    std::lock_guard<std::mutex> lock(m_mutexInfo);
    return m_diskInfo;
}

void CVDisk::SetDiskInfo(const VDiskInfo& diskInfo) {
    std::lock_guard<std::mutex> lock(m_mutexInfo);
    m_diskInfo = diskInfo;
    memset(m_szStoreId, 0, sizeof m_szStoreId);
    memcpy(m_szStoreId, diskInfo.strStoreId.data(), std::min(diskInfo.strStoreId.size(), sizeof m_szStoreId - 1));
}

void CVDisk::SetClock(std::function<int32_t()> fnClock) {
    std::lock_guard<std::mutex> lock(m_mutexInfo);
    m_fnClock = std::move(fnClock);
}

int32_t CVDisk::Now() {
    std::function<int32_t()> fnClock;
    {
        std::lock_guard<std::mutex> lock(m_mutexInfo);
        fnClock = m_fnClock;
    }
    return fnClock();
}

bool CVDisk::IsRootDisk() { return GetDiskInfo().strStoreId == ROOT_STORE_ID; }

// ---- levels ----

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Calls fn(start, length) for each name of the path between separators (empty names skipped).
template <typename F>
void ForEachName(const std::string& strPath, F&& fn) {
    const size_t n = strPath.size();
    size_t i = 0;
    while (i < n) {
        while (i < n && IsSeparator(strPath[i])) {
            ++i;
        }
        const size_t nStart = i;
        while (i < n && !IsSeparator(strPath[i])) {
            ++i;
        }
        if (i > nStart) {
            fn(nStart, i - nStart);
        }
    }
}

}  // namespace

std::vector<std::string> CVDisk::SplitElements(const std::string& strPath) {
    std::vector<std::string> vecElements;
    vecElements.reserve(8);
    if (!strPath.empty() && IsSeparator(strPath[0])) {
        vecElements.push_back(strPath.substr(0, 1));
    }
    ForEachName(strPath, [&](size_t nStart, size_t nLength) { vecElements.emplace_back(strPath, nStart, nLength); });
    return vecElements;
}

size_t CVDisk::CountElements(const std::string& strPath) {
    size_t nCount = !strPath.empty() && IsSeparator(strPath[0]) ? 1 : 0;
    ForEachName(strPath, [&](size_t, size_t) { ++nCount; });
    return nCount;
}

std::string CVDisk::ToKeyPath(const std::string& strPath) {
    return pbase::ToWindowsPath(pbase::RemoveTrailingSeparators(strPath));
}

DrivePath::DrivePath(const std::string& strPath) : m_strText(strPath), m_vecElements(CVDisk::SplitElements(strPath)) {}

bool DrivePath::Element(size_t nIndex, std::string& strElement) const {
    if (m_vecElements.size() <= nIndex) {
        return false;
    }
    strElement = m_vecElements[nIndex];
    return true;
}

bool DrivePath::InStore(std::string& strPathInStore) const {
    if (m_vecElements.size() < 3) {
        return false;
    }
    if (m_vecElements.size() == 3) {
        strPathInStore = "/";
        return true;
    }
    strPathInStore.clear();
    for (size_t i = 3; i < m_vecElements.size(); ++i) {
        strPathInStore += "/" + m_vecElements[i];
    }
    return true;
}

DrivePath DrivePath::Parent() const {
    DrivePath parent;
    if (m_vecElements.empty()) {
        return parent;
    }
    parent.m_vecElements.assign(m_vecElements.begin(), m_vecElements.end() - 1);
    // The form the parent's text takes everywhere: "/" for the root, "/a/b" below it.
    for (const std::string& strElement : parent.m_vecElements) {
        if (strElement.size() == 1 && IsSeparator(strElement[0])) {
            parent.m_strText += '/';
            continue;
        }
        if (!parent.m_strText.empty() && parent.m_strText.back() != '/') {
            parent.m_strText += '/';
        }
        parent.m_strText += strElement;
    }
    return parent;
}

bool CVDisk::IsVirtualLevel(const std::string& strPath) { return SplitElements(strPath).size() <= 3; }

bool CVDisk::IsSpaceFolder(const std::string& strPath) { return SplitElements(strPath).size() == 2; }

bool CVDisk::IsStoreFolder(const std::string& strPath) { return SplitElements(strPath).size() == 3; }

// The leading "/" is element 0, the space 1, the store 2.
bool CVDisk::GetSpaceName(const std::string& strPath, std::string& strName) {
    return DrivePath(strPath).Element(1, strName);
}

bool CVDisk::GetStoreName(const std::string& strPath, std::string& strName) {
    return DrivePath(strPath).Element(2, strName);
}

bool CVDisk::GetPathInStore(const std::string& strPath, std::string& strPathInStore) {
    return DrivePath(strPath).InStore(strPathInStore);
}

bool CVDisk::GetSpaceKind(const std::string& strPath, std::string& strKind) {
    std::string strSpace;
    if (!GetSpaceName(strPath, strSpace)) {
        return false;
    }
    bool bFound = false;
    for (size_t i = 0; i < 3; ++i) {
        if (strSpace == SCLangCfg::instance()->GetText(kSpaceKeys[i])) {
            strKind = kKinds[i];
            bFound = true;
        }
    }
    return bFound;
}

// ---- the virtual levels ----

bool CVDisk::ListVirtualLevel(const std::string& strKey, const std::function<LevelAnswer(int32_t)>& fnAsk,
                              std::vector<VFileAttr>& vecList, int32_t* pnUnknown) {
    const int32_t nNow = Now();
    bool bCached = false;
    {
        std::lock_guard<std::mutex> lock(m_mutexStoreCache);
        auto it = m_mapStoreCache.find(strKey);
        // Unsigned: a clock set back makes the age huge and forces a new listing.
        if (it != m_mapStoreCache.end() &&
            static_cast<uint32_t>(nNow) - static_cast<uint32_t>(it->second.nTime) <= kStoreCacheSeconds) {
            vecList.insert(vecList.end(), it->second.vecList.begin(), it->second.vecList.end());
            return true;
        }
        bCached = it != m_mapStoreCache.end();
    }
    // Every path below the level is resolved through this listing: the server is asked without the
    // cache's lock, and the listing in hand serves while the server is slow to answer or away.
    // One that comes after its callers stopped waiting is kept as a prompt one is.
    auto fnLate = [this, pLife = m_pLife, strKey](const LevelAnswer& late) {
        std::lock_guard<std::mutex> life(pLife->mutex);
        if (!late.result.IsOK() || !pLife->bAlive) return;
        std::lock_guard<std::mutex> lock(m_mutexStoreCache);
        auto it = m_mapStoreCache.find(strKey);
        if (it != m_mapStoreCache.end() && static_cast<int32_t>(late.nTime - it->second.nTime) < 0) return;
        StoreCacheEntry entry;
        entry.nTime = late.nTime;
        entry.vecList = late.vecList;
        m_mapStoreCache[strKey] = std::move(entry);
    };
    serverflight::Waited<LevelAnswer> waited = m_pServerCalls->levels.Ask(
        strKey, [fnAsk, nNow] { return fnAsk(nNow); },
        bCached ? serverwait::Kind::kMoment : serverwait::Kind::kFirstAnswer, fnLate);
    std::optional<LevelAnswer>& answer = waited.answer;
    std::lock_guard<std::mutex> lock(m_mutexStoreCache);
    if (!answer || !answer->result.IsOK()) {
        if (ServeHeldListing(strKey, answer ? &answer->result : nullptr, vecList)) return true;
        // What the level holds is unknown, not absent.
        if (pnUnknown != nullptr) {
            *pnUnknown = !answer ? (waited.end == serverwait::End::kInterrupted ? -EINTR : -EIO)
                                 : ListingRefusal(strKey, answer->result);
        }
        return false;
    }
    StoreCacheEntry entry;
    entry.nTime = answer->nTime;
    entry.vecList = std::move(answer->vecList);
    vecList.insert(vecList.end(), entry.vecList.begin(), entry.vecList.end());
    m_mapStoreCache[strKey] = std::move(entry);
    return true;
}

bool CVDisk::ListStoresOfKind(const std::string& strKind, std::vector<VFileAttr>& vecList, int32_t* pnUnknown) {
    return ListVirtualLevel(
        strKind,
        [strKind](int32_t nNow) {
            LevelAnswer reply;
            reply.nTime = nNow;
            std::vector<psdk::StoreInfo> vecStores;
            reply.result = psdk::CRemoteStore::GetStores(strKind, vecStores);
            if (!reply.result.IsOK()) {
                return reply;
            }
            DropBadNames(
                vecStores, [](const psdk::StoreInfo& store) { return store.name; }, strKind + " stores");
            DropLaterNamesakes(vecStores, strKind + " stores");
            for (const psdk::StoreInfo& store : vecStores) {
                VFileAttr attr;
                attr.strStoreId = store.id;
                attr.strParentId = strKind;
                attr.strId = store.id;
                attr.strName = store.name;
                attr.nType = VFileAttr::TYPE_DIR;
                attr.nATime = attr.nMTime = attr.nCTime = nNow;
                reply.vecList.push_back(attr);
            }
            return reply;
        },
        vecList, pnUnknown);
}

bool CVDisk::ServeHeldListing(const std::string& strKey, const psdk::Result* pResult, std::vector<VFileAttr>& vecList) {
    // A server that refused the listing is heard; one that did not answer leaves the listing held.
    if (pResult != nullptr && pResult->m_strCode != psdk::CODE_NoConnectServer) {
        return false;
    }
    auto it = m_mapStoreCache.find(strKey);
    if (it == m_mapStoreCache.end()) {
        return false;
    }
    vecList.insert(vecList.end(), it->second.vecList.begin(), it->second.vecList.end());
    return true;
}

bool CVDisk::FindStoreById(const std::string& strStoreId, VFileAttr& attr) {
    std::lock_guard<std::mutex> lock(m_mutexStoreCache);
    for (const auto& entry : m_mapStoreCache) {
        for (const VFileAttr& item : entry.second.vecList) {
            if (item.strStoreId == strStoreId) {
                attr = item;
                return true;
            }
        }
    }
    return false;
}

bool CVDisk::ReadVirtualDir(const std::string& strPath, std::vector<VFileAttr>& vecList, int32_t* pnUnknown) {
    if (!IsRootDisk()) {
        return false;
    }
    if (strPath == "/") {
        return ListVirtualLevel(
            "/",
            [](int32_t nNow) {
                LevelAnswer reply;
                reply.nTime = nNow;
                std::vector<std::string> vecKinds;
                reply.result = psdk::CRemoteStore::GetStoreView(vecKinds);
                if (!reply.result.IsOK()) {
                    return reply;
                }
                const std::map<std::string, std::string>& mapNames = spaces::KindNames();
                for (const std::string& strKind : vecKinds) {
                    auto itName = mapNames.find(strKind);
                    VFileAttr attr;
                    attr.strStoreId = ROOT_STORE_ID;
                    attr.strParentId = ROOT_NODE_ID;
                    attr.strId = strKind;
                    attr.strName = itName == mapNames.end() ? std::string() : itName->second;
                    attr.nType = VFileAttr::TYPE_DIR;
                    attr.nATime = attr.nMTime = attr.nCTime = nNow;
                    reply.vecList.push_back(attr);
                }
                return reply;
            },
            vecList, pnUnknown);
    }
    for (size_t i = 0; i < 3; ++i) {
        if (strPath == "/" + SCLangCfg::instance()->GetText(kSpaceKeys[i])) {
            return ListStoresOfKind(kKinds[i], vecList, pnUnknown);
        }
    }
    return false;
}

bool CVDisk::GetVirtualAttr(const std::string& strPath, CPFileInfo& fileInfo) {
    // Deeper paths lie in a store: told apart before the path is split.
    const size_t nElements = CountElements(strPath);
    if (strPath != "/" && (nElements > 3 || nElements < 2)) {
        return false;
    }
    return GetVirtualAttr(DrivePath(strPath), fileInfo);
}

bool CVDisk::GetVirtualAttr(const DrivePath& path, CPFileInfo& fileInfo, int32_t* pnUnknown) {
    if (!IsRootDisk()) {
        return false;
    }
    const std::string& strPath = path.Text();
    if (strPath == "/") {
        fileInfo.strStoreId = ROOT_STORE_ID;
        fileInfo.strID = ROOT_NODE_ID;
        fileInfo.strParentID.clear();
        fileInfo.type = pbase::TYPE_DIR;
        fileInfo.strName.clear();
        return true;
    }
    const size_t nElements = path.Depth();
    if (nElements > 3 || nElements < 2) {
        return false;
    }
    const std::vector<std::string>& vecElements = path.Elements();
    std::string strKind;
    std::string strText;
    for (size_t i = 0; i < 3; ++i) {
        std::string strSpace = SCLangCfg::instance()->GetText(kSpaceKeys[i]);
        if (vecElements[1] == strSpace) {
            strKind = kKinds[i];
            strText = strSpace;
            break;
        }
    }
    if (strKind.empty()) {
        return false;
    }
    if (strPath == "/" + strText) {
        int32_t nNow = Now();
        fileInfo.strStoreId = ROOT_STORE_ID;
        fileInfo.strID = strKind;
        fileInfo.strParentID = ROOT_NODE_ID;
        fileInfo.type = pbase::TYPE_DIR;
        fileInfo.strName = strText;
        fileInfo.nCTime = nNow;
        fileInfo.nMTime = nNow;
        return true;
    }
    std::vector<VFileAttr> vecStores;
    if (!ListStoresOfKind(strKind, vecStores, pnUnknown)) {
        return false;
    }
    const std::string strStoreName = vecElements.size() > 2 ? vecElements[2] : std::string();
    for (const VFileAttr& store : vecStores) {
        if (store.strName == strStoreName) {
            CPFileInfo storeInfo(true);
            storeInfo.strID = ROOT_NODE_ID;
            storeInfo.strStoreId = store.strStoreId;
            storeInfo.strParentID = strKind;
            storeInfo.type = pbase::TYPE_DIR;
            storeInfo.strName = store.strName;
            fileInfo = storeInfo;
            return true;
        }
    }
    return false;
}

// ---- resolution ----

bool CVDisk::GetStoreIdForPath(const std::string& strPath, std::string& strStoreId) {
    if (strPath == "/") {
        strStoreId = ROOT_STORE_ID;
        return true;
    }
    return GetStoreIdForPath(DrivePath(strPath), strStoreId);
}

bool CVDisk::GetStoreIdForPath(const DrivePath& path, std::string& strStoreId, int32_t* pnUnknown) {
    const std::string& strPath = path.Text();
    if (strPath == "/") {
        strStoreId = ROOT_STORE_ID;
        return true;
    }
    const std::vector<std::string>& vecElements = path.Elements();
    std::string strSpace = vecElements.size() > 1 ? vecElements[1] : std::string();
    std::string strStore = vecElements.size() > 2 ? vecElements[2] : std::string();
    bool bFound = false;
    for (size_t i = 0; i < 3; ++i) {
        std::string strText = SCLangCfg::instance()->GetText(kSpaceKeys[i]);
        if (strSpace.empty() || strSpace != strText) {
            continue;
        }
        if (strPath == "/" + strText) {
            strStoreId = ROOT_STORE_ID;
            bFound = true;
            continue;
        }
        std::vector<VFileAttr> vecStores;
        if (!ListStoresOfKind(kKinds[i], vecStores, pnUnknown)) {
            continue;
        }
        for (const VFileAttr& store : vecStores) {
            if (store.strName == strStore) {
                strStoreId = store.strStoreId;
                bFound = true;
                break;
            }
        }
    }
    return bFound;
}

CMetaStore* CVDisk::GetStoreObjForId(const CPFileInfo& fileInfo) {
    try {
        return CMetaStore::GetMetaStore(fileInfo.strStoreId);
    } catch (const pbase::Err& e) {
        LOG(ERROR) << "Store id " << fileInfo.strStoreId << " , get meta store obj failed! " << e.what();
    }
    return nullptr;
}

int32_t CVDisk::ChangeFault(const std::string& strPath) {
    const DrivePath path(strPath);
    std::string strStoreId;
    if (path.Depth() < 3 || !GetStoreIdForPath(path, strStoreId)) {
        return 0;
    }
    return CMetaStore::StoreFault(strStoreId);
}

CMetaStore* CVDisk::GetStoreObjForPath(const std::string& strPath) { return GetStoreObjForPath(DrivePath(strPath)); }

CMetaStore* CVDisk::GetStoreObjForPath(const DrivePath& path) {
    std::string strStoreId;
    if (!GetStoreIdForPath(path, strStoreId)) {
        return nullptr;
    }
    CPFileInfo fileInfo;
    fileInfo.strStoreId = strStoreId;
    return GetStoreObjForId(fileInfo);
}

int32_t CVDisk::GetFileInfoForPath(const std::string& strPath, CPFileInfo& fileInfo) {
    return GetFileInfoForPath(DrivePath(strPath), fileInfo);
}

int32_t CVDisk::GetFileInfoForPath(const DrivePath& path, CPFileInfo& fileInfo) {
    ++m_nPathLookups;
    const std::string& strPath = path.Text();
    if (IsHiddenName(strPath)) {
        // A file removed while open, or no file at all: nothing to ask the server.
        return GetHiddenInfo(strPath, fileInfo) == 0 ? 0 : -2;
    }
    int32_t nUnknown = 0;
    if (GetVirtualAttr(path, fileInfo, &nUnknown)) {
        return 0;
    }
    if (nUnknown != 0) {
        return nUnknown;
    }
    std::string strId = FindIdByPath(strPath);
    if (!strId.empty()) {
        CMetaStore* pMetaStore = GetStoreObjForPath(path);
        if (pMetaStore == nullptr) {
            // Its store's database cannot be read now: the name is not known to be absent.
            return -EIO;
        }
        m_pLookedUpStore = pMetaStore;
        CPFileInfo found = pMetaStore->GetFileInfo(strId);
        if (found.IsValid()) {
            if (found.strStoreId.empty()) {
                found.strStoreId = pMetaStore->GetStoreId();
            }
            fileInfo = found;
            return 0;
        }
    }
    std::string strStoreId;
    if (path.Depth() < 3 || !GetStoreIdForPath(path, strStoreId, &nUnknown)) {
        return nUnknown != 0 ? nUnknown : -2;
    }
    CPFileInfo probe;
    probe.strStoreId = strStoreId;
    CMetaStore* pMetaStore = GetStoreObjForId(probe);
    if (pMetaStore == nullptr) {
        return -EIO;
    }
    m_pLookedUpStore = pMetaStore;
    ParentLookup parent;
    CPFileInfo found = FindBelowStore(path, pMetaStore, parent);
    // A path opened before anyone listed its folder (a script's `cat a/b.txt`): the folder is
    // listed once, as a file manager would have, before the path is refused.
    if (!found.IsValid()) {
        bool bListed = false;
        const int32_t nListed = ListParentFromServer(path, parent, bListed);
        if (nListed != 0) return nListed;
        if (bListed) found = FindBelowStore(path, pMetaStore, parent);
    }
    if (found.IsValid()) {
        if (found.strStoreId.empty()) {
            found.strStoreId = strStoreId;
        }
        fileInfo = found;
        InsertMapEntry(ToKeyPath(strPath), MapIdOf(strStoreId, found.strID));
        return 0;
    }
    std::string strStoreName;
    std::string strPathInStore;
    path.Element(2, strStoreName);
    path.InStore(strPathInStore);
    // A name that does not exist (yet: every new file's is looked up first) is no fault.
    PBASE_LOG_INFO << strPathInStore << " not exist, GetFileInfoForPath for store id  " << strStoreId << ", Space Name "
                   << strStoreName;
    return -2;
}

bool CVDisk::WasListed(const std::string& strKey) {
    std::lock_guard<std::mutex> lock(m_mutexListTime);
    return m_mapListTime.count(strKey) != 0 || m_setChildrenKnown.count(strKey) != 0;
}

void CVDisk::NoteChildrenKnown(const CPFileInfo& dirInfo) {
    std::lock_guard<std::mutex> lock(m_mutexListTime);
    m_setChildrenKnown.insert(dirInfo.strID + dirInfo.strStoreId);
}

bool CVDisk::ChildrenKnown(const std::string& strKey, const CPFileInfo& dirInfo, CMetaStore* pMetaStore) {
    if (dirInfo.IsUploadPending() || WasListed(strKey)) return true;
    // Listed in an earlier run: the store holds children the server named. Those made here alone
    // tell nothing of the server's.
    std::vector<CPFileInfo> vecChildren;
    pMetaStore->ListChildren(dirInfo.strID, vecChildren);
    return std::any_of(vecChildren.begin(), vecChildren.end(),
                       [](const CPFileInfo& child) { return !child.IsUploadPending(); });
}

bool CVDisk::IsListingDue(const std::string& strKey) {
    int32_t nNow = Now();
    std::lock_guard<std::mutex> lock(m_mutexListTime);
    auto it = m_mapListTime.find(strKey);
    return it == m_mapListTime.end() ||
           static_cast<uint32_t>(nNow) - static_cast<uint32_t>(it->second) > kStoreCacheSeconds;
}

bool CVDisk::IsListedAgain(const std::string& strKey) {
    std::lock_guard<std::mutex> lock(m_mutexListTime);
    return m_setListAgain.count(strKey) != 0;
}

CPFileInfo CVDisk::FindBelowStore(const DrivePath& path, CMetaStore* pMetaStore, ParentLookup& parent) {
    // The names below the store folder.
    const auto itFirst = path.Elements().begin() + 3;
    const auto itEnd = path.Elements().end();
    if (itEnd - itFirst < 2) return pMetaStore->GetFileInfoByNames(itFirst, itEnd);
    // Every lookup of a new name comes here: the folder is found as any path is (mostly by the
    // path map), and the name in it by one query, rather than each name from the store folder down.
    if (!Resolve(path.Parent(), parent)) return CPFileInfo();
    CPFileInfo found;
    const std::string& strName = path.Elements().back();
    if (!parent.info.IsDir()) return CPFileInfo();
    if (pMetaStore->GetChildByName(strName, parent.info.strID, found)) return found;
    // A folder made here that took the server's id while it was looked up: its children are under
    // that id (once the change is done).
    std::string strNow;
    {
        std::lock_guard<std::mutex> lock(m_mutexTakenIds);
        auto it = m_mapTakenIds.find(pMetaStore->GetStoreId() + "/" + parent.info.strID);
        if (it != m_mapTakenIds.end()) strNow = it->second.first;
    }
    if (strNow.empty() || !pMetaStore->GetChildByName(strName, strNow, found)) return CPFileInfo();
    return found;
}

bool CVDisk::Resolve(const DrivePath& parent, ParentLookup& lookup) {
    if (!lookup.bAsked) {
        lookup.bAsked = true;
        lookup.bFound = GetFileInfoForPath(parent, lookup.info) == 0;
    }
    return lookup.bFound;
}

int32_t CVDisk::ListParentFromServer(const DrivePath& path, ParentLookup& lookup, bool& bListed) {
    const DrivePath parent = path.Parent();
    const std::string& strParent = parent.Text();
    if (strParent.empty() || strParent == path.Text() || strParent == "/" || parent.Depth() == 2) {
        return 0;
    }
    // Resolving the parent lists its own parent first when needed.
    if (!Resolve(parent, lookup)) return 0;
    const CPFileInfo& parentInfo = lookup.info;
    if (!parentInfo.IsDir() || parentInfo.IsUploadPending() || !IsListingDue(parentInfo.strID + parentInfo.strStoreId)) {
        return 0;
    }
    bListed = true;
    // A lookup waits for the listing as ls would: a name in a folder never listed is not absent
    // because its listing takes seconds, nor because the server is silent.
    std::vector<VFileAttr> vecList;
    const int32_t nResult = readdir(parent, vecList, false);
    return nResult == -EIO || nResult == -EINTR ? nResult : 0;
}

int32_t CVDisk::GetFileIdForPath(const std::string& strPath, std::string& strId) {
    CPFileInfo fileInfo;
    int32_t nResult = GetFileInfoForPath(strPath, fileInfo);
    if (nResult == 0) {
        strId = fileInfo.strID;
    }
    return nResult;
}

bool CVDisk::GetPathForId(const std::string& strStoreId, const std::string& strNodeId, std::string& strPath) {
    std::string strMapped = FindPathById(MapIdOf(strStoreId, strNodeId));
    if (!strMapped.empty()) {
        strPath = strMapped;
        return true;
    }
    VFileAttr store;
    if (!FindStoreById(strStoreId, store)) {
        return false;
    }
    std::string strBuilt;
    auto itName = spaces::KindNames().find(store.strParentId);
    if (itName != spaces::KindNames().end()) {
        strBuilt += "/" + itName->second;
    }
    strBuilt += "/" + store.strName;
    CPFileInfo probe;
    probe.strStoreId = strStoreId;
    CMetaStore* pMetaStore = GetStoreObjForId(probe);
    std::string strInStore;
    if (pMetaStore == nullptr || !pMetaStore->GetPath(strNodeId, strInStore)) {
        LOG(ERROR) << strNodeId << " not exist,  GetFileInfoForPath for store id  " << strStoreId;
        return false;
    }
    if (strInStore != "/") {
        strBuilt += "/" + strInStore;
    }
    strPath = strBuilt;
    InsertMapEntry(ToKeyPath(strBuilt), MapIdOf(strStoreId, strNodeId));
    return true;
}

bool CVDisk::GetPathForLocal(const std::string& strLocalPath, std::string& strDrivePath) {
    const std::string strLocal = pbase::ToWindowsPath(strLocalPath);
    const std::string strMountName = GetDiskInfo().strMountName;
    // The mount name as given ("Y:\"), and the folder a drive letter stands for here.
    std::vector<std::string> vecForms = {pbase::ToWindowsPath(strMountName)};
    std::string strFolder = platform::DriveFolder(strMountName);
    if (!strFolder.empty() && pbase::ToWindowsPath(strFolder) != vecForms[0]) {
        vecForms.push_back(pbase::ToWindowsPath(strFolder));
    }
    for (const std::string& strMount : vecForms) {
        if (strMount.empty() || strLocal.compare(0, strMount.size(), strMount) != 0) {
            continue;
        }
        std::string strRest = strLocal.substr(strMount.size());
        if (strRest.empty()) {
            strDrivePath = "/";
            return true;
        }
        if (strRest[0] == '\\' || strRest[0] == '/') {
            strDrivePath = strRest;
            return true;
        }
        // "Y:a" is on drive Y; "/mnt/y2" is not on the drive mounted at "/mnt/y".
        if (strMount.back() == ':') {
            strDrivePath = "/" + pbase::ToWindowsPath(strRest);
            return true;
        }
    }
    return false;
}

std::string CVDisk::LocalToDiskPath(const std::string& strLocalPath) {
    const std::string strMountName = GetDiskInfo().strMountName;
    std::string strFolder = platform::DriveFolder(strMountName);
    size_t nCut = strMountName.size();
    if (!strFolder.empty() && strLocalPath.compare(0, strFolder.size(), strFolder) == 0) {
        nCut = strFolder.size();
    }
    std::string strRest = strLocalPath.size() > nCut ? strLocalPath.substr(nCut) : std::string();
    size_t nNames = strRest.find_first_not_of("/\\");
    strRest = nNames == std::string::npos ? std::string() : strRest.substr(nNames);
    return "/" + pbase::ToWindowsPath(strRest);
}

// ---- the path map ----

std::string CVDisk::MapIdOf(const std::string& strStoreId, const std::string& strNodeId) {
    if (strNodeId == ROOT_NODE_ID) {
        return strNodeId + "@" + strStoreId;
    }
    return strNodeId;
}

std::string CVDisk::FindIdByPath(const std::string& strPath) {
    std::string strKey = ToKeyPath(strPath);
    std::lock_guard<std::mutex> lock(m_mutexPathId);
    const std::string strIdSide = m_mapPathId.FindId(strKey);
    // A store root is kept with its store: the node id is the part before "@".
    return strIdSide.substr(0, strIdSide.find('@'));
}

std::string CVDisk::FindPathById(const std::string& strId) {
    std::lock_guard<std::mutex> lock(m_mutexPathId);
    return m_mapPathId.FindPath(strId);
}

void CVDisk::InsertIdMap(const std::string& strPath, const std::string& strId) {
    InsertMapEntry(ToKeyPath(strPath), strId);
}

void CVDisk::InsertMapEntry(const std::string& strKey, const std::string& strIdSide) {
    InsertMapEntries({{strKey, strIdSide}});
}

void CVDisk::InsertMapEntries(const std::vector<std::pair<std::string, std::string>>& vecEntries) {
    std::lock_guard<std::mutex> lock(m_mutexPathId);
    for (const auto& [strKey, strIdSide] : vecEntries) {
        InsertMapEntryLocked(strKey, strIdSide);
    }
}

void CVDisk::InsertMapEntryLocked(const std::string& strKey, const std::string& strIdSide) {
    if (!m_mapPathId.Insert(strKey, strIdSide)) {
        m_mapPathId.ForEach(
            [](const std::string& strPath, const std::string& strId) { LOG(ERROR) << strPath << " , " << strId; });
        LOG(ERROR) << "Insert bimap error, strPath=" << strKey << " , strFileId=" << strIdSide;
    }
}

void CVDisk::DeleteIdMap(const std::string& strPath, bool bRecursive) {
    if (strPath.empty()) {
        LOG(ERROR) << "strPath is empty in CVDisk::DeleteIdMap";
        return;
    }
    std::string strKey = ToKeyPath(strPath);
    std::lock_guard<std::mutex> lock(m_mutexPathId);
    m_mapPathId.Erase(strKey);
    if (!bRecursive) {
        return;
    }
    // Only the entry's own children: "\S\T\a" takes "\S\T\a\b" with it, not "\S\T\ab".
    m_mapPathId.EraseWithPrefix(strKey + "\\");
}

uint64_t CVDisk::GetAuthValue(const std::string& /*strParentId*/, const std::string& /*strId*/) {
    return 0x000FFD00033FDFF6ULL;
}

bool CVDisk::IsShellCaller() { return ShellCallerKind() != platform::FileManagerKind::kNone; }

platform::FileManagerKind CVDisk::ShellCallerKind() {
    return HasFuseCaller() ? ShellProcessKind(GetFuseCallerPid()) : platform::FileManagerKind::kNone;
}

// ---- operations ----

namespace {

// " Error code: <code> , Error message: <text> "
std::string ErrorText(int32_t nCode) {
    return " Error code: " + std::to_string(nCode) + " , Error message: " + platform::ErrorText(std::abs(nCode)) + " ";
}

}  // namespace

int32_t CVDisk::getattr(const std::string& strPath, VFileAttr& attr) {
    if (IsHiddenName(strPath)) {
        return GetHiddenAttr(strPath, attr) == 0 ? 0 : -2;
    }
    const uint64_t nReleases = ReleasesSoFar();
    CPFileInfo fileInfo;
    int32_t nResult = GetFileInfoForPath(strPath, fileInfo);
    if (nResult != 0) {
        // A name that does not exist is an answer, not a fault.
        LOG_IF(WARNING, nResult != -ENOENT) << "Get file id error code: " << nResult << " , Error message: "
                                            << platform::ErrorText(std::abs(nResult)) << "  , file path: " << strPath;
        return nResult;
    }
    if (fileInfo.strID == ROOT_NODE_ID) {
        fileInfo.llSize = GetDiskInfo().llTotalSize;
    }
    attr = VFileAttr(fileInfo);
    if (fileInfo.IsDir()) {
        return 0;
    }
    // A file open anywhere shows its content's live size and times, whoever asks: the kernel keeps
    // one size for every process, and an older one from any caller would cut the writers' pages
    // and put their next appends inside the file.
    if (ReadOpenedState(fileInfo.strID, attr)) {
        PBASE_LOG_INFO << "Add opened file info Id=" << fileInfo.strID << " , Name=" << fileInfo.strName
                       << " , Size=" << attr.llSize;
        return 0;
    }
    // A last release that stored the file while the record was read (the check above waits for
    // one under way): the record may be older than the file, and is read again.
    if (ReleasesSoFar() != nReleases) {
        CMetaStore* pMetaStore = GetStoreObjForId(fileInfo);
        const CPFileInfo stored = pMetaStore != nullptr ? pMetaStore->GetFileInfo(fileInfo.strID) : CPFileInfo();
        if (stored.IsValid() && !stored.IsDir()) attr = VFileAttr(stored);
    }
    return 0;
}

int32_t CVDisk::open(const std::string& strPath, int32_t nFlags) {
    VFileAttr attr;
    int32_t nResult = getattr(strPath, attr);
    if (nResult != 0) {
        LOG(ERROR) << "Get getattr" << ErrorText(nResult) << " , file path " << strPath;
        return nResult;
    }
    const int32_t nPid = GetFuseCallerPid();
    if ((nFlags & O_ACCMODE) != O_WRONLY && (nFlags & O_TRUNC) == 0 && !IsOpenedByAny(attr.strId)) {
        // The first read's question goes out beside the open's own.
        PrefetchBlockList(attr);
    }
    std::shared_ptr<CVFile> pFile;
    nResult = CVFile::open(nPid, attr.strStoreId, attr, pFile);
    if (nResult != 0) {
        return nResult;
    }
    // An open for what the access mode refuses is refused itself (a read-only file shows no
    // write bit), rather than its first write.
    const int32_t nMode = pFile->GetOpenMode();
    const bool bWrite = (nFlags & O_ACCMODE) != O_RDONLY || (nFlags & O_TRUNC) != 0;
    const bool bRead = (nFlags & O_ACCMODE) != O_WRONLY;
    if ((bWrite && nMode != OPEN_MODE_READ_WRITE) ||
        (bRead && nMode != OPEN_MODE_READ && nMode != OPEN_MODE_READ_WRITE)) {
        pFile.reset();
        CVFile::ReleaseHandle(nPid, attr.strId, false);
        return -EACCES;
    }
    if ((nFlags & O_TRUNC) == 0) {
        return 0;
    }
    // An open that truncates empties the opened file only: the store keeps the file's last
    // closed version until this one is closed, so a rewrite cut short never goes up truncated.
    nResult = pFile->truncate(strPath, 0);
    if (nResult != 0) {
        LOG(ERROR) << "truncate at open " << ErrorText(nResult) << " , file path " << strPath;
        pFile.reset();
        CVFile::ReleaseHandle(nPid, attr.strId, false);
    }
    return nResult;
}

int32_t CVDisk::FindOpenedFile(const std::string& strPath, std::shared_ptr<CVFile>& pFile) {
    std::string strId;
    int32_t nResult = GetFileIdForPath(strPath, strId);
    if (nResult != 0) {
        LOG(ERROR) << "Get file id " << ErrorText(nResult) << " , file path " << strPath;
        return nResult;
    }
    return GetOpenedFile(GetFuseCallerPid(), m_szStoreId, strId, pFile);
}

int32_t CVDisk::release(const std::string& strPath) {
    std::string strId;
    int32_t nResult = GetFileIdForPath(strPath, strId);
    if (nResult != 0) {
        LOG(ERROR) << "Get file id " << ErrorText(nResult) << " , file path " << strPath;
        return nResult;
    }
    return CVFile::ReleaseHandle(GetFuseCallerPid(), strId, true);
}

int32_t CVDisk::fsync(const std::string& strPath) {
    std::shared_ptr<CVFile> pFile;
    int32_t nResult = FindOpenedFile(strPath, pFile);
    if (nResult == -2) {
        // Not opened by the caller: nothing of it was synced.
        return -EBADF;
    }
    if (nResult != 0) {
        return nResult;
    }
    return pFile->Content().fsync();
}

// ---- local changes against listings on their way ----

void CVDisk::NoteLocalChange(const std::string& strStoreId, const std::vector<std::string>& vecIds) {
    std::lock_guard<std::mutex> lock(m_pChanges->mutex);
    if (m_pChanges->mapListings.empty()) {
        // Every later listing asks after the change.
        return;
    }
    ++m_pChanges->nChangeCount;
    for (const std::string& strId : vecIds) {
        m_pChanges->mapChanged[strStoreId + "/" + strId] = m_pChanges->nChangeCount;
    }
}

void CVDisk::LeaveOutRemovedHere(CMetaStore* pMetaStore, const std::string& strDirId, std::vector<CPFileInfo>& vecFiles) {
    const std::vector<LeftNode> vecLeft = pMetaStore->LeftNodesIn(strDirId);
    if (vecLeft.empty()) return;
    std::map<std::string, const CPFileInfo*> mapListed;
    for (const CPFileInfo& info : vecFiles) mapListed[info.strID] = &info;
    std::set<std::string> setLeftOut;
    for (LeftNode left : vecLeft) {
        // A create whose answer never came has no node to be listed: its commit meets the name.
        if (left.kind == LeftNode::Kind::kOnItsWay) continue;
        auto it = mapListed.find(left.strId);
        if (it == mapListed.end() || !left.IsUnchanged(*it->second)) {
            // Gone from the folder, or changed there since: the name is no longer the drive's to give.
            pMetaStore->ForgetLeftNode(left.strId);
            continue;
        }
        if (left.kind != LeftNode::Kind::kRemovedHere) continue;
        if (!left.bDir && left.strFileObject.empty() && !it->second->strFileObject.empty()) {
            // The content the server holds of it now: a later one is someone else's change.
            left.strFileObject = it->second->strFileObject;
            pMetaStore->NoteLeftNode(left);
        }
        setLeftOut.insert(left.strId);
    }
    if (setLeftOut.empty()) return;
    vecFiles.erase(std::remove_if(vecFiles.begin(), vecFiles.end(),
                                  [&](const CPFileInfo& info) { return setLeftOut.count(info.strID) != 0; }),
                   vecFiles.end());
}

void CVDisk::KeepLocalChanges(const StoredRecords& stored, const CPFileInfo& dirInfo,
                              const std::vector<CPFileInfo>& vecLocal, std::vector<CPFileInfo>& vecFiles) {
    auto fnKept = [](const CPFileInfo& info) {
        return info.IsUploadPending();
    };
    std::map<std::string, const CPFileInfo*> mapLocal;
    for (const CPFileInfo& localInfo : vecLocal) mapLocal[localInfo.strID] = &localInfo;
    CUpload* pUpload = SCUpload::instance();
    std::vector<CPFileInfo> vecKept;
    vecKept.reserve(vecFiles.size());
    for (CPFileInfo& serverInfo : vecFiles) {
        // Deleted here; the server learns it from the deletion sender.
        if (pUpload->IsDeletionPending(dirInfo.strStoreId, serverInfo.strID)) continue;
        auto it = mapLocal.find(serverInfo.strID);
        if (it != mapLocal.end()) {
            // Renamed here: the server has the old name until the node's commit.
            if (fnKept(*it->second)) serverInfo = *it->second;
        } else {
            // Moved away from here: the server has it here until the node's commit.
            const CPFileInfo* pStored = stored.Find(serverInfo.strID);
            if (pStored != nullptr && fnKept(*pStored) && pStored->strParentID != dirInfo.strID) continue;
        }
        vecKept.push_back(std::move(serverInfo));
    }
    vecFiles = std::move(vecKept);
}

void CVDisk::WriteListing(CMetaStore* pMetaStore, const std::string& strDirId, const std::vector<CPFileInfo>& vecFiles,
                          const std::set<std::string>& setKeep) {
    std::vector<std::string> vecIds;
    vecIds.reserve(vecFiles.size());
    for (const CPFileInfo& info : vecFiles) vecIds.push_back(info.strID);
    WriteListing(pMetaStore, strDirId, vecFiles, setKeep, pMetaStore->FindStoredRecords(vecIds));
}

bool CVDisk::WriteListing(CMetaStore* pMetaStore, const std::string& strDirId, const std::vector<CPFileInfo>& vecFiles,
                          const std::set<std::string>& setKeep, const StoredRecords& stored) {
    // The rows the listing replaces are those the database alone holds, not waiting for or in
    // upload: their server records are written whole, as the merge writes a record it does not
    // hold; a row that holds the record already is left as it is (a listing asked again writes
    // only what changed). What is left is merged.
    std::vector<CPFileInfo> vecWrite;
    vecWrite.reserve(vecFiles.size());
    for (const CPFileInfo& info : vecFiles) {
        const CPFileInfo* pLocal = stored.Find(info.strID);
        const bool bInMemory = stored.setInMemory.count(info.strID) != 0;
        if (bInMemory || pLocal == nullptr || pLocal->IsUploadPending()) {
            CPFileInfo merged;
            if (CDownload::MergeWrite(info, pLocal, merged)) vecWrite.push_back(std::move(merged));
            continue;
        }
        CPFileInfo written = info;
        if (!info.IsDir() && info.llSize != 0 &&
            SFileSystem::SCObjectDb::instance()->IsExistObject(info.strFileObject)) {
            written.syncStatus = pbase::kSyncSynced;
        }
        if (!CMetaStore::WritesSameRow(*pLocal, written)) vecWrite.push_back(std::move(written));
    }
    // One write of both, which leaves out what began to wait for its upload since the records were read.
    if (!vecWrite.empty()) {
        pMetaStore->SaveListedFileInfos(std::move(vecWrite));
    }
    // Every listed child is in the twin now, or waits for its upload: the database's rows of the
    // others go. Not the listed ones': a flush of the twin (any file's close) may have moved them
    // there meanwhile.
    std::set<std::string> setListed = setKeep;
    for (const CPFileInfo& info : vecFiles) setListed.insert(info.strID);
    // A folder the server no longer lists that holds what was written into it here stays (its upload
    // makes it again on the server once the server tells it is gone).
    std::vector<std::string> vecHeld;
    pMetaStore->DeleteChildrenKeepPending(strDirId, setListed, &vecHeld);
    return !vecHeld.empty();
}

void CVDisk::WriteServerListing(const std::string& strPath, const CPFileInfo& dirInfo, CMetaStore* pMetaStore,
                                uint64_t nAsked, std::vector<CPFileInfo>& vecFiles) {
    // A node made here for a create a restart cut off takes the server's node of its name, before
    // the merge (else a namesake of someone else's); one the listing cannot tell of stays out of it.
    SCUpload::instance()->SettleListedCutOffCreates(dirInfo.strStoreId, dirInfo.strID, vecFiles);
    std::lock_guard<std::mutex> lockChanges(m_pChanges->mutex);
    DropBadNames(
        vecFiles, [](const CPFileInfo& info) { return info.strName; }, strPath);
    std::set<std::string> setKept = DropStrayRecords(vecFiles, dirInfo.strID, strPath);
    const std::set<std::string> setLooping = pMetaStore->DropParentCycles(vecFiles, strPath);
    setKept.insert(setLooping.begin(), setLooping.end());
    LeaveOutRemovedHere(pMetaStore, dirInfo.strID, vecFiles);
    // What was created, renamed, moved or deleted here since the listing was asked for stays as
    // the store has it: the server's answer is older.
    const std::set<std::string> setChanged = m_pChanges->ChangedSince(nAsked, dirInfo.strStoreId);
    if (!setChanged.empty()) {
        vecFiles.erase(std::remove_if(vecFiles.begin(), vecFiles.end(),
                                      [&](const CPFileInfo& info) { return setChanged.count(info.strID) != 0; }),
                       vecFiles.end());
        setKept.insert(setChanged.begin(), setChanged.end());
    }
    // Children waiting for, in or refused their upload are shown as the client has them: the
    // server lacks them, or holds an older version.
    std::vector<CPFileInfo> vecLocal;
    pMetaStore->ListChildren(dirInfo.strID, vecLocal);
    // The store's records of every node the listing may write, read once for all its steps.
    std::vector<std::string> vecIds;
    vecIds.reserve(vecFiles.size() + vecLocal.size());
    for (const CPFileInfo& info : vecFiles) vecIds.push_back(info.strID);
    for (const CPFileInfo& info : vecLocal) vecIds.push_back(info.strID);
    const StoredRecords stored = pMetaStore->FindStoredRecords(vecIds);
    KeepLocalChanges(stored, dirInfo, vecLocal, vecFiles);
    PutPendingChildren(vecLocal, vecFiles);
    const bool bHeld = WriteListing(pMetaStore, dirInfo.strID, vecFiles, setKept, stored);
    if (!setKept.empty() || bHeld) {
        vecFiles.clear();
        pMetaStore->ListChildren(dirInfo.strID, vecFiles);
    }
    const std::string strKey = dirInfo.strID + dirInfo.strStoreId;
    std::lock_guard<std::mutex> lock(m_mutexListTime);
    m_mapListTime[strKey] = Now();
    m_setListAgain.erase(strKey);
}

int32_t CVDisk::readdir(const std::string& strPath, std::vector<VFileAttr>& vecList, bool bRefresh, bool* pbUnseen) {
    return readdir(DrivePath(strPath), vecList, bRefresh, pbUnseen);
}

int32_t CVDisk::readdir(const DrivePath& path, std::vector<VFileAttr>& vecList, bool bRefresh, bool* pbUnseen) {
    const std::string& strPath = path.Text();
    PBASE_LOG_INFO << " readdir " << strPath;
    SCVDiskManager::instance()->RequestWatchRefresh();
    int32_t nUnknown = 0;
    if (ReadVirtualDir(strPath, vecList, &nUnknown)) {
        return 0;
    }
    if (nUnknown != 0) {
        LOG(WARNING) << strPath << " readdir: the server did not list it, " << ErrorText(nUnknown);
        return nUnknown;
    }
    CPFileInfo dirInfo;
    int32_t nResult = GetFileInfoForPath(path, dirInfo);
    if (nResult != 0) {
        PBASE_LOG_INFO << strPath << " readdir " << ErrorText(nResult);
        return nResult;
    }
    CMetaStore* pMetaStore = GetStoreObjForId(dirInfo);
    if (pMetaStore == nullptr) {
        return -6;
    }
    if (!dirInfo.IsDir()) {
        LOG(ERROR) << "readdir " << strPath << " not is directory!";
        return 0;
    }
    const std::string strKey = dirInfo.strID + dirInfo.strStoreId;
    const bool bDue = IsListingDue(strKey) || IsListedAgain(strKey);
    // A large listing's memory goes back once its reply and records are freed (at the end).
    ReturnAfterLargeListing returnMemory{pMetaStore};
    std::vector<CPFileInfo> vecFiles;
    // A folder made or renamed here waits for its upload: the server lacks it, or has it as it was.
    const bool bKept = dirInfo.IsUploadPending();
    const bool bKnown = ChildrenKnown(strKey, dirInfo, pMetaStore);
    // A caller that takes the store's children for a folder never listed waits only the moment.
    const bool bFirst = !bKnown && pbUnseen == nullptr;
    bool bAsk = bRefresh || (psdk::SCHttpSend::instance()->IsConnected() && bDue && !bKept);
    // A listing that comes after its callers stopped waiting is written as a prompt one is.
    auto fnLate = [this, pLife = m_pLife, strPath, dirInfo, pMetaStore](const ChildrenAnswer& late) {
        std::lock_guard<std::mutex> life(pLife->mutex);
        if (!late.result.IsOK() || !pLife->bAlive) return;
        std::vector<CPFileInfo> vecLate = late.vecFiles;
        WriteServerListing(strPath, dirInfo, pMetaStore, late.pTicket->nAsked, vecLate);
        LOG(INFO) << strPath << " readdir: the server's listing came late, " << vecLate.size() << " entries written";
    };
    std::optional<ChildrenAnswer> answer;
    const int32_t nAsked =
        ListFromServer(*m_pServerCalls, m_pChanges, dirInfo, strPath, bAsk, bFirst, fnLate, answer);
    if (nAsked != 0) return nAsked;
    if (pbUnseen != nullptr) {
        *pbUnseen = !answer && !bKnown;
    }
    if (answer) {
        vecFiles = std::move(answer->vecFiles);
        WriteServerListing(strPath, dirInfo, pMetaStore, answer->pTicket->nAsked, vecFiles);
    } else {
        pMetaStore->ListChildren(dirInfo.strID, vecFiles);
    }
    returnMemory.nEntries = vecFiles.size();
    if (vecFiles.size() >= kLargeListing) m_pListedStore = pMetaStore;
    vecList.reserve(vecList.size() + vecFiles.size());
    // The kernel looks up each name it is given (ls -l does at once): the path map leads it to
    // the node without a walk from the store's root.
    const std::string strDirKey = ToKeyPath(strPath);
    std::vector<std::pair<std::string, std::string>> vecEntries;
    vecEntries.reserve(vecFiles.size());
    for (CPFileInfo& fileInfo : vecFiles) {
        // Kept by an earlier listing, maybe: never handed to the kernel.
        if (pbase::IsLocalNodeName(fileInfo.strName)) {
            vecEntries.emplace_back(strDirKey + "\\" + fileInfo.strName, MapIdOf(dirInfo.strStoreId, fileInfo.strID));
            vecList.emplace_back(std::move(fileInfo));
        }
    }
    InsertMapEntries(vecEntries);
    return 0;
}

int32_t CVDisk::truncate(const std::string& strPath, int64_t llSize) {
    VFileAttr attr;
    int32_t nResult = getattr(strPath, attr);
    if (nResult != 0) {
        LOG(ERROR) << "Get getattr " << ErrorText(nResult) << " , file path " << strPath;
        return nResult;
    }
    int32_t nPid = GetFuseCallerPid();
    std::shared_ptr<CVFile> pFile;
    nResult = CVFile::open(nPid, attr.strStoreId, attr, pFile);
    if (nResult != 0) {
        LOG(ERROR) << "open file " << ErrorText(nResult) << " , file path " << strPath;
        return nResult;
    }
    // The truncation is the opened file's: it reaches the store with the file's close, or with the
    // release below when nobody else holds the file open.
    if (pFile->GetOpenMode() != OPEN_MODE_READ_WRITE) {
        nResult = -13;
    } else {
        nResult = pFile->truncate(strPath, llSize);
        if (nResult != 0) {
            LOG(ERROR) << "truncate file " << ErrorText(nResult) << " , file path " << strPath;
        }
    }
    int32_t nRelease = CVFile::ReleaseHandle(nPid, attr.strId, false);
    if (nResult == 0 && nRelease != 0) {
        LOG(ERROR) << "release file " << ErrorText(nRelease) << " , file path " << strPath;
        return nRelease;
    }
    return nResult;
}

int32_t CVDisk::utimens(const std::string& strPath, int64_t llATime, int64_t llMTime) {
    // The server holds unsigned 32-bit seconds: a time it cannot hold is refused, not wrapped
    // into another one.
    for (const int64_t llTime : {llATime, llMTime}) {
        if (llTime < 0) return -EINVAL;
        if (llTime > static_cast<int64_t>(UINT32_MAX)) return -EOVERFLOW;
    }
    const int32_t nATime = VFileAttr::RecordTime(llATime);
    const int32_t nMTime = VFileAttr::RecordTime(llMTime);
    CPFileInfo fileInfo;
    int32_t nResult = GetFileInfoForPath(strPath, fileInfo);
    if (nResult != 0) {
        LOG(ERROR) << "Get file id " << ErrorText(nResult) << " , file path " << strPath;
        return nResult;
    }
    CMetaStore* pMetaStore = GetStoreObjForId(fileInfo);
    if (pMetaStore == nullptr) {
        return -6;
    }
    int64_t llWanted = fileInfo.strCUserId == SCProtocol::instance()->GetUserId() ? 0x40102 : 0x400000040102;
    if (!psdk::CAuth::HasPermission(static_cast<int64_t>(GetAuthValue(fileInfo.strParentID, fileInfo.strID)),
                                    llWanted)) {
        return -13;
    }
    pMetaStore->UpdateATime(fileInfo.strID, nATime);
    pMetaStore->UpdateMTime(fileInfo.strID, nMTime);
    // Open anywhere: its content's next metadata flush carries the times too, whoever set them.
    SetOpenedTimes(fileInfo.strID, llATime, llMTime);
    // The times reach the server, or the next listing brings the old ones back: a node waiting
    // for its upload (2), in it (3) or to try it again (6) takes them with its commit, which
    // sends the record's times; the server is told of any other's now.
    CPFileInfo current = pMetaStore->GetFileInfo(fileInfo.strID);
    if (!current.IsValid() || IsVirtualLevel(strPath) || current.IsUploadPending()) {
        return 0;
    }
    std::optional<bool> bSet;
    if (psdk::SCHttpSend::instance()->IsConnected()) {
        const std::string strStoreId = fileInfo.strStoreId;
        const std::string strId = fileInfo.strID;
        bSet = serverflight::AskOnce<bool>(
            [strStoreId, strId, llATime, llMTime] {
                return SCProtocol::instance()->SetFileTime(strStoreId, strId, 0, static_cast<uint32_t>(llATime),
                                                           static_cast<uint32_t>(llMTime), 0);
            },
            nullptr);
    }
    if (!bSet) {
        // The server is silent: the node's upload carries the times (its commit sends them).
        LOG(WARNING) << "The times of " << strPath << " wait for the server: the upload carries them";
        NoteLocalChange(current.strStoreId.empty() ? fileInfo.strStoreId : current.strStoreId, {current.strID});
        pMetaStore->SetSyncStatus(current.strID, pbase::kSyncWaitUpload);
        current.syncStatus = pbase::kSyncWaitUpload;
        if (current.strStoreId.empty()) current.strStoreId = fileInfo.strStoreId;
        SCUpload::instance()->AddTask(current, false);
    } else if (!*bSet) {
        LOG(WARNING) << "The times of " << strPath << " were not set on the server";
    }
    return 0;
}

int32_t CVDisk::win_getattr(const std::string& strPath, uint32_t& nAttr) {
    CPFileInfo fileInfo;
    int32_t nResult = GetFileInfoForPath(strPath, fileInfo);
    if (nResult != 0) {
        LOG(ERROR) << "Get file id " << ErrorText(nResult) << " , file path " << strPath;
        return nResult;
    }
    nAttr = static_cast<uint32_t>(fileInfo.attr);
    if (nAttr == 0) {
        nAttr = fileInfo.IsDir() ? 0x10 : 0x20;
    }
    return 0;
}

int32_t CVDisk::win_setattr(const std::string& strPath, uint32_t nAttr) {
    CPFileInfo fileInfo;
    int32_t nResult = GetFileInfoForPath(strPath, fileInfo);
    if (nResult != 0) {
        LOG(ERROR) << "Get file id " << ErrorText(nResult) << " , file path " << strPath;
        return nResult;
    }
    CMetaStore* pMetaStore = GetStoreObjForId(fileInfo);
    if (pMetaStore == nullptr) {
        return -6;
    }
    if (fileInfo.IsDir() != ((nAttr & 0x10) != 0)) {
        LOG(WARNING) << "win_setattr error , The folder and file type cannot be modified!";
        return 0;
    }
    nAttr &= ~0x80u;
    pMetaStore->SetAttr(fileInfo.strID, static_cast<int32_t>(nAttr));
    return 0;
}

int32_t CVDisk::win_settimes(const std::string& strPath, int32_t nCTime, int32_t nATime, int32_t nMTime) {
    CPFileInfo fileInfo;
    int32_t nResult = GetFileInfoForPath(strPath, fileInfo);
    if (nResult != 0) {
        LOG(ERROR) << "Get file id " << ErrorText(nResult) << " , file path " << strPath;
        return nResult;
    }
    CMetaStore* pMetaStore = GetStoreObjForId(fileInfo);
    if (pMetaStore == nullptr) {
        return -6;
    }
    pMetaStore->UpdateFileTimes(fileInfo.strID, static_cast<uint32_t>(nCTime), static_cast<uint32_t>(nATime),
                                static_cast<uint32_t>(nMTime), 0);
    return 0;
}
