/*
 * Decides whether an item gets a given badge by asking the service over a local pipe. An
 * OverlayKind record per badge holds all that differs between them, and COverlayBase implements
 * the shell's interface once from the record it refers to. IsMemberOf sends the path through
 * QuerySyncState and compares the 32-bit answer with the record's member values, while
 * GetOverlayInfo and GetPriority need only the record and the module's location. The only state
 * that can change here is the pair of retry settings, which all queries share.
 */
#include "vd/win/overlaybadges/Overlays.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/DB/PFileInfo.h"
#include "platform/LocalPipe.h"
#include "vd/win/common/ClassIds.h"
#include "vd/win/common/ModuleSupport.h"

using platform::HRESULT;

// The initializers are positional, so their order must follow the fields of OverlayKind. The
// priorities across the six records are error 0, syncing 1, lock 2, add 3, meta 4 and synced 5,
// and no two are equal.
const OverlayKind kOverlayAdd = {"COverlayAdd",
                                 "veltoexplorerfilesyncstatus-add",
                                 {pbase::kSyncWaitUpload, 0},
                                 3,
                                 "add.ico",
                                 kClsidOverlayAdd,
                                 {0xACCD7CDC, 0x29B7, 0x40E8, {0xB2, 0x4A, 0x16, 0x7F, 0xA6, 0x8B, 0xCF, 0xF5}},
                                 "IOverlayAdd",
                                 "Velto1OverlayAdd",
                                 "OverlayAdd Class"};
const OverlayKind kOverlayMeta = {"COverlayMeta",
                                  "veltoexplorerfilesyncstatus-meta",
                                  {pbase::kSyncMetaOnly, 0},
                                  4,
                                  "meta.ico",
                                  kClsidOverlayMeta,
                                  {0xBA18C6F0, 0x6276, 0x4E6A, {0x92, 0x05, 0x12, 0x07, 0x57, 0x3A, 0xC6, 0x44}},
                                  "IOverlayMeta",
                                  "Velto2OverlayMeta",
                                  "OverlayMeta Class"};
// Both directions of transfer share one badge, so both member slots are in use.
const OverlayKind kOverlaySyncing = {"COverlaySyncing",
                                     "veltoexplorerfilesyncstatus-syncing",
                                     {pbase::kSyncUploading, pbase::kSyncDownloading},
                                     1,
                                     "syncing.ico",
                                     kClsidOverlaySyncing,
                                     {0x491CA5D3, 0x5D05, 0x4653, {0xA9, 0x02, 0xA1, 0xCD, 0x89, 0xBB, 0xA1, 0x04}},
                                     "IOverlaySyncing",
                                     "Velto2OverlaySyncing",
                                     "OverlaySyncing Class"};
const OverlayKind kOverlaySynced = {"COverlaySynced",
                                    "veltoexplorerfilesyncstatus-synced",
                                    {pbase::kSyncSynced, 0},
                                    5,
                                    "synced.ico",
                                    kClsidOverlaySynced,
                                    {0x1C0A36C5, 0xC381, 0x429B, {0xAB, 0x86, 0x0A, 0xFA, 0x77, 0x4F, 0x1E, 0x4D}},
                                    "IOverlaySynced",
                                    "Velto2OverlaySynced",
                                    "OverlaySynced Class"};
// A failed upload and a failed download both show this badge, and priority 0 puts it ahead of
// every other one that claims the same item.
const OverlayKind kOverlayError = {"COverlayError",
                                   "veltoexplorerfilesyncstatus-error",
                                   {pbase::kSyncUploadFailed, pbase::kSyncDownloadFailed},
                                   0,
                                   "error.ico",
                                   kClsidOverlayError,
                                   {0xFCA6212D, 0x2396, 0x4F6A, {0xA7, 0xEB, 0x9B, 0x6A, 0xFB, 0xAB, 0x8A, 0x86}},
                                   "IOverlayError",
                                   "Velto2OverlayError",
                                   "OverlayError Class"};
// The lock pipe's answer is compared with a plain 1, not with one of the pbase sync states used by
// the other records.
const OverlayKind kOverlayLock = {"COverlayLock",
                                  "veltoexplorerfilesyncstatus-lock",
                                  {1, 0},
                                  2,
                                  "lock.ico",
                                  kClsidOverlayLock,
                                  {0x12AB31A3, 0xAC45, 0x4B38, {0xAC, 0xAF, 0x78, 0xE7, 0x1E, 0x7E, 0xD9, 0x08}},
                                  "IOverlayLock",
                                  "Velto2OverlayLock",
                                  "OverlayLock Class"};

// The array holds pointers to the records, not copies, so the registration code reads the same
// identifier names and class ids as the overlay objects.
const OverlayKind* const kOverlayKinds[6] = {&kOverlayAdd,  &kOverlaySyncing, &kOverlaySynced,
                                             &kOverlayMeta, &kOverlayError,   &kOverlayLock};

namespace {

// Atomic because queries may run on several threads of the host while the setter stores new
// values.
std::atomic<int> g_busyStepMs{100};
std::atomic<int> g_busyLimitMs{6000};

}  // namespace

// The two values are stored separately and read afresh in each round, so a query already waiting
// picks them up. stepMs must be above 0, since the waiting time is counted in steps.
void SetStatusBusyWaitForTest(int stepMs, int limitMs) {
    g_busyStepMs = stepMs;
    g_busyLimitMs = limitMs;
}

