// The context-menu extension: offers "upload" for a selection on the drive that the server does not
// hold yet, and serves the web-page and lock commands of a single file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/DB/PFileInfo.h"
#include "platform/ShellExtensions.h"

// A selected path on the drive, as the service described it.
struct FileRecord {
    std::string path;
    std::string Id;
    std::string StoreId;
    int32_t SyncStatus = pbase::kSyncMetaOnly;
    int32_t ShareStatus = 0;
};

// Command offsets from the first command id the menu hands out.
enum MenuCommand : uint16_t {
    kCmdRevisionPage = 1,
    kCmdSharePage = 2,
    kCmdLock = 3,
    kCmdUnlock = 4,
    kCmdCollaboraPage = 5,
    kCmdUpload = 6,
    kCmdLast = 20,
};

// True for the sync states whose content the server already holds (synced, metadata only,
// downloading, download failed): those never need an upload.
bool IsServerSideStatus(int32_t status);

class CMenuVerbsEx : public platform::IShellExtInit, public platform::IContextMenu {
public:
    static const platform::CLSID kClsid;

    void* FindInterface(const platform::IID& iid);

    platform::HRESULT Initialize(const std::string& folder, platform::IDataObject* dataObject,
                                 const std::string& progIdKey) override;
    platform::HRESULT QueryContextMenu(platform::IMenu* menu, uint32_t indexMenu, uint32_t idCmdFirst,
                                       uint32_t idCmdLast, uint32_t flags) override;
    platform::HRESULT InvokeCommand(const platform::CMINVOKECOMMANDINFO* info) override;
    platform::HRESULT GetCommandString(uintptr_t idCmd, uint32_t type, std::string* name) override;

    // Asks the service for the path's ids and states. True when it answered; the record is filled
    // only when the answer's code is "OK".
    bool RequestFileInfo(const std::string& path, FileRecord* record);

    const std::vector<std::string>& SelectedPaths() const { return m_paths; }
    const std::vector<FileRecord>& FileRecords() const { return m_records; }

protected:
    CMenuVerbsEx();
    ~CMenuVerbsEx();

private:
    void RunCommand(uint16_t offset);

    std::vector<std::string> m_paths;
    std::vector<FileRecord> m_records;
    platform::MenuBitmap m_bitmap;
};

// The 20 x 20 picture of the menu item.
platform::MenuBitmap LoadMenuBitmap();
