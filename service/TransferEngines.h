// The process's download and upload task engines, created on first use.
#pragma once

#include "base/Common/Singleton.h"
#include "psdk/sdk/pfiledownload2.h"
#include "psdk/sdk/pfileupload2.h"

namespace psdk {

using SCFileDownload2 = CSingleton<CFileDownload2>;
using SCFileUpload2 = CSingleton<CFileUpload2>;

// Creators of an upload task (CFileUpload2::AddTask, GetTaskKind).
enum UploadTaskKind : int32_t {
    UPLOAD_KIND_RESUME = 0,  // resume of an opened document
    UPLOAD_KIND_EDITED = 1,  // a document whose editing ended
    UPLOAD_KIND_UI = 2,      // a request of the UI
};

}  // namespace psdk
