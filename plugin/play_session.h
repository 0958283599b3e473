#pragma once
// The play session: what the plug-in's player does, apart from any window.
// It keeps the queue of further addresses and the history of opened ones,
// decides what plays next when an item ends, which text the time label
// shows (the time, the buffering figure or the connection state), runs the
// buffer advertisement's countdown and the pause advertisement, hides the
// pointer and the panel of an idle full screen, carries out the hot-key
// actions and keeps the mute and volume settings. Everything it does to the
// media client, timers, windows, advertisements and the page goes through
// one narrow role each (media, timers, view, screen, ads, page), so the
// rules run the same against the panel's windows and a test's fakes.
//
// One thread (the host's user-interface thread). Before start and after
// shut every call does nothing, and queries answer as idle.
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/player_commands.h"

// Where an advertisement shows: while the item buffers, or while paused.
enum class ad_mode { buffer, pause };

class play_session {
public:
    // Timer ids, as the host's timers carry them back to on_timer.
    static constexpr uint32_t kPollTimer = 1000;
    static constexpr uint32_t kCountdownTimer = 1234;
    static constexpr uint32_t kIdleTimer = 2213;
    static constexpr uint32_t kPauseAdTimer = 15;
    // Keeps the time label with the picture between the second-long polls.
    static constexpr uint32_t kClockTimer = 2214;
    static constexpr uint32_t kClockMs = 250;
    static constexpr uint32_t kCountdownMs = 1000;
    static constexpr uint32_t kIdleTimerMs = 500;
    static constexpr uint32_t kPauseAdMs = 500;
    // A pointer resting this long hides itself and the panel in full screen.
    static constexpr uint64_t kIdleHideMs = 3000;
    // The pointer rests while it stays within this distance of its last point.
    static constexpr int kIdleSquare = 15;
    static constexpr int32_t kDefaultAdSeconds = 15;
    // What a page may queue: a play list, not the page's memory.
    static constexpr size_t kMaxQueuedUrls = 256;
    static constexpr size_t kMaxQueuedUrlChars = 4096;
    // What the history of opened addresses may hold: the oldest go first,
    // so a page opening address after address keeps the last ones only.
    static constexpr size_t kMaxHistoryUrls = 256;
    static constexpr size_t kMaxHistoryChars = 1024 * 1024;
    // One press of fast forward or rewind, in seconds.
    static constexpr int32_t kStepSeconds = 5;
    // One press of volume up or down.
    static constexpr int32_t kVolumeStep = 10;

    enum class page_event { opened, stopped };
    enum class setting { mute, volume, track };
    struct point {
        int x = 0;
        int y = 0;
    };

    // What the session reaches, one narrow role each, so that the panel,
    // the play object and a test each stand for the part they know. Media
    // calls answer as the media client does (raw figures where the
    // client's answers differ by decoder).
    class media {
    public:
        virtual void media_open(const std::wstring& url, int32_t start_paused, int32_t down, int32_t mute) = 0;
        virtual void media_close() = 0;
        virtual void arm_poll(bool on) = 0;
        virtual bool media_ready() = 0;  // the item is initialised
        virtual bool media_playing() = 0;
        virtual int32_t media_paused() = 0;
        virtual void media_set_paused(int32_t paused) = 0;
        virtual int32_t media_muted() = 0;
        // The client's answer: negative when there is no client to ask.
        virtual int32_t media_set_muted(int32_t mute) = 0;
        virtual void media_set_volume(int32_t volume) = 0;
        virtual void media_set_sound_track(int32_t track) = 0;  // 0 both, 1 left, 2 right
        virtual void media_step(int32_t seconds, int32_t direction) = 0;
        virtual void media_seek(int32_t seconds) = 0;
        // False when the client has no time to tell.
        virtual bool media_time(int32_t& current, int32_t& total) = 0;
        virtual int32_t media_error() = 0;
        // Why the service could not be started (empty when it could).
        virtual std::wstring media_service_report() = 0;
        virtual int32_t media_state() = 0;
        virtual bool media_buffering() = 0;
        // The service's advertisement description (outputs as found).
        virtual void ad_info(std::wstring& buffer_url, std::wstring& pause_url, int32_t& seconds) = 0;

