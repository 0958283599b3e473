// The play session's rules against a recording host: what plays after an
// item ends, which text the time label shows, the queue and history, the
// advertisement countdown, the idle rule of full screen, hot keys and the
// settings. No window, no display, no media client.
#include "plugin/play_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

const std::wstring kHash = L"0123456789abcdef0123456789abcdef01234567";
std::wstring addr(const wchar_t* name) { return L"qvtp://7|" + kHash + L"|" + name; }
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Answers as a scripted media client and records every call as a line.
class recorder final : public play_session::host {
public:
    // The media client.
    bool ready = false, playing = false, time_ok = true, buffering = false, has_client = true;
    int32_t paused = 0, muted = 0, current = 0, total = 0, error = 0, state = 0;
    // The service's advertisement description.
    std::wstring ad_buffer, ad_pause;
    int32_t ad_seconds = 0;
    // Windows, settings and time.
    bool has_video = true, over_panel = false, ad_shows = true;
    int32_t volume = 50, mute_setting = 0;
    uint64_t now = 0;
    play_session::point cursor{};
    std::vector<std::string> calls;
    // The armed timers as the host's window would run them: id -> period
    // and when it next fires, on `now`.
    struct timer {
        uint64_t period, due;
    };
    std::map<uint32_t, timer> timers;

    bool saw(const std::string& line) const { return std::count(calls.begin(), calls.end(), line) > 0; }
    std::vector<std::string> opened() const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind("open ", 0) == 0) out.push_back(c.substr(5));
        return out;
    }

    void media_open(const std::wstring& url, int32_t start_paused, int32_t, int32_t mute) override {
        calls.push_back("open " + narrow(url));
        calls.push_back("item paused=" + std::to_string(start_paused) + " mute=" + std::to_string(mute));
        playing = ready = true;
        arm_poll(true);  // as the play object does
    }
    void media_close() override {
        calls.push_back("close");
        playing = ready = false;
    }
    void arm_poll(bool on) override {
        calls.push_back(on ? "arm" : "disarm");
        if (on)
            timers[play_session::kPollTimer] = {1000, now + 1000};
        else
            timers.erase(play_session::kPollTimer);
    }
    bool media_ready() override { return ready; }
    bool media_playing() override { return playing; }
    int32_t media_paused() override { return paused; }
    void media_set_paused(int32_t p) override {
        calls.push_back("pause " + std::to_string(p));
        paused = p;
    }
    int32_t media_muted() override { return muted; }
    int32_t media_set_muted(int32_t m) override {
        if (!has_client) return -1;
        muted = m;
        return 0;
    }
    void media_set_volume(int32_t v) override { calls.push_back("volume " + std::to_string(v)); }
    void media_step(int32_t s, int32_t d) override {
        calls.push_back("step " + std::to_string(s) + " " + std::to_string(d));
    }
    void media_seek(int32_t s) override { calls.push_back("seek " + std::to_string(s)); }
    bool media_time(int32_t& c, int32_t& t) override {
        c = current;
        t = total;
        return time_ok;
    }
    int32_t media_error() override { return error; }
    int32_t media_state() override { return state; }
    bool media_buffering() override { return buffering; }
    void ad_info(std::wstring& b, std::wstring& p, int32_t& s) override {
        if (!ad_buffer.empty()) b = ad_buffer;
        if (!ad_pause.empty()) p = ad_pause;
        if (ad_seconds != 0) s = ad_seconds;
    }
    void start_timer(uint32_t id, uint32_t ms) override {
        calls.push_back("timer+ " + std::to_string(id));
        timers[id] = {ms, now + ms};
    }
    void stop_timer(uint32_t id) override {
        calls.push_back("timer- " + std::to_string(id));
        timers.erase(id);
    }
    uint64_t now_ms() override { return now; }
    void show_opened() override { calls.push_back("view opened"); }
    void show_stopped() override { calls.push_back("view stopped"); }
    void show_paused(bool p) override { calls.push_back(p ? "view paused" : "view playing"); }
    void enable_play_buttons(bool e) override { calls.push_back(e ? "buttons on" : "buttons off"); }
    void show_status(int32_t c, int32_t t) override {
        calls.push_back("status " + std::to_string(c) + "/" + std::to_string(t));
    }
    void show_time(int32_t c, int32_t t) override {
        calls.push_back("time " + std::to_string(c) + "/" + std::to_string(t));
    }
    void show_state(int32_t s) override { calls.push_back("state " + std::to_string(s)); }
    void show_position(int32_t, int32_t) override {}
    void move_position(int32_t s) override { calls.push_back("slider " + std::to_string(s)); }
    void show_mute(int32_t m) override { calls.push_back("view mute " + std::to_string(m)); }
    void show_volume(int32_t) override {}
    void set_video_playing(bool p) override { calls.push_back(p ? "video playing" : "video idle"); }
    bool enter_full_screen() override {
        if (has_video) calls.push_back("full screen");
        return has_video;
    }
    void leave_full_screen() override { calls.push_back("window"); }
    play_session::point cursor_pos() override { return cursor; }
    void show_cursor(bool s) override { calls.push_back(s ? "cursor shown" : "cursor hidden"); }
    void show_caption_bar(bool s) override { calls.push_back(s ? "bar shown" : "bar hidden"); }
    bool pointer_over_panel(play_session::point) override { return over_panel; }
    void hide_panel() override { calls.push_back("panel hidden"); }
    void show_panel_over_bottom() override { calls.push_back("panel shown"); }
    bool show_ad(const std::wstring& url, ad_mode mode) override {
        calls.push_back((mode == ad_mode::buffer ? "buffer ad " : "pause ad ") + narrow(url));
        return ad_shows;
    }
    void ad_countdown(int32_t s) override { calls.push_back("countdown " + std::to_string(s)); }
    void ad_reposition() override { calls.push_back("ad follows"); }
    void close_ad() override { calls.push_back("ad closed"); }
    void tell_page(play_session::page_event e) override {
        calls.push_back(e == play_session::page_event::opened ? "page opened" : "page stopped");
    }
    int32_t stored(play_session::setting w) override {
        return w == play_session::setting::volume ? volume : mute_setting;
    }
    void store(play_session::setting w, int32_t v) override {
        (w == play_session::setting::volume ? volume : mute_setting) = v;
    }
    void log(const std::wstring& line) override { calls.push_back("log " + narrow(line)); }
};

