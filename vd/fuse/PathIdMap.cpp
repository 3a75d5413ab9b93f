/*
 * Keeps pairs of path and id that can be found from either side. A key is split into folder and
 * name; an ordered map turns the folder's text into a number, and that number with the name is
 * hashed into one table, the id into the other. Both tables lead to the same records, and the
 * records of one folder are also chained, so its names can be walked without the tables. Insert
 * first removes what held the key or the id, then fills a record and enters it on both sides;
 * EraseSlot undoes all of that.
 */
#include "vd/fuse/PathIdMap.h"

#include <cstring>

namespace {

// A key's folder (through its last separator) and its name; a key without a separator is all name.
std::pair<std::string_view, std::string_view> SplitKey(std::string_view key) {
    // In "\a\b\c" the last separator is at 4, so the cut is 5: folder "\a\b\", name "c".
    const size_t nCut = key.rfind('\\') == std::string_view::npos ? 0 : key.rfind('\\') + 1;
    return {key.substr(0, nCut), key.substr(nCut)};
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Uppercase is refused because Unpack writes lowercase: such an id would come back changed.
    return -1;
}

uint64_t Mix(uint64_t x) {
    // The tables use only the low bits of a hash, so the high bits are folded down into them. Each
    // step can be undone, so different inputs keep different results.
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

}  // namespace

PathIdMap::PathIdMap() = default;

// On false, hex may already hold some of the digits and must not be used.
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
        // The first digit is the highest: digit 0 is read with a shift of 60 from hex[0], digit 17
        // with a shift of 56 from hex[1].
        id[i] = kDigits[(hex[i / 16] >> (4 * (15 - i % 16))) & 0xF];
    }
    return id;
}

std::string_view PathIdMap::OddIdOf(const Entry& e) {
    // Valid only with kOddId set; otherwise packed digits would be taken for an address. The view
    // ends with the record.
    return {reinterpret_cast<const char*>(static_cast<uintptr_t>(e.hex[0])), static_cast<size_t>(e.hex[1])};
}

std::string PathIdMap::IdText(const Entry& e) {
    return (e.nNameLen & kOddId) != 0 ? std::string(OddIdOf(e)) : Unpack(e.hex);
}

bool PathIdMap::Holds(const Entry& e, std::string_view id) {
    Hex hex;
    return (e.nNameLen & kOddId) != 0 ? OddIdOf(e) == id : Pack(id, hex) && hex == e.hex;
}

uint64_t PathIdMap::KeyHash(uint32_t nFolder, std::string_view name) {
    // Without the folder's number, a name found in many folders would crowd all its records into
    // one run.
    return Mix(std::hash<std::string_view>()(name) ^ (static_cast<uint64_t>(nFolder) * 0x9E3779B97F4A7C15ULL));
}

uint64_t PathIdMap::IdHash(std::string_view id, const Hex* pHex) {
    // The inner Mix keeps ids with two equal halves from all cancelling out to one value.
    return pHex != nullptr ? Mix((*pHex)[0] ^ Mix((*pHex)[1])) : Mix(std::hash<std::string_view>()(id));
}

uint64_t PathIdMap::IdHash(const Entry& e) {
    return (e.nNameLen & kOddId) != 0 ? IdHash(OddIdOf(e), nullptr) : IdHash(std::string_view(), &e.hex);
}

// Hashes are computed from the record each time, so its folder, name and id must be set before
// Place and still be there for Unplace.
uint64_t PathIdMap::HashOf(Side side, uint32_t nSlot) const {
    const Entry& e = At(nSlot);
    return side == Side::Key ? KeyHash(e.nFolder, NameOf(e)) : IdHash(e);
}

void PathIdMap::Grow(Side side) {
    Table& table = TableOf(side);
    // Sizes go 16, 32, 64 and so on: a power of two lets size - 1 serve as the mask. A new mask
    // changes the places, so each record is placed again.
    Table old(std::max<size_t>(16, table.size() * 2), 0);
    old.swap(table);
    for (const uint32_t nHeld : old) {
        if (nHeld != 0) Place(side, nHeld - 1);
    }
}

