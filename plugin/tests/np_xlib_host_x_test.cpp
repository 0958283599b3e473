// The plug-in in a browser that knows nothing of our window layer:
// np_xlib_host (plain C, its own Xlib window, the public NPAPI tables)
// loads the library, gives it its window and drives page script. The
// player must come up in that window, answer script, follow the window's
// resizes with the video above and the panel along the bottom, come back
// into it from full screen, and draw a playing address's picture there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/text.h"
#include "np_host_fixture.h"
#include "service/tests/support/demo_net.h"
#include "tests/support/skip.h"

namespace {

namespace fs = std::filesystem;

struct child_window {
    int x, y, w, h;
};

// The shown children listed after each "windows of WxH" line.
struct layout {
    int width = 0, height = 0;
    std::vector<child_window> shown;
};

std::vector<layout> Layouts(const std::string& out) {
    std::vector<layout> all;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        layout l;
        child_window c{};
        char state[16] = {};
        if (std::sscanf(line.c_str(), "windows of %dx%d", &l.width, &l.height) == 2) {
            all.push_back(l);
        } else if (!all.empty() &&
                   std::sscanf(line.c_str(), "window %d %d %d %d %15s", &c.x, &c.y, &c.w, &c.h, state) == 5 &&
                   std::string(state) == "shown") {
            all.back().shown.push_back(c);
        }
    }
    return all;
}

// The video fills the host above the panel, the panel lies along its
// bottom, and nothing shown leaves the host's rectangle.
void ExpectPlayerFits(const layout& l, const std::string& out) {
    SCOPED_TRACE(::testing::Message() << "host " << l.width << "x" << l.height << "\n" << out);
    int video = 0, panel = 0;
    for (const auto& c : l.shown) {
        EXPECT_GE(c.x, 0);
        EXPECT_GE(c.y, 0);
        EXPECT_LE(c.x + c.w, l.width);
        EXPECT_LE(c.y + c.h, l.height);
        if (c.x == 0 && c.y == 0 && c.w == l.width && c.h < l.height) video = c.h;
        if (c.x == 0 && c.y > 0 && c.w == l.width && c.y + c.h == l.height) panel = c.h;
    }
    EXPECT_GT(panel, 0) << "no panel along the bottom";
    EXPECT_EQ(video + panel, l.height) << "no video above the panel";
}

std::string Quoted(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += " " + shell::quote(a);
    return s;
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::string Display() {
    const char* d = std::getenv("KAVO_TEST_DISPLAY");
    return d != nullptr ? d : "";
}

TEST(NpXlibHost, PlayerComesUpAnswersScriptAndFollowsTheHostWindow) {
    if (Display().empty()) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
    kavo_test::sandbox box("np_xlib_host");
    const std::string a = "s:" + np_test::kAddress;
    const std::string cmd = "DISPLAY=" + shell::quote(Display()) +
                            " KAVO_PLAY_PORT=" + std::to_string(np_test::PlayServer().port()) + " " +
                            shell::quote(NP_XLIB_HOST_PATH) + " " + shell::quote(NPMORVID_SO_PATH) + " 640x400" +
                            Quoted(Words("has OpenURL has Add has SetMode call IsInit call GetVersion call IsInstalled "
                                         "get Version set Name s:abc get Name")) +
                            Quoted({"call", "OpenURLEx", a, "s:", "s:", "i:0", "i:0", "call", "AddUrl", a}) +
                            Quoted(Words("call GetListCount call ClearList call GetListCount windows "
                                         "resize 400 300 windows resize 900 500 windows resize 5 500 resize 900 500 "
                                         "call FullScreen call IsFullScreen call FullScreen call IsFullScreen windows "
                                         "destroy call IsInit")) +
                            " 2>&1";
    const auto r = shell::run(cmd);
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* want : {
             "NP_Initialize -> 0\nNPP_New -> 0\nNPP_SetWindow -> 0\nscript object given\n",
             "has OpenURL -> 1\nhas Add -> 1\nhas SetMode -> 0\n",
             "IsInit -> 1\nGetVersion -> 20141015\nIsInstalled -> 1\n",
             "get Version -> \"Version 1.0\"\nset Name -> 1\nget Name -> \"abc\"\n",
             "OpenURLEx -> error\nAddUrl -> void\nGetListCount -> 1\nClearList -> void\nGetListCount -> 0\n",
             "FullScreen -> void\nIsFullScreen -> 1\nFullScreen -> void\nIsFullScreen -> 0\n",
             "NPP_Destroy -> 0\nIsInit -> error\n",
         })
        EXPECT_NE(r.output.find(want), std::string::npos) << "missing:\n" << want << "\nin:\n" << r.output;

    // First size, two resizes, and back from full screen (a host 5 px wide
    // in between is left alone).
    const auto layouts = Layouts(r.output);
    ASSERT_EQ(layouts.size(), 4u) << r.output;
    const int sizes[][2] = {{640, 400}, {400, 300}, {900, 500}, {900, 500}};
    for (size_t i = 0; i < layouts.size(); ++i) {
        EXPECT_EQ(layouts[i].width, sizes[i][0]);
        EXPECT_EQ(layouts[i].height, sizes[i][1]);
        ExpectPlayerFits(layouts[i], r.output);
    }
}

