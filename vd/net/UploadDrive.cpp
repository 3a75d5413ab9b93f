// What the upload manager asks of the drive: folder refreshes, the unlock after an upload, and
// documents that an editing program saved under a new id.
#include "vd/net/Upload.h"

void CUpload::NotifyFolder(const std::string&, const std::string&) {}

void CUpload::UnlockAfterUpload(const pbase::CPFileInfo&) {}

void CUpload::ReplayEditLocks() {}
