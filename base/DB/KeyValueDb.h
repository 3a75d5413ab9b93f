#pragma once
// The settings store: one text table of keys and values.

#include <string>

#include <glog/logging.h>
#include <boost/lexical_cast.hpp>

#include "base/DB/DbBase.h"

namespace pbase {

class CKeyValueDb : public CDbBase {
public:
    CKeyValueDb();
    ~CKeyValueDb() override;

    using CDbBase::Open;
    void Open(const std::string& strFileName);
    void Open(const char* szFileName) { Open(std::string(szFileName)); }

    void CreateTables() override;

    // The stored text converted with lexical_cast; an absent key reads as an empty text.
    template <typename T>
    T GetValue(const std::string& strKey) {
        std::string strValue;
        if (!CheckConnection()) {
            return boost::lexical_cast<T>(strValue);
        }
        CDbStatement stmt = Statement("select C_Value from T_KeyValue where C_Key=?1");
        stmt.BindText(1, strKey, "sqlite3_bind_text(pStmt, 1, strKey.c_str(), strKey.size(), 0)");
        if (stmt.NextRow()) {
            strValue = stmt.ColumnText(0);
        }
        stmt.Finalize();
        return boost::lexical_cast<T>(strValue);
    }

    template <typename T>
    void SetValue(const std::string& strKey, const T& value) {
        if (!CheckConnection()) {
            return;
        }
        std::string strValue = boost::lexical_cast<std::string>(value);
        CDbStatement stmt = Statement("insert or replace into T_KeyValue values(?1, ?2);");
        stmt.BindText(1, strKey, "sqlite3_bind_text(pStmt, 1, strKey.c_str(), strKey.size(), 0)");
        stmt.BindText(2, strValue, "sqlite3_bind_text(pStmt, 2, strValue.c_str(), strValue.size(), 0)");
        stmt.Step("sqlite3_step(pStmt)");
        stmt.Finalize();
    }

    void RemoveValue(const std::string& strKey) {
        if (!CheckConnection()) {
            return;
        }
        CDbStatement stmt = Statement("delete from T_KeyValue where C_Key=?1;");
        stmt.BindText(1, strKey, "sqlite3_bind_text(pStmt, 1, strKey.c_str(), strKey.size(), 0)");
        stmt.Step("sqlite3_step(pStmt)");
        stmt.Finalize();
    }

private:
    // Fatal for an object that was never opened; after a failed Open only logged, so a settings
    // database that could not be opened reads empty instead of ending the process.
    bool CheckConnection();
};

}  // namespace pbase
