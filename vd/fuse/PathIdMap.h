#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>

// A two-way map between a key-form path ("\a\b\c") and an id, each side unique. The drive keeps
// one entry per name it has shown for as long as it is mounted, so the entries are kept small: a
// folder's text once for all of its names, a 32-digit hexadecimal id in 16 bytes, and all of it in a
// pool of its own, apart from the short-lived memory of the listings that fill it (whose pages then
// go back to the system whole). Not thread-safe: its owner guards it.
class PathIdMap {
public:
    PathIdMap();
    PathIdMap(const PathIdMap&) = delete;
    PathIdMap& operator=(const PathIdMap&) = delete;

    // The id mapped to the key, or "".
    std::string FindId(std::string_view key) const;
    // The key mapped to the id, or "".
    std::string FindPath(std::string_view id) const;
    // Maps the key to the id; the entries either had before go. False when the indexes disagree
    // and the pair could not be held.
    bool Insert(std::string_view key, std::string_view id);
    void Erase(std::string_view key);
    // Every entry whose key begins with the text.
    void EraseWithPrefix(std::string_view prefix);
    size_t Size() const { return m_nEntries; }
    void ForEach(const std::function<void(const std::string& key, const std::string& id)>& fn) const;

private:
    // A hexadecimal id as two 64-bit halves.
    using Hex = std::array<uint64_t, 2>;
    struct HexHash {
        size_t operator()(const Hex& hex) const noexcept {
            return static_cast<size_t>((hex[0] * 0x9E3779B97F4A7C15ULL) ^ hex[1]);
        }
    };
    // An entry's id: packed, or (pOdd) as text when it is not 32 lowercase hexadecimal digits.
    struct IdSide {
        Hex hex{};
        const std::pmr::string* pOdd = nullptr;
    };
    // A folder's key text (up to and including its last separator) with its names. A name's text is
    // held once, in the pool; both indexes point at it.
    struct Folder {
        explicit Folder(std::pmr::memory_resource* pPool) : names(pPool) {}
        std::pmr::unordered_map<std::string_view, IdSide> names;
    };
    using Folders = std::pmr::map<std::pmr::string, Folder, std::less<>>;
    struct Place {
        Folders::iterator itFolder;
        std::string_view name;
    };

    static bool Pack(std::string_view id, Hex& hex);
    static std::string Unpack(const Hex& hex);
    static std::string IdText(const IdSide& side);
    static bool Holds(const IdSide& side, std::string_view id);
    const Place* FindPlace(std::string_view id) const;
    void EraseName(Folders::iterator itFolder, std::string_view name);
    // The names of the folder that begin with the text.
    void EraseNamesWithPrefix(Folders::iterator itFolder, std::string_view prefix);

    // Declared first: the containers give their memory back to it.
    std::pmr::unsynchronized_pool_resource m_pool;
    Folders m_folders;
    std::pmr::unordered_map<Hex, Place, HexHash> m_byHex;
    std::pmr::map<std::pmr::string, Place, std::less<>> m_byOdd;
    size_t m_nEntries = 0;
};
