#pragma once
// The version check: once per start of the player, on a thread of its own,
// ask the update server for the current version text and tell the main
// window (message 2028, code 13) when it is newer than the installed one.
//
// What the check accepts (CheckVersion, IsNewerVersion in update_config.h):
// the reply body trimmed of white space, digits and dots only, at most 32
// characters, and only a version higher than [system] ver. Anything else
// (an equal or lower version, an empty or unreadable body, a failed fetch)
// announces nothing. The fetch is bounded (http_fetch.h), and destruction
// returns within about 100 ms plus a connect or lookup step's own wait
// slice, whatever the server does.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/mini_log.h"
#include "foundation/mini_thread.h"
#include "platform/ui/window.h"
#include "player/update/http_fetch.h"

// The main window's message and the code that announces an update.
inline constexpr UINT kFrameCommandMessage = 2028;
inline constexpr WPARAM kFrameCodeUpdate = 13;

class update_thread : public mini_thread {
public:
    struct settings {
        std::wstring app_dir;  // with a trailing '/'; empty: the program's directory
        http_fetch::options fetch = check_fetch_options();
        int time_limit = 15;  // seconds each wait for data may last
        static http_fetch::options check_fetch_options();
    };

    // Starts the check at once. `log` (the main window's, borrowed; may be
    // null) gets the check's lines; `window` receives 2028 code 13.
    update_thread(mini_log* log, HWND window);
    update_thread(mini_log* log, HWND window, settings s);
    // Clears the running flag and waits for the thread, which a fetch under
    // way notices within its 100 ms slice.
    ~update_thread() override;

    // The checked version text, empty until a newer version was found.
    std::wstring GetVersion();

    bool InitInstance() override { return true; }
    int OnThreadProc() override;

private:
    void Log(const wchar_t* format, ...);

    mini_log* log_;
    HWND window_;
    std::mutex version_mutex_;
    std::wstring version_;
    settings settings_;
};

// Creates the check unless [system] update_sytle of `app_dir` is 3 (never
// check); null then.
std::unique_ptr<update_thread> StartUpdateCheck(mini_log* log, HWND window, update_thread::settings s = {});
