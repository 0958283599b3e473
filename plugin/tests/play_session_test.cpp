// The play session's rules against a fake of each of its roles: what plays after an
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
// Builds an address of three '|'-separated fields whose last is the name; the tests expect that
// field back as the title, e.g. addr(L"B") gives session.title() == L"B".
std::wstring addr(const wchar_t* name) { return L"qvtp://7|" + kHash + L"|" + name; }
// Casts each wide character down to one char, which keeps the text only for ASCII; every string
// the tests pass through it is ASCII.
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Every role's calls, one line each, in the order the session made them.
struct journal {
    // One line per call from every role, appended in call order; tests clear it just before the
    // step they check, then search it with saw and opened or read its last line.
    std::vector<std::string> calls;
    // The host's time, and the armed timers as its window would run them:
    // id -> period and when it next fires, on `now`.
    uint64_t now = 0;
    // A timer as the host's window would run it: its period in ms and the `now` at which it next
    // fires.
    struct timer {
        uint64_t period, due;
    };
    // Keyed by timer id, and written both by media_fake::arm_poll and by timers_fake, so the poll
    // timer and the session's own timers share one schedule; stopping erases the entry.
    std::map<uint32_t, timer> timers;

    // True only for an exact match of a whole line; prefix checks elsewhere use rfind(prefix, 0).
    bool saw(const std::string& line) const { return std::count(calls.begin(), calls.end(), line) > 0; }
    std::vector<std::string> opened() const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind("open ", 0) == 0) out.push_back(c.substr(5));
        return out;
    }
};

// Answers as a scripted media client (and the service's advertisement
// description).
class media_fake final : public play_session::media {
public:
    // Keeps a reference to the journal, which must outlive it; faked declares the journal first
    // for that reason.
    explicit media_fake(journal& j) : j_(j) {}
    // Switches the tests flip to script the client: media_open sets ready and playing and
    // media_close clears them, time_ok is what media_time returns, and has_client false makes
    // media_set_muted fail.
    bool ready = false, playing = false, time_ok = true, buffering = false, has_client = true;
    int32_t paused = 0, muted = 0, current = 0, total = 0, error = 0, state = 0;
    // The service's advertisement description; an empty string means it names nothing and ad_info
    // leaves the caller's value alone.
    std::wstring ad_buffer, ad_pause, report;
    int32_t ad_seconds = 0;

    // Logs the address and then the start-paused and mute flags, so tests can check "item paused=1
    // mute=0" while a buffer advertisement holds the item; the third argument is ignored.
    void media_open(const std::wstring& url, int32_t start_paused, int32_t, int32_t mute) override {
        j_.calls.push_back("open " + narrow(url));
        j_.calls.push_back("item paused=" + std::to_string(start_paused) + " mute=" + std::to_string(mute));
        playing = ready = true;
        // Opening ends by arming the poll, so after a poll that opens the next item the journal's
        // last line is "arm".
        arm_poll(true);  // as the play object does
    }
    // Clears ready and playing but leaves the poll timer armed.
    void media_close() override {
        j_.calls.push_back("close");
        playing = ready = false;
    }
    void arm_poll(bool on) override {
        j_.calls.push_back(on ? "arm" : "disarm");
        // Arming schedules the poll one second from now with a period of one second; disarming
        // drops it from the schedule.
        if (on)
            j_.timers[play_session::kPollTimer] = {1000, j_.now + 1000};
        else
            j_.timers.erase(play_session::kPollTimer);
    }
    bool media_ready() override { return ready; }
    bool media_playing() override { return playing; }
    int32_t media_paused() override { return paused; }
    void media_set_paused(int32_t p) override {
        j_.calls.push_back("pause " + std::to_string(p));
        paused = p;
    }
    int32_t media_muted() override { return muted; }
    // Without a client it answers -1 and leaves `muted` as it was; the mute test then expects the
    // session still to store and show the flipped setting.
    int32_t media_set_muted(int32_t m) override {
        if (!has_client) return -1;
        muted = m;
        return 0;
    }
    // Tests look for "volume N" ahead of the "open" line to prove the level is set before the item
    // starts.
    void media_set_volume(int32_t v) override { j_.calls.push_back("volume " + std::to_string(v)); }
    void media_set_sound_track(int32_t t) override { j_.calls.push_back("track " + std::to_string(t)); }
    void media_step(int32_t s, int32_t d) override {
        j_.calls.push_back("step " + std::to_string(s) + " " + std::to_string(d));
    }
    void media_seek(int32_t s) override { j_.calls.push_back("seek " + std::to_string(s)); }
    // Hands back the time poll_at put in current and total; the return value, time_ok, is what the
    // clock must respect.
    bool media_time(int32_t& c, int32_t& t) override {
        c = current;
        t = total;
        return time_ok;
    }
    int32_t media_error() override { return error; }
    std::wstring media_service_report() override { return report; }
    int32_t media_state() override { return state; }
    bool media_buffering() override { return buffering; }
    // Overwrites an out-parameter only when the description names it. An ad_seconds of 0 names no
    // time, so the session's own default stands (row one of the advertisement test expects
    // kDefaultAdSeconds though the page asked for 3), while -1 names a time below one and the
    // page's 3 is used instead.
    void ad_info(std::wstring& b, std::wstring& p, int32_t& s) override {
        if (!ad_buffer.empty()) b = ad_buffer;
        if (!ad_pause.empty()) p = ad_pause;
        if (ad_seconds != 0) s = ad_seconds;
    }

private:
    journal& j_;
};

