/*
 * Checks the host layer on its own: error objects with pushed locations, a replaceable sleep hook,
 * a settings file read through a singleton with in-process overrides, and a debug log sink. Each
 * test restores the global hook, sink or environment variable it changed, so later tests are
 * unaffected.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "host/ev_debug.h"
#include "host/nu_error.h"
#include "host/nu_sleep.h"
#include "host/platform_info.h"

TEST(CNuError, SuccessErrorsAndPushedLocations) {
    CNuError ok;
    EXPECT_TRUE(ok.Success());
    EXPECT_FALSE(ok.IsError());
    EXPECT_TRUE(ok.IsNot(774));

    // A partial-success code still counts as an error.
    CNuError partial = FXErrorUtil::ErrorWin32(FXLOC, PARTIAL_SUCCESS_CODE, "some [%d]", 2);
    EXPECT_TRUE(partial.IsError());
    EXPECT_FALSE(partial.IsNot(PARTIAL_SUCCESS_CODE));
    EXPECT_TRUE(partial.IsNot(-1));

    CNuError e = FXErrorUtil::ErrorErrNo(FXLOC, -1, "load failed %s", "here");
    // Push returns the error, so calls chain; pushed text is appended after " : ", and the
    // creation site plus two pushes give three locations, the first being this test body.
    e.Push(FXLOC).Push(FXLOC, "while reading [%s]", "x");
    EXPECT_EQ(e.Code(), -1);
    EXPECT_EQ(e.AsString(), "load failed here : while reading [x]");
    ASSERT_EQ(e.Locations().size(), 3u);
    EXPECT_NE(e.Locations()[0].function.find("TestBody"), std::string::npos);
    CNuError copy = e;
    EXPECT_EQ(copy.AsString(), e.AsString());
}

TEST(NuSleep, ReplaceableSleeper) {
    std::vector<unsigned> slept;
    // SetSleeper returns the hook it replaces, which is put back afterwards; sleeps are recorded
    // in call order.
    Sleeper previous = SetSleeper([&](unsigned ms) { slept.push_back(ms); });
    NUSLEEP(3000);
    NUSLEEP(100);
    SetSleeper(previous);
    EXPECT_EQ(slept, (std::vector<unsigned>{3000, 100}));
}

TEST(PlatformInfo, SettingsFileAndInProcessValues) {
    char path[] = "/tmp/zrso-settings-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream out(path);
        // Covers value trimming, a non-numeric "4x", separate sections, and empty list entries
        // being dropped.
        out << "# comment\n[MediaAgent]\nsAmazonArray = Acct1 \n[~MediaAgent]\n"
               "nAmazonParallelVolMap=4\nbad=4x\n[VirtualServer]\nlist=a;;b;\n"
               "[GlobalParam]\nSENDLOGS_USE_HTTP_PROXY=1\n";
    }
    setenv("ZRSO_SETTINGS_FILE", path, 1);
    auto& info = ZRPlatformInfo::Instance();
    // Reset after setting the variable makes the singleton read this file.
    info.Reset();

    std::string text;
    ASSERT_TRUE(info.getString("MediaAgent", "sAmazonArray", text));
    EXPECT_EQ(text, "Acct1");
    int n = 0;
    ASSERT_TRUE(info.getRegInt("~MediaAgent", "nAmazonParallelVolMap", n));
    EXPECT_EQ(n, 4);
    EXPECT_FALSE(info.getRegInt("~MediaAgent", "bad", n));
    EXPECT_FALSE(info.getRegInt("MediaAgent", "nAmazonParallelVolMap", n));  // other section
    std::vector<std::string> list;
    ASSERT_TRUE(info.getStringList("VirtualServer", "list", list));
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(ZRGlobalParam::GetInt("SENDLOGS_USE_HTTP_PROXY", n));
    EXPECT_EQ(n, 1);

    // An in-process value overrides the file's, and Remove hides the key even though the file
    // defines it.
    info.Set("MediaAgent", "sAmazonArray", "Override");
    info.getString("MediaAgent", "sAmazonArray", text);
    EXPECT_EQ(text, "Override");
    info.Remove("MediaAgent", "sAmazonArray");
    EXPECT_FALSE(info.getString("MediaAgent", "sAmazonArray", text));

    unsetenv("ZRSO_SETTINGS_FILE");
    info.Reset();  // forgets the file's values with the in-process ones
    EXPECT_FALSE(info.getString("MediaAgent", "sAmazonArray", text));
    std::remove(path);
}

TEST(EvDebug, SinkReceivesFormattedLines) {
    std::vector<std::string> lines;
    // The sink receives the function name, the level and the already formatted text; it is cleared
    // afterwards so nothing keeps capturing `lines`.
    EvDebug::SetSink([&](const char* fn, int level, const std::string& text) {
        lines.push_back(std::string(fn) + "|" + std::to_string(level) + "|" + text);
    });
    EvDebug::DebugLvl("fn", 2, "value [%d] [%s]", 7, "x");
    EvDebug::SetSink(nullptr);
    EXPECT_EQ(lines, std::vector<std::string>{"fn|2|value [7] [x]"});
}