// A demo-network address played through the same host: the picture comes
// into the window and, after the host grows, into the part it grew by.
// These load the install's plug-in, which the sanitizer build made with the
// address sanitizer; a host built with the thread sanitizer cannot load it,
// so the thread-sanitizer build leaves them out (its run of the tests above
// loads the plug-in of its own build).
#if !defined(__SANITIZE_THREAD__)
class NpXlibHostPlaying : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = net_.missing(); !why.empty()) KAVO_SKIP_OR_FAIL(why);
        if (Display().empty()) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
        if (!fs::exists(net_.install() / "libnpmorvid.so")) KAVO_SKIP_OR_FAIL("the install folder has no plug-in");
        ASSERT_TRUE(demo_test::make_clip(clip_, net_.dir().path())) << "ffmpeg could not make the clip";
        torrent_ = net_.make_torrent(clip_.path);
        ASSERT_FALSE(torrent_.empty()) << "kavo_maketorrent could not make the torrent";
    }
    // The host, 640x400, opening the demo address and then taking `steps`.
    auto Play(const std::vector<std::string>& steps) {
        const std::string cmd = "DISPLAY=" + shell::quote(Display()) + " KAVO_SOUND_SINK=wav:/dev/null " +
                                shell::quote(NP_XLIB_HOST_PATH) + " " +
                                shell::quote((net_.install() / "libnpmorvid.so").string()) +
                                " 640x400 call OpenURL \"s:$KAVO_DEMO_ADDRESS\"" + Quoted(steps);
        return net_.run(torrent_, clip_.path, {"--seeders", "1"}, cmd);
    }

    demo_test::network net_;
    demo_test::clip clip_;
    std::string torrent_;
};

// The clean colours read at X,Y ("pixel X Y -> R G B" lines), and how many
// reads there were.
std::set<int> Colours(const std::string& out, int x, int y, int* reads) {
    std::set<int> colours;
    *reads = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        int px = 0, py = 0, red = 0, green = 0, blue = 0;
        if (std::sscanf(line.c_str(), "pixel %d %d -> %d %d %d", &px, &py, &red, &green, &blue) != 5 || px != x ||
            py != y)
            continue;
        ++*reads;
        if (const int bits = demo_test::colour_bits(red, green, blue); bits >= 0) colours.insert(bits);
    }
    return colours;
}