class timers_fake final : public play_session::timers {
public:
    // `now` aliases the journal's clock, so advancing timers.now in the idle test and log.now in
    // the timer loop move the same value.
    explicit timers_fake(journal& j) : now(j.now), j_(j) {}
    uint64_t& now;
    // Logs "timer+ id" and schedules the first firing ms after now; starting an armed id replaces
    // its entry.
    void start_timer(uint32_t id, uint32_t ms) override {
        j_.calls.push_back("timer+ " + std::to_string(id));
        j_.timers[id] = {ms, j_.now + ms};
    }
    // Logs "timer- id" and removes the entry; the stop and shut tests look for these lines.
    void stop_timer(uint32_t id) override {
        j_.calls.push_back("timer- " + std::to_string(id));
        j_.timers.erase(id);
    }
    uint64_t now_ms() override { return j_.now; }

private:
    journal& j_;
};

// Each view call becomes one journal line except show_position, which is dropped, so no test can
// see it.
class view_fake final : public play_session::view {
public:
    explicit view_fake(journal& j) : j_(j) {}
    void show_opened() override { j_.calls.push_back("view opened"); }
    void show_stopped() override { j_.calls.push_back("view stopped"); }
    void show_paused(bool p) override { j_.calls.push_back(p ? "view paused" : "view playing"); }
    void enable_play_buttons(bool e) override { j_.calls.push_back(e ? "buttons on" : "buttons off"); }
    // "status" lines come from the poll, the once-a-second path that asks about the buffer; "time"
    // lines come from the quarter-second clock.
    void show_status(int32_t c, int32_t t) override {
        j_.calls.push_back("status " + std::to_string(c) + "/" + std::to_string(t));
    }
    void show_time(int32_t c, int32_t t) override {
        j_.calls.push_back("time " + std::to_string(c) + "/" + std::to_string(t));
    }
    void show_state(int32_t s) override { j_.calls.push_back("state " + std::to_string(s)); }
    // Logged as "reason <error> <report>", with a trailing space when the report is empty, hence
    // expectations such as "reason 5 ".
    void show_stop_reason(int32_t e, const std::wstring& r) override {
        j_.calls.push_back("reason " + std::to_string(e) + " " + narrow(r));
    }
    void show_position(int32_t, int32_t) override {}
    void move_position(int32_t s) override { j_.calls.push_back("slider " + std::to_string(s)); }
    void show_mute(int32_t m) override { j_.calls.push_back("view mute " + std::to_string(m)); }
    void show_volume(int32_t v) override { j_.calls.push_back("view volume " + std::to_string(v)); }
    void set_video_playing(bool p) override { j_.calls.push_back(p ? "video playing" : "video idle"); }

private:
    journal& j_;
};

// has_video decides whether full screen can be entered; a refusal logs nothing, which
// FullScreenNeedsAVideoWindow relies on.
class screen_fake final : public play_session::screen {
public:
    explicit screen_fake(journal& j) : j_(j) {}
    bool has_video = true, over_panel = false;
    // The pointer position the idle rule reads on each idle tick.
    play_session::point cursor{};
    bool enter_full_screen() override {
        if (has_video) j_.calls.push_back("full screen");
        return has_video;
    }
    void leave_full_screen() override { j_.calls.push_back("window"); }
    play_session::point cursor_pos() override { return cursor; }
    void show_cursor(bool s) override { j_.calls.push_back(s ? "cursor shown" : "cursor hidden"); }
    void show_caption_bar(bool s) override { j_.calls.push_back(s ? "bar shown" : "bar hidden"); }
    // Ignores the point and answers the scripted over_panel flag.
    bool pointer_over_panel(play_session::point) override { return over_panel; }
    void hide_panel() override { j_.calls.push_back("panel hidden"); }
    void show_panel_over_bottom() override { j_.calls.push_back("panel shown"); }

private:
    journal& j_;
};

class ads_fake final : public play_session::ads {
public:
    explicit ads_fake(journal& j) : j_(j) {}
    bool ad_shows = true;
    // Logs the mode and the address; the return value, ad_shows, tells the session whether the
    // advertisement appeared.
    bool show_ad(const std::wstring& url, ad_mode mode) override {
        j_.calls.push_back((mode == ad_mode::buffer ? "buffer ad " : "pause ad ") + narrow(url));
        return ad_shows;
    }
    void ad_countdown(int32_t s) override { j_.calls.push_back("countdown " + std::to_string(s)); }
    void ad_reposition() override { j_.calls.push_back("ad follows"); }
    void close_ad() override { j_.calls.push_back("ad closed"); }

private:
    journal& j_;
};

// Keeps the three stored settings in plain fields; any setting other than volume and track maps to
// mute_setting in both stored and store.
class page_fake final : public play_session::page {
public:
    explicit page_fake(journal& j) : j_(j) {}
    // Volume 50 is the starting level the hot-key rows assume unless they set another.
    int32_t volume = 50, mute_setting = 0, track = 0;
    // Any event other than opened is logged as "page stopped".
    void tell_page(play_session::page_event e) override {
        j_.calls.push_back(e == play_session::page_event::opened ? "page opened" : "page stopped");
    }
    int32_t stored(play_session::setting w) override {
        return w == play_session::setting::volume ? volume : w == play_session::setting::track ? track : mute_setting;
    }
    void store(play_session::setting w, int32_t v) override {
        (w == play_session::setting::volume ? volume : w == play_session::setting::track ? track : mute_setting) = v;
    }
    void log(const std::wstring& line) override { j_.calls.push_back("log " + narrow(line)); }

private:
    journal& j_;
};