    protected:
        ~media() = default;
    };

    // Timers (ids above), carried back to on_timer, and the time they run on.
    class timers {
    public:
        virtual void start_timer(uint32_t id, uint32_t ms) = 0;
        virtual void stop_timer(uint32_t id) = 0;
        virtual uint64_t now_ms() = 0;

    protected:
        ~timers() = default;
    };

    // The panel's controls and the video window's idle box: they show the
    // session's state and hold none of their own.
    class view {
    public:
        virtual void show_opened() = 0;   // pause button, time label, stop enabled
        virtual void show_stopped() = 0;  // time label, slider and buttons at rest
        virtual void show_paused(bool paused) = 0;
        virtual void enable_play_buttons(bool enable) = 0;
        // The time, or the buffering figure; asks the service how full its buffer is.
        virtual void show_status(int32_t current, int32_t total) = 0;
        // The same from the clock alone: the buffering figure as last asked.
        virtual void show_time(int32_t current, int32_t total) = 0;
        virtual void show_state(int32_t state) = 0;  // the connection state's text
        // Why the play stopped by itself: the client's local error code
        // (the service's report with it, when it could not be started).
        virtual void show_stop_reason(int32_t error, const std::wstring& report) = 0;
        virtual void show_position(int32_t current, int32_t total) = 0;
        virtual void move_position(int32_t seconds) = 0;
        virtual void show_mute(int32_t mute) = 0;
        virtual void show_volume(int32_t volume) = 0;
        // Whether something plays; the video window is shown when it does.
        virtual void set_video_playing(bool playing) = 0;

    protected:
        ~view() = default;
    };

    // Full screen and the pointer over it.
    class screen {
    public:
        // False (and nothing changed) when there is no video window.
        virtual bool enter_full_screen() = 0;
        virtual void leave_full_screen() = 0;
        virtual point cursor_pos() = 0;
        virtual void show_cursor(bool show) = 0;
        virtual void show_caption_bar(bool show) = 0;
        virtual bool pointer_over_panel(point pt) = 0;
        virtual void hide_panel() = 0;
        virtual void show_panel_over_bottom() = 0;

    protected:
        ~screen() = default;
    };

    // Advertisements: one at a time; show_ad answers whether one shows.
    class ads {
    public:
        virtual bool show_ad(const std::wstring& url, ad_mode mode) = 0;
        virtual void ad_countdown(int32_t seconds) = 0;
        virtual void ad_reposition() = 0;
        virtual void close_ad() = 0;

    protected:
        ~ads() = default;
    };

    // The page that embeds the player, the settings file and the log.
    class page {
    public:
        virtual void tell_page(page_event event) = 0;
        virtual int32_t stored(setting which) = 0;
        virtual void store(setting which, int32_t value) = 0;
        virtual void log(const std::wstring& line) = 0;

    protected:
        ~page() = default;
    };

    // The roles outlive the session.
    play_session(media& m, timers& t, view& v, screen& s, ads& a, page& p)
        : media_(m), timers_(t), view_(v), screen_(s), ads_(a), page_(p) {}
    play_session(const play_session&) = delete;
    play_session& operator=(const play_session&) = delete;

    // From here on calls act (the media client is there); the view shows
    // the stored mute and volume.
    void start();
    // Timers stopped, advertisement closed, pointer shown; calls do nothing
    // from here on.
    void shut();
    bool running() const { return state_ == run_state::running; }

    // An existing file (not a folder), or an address a page may open.
    static bool check_url(const std::wstring& url);
    // A "qvtp://" address with a first field of at least one character and
    // a second field of 40 hexadecimal digits that the service reads.
    static bool check_page_url(const std::wstring& url);
    // The file name of an existing file, else the text after the last '|'.
    static std::wstring title_of(const std::wstring& url);

