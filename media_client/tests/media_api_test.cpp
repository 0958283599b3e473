// The media_* interface as the plug-in uses it, over the recording decoder
// and a scripted play server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "media_client/net_player.h"
#include "media_client/palvane.h"
#include "support/fake_orrisk.h"
#include "support/fake_play_server.h"
#include "support/test_env.h"
#include "tests/support/wait.h"

using namespace kavo::media;
using namespace std::chrono_literals;

namespace {

TEST(MediaApiTest, WithoutAPlayerEveryExportAnswersItsDefault) {
    fake_orrisk::reset();
    int32_t a = 5, b = 6;
    char narrow[8] = "keep";
    wchar_t wide[4] = {L'k', L'e', L'e', 0};
    struct row {
        const char* name;
        double got;
        double want;
    };
    const row rows[] = {
        {"deinit", double(media_deinit()), 0},
        {"open", double(media_open(L"a", nullptr, 0, 0, 0, 0)), -1},
        {"close", double(media_close()), -1},
        {"res_style", double(media_res_style()), -1},
        {"get_time", double(media_get_time(&a, &b)), -1},
        {"get_track", double(media_get_track(0, 0)), -1},
        {"set_track", double(media_set_track(0, 0)), -1},
        {"set_sound_track", double(media_set_sound_track(1)), -1},
        {"set_title_file", double(media_set_title_file(0)), -1},
        {"seek", double(media_seek(3)), -1},
        {"step", double(media_step(5, 1)), -1},
        {"pause", double(media_pause(1)), -1},
        {"is_pause", double(media_is_pause()), 0},
        {"mute", double(media_mute(1)), -1},
        {"is_mute", double(media_is_mute()), 0},
        {"volume", double(media_volume(50)), -1},
        {"is_init", double(media_is_init()), 0},
        {"size", double(media_size()), 0},
        {"download_size", double(media_download_size()), 0},
        {"download_rate", media_download_rate(), 0},
        {"get_name", double(media_get_name(wide, 4)), 0},
        {"get_url", double(media_get_url(wide, 4)), 0},
        {"get_buffer_info", double(media_get_buffer_info(&a, &b)), 0},
        {"set_rect_cb", double(media_set_rect_cb(nullptr)), -1},
        {"path", double(media_path(L"/tmp")), -1},
        {"get_task_info", double(media_get_task_info(narrow, 8)), 0},
        {"get_local_error_code", double(media_get_local_error_code()), 0},
        {"is_playing", double(media_is_playing()), 0},
        {"get_play_state", double(media_get_play_state()), 0},
        {"get_ad_info", double(media_get_ad_info(narrow, 8)), 0},
        {"get_gonggao", double(media_get_gonggao(narrow, nullptr, nullptr, nullptr)), 0},
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
    media_close_buffer_info();
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 6);
    EXPECT_STREQ(narrow, "keep");
    EXPECT_EQ(std::wstring(wide), L"kee");
    EXPECT_TRUE(fake_orrisk::calls().empty());
}

TEST(MediaApiTest, APlayerFromInitToDeinit) {
    fake_orrisk::reset();
    kavo_test::sandbox dir;
    test_env::host host;
    fake_server::server server([](const fake_server::request& r) {
        PLAY_HEAD h;
        if (r.head.fun == static_cast<int32_t>(play_cmd::play)) h.value = 0;
        if (r.head.fun == static_cast<int32_t>(play_cmd::get_play_state)) h.value = 3;
        if (r.head.fun == static_cast<int32_t>(play_cmd::size)) h.pos = 2048;
        return fake_server::answer(h);
    });
    player_options& options = default_player_options();
    const player_options saved = options;
    options.conn = test_env::config_for(server.port(), dir);
    options.host = &host;
    options.settle = 0ms;
    options.poll = 50ms;

    EXPECT_EQ(media_init(), 0);
    EXPECT_EQ(media_init(), 0);  // keeps the first player
    EXPECT_EQ(fake_orrisk::names(), (std::vector<std::string>{"create", "cb"}));
    EXPECT_EQ(media_res_style(), -1);

    EXPECT_EQ(media_open(L"/videos/clip.mp4", nullptr, 0, 0, 0, 0), 0);
    EXPECT_EQ(media_res_style(), 0);
    EXPECT_EQ(media_is_playing(), 1);
    EXPECT_EQ(media_get_play_state(), 3);
    EXPECT_EQ(media_size(), 2048);
    EXPECT_TRUE(fake_orrisk::wait_for("open", 1, 5s));

    int32_t pos = 0, dur = 0;
    EXPECT_EQ(media_get_time(&pos, &dur), 0);
    EXPECT_EQ(pos, 12);
    EXPECT_EQ(dur, 34);
    struct row {
        int32_t decoder;
        int32_t get_time;
        int32_t pause;
    };
    for (row r : {row{5, 0, 5}, row{0, 0, 0}, row{-2, -1, -2}}) {
        fake_orrisk::set_result(r.decoder);
        EXPECT_EQ(media_get_time(&pos, &dur), r.get_time);
        EXPECT_EQ(media_volume(10), r.get_time);
        EXPECT_EQ(media_pause(1), r.pause);
        EXPECT_EQ(media_is_mute(), r.pause);
    }
    fake_orrisk::set_result(0);

    wchar_t name[6] = {L'a', L'b', L'c', L'd', L'e', L'f'};
    EXPECT_EQ(media_get_name(name, 6), 0);
    for (wchar_t c : name) EXPECT_EQ(c, 0);

    EXPECT_EQ(media_close(), 0);
    EXPECT_EQ(media_is_playing(), 0);
    EXPECT_EQ(media_deinit(), 0);
    EXPECT_EQ(fake_orrisk::names().back(), "free");
    EXPECT_EQ(media_res_style(), -1);
    options = saved;
}

// The real machine (real sleeps between tries, no service to start, no
// desktop player) and a port nobody serves: the player as the exports
// build it, restored afterwards.
class NoServiceYet : public ::testing::Test {
protected:
    void SetUp() override {
        fake_orrisk::reset();
        ::setenv("KAVO_NO_DESKTOP_PLAYER", "1", 1);
        {
            fake_server::server gone([](const fake_server::request&) { return fake_server::silence(); });
            port = gone.port();
        }
        player_options& options = default_player_options();
        saved = options;
        options.conn = test_env::config_for(port, dir);
        options.conn.connect_delay = 500ms;
        options.host = &service_host::System();
        options.settle = saved.settle;
        options.caller_bound = saved.caller_bound;
    }
    void TearDown() override {
        media_deinit();
        default_player_options() = saved;
        ::unsetenv("KAVO_NO_DESKTOP_PLAYER");
    }
    int count(const std::string& line) {
        const auto lines = test_env::log_lines(dir);
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }

