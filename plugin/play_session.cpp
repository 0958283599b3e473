#include "plugin/play_session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <system_error>

#include "foundation/text.h"
#include "platform/fs/fs.h"
#include "service/service_client.h"

namespace {

bool is_existing_file(const std::wstring& path) {
    if (path.empty()) return false;
    struct stat st {};
    return ::stat(kavo::platform::fs_name(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// ---------------------------------------------------------------- addresses

bool play_session::check_url(const std::wstring& url) { return is_existing_file(url) || check_page_url(url); }

bool play_session::check_page_url(const std::wstring& url) {
    // And what the service itself will accept: the hash names its cache
    // file and goes into request paths.
    return !kavo::local_service::CheckQvtpAddress(url, kavo::local_service::qvtp_rule::service);
}

std::wstring play_session::title_of(const std::wstring& url) {
    if (is_existing_file(url)) {
        const size_t slash = url.find_last_of(L"/\\");
        return slash == std::wstring::npos ? url : url.substr(slash + 1);
    }
    const size_t bar = url.rfind(L'|');
    return bar == std::wstring::npos ? url : url.substr(bar + 1);
}

bool play_session::add_url(const std::wstring& url) {
    if (!running() || !check_url(url) || url.size() > kMaxQueuedUrlChars || queue_.size() >= kMaxQueuedUrls)
        return false;
    queue_.push_back(url);
    return true;
}

std::wstring play_session::pop_next_url() {
    if (queue_.empty()) return {};
    std::wstring next = std::move(queue_.front());
    queue_.pop_front();
    return next;
}

// ---------------------------------------------------------------- playing

void play_session::start() {
    state_ = run_state::running;
    view_.show_mute(page_.stored(setting::mute) == 1 ? 1 : 0);
    view_.show_volume(page_.stored(setting::volume));
}

void play_session::log(const wchar_t* format, int32_t value) {
    wchar_t line[128];
    std::swprintf(line, 128, format, value);
    page_.log(line);
}

void play_session::stop_item_timers() {
    timers_.stop_timer(kCountdownTimer);
    timers_.stop_timer(kPauseAdTimer);
    timers_.stop_timer(kClockTimer);
    countdown_ = 0;
}

void play_session::open(const std::wstring& url, const std::wstring& buffer_url, const std::wstring& pause_url,
                        int32_t ad_seconds, int32_t start_paused, int32_t down) {
    if (!running()) return;
    page_.log(L"begin Play_Open...<<");
    if (!check_url(url)) {
        page_.log(L"Play_Open url format error<<");
        // Why: no such file, or the rule of addresses it breaks.
        const std::error_code why = kavo::local_service::CheckQvtpAddress(url, kavo::local_service::qvtp_rule::service);
        page_.log(L"Play_Open: " + utf8_to_wide(why ? why.message() : "not an address, and no such file") + L"<<");
        return;
    }
    ads_.close_ad();
    if (media_.media_ready()) {
        page_.log(L"play_stop<<");
        stop();
    }
    // What ran before is stopped: no countdown of it may resume the new item.
    stop_item_timers();

    title_ = title_of(url);
    page_.tell_page(page_event::opened);
    view_.set_video_playing(true);
    view_.show_opened();
    timers_.start_timer(kClockTimer, kClockMs);

    buffer_url_ = buffer_url;
    pause_url_ = pause_url;
    ad_seconds_ = ad_seconds;
    std::wstring ad_buffer, ad_pause;
    int32_t ad_time = kDefaultAdSeconds;
    media_.ad_info(ad_buffer, ad_pause, ad_time);
    if (!ad_buffer.empty()) buffer_url_ = ad_buffer;
    if (!ad_pause.empty()) pause_url_ = ad_pause;
    if (ad_time > 0) ad_seconds_ = ad_time;
    if (ad_seconds_ < 1) ad_seconds_ = kDefaultAdSeconds;
    // The item waits paused behind its buffer advertisement.
    if (!buffer_url_.empty()) start_paused = 1;

    remember(url);
    current_url_ = url;

    // The user's level from the first sample: the client starts every item
    // at full level otherwise.
    media_.media_set_volume(stored_volume());
    media_.media_open(url, start_paused, down, page_.stored(setting::mute));
    playing_ = true;

    if (!buffer_url_.empty() && ad_seconds_ != 0) {
        countdown_ = ad_seconds_;
        log(L"ad countdown %02d<<", countdown_);
        timers_.start_timer(kCountdownTimer, kCountdownMs);
        if (ads_.show_ad(buffer_url_, ad_mode::buffer)) ads_.ad_countdown(countdown_);
        view_.enable_play_buttons(false);
    }
    page_.log(L"Play_Open ok<<");
}

void play_session::remember(const std::wstring& url) {
    if (std::find(history_.begin(), history_.end(), url) != history_.end()) return;
    history_.push_back(url);
    history_chars_ += url.size();
    size_t drop = 0;
    while (history_.size() - drop > 1 &&
           (history_.size() - drop > kMaxHistoryUrls || history_chars_ > kMaxHistoryChars))
        history_chars_ -= history_[drop++].size();
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
    // The index keeps to the address it was on, or the oldest left.
    if (history_index_ == -1) history_index_ = 0;
    history_index_ = std::max<int32_t>(0, history_index_ - static_cast<int32_t>(drop));
}

void play_session::replay() {
    if (!running() || current_url_.size() <= 3) return;
    const std::wstring url = current_url_;
    open(url, L"", L"", 0, 0, 0);
}

void play_session::stop() {
    if (!running()) return;
    playing_ = false;
    ads_.close_ad();
    // A countdown of the stopped item must not resume anything later.
    stop_item_timers();
    view_.enable_play_buttons(true);
    media_.media_close();
    view_.set_video_playing(false);
    if (full_screen_) leave_full_screen();
    view_.show_stopped();
    title_.clear();
    page_.tell_page(page_event::stopped);
}

void play_session::play_button() {
    if (!running()) return;
    // Stopped, or at the end of the item: play starts it again.
    if (playing_)
        play_pause();
    else
        replay();
}

void play_session::play_pause() {
    if (!running() || !media_.media_ready()) return;
    media_.media_set_paused(media_.media_paused() != 1 ? 1 : 0);
    // The state as the client has it now: decoders answer the call itself
    // differently (the new state, or 0 for done).
    const bool now_paused = media_.media_paused() != 0;
    view_.show_paused(now_paused);
    if (!now_paused) {
        ads_.close_ad();
        return;
    }
    timers_.stop_timer(kPauseAdTimer);
    ads_.close_ad();
    if (!pause_url_.empty()) {
        ads_.show_ad(pause_url_, ad_mode::pause);
        timers_.start_timer(kPauseAdTimer, kPauseAdMs);
    }
}

void play_session::step(int32_t direction) {
    if (!running() || !media_.media_ready()) return;
    view_.move_position(direction == 1 ? kStepSeconds : -kStepSeconds);
    media_.media_step(kStepSeconds, direction);
}

void play_session::seek(int32_t seconds) {
    if (running()) media_.media_seek(seconds);
}

void play_session::toggle_mute() {
    if (!running()) return;
    const int32_t wanted = media_.media_muted() != 1 ? 1 : 0;
    // The state as the client has it now (decoders answer the call itself
    // differently); without a client the choice is kept for the next open.
    const int32_t result = media_.media_set_muted(wanted) < 0 ? wanted : (media_.media_muted() != 0 ? 1 : 0);
    page_.store(setting::mute, result);
    // Unmuted, the sound comes back at the user's level, not at full.
    if (result == 0) media_.media_set_volume(stored_volume());
    view_.show_mute(result);
}

void play_session::set_sound_track(int32_t track) {
    if (track < 0 || track > 2) return;
    // Kept for the next film whether or not one plays now.
    if (media_.media_playing()) media_.media_set_sound_track(track);
    page_.store(setting::track, track);
}

int32_t play_session::stored_volume() {
    const int32_t v = page_.stored(setting::volume);
    return v > 100 ? 100 : v < 0 ? 0 : v;
}

void play_session::change_volume(int32_t delta) {
    if (!running()) return;
    // The stored figure is whatever the settings file holds.
    const int64_t wanted = static_cast<int64_t>(page_.stored(setting::volume)) + delta;
    set_volume(wanted > 100 ? 100 : wanted < 1 ? 0 : static_cast<int32_t>(wanted));
}

void play_session::set_volume(int32_t volume) {
    if (!running()) return;
    media_.media_set_volume(volume);
    view_.show_volume(volume);
    page_.store(setting::volume, volume);
}

void play_session::previous() {
    if (!running() || history_index_ < 0 || history_.empty()) return;
    if (history_index_ != 0) --history_index_;
    if (history_index_ >= static_cast<int32_t>(history_.size())) history_index_ = 0;
    const std::wstring url = history_[static_cast<size_t>(history_index_)];
    open(url, L"", L"", 0, 0, 0);
}

void play_session::next() {
    if (!running() || history_index_ < 0 || history_.empty()) return;
    if (history_index_ + 1 >= static_cast<int32_t>(history_.size()))
        history_index_ = 0;
    else
        ++history_index_;
    const std::wstring url = history_[static_cast<size_t>(history_index_)];
    open(url, L"", L"", 0, 0, 0);
}

bool play_session::playing_for_page() const {
    // A play the client already gave up (the service ended or could not
    // start) is none, even before the next poll stops it.
    return playing_ && !(media_.media_error() > 0 && media_.media_playing());
}

bool play_session::paused() const { return running() && media_.media_paused() != 0; }
bool play_session::buffering() const { return running() && media_.media_ready() && media_.media_buffering(); }

// ---------------------------------------------------------------- keys

void play_session::key(bool plain_escape, const std::wstring& action) {
    if (!running()) return;
    // Esc leaves full screen whatever the key table says: it is the one
    // way out every user tries first.
    if (plain_escape && full_screen_) {
        leave_full_screen();
        return;
    }
    if (action.size() <= 1) return;
    // Keys bound to "simple_label", "SwitchingSubtitles_label",
    // "frontfile_label" and "nextfile_label" have no command in the plug-in.
    if (const command_info* c = FindHotKeyCommand(action)) run(c->id, command_face::key);
}

bool play_session::menu(std::wstring_view item) {
    const menu_command* m = FindMenuCommand(item);
    if (m == nullptr) return false;
    command_args args;
    args.number[0] = m->number;
    command_answer ignored;
    run(m->command, args, ignored, command_face::menu);
    return true;
}

bool play_session::run(player_command command, const command_args& args, command_answer& answer, command_face face) {
    last_run_ = {command, face};
    const command_info& row = CommandInfo(command);
    if (row.run == nullptr) return false;
    row.run(*this, args, answer, face);
    return true;
}

// What the session does for each command of the table.
namespace command_run {

using S = play_session;
using Args = const command_args&;
using Answer = command_answer&;
using F = command_face;

void open_url(S& s, Args a, Answer, F) { s.open(a.text[0], L"", L"", 0, 0, 0); }

// Numbers 3 to 5: advertisement seconds, start paused, down flag.
void open_url_ex(S& s, Args a, Answer, F) {
    s.open(a.text[0], a.text[1], a.text[2], a.number[3], a.number[4], a.number[5]);
}
// Script pauses or resumes what plays; the user's hand is the play
// button's, which also opens a stopped item again.
void play(S& s, Args, Answer, F face) {
    if (by_user(face))
        s.play_button();
    else
        s.play_pause();
}
void stop(S& s, Args, Answer, F) { s.stop(); }

void full_screen(S& s, Args, Answer, F) { s.toggle_full_screen(); }

void is_full_screen(S& s, Args, Answer r, F) { r.number = s.full_screen() ? 1 : 0; }

void is_pause(S& s, Args, Answer r, F) { r.number = s.paused() ? 1 : 0; }

void is_buffing(S& s, Args, Answer r, F) { r.number = s.buffering() ? 1 : 0; }

void is_playing(S& s, Args, Answer r, F) { r.number = s.playing_for_page() ? 1 : 0; }

// 1 queued, 0 refused.
void add_url(S& s, Args a, Answer r, F) { r.number = s.add_url(a.text[0]) ? 1 : 0; }

void clear_list(S& s, Args, Answer, F) { s.clear_list(); }

void get_list_count(S& s, Args, Answer r, F) { r.number = s.list_count(); }

void get_cur_name(S& s, Args, Answer r, F) { r.text = s.title(); }

void step_forward(S& s, Args, Answer, F) { s.step(1); }

void step_back(S& s, Args, Answer, F) { s.step(0); }

void volume_up(S& s, Args, Answer, F) { s.change_volume(S::kVolumeStep); }

void volume_down(S& s, Args, Answer, F) { s.change_volume(-S::kVolumeStep); }

void toggle_mute(S& s, Args, Answer, F) { s.toggle_mute(); }
void sound_track(S& s, Args a, Answer, F) { s.set_sound_track(a.number[0]); }

}  // namespace command_run

// ---------------------------------------------------------------- timers

void play_session::on_timer(uint32_t id) {
    if (!running()) return;
    switch (id) {
        case kPollTimer:
            on_poll();
            break;
        case kCountdownTimer:
            on_countdown();
            break;
        case kIdleTimer:
            on_idle_timer();
            break;
        case kPauseAdTimer:
            ads_.ad_reposition();
            break;
        case kClockTimer:
            on_clock();
            break;
        default:
            break;
    }
}

void play_session::on_clock() {
    // The second-long poll alone left the label up to a second and more
    // behind the picture; between polls only the label follows the time.
    // The service is asked about its buffer by the poll alone: the question
    // shares a lock with the decoder's stream reads.
    if (!playing_ || !media_.media_playing() || !media_.media_ready()) return;
    int32_t current = 0, total = 0;
    if (!media_.media_time(current, total) || current > total) return;
    view_.show_time(current, total);
}

void play_session::on_poll() {
    media_.arm_poll(false);
    if (const int32_t error = media_.media_error(); error > 0 && media_.media_playing()) {
        const std::wstring report = media_.media_service_report();
        stop();
        log(L"play stopped, local error %d<<", error);
        if (!report.empty()) page_.log(L"service: " + report + L"<<");
        view_.show_stop_reason(error, report);
    }
    if (media_.media_playing() && media_.media_ready()) {
        int32_t current = 0, total = 0;
        media_.media_time(current, total);
        if (current <= total) {
            view_.show_status(current, total);
            view_.show_position(current, total);
            // The end of the item: the next queued address follows.
            if (total != 0 && current != 0 && current >= total - 1) {
                media_.arm_poll(false);
                stop();
                const std::wstring next = pop_next_url();
                if (!next.empty()) open(next, buffer_url_, pause_url_, ad_seconds_, 0, 0);
            }
        }
    } else if (media_.media_playing() && !media_.media_ready()) {
        view_.show_state(media_.media_state());
    }
    if (running()) media_.arm_poll(true);
}

void play_session::on_countdown() {
    if (countdown_ == 0) {
        view_.enable_play_buttons(true);
        timers_.stop_timer(kCountdownTimer);
        ads_.close_ad();
        media_.media_set_paused(0);
        page_.log(L"ad closed<<");
    }
    --countdown_;
    // The figure the advertisement shows, for those who watch from outside.
    if (countdown_ >= 0) log(L"ad countdown %02d<<", countdown_);
    ads_.ad_countdown(countdown_);
}

// ---------------------------------------------------------------- full screen

void play_session::enter_full_screen() {
    if (!running() || full_screen_ || !screen_.enter_full_screen()) return;
    full_screen_ = true;
    last_move_ms_ = timers_.now_ms();
    first_move_ = true;
    cursor_near_bottom_ = false;
    timers_.start_timer(kIdleTimer, kIdleTimerMs);
}

void play_session::leave_full_screen() {
    if (!running() || !full_screen_) return;
    screen_.leave_full_screen();
    full_screen_ = false;
    timers_.stop_timer(kIdleTimer);
    show_cursor();
}

void play_session::toggle_full_screen() { full_screen_ ? leave_full_screen() : enter_full_screen(); }

void play_session::show_cursor() {
    if (cursor_shown_) return;
    screen_.show_cursor(true);
    cursor_shown_ = true;
}

void play_session::on_idle_timer() {
    if (!running() || !full_screen_) return;
    const point pt = screen_.cursor_pos();
    const uint64_t now = timers_.now_ms();
    if (pt.x >= last_point_.x - kIdleSquare && pt.x <= last_point_.x + kIdleSquare &&
        pt.y >= last_point_.y - kIdleSquare && pt.y <= last_point_.y + kIdleSquare) {
        const uint64_t elapsed = now - last_move_ms_;
        screen_.show_caption_bar(elapsed < kIdleHideMs);
        // A pointer resting on the panel is using it: the panel stays.
        if (!cursor_near_bottom_ && elapsed >= kIdleHideMs && cursor_shown_ && !screen_.pointer_over_panel(pt)) {
            screen_.show_cursor(false);
            cursor_shown_ = false;
            screen_.hide_panel();
        }
    } else {
        last_point_ = pt;
        last_move_ms_ = now;
        show_cursor();
        if (!first_move_) {
            screen_.show_panel_over_bottom();
            screen_.show_caption_bar(true);
        }
        first_move_ = false;
    }
}

void play_session::shut() {
    if (state_ == run_state::running) {
        for (uint32_t id : {kCountdownTimer, kIdleTimer, kPauseAdTimer, kClockTimer}) timers_.stop_timer(id);
        ads_.close_ad();
        show_cursor();
    }
    state_ = run_state::shut;
}
