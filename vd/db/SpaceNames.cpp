/*
 * Pairs store kinds with language keys by their index and looks up the folder names.
 */
#include "vd/db/SpaceNames.h"

#include "base/Common/LangCfg.h"

namespace spaces {

// Both arrays and both loops below count to 3: a new space must be added to all four.
const char* const kKinds[3] = {"private", "cooperative", "public"};
const char* const kSpaceKeys[3] = {"mySpace", "cooperativeSpace", "publicSpace"};

std::string SpaceText(const std::string& strKind) {
    for (size_t i = 0; i < 3; ++i) {
        if (strKind == kKinds[i]) {
            return SCLangCfg::instance()->GetText(kSpaceKeys[i]);
        }
    }
    return std::string();
}

const std::map<std::string, std::string>& KindNames() {
    // Holds the texts of the first call, while SpaceText asks again each time.
    static const std::map<std::string, std::string> s_mapNames = [] {
        std::map<std::string, std::string> mapNames;
        for (size_t i = 0; i < 3; ++i) {
            mapNames[kKinds[i]] = SCLangCfg::instance()->GetText(kSpaceKeys[i]);
        }
        return mapNames;
    }();
    return s_mapNames;
}

}  // namespace spaces
