// Durability of files and folder entries.
//
// Contract: SyncFolder makes the entries of a folder (files created, renamed or removed in
// it) durable (fsync of the folder); SyncFileData makes a file's data durable (fdatasync of
// an open descriptor). Both answer false with *err set to the errno on failure.
// ReserveFileRoom has the file system give out [offset, offset + length) of a file ahead of
// writes, the file's size unchanged.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

bool SyncFolder(const std::string& folder, int* err = nullptr);
bool SyncFileData(int fd, int* err = nullptr);
bool ReserveFileRoom(int fd, int64_t offset, int64_t length);

}  // namespace platform
