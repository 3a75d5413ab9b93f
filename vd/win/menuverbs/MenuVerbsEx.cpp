/*
 * Implements the context-menu object that a file manager drives in a fixed order: Initialize,
 * QueryContextMenu, then InvokeCommand. Initialize gathers the selected names in m_paths;
 * QueryContextMenu asks the service about those on the drive, keeps the answers in m_records and
 * adds the upload item if some record still needs it. InvokeCommand checks the command offset,
 * lets RunCommand hand the records to the actions, and empties both lists, so another command
 * needs a new Initialize. Service replies are checked member by member before a record is
 * accepted.
 */
#include "vd/win/menuverbs/MenuVerbsEx.h"

#include <cmath>
#include <exception>
#include <limits>

#include <boost/locale/encoding_utf.hpp>

#include "platform/UserPrompt.h"
#include "vd/win/common/ClassIds.h"
#include "vd/win/common/ServiceRpc.h"
#include "vd/win/menuverbs/MenuActions.h"

using platform::HRESULT;
using platform::S_FALSE;
using platform::S_OK;

const platform::CLSID CMenuVerbsEx::kClsid = kClsidMenuVerbsEx;

namespace {

// The selection's names are read into buffers of this many UTF-16 units, the terminator included.
constexpr size_t kNameBuffer = 2600;
const char* const kUploadItem = "上传到Velto";
// A successful QueryContextMenu reports the highest offset in use plus one, here 20 + 1 = 21.
// InvokeCommand accepts the same range, 1 to 20.
constexpr uint16_t kClaimedOffsets = kCmdLast + 1;

// A number as a 32-bit integer: signed, unsigned or floating point (truncated), and a boolean as 1
// or 0 when allowed. False for anything else, or a number out of range.
bool ReadInt32(const nlohmann::json& v, bool boolAllowed, int32_t* out) {
    constexpr int64_t lo = std::numeric_limits<int32_t>::min();
    constexpr int64_t hi = std::numeric_limits<int32_t>::max();
    // Unsigned values must be tested first, because is_number_integer() is also true for them and
    // reading a huge one as int64_t could turn it negative. 4294967295 is refused here, 2147483647
    // passes.
    if (v.is_number_unsigned()) {
        uint64_t n = v.get<uint64_t>();
        if (n > static_cast<uint64_t>(hi)) return false;
        *out = static_cast<int32_t>(n);
        return true;
    }
    if (v.is_number_integer()) {
        int64_t n = v.get<int64_t>();
        if (n < lo || n > hi) return false;
        *out = static_cast<int32_t>(n);
        return true;
    }
    if (v.is_number_float()) {
        // The fraction is cut before the range check, so 2.9 gives 2 and 2147483647.5 still fits.
        // NaN and infinity must be refused before the cast, which is undefined for them.
        double d = std::trunc(v.get<double>());
        if (!std::isfinite(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi)) return false;
        *out = static_cast<int32_t>(d);
        return true;
    }
    if (boolAllowed && v.is_boolean()) {
        *out = v.get<bool>() ? 1 : 0;
        return true;
    }
    return false;
}

bool ReadString(const nlohmann::json& object, const char* key, std::string* out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
}

}  // namespace

bool IsServerSideStatus(int32_t status) {
    return status == pbase::kSyncSynced || status == pbase::kSyncMetaOnly || status == pbase::kSyncDownloading ||
           status == pbase::kSyncDownloadFailed;
}

platform::MenuBitmap LoadMenuBitmap() {
    // An upward arrow over a bar, blue on white.
    platform::MenuBitmap bmp;
    bmp.width = 20;
    bmp.height = 20;
    bmp.bitsPerPixel = 24;
    bmp.pixels.assign(20 * 20 * 3, 0xFF);
    auto paint = [&bmp](int x, int y) {
        // Row 19 is stored first: the point (10, 17) lies in stored row 2, at byte (2 * 20 + 10) *
        // 3 = 150. A row takes 60 bytes, a multiple of four, so it needs no padding.
        size_t at = (static_cast<size_t>(19 - y) * 20 + static_cast<size_t>(x)) * 3;  // rows bottom-up
        bmp.pixels[at] = 0xD0;                                                        // B
        bmp.pixels[at + 1] = 0x78;                                                    // G
        bmp.pixels[at + 2] = 0x1E;                                                    // R
    };
    for (int y = 2; y < 10; ++y) {
        // The head widens by one pixel on each side per row: x runs from 9 to 10 at y = 3 and from
        // 3 to 16 at y = 9, the same width as the bar at y = 17.
        for (int x = 10 - (y - 2); x <= 9 + (y - 2); ++x) paint(x, y);
    }
    for (int y = 10; y < 15; ++y) {
        for (int x = 7; x <= 12; ++x) paint(x, y);
    }
    for (int x = 3; x <= 16; ++x) paint(x, 17);
    return bmp;
}

CMenuVerbsEx::CMenuVerbsEx() : m_bitmap(LoadMenuBitmap()) {}

CMenuVerbsEx::~CMenuVerbsEx() = default;

void* CMenuVerbsEx::FindInterface(const platform::IID& iid) {
    // The casts matter: the two base classes lie at different addresses within the object, and a
    // void* made from plain this would lose the adjustment.
    if (iid == platform::IID_IShellExtInit) return static_cast<platform::IShellExtInit*>(this);
    if (iid == platform::IID_IContextMenu) return static_cast<platform::IContextMenu*>(this);
    return nullptr;
}