// A session with every role faked.
struct faked {
    // Declared first: members are built in declaration order, so the journal exists before each
    // role binds a reference to it, and the session is built last from roles already constructed.
    journal log;
    media_fake media{log};
    timers_fake timers{log};
    view_fake view{log};
    screen_fake screen{log};
    ads_fake ads{log};
    page_fake page{log};
    // The session takes the six roles in this order: media, timers, view, screen, ads, page.
    play_session session{media, timers, view, screen, ads, page};
};

class Session : public ::testing::Test {
protected:
    // Every fixture test starts from a started session, whose "view mute" and "view volume" lines
    // are cleared by tests that compare the journal.
    void SetUp() override { session.start(); }
    // Opens with no advertisement addresses, no seconds and all flags zero.
    void open(const std::wstring& url) { session.open(url, L"", L"", 0, 0, 0); }
    // One poll with the client at this time.
    void poll_at(int32_t current, int32_t total) {
        media.current = current;
        media.total = total;
        session.on_timer(play_session::kPollTimer);
    }

    // Held by value; the references after it are bound once it is built and let tests write
    // media.x instead of f.media.x.
    faked f;
    journal& log = f.log;
    media_fake& media = f.media;
    timers_fake& timers = f.timers;
    screen_fake& screen = f.screen;
    ads_fake& ads = f.ads;
    page_fake& page = f.page;
    play_session& session = f.session;
};

TEST_F(Session, TheEndOfAnItemPlaysTheNextQueuedAddress) {
    // At the end (the last second, and only with a time known) the item
    // stops and the first queued address plays with the same advertisements.
    const struct {
        // Which polls count as the end: 99 and 100 of 100 end; 98 of 100 is too early; a total of
        // 0 is no known time; 0 of 1 and 5 of 0 do not end either.
        int32_t current, total;
        bool ends;
    } rows[] = {
        {99, 100, true}, {100, 100, true}, {98, 100, false}, {0, 0, false}, {0, 1, false}, {5, 0, false},
    };
    // Each row rebuilds the same state: empty queue, A playing, B and C queued, then a cleared
    // journal so only the poll's calls remain.
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.current) + "/" + std::to_string(r.total));
        log.calls.clear();
        session.clear_list();
        open(addr(L"A"));
        ASSERT_TRUE(session.add_url(addr(L"B")));
        ASSERT_TRUE(session.add_url(addr(L"C")));
        log.calls.clear();
        poll_at(r.current, r.total);
        if (r.ends) {
            // The queue is first in, first out: exactly one open, of B, leaving C as the single
            // queued entry.
            EXPECT_EQ(log.opened(), std::vector<std::string>{narrow(addr(L"B"))});
            EXPECT_TRUE(log.saw("page stopped"));
            EXPECT_EQ(session.list_count(), 1);
            EXPECT_EQ(session.title(), L"B");
        } else {
            EXPECT_TRUE(log.opened().empty());
            EXPECT_EQ(session.list_count(), 2);
        }
        // Something plays either way: A goes on, or B has replaced it.
        EXPECT_TRUE(session.playing());
        // In both cases the poll's last act is to arm the poll again.
        EXPECT_EQ(log.calls.back(), "arm");
    }
    // With nothing queued, the end stops the player.
    session.clear_list();
    log.calls.clear();
    poll_at(100, 100);
    EXPECT_TRUE(log.opened().empty());
    EXPECT_FALSE(session.playing());
    EXPECT_TRUE(session.title().empty());
}

TEST_F(Session, AClientErrorStopsWhatPlaysAndSaysWhy) {
    // The service gone during the play, or never started (with its
    // report), or a plain link error: the play stops, the label's clock
    // stops with it, the view is told why after it showed the stop, and the
    // page's IsPlaying answers 0 from the moment the client has the error.
    const struct {
        int32_t error;
        std::wstring report;
        std::string reason;
    } rows[] = {
        {5, L"", "reason 5 "},
        {6, L"port 9000 is held by user 1234", "reason 6 port 9000 is held by user 1234"},
        {3, L"", "reason 3 "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.error);
        // Cleared before opening so the row's new item starts without the previous row's error.
        media.error = 0;
        session.clear_list();
        open(addr(L"A"));
        ASSERT_TRUE(session.add_url(addr(L"B")));
        // Opening an item arms the quarter-second clock timer; the error must disarm it.
        ASSERT_TRUE(log.timers.count(play_session::kClockTimer));
        command_answer answer;
        // Before the error IsPlaying answers 1; right after media.error is set, with no poll in
        // between, it must answer 0.
        ASSERT_TRUE(session.run(player_command::is_playing, {}, answer));
        EXPECT_EQ(answer.number, 1);
        media.error = r.error;
        media.report = r.report;
        ASSERT_TRUE(session.run(player_command::is_playing, {}, answer));
        EXPECT_EQ(answer.number, 0) << "the client's play is over before the poll";
        log.calls.clear();
        poll_at(10, 100);
        EXPECT_FALSE(session.playing());
        EXPECT_TRUE(log.saw("close"));
        EXPECT_TRUE(log.saw("page stopped"));
        EXPECT_FALSE(log.timers.count(play_session::kClockTimer)) << "the time label must not go on";
        // Both iterators come from the same vector, so comparing them compares positions: "view
        // stopped" must come before the reason line.
        const auto stopped = std::find(log.calls.begin(), log.calls.end(), "view stopped");
        const auto reason = std::find(log.calls.begin(), log.calls.end(), r.reason);
        ASSERT_NE(reason, log.calls.end());
        EXPECT_LT(stopped, reason) << "the reason is shown over the stopped panel, not wiped by it";
        ASSERT_TRUE(session.run(player_command::is_playing, {}, answer));
        EXPECT_EQ(answer.number, 0);
        // An error is not an end: the queue waits.
        EXPECT_TRUE(log.opened().empty());
        EXPECT_EQ(session.list_count(), 1);
    }
}