TEST_F(NpXlibHostPlaying, PictureFillsTheWindowBeforeAndAfterItGrows) {
    std::vector<std::string> steps = {"picture", "320", "160", "60"};
    for (int i = 0; i < 8; ++i) steps.insert(steps.end(), {"pixel", "320", "160", "wait", "0.5"});
    steps.insert(steps.end(), {"call", "IsPlaying", "resize", "900", "500", "windows", "picture", "700", "420", "20"});
    for (int i = 0; i < 8; ++i) steps.insert(steps.end(), {"pixel", "700", "420", "wait", "0.5"});
    const auto r = Play(steps);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("OpenURL -> void\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("IsPlaying -> 1\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("picture missing"), std::string::npos) << r.output;
    const auto layouts = Layouts(r.output);
    ASSERT_EQ(layouts.size(), 1u) << r.output;
    ExpectPlayerFits(layouts[0], r.output);
    // The clip's colours, changing, at the first centre and in the part of
    // the window that only the grown video covers (the 4:3 picture, centred
    // in the 900x452 video, spans x 149 to 751; the first video and panel
    // ended at 640x400).
    for (const auto& at : {std::pair{320, 160}, std::pair{700, 420}}) {
        int reads = 0;
        const auto colours = Colours(r.output, at.first, at.second, &reads);
        EXPECT_EQ(reads, 8) << r.output;
        EXPECT_GE(colours.size(), 2u) << "no changing picture at " << at.first << "," << at.second << "\n" << r.output;
    }
}

struct rgb {
    int r = -1, g = -1, b = -1;
};

// The colour of the first "pixel X Y -> R G B" line for X,Y.
rgb Pixel(const std::string& out, int x, int y) {
    rgb p;
    const std::string head = "pixel " + std::to_string(x) + " " + std::to_string(y) + " -> ";
    if (const size_t at = out.find(head); at != std::string::npos)
        std::sscanf(out.c_str() + at + head.size(), "%d %d %d", &p.r, &p.g, &p.b);
    return p;
}

// The colours of the first "row Y -> ..." line with that Y after `from`.
std::vector<rgb> Row(const std::string& out, int y, size_t* from) {
    const std::string head = "row " + std::to_string(y) + " ->";
    std::vector<rgb> row;
    const size_t at = out.find(head, *from);
    if (at == std::string::npos) return row;
    std::istringstream in(out.substr(at + head.size(), out.find('\n', at) - at - head.size()));
    for (std::string hex; in >> hex;) {
        const unsigned long p = std::strtoul(hex.c_str(), nullptr, 16);
        row.push_back(
            rgb{static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)});
    }
    *from = at + head.size();
    return row;
}

bool Near(const rgb& p, int r, int g, int b) {
    return std::abs(p.r - r) <= 24 && std::abs(p.g - g) <= 24 && std::abs(p.b - b) <= 24;
}