class Session : public ::testing::Test {
protected:
    void SetUp() override { session.start(); }
    void open(const std::wstring& url) { session.open(url, L"", L"", 0, 0, 0); }
    // One poll with the client at this time.
    void poll_at(int32_t current, int32_t total) {
        host.current = current;
        host.total = total;
        session.on_timer(play_session::kPollTimer);
    }

    recorder host;
    play_session session{host};
};

TEST_F(Session, TheEndOfAnItemPlaysTheNextQueuedAddress) {
    // At the end (the last second, and only with a time known) the item
    // stops and the first queued address plays with the same advertisements.
    const struct {
        int32_t current, total;
        bool ends;
    } rows[] = {
        {99, 100, true}, {100, 100, true}, {98, 100, false}, {0, 0, false}, {0, 1, false}, {5, 0, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.current) + "/" + std::to_string(r.total));
        host.calls.clear();
        session.clear_list();
        open(addr(L"A"));
        ASSERT_TRUE(session.add_url(addr(L"B")));
        ASSERT_TRUE(session.add_url(addr(L"C")));
        host.calls.clear();
        poll_at(r.current, r.total);
        if (r.ends) {
            EXPECT_EQ(host.opened(), std::vector<std::string>{narrow(addr(L"B"))});
            EXPECT_TRUE(host.saw("page stopped"));
            EXPECT_EQ(session.list_count(), 1);
            EXPECT_EQ(session.title(), L"B");
        } else {
            EXPECT_TRUE(host.opened().empty());
            EXPECT_EQ(session.list_count(), 2);
        }
        EXPECT_TRUE(session.playing());
        EXPECT_EQ(host.calls.back(), "arm");
    }
    // With nothing queued, the end stops the player.
    session.clear_list();
    host.calls.clear();
    poll_at(100, 100);
    EXPECT_TRUE(host.opened().empty());
    EXPECT_FALSE(session.playing());
    EXPECT_TRUE(session.title().empty());
}