TEST_F(Session, TheLabelShowsTheTimeOnlyOnceTheItemIsReadyAndTheStateBefore) {
    // Rows: ready gives status and time; playing but not ready shows the client state on the poll
    // and nothing on the clock; not playing shows nothing; 101 of 100 shows nothing; time_ok false
    // still shows the poll's status but leaves the clock silent.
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
    // Set once after the open, so the not-ready row can expect "state 6" echoed from the client.
    media.state = 6;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.poll) + "|" + r.clock);
        media.playing = r.playing;
        media.ready = r.ready;
        media.time_ok = r.time_ok;
        log.calls.clear();
        poll_at(r.current, r.total);
        // Keeps the last status or state line of the poll, or "" when the poll showed neither.
        std::string shown;
        for (const auto& c : log.calls)
            if (c.rfind("status", 0) == 0 || c.rfind("state", 0) == 0) shown = c;
        EXPECT_EQ(shown, r.poll);
        log.calls.clear();
        session.on_timer(play_session::kClockTimer);
        // The clock's last line, or "" when it made no call at all.
        EXPECT_EQ(log.calls.empty() ? "" : log.calls.back(), r.clock);
    }
}

// While an item plays the label follows the clock every quarter second,
// but the service is asked how full its buffer is (the status) once a
// second only: that question waits on the lock the decoder's reads take.
TEST_F(Session, TheLabelMovesFourTimesASecondAndTheBufferIsAskedOnce) {
    // Ten minutes of total, so no tick in the ten simulated seconds reaches the end.
    open(addr(L"A"));
    media.total = 600;
    log.calls.clear();
    const uint64_t start = log.now;
    std::vector<uint64_t> label_at;
    int asked = 0;
    // Ten seconds of the host's timers firing as they fall due.
    while (log.now < start + 10000) {
        // Finds the earliest due timer; on a tie the lower id wins, since the map runs in
        // ascending id and only a strictly earlier due replaces the pick.
        uint32_t id = 0;
        uint64_t due = UINT64_MAX;
        for (const auto& [tid, t] : log.timers)
            if (t.due < due) {
                id = tid;
                due = t.due;
            }
        // Fails if the session leaves no timer armed at all.
        ASSERT_NE(due, UINT64_MAX) << "no timer armed";
        log.now = due;
        // The timer is rescheduled before its handler runs, so a handler that stops or restarts it
        // leaves its own entry behind.
        log.timers[id].due += log.timers[id].period;
        // The client's time in whole seconds since the start: at start + 2750 ms, current is 2.
        media.current = static_cast<int32_t>((log.now - start) / 1000);
        const size_t before = log.calls.size();
        session.on_timer(id);
        for (size_t i = before; i < log.calls.size(); ++i) {
            const std::string& c = log.calls[i];
            if (c.rfind("status ", 0) == 0) ++asked;
            // Every label line, from poll or clock, must show the current second over 600.
            if (c.rfind("status ", 0) == 0 || c.rfind("time ", 0) == 0) {
                label_at.push_back(log.now);
                EXPECT_EQ(c.substr(c.find(' ') + 1), std::to_string(media.current) + "/600");
            }
        }
    }
    // Ten seconds of one-second polls give exactly ten status lines, whatever the clock does in
    // between.
    EXPECT_EQ(asked, 10);
    ASSERT_FALSE(label_at.empty());
    // No gap between label updates, counting from the start, may exceed kClockMs.
    EXPECT_LE(label_at.front() - start, play_session::kClockMs);
    for (size_t i = 1; i < label_at.size(); ++i) EXPECT_LE(label_at[i] - label_at[i - 1], play_session::kClockMs);
}

// Malformed addresses are refused: a non-hex hash and a plain file path.
TEST_F(Session, TheQueueTakesWellFormedAddressesWithinItsBounds) {
    EXPECT_FALSE(session.add_url(L"qvtp://7|nothex|A"));
    EXPECT_FALSE(session.add_url(L"/no/such/file.mp4"));
    // Sized so the whole address is exactly kMaxQueuedUrlChars: addr(L"") is the fixed part, and
    // the name fills the rest. With one more 'x' it is refused.
    std::wstring name(play_session::kMaxQueuedUrlChars - addr(L"").size(), L'x');
    EXPECT_TRUE(session.add_url(addr(name.c_str())));
    name += L'x';
    EXPECT_FALSE(session.add_url(addr(name.c_str())));
    session.clear_list();
    // Duplicates are accepted up to kMaxQueuedUrls; one more is refused, and popping one frees
    // room for B.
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
        log.calls.clear();
        // One of the two walk calls per step; each must open exactly one address.
        s.next ? session.next() : session.previous();
        EXPECT_EQ(log.opened(), std::vector<std::string>{narrow(addr(s.plays))}) << (s.next ? "next" : "previous");
    }
}

