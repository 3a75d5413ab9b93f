/*
 * Supplies the table creation and the connection gate that the header's templates pass before they
 * prepare a statement.
 */
#include "base/DB/KeyValueDb.h"

namespace pbase {

CKeyValueDb::CKeyValueDb() = default;

CKeyValueDb::~CKeyValueDb() = default;

void CKeyValueDb::Open(const std::string& strFileName) { Open(boost::filesystem::path(strFileName)); }

void CKeyValueDb::CreateTables() {
    CHECK_NOTNULL(m_dbSql);
    ExecLogged("create table if not exists T_KeyValue(C_Key TEXT PRIMARY KEY, C_Value TEXT)",
               "sqlite3_exec(m_dbSql, sstream.str().c_str(), 0, 0, 0)");
}

bool CKeyValueDb::CheckConnection() {
    if (m_dbSql != nullptr) {
        return true;
    }
    if (m_bOpenFailed) {
        LOG(ERROR) << "'m_dbSql' Must be non NULL";
        return false;
    }
    // The handle is null whenever this point is reached, so the check ends the process and the
    // return never runs.
    CHECK_NOTNULL(m_dbSql);
    return false;
}

}  // namespace pbase
