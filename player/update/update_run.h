#pragma once
// The update run: what the main window does with message 2028 code 13.
//
// The main window gives the run what it needs of it through update_host,
// so the run is tested with a fake window and wired into the real one by
// implementing the two calls there:
//
//     class CMainFrameWnd : public WindowImplBase, public update_host {
//         int UpdateMessageBox(const std::wstring& text, const std::wstring& caption, UINT type) override {
//             return MessageBoxW(GetHWND(), text.c_str(), caption.c_str(), type);
//         }
//         void QuitPlayer() override;  // the window's own quit
//     };
//     // on 2028 code 13:
//     RunUpdate(*this, kavo::update::AppDir(), m_update_thread->GetVersion(), m_log.get(), &m_language);
#include <functional>
#include <string>

#include "foundation/mini_log.h"
#include "platform/ui/window.h"
#include "ui_toolkit/language.h"

class update_host {
public:
    virtual ~update_host() = default;
    // A message box owned by the main window; the button pressed (IDYES 6,
    // IDNO 7, ...; see platform/ui/shell/shell.h).
    virtual int UpdateMessageBox(const std::wstring& text, const std::wstring& caption, UINT type) = 0;
    // Stops the download service and closes the main window.
    virtual void QuitPlayer() = 0;
};

// An update_host over a window handle: message boxes owned by `owner`
// (MessageBoxW of the shell services), and `quit` for QuitPlayer.
class window_update_host : public update_host {
public:
    window_update_host(HWND owner, std::function<void()> quit) : owner_(owner), quit_(std::move(quit)) {}
    int UpdateMessageBox(const std::wstring& text, const std::wstring& caption, UINT type) override;
    void QuitPlayer() override {
        if (quit_) quit_();
    }

private:
    HWND owner_;
    std::function<void()> quit_;
};

// The texts of the run's message boxes come from the player's language,
// section "update_form": "ask" (the question), "caption" and "missing" (no
// updater). These are the texts when the language has none.
extern const wchar_t kUpdateAskText[];
extern const wchar_t kUpdateCaption[];
extern const wchar_t kUpdaterMissingText[];
inline constexpr const wchar_t* kUpdateSection = L"update_form";

enum class update_run_result {
    declined,         // style 2 and the user said no, or style 3
    bad_version,      // the version text is no version (nothing started)
    updater_missing,  // no "update" in the application directory
    copy_failed,      // the updater could not be copied to a temporary file
    start_failed,     // the copy did not start
    started,          // the updater runs with "-down"
};

// Style ([system] update_sytle, read now) 2 asks first; 3 does nothing. The
// updater "update" of `app_dir` is copied to a private temporary file
// (MakeTempFileName) and started from there with the argument vector
//   -down <app_dir with trailing '/'> <version> -hide|-show
// ("-hide" for style 1), after [system] new_ver is set to the version.
// Only a version that passes CheckVersion gets that far. Style 2 then
// quits the player; style 1 leaves it running. The message boxes speak
// `lang` (the player's language; null: the built-in texts).
update_run_result RunUpdate(update_host& host, const std::wstring& app_dir, const std::wstring& version, mini_log* log,
                            CLanguage* lang = nullptr);