void PathIdMap::Place(Side side, uint32_t nSlot) {
    Table& table = TableOf(side);
    const size_t nMask = table.size() - 1;
    // The search for an empty place ends because Insert keeps the tables at most half full.
    size_t i = HashOf(side, nSlot) & nMask;
    while (table[i] != 0) i = (i + 1) & nMask;
    table[i] = nSlot + 1;
}

void PathIdMap::Unplace(Side side, uint32_t nSlot) {
    Table& table = TableOf(side);
    const size_t nMask = table.size() - 1;
    // The record must be in the table: the search stops at nothing but its number.
    size_t nHole = HashOf(side, nSlot) & nMask;
    while (table[nHole] != nSlot + 1) nHole = (nHole + 1) & nMask;
    // Later records of the run move back into the hole wherever their own place is not after it,
    // so that every record stays reachable from its place without marks of the removed.
    for (size_t i = (nHole + 1) & nMask; table[i] != 0; i = (i + 1) & nMask) {
        const size_t nHome = HashOf(side, table[i] - 1) & nMask;
        // Distances wrap around. With 16 places, the hole at 15 and a record at 1, a home of 14
        // gives 3 >= 2 and the record moves; a home of 0 gives 1 >= 2, false, and it stays.
        if (((i - nHome) & nMask) >= ((i - nHole) & nMask)) {
            table[nHole] = table[i];
            nHole = i;
        }
    }
    table[nHole] = 0;
}

uint32_t PathIdMap::FindFolder(std::string_view folder) const {
    const auto it = m_folderIndex.find(folder);
    return it == m_folderIndex.end() ? kNone : it->second;
}

uint32_t PathIdMap::FindSlot(uint32_t nFolder, std::string_view name) const {
    // Before the first Insert there is no table, and size() - 1 would wrap around.
    if (m_byKey.empty()) return kNone;
    const size_t nMask = m_byKey.size() - 1;
    // The first empty place ends the search, which is why Unplace may leave no gap within a run.
    for (size_t i = KeyHash(nFolder, name) & nMask; m_byKey[i] != 0; i = (i + 1) & nMask) {
        const Entry& e = At(m_byKey[i] - 1);
        if (e.nFolder == nFolder && NameOf(e) == name) return m_byKey[i] - 1;
    }
    return kNone;
}

uint32_t PathIdMap::FindIdSlot(std::string_view id) const {
    if (m_byId.empty()) return kNone;
    Hex hex;
    const bool bHex = Pack(id, hex);
    const size_t nMask = m_byId.size() - 1;
    for (size_t i = IdHash(id, bHex ? &hex : nullptr) & nMask; m_byId[i] != 0; i = (i + 1) & nMask) {
        const Entry& e = At(m_byId[i] - 1);
        const bool bOdd = (e.nNameLen & kOddId) != 0;
        // The kinds must agree first: an odd record's words are an address and a length, and could
        // equal some id's digits.
        if (bHex ? !bOdd && e.hex == hex : bOdd && OddIdOf(e) == id) return m_byId[i] - 1;
    }
    return kNone;
}

std::string PathIdMap::FindId(std::string_view key) const {
    const auto [folder, name] = SplitKey(key);
    const uint32_t nFolder = FindFolder(folder);
    const uint32_t nSlot = nFolder == kNone ? kNone : FindSlot(nFolder, name);
    return nSlot == kNone ? std::string() : IdText(At(nSlot));
}

std::string PathIdMap::FindPath(std::string_view id) const {
    const uint32_t nSlot = FindIdSlot(id);
    if (nSlot == kNone) return std::string();
    const Entry& e = At(nSlot);
    std::string key(m_vecFolders[e.nFolder].it->first);
    key.append(NameOf(e));
    return key;
}

