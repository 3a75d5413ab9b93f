// The process-wide tables of the opened files, shared by the parts of the file layer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vd/db/OpenFiles.h"

class CVFile;
class CVFileContent;

namespace vfile {

typedef std::map<std::string, std::shared_ptr<CVFile>> FileMap;

// The drive's table of opened files; it answers the transfers whether a file is open.
struct OpenedTable : IOpenFiles {
    bool IsOpenedByAny(const std::string& strFileId) override;
    std::mutex mutex;
    // Each process's openings, by file id.
    std::map<int32_t, FileMap> mapByPid;
    // The one content of each file some process has open, by file id.
    std::map<std::string, std::shared_ptr<CVFileContent>> mapContent;
};

OpenedTable& Opened();

// The name of the file for logs.
std::string NameOf(CVFile& file);

}  // namespace vfile
