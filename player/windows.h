#pragma once
// The desktop player's windows: the main window with the player control,
// the resource list and its menus, the tray icon and the four dialogs.
// Everything runs on the program's user-interface thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/mini_log.h"
#include "platform/ui/duilib/UIlib.h"
#include "player/service_client.h"
#include "service/service_client.h"
#include "ui_toolkit/hot_key.h"
#include "ui_toolkit/ini_file.h"
#include "ui_toolkit/language.h"
#include "ui_toolkit/menu_wnd.h"

struct IWebPlayerWnd;
class update_thread;

namespace morvid {

inline constexpr UINT kTrayMessage = 2027;
inline constexpr UINT_PTR kOcxInitTimer = 100;
inline constexpr UINT kOcxInitInterval = 300;
// While a listed download runs, its row's figures are asked for again.
inline constexpr UINT_PTR kListFiguresTimer = 101;
inline constexpr UINT kListFiguresInterval = 2000;
// The watch on the service: a service that ended empties the list, one
// that runs again fills it.
inline constexpr UINT_PTR kServiceWatchTimer = 102;
// Posted by the thread that asked for "show file" when nothing answered;
// the window's own, never taken from another process.
inline constexpr UINT kShowFileFailedMessage = WM_USER + 0x7E0C;
inline constexpr const wchar_t* kAppTitle = L"Sarvello";
inline constexpr const wchar_t* kVersionText = L"2.0.1";
inline constexpr const wchar_t* kMakerAddress = L"https://kavo.example/";

// The texts of the player's windows: language/morvid/<[system] language>.xml
// of `app_dir` (ChineseSimplified when unset).
CLanguage& PlayerLanguage(const std::wstring& app_dir);

// The window size for a monitor `width` pixels wide.
SIZE FrameSizeForMonitor(int width);

// The file a resource row names: the row's folder (or the cache folder when
// it has none) joined with its file name. Empty when the name is empty,
// holds a separator or is "." or "..", or when there is no folder.
std::wstring RowFilePath(const res_record& row, const std::wstring& cache_path);

// Key capture of the settings dialog: the text a hot-key field shows for a
// key `vk` with the modifiers held.
std::wstring HotKeyText(int vk, bool ctrl, bool shift, bool alt);

class CUIListView : public DuiLib::IListCallbackUI {
public:
    ~CUIListView() override = default;
};

// The rows of the list "resourcelist", in the order of its elements.
class COnlineListView : public CUIListView {
public:
    explicit COnlineListView(DuiLib::CListUI* list);
    LPCTSTR GetItemText(DuiLib::CControlUI* pList, int iItem, int iSubItem) override;
    void Fill();
    void Clear();
    void RemoveRow(int index);
    res_record* GetRow(int index) const;
    // Takes the sizes of the rows with the same task id from `fresh` and
    // repaints; true when a listed download is still incomplete. `changed`
    // (may be null) tells whether any row's figures moved.
    bool TakeFigures(const res_rows& fresh, bool* changed = nullptr);
    bool Downloading() const;
    res_rows& Rows() { return rows_; }

private:
    DuiLib::CListUI* list_;
    res_rows rows_;
    std::wstring cell_;
};

// The list's and the tray's menu, in the player's language.
class CListMenu : public DuiLib::CMenuWnd {
public:
    explicit CListMenu(HWND owner, CLanguage* lang = nullptr) : DuiLib::CMenuWnd(owner), lang_(lang) {}
    void InitWindow() override {
        if (lang_ != nullptr) lang_->ApplyToWindow(*GetManager(), L"menu");
    }

private:
    CLanguage* lang_;
};

// The notification-area icon of the main window.
class tray_icon {
public:
    tray_icon(HWND window, const std::wstring& icon_file, CLanguage* lang = nullptr);
    ~tray_icon();
    tray_icon(const tray_icon&) = delete;
    tray_icon& operator=(const tray_icon&) = delete;
    // 517 opens the tray menu upward from the cursor; 515 shows the window.
    void OnTrayMessage(LPARAM mouse_message);
    // Whether a system tray shows the icon now, so a hidden window can be
    // brought back from it.
    bool Docked() const;

private:
    HWND window_;
    HICON icon_ = nullptr;
    CLanguage* lang_;
};

// The dialogs share their class name and skin folder.
class player_dialog : public DuiLib::WindowImplBase {
protected:
    LPCTSTR GetWindowClassName() const override { return L"MorvGui"; }
    DuiLib::CDuiString GetSkinFolder() override { return L""; }
    LRESULT OnSysCommand(UINT m, WPARAM w, LPARAM l, BOOL& handled) override {
        handled = TRUE;
        // The window's own handling: WindowImplBase's would come back here.
        CWindowWnd::HandleMessage(m, w, l);  // NOLINT(bugprone-parent-virtual-call)
        return 0;
    }
    void OnFinalMessage(HWND) override {}  // the creator deletes the dialog
    // Enter does what the dialog's "okbtn" does and Esc what its
    // "cancelbtn" (or "closebtn") does, unless the focused control takes
    // the key itself.
    LRESULT ResponseDefaultKeyEvent(WPARAM key) override;
    virtual bool FocusTakesDialogKeys() { return false; }
};

class COpenFileWnd : public player_dialog {
public:
    explicit COpenFileWnd(CLanguage& lang) : lang_(lang) {}
    // None when the dialog takes `text`; else the first rule it breaks.
    static std::error_code AddressProblem(const std::wstring& text);
    static bool CheckAddress(const std::wstring& text);
    std::wstring Address() const { return address_; }

protected:
    DuiLib::CDuiString GetSkinFile() override { return L"OpenFile_Form.xml"; }
    void InitWindow() override;
    void Notify(DuiLib::TNotifyUI& msg) override;

private:
    CLanguage& lang_;
    DuiLib::CControlUI* edit_ = nullptr;
    std::wstring address_;
};

class CSettingsWnd : public player_dialog {
public:
    CSettingsWnd(CLanguage& lang, const std::wstring& app_dir);
    ~CSettingsWnd() override;
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    CHotKey& HotKeys() { return *hotkeys_; }

protected:
    // A hot-key field records Esc and Enter as keys.
    bool FocusTakesDialogKeys() override;
    DuiLib::CDuiString GetSkinFile() override { return L"Settings_Form.xml"; }
    void InitWindow() override;
    void Notify(DuiLib::TNotifyUI& msg) override;

private:
    void OnWindowInit();
    void OnOk();
    void BrowseCacheFolder();

