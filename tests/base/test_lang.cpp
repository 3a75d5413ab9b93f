// Language tables: the loader's rules on small files, the file choice by language id, and the
// shipped language files against every key the programs look up.

#include <gtest/gtest.h>
#include <boost/format.hpp>
#include <boost/property_tree/detail/xml_parser_error.hpp>
#include <boost/property_tree/exceptions.hpp>

#include "base/Common/LangCfg.h"
#include "common/LogCapture.h"

namespace {

// Checks language tables at three levels: the loader on small fixture files, the choice of file by
// language id, and the texts of the two shipped files. The first tests load a CProLanguage
// directly and look keys up in it, while the middle ones go through CLangCfg, which picks the file
// itself. The last test loads both shipped files and tries each text as a format string.
// LogCapture objects stand around the calls, since a missing key or file is also reported in the
// log. Paths start from the source directory, so the working directory doesn't matter.
std::string Fixture(const std::string& name) {
    return std::string(VELTO_SOURCE_DIR) + "/tests/base/fixtures/lang/" + name;
}

std::string Shipped(const std::string& name) { return std::string(VELTO_SOURCE_DIR) + "/base/Common/lang/" + name; }

TEST(ProLanguage, FirstDefinitionWinsAndAttributesStandAsWritten) {
    CProLanguage lang;
    lang.Load(Fixture("dup_keys.xml"));
    EXPECT_EQ(lang.GetValue("first"), "one");
    // The leading spaces belong to the value, so the loader must not trim it.
    EXPECT_EQ(lang.GetValue("blank"), "  padded");
    EXPECT_EQ(lang.GetValue("amp"), "a & b <c>");
    EXPECT_EQ(lang.GetValue("wide"), "中文");
    EXPECT_EQ(lang.GetValue("commentKey"), "x");

    // Later loads add keys but never replace one.
    lang.Load(Fixture("override.xml"));
    EXPECT_EQ(lang.GetValue("first"), "one");
    EXPECT_EQ(lang.GetValue("later"), "added");
}

TEST(ProLanguage, MissingKeyGivesEmptyTextAndOneErrorPerLookup) {
    CProLanguage lang;
    lang.Load(Fixture("dup_keys.xml"));
    LogCapture log;
    EXPECT_EQ(lang.GetValue("nope"), "");
    // Repeated on purpose: a failed lookup is logged each time, not just the first, hence the
    // count of two below.
    EXPECT_EQ(lang.GetValue("nope"), "");
    EXPECT_EQ(log.Count("Language.xml Key nope not exist", google::GLOG_ERROR), 2);
}

TEST(ProLanguage, BadFiles) {
    {
        // The entry before the bad one stays; the ones after it are never read.
        CProLanguage lang;
        // Entries go into the table as they are read, so an exception halfway leaves a partly
        // filled table rather than an empty one.
        EXPECT_THROW(lang.Load(Fixture("second_lacks_value.xml")), boost::property_tree::ptree_bad_path);
        EXPECT_EQ(lang.GetValue("kept"), "yes");
        EXPECT_EQ(lang.GetValue("never"), "");
    }
    {
        CProLanguage lang;
        EXPECT_THROW(lang.Load(Fixture("no_root.xml")), boost::property_tree::ptree_bad_path);
        EXPECT_EQ(lang.GetValue("k"), "");
    }
    {
        CProLanguage lang;
        EXPECT_THROW(lang.Load(Fixture("malformed.xml")), boost::property_tree::xml_parser::xml_parser_error);
    }
    {
        CProLanguage lang;
        LogCapture log;
        // A missing file is logged and then ends in the same exception as a missing root, not in a
        // parser error as malformed text does.
        EXPECT_THROW(lang.Load(Fixture("missing.xml")), boost::property_tree::ptree_bad_path);
        EXPECT_EQ(log.Count("missing.xml not exist", google::GLOG_ERROR), 1);
    }
    {
        // The table lock is released on every way out: a later load still works.
        CProLanguage lang;
        lang.Load(Fixture("override.xml"));
        EXPECT_EQ(lang.GetValue("later"), "added");
    }
}

TEST(LangCfg, LanguageIdChoosesFile) {
    EXPECT_EQ(CLangCfg::GetSystemLangId(), 1);
    // Ids 0, 1, 3 and 4 select the Chinese file; 5 and -1 stand for the rest, which fall to
    // English.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "lang_ch.xml"}, {1, "lang_ch.xml"}, {3, "lang_ch.xml"},
        {4, "lang_ch.xml"}, {5, "lang_en.xml"}, {-1, "lang_en.xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        CLangCfg cfg;
        LogCapture log;
        cfg.LoadLanguage(c.first);
        bool found = false;
        for (const auto& line : log.Lines()) {
            if (line.rfind("Load lang file ", 0) == 0) {
                // The prefix "Load lang file " is 15 characters long, so the remainder is the
                // path. Only its end is compared, as the directory depends on where the programs
                // run.
                const std::string path = line.substr(15);
                EXPECT_EQ(path.substr(path.size() - c.second.size()), c.second);
                found = true;
            }
        }
        // Without this, a load that logged nothing would pass, because the comparison above would
        // never run.
        EXPECT_TRUE(found);
        EXPECT_FALSE(cfg.GetText("appName").empty());
    }
    CLangCfg en;
    en.LoadLanguage(5);
    EXPECT_EQ(en.GetText("PastTime_yesterday"), "yesterday");
    EXPECT_EQ(en.GetTextW("appName"), L"Velto Drive");
}

// Both calls must return the same address. The lookup uses a key that no table has, so its result
// doesn't depend on whether a language was loaded; the wide variant reports the miss in the same
// way as the narrow one.
TEST(LangCfg, SingletonIsOneObject) {
    CLangCfg* p = SCLangCfg::instance();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, SCLangCfg::instance());
    LogCapture log;
    EXPECT_EQ(p->GetTextW("surely-not-a-key"), L"");
    EXPECT_EQ(log.Count("Language.xml Key surely-not-a-key not exist", google::GLOG_ERROR), 1);
}