// Names are UTF-8, so the length is measured after conversion to UTF-16, where a character beyond
// the basic plane counts as two units. 2599 units still fit with the terminator; 2600 do not.
// S_FALSE, which is a success code, reports that no usable name was left.
HRESULT CMenuVerbsEx::Initialize(const std::string&, platform::IDataObject* dataObject, const std::string&) {
    std::vector<std::string> names;
    if (dataObject == nullptr || platform::FAILED(dataObject->GetFileDropList(&names))) return platform::E_INVALIDARG;
    for (const auto& name : names) {
        // A name that does not fit the buffer is left out rather than cut to another path.
        if (name.empty() || boost::locale::conv::utf_to_utf<char16_t>(name).size() >= kNameBuffer) continue;
        m_paths.push_back(name);
    }
    return m_paths.empty() ? S_FALSE : S_OK;
}

bool CMenuVerbsEx::RequestFileInfo(const std::string& path, FileRecord* record) {
    nlohmann::json reply;
    if (!CallServiceRpc("GetFileInfo", {{"FileAllPath", path}}, &reply)) return false;
    if (!reply.is_object()) return false;
    auto code = reply.find("code");
    if (code == reply.end() || !code->is_string()) return false;
    if (code->get<std::string>() != "OK") return true;  // unknown to the service: stays "metadata only"
    auto data = reply.find("data");
    if (data == reply.end() || !data->is_object()) return false;
    // The members are read into a copy, so *record keeps its old values if one is missing or has
    // the wrong type.
    FileRecord got = *record;
    if (!ReadString(*data, "Id", &got.Id) || !ReadString(*data, "StoreId", &got.StoreId)) return false;
    auto sync = data->find("SyncStatus");
    auto share = data->find("ShareStatus");
    if (sync == data->end() || !ReadInt32(*sync, false, &got.SyncStatus)) return false;
    // The share state may also be a boolean, stored as 1 or 0; the sync state must be a number.
    if (share == data->end() || !ReadInt32(*share, true, &got.ShareStatus)) return false;
    *record = got;
    return true;
}

HRESULT CMenuVerbsEx::QueryContextMenu(platform::IMenu* menu, uint32_t indexMenu, uint32_t idCmdFirst, uint32_t,
                                       uint32_t flags) {
    // S_OK carries offset zero, which tells the file manager that no command ids were claimed.
    if (flags & platform::CMF_DEFAULTONLY) return S_OK;
    bool appended = false;
    for (const auto& path : m_paths) {
        if (!IsOnVirtualDrive(path)) continue;
        FileRecord record;
        if (RequestFileInfo(path, &record)) {
            record.path = path;
            m_records.push_back(record);
            appended = true;
        }
    }
    if (!appended) return S_OK;
    bool pending = false;
    // A file the service does not know keeps the default kSyncMetaOnly, which counts as held by
    // the server and so does not bring up the upload item.
    for (const auto& record : m_records) pending = pending || !IsServerSideStatus(record.SyncStatus);
    if (pending && menu != nullptr) {
        // With idCmdFirst 1000 the item gets id 1006, which comes back to InvokeCommand as offset
        // 6.
        menu->InsertStringItem(indexMenu, idCmdFirst + kCmdUpload, kUploadItem);
        menu->SetItemBitmaps(indexMenu, &m_bitmap, &m_bitmap);
    }
    // The offsets are claimed even when no item was inserted, since the commands of a single file
    // work without one.
    return platform::MakeSuccess(kClaimedOffsets);
}

void CMenuVerbsEx::RunCommand(uint16_t offset) {
    if (offset == kCmdUpload) {
        UploadRecords(m_records);
        return;
    }
    // The test is on the whole selection: two paths of which one is on the drive are refused,
    // although there is just one record. Offsets 7 to 20 end here without effect.
    if (offset > kCmdCollaboraPage || m_paths.size() != 1 || m_records.empty()) return;
    const FileRecord& record = m_records.front();
    switch (offset) {
        case kCmdRevisionPage:
            ShowFilePage(kRevisionPage, record);
            break;
        case kCmdSharePage:
            ShowFilePage(kSharePage, record);
            break;
        case kCmdLock:
            LockOnServer(record, true);
            break;
        case kCmdUnlock:
            LockOnServer(record, false);
            break;
        case kCmdCollaboraPage:
            ShowFilePage(kCollaboraPage, record);
            break;
        default:
            break;
    }
}

HRESULT CMenuVerbsEx::InvokeCommand(const platform::CMINVOKECOMMANDINFO* info) {
    // Verbs given by name are refused; only a number in the low 16 bits of lpVerb is served. A
    // refused call leaves the selection as it was.
    if (info == nullptr || !platform::IsIntVerb(info->lpVerb)) return platform::E_INVALIDARG;
    const uint16_t offset = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(info->lpVerb) & 0xFFFF);
    if (offset < 1 || offset > kCmdLast) return platform::E_INVALIDARG;
    // The actions throw on malformed replies, and an exception must not cross the COM interface.
    // The user sees the text, and the caller still gets S_OK.
    try {
        RunCommand(offset);
    } catch (const std::exception& e) {
        ShowExtensionMessage(std::string("执行菜单处理程序错误：") + e.what(),
                             platform::MB_ICONERROR | platform::MB_OK);
    }
    // Cleared only after RunCommand has returned, because the actions work on references into
    // m_records.
    m_paths.clear();
    m_records.clear();
    return S_OK;
}

HRESULT CMenuVerbsEx::GetCommandString(uintptr_t, uint32_t, std::string*) { return platform::E_NOTIMPL; }
