// A damaged store database: what it still yields is kept in a new one, and what it lost is told.
#include <algorithm>
#include <set>

#include <glog/logging.h>

#include "base/DB/DbSalvage.h"
#include "base/DB/FileStore.h"

namespace pbase {

namespace {

struct DamageReports {
    std::mutex mutex;
    std::vector<CFileStore::DamageReport> vecReports;
};
// Never freed: the upload manager's thread asks for reports until the process has ended.
DamageReports& Reports() {
    static DamageReports* s_pReports = new DamageReports();
    return *s_pReports;
}

}  // namespace

std::vector<CFileStore::DamageReport> CFileStore::TakeDamageReports() {
    std::lock_guard<std::mutex> lock(Reports().mutex);
    std::vector<DamageReport> vecReports;
    vecReports.swap(Reports().vecReports);
    return vecReports;
}

void CFileStore::TakeOverDamaged(const std::string& strAside) {
    DamageReport report;
    report.strStoreId = m_strStoreId;
    std::vector<CPFileInfo> vecRecords = SalvageRecords(strAside, report);
    // What waits for its upload first: the rest the server's listings bring again.
    std::stable_partition(vecRecords.begin(), vecRecords.end(),
                          [](const CPFileInfo& fileInfo) { return fileInfo.IsUploadPending(); });
    if (!vecRecords.empty() && !InsertFileMetaList(vecRecords)) {
        LOG(ERROR) << "The records of the damaged " << strAside << " could not be kept";
        report.bMoreLost = true;
        vecRecords.clear();
    }
    report.nKept = vecRecords.size();
    LOG(WARNING) << GetDbPath() << ": " << report.nKept << " records kept, " << report.vecLost.size()
                 << " files waiting for their upload lost" << (report.bMoreLost ? ", maybe more" : "");
    std::lock_guard<std::mutex> lock(Reports().mutex);
    Reports().vecReports.push_back(std::move(report));
}

std::vector<CPFileInfo> CFileStore::SalvageRecords(const std::string& strPath, DamageReport& report) {
    CDbSalvage salvage(strPath);
    std::vector<CPFileInfo> vecRecords;
    std::set<int64_t> setKept;
    const bool bWhole = salvage.ReadTable("FileStore", [&](sqlite3_stmt* pRow, int64_t llRowid) {
        CPFileInfo fileInfo;
        ReadRow(pRow, fileInfo);
        if (!fileInfo.IsValid()) return;
        setKept.insert(llRowid);
        vecRecords.push_back(std::move(fileInfo));
    });
    if (bWhole) {
        return vecRecords;
    }
    // The index holds the names and states of rows whose own pages are gone: the waiting files
    // among them are the ones the user must hear of.
    const bool bIndexWhole = salvage.ReadQuery(
        std::string("select C_Name, rowid from FileStore indexed by index_FileStore where ") + kSqlUploadPending,
        [&](sqlite3_stmt* pRow) {
            if (setKept.count(sqlite3_column_int64(pRow, 1)) == 0) {
                report.vecLost.push_back(GetColumnText(pRow, 0));
            }
        });
    report.bMoreLost = !bIndexWhole;
    return vecRecords;
}

}  // namespace pbase
