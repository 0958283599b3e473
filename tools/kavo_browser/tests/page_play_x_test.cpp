// The demo page as a user opens it: kavo_browser, installed, shows
// /pages/demo.html served over http by the demo network (gate, seed server,
// tracker, web seed, a seeder and the service quorra, in a network namespace
// of the test's own), and the page plays the network's qvtp:// address in
// the plug-in. What the user would see is read back from the test X server
// inside the element's rectangle while it plays.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/tests/support/demo_net.h"
#include "tests/support/skip.h"
// X's headers after ours: they define None.
#include "tests/support/x_screen.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// The buffer advertisement page's background (tools/kavo_browser/pages).
constexpr uint32_t kAdColour = 0x1F6FEB;
// The demo page's background.
constexpr uint32_t kPageColour = 0x16181D;

bool near(uint32_t a, uint32_t b) { return kavo_test::rgb_near(a, b, 24); }

int bits_of(uint32_t rgb) {
    return demo_test::colour_bits(static_cast<int>(rgb >> 16), static_cast<int>((rgb >> 8) & 0xFF),
                                  static_cast<int>(rgb & 0xFF));
}

class PageOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = net_.missing(); !why.empty()) KAVO_SKIP_OR_FAIL(why);
        const char* display = std::getenv("KAVO_TEST_DISPLAY");
        if (display == nullptr || *display == '\0') KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
        display_ = display;
        for (const char* p : {"kavo_browser", "libnpmorvid.so", "libkavo_webview.so", "kavo_regsvr", "pages/demo.html"})
            if (!fs::exists(net_.install() / p)) KAVO_SKIP_OR_FAIL(std::string("the install folder has no ") + p);
        // The ActiveX element finds the control by class id in the registry
        // store (the sandbox's own).
        const auto reg = shell::run(shell::quote((net_.install() / "kavo_regsvr").string()) + " /s " +
                                    shell::quote((net_.install() / "npmorvid").string()));
        ASSERT_EQ(reg.status, 0) << reg.output;
        ASSERT_TRUE(demo_test::make_clip(clip_, net_.dir().path())) << "ffmpeg could not make the clip";
        torrent_ = net_.make_torrent(clip_.path);
        ASSERT_FALSE(torrent_.empty()) << "kavo_maketorrent could not make the torrent";
        d_ = XOpenDisplay(display_.c_str());
        ASSERT_NE(d_, nullptr);
    }
    void TearDown() override {
        if (d_ != nullptr) XCloseDisplay(d_);
    }

    // What the screen showed at one moment: the centre of the video area,
    // and two more points of it left and low.
    struct look {
        double at_s = 0;
        uint32_t centre = 0, left = 0, low = 0;
        bool ad() const { return near(centre, kAdColour) && near(left, kAdColour) && near(low, kAdColour); }
    };
    struct outcome {
        shell::result net;
        std::string host;                  // kavo_browser's output
        std::string plugin_log;            // what the plug-in logged meanwhile
        int x = -1, y = -1, w = 0, h = 0;  // the element, in the window
        uint32_t beside = 0;               // the page just right of the element
        std::vector<look> looks;
    };

    // Runs kavo_browser in the network (with `net_args`) on the demo page
    // with `query`, and looks at the element every 200 ms for `seconds`
    // once the host has placed the plug-in.
    outcome Play(const std::vector<std::string>& net_args, const std::string& query, int seconds) {
        outcome o;
        const std::string out = net_.dir() / "browser.out";
        const std::string done = net_.dir() / "done";
        fs::remove(done);
        // The plug-in starts its log afresh.
        const fs::path log_path = net_.install() / "log" / "kavo_browser-npmorvid.log";
        fs::remove(log_path);
        // The host runs until the test is done looking (at most 120 s). The
        // web engine's own allocations live until exit: no leak check there.
        const std::string cmd =
            "url=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=\"\"))' "
            "\"$KAVO_DEMO_ADDRESS\"); DISPLAY=" +
            shell::quote(display_) +
            " ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 KAVO_SOUND_SINK=wav:/dev/null KAVO_NO_DESKTOP_PLAYER=1 " +
            shell::quote((net_.install() / "kavo_browser").string()) +
            " --size 1000x700 \"http://127.0.0.1:8080/pages/demo.html?url=$url&" + query + "\" >" + shell::quote(out) +
            " 2>&1 & b=$!; i=0; while [ ! -e " + shell::quote(done) +
            " ] && [ $i -lt 1200 ] && kill -0 $b 2>/dev/null; do sleep 0.1; i=$((i+1)); done; "
            "kill $b 2>/dev/null; wait $b; echo \"host ended with status $?\"";
        std::thread net([&] { o.net = net_.run(torrent_, clip_.path, net_args, cmd); });

        // The host says where it put the plug-in (the network takes a few
        // seconds to come up).
        const auto give_up = clock_type::now() + std::chrono::seconds(90);
        while (clock_type::now() < give_up && o.x < 0) {
            const std::string text = kavo_test::read_file(out);
            if (auto at = text.find("placed 1 "); at != std::string::npos)
                std::sscanf(text.c_str() + at, "placed 1 %d %d %d %d", &o.x, &o.y, &o.w, &o.h);
            if (o.x < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::Window top = 0;
        for (int i = 0; i < 50 && o.x >= 0 && top == 0; ++i) {
            top = kavo_test::named_window(d_, DefaultRootWindow(d_), "kavo_browser");
            if (top == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (top != 0) {
            // The video area: the element less the panel at its foot.
            const int vh = o.h - 60;
            const auto start = clock_type::now();
            for (int i = 0; i < seconds * 5; ++i) {
                look l;
                l.at_s = std::chrono::duration<double>(clock_type::now() - start).count();
                l.centre = kavo_test::screen_rgb(d_, top, o.x + o.w / 2, o.y + vh / 2);
                l.left = kavo_test::screen_rgb(d_, top, o.x + 12, o.y + vh / 2);
                l.low = kavo_test::screen_rgb(d_, top, o.x + o.w / 4, o.y + vh - 12);
                o.looks.push_back(l);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            o.beside = kavo_test::screen_rgb(d_, top, o.x + o.w + 20, o.y + o.h / 2);
        }
        kavo_test::write_file(done, "");
        net.join();
        o.host = kavo_test::read_file(out);
        o.plugin_log = kavo_test::read_file(log_path);
        return o;
    }

    // The host lived until the test ended it.
    static bool EndedByTest(const outcome& o) {
        return o.net.output.find("host ended with status 143") != std::string::npos ||
               o.net.output.find("host ended with status 0") != std::string::npos;
    }

    static std::string Describe(const outcome& o) {
        std::string s = "host:\n" + o.host + "network:\n" + o.net.output + "plug-in log:\n" + o.plugin_log + "looks:\n";
        char line[96];
        for (const auto& l : o.looks) {
            std::snprintf(line, sizeof line, "%.1f s %06X %06X %06X\n", l.at_s, l.centre, l.left, l.low);
            s += line;
        }
        return s;
    }

    demo_test::network net_;
    demo_test::clip clip_;
    std::string torrent_;
    std::string display_;
    Display* d_ = nullptr;
};

// The plug-in of an <embed> plays the address the page gives it: the
// clip's colours change inside the element's rectangle, and the page
// beside it stays the page.
TEST_F(PageOnDisplay, DemoPagePlaysTheAddressInsideTheElement) {
    const outcome o = Play({"--seeders", "1"}, "", 12);
    ASSERT_EQ(o.net.status, 0) << Describe(o);
    EXPECT_TRUE(EndedByTest(o)) << Describe(o);
    ASSERT_GE(o.x, 0) << "the host placed no plug-in\n" << Describe(o);
    EXPECT_EQ(o.w, 800) << Describe(o);
    EXPECT_EQ(o.h, 450) << Describe(o);
    ASSERT_FALSE(o.looks.empty()) << "no kavo_browser window on the display\n" << Describe(o);
    std::set<int> colours;
    int clean = 0;
    for (const auto& l : o.looks) {
        const int bits = bits_of(l.centre);
        if (bits < 0) continue;
        ++clean;
        colours.insert(bits);
    }
    EXPECT_GE(clean, static_cast<int>(o.looks.size()) / 2) << Describe(o);
    // Black and at least three colours of the clip: it plays, not a still.
    EXPECT_GE(colours.size(), 4u) << "the picture does not change in the element\n" << Describe(o);
    EXPECT_TRUE(near(o.beside, kPageColour)) << "the page right of the element is not the page\n" << Describe(o);
    EXPECT_NE(o.plugin_log.find("Play_Open ok"), std::string::npos) << Describe(o);
}

// The ActiveX <object> with OpenURLEx: the buffer advertisement, the
// page's own http address, covers the video while the countdown runs
// 05 .. 00 (the page's 5 seconds: the service's description gives 0), then
// gives way to the film.
TEST_F(PageOnDisplay, BufferAdvertisementOverHttpCountsDownThenTheFilmPlays) {
    const outcome o = Play({"--seeders", "1", "--ads", "page"}, "ad=1&object=1", 18);
    ASSERT_EQ(o.net.status, 0) << Describe(o);
    EXPECT_TRUE(EndedByTest(o)) << Describe(o);
    ASSERT_GE(o.x, 0) << "the host placed no plug-in\n" << Describe(o);
    ASSERT_FALSE(o.looks.empty()) << "no kavo_browser window on the display\n" << Describe(o);

    // The advertisement was over the video, then the film was.
    size_t last_ad = o.looks.size();
    int ads = 0;
    for (size_t i = 0; i < o.looks.size(); ++i) {
        if (!o.looks[i].ad()) continue;
        ++ads;
        last_ad = i;
    }
    ASSERT_GT(ads, 0) << "the advertisement never covered the video\n" << Describe(o);
    // About five seconds of it (the first look may come after its start).
    EXPECT_GE(ads, 2 * 5) << Describe(o);
    EXPECT_LE(ads, 5 * 7) << Describe(o);
    std::set<int> after;
    for (size_t i = last_ad + 1; i < o.looks.size(); ++i) {
        EXPECT_FALSE(o.looks[i].ad()) << "the advertisement came back at look " << i << "\n" << Describe(o);
        const int bits = bits_of(o.looks[i].centre);
        if (bits > 0) after.insert(bits);
    }
    EXPECT_GE(after.size(), 3u) << "the film did not play after the advertisement\n" << Describe(o);

    // The figures it showed, in order, then the close.
    std::vector<std::string> counts;
    for (size_t at = 0; (at = o.plugin_log.find("ad countdown ", at)) != std::string::npos; at += 13)
        counts.push_back(o.plugin_log.substr(at + 13, 2));
    EXPECT_EQ(counts, (std::vector<std::string>{"05", "04", "03", "02", "01", "00"})) << Describe(o);
    const size_t closed = o.plugin_log.find("ad closed");
    ASSERT_NE(closed, std::string::npos) << Describe(o);
    EXPECT_GT(closed, o.plugin_log.rfind("ad countdown 00")) << Describe(o);
}

}  // namespace