TEST_F(Session, AClientErrorStopsWhatPlays) {
    open(addr(L"A"));
    ASSERT_TRUE(session.add_url(addr(L"B")));
    host.error = 3;
    host.calls.clear();
    poll_at(10, 100);
    EXPECT_FALSE(session.playing());
    EXPECT_TRUE(host.saw("close"));
    EXPECT_TRUE(host.saw("page stopped"));
    // An error is not an end: the queue waits.
    EXPECT_TRUE(host.opened().empty());
    EXPECT_EQ(session.list_count(), 1);
}

TEST_F(Session, TheLabelShowsTheTimeOnlyOnceTheItemIsReadyAndTheStateBefore) {
    const struct {
        bool playing, ready, time_ok;
        int32_t current, total;
        const char* poll;   // what a poll shows, "" for nothing
        const char* clock;  // what the quarter-second clock shows
    } rows[] = {
        {true, true, true, 10, 100, "status 10/100", "time 10/100"},
        {true, false, true, 10, 100, "state 6", ""},
        {false, false, true, 10, 100, "", ""},
        // A time past the end is the client's noise: nothing shown.
        {true, true, true, 101, 100, "", ""},
        // A client with no time to tell leaves the clock's label alone.
        {true, true, false, 10, 100, "status 10/100", ""},
    };
    open(addr(L"A"));
    host.state = 6;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.poll) + "|" + r.clock);
        host.playing = r.playing;
        host.ready = r.ready;
        host.time_ok = r.time_ok;
        host.calls.clear();
        poll_at(r.current, r.total);
        std::string shown;
        for (const auto& c : host.calls)
            if (c.rfind("status", 0) == 0 || c.rfind("state", 0) == 0) shown = c;
        EXPECT_EQ(shown, r.poll);
        host.calls.clear();
        session.on_timer(play_session::kClockTimer);
        EXPECT_EQ(host.calls.empty() ? "" : host.calls.back(), r.clock);
    }
}

// While an item plays the label follows the clock every quarter second,
// but the service is asked how full its buffer is (the status) once a
// second only: that question waits on the lock the decoder's reads take.
TEST_F(Session, TheLabelMovesFourTimesASecondAndTheBufferIsAskedOnce) {
    open(addr(L"A"));
    host.total = 600;
    host.calls.clear();
    const uint64_t start = host.now;
    std::vector<uint64_t> label_at;
    int asked = 0;
    // Ten seconds of the host's timers firing as they fall due.
    while (host.now < start + 10000) {
        uint32_t id = 0;
        uint64_t due = UINT64_MAX;
        for (const auto& [tid, t] : host.timers)
            if (t.due < due) {
                id = tid;
                due = t.due;
            }
        ASSERT_NE(due, UINT64_MAX) << "no timer armed";
        host.now = due;
        host.timers[id].due += host.timers[id].period;
        host.current = static_cast<int32_t>((host.now - start) / 1000);
        const size_t before = host.calls.size();
        session.on_timer(id);
        for (size_t i = before; i < host.calls.size(); ++i) {
            const std::string& c = host.calls[i];
            if (c.rfind("status ", 0) == 0) ++asked;
            if (c.rfind("status ", 0) == 0 || c.rfind("time ", 0) == 0) {
                label_at.push_back(host.now);
                EXPECT_EQ(c.substr(c.find(' ') + 1), std::to_string(host.current) + "/600");
            }
        }
    }
    EXPECT_EQ(asked, 10);
    ASSERT_FALSE(label_at.empty());
    EXPECT_LE(label_at.front() - start, play_session::kClockMs);
    for (size_t i = 1; i < label_at.size(); ++i) EXPECT_LE(label_at[i] - label_at[i - 1], play_session::kClockMs);
}

