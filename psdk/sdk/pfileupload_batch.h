// The commit of uploaded nodes: the records of one store, with their block lists, in one request.
#pragma once

#include <string>
#include <vector>

#include "base/DB/PFileInfo.h"
#include "psdk/sdk/HttpPkg.h"

namespace psdk {

// POST /BatchFileMeta with the records as a JSON array, in the order given. An empty store id
// (code "InvalidArgument") and an empty list (code "OK") send nothing and carry status 0. A record
// whose block list does not fit its size is logged and sent all the same: the server decides.
HttpResult PostBatchFileMeta(const std::vector<pbase::CPFileInfo>& vecFiles, const std::string& strStoreId);

}  // namespace psdk