// Each round opens a new connection, and only a failed connect is retried. Waiting is counted by
// adding up the sleeps, not by a clock: with a step of 100 and a limit of 6000, a pipe that stays
// busy is tried 60 times before the result is 0. The two counters are independent, so time spent
// on a busy pipe does not use up the allowance for other failures.
uint32_t QuerySyncState(const std::string& pipeName, const std::u16string& path) {
    int waited = 0;     // while the pipe is busy
    int waitedFor = 0;  // for a pipe that could not be reached for another reason
    for (;;) {
        platform::LocalPipeConnection pipe;
        int err = pipe.Connect(pipeName);
        if (err == 0) {
            // The path as UTF-16 little-endian units, without a terminator.
            std::string request;
            // Each unit becomes two bytes, low byte first: U+0041 is sent as 41 00 and U+4E2D as
            // 2D 4E.
            request.reserve(path.size() * 2);
            for (char16_t unit : path) {
                request.push_back(static_cast<char>(unit & 0xFF));
                request.push_back(static_cast<char>(unit >> 8));
            }
            // Starts as 0, the value for "no answer", and stays so when sending or receiving
            // fails; such a failure is not retried.
            uint32_t answer = 0;
            std::string reply;
            if (pipe.Send(request) == 0 && pipe.Receive(4, &reply) == 0) {
                // The first byte is the lowest, so 03 00 00 00 gives 3. The cast to unsigned char
                // keeps a byte of 0x80 or more from being sign-extended over the higher bits.
                for (size_t i = 0; i < reply.size(); ++i) {
                    answer |= static_cast<uint32_t>(static_cast<unsigned char>(reply[i])) << (8 * i);
                }
            }
            return answer;
        }
        // A status pipe that nobody serves (the service is not running) answers nothing at once.
        if (err == ENOENT) return 0;
        const int step = g_busyStepMs;
        if (err == EAGAIN) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step));
            waited += step;
            if (waited >= g_busyLimitMs) return 0;
            continue;
        }
        // Any other failure: wait for the pipe as long as for a busy one, trying again meanwhile.
        if (waitedFor >= g_busyLimitMs) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        waitedFor += step;
    }
}

// The object has two interface bases with separate vtables, so each id must be answered with the
// pointer to its own base; a bare `this` turned into void* would not do for both.
void* COverlayBase::FindInterface(const platform::IID& iid) {
    if (iid == platform::IID_IShellIconOverlayIdentifier)
        return static_cast<platform::IShellIconOverlayIdentifier*>(this);
    // The class's own dual interface adds no methods to IDispatch.
    if (iid == platform::IID_IDispatch || iid == m_kind.iid) return static_cast<platform::IDispatch*>(this);
    return nullptr;
}

// A null path is asked about as an empty one. The attributes are ignored, because the service's
// answer alone decides.
HRESULT COverlayBase::IsMemberOf(const char16_t* path, uint32_t) {
    const uint32_t answer = QuerySyncState(m_kind.pipeName, path != nullptr ? std::u16string(path) : std::u16string());
    // Zero has to be turned away before the comparison: records with one member value keep 0 in
    // the second slot, and "no answer" would otherwise match it and badge the item.
    if (answer == 0) return platform::S_FALSE;
    return answer == m_kind.members[0] || answer == m_kind.members[1] ? platform::S_OK : platform::S_FALSE;
}

HRESULT COverlayBase::GetOverlayInfo(char16_t* iconFile, int size, int* index, uint32_t* flags) {
    // The outputs are filled independently, so a caller may pass null for those it does not want.
    // The index is 0, the first icon in the file.
    if (index != nullptr) *index = 0;
    if (flags != nullptr) *flags = platform::ISIOI_ICONFILE | platform::ISIOI_ICONINDEX;
    const std::string module = ModuleFileOf(reinterpret_cast<const void*>(&QuerySyncState));
    const size_t slash = module.rfind('/');
    // Without a usable buffer or a folder in the module path the buffer is left untouched, yet the
    // result is still S_OK.
    if (iconFile == nullptr || size <= 0 || slash == std::string::npos) return platform::S_OK;
    // The cut keeps the slash: a module at /a/b/m.so with add.ico gives /a/b/img/add.ico.
    const std::u16string icon = Utf8ToUtf16(module.substr(0, slash + 1) + "img/" + m_kind.iconFile);
    // Equality is already too long, because the terminator needs a unit as well: a path of 20
    // units requires a size of at least 21.
    if (icon.size() >= static_cast<size_t>(size)) {
        iconFile[0] = u'\0';  // too long for the caller's buffer: left empty, never overrun
        return platform::S_OK;
    }
    // size counts UTF-16 units while memcpy counts bytes, hence the factor; the added 1 brings the
    // terminator along.
    std::memcpy(iconFile, icon.c_str(), (icon.size() + 1) * sizeof(char16_t));
    return platform::S_OK;
}

// The shell consults this value when several overlays claim the same item, and the lower number
// wins.
HRESULT COverlayBase::GetPriority(int* priority) {
    if (priority == nullptr) return platform::E_POINTER;
    *priority = m_kind.priority;
    return platform::S_OK;
}