    kavo_test::sandbox dir;
    uint16_t port = 0;
    player_options saved;
};

// A plug-in's user-interface thread calls the exports: with no service to
// reach, none of them may wait for the connect tries (20 here, 500 ms
// apart), which go on on the player thread until media_deinit ends them.
TEST_F(NoServiceYet, TheExportsReturnWhileTheConnectTriesGoOn) {
    default_player_options().conn.connect_tries = 20;
    ASSERT_EQ(media_init(), 0);
    // The thread's first connect (all its tries) has not ended yet.
    EXPECT_EQ(count("connect ok<<<<<"), 0);
    EXPECT_EQ(media_path(L"/cache"), -1);
    EXPECT_EQ(media_open(L"clip.mp4", nullptr, 0, 0, 0, 0), 0);
    EXPECT_FALSE(media_is_init());
    EXPECT_EQ(media_is_playing(), 1);
    // The play request waits for the connection instead of failing at
    // once: no "service down" yet.
    EXPECT_EQ(media_get_local_error_code(), 0);
    EXPECT_EQ(media_res_style(), -1);
    EXPECT_EQ(count("connect ok<<<<<"), 0);
    EXPECT_LT(count("begin connecte services....<<"), 20);
    EXPECT_EQ(media_deinit(), 0);
    // Deinit cut the tries short: the thread's first connect never made
    // its 20 tries, and the decoder never opened for a play that did not start.
    EXPECT_LT(count("begin connecte services....<<"), 22);
    EXPECT_EQ(count("open url, connect error<<"), 0);
    EXPECT_EQ(count("end net_player::OnThreadProc...."), 1);
    EXPECT_EQ(fake_orrisk::wait_for("open", 1, 0ms), false);
}

// The service answers only after the open and the cache folder were
// given: both reach it, in that order, once the thread has connected.
TEST_F(NoServiceYet, AnOpenAndACacheFolderGivenMeanwhileReachTheServiceOnceItAnswers) {
    default_player_options().conn.connect_delay = 20ms;
    default_player_options().conn.connect_tries = 1500;  // 30 s
    ASSERT_EQ(media_init(), 0);
    EXPECT_EQ(media_path(L"/cache"), -1);
    EXPECT_EQ(media_open(L"clip.mp4", nullptr, 0, 0, 0, 0), 0);
    EXPECT_EQ(media_res_style(), -1);
    fake_server::server server(
        [](const fake_server::request& r) {
            PLAY_HEAD h;
            if (r.head.fun == static_cast<int32_t>(play_cmd::play)) h.value = 2;
            return fake_server::answer(h);
        },
        port);
    ASSERT_TRUE(fake_orrisk::wait_for("open", 1, 30s));
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].head.fun, static_cast<int32_t>(play_cmd::set_cache_path));
    EXPECT_EQ(reqs[0].payload, std::string("/cache") + '\0');
    EXPECT_EQ(reqs[1].head.fun, static_cast<int32_t>(play_cmd::play));
    EXPECT_EQ(reqs[1].head.Id(), resource_id_of(L"clip.mp4"));
    EXPECT_EQ(media_res_style(), 2);
    EXPECT_EQ(media_get_local_error_code(), 0);
}

}  // namespace