// A page opening address after address keeps the history bounded: the
// oldest go, by count and by length, and the walk stays on its address.
TEST_F(Session, TheHistoryKeepsTheLatestAddressesWithinItsBounds) {
    open(addr(L"first"));
    open(addr(L"second"));
    // The walk starts at the first entry, so one next moves it to index 1.
    session.next();
    ASSERT_EQ(session.history_index(), 1);
    // Ten more opens than the bound: the oldest are dropped, the newest (number kMaxHistoryUrls +
    // 9) is last, and the expected walk index is then 0.
    for (size_t i = 0; i < play_session::kMaxHistoryUrls + 10; ++i) open(addr(std::to_wstring(i).c_str()));
    EXPECT_EQ(session.history().size(), play_session::kMaxHistoryUrls);
    EXPECT_EQ(session.history().back(), addr(std::to_wstring(play_session::kMaxHistoryUrls + 9).c_str()));
    EXPECT_EQ(session.history_index(), 0);
    // Long addresses: the characters held stay within their bound.
    const std::wstring pad(60000, L'h');
    for (int i = 0; i < 100; ++i) open(addr((std::to_wstring(i) + pad).c_str()));
    size_t chars = 0;
    for (const auto& u : session.history()) chars += u.size();
    EXPECT_LE(chars, play_session::kMaxHistoryChars);
    EXPECT_EQ(session.history().back(), addr((L"99" + pad).c_str()));
    // The newest address is kept and is also the one playing.
    EXPECT_EQ(session.current_url(), session.history().back());
}

TEST_F(Session, TheBufferAdvertisementHoldsTheItemPausedForItsCountdown) {
    // The service's description (seconds 15 unless it names others)
    // overrides the page's address and time; a time of its below one
    // leaves the page's, and a page's below one is the default.
    const struct {
        // Rows trace the choice: a description with no address leaves the page's address; a
        // description address with 2 seconds overrides both page values; no page advertisement
        // plus a description address shows that address for the default time.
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
        media.ad_buffer = r.described_url;
        media.ad_seconds = r.described_seconds;
        log.calls.clear();
        // The page's address goes in as the buffer advertisement, with the page's seconds.
        session.open(addr(L"A"), r.page_url, L"", r.page_seconds, 0, 0);
        EXPECT_TRUE(log.saw(r.shown));
        // While the advertisement shows, the item opens paused (mute=0 being the stored default)
        // and the play buttons are off.
        EXPECT_TRUE(log.saw("item paused=1 mute=0"));
        EXPECT_TRUE(log.saw("buttons off"));
        EXPECT_EQ(session.countdown(), r.seconds);
        // Each second counts down; after zero the item plays and the ad goes.
        for (int32_t left = r.seconds - 1; left >= 0; --left) {
            session.on_timer(play_session::kCountdownTimer);
            EXPECT_EQ(log.calls.back(), "countdown " + std::to_string(left));
            EXPECT_FALSE(log.saw("pause 0"));
        }
        log.calls.clear();
        // The tick after zero resumes the item, closes the advertisement, turns the buttons back
        // on and stops the countdown timer.
        session.on_timer(play_session::kCountdownTimer);
        EXPECT_TRUE(log.saw("pause 0"));
        EXPECT_TRUE(log.saw("ad closed"));
        EXPECT_TRUE(log.saw("buttons on"));
        EXPECT_TRUE(log.saw("timer- " + std::to_string(play_session::kCountdownTimer)));
        // Stopped between rows so each open starts from idle.
        session.stop();
    }
    // Without an advertisement the item starts as asked, with the stored mute.
    media.ad_buffer.clear();
    // With no advertisement the item opens unpaused and takes the stored mute of 1.
    page.mute_setting = 1;
    log.calls.clear();
    open(addr(L"B"));
    EXPECT_TRUE(log.saw("item paused=0 mute=1"));
    EXPECT_EQ(session.countdown(), 0);
}

TEST_F(Session, StoppingEndsTheCountdownAndFullScreen) {
    // A five-second buffer advertisement keeps the countdown running when stop comes.
    session.open(addr(L"A"), L"http://ad.test/a", L"", 5, 0, 0);
    session.enter_full_screen();
    ASSERT_TRUE(session.full_screen());
    log.calls.clear();
    session.stop();
    EXPECT_EQ(session.countdown(), 0);
    EXPECT_FALSE(session.full_screen());
    EXPECT_TRUE(log.saw("window"));
    EXPECT_TRUE(log.saw("timer- " + std::to_string(play_session::kCountdownTimer)));
    EXPECT_TRUE(log.saw("video idle"));
    // The page hears of the stop last, after the screen, timers and video are back to idle.
    EXPECT_EQ(log.calls.back(), "page stopped");
}

TEST_F(Session, PausingShowsThePauseAdvertisementAndPlayingClosesIt) {
    // The third argument is the pause advertisement's address.
    session.open(addr(L"A"), L"", L"http://ad.test/p", 0, 0, 0);
    log.calls.clear();
    // The first toggle pauses the item (the scripted client stores 1), shows the pause
    // advertisement and starts its timer.
    session.play_pause();
    EXPECT_EQ(media.paused, 1);
    EXPECT_TRUE(log.saw("view paused"));
    EXPECT_TRUE(log.saw("pause ad http://ad.test/p"));
    EXPECT_TRUE(log.saw("timer+ " + std::to_string(play_session::kPauseAdTimer)));
    // Each tick of the pause advertisement timer repositions the advertisement.
    session.on_timer(play_session::kPauseAdTimer);
    EXPECT_EQ(log.calls.back(), "ad follows");
    log.calls.clear();
    // The second toggle resumes, closes the advertisement and does not show it again.
    session.play_pause();
    EXPECT_EQ(media.paused, 0);
    EXPECT_TRUE(log.saw("view playing"));
    EXPECT_TRUE(log.saw("ad closed"));
    EXPECT_FALSE(log.saw("pause ad http://ad.test/p"));
}

