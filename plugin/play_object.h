#pragma once
// The play object: the panel's one door to the media client. It starts the
// client when it is built, opens and closes items into the video window,
// arms the panel's poll timer and turns the client's state into the texts
// the panel shows. User-interface thread only.
#include <cstdint>
#include <string>

#include "platform/ui/window.h"

class mini_log;

class CPlayObject {
public:
    static constexpr UINT_PTR kPollTimer = 1000;
    static constexpr UINT kPollMs = 1000;

    // media_init (for the first play object of the process), then
    // media_path with the cache folder of the settings.
    CPlayObject(HWND video, HWND timer_window, mini_log* log, const std::wstring& cache_path);
    // Shuts the client down when Shutdown has not run yet.
    ~CPlayObject();
    CPlayObject(const CPlayObject&) = delete;
    CPlayObject& operator=(const CPlayObject&) = delete;

    // media_open into the video window, then the poll timer on the timer window.
    void Open(const std::wstring& url, int32_t start_paused, int32_t down, int32_t mute);
    // Poll timer killed, and media_close when the client's open item is
    // this object's (the client is shared by every player of the process).
    void Close();
    // Close, then media_deinit when no other play object uses the client;
    // every later call is a no-op.
    void Shutdown();
    bool IsShut() const { return shut_; }
    void ArmPoll();
    void DisarmPoll();

    // The advertisement description of the service: buffer and pause
    // advertisement addresses and the buffer time. Outputs start empty and
    // at 15 s; keys the description lacks leave them so.
    void GetAdInfo(std::wstring& buffer_url, std::wstring& pause_url, int32_t& seconds) const;
    // The same from the description's bytes (bencoded dictionary).
    static void ParseAdInfo(const char* bytes, int32_t length, std::wstring& buffer_url, std::wstring& pause_url,
                            int32_t& seconds);

    // The text of a service play state (1..9, 16, MEDIA_PLAY_STATE_REPLACED),
    // empty for any other.
    static std::wstring StateText(int32_t state);
    // "[hh:mm:ss/hh:mm:ss]", or the buffering text while there is one
    // (asks the service: BufferText).
    std::wstring StatusText(int32_t current, int32_t total);
    // The same with the buffering text StatusText found last; asks nothing.
    std::wstring ClockText(int32_t current, int32_t total) const;
    // The buffering rule: "<misc 1000 text><percent>%" while the buffer
    // fills, empty otherwise; updates the buffering flag.
    std::wstring BufferText();
    static std::wstring TimeText(int32_t current, int32_t total);

    bool IsBuffering() const { return buffering_; }
    // The language text the buffering percentage follows.
    void SetBufferLabel(const std::wstring& label) { buffer_label_ = label; }

private:
    int32_t poll_timer_id_ = static_cast<int32_t>(kPollTimer);
    bool buffering_ = false;
    std::wstring last_buffer_text_;
    HWND video_;
    HWND timer_window_;
    mini_log* log_;
    bool shut_ = false;
    std::wstring buffer_label_;
};