// A browser whose main loop is its own runs no message loop of the window
// layer: the plug-in's windows are driven from the browser's timers. The
// panel (its dark face, the play slider across its top) and the black bars
// beside the 4:3 picture are drawn, the panel's poll moves the slider on
// while the clip plays, and no timer of the instance outlives it.
TEST_F(NpXlibHostPlaying, PanelAndBarsAreDrawnAndThePanelTimersRunFromTheHostLoop) {
    // 640x400: video 640x352 with the picture at x 85 to 554, the panel
    // below it; its slider fills rows 352 to 359.
    // The slider's row is read once a second for a while: the played part
    // must grow in that time, however long the clip takes to come.
    constexpr int kRowReads = 8;
    std::vector<std::string> steps = {"picture", "320", "160", "60",    "wait", "1",
                                      "pixel",   "4",   "396", "pixel", "20",   "160"};
    for (int i = 0; i < kRowReads; ++i) steps.insert(steps.end(), {"row", "356", "0", "639", "wait", "1"});
    steps.insert(steps.end(), {"timers", "destroy", "timers", "wait", "0.5"});
    const auto r = Play(steps);
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(r.output.find("picture missing"), std::string::npos) << r.output;

    const rgb face = Pixel(r.output, 4, 396), bar = Pixel(r.output, 20, 160);
    EXPECT_TRUE(Near(face, 0x16, 0x18, 0x1D)) << "no panel face\n" << r.output;
    EXPECT_TRUE(bar.r >= 0 && bar.r + bar.g + bar.b <= 30) << "no black bar beside the picture\n" << r.output;

    // The slider: its track and the played part (blue), which grows.
    size_t from = 0;
    std::vector<int> played;
    for (int i = 0; i < kRowReads; ++i) {
        const auto row = Row(r.output, 356, &from);
        ASSERT_EQ(row.size(), 640u) << r.output;
        int track = 0, blue = 0;
        for (const auto& p : row) {
            blue += Near(p, 0x3A, 0x9B, 0xFF);
            track += Near(p, 0x33, 0x38, 0x45) || Near(p, 0x3A, 0x9B, 0xFF) || Near(p, 0xFF, 0xFF, 0xFF);
        }
        EXPECT_GE(track, 600) << "no play slider across the panel\n" << r.output;
        played.push_back(blue);
    }
    EXPECT_GT(*std::max_element(played.begin(), played.end()), played[0]) << "the play slider did not move on\n"
                                                                          << r.output;

    // The instance's timer goes with it.
    EXPECT_NE(r.output.find("timers 1\nNPP_Destroy -> 0\ntimers 0\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("timer after destroy"), std::string::npos) << r.output;
}

// The peak of the 16-bit samples of a WAV file (its "data" chunk to the
// end), or -1 without one.
int WavPeak(const std::string& path) {
    const std::string bytes = kavo_test::read_file(path);
    const size_t data = bytes.find("data");
    if (data == std::string::npos || bytes.size() < data + 8) return -1;
    int peak = 0;
    for (size_t at = data + 8; at + 1 < bytes.size(); at += 2) {
        const auto sample =
            static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    return peak;
}

// The volume the user saved plays from the first sample of an item, and
// of the next one: at vol=20 the sound the player writes peaks at a fifth
// of what it does at vol=100 (the clip's tone is steady). The sink
// starts a new file with each item, so the second run's file holds the
// second item only.
TEST_F(NpXlibHostPlaying, TheSavedVolumeHoldsFromTheFirstSampleOfEveryItem) {
    const fs::path ini = net_.install() / "config" / "system.ini";
    const bool had = fs::exists(ini);
    const std::string was = had ? kavo_test::read_file(ini.string()) : std::string();
    struct restore {
        const fs::path& ini;
        bool had;
        const std::string& was;
        ~restore() {
            if (had)
                kavo_test::write_file(ini.string(), was);
            else
                fs::remove(ini);
        }
    } restore_ini{ini, had, was};
    // `steps` as shell text, after the first OpenURL.
    const auto peak_at = [&](int volume, const std::string& steps) {
        // The settings as the player keeps them (the rest as it was is back after the test).
        fs::create_directories(ini.parent_path());
        kavo_test::write_file(ini.string(), "[system]\r\nvol=" + std::to_string(volume) + "\r\nmute=0\r\n");
        const std::string wav = net_.dir() / ("sound" + std::to_string(volume) + ".wav");
        const std::string cmd = "DISPLAY=" + shell::quote(Display()) + " KAVO_SOUND_SINK=wav:" + shell::quote(wav) +
                                " " + shell::quote(NP_XLIB_HOST_PATH) + " " +
                                shell::quote((net_.install() / "libnpmorvid.so").string()) +
                                " 640x400 call OpenURL \"s:$KAVO_DEMO_ADDRESS\"" + steps;
        const auto r = net_.run(torrent_, clip_.path, {"--seeders", "1"}, cmd);
        EXPECT_EQ(r.status, 0) << r.output;
        return WavPeak(wav);
    };
    const std::string first = " picture 320 160 60 wait 3";
    const std::string second = first + " call Stop call OpenURL \"s:$KAVO_DEMO_ADDRESS\"" + first;
    const int full = peak_at(100, first);
    ASSERT_GT(full, 1000) << "no sound at full level";
    for (const auto& steps : {first, second}) {
        const int low = peak_at(20, steps);
        EXPECT_GT(low, full * 15 / 100) << "peak " << low << " against " << full;
        EXPECT_LT(low, full * 25 / 100) << "peak " << low << " against " << full;
    }
}

#endif  // !__SANITIZE_THREAD__

}  // namespace