TEST_F(Session, AnIdlePointerInFullScreenHidesItselfAndThePanel) {
    open(addr(L"A"));
    screen.cursor = {100, 100};
    session.enter_full_screen();
    // The first tick only notes where the pointer is.
    session.on_idle_timer();
    EXPECT_FALSE(log.saw("panel shown"));
    const struct {
        bool near_bottom, over_panel;
        bool hides;
    } rows[] = {{false, false, true}, {true, false, false}, {false, true, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.near_bottom) + std::to_string(r.over_panel));
        screen.over_panel = r.over_panel;
        session.set_cursor_near_bottom(r.near_bottom);
        log.calls.clear();
        // Small moves within the square are rest.
        screen.cursor = {100 + play_session::kIdleSquare, 100 - play_session::kIdleSquare};
        // One millisecond short of kIdleHideMs, the tick must log "bar shown" and nothing more.
        timers.now += play_session::kIdleHideMs - 1;
        session.on_idle_timer();
        EXPECT_EQ(log.calls, std::vector<std::string>{"bar shown"});
        timers.now += 1;
        session.on_idle_timer();
        EXPECT_TRUE(log.saw("bar hidden"));
        EXPECT_EQ(log.saw("cursor hidden"), r.hides);
        EXPECT_EQ(log.saw("panel hidden"), r.hides);
        EXPECT_EQ(session.cursor_hidden(), r.hides);
        // A move brings the pointer, the panel and the bar back.
        log.calls.clear();
        // A real move brings the bar and the panel back, and the pointer too where it had been
        // hidden.
        screen.cursor = {300, 300};
        session.on_idle_timer();
        EXPECT_EQ(log.saw("cursor shown"), r.hides);
        EXPECT_TRUE(log.saw("panel shown"));
        EXPECT_TRUE(log.saw("bar shown"));
        screen.cursor = {100, 100};
        // Moving back to 100,100 is another move, so the next row's rest starts from this tick.
        session.on_idle_timer();
    }
    // Leaving full screen with the pointer hidden shows it again.
    session.set_cursor_near_bottom(false);
    screen.over_panel = false;
    // Neither near the bottom nor over the panel, and the full wait passed: the pointer hides.
    timers.now += play_session::kIdleHideMs;
    session.on_idle_timer();
    ASSERT_TRUE(session.cursor_hidden());
    // Leaving full screen shows a hidden pointer again, as its last call.
    session.leave_full_screen();
    EXPECT_FALSE(session.cursor_hidden());
    EXPECT_EQ(log.calls.back(), "cursor shown");
}

TEST_F(Session, FullScreenNeedsAVideoWindow) {
    // With no video window, entering full screen fails and the idle timer never starts.
    screen.has_video = false;
    session.enter_full_screen();
    EXPECT_FALSE(session.full_screen());
    EXPECT_FALSE(log.saw("timer+ " + std::to_string(play_session::kIdleTimer)));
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
        // Each row opens A afresh and unpaused, so the play key pauses it.
        open(addr(L"A"));
        media.paused = 0;
        if (r.full_screen) session.enter_full_screen();
        page.volume = r.volume_before;
        log.calls.clear();
        session.key(r.escape, r.action);
        EXPECT_TRUE(log.saw(r.does));
        EXPECT_EQ(page.volume, r.volume_after);
        // Esc in full screen only leaves it: the item still plays.
        if (r.escape && r.full_screen) {
            EXPECT_TRUE(session.playing());
        }
        // Back to a window so the next row starts out of full screen.
        session.leave_full_screen();
    }
    // Keys without an action do nothing.
    log.calls.clear();
    // "x" is in no table; "simple_label" is no hot key either, so both keys do nothing.
    session.key(false, L"x");
    session.key(false, L"simple_label");
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(Session, MuteFollowsTheClientAndIsKeptWithoutOne) {
    const struct {
        bool has_client;
        int32_t muted_before;
        int32_t stored;
    } rows[] = {{true, 0, 1}, {true, 1, 0}, {false, 0, 1}, {false, 1, 0}};
    for (const auto& r : rows) {
        media.has_client = r.has_client;
        media.muted = r.muted_before;
        log.calls.clear();
        session.toggle_mute();
        EXPECT_EQ(page.mute_setting, r.stored);
        EXPECT_EQ(log.calls.back(), "view mute " + std::to_string(r.stored));
    }
}

// The stored volume is in force before each item's first sample, for the
// first item, the next one and a replay, and again once the sound is
// unmuted: the client would play at full level otherwise.
TEST_F(Session, TheStoredVolumeHoldsForEveryItemAndAfterUnmute) {
    // The stored volume is clamped before use: -5 applies as 0 and 500 as 100.
    const struct { int32_t stored, applied; } rows[] = {{20, 20}, {0, 0}, {100, 100}, {-5, 0}, {500, 100}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.stored);
        page.volume = r.stored;
        const std::string applied = "volume " + std::to_string(r.applied);
        for (const wchar_t* name : {L"A", L"B"}) {
            log.calls.clear();
            open(addr(name));
            // The applied volume must appear before the item's open line.
            const auto at = std::find(log.calls.begin(), log.calls.end(), "open " + narrow(addr(name)));
            ASSERT_NE(at, log.calls.end());
            EXPECT_NE(std::find(log.calls.begin(), at, applied), at) << "not set before the item opened";
        }
        session.stop();
        log.calls.clear();
        // Replay reopens the last item, B, and sets the volume again.
        session.replay();
        EXPECT_EQ(log.opened(), std::vector<std::string>{narrow(addr(L"B"))});
        EXPECT_TRUE(log.saw(applied)) << "not set for the replay";

        // Mute, then unmute: unmuting applies the stored level again rather than another.
        media.muted = 0;
        session.toggle_mute();
        log.calls.clear();
        session.toggle_mute();
        EXPECT_EQ(page.mute_setting, 0);
        EXPECT_TRUE(log.saw(applied)) << "unmuted at another level";
    }
}

