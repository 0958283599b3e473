// The plug-in as a user sees it in a page: kavo_nphost loads the installed
// libnpmorvid.so into a window on the test X server, and page script opens
// a qvtp:// address of the demo network (gate, seed server, tracker,
// seeders and the service, in a network namespace of the test's own). The
// picture is read back from the window: the clip's colours change there
// as it plays.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "service/tests/support/demo_net.h"
#include "tests/support/skip.h"

namespace {

namespace fs = std::filesystem;

class NpHostOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = net_.missing(); !why.empty()) KAVO_SKIP_OR_FAIL(why);
        const char* display = std::getenv("KAVO_TEST_DISPLAY");
        if (display == nullptr || *display == '\0') KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
        display_ = display;
        for (const char* p : {"kavo_nphost", "libnpmorvid.so"})
            if (!fs::exists(net_.install() / p)) KAVO_SKIP_OR_FAIL(std::string("the install folder has no ") + p);
        ASSERT_TRUE(demo_test::make_clip(clip_, net_.dir().path())) << "ffmpeg could not make the clip";
        torrent_ = net_.make_torrent(clip_.path);
        ASSERT_FALSE(torrent_.empty()) << "kavo_maketorrent could not make the torrent";
    }

    // kavo_nphost in the network: page script opens the network's address,
    // then `lines`.
    shell::result Host(const std::vector<std::string>& lines) {
        std::string cmd = "DISPLAY=" + shell::quote(display_) + " KAVO_SOUND_SINK=wav:/dev/null " +
                          shell::quote((net_.install() / "kavo_nphost").string()) +
                          " --size 640x400 \"OpenURL \\\"$KAVO_DEMO_ADDRESS\\\"\"";
        for (const auto& l : lines) cmd += " " + shell::quote(l);
        return net_.run(torrent_, clip_.path, {"--seeders", "1"}, cmd);
    }

    demo_test::network net_;
    demo_test::clip clip_;
    std::string torrent_;
    std::string display_;
};

TEST_F(NpHostOnDisplay, PageScriptPlaysAnAddressIntoThePluginWindow) {
    std::vector<std::string> lines = {":picture 60", "IsPlaying", ":windows"};
    // The centre of the video area (the panel takes the bottom), twice a
    // second for most of the clip.
    for (int i = 0; i < 20; ++i) {
        lines.push_back(":pixel 320 160");
        lines.push_back(":wait 0.5");
    }
    lines.insert(lines.end(), {"IsPlaying", ":destroy", "IsPlaying"});
    const auto r = Host(lines);
    ASSERT_EQ(r.status, 0) << r.output;

    EXPECT_NE(r.output.find("OpenURL \"qvtp://"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\" -> void\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("picture after "), std::string::npos) << r.output;
    // Playing while the pictures came, and the page's object answers false
    // once the instance is gone.
    const auto first = r.output.find("IsPlaying -> ");
    ASSERT_NE(first, std::string::npos) << r.output;
    EXPECT_EQ(r.output.compare(first, 14, "IsPlaying -> 1"), 0) << r.output;
    EXPECT_NE(r.output.find("NPP_Destroy -> 0\nIsPlaying -> error"), std::string::npos) << r.output;
    // The player's windows are in the page's window: the video above the panel.
    EXPECT_NE(r.output.find("window UIVideoWnd 0 0 640 "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("window UIControlWnd 0 "), std::string::npos) << r.output;

    // Read back from the display: clean colours of the clip, changing.
    std::set<int> colours;
    int clean = 0, reads = 0;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        int x = 0, y = 0, red = 0, green = 0, blue = 0;
        if (std::sscanf(line.c_str(), "pixel %d %d -> %d %d %d", &x, &y, &red, &green, &blue) != 5) continue;
        ++reads;
        const int bits = demo_test::colour_bits(red, green, blue);
        if (bits < 0) continue;
        ++clean;
        colours.insert(bits);
    }
    EXPECT_EQ(reads, 20) << r.output;
    EXPECT_GE(clean, reads / 2) << r.output;
    EXPECT_GE(colours.size(), 3u) << "the picture does not change in the window\n" << r.output;
}

}  // namespace