    CLanguage& lang_;
    CSystemIniFile ini_;
    DuiLib::CControlUI* cache_edit_ = nullptr;
    std::vector<DuiLib::CControlUI*> key_edits_;
    std::unique_ptr<CHotKey> hotkeys_;
    bool modified_ = false;
};

class CAboutWnd : public player_dialog {
public:
    explicit CAboutWnd(CLanguage& lang) : lang_(lang) {}

protected:
    DuiLib::CDuiString GetSkinFile() override { return L"About_Form.xml"; }
    void InitWindow() override;
    void Notify(DuiLib::TNotifyUI& msg) override;

private:
    CLanguage& lang_;
};

class CCloseWindow : public player_dialog {
public:
    // Without a tray (`can_hide` false) hiding is not offered: the dialog
    // asks whether to quit, says why, and changes no setting.
    CCloseWindow(CLanguage& lang, const std::wstring& app_dir, bool can_hide = true)
        : lang_(lang), ini_(app_dir + L"config/system.ini"), can_hide_(can_hide) {}
    int Confirmed() const { return confirmed_; }

protected:
    DuiLib::CDuiString GetSkinFile() override { return L"close_window.xml"; }
    void InitWindow() override;
    void Notify(DuiLib::TNotifyUI& msg) override;

private:
    CLanguage& lang_;
    CSystemIniFile ini_;
    bool can_hide_;
    int confirmed_ = 0;
};

// Sets the service's stop event and waits up to `checks` times `delay` for
// the services of ours (every one the event reaches) to end; one still
// running then is ended. Blocks for that long: a window's thread uses
// CMainFrameWnd::QuitPlayer instead.
[[nodiscard]] kavo::local_service::stop_result StopService(
    int checks = 21, std::chrono::milliseconds delay = std::chrono::milliseconds(200));

class CMainFrameWnd : public DuiLib::WindowImplBase {
public:
    struct options {
        std::wstring app_dir;              // ending in '/'
        service_client::settings service;  // the service link
        bool check_updates = true;
        // Started by the updater (after an update that did not install): an
        // update found now is offered at a later start, not at once.
        bool started_by_updater = false;
        // A service of ours ran before this player started: it is someone
        // else's, and the player's update quit leaves it running.
        bool service_found = false;
        // Stops the service and ends: tests replace the service's end.
        int quit_checks = 21;
        std::chrono::milliseconds quit_delay{200};
        bool quit_on_destroy = false;  // the program's loop ends with the window
        // Whether a service of ours runs, asked every `service_watch`;
        // tests fake it. The list says the service ended only after it
        // was once seen running.
        std::function<bool()> service_runs = kavo::local_service::ServiceRunning;
        std::chrono::milliseconds service_watch{1000};
    };
    CMainFrameWnd(std::wstring command_line, options o);
    ~CMainFrameWnd() override;

