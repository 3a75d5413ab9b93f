// The drive's path map on its own: ids keep their exact text however they are held, both sides
// stay unique, and erasing by prefix takes exactly the keys that begin with it.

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

}  // namespace