// The play key does what the play button does: it pauses and resumes what
// plays, and plays the item again after Stop or after the item ended.
TEST_F(Session, ThePlayKeyPlaysAgainAfterStopAndAtTheEnd) {
    // A press of the play key counts as a reopen only if it opens exactly A and the session then
    // plays.
    const auto play_key_opens = [&] {
        log.calls.clear();
        session.key(false, L"paly_label");
        return log.opened() == std::vector<std::string>{narrow(addr(L"A"))} && session.playing();
    };
    open(addr(L"A"));
    session.key(false, L"paly_label");
    EXPECT_TRUE(log.saw("view paused"));
    // The journal was not cleared after the open, so a single entry means the key paused without
    // opening again.
    EXPECT_TRUE(log.opened().size() == 1);
    // Set by hand so the next press sees a paused item and resumes it.
    media.paused = 1;
    log.calls.clear();
    session.key(false, L"paly_label");
    EXPECT_TRUE(log.saw("view playing"));
    EXPECT_TRUE(log.opened().empty());

    media.paused = 0;
    session.key(false, L"stop_label");
    ASSERT_FALSE(session.playing());
    EXPECT_TRUE(play_key_opens()) << "after Stop";

    // With nothing queued the end stops the player; the play key then reopens A.
    poll_at(100, 100);
    ASSERT_FALSE(session.playing());
    EXPECT_TRUE(play_key_opens()) << "after the end";
}

TEST(SessionView, StartShowsTheStoredMuteAndVolume) {
    faked f;
    f.page.mute_setting = 1;
    f.page.volume = 30;
    f.session.start();
    // Start makes exactly these two calls, the mute before the volume.
    EXPECT_EQ(f.log.calls, (std::vector<std::string>{"view mute 1", "view volume 30"}));
}

TEST_F(Session, NothingActsBeforeStartOrAfterShut) {
    open(addr(L"A"));
    session.enter_full_screen();
    log.calls.clear();
    // Shut stops the four session timers and closes the advertisement.
    session.shut();
    for (uint32_t id : {play_session::kCountdownTimer, play_session::kIdleTimer, play_session::kPauseAdTimer,
                        play_session::kClockTimer})
        EXPECT_TRUE(log.saw("timer- " + std::to_string(id)));
    EXPECT_TRUE(log.saw("ad closed"));
    log.calls.clear();
    // After shut every entry point is silent, and paused answers false.
    open(addr(L"B"));
    session.stop();
    session.play_pause();
    session.key(false, L"stop_label");
    session.on_timer(play_session::kPollTimer);
    session.on_idle_timer();
    EXPECT_TRUE(log.calls.empty());
    EXPECT_FALSE(session.paused());

    // A session that was never started also ignores open and shut.
    faked idle;
    idle.session.open(addr(L"A"), L"", L"", 0, 0, 0);
    idle.session.shut();
    EXPECT_TRUE(idle.log.calls.empty());
}

// ---------------------------------------------------------------- commands

