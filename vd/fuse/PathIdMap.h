#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

// A two-way map between a key-form path ("\a\b\c") and an id, each side unique. The drive keeps
// one entry per name it has shown for as long as it is mounted, so an entry is kept small: a
// fixed record of 40 bytes (its folder's number, its name, a 32-digit hexadecimal id in 16 bytes)
// in blocks of records, its name's bytes in a pool of their own, and two flat tables of record
// numbers to find it by key and by id. A folder's text is held once for all of its names. Not
// thread-safe: its owner guards it.
class PathIdMap {
public:
    PathIdMap();
    PathIdMap(const PathIdMap&) = delete;
    PathIdMap& operator=(const PathIdMap&) = delete;

    // The id mapped to the key, or "".
    std::string FindId(std::string_view key) const;
    // The key mapped to the id, or "".
    std::string FindPath(std::string_view id) const;
    // Maps the key to the id; the entries either had before go. Always true: both sides are
    // cleared before the pair is held.
    bool Insert(std::string_view key, std::string_view id);
    void Erase(std::string_view key);
    // Every entry whose key begins with the text.
    void EraseWithPrefix(std::string_view prefix);
    size_t Size() const { return m_nEntries; }
    // Records held, free ones included (each takes its memory until Compact).
    size_t Records() const { return m_nSlots; }
    // Once at most a quarter of its records hold entries (a large folder's names gone), the map is
    // built again at its size: what the rest took goes back.
    void Compact();
    void ForEach(const std::function<void(const std::string& key, const std::string& id)>& fn) const;

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    // A name's length carries this bit when the id is not 32 lowercase hexadecimal digits: the
    // id's text is then in the pool, its address and length in place of the packed digits.
    static constexpr uint32_t kOddId = 0x80000000u;
    using Hex = std::array<uint64_t, 2>;
    struct Entry {
        Hex hex{};
        const char* pName = nullptr;
        uint32_t nNameLen = 0;
        uint32_t nFolder = kNone;  // kNone: a free record
        // The folder's other names; a free record's nNext is the next free one.
        uint32_t nNext = kNone;
        uint32_t nPrev = kNone;
    };
    using FolderIndex = std::map<std::string, uint32_t, std::less<>>;
    struct Folder {
        FolderIndex::iterator it;
        uint32_t nFirst = kNone;
        uint32_t nCount = 0;
    };
    // Open addressing over record numbers plus one (0: empty), at most half full.
    using Table = std::vector<uint32_t>;
    enum class Side { Key, Id };

    Entry& At(uint32_t nSlot) const { return m_vecBlocks[nSlot >> kBlockBits][nSlot & (kBlock - 1)]; }
    static std::string_view NameOf(const Entry& e) { return {e.pName, e.nNameLen & ~kOddId}; }
    static std::string_view OddIdOf(const Entry& e);
    static bool Pack(std::string_view id, Hex& hex);
    static std::string Unpack(const Hex& hex);
    static std::string IdText(const Entry& e);
    static bool Holds(const Entry& e, std::string_view id);
    static uint64_t KeyHash(uint32_t nFolder, std::string_view name);
    static uint64_t IdHash(const Entry& e);
    static uint64_t IdHash(std::string_view id, const Hex* pHex);
    uint64_t HashOf(Side side, uint32_t nSlot) const;
    Table& TableOf(Side side) { return side == Side::Key ? m_byKey : m_byId; }
    void Place(Side side, uint32_t nSlot);
    void Unplace(Side side, uint32_t nSlot);
    void Grow(Side side);

    uint32_t FindFolder(std::string_view folder) const;
    uint32_t FindSlot(uint32_t nFolder, std::string_view name) const;
    uint32_t FindIdSlot(std::string_view id) const;
    uint32_t AddFolder(std::string_view folder);
    uint32_t NewSlot();
    const char* Hold(std::string_view text);
    void Release(const char* p, size_t n);
    void EraseSlot(uint32_t nSlot);
    // The names of the folder that begin with the text.
    void EraseNamesWithPrefix(uint32_t nFolder, std::string_view prefix);

    static constexpr uint32_t kBlockBits = 10;
    static constexpr uint32_t kBlock = 1u << kBlockBits;
    // Declared first: the names give their memory back to it.
    std::pmr::unsynchronized_pool_resource m_pool;
    std::vector<std::unique_ptr<Entry[]>> m_vecBlocks;
    uint32_t m_nSlots = 0;  // records handed out so far, free ones included
    uint32_t m_nFreeSlot = kNone;
    FolderIndex m_folderIndex;
    std::vector<Folder> m_vecFolders;
    std::vector<uint32_t> m_vecFreeFolders;
    Table m_byKey;
    Table m_byId;
    size_t m_nEntries = 0;
};
