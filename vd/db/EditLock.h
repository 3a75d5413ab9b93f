// Documents whose edit is under way (locked on the server while an editor has them open), kept
// in editlockinfo.db so that the state survives a stop or a crash of the service.
#pragma once

#include <string>
#include <vector>

#include "base/DB/DbBase.h"

struct EditLockInfo {
    std::string strOrgFileId;  // the file id when the edit began
    std::string strStoreId;
    std::string strPath;  // the document's path on the drive
};

class CEditLock : public pbase::CDbBase {
public:
    CEditLock() = default;
    ~CEditLock() override = default;

    // The process-wide store, created on first use.
    static CEditLock* Instance();

    // Opens <folder>/editlockinfo.db; the folder must exist.
    void Init(const std::string& strFolder);
    void CreateTables() override;
    // A second add for the same file id replaces the row.
    void Add(const std::string& strStoreId, const std::string& strFileId, const std::string& strPath);
    void GetAll(std::vector<EditLockInfo>& vecLocks);
    void Delete(const std::string& strFileId);
    void Clear();
};
