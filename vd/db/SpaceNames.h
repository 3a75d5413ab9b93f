#pragma once
// The drive's three spaces: the kind of store each holds and the language text that names its
// folder. The drive's paths and the local API's paths of server files both stand on it.

#include <cstddef>
#include <map>
#include <string>

namespace spaces {

// "private", "cooperative", "public", and the language keys of their folders' names, in that order.
extern const char* const kKinds[3];
extern const char* const kSpaceKeys[3];

// The folder name of the space of a store kind; empty for another kind, which the drive does not
// show.
std::string SpaceText(const std::string& strKind);
// Space kind -> folder name, filled once per process.
const std::map<std::string, std::string>& KindNames();

}  // namespace spaces