TEST(Commands, NamesIdsAndKeysAreTheOnesOutsideUses) {
    // Pages, the desktop player and the hot-key file know the commands by
    // these; a change here breaks them.
    const struct {
        const wchar_t* name;
        int32_t dispatch_id;
        bool npapi;
        const wchar_t* hot_key;
        size_t args;
        // Rows must follow the table's order, which is compared index by index.
        command_result result;
    } expected[] = {
        {L"OpenURL", 1, true, nullptr, 1, command_result::none},
        {L"Play", 2, true, L"paly_label", 0, command_result::none},
        {L"Stop", 3, true, L"stop_label", 0, command_result::none},
        {L"FullScreen", 4, true, L"fullscreen_label", 0, command_result::none},
        {L"IsFullScreen", 5, true, nullptr, 0, command_result::number},
        {L"IsPause", 6, true, nullptr, 0, command_result::number},
        {L"IsBuffing", 7, true, nullptr, 0, command_result::number},
        {L"IsPlaying", 8, true, nullptr, 0, command_result::number},
        {L"IsInstalled", 9, true, nullptr, 0, command_result::boolean},
        {L"GetVersion", 10, true, nullptr, 0, command_result::number},
        {L"OpenURLEx", 11, true, nullptr, 6, command_result::none},
        {L"IsInit", 12, true, nullptr, 0, command_result::number},
        {L"AddUrl", 13, true, nullptr, 1, command_result::none},
        {L"ClearList", 14, true, nullptr, 0, command_result::none},
        {L"GetListCount", 15, true, nullptr, 0, command_result::number},
        {L"SetMode", 16, false, nullptr, 1, command_result::none},
        {L"GetCurName", 17, false, nullptr, 0, command_result::text},
        {L"Add", 0, true, nullptr, 0, command_result::none},
        {nullptr, 0, false, L"fast_label", 0, command_result::none},
        {nullptr, 0, false, L"rewind_label", 0, command_result::none},
        {nullptr, 0, false, L"addvolume_label", 0, command_result::none},
        {nullptr, 0, false, L"reducevolume_label", 0, command_result::none},
        {nullptr, 0, false, L"mute_label", 0, command_result::none},
        {nullptr, 0, false, nullptr, 1, command_result::none},  // the menu's sound track
    };
    // Sizes are checked first so the indexed compare cannot run past either end.
    const auto table = PlayerCommands();
    ASSERT_EQ(table.size(), std::size(expected));
    // Null names and keys compare as "-", so a null and a name compare as plain strings.
    auto text = [](const wchar_t* t) { return t != nullptr ? narrow(t) : std::string("-"); };
    for (size_t i = 0; i < table.size(); ++i) {
        const auto& c = table[i];
        const auto& e = expected[i];
        SCOPED_TRACE(text(e.name) + " " + text(e.hot_key));
        EXPECT_EQ(text(c.name), text(e.name));
        EXPECT_EQ(c.dispatch_id, e.dispatch_id);
        EXPECT_EQ(c.npapi, e.npapi);
        EXPECT_EQ(text(c.hot_key), text(e.hot_key));
        EXPECT_EQ(c.arg_count, e.args);
        EXPECT_EQ(c.result, e.result);
    }
    // The control's methods are the commands with a dispatch id, in order.
    EXPECT_EQ(DispatchCommands().size(), 17u);
    EXPECT_EQ(FindDispatchCommand(0), nullptr);
    EXPECT_EQ(FindDispatchCommand(18), nullptr);
    // Script names are exact for NPAPI and of any case for ActiveX; the
    // control's own methods are not NPAPI's.
    EXPECT_EQ(FindScriptCommand(L"play"), nullptr);
    EXPECT_EQ(FindScriptCommand(L"SetMode"), nullptr);
    EXPECT_EQ(FindScriptCommand(L"GetCurName"), nullptr);
    EXPECT_EQ(FindDispatchCommand(L"Add"), nullptr);
    EXPECT_EQ(FindDispatchCommand(L"opEnUrLex"), FindDispatchCommand(11));
    EXPECT_EQ(FindHotKeyCommand(L"simple_label"), nullptr);
    EXPECT_EQ(FindHotKeyCommand(L"PALY_LABEL"), nullptr);
}

TEST(Commands, EveryEntryPointReachesTheSameCommand) {
    // A script name, a dispatch id and a hot key of one command find one
    // entry of the table, and the session does the same for it.
    const struct {
        const wchar_t* name;
        int32_t dispatch_id;
        const wchar_t* hot_key;
        const char* does;
    } rows[] = {
        {L"Play", 2, L"paly_label", "view paused"},
        {L"Stop", 3, L"stop_label", "page stopped"},
        {L"FullScreen", 4, L"fullscreen_label", "full screen"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(narrow(r.name));
        // The name, the id and the key must find the very same table entry, compared by address.
        const command_info* by_name = FindScriptCommand(r.name);
        ASSERT_NE(by_name, nullptr);
        EXPECT_EQ(FindDispatchCommand(r.dispatch_id), by_name);
        EXPECT_EQ(FindDispatchCommand(r.name), by_name);
        EXPECT_EQ(FindHotKeyCommand(r.hot_key), by_name);
        // By the key and by the command, on sessions alike.
        for (bool by_key : {true, false}) {
            // A fresh session for each path, so the two journals do not mix.
            faked f;
            f.session.start();
            f.session.open(addr(L"A"), L"", L"", 0, 0, 0);
            f.log.calls.clear();
            command_answer answer;
            if (by_key)
                f.session.key(false, r.hot_key);
            else
                EXPECT_TRUE(f.session.run(by_name->id, {}, answer));
            EXPECT_TRUE(f.log.saw(r.does)) << (by_key ? "key" : "command");
        }
    }
}

TEST_F(Session, CommandsCarryTheirArgumentsAndAnswer) {
    command_answer answer;
    // open_url_ex: address, advertisement addresses, seconds, start paused, down.
    EXPECT_TRUE(
        session.run(player_command::open_url_ex, {{addr(L"A"), L"", L"http://ad.test/p"}, {0, 0, 0, 3, 1, 0}}, answer));
    EXPECT_TRUE(log.saw("item paused=1 mute=0"));
    // Play then pauses and shows the pause advertisement passed as the third string.
    EXPECT_TRUE(session.run(player_command::play, {}, answer));
    EXPECT_TRUE(log.saw("pause ad http://ad.test/p"));
    EXPECT_TRUE(session.run(player_command::get_cur_name, {}, answer));
    EXPECT_EQ(answer.text, L"A");
    EXPECT_TRUE(session.run(player_command::is_playing, {}, answer));
    EXPECT_EQ(answer.number, 1);
    // add_url answers 1 when the address is queued and 0 when refused, while run itself succeeds
    // both times.
    EXPECT_TRUE(session.run(player_command::add_url, {{addr(L"B")}}, answer));
    EXPECT_EQ(answer.number, 1);
    EXPECT_TRUE(session.run(player_command::add_url, {{L"qvtp://bad"}}, answer));
    EXPECT_EQ(answer.number, 0);
    EXPECT_TRUE(session.run(player_command::get_list_count, {}, answer));
    EXPECT_EQ(answer.number, 1);
    // What the faces answer themselves is not the session's.
    for (player_command c : {player_command::is_installed, player_command::get_version, player_command::is_init,
                             player_command::set_mode, player_command::add})
        EXPECT_FALSE(session.run(c, {}, answer));
}

}  // namespace