    // Stops the service (its stop event, a bounded wait, then it is ended)
    // on a thread of its own and closes the window at once; the frame's
    // destructor waits for the stop.
    void QuitPlayer();
    // Waits for the stop a quit started (bounded); its result, or none when
    // the player did not quit so. A service that had to be ended is the
    // user's to hear of.
    [[nodiscard]] std::optional<kavo::local_service::stop_result> WaitForQuit() { return stop_.Wait(); }

    COnlineListView* ListView() const { return list_view_.get(); }
    IWebPlayerWnd* Player() const { return player_; }
    DuiLib::CPaintManagerUI& Manager() { return m_PaintManager; }
    const std::wstring& ExplorerParams() const { return explorer_params_; }
    CLanguage& Language() { return lang_; }
    // Whether the service confirmed the last "list_del_file" (tests).
    const std::wstring& LastMessage() const { return last_message_; }

    // Tests: called with each modal dialog once its window exists, before
    // its modal loop runs (input posted to it then is handled there).
    using dialog_hook = std::function<void(DuiLib::WindowImplBase&)>;
    void SetDialogHook(dialog_hook hook) { dialog_hook_ = std::move(hook); }
    // Tests: message boxes answered without showing them.
    void SetMessageBoxHook(std::function<int(const std::wstring&)> hook) { box_hook_ = std::move(hook); }

protected:
    LPCTSTR GetWindowClassName() const override { return L"MorvGui"; }
    DuiLib::CDuiString GetSkinFolder() override { return L""; }
    DuiLib::CDuiString GetSkinFile() override { return L"Main_Form.xml"; }
    DuiLib::CControlUI* CreateControl(LPCTSTR pstrClass) override;
    void InitWindow() override;
    void Notify(DuiLib::TNotifyUI& msg) override;
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL& bHandled) override;
    void OnFinalMessage(HWND) override {}

private:
    void InitFrame();
    // The list's share of a window this wide (0: the width laid out last),
    // its size column wide enough for the widest size text it shows.
    void FitListToWidth(int width);
    void AttachPlayer();
    void OpenUrl(const std::wstring& url);
    // Gives the resource list the keys it acts on itself, without Ctrl,
    // Alt or Shift, while the focus is in it: true when it took the key.
    bool ListTakesKey(WPARAM vk, LPARAM flags);
    // Hands a key to the player control: true when it took it.
    bool PlayerTakesKey(WPARAM vk, LPARAM flags);
    void OnMenuCommand(const std::wstring& name);
    void OnPlayerNotify(kavo::local_service::player_notify code);
    void OnFrameCommand(WPARAM code);
    void OnOcxInitTimer();
    void CloseRule();
    // Hides the window; without a tray to bring it back from, only once
    // the user agreed, told how to bring it back.
    void HideWindow();
    // Fills the list from the service anew: true when the service answered.
    bool ReloadList();
    // A tick of the service watch.
    void WatchService();
    // The list's hint line: what a row offers, or that the service is not running.
    void ShowServiceDown(bool down);
    void DeleteRowFile();
    void RefreshFigures();
    void WatchFigures();
    bool Plays(const res_record& row);  // the row's film is open in the control
    bool Busy();                        // the control plays, pauses or buffers
    UINT ShowDialog(DuiLib::WindowImplBase& dialog, const wchar_t* section);
    int Box(const std::wstring& text, const std::wstring& caption, UINT type);

    options options_;
    std::unique_ptr<mini_log> log_;
    CLanguage& lang_;
    CSystemIniFile ini_;
    DuiLib::CControlUI* caption_ = nullptr;
    std::wstring command_line_;
    IWebPlayerWnd* player_ = nullptr;
    bool address_waiting_ = false;  // a forwarded address waits for the control
    std::wstring opened_address_;   // the address last given to the control
    std::wstring shown_path_;       // the file "show file" asked for last
    std::unique_ptr<COnlineListView> list_view_;
    std::unique_ptr<tray_icon> tray_;
    std::unique_ptr<service_client> service_;
    std::wstring explorer_params_;
    std::unique_ptr<update_thread> update_;
    std::wstring last_message_;
    int laid_out_width_ = 0;     // the window width FitListToWidth laid out last
    bool service_seen_ = false;  // the watch saw a service of ours run
    bool service_down_ = false;  // the list says the service is not running
    dialog_hook dialog_hook_;
    std::function<int(const std::wstring&)> box_hook_;
    kavo::local_service::stop_thread stop_;  // last, so the first to go: waits for a quit's stop
};

}  // namespace morvid
