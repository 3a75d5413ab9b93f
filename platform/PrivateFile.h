// Files and folders this system creates where another user may write too (downloads into a
// shared folder, onto the desktop or into a folder the user chose).
//
// Contract: no symbolic link is followed and nothing of another owner is written.
// OpenPrivateFile opens `path` for reading and writing only when it is this user's own file (a
// regular file owned by the effective user, with one link, that neither group nor others may
// write; its mode is then narrowed to 0600), or else creates it new and exclusively with mode
// 0600. It fails (-1, errno EEXIST) when the name is taken by anything else: a link, a folder, a
// file of another user or with further links. CreateUniqueFile creates "<prefix>XXXXXX" new and
// exclusively (mode 0600) and hands back its name. MakePrivateDirs makes the folder and its missing
// parents with mode 0700, leaves the existing ones as they are, and hands back the ones it made,
// outermost first (false, errno set, when one can't be made). Descriptors are close-on-exec.
#pragma once

#include <string>
#include <vector>

namespace platform {

int OpenPrivateFile(const std::string& path, bool* created);
int CreateUniqueFile(const std::string& prefix, std::string* path);
bool MakePrivateDirs(const std::string& path, std::vector<std::string>* made);

}  // namespace platform