uint32_t PathIdMap::AddFolder(std::string_view folder) {
    const auto it = m_folderIndex.lower_bound(folder);
    if (it != m_folderIndex.end() && it->first == folder) return it->second;
    uint32_t nFolder = static_cast<uint32_t>(m_vecFolders.size());
    if (!m_vecFreeFolders.empty()) {
        nFolder = m_vecFreeFolders.back();
        m_vecFreeFolders.pop_back();
    } else {
        m_vecFolders.emplace_back();
    }
    // Map iterators outlast changes to other folders, so each folder keeps its own for FindPath
    // and EraseSlot.
    m_vecFolders[nFolder] = Folder{m_folderIndex.emplace_hint(it, std::string(folder), nFolder), kNone, 0};
    return nFolder;
}

uint32_t PathIdMap::NewSlot() {
    if (m_nFreeSlot != kNone) {
        const uint32_t nSlot = m_nFreeSlot;
        m_nFreeSlot = At(nSlot).nNext;
        return nSlot;
    }
    // A block is added at 0, 1024, 2048 and so on. Blocks do not move, so references to records
    // stay good while the map grows.
    if ((m_nSlots & (kBlock - 1)) == 0) m_vecBlocks.emplace_back(new Entry[kBlock]);
    return m_nSlots++;
}

const char* PathIdMap::Hold(std::string_view text) {
    // Release must name the same size, so an empty text counts as 1 byte in both.
    char* p = static_cast<char*>(m_pool.allocate(std::max<size_t>(text.size(), 1), 1));
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    return p;
}

void PathIdMap::Release(const char* p, size_t n) { m_pool.deallocate(const_cast<char*>(p), std::max<size_t>(n, 1), 1); }

bool PathIdMap::Insert(std::string_view key, std::string_view id) {
    const auto [folder, name] = SplitKey(key);
    uint32_t nFolder = FindFolder(folder);
    uint32_t nSlot = nFolder == kNone ? kNone : FindSlot(nFolder, name);
    // A listing maps its names again and again: an entry already so costs nothing.
    if (nSlot != kNone && Holds(At(nSlot), id)) return true;
    if (nSlot != kNone) EraseSlot(nSlot);
    nSlot = FindIdSlot(id);
    if (nSlot != kNone) EraseSlot(nSlot);
    // The new entry is counted in: 8 entries fit 16 places, the ninth gives 18 > 16. Both tables
    // grow together, so checking one is enough.
    if ((m_nEntries + 1) * 2 > m_byKey.size()) {
        Grow(Side::Key);
        Grow(Side::Id);
    }
    // Looked up again, since the erasures above may have removed the folder with its last name.
    nFolder = AddFolder(folder);
    nSlot = NewSlot();
    Entry& e = At(nSlot);
    e.pName = Hold(name);
    e.nNameLen = static_cast<uint32_t>(name.size());
    if (!Pack(id, e.hex)) {
        e.hex = {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(Hold(id))), id.size()};
        e.nNameLen |= kOddId;
    }
    Folder& f = m_vecFolders[nFolder];
    e.nFolder = nFolder;
    e.nPrev = kNone;
    e.nNext = f.nFirst;
    if (f.nFirst != kNone) At(f.nFirst).nPrev = nSlot;
    f.nFirst = nSlot;
    ++f.nCount;
    Place(Side::Key, nSlot);
    Place(Side::Id, nSlot);
    ++m_nEntries;
    return true;
}

void PathIdMap::EraseSlot(uint32_t nSlot) {
    // Both tables are left first, while the record still has what its hashes are made of.
    Unplace(Side::Key, nSlot);
    Unplace(Side::Id, nSlot);
    Entry& e = At(nSlot);
    Folder& f = m_vecFolders[e.nFolder];
    if (e.nPrev != kNone) At(e.nPrev).nNext = e.nNext;
    if (e.nNext != kNone) At(e.nNext).nPrev = e.nPrev;
    if (f.nFirst == nSlot) f.nFirst = e.nNext;
    if (--f.nCount == 0) {
        m_folderIndex.erase(f.it);
        m_vecFreeFolders.push_back(e.nFolder);
    }
    Release(e.pName, NameOf(e).size());
    if ((e.nNameLen & kOddId) != 0) Release(OddIdOf(e).data(), OddIdOf(e).size());
    e = Entry();
    e.nNext = m_nFreeSlot;
    m_nFreeSlot = nSlot;
    --m_nEntries;
}

