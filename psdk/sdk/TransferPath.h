// Local paths that a transfer task's server names: they must stay inside the task's folder.
#pragma once

#include <string>
#include <vector>

#include "platform/PrivateFiles.h"

namespace psdk {

// The local path of strPath below strBase: strPath is relative to strBase (bRelative) or absolute.
// Refused (false, with the reason) when it is empty, leaves strBase after lexical normalisation
// ("a/../.." and the like), or passes through a symbolic link on its way from strBase to its last
// component. strOut is the normalised path.
bool ResolveUnderFolder(const std::string& strBase, const std::string& strPath, bool bRelative, std::string& strOut,
                        std::string& strWhy);

// Where a download writes: the folder the task goes into, taken as the person chose it (links on
// its way included), and the names below it, each one name of a file or folder by the name rule
// of the drive (pbase::IsLocalNodeName: no "/", "\", "." or ".."). "/" alone separates them.
// The base is held to the folder its path led to when the task was made (baseId): a step that
// finds another one there (moved away, a link put in its place) fails.
struct TaskPlace {
    std::string strBase;
    std::vector<std::string> vecNames;
    platform::FolderIdentity baseId;

    // The path as text.
    std::string Path() const;
    // The place of the folder that holds this one.
    TaskPlace Parent() const;
};

// A task's own path: the folder it goes into and its name, split at the last "/". Refused when
// the name is no name of a file or folder.
bool TaskPlaceOf(const std::string& strLocalPath, TaskPlace& place, std::string& strWhy);
// A path the server names below a task's place: it must start with the task's own path, and
// hold at least one name below it that is one name of a file or folder each.
bool PlaceBelow(const TaskPlace& task, const std::string& strPath, TaskPlace& place, std::string& strWhy);
// Removes what a task made at strPath below the base of `task` (a file, or a folder when it is
// empty), reaching it from the base the task was made with (its identity) through the folders
// below it without following a link: a link put in place of one of them, or of the base itself,
// is never passed, so nothing outside the base goes. False when it is not removed.
bool RemoveMadeBelow(const TaskPlace& task, const std::string& strPath, bool bFolder);

// The text with every control character (below 0x20, and 0x7F) removed: for header values.
std::string StripControlChars(const std::string& strText);

}  // namespace psdk