TEST_F(Session, TheQueueTakesWellFormedAddressesWithinItsBounds) {
    EXPECT_FALSE(session.add_url(L"qvtp://7|nothex|A"));
    EXPECT_FALSE(session.add_url(L"/no/such/file.mp4"));
    std::wstring name(play_session::kMaxQueuedUrlChars - addr(L"").size(), L'x');
    EXPECT_TRUE(session.add_url(addr(name.c_str())));
    name += L'x';
    EXPECT_FALSE(session.add_url(addr(name.c_str())));
    session.clear_list();
    for (size_t i = 0; i < play_session::kMaxQueuedUrls; ++i) ASSERT_TRUE(session.add_url(addr(L"A")));
    EXPECT_FALSE(session.add_url(addr(L"A")));
    EXPECT_EQ(session.list_count(), static_cast<int32_t>(play_session::kMaxQueuedUrls));
    EXPECT_EQ(session.pop_next_url(), addr(L"A"));
    EXPECT_TRUE(session.add_url(addr(L"B")));
    // Once shut, nothing more is queued.
    session.shut();
    EXPECT_FALSE(session.add_url(addr(L"C")));
}

TEST_F(Session, PreviousAndNextWalkTheHistoryRound) {
    // History A, B, C (a reopened address keeps its place); the walk starts
    // at its first entry.
    for (const wchar_t* name : {L"A", L"B", L"A", L"C"}) open(addr(name));
    ASSERT_EQ(session.history().size(), 3u);
    const struct {
        bool next;
        const wchar_t* plays;
    } steps[] = {{false, L"A"}, {true, L"B"}, {true, L"C"}, {true, L"A"}, {true, L"B"}, {false, L"A"}, {false, L"A"}};
    for (const auto& s : steps) {
        host.calls.clear();
        s.next ? session.next() : session.previous();
        EXPECT_EQ(host.opened(), std::vector<std::string>{narrow(addr(s.plays))}) << (s.next ? "next" : "previous");
    }
}

TEST_F(Session, TheBufferAdvertisementHoldsTheItemPausedForItsCountdown) {
    // The service's description (seconds 15 unless it names others)
    // overrides the page's address and time; a time of its below one
    // leaves the page's, and a page's below one is the default.
    const struct {
        int32_t page_seconds;
        std::wstring page_url, described_url;
        int32_t described_seconds;
        const char* shown;
        int32_t seconds;
    } rows[] = {
        {3, L"http://ad.test/a", L"", 0, "buffer ad http://ad.test/a", play_session::kDefaultAdSeconds},
        {3, L"http://ad.test/a", L"http://ad.test/b", 2, "buffer ad http://ad.test/b", 2},
        {0, L"", L"http://ad.test/b", 0, "buffer ad http://ad.test/b", play_session::kDefaultAdSeconds},
        {3, L"http://ad.test/a", L"", -1, "buffer ad http://ad.test/a", 3},
        {-4, L"http://ad.test/a", L"", -1, "buffer ad http://ad.test/a", play_session::kDefaultAdSeconds},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.shown);
        host.ad_buffer = r.described_url;
        host.ad_seconds = r.described_seconds;
        host.calls.clear();
        session.open(addr(L"A"), r.page_url, L"", r.page_seconds, 0, 0);
        EXPECT_TRUE(host.saw(r.shown));
        EXPECT_TRUE(host.saw("item paused=1 mute=0"));
        EXPECT_TRUE(host.saw("buttons off"));
        EXPECT_EQ(session.countdown(), r.seconds);
        // Each second counts down; after zero the item plays and the ad goes.
        for (int32_t left = r.seconds - 1; left >= 0; --left) {
            session.on_timer(play_session::kCountdownTimer);
            EXPECT_EQ(host.calls.back(), "countdown " + std::to_string(left));
            EXPECT_FALSE(host.saw("pause 0"));
        }
        host.calls.clear();
        session.on_timer(play_session::kCountdownTimer);
        EXPECT_TRUE(host.saw("pause 0"));
        EXPECT_TRUE(host.saw("ad closed"));
        EXPECT_TRUE(host.saw("buttons on"));
        EXPECT_TRUE(host.saw("timer- " + std::to_string(play_session::kCountdownTimer)));
        session.stop();
    }
    // Without an advertisement the item starts as asked, with the stored mute.
    host.ad_buffer.clear();
    host.mute_setting = 1;
    host.calls.clear();
    open(addr(L"B"));
    EXPECT_TRUE(host.saw("item paused=0 mute=1"));
    EXPECT_EQ(session.countdown(), 0);
}