void PathIdMap::Erase(std::string_view key) {
    const auto [folder, name] = SplitKey(key);
    const uint32_t nFolder = FindFolder(folder);
    const uint32_t nSlot = nFolder == kNone ? kNone : FindSlot(nFolder, name);
    if (nSlot != kNone) EraseSlot(nSlot);
}

void PathIdMap::EraseNamesWithPrefix(uint32_t nFolder, std::string_view prefix) {
    // Collected before erasing, because EraseSlot reuses nNext for the chain of free records.
    std::vector<uint32_t> vecSlots;
    for (uint32_t n = m_vecFolders[nFolder].nFirst; n != kNone; n = At(n).nNext) {
        if (NameOf(At(n)).compare(0, prefix.size(), prefix) == 0) vecSlots.push_back(n);
    }
    // The folder goes with its last name: its number is not used after that one.
    for (const uint32_t n : vecSlots) EraseSlot(n);
}

void PathIdMap::EraseWithPrefix(std::string_view prefix) {
    // The keys in the folder the prefix ends in, whose names begin with its rest...
    const auto [folder, namePart] = SplitKey(prefix);
    const uint32_t nOwn = FindFolder(folder);
    // With a prefix such as "\a\" the name part is empty, and the loop below takes that folder
    // whole.
    if (nOwn != kNone && !namePart.empty()) EraseNamesWithPrefix(nOwn, namePart);
    // ...and every key of the folders whose text begins with the prefix.
    auto it = m_folderIndex.lower_bound(prefix);
    // For "\a\b" these are folders such as "\a\b\" and "\a\bc\", which the map's order keeps side
    // by side.
    while (it != m_folderIndex.end() && std::string_view(it->first).compare(0, prefix.size(), prefix) == 0) {
        // Taken beforehand, as the folder's place in the map goes with its last name.
        const auto itNext = std::next(it);
        EraseNamesWithPrefix(it->second, std::string_view());
        it = itNext;
    }
}

void PathIdMap::Compact() {
    // With 4096 records, 1024 entries still lead to a rebuild, 1025 do not.
    if (m_nSlots < 4 * kBlock || m_nEntries * 4 > m_nSlots) return;
    std::vector<std::pair<std::string, std::string>> vecHeld;
    vecHeld.reserve(m_nEntries);
    // Copies are needed: the texts in the pool are given up before the entries are inserted again.
    ForEach([&vecHeld](const std::string& key, const std::string& id) { vecHeld.emplace_back(key, id); });
    m_folderIndex.clear();
    std::vector<Folder>().swap(m_vecFolders);
    std::vector<uint32_t>().swap(m_vecFreeFolders);
    std::vector<std::unique_ptr<Entry[]>>().swap(m_vecBlocks);
    Table().swap(m_byKey);
    Table().swap(m_byId);
    m_nSlots = 0;
    m_nFreeSlot = kNone;
    m_nEntries = 0;
    // Every name and odd id was held in the pool: none is pointed to any more.
    m_pool.release();
    for (const auto& [key, id] : vecHeld) Insert(key, id);
}

// Folders come in text order, the name linked last first. fn must not change the map, as the walk
// reads the record again after it returns.
void PathIdMap::ForEach(const std::function<void(const std::string& key, const std::string& id)>& fn) const {
    for (const auto& [folder, nFolder] : m_folderIndex) {
        for (uint32_t n = m_vecFolders[nFolder].nFirst; n != kNone; n = At(n).nNext) {
            fn(folder + std::string(NameOf(At(n))), IdText(At(n)));
        }
    }
}
