#include "vd/fuse/PathIdMap.h"

#include <cstring>
#include <vector>

namespace {

// A key's folder (through its last separator) and its name; a key without a separator is all name.
std::pair<std::string_view, std::string_view> SplitKey(std::string_view key) {
    const size_t nCut = key.rfind('\\') == std::string_view::npos ? 0 : key.rfind('\\') + 1;
    return {key.substr(0, nCut), key.substr(nCut)};
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

PathIdMap::PathIdMap() : m_folders(&m_pool), m_byHex(&m_pool), m_byOdd(&m_pool) {}

bool PathIdMap::Pack(std::string_view id, Hex& hex) {
    if (id.size() != 32) return false;
    hex = {0, 0};
    for (size_t i = 0; i < id.size(); ++i) {
        const int nDigit = HexDigit(id[i]);
        if (nDigit < 0) return false;
        hex[i / 16] = (hex[i / 16] << 4) | static_cast<uint64_t>(nDigit);
    }
    return true;
}

std::string PathIdMap::Unpack(const Hex& hex) {
    static const char kDigits[] = "0123456789abcdef";
    std::string id(32, '0');
    for (size_t i = 0; i < id.size(); ++i) {
        id[i] = kDigits[(hex[i / 16] >> (4 * (15 - i % 16))) & 0xF];
    }
    return id;
}

std::string PathIdMap::IdText(const IdSide& side) {
    return side.pOdd != nullptr ? std::string(*side.pOdd) : Unpack(side.hex);
}

bool PathIdMap::Holds(const IdSide& side, std::string_view id) {
    Hex hex;
    return side.pOdd != nullptr ? *side.pOdd == id : Pack(id, hex) && hex == side.hex;
}

std::string PathIdMap::FindId(std::string_view key) const {
    const auto [folder, name] = SplitKey(key);
    const auto itFolder = m_folders.find(folder);
    if (itFolder == m_folders.end()) return std::string();
    const auto itName = itFolder->second.names.find(name);
    return itName == itFolder->second.names.end() ? std::string() : IdText(itName->second);
}

const PathIdMap::Place* PathIdMap::FindPlace(std::string_view id) const {
    Hex hex;
    if (Pack(id, hex)) {
        const auto it = m_byHex.find(hex);
        return it == m_byHex.end() ? nullptr : &it->second;
    }
    const auto it = m_byOdd.find(id);
    return it == m_byOdd.end() ? nullptr : &it->second;
}

std::string PathIdMap::FindPath(std::string_view id) const {
    const Place* pPlace = FindPlace(id);
    if (pPlace == nullptr) return std::string();
    std::string key(pPlace->itFolder->first);
    key.append(pPlace->name);
    return key;
}

bool PathIdMap::Insert(std::string_view key, std::string_view id) {
    const auto [folder, name] = SplitKey(key);
    auto itFolder = m_folders.find(folder);
    if (itFolder != m_folders.end()) {
        const auto itName = itFolder->second.names.find(name);
        // A listing maps its names again and again: an entry already so costs nothing.
        if (itName != itFolder->second.names.end() && Holds(itName->second, id)) return true;
    }
    Erase(key);
    if (const Place* pPlace = FindPlace(id)) EraseName(pPlace->itFolder, pPlace->name);
    itFolder = m_folders.try_emplace(m_folders.lower_bound(folder), std::pmr::string(folder, &m_pool), &m_pool);
    char* pName = static_cast<char*>(m_pool.allocate(std::max<size_t>(name.size(), 1), 1));
    std::memcpy(pName, name.data(), name.size());
    const std::string_view heldName(pName, name.size());
    IdSide side;
    const bool bHex = Pack(id, side.hex);
    const auto itName = itFolder->second.names.emplace(heldName, side).first;
    bool bHeld = false;
    if (bHex) {
        bHeld = m_byHex.emplace(side.hex, Place{itFolder, heldName}).second;
    } else {
        const auto result = m_byOdd.emplace(std::pmr::string(id, &m_pool), Place{itFolder, heldName});
        itName->second.pOdd = &result.first->first;
        bHeld = result.second;
    }
    if (!bHeld) {
        // Both sides were cleared above: an index that still holds the id disagrees with the other.
        itFolder->second.names.erase(itName);
        m_pool.deallocate(pName, std::max<size_t>(name.size(), 1), 1);
        if (itFolder->second.names.empty()) m_folders.erase(itFolder);
        return false;
    }
    ++m_nEntries;
    return true;
}

void PathIdMap::EraseName(Folders::iterator itFolder, std::string_view name) {
    auto& names = itFolder->second.names;
    const auto itName = names.find(name);
    if (itName == names.end()) return;
    const std::string_view heldName = itName->first;
    if (itName->second.pOdd != nullptr) {
        m_byOdd.erase(m_byOdd.find(*itName->second.pOdd));
    } else {
        m_byHex.erase(itName->second.hex);
    }
    names.erase(itName);
    m_pool.deallocate(const_cast<char*>(heldName.data()), std::max<size_t>(heldName.size(), 1), 1);
    --m_nEntries;
    if (names.empty()) m_folders.erase(itFolder);
}

void PathIdMap::Erase(std::string_view key) {
    const auto [folder, name] = SplitKey(key);
    const auto itFolder = m_folders.find(folder);
    if (itFolder != m_folders.end()) EraseName(itFolder, name);
}

void PathIdMap::EraseNamesWithPrefix(Folders::iterator itFolder, std::string_view prefix) {
    std::vector<std::string_view> vecNames;
    for (const auto& entry : itFolder->second.names) {
        if (entry.first.compare(0, prefix.size(), prefix) == 0) vecNames.push_back(entry.first);
    }
    // The folder goes with its last name: its iterator is not used after that one.
    for (const std::string_view name : vecNames) EraseName(itFolder, name);
}

void PathIdMap::EraseWithPrefix(std::string_view prefix) {
    // The keys in the folder the prefix ends in, whose names begin with its rest...
    const auto [folder, namePart] = SplitKey(prefix);
    const auto itOwn = m_folders.find(folder);
    if (itOwn != m_folders.end() && !namePart.empty()) EraseNamesWithPrefix(itOwn, namePart);
    // ...and every key of the folders whose text begins with the prefix.
    auto it = m_folders.lower_bound(prefix);
    while (it != m_folders.end() && std::string_view(it->first).compare(0, prefix.size(), prefix) == 0) {
        const auto itNext = std::next(it);
        EraseNamesWithPrefix(it, std::string_view());
        it = itNext;
    }
}

void PathIdMap::ForEach(const std::function<void(const std::string& key, const std::string& id)>& fn) const {
    for (const auto& [folder, content] : m_folders) {
        for (const auto& [name, side] : content.names) {
            fn(std::string(folder) + std::string(name), IdText(side));
        }
    }
}