TEST_F(Session, StoppingEndsTheCountdownAndFullScreen) {
    session.open(addr(L"A"), L"http://ad.test/a", L"", 5, 0, 0);
    session.enter_full_screen();
    ASSERT_TRUE(session.full_screen());
    host.calls.clear();
    session.stop();
    EXPECT_EQ(session.countdown(), 0);
    EXPECT_FALSE(session.full_screen());
    EXPECT_TRUE(host.saw("window"));
    EXPECT_TRUE(host.saw("timer- " + std::to_string(play_session::kCountdownTimer)));
    EXPECT_TRUE(host.saw("video idle"));
    EXPECT_EQ(host.calls.back(), "page stopped");
}

TEST_F(Session, PausingShowsThePauseAdvertisementAndPlayingClosesIt) {
    session.open(addr(L"A"), L"", L"http://ad.test/p", 0, 0, 0);
    host.calls.clear();
    session.play_pause();
    EXPECT_EQ(host.paused, 1);
    EXPECT_TRUE(host.saw("view paused"));
    EXPECT_TRUE(host.saw("pause ad http://ad.test/p"));
    EXPECT_TRUE(host.saw("timer+ " + std::to_string(play_session::kPauseAdTimer)));
    session.on_timer(play_session::kPauseAdTimer);
    EXPECT_EQ(host.calls.back(), "ad follows");
    host.calls.clear();
    session.play_pause();
    EXPECT_EQ(host.paused, 0);
    EXPECT_TRUE(host.saw("view playing"));
    EXPECT_TRUE(host.saw("ad closed"));
    EXPECT_FALSE(host.saw("pause ad http://ad.test/p"));
}

TEST_F(Session, AnIdlePointerInFullScreenHidesItselfAndThePanel) {
    open(addr(L"A"));
    host.cursor = {100, 100};
    session.enter_full_screen();
    // The first tick only notes where the pointer is.
    session.on_idle_timer();
    EXPECT_FALSE(host.saw("panel shown"));
    const struct {
        bool near_bottom, over_panel;
        bool hides;
    } rows[] = {{false, false, true}, {true, false, false}, {false, true, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.near_bottom) + std::to_string(r.over_panel));
        host.over_panel = r.over_panel;
        session.set_cursor_near_bottom(r.near_bottom);
        host.calls.clear();
        // Small moves within the square are rest.
        host.cursor = {100 + play_session::kIdleSquare, 100 - play_session::kIdleSquare};
        host.now += play_session::kIdleHideMs - 1;
        session.on_idle_timer();
        EXPECT_EQ(host.calls, std::vector<std::string>{"bar shown"});
        host.now += 1;
        session.on_idle_timer();
        EXPECT_TRUE(host.saw("bar hidden"));
        EXPECT_EQ(host.saw("cursor hidden"), r.hides);
        EXPECT_EQ(host.saw("panel hidden"), r.hides);
        EXPECT_EQ(session.cursor_hidden(), r.hides);
        // A move brings the pointer, the panel and the bar back.
        host.calls.clear();
        host.cursor = {300, 300};
        session.on_idle_timer();
        EXPECT_EQ(host.saw("cursor shown"), r.hides);
        EXPECT_TRUE(host.saw("panel shown"));
        EXPECT_TRUE(host.saw("bar shown"));
        host.cursor = {100, 100};
        session.on_idle_timer();
    }
    // Leaving full screen with the pointer hidden shows it again.
    session.set_cursor_near_bottom(false);
    host.over_panel = false;
    host.now += play_session::kIdleHideMs;
    session.on_idle_timer();
    ASSERT_TRUE(session.cursor_hidden());
    session.leave_full_screen();
    EXPECT_FALSE(session.cursor_hidden());
    EXPECT_EQ(host.calls.back(), "cursor shown");
}

