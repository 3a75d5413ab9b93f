/*
 * Load parses an XML file into a map from UTF-8 key to wide text, and GetValue looks a key up and
 * converts its text to UTF-8 at each call. Both hold the one mutex from start to end, so a lookup
 * in one table waits while another table is loading.
 */
#include "base/Common/ProLanguage.h"

#include <mutex>

#include <glog/logging.h>
#include <boost/property_tree/ptree.hpp>

#include "base/Common/Common.h"

namespace {

// Shared by every table; constant-initialised, so it exists before any static constructor runs.
std::mutex g_langTableMutex;

bool IsPseudoNode(const std::wstring& strName) {
    // property_tree keeps attributes, text and comments as children under these names.
    return strName == L"<xmlattr>" || strName == L"<xmltext>" || strName == L"<xmlcomment>";
}

}  // namespace

CProLanguage::CProLanguage() = default;

CProLanguage::~CProLanguage() = default;

void CProLanguage::Load(const std::string& strPath) {
    std::lock_guard<std::mutex> lock(g_langTableMutex);
    boost::property_tree::wptree tree;
    pbase::LoadXmlFile(strPath, tree);
    // A reference into the tree, so the tree has to stay alive until the loop is done.
    const boost::property_tree::wptree& root = tree.get_child(L"RootNode");
    for (const auto& child : root) {
        if (IsPseudoNode(child.first)) {
            continue;
        }
        const std::wstring strValue = child.second.get<std::wstring>(L"<xmlattr>.Value");
        const std::wstring strKey = child.second.get<std::wstring>(L"<xmlattr>.Key");
        // Both attributes are read before this, so an entry that lacks one throws without leaving
        // half a record. The map is not emptied first: a second Load merges into it.
        m_mapLang.emplace(pbase::WideToUtf8(strKey), strValue);
    }
}

std::string CProLanguage::GetValue(const std::string& strKey) {
    std::lock_guard<std::mutex> lock(g_langTableMutex);
    auto it = m_mapLang.find(strKey);
    if (it == m_mapLang.end()) {
        LOG(ERROR) << "Language.xml Key " << strKey << " not exist";
        return std::string();
    }
    return pbase::WideToUtf8(it->second);
}