    void open(const std::wstring& url, const std::wstring& buffer_url, const std::wstring& pause_url,
              int32_t ad_seconds, int32_t start_paused, int32_t down);
    // Opens the current address again (the play button of a stopped player).
    void replay();
    bool add_url(const std::wstring& url);
    void play_pause();
    // The play button (and its key): pauses or resumes what plays, and
    // opens the current address again when nothing plays.
    void play_button();
    void stop();
    void step(int32_t direction);  // 1 forward, 0 back
    void seek(int32_t seconds);
    void toggle_mute();
    void set_sound_track(int32_t track);
    void change_volume(int32_t delta);
    void set_volume(int32_t volume);
    // The previous and next addresses of the history, wrapping round.
    void previous();
    void next();
    // A key: `plain_escape` for Esc without modifiers, `action` what the
    // hot-key table names for it (its command, see player_commands.h).
    void key(bool plain_escape, const std::wstring& action);
    // A right-click menu item: its command of the table (see
    // player_commands.h); false when the item names none.
    bool menu(std::wstring_view item);
    // Carries out a command of the player's table with its arguments
    // (open_url_ex: texts address, buffer and pause advertisement; numbers
    // 3 to 5 advertisement seconds, start paused, down flag); queries and
    // add_url (1 queued, 0 refused) answer in `answer`. False for commands
    // that are not the session's (the faces answer those themselves).
    bool run(player_command command, const command_args& args, command_answer& answer,
             command_face face = command_face::npapi);
    // A command without arguments whose answer is not wanted.
    void run(player_command command, command_face face) {
        command_answer ignored;
        run(command, {}, ignored, face);
    }
    // The last command run, and who asked (diagnostics and tests).
    struct ran {
        player_command command;
        command_face face;
        bool operator==(const ran&) const = default;
    };
    const ran& last_run() const { return last_run_; }
    void enter_full_screen();
    void leave_full_screen();
    void toggle_full_screen();
    void set_cursor_near_bottom(bool near) { cursor_near_bottom_ = near; }
    void on_timer(uint32_t id);
    void on_idle_timer();

    bool playing() const { return playing_; }
    // What script's IsPlaying answers: a play the client already gave up
    // is none, even before the next poll stops it.
    bool playing_for_page() const;
    bool full_screen() const { return full_screen_; }
    bool paused() const;
    bool buffering() const;
    bool cursor_hidden() const { return !cursor_shown_; }
    int32_t countdown() const { return countdown_; }
    int32_t list_count() const { return static_cast<int32_t>(queue_.size()); }
    void clear_list() { queue_.clear(); }
    std::wstring pop_next_url();
    const std::wstring& title() const { return title_; }
    const std::wstring& current_url() const { return current_url_; }
    const std::vector<std::wstring>& history() const { return history_; }
    int32_t history_index() const { return history_index_; }

private:
    enum class run_state { before, running, shut };

    void on_poll();
    void on_clock();
    void on_countdown();
    void stop_item_timers();
    void show_cursor();
    // The stored volume, within 0 to 100.
    int32_t stored_volume();
    void log(const wchar_t* format, int32_t value);
    // Adds an address not yet there, dropping the oldest past the bounds.
    void remember(const std::wstring& url);

    media& media_;
    timers& timers_;
    view& view_;
    screen& screen_;
    ads& ads_;
    page& page_;
    run_state state_ = run_state::before;
    ran last_run_{player_command::add, command_face::npapi};
    std::list<std::wstring> queue_;
    std::vector<std::wstring> history_;
    size_t history_chars_ = 0;
    int32_t history_index_ = -1;
    std::wstring current_url_;
    std::wstring title_;
    std::wstring buffer_url_;
    std::wstring pause_url_;
    int32_t ad_seconds_ = 0;
    int32_t countdown_ = 0;
    bool playing_ = false;
    bool full_screen_ = false;
    // Idle rule state.
    uint64_t last_move_ms_ = 0;
    point last_point_{};
    bool cursor_shown_ = true;
    bool first_move_ = false;
    bool cursor_near_bottom_ = true;
};
