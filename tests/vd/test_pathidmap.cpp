// The drive's path map on its own: ids keep their exact text however they are held, both sides
// stay unique, and erasing by prefix takes exactly the keys that begin with it.

#include <cstdio>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vd/fuse/PathIdMap.h"

namespace {

TEST(PathIdMapTest, IdsComeBackAsTheyWereGiven) {
    const std::vector<std::string> ids = {
        "0123456789abcdef0123456789abcdef",                                  // packed
        "fedcba9876543210fedcba9876543210",                                  // packed, high digits first
        "ffffffffffffffffffffffffffffffff",                                  // packed, every bit set
        "0123456789ABCDEF0123456789ABCDEF",                                  // upper case: kept as text
        "0123456789abcdef0123456789abcdeg",                                  // not hexadecimal
        "0123456789abcdef0123456789abcde",                                   // 31 digits
        "00000000000000010000000000000001@fedcba9876543210fedcba9876543210",  // a store's root
        "A",
    };
    PathIdMap map;
    for (size_t i = 0; i < ids.size(); ++i) map.Insert("\\S\\T\\n" + std::to_string(i), ids[i]);
    ASSERT_EQ(map.Size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(map.FindId("\\S\\T\\n" + std::to_string(i)), ids[i]);
        EXPECT_EQ(map.FindPath(ids[i]), "\\S\\T\\n" + std::to_string(i));
    }
    // The packed id and its upper-case text are two ids.
    EXPECT_EQ(map.FindPath("0123456789ABCDEF0123456789ABCDEF"), "\\S\\T\\n3");
    EXPECT_EQ(map.FindPath("0123456789abcdef0123456789abcdef"), "\\S\\T\\n0");
}

TEST(PathIdMapTest, PrefixErasureTakesExactlyTheKeysThatBeginWithIt) {
    const std::vector<std::string> keys = {"\\S\\T\\a", "\\S\\T\\a\\b", "\\S\\T\\a\\b\\c", "\\S\\T\\ab",
                                           "\\S\\T\\ab\\x", "\\S\\T\\a!", "\\S\\T", "\\", "plain", "\\S\\U\\a"};
    const struct {
        std::string prefix;
        std::set<std::string> left;
    } cases[] = {
        {"\\S\\T\\a\\", {"\\S\\T\\a", "\\S\\T\\ab", "\\S\\T\\ab\\x", "\\S\\T\\a!", "\\S\\T", "\\", "plain", "\\S\\U\\a"}},
        {"\\S\\T\\a", {"\\S\\T", "\\", "plain", "\\S\\U\\a"}},
        {"\\S\\T\\", {"\\S\\T", "\\", "plain", "\\S\\U\\a"}},
        {"\\S", {"\\", "plain"}},
        {"\\", {"plain"}},
        {"pl", {"\\S\\T\\a", "\\S\\T\\a\\b", "\\S\\T\\a\\b\\c", "\\S\\T\\ab", "\\S\\T\\ab\\x", "\\S\\T\\a!", "\\S\\T",
                "\\", "\\S\\U\\a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        PathIdMap map;
        for (size_t i = 0; i < keys.size(); ++i) map.Insert(keys[i], "id" + std::to_string(i));
        map.EraseWithPrefix(c.prefix);
        std::set<std::string> left;
        map.ForEach([&](const std::string& key, const std::string& id) {
            left.insert(key);
            EXPECT_EQ(map.FindPath(id), key);
        });
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(map.Size(), c.left.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(map.FindPath("id" + std::to_string(i)).empty(), c.left.count(keys[i]) == 0) << keys[i];
        }
    }
}

// Random inserts and erasures over a few folders, names and ids (packed and not) against a plain
// two-way map: the two agree after every step.
TEST(PathIdMapTest, AgreesWithAPlainTwoWayMapOverRandomChanges) {
    const std::vector<std::string> folders = {"", "\\", "\\S\\", "\\S\\T\\", "\\S\\T\\a\\", "\\S\\Ta\\"};
    const std::vector<std::string> names = {"a", "b", "ab", "a\\b", "T", ""};
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) {
        ids.push_back(std::string(31, '0') + static_cast<char>('a' + i));
        ids.push_back("odd" + std::to_string(i));
    }
    std::map<std::string, std::string> byKey;
    std::map<std::string, std::string> byId;
    PathIdMap map;
    std::mt19937 gen(71);
    auto pick = [&](const std::vector<std::string>& from) { return from[gen() % from.size()]; };
    for (int step = 0; step < 5000; ++step) {
        const std::string key = pick(folders) + pick(names);
        const unsigned nOp = gen() % 10;
        if (nOp < 6) {
            const std::string id = pick(ids);
            ASSERT_TRUE(map.Insert(key, id));
            if (byKey.count(key)) byId.erase(byKey[key]);
            if (byId.count(id)) byKey.erase(byId[id]);
            byKey[key] = id;
            byId[id] = key;
        } else {
            const bool bPrefix = nOp == 9;
            bPrefix ? map.EraseWithPrefix(key) : map.Erase(key);
            for (auto it = byKey.begin(); it != byKey.end();) {
                const bool bGoes = bPrefix ? it->first.compare(0, key.size(), key) == 0 : it->first == key;
                if (!bGoes) {
                    ++it;
                    continue;
                }
                byId.erase(it->second);
                it = byKey.erase(it);
            }
        }
        ASSERT_EQ(map.Size(), byKey.size()) << "step " << step;
        for (const std::string& id : ids) {
            ASSERT_EQ(map.FindPath(id), byId.count(id) ? byId[id] : "") << "step " << step << " id " << id;
        }
        for (const std::string& folder : folders) {
            for (const std::string& name : names) {
                const std::string k = folder + name;
                ASSERT_EQ(map.FindId(k), byKey.count(k) ? byKey[k] : "") << "step " << step << " key " << k;
            }
        }
    }
}

// Many entries at once, so that the tables grow and removals shift whole runs of records: tens of
// thousands of siblings, deep folders, names of any bytes, records and ids reused after removals,
// and a folder renamed as the drive does it (its subtree erased, its names mapped anew under the
// new text, their ids kept) all agree with a plain two-way map.
TEST(PathIdMapTest, AgreesWithAPlainTwoWayMapAtScale) {
    std::map<std::string, std::string> byKey;
    std::map<std::string, std::string> byId;
    PathIdMap map;
    auto insert = [&](const std::string& key, const std::string& id) {
        ASSERT_TRUE(map.Insert(key, id));
        if (byKey.count(key)) byId.erase(byKey[key]);
        if (byId.count(id)) byKey.erase(byId[id]);
        byKey[key] = id;
        byId[id] = key;
    };
    auto erase = [&](const std::string& key, bool bPrefix) {
        bPrefix ? map.EraseWithPrefix(key) : map.Erase(key);
        auto it = bPrefix ? byKey.lower_bound(key) : byKey.find(key);
        while (it != byKey.end() && it->first.compare(0, key.size(), key) == 0 && (bPrefix || it->first == key)) {
            byId.erase(it->second);
            it = byKey.erase(it);
        }
    };
    auto hexId = [](int n) {
        char sz[33];
        std::snprintf(sz, sizeof sz, "%032x", n * 7919);
        return std::string(sz);
    };
    const std::string anyBytes[] = {std::string("\0", 1), std::string("a\0b", 3), "\xff\xfe", "\x01", " ", "é"};
    std::string deep = "\\S";
    std::string halfDeep;
    for (int i = 0; i < 40; ++i) {
        deep += "\\d" + std::to_string(i);
        insert(deep, "deep" + std::to_string(i));
        if (i == 20) halfDeep = deep;
    }
    for (int i = 0; i < 30000; ++i) insert("\\S\\big\\entry" + std::to_string(i), hexId(i));
    for (size_t i = 0; i < std::size(anyBytes); ++i) {
        insert("\\S\\big\\" + anyBytes[i], "odd" + std::to_string(i));
        insert("\\S\\" + anyBytes[i] + "\\x", hexId(100000 + static_cast<int>(i)));
    }
    for (int i = 0; i < 30000; i += 3) erase("\\S\\big\\entry" + std::to_string(i), false);
    // The freed records and ids come back under other names.
    for (int i = 0; i < 30000; i += 6) insert("\\S\\moved\\e" + std::to_string(i), hexId(i));
    // Ids still held move: their old keys go.
    for (int i = 1; i < 30000; i += 30) insert("\\S\\moved\\f" + std::to_string(i), hexId(i));
    // A folder renamed with its children.
    erase("\\S\\big", false);
    erase("\\S\\big\\", true);
    for (int i = 2; i < 30000; i += 3) insert("\\S\\renamed\\entry" + std::to_string(i), hexId(i));
    erase(halfDeep + "\\", true);
    ASSERT_EQ(map.Size(), byKey.size());
    size_t nSeen = 0;
    map.ForEach([&](const std::string& key, const std::string& id) {
        ++nSeen;
        ASSERT_EQ(byKey.count(key), 1u) << key;
        EXPECT_EQ(byKey[key], id);
    });
    EXPECT_EQ(nSeen, byKey.size());
    for (const auto& [key, id] : byKey) {
        ASSERT_EQ(map.FindId(key), id) << key;
        ASSERT_EQ(map.FindPath(id), key) << id;
    }
    for (int i = 0; i < 30000; i += 3) EXPECT_EQ(map.FindId("\\S\\big\\entry" + std::to_string(i)), "");
    for (size_t i = 0; i < std::size(anyBytes); ++i) EXPECT_EQ(map.FindPath("odd" + std::to_string(i)), "");
}

TEST(PathIdMapTest, AMapMostlyEmptiedIsBuiltAgainAtItsSize) {
    PathIdMap map;
    auto hexId = [](int n) {
        char sz[33];
        std::snprintf(sz, sizeof sz, "%032x", n * 7919 + 1);
        return std::string(sz);
    };
    for (int i = 0; i < 40000; ++i) map.Insert("\\S\\big\\entry" + std::to_string(i), hexId(i));
    map.Insert("\\S\\other\\odd", "not hexadecimal");
    map.Insert("\\S\\big", hexId(50000));
    // Erased down to a little over a quarter: kept as it is.
    for (int i = 0; i < 29000; ++i) map.Erase("\\S\\big\\entry" + std::to_string(i));
    map.Compact();
    EXPECT_EQ(map.Records(), 40002u);
    for (int i = 29000; i < 39000; ++i) map.Erase("\\S\\big\\entry" + std::to_string(i));
    ASSERT_EQ(map.Size(), 1002u);
    map.Compact();
    EXPECT_EQ(map.Records(), 1002u);
    for (int i = 0; i < 40000; ++i) {
        const std::string key = "\\S\\big\\entry" + std::to_string(i);
        ASSERT_EQ(map.FindId(key), i < 39000 ? "" : hexId(i)) << key;
        ASSERT_EQ(map.FindPath(hexId(i)), i < 39000 ? "" : key) << i;
    }
    EXPECT_EQ(map.FindPath("not hexadecimal"), "\\S\\other\\odd");
    EXPECT_EQ(map.FindId("\\S\\big"), hexId(50000));
    // It goes on as any map: records are handed out and ids move.
    map.Insert("\\S\\new\\a", hexId(39999));
    EXPECT_EQ(map.FindId("\\S\\big\\entry39999"), "");
    EXPECT_EQ(map.FindPath(hexId(39999)), "\\S\\new\\a");
    EXPECT_EQ(map.Size(), 1002u);
}

}  // namespace