TEST_F(Session, FullScreenNeedsAVideoWindow) {
    host.has_video = false;
    session.enter_full_screen();
    EXPECT_FALSE(session.full_screen());
    EXPECT_FALSE(host.saw("timer+ " + std::to_string(play_session::kIdleTimer)));
}

TEST_F(Session, HotKeysAndTheirSettings) {
    const struct {
        const wchar_t* action;
        bool escape, full_screen;
        int32_t volume_before;
        const char* does;
        int32_t volume_after;
    } rows[] = {
        {L"addvolume_label", false, false, 50, "volume 60", 60},
        {L"addvolume_label", false, false, 95, "volume 100", 100},
        {L"reducevolume_label", false, false, 5, "volume 0", 0},
        {L"reducevolume_label", false, false, 10, "volume 0", 0},
        // A stored figure beyond the range comes back into it.
        {L"reducevolume_label", false, false, 500, "volume 100", 100},
        {L"fast_label", false, false, 50, "step 5 1", 50},
        {L"rewind_label", false, false, 50, "step 5 0", 50},
        {L"stop_label", false, false, 50, "page stopped", 50},
        {L"paly_label", false, false, 50, "view paused", 50},
        {L"fullscreen_label", false, false, 50, "full screen", 50},
        {L"fullscreen_label", false, true, 50, "window", 50},
        // Esc leaves full screen whatever it is bound to, and else does what it is bound to.
        {L"stop_label", true, true, 50, "window", 50},
        {L"stop_label", true, false, 50, "page stopped", 50},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(narrow(r.action) + (r.escape ? " esc" : "") + (r.full_screen ? " full" : ""));
        open(addr(L"A"));
        host.paused = 0;
        if (r.full_screen) session.enter_full_screen();
        host.volume = r.volume_before;
        host.calls.clear();
        session.key(r.escape, r.action);
        EXPECT_TRUE(host.saw(r.does));
        EXPECT_EQ(host.volume, r.volume_after);
        if (r.escape && r.full_screen) {
            EXPECT_TRUE(session.playing());
        }
        session.leave_full_screen();
    }
    // Keys without an action do nothing.
    host.calls.clear();
    session.key(false, L"x");
    session.key(false, L"simple_label");
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(Session, MuteFollowsTheClientAndIsKeptWithoutOne) {
    const struct {
        bool has_client;
        int32_t muted_before;
        int32_t stored;
    } rows[] = {{true, 0, 1}, {true, 1, 0}, {false, 0, 1}, {false, 1, 0}};
    for (const auto& r : rows) {
        host.has_client = r.has_client;
        host.muted = r.muted_before;
        host.calls.clear();
        session.toggle_mute();
        EXPECT_EQ(host.mute_setting, r.stored);
        EXPECT_EQ(host.calls.back(), "view mute " + std::to_string(r.stored));
    }
}

TEST_F(Session, NothingActsBeforeStartOrAfterShut) {
    open(addr(L"A"));
    session.enter_full_screen();
    host.calls.clear();
    session.shut();
    for (uint32_t id : {play_session::kCountdownTimer, play_session::kIdleTimer, play_session::kPauseAdTimer,
                        play_session::kClockTimer})
        EXPECT_TRUE(host.saw("timer- " + std::to_string(id)));
    EXPECT_TRUE(host.saw("ad closed"));
    host.calls.clear();
    open(addr(L"B"));
    session.stop();
    session.play_pause();
    session.key(false, L"stop_label");
    session.on_timer(play_session::kPollTimer);
    session.on_idle_timer();
    EXPECT_TRUE(host.calls.empty());
    EXPECT_FALSE(session.paused());

    recorder idle;
    play_session unstarted(idle);
    unstarted.open(addr(L"A"), L"", L"", 0, 0, 0);
    unstarted.shut();
    EXPECT_TRUE(idle.calls.empty());
}

}  // namespace