// Every key the programs look up, with the boost::format arguments the callers pass.
TEST(LangFiles, EveryKeyHasATextInBothLanguages) {
    // The number is how many arguments the text must take: uploadNoFinishFiles needs two, and a
    // plain caption none. A translation that drops or adds a placeholder fails here instead of at
    // the caller.
    const std::vector<std::pair<std::string, int>> keys = {
        {"appName", 0},
        {"mySpace", 0},
        {"publicSpace", 0},
        {"cooperativeSpace", 0},
        {"FileEditing", 0},
        {"FileExisted", 0},
        {"FileOccupied", 0},
        {"conflict", 0},
        {"L_Copy", 0},
        {"uploadConflict", 1},
        {"uploadNoFinishFile", 1},
        {"uploadNoFinishFiles", 2},
        {"upgrade-version-notmatch1", 0},
        {"upgrade-version-notmatch2", 0},
        {"PastTime_Just", 0},
        {"PastTime_Minute", 0},
        {"PastTime_Hour", 0},
        {"PastTime_Day", 0},
        {"PastTime_yesterday", 0},
        {"PastTime_Week", 0},
        {"PastTime_Month", 0},
        {"PastTime_Year", 0},
        {"MainTitle", 0},
        {"MainTitle_1", 0},
        {"L_CDiskNoAvilable", 0},
        {"PortOccupyWnd_Caption", 0},
        {"PortOccupyWnd_Text1", 0},
        {"PortOccupyWnd_Text2", 0},
        {"PortOccupyWnd_Text3", 0},
        {"PortOccupyWnd_Other", 0},
    };
    for (const char* file : {"lang_ch.xml", "lang_en.xml"}) {
        SCOPED_TRACE(file);
        CProLanguage lang;
        LogCapture log;
        lang.Load(Shipped(file));
        for (const auto& k : keys) {
            const std::string text = lang.GetValue(k.first);
            EXPECT_FALSE(text.empty()) << k.first;
            // The constructor parses the text and throws on a malformed directive, such as a lone
            // percent sign.
            boost::format fmt(text);
            EXPECT_EQ(fmt.expected_args(), k.second) << k.first;
            for (int i = 0; i < k.second; ++i) {
                fmt % "arg";
            }
            // str() throws when fewer arguments were fed than the text expects, so it runs only
            // after the loop has supplied them all.
            EXPECT_NO_THROW(fmt.str()) << k.first;
        }
        // The tip of the launcher's tray icon holds at most 127 units.
        EXPECT_LT(lang.GetValue("MainTitle_1").size(), 128u);
        // An error here means that a key is absent, which the empty-text check alone can't tell
        // from a key with an empty value.
        EXPECT_EQ(log.CountAtLeast(google::GLOG_ERROR), 0);
    }
}

}  // namespace
