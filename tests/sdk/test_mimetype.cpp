// Content types by file name: the whole table's shape and the lookups that trip people up.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "psdk/sdk/MimeType.h"

using psdk::GetMimeType;

// Checks the table that maps file name extensions to content types, first as a whole and then
// through GetMimeType. The first test counts rows, distinct keys and top-level types, so an added,
// lost or altered row tends to show up as a changed number. The second looks up sample names,
// including those where a repeated or combined key decides the result.
TEST(MimeType, TableHoldsEveryRowAndKeepsTheFirstOfARepeatedKey) {
    const auto rows = psdk::GetMimeRows();
    ASSERT_EQ(rows.size(), 688u);
    EXPECT_EQ(rows.front(), std::make_pair(std::string(".aw"), std::string("application/applixware")));
    EXPECT_EQ(rows.back(), std::make_pair(std::string(".dmg"), std::string("application/x-apple-diskimage")));

    std::map<std::string, int> byTopType;
    std::map<std::string, int> keys;
    for (const auto& r : rows) {
        // Counts by the part before the slash, so "video/mp4" adds one to "video".
        ++byTopType[r.second.substr(0, r.second.find('/'))];
        ++keys[r.first];
    }
    // Three keys occur twice, hence 688 rows but 685 keys. The size is read before the lookups
    // below, because operator[] would add an absent key.
    EXPECT_EQ(keys.size(), 685u);
    EXPECT_EQ(keys[".pgp"], 2);
    EXPECT_EQ(keys[".mp4"], 2);
    EXPECT_EQ(keys[".jpeg, .jpg"], 2);
    // These counts add up to the 688 rows, so a changed row count needs a change here too.
    const std::map<std::string, int> expected = {{"application", 532}, {"image", 43},  {"text", 36},
                                                 {"video", 34},        {"audio", 26},  {"model", 9},
                                                 {"chemical", 6},      {"message", 1}, {"x-conference", 1}};
    EXPECT_EQ(byTopType, expected);
}

TEST(MimeType, LookupByLastExtensionExactly) {
    struct Case {
        const char* name;
        const char* type;
    };
    // Only the last extension counts: "archive.tar.gz" is looked up as .gz, which has no row, and
    // gets the fallback type. Keys match in full and by case, so .awABC is found and .awabc is
    // not, and the combined key ".jpeg, .jpg" serves neither extension. Types are returned as the
    // table has them, including the trailing comma for .ccxml.
    const Case cases[] = {
        {"", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"dir.d/README", "application/octet-stream"},
        {"report.pdf", "application/pdf"},
        {"C:\\docs\\report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"/a/b/sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"REPORT.PDF", "application/octet-stream"},  // no case folding
        {"x.Txt", "application/octet-stream"},
        {"notes.txt", "text/plain"},
        {"photo.jpg", "application/octet-stream"},  // only the two-extension key names jpg
        {"photo.jpeg", "application/octet-stream"},
        {"feed.atom", "application/octet-stream"},
        {"feed.rss", "application/octet-stream"},
        {"sheet.123", "application/octet-stream"},
        {"data.xml", "application/xml"},
        {"movie.mp4", "application/mp4"},  // first row wins over video/mp4
        {"key.pgp", "application/pgp-encrypted"},
        {"archive.tar.gz", "application/octet-stream"},
        {"archive.tar", "application/x-tar"},
        {"call.ccxml", "application/ccxml+xml,"},
        {"Main.java", "text/x-java-source,java"},
        {"a.awABC", "application/atomsvc+xml"},
        {"a.awabc", "application/octet-stream"},
        {"run.fe_launch", "application/vnd.denovo.fcselayout-link"},
        {"chat.ice", "x-conference/x-cooltalk"},
        {"notes.par", "text/plain-bas"},
        {"setup.exe", "application/x-msdownload"},
        {"clip.avi", "video/x-msvideo"},
        {"sound.wav", "audio/x-wav"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetMimeType(c.name), c.type) << c.name;
    }
}
