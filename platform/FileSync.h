// Durability of files and folder entries.
//
// Contract: SyncFolder makes the entries of a folder (files created, renamed or removed in
// it) durable (fsync of the folder); SyncFileData makes a file's data durable (fdatasync of
// an open descriptor). Both answer false with *err set to the errno on failure.
#pragma once

#include <string>

namespace platform {

bool SyncFolder(const std::string& folder, int* err = nullptr);
bool SyncFileData(int fd, int* err = nullptr);

}  // namespace platform
