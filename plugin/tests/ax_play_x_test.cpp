// The player control plays a "qvtp://" address end to end: a page's host
// creates it by class id and gives it the address before its first
// sizing; at the first sizing it opens it and the clip's pictures appear
// in the control's own window on the display. The local demo network
// (service, seeders, tracker) runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "service/tests/support/demo_net.h"
#include "support/ax_support.h"
#include "tests/support/skip.h"

namespace {

TEST(PlayerControlOnDisplay, AnAddressGivenBeforeTheFirstSizingPlaysInTheControl) {
    demo_test::network net;
    if (auto why = net.missing(); !why.empty()) KAVO_SKIP_OR_FAIL(why);
    const char* display = std::getenv("KAVO_TEST_DISPLAY");
    if (display == nullptr || *display == 0) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
    demo_test::clip clip;
    ASSERT_TRUE(demo_test::make_clip(clip, net.dir().path())) << "ffmpeg could not make the clip";
    const std::string torrent = net.make_torrent(clip.path);
    ASSERT_FALSE(torrent.empty());
    // The control's library registered in the network's registry store.
    ASSERT_EQ(ax_test::call_registration(ax_test::make_plugin_folder(net.dir())), S_OK);
    // On failure, what the control and the media client logged.
    auto logs = [&] {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(net.dir() / "inst/log"))
            all += "--- " + e.path().filename().string() + "\n" + kavo_test::read_file(e.path());
        return all;
    };

    const std::string host = shell::quote(KAVO_AX_PLAY_HOST);
    const std::string d = shell::quote(display);
    const auto r = net.run(torrent, clip.path, {"--seeders", "2"},
                           "DISPLAY=" + d + " " + host + " " + d + " \"$KAVO_DEMO_ADDRESS\" 12");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("isinit_before 0\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("isinit_after 1\n"), std::string::npos) << r.output;

    // Ticks: playing, and the picture's centre showing the clip's colours.
    std::istringstream in(r.output);
    std::set<int> colours;
    int playing_ticks = 0;
    for (std::string line; std::getline(in, line);) {
        long long ms = 0;
        int playing = 0, buffing = 0, cr = 0, cg = 0, cb = 0;
        if (std::sscanf(line.c_str(), "tick %lld playing %d buffing %d centre %d %d %d", &ms, &playing, &buffing, &cr,
                        &cg, &cb) != 6)
            continue;
        playing_ticks += playing;
        const int bits = demo_test::colour_bits(cr, cg, cb);
        if (bits > 0) colours.insert(bits);  // 0 (black) is also the control's background
    }
    EXPECT_GE(playing_ticks, 10) << r.output << logs();
    EXPECT_GE(colours.size(), 3u) << "the clip's colours were not seen in the control\n" << r.output << logs();
}

}  // namespace
