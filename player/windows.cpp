/*
 * Holds the player's desktop windows. These are the list view that feeds a CListUI from the
 * service's rows, the tray icon, the small dialogs (open address, settings, about, close) and the
 * main frame. The main frame ties them to the download service, the embedded player control and
 * the update check. It routes its own posted kFrameMessage codes, timers and player notifications
 * through HandleMessage. List rows come from service_->GetResList and are shown through
 * COnlineListView's text callback; while a download runs, a timer refreshes their figures.
 * Settings live in config/system.ini and config/HotKey.dat under the application directory.
 */
#include "player/windows.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <thread>

#include "foundation/file.h"
#include "foundation/text.h"
#include "platform/codepage/codepage.h"
#include "platform/fs/fs.h"
#include "platform/ipc/named_object.h"
#include "platform/process/process.h"
#include "platform/ui/shell/shell.h"
#include "player/install.h"
#include "player/start_up.h"
#include "player/update/update_run.h"
#include "player/update/update_thread.h"
#include "plugin/activex/iweb_player_wnd.h"
#include "ui_toolkit/hot_key_actions.h"

namespace morvid {

using namespace DuiLib;

// One language object is kept per process and rebuilt only when LanguageFilePath names a different
// file than the last load. A rebuild destroys the previous object, so a reference from an earlier
// call must not be kept across a change of language.
CLanguage& PlayerLanguage(const std::wstring& app_dir) {
    static std::unique_ptr<CLanguage> lang;
    static std::wstring loaded_from;
    const std::wstring path = LanguageFilePath(app_dir + L"language/morvid/", app_dir + L"config/system.ini");
    if (!lang || loaded_from != path) {
        lang = std::make_unique<CLanguage>(path);
        loaded_from = path;
        // The message boxes and file dialogs speak the player's language too.
        lang->ApplyShellTexts();
    }
    return *lang;
}

// The first bound the monitor width does not exceed picks the frame size. Example: 1280 gives
// 968×600, 1300 falls to the next step and gives 1040×557, and anything over 1366 gives 1224×760.
SIZE FrameSizeForMonitor(int width) {
    if (width <= 1024) return {775, 470};
    if (width <= 1280) return {968, 600};
    if (width <= 1366) return {1040, 557};
    return {1224, 760};
}

// A name that is empty, a dot entry, or contains either slash gives an empty path, so a result
// always lies directly in the row's folder, or in the cache path when the row has none. Example:
// file "a.mp4", empty filepath and cache "/c" give "/c/a.mp4".
std::wstring RowFilePath(const res_record& row, const std::wstring& cache_path) {
    const std::wstring& name = row.file;
    if (name.empty() || name == L"." || name == L".." || name.find(L'/') != std::wstring::npos ||
        name.find(L'\\') != std::wstring::npos)
        return {};
    std::wstring folder = row.filepath.empty() ? cache_path : row.filepath;
    if (folder.empty()) return {};
    if (folder.back() != L'/') folder += L'/';
    return folder + name;
}

// Modifiers come first, always in the order CTRL, SHIFT, ALT. Example: vk 113 with Ctrl gives
// F(113-111), so "CTRL + F2". A key found nowhere keeps the fallback name.
std::wstring HotKeyText(int vk, bool ctrl, bool shift, bool alt) {
    std::wstring prefix;
    if (ctrl) prefix += L"CTRL + ";
    if (shift) prefix += L"SHIFT + ";
    if (alt) prefix += L"ALT + ";
    std::wstring name;
    wchar_t buf[16];
    if (vk >= 112 && vk <= 123) {
        std::swprintf(buf, 16, L"F%d", vk - 111);
        name = buf;
    } else if ((vk >= 48 && vk <= 57) || (vk >= 65 && vk <= 90)) {
        // Digits and capital letters are named by their own character codes.
        name = std::wstring(1, static_cast<wchar_t>(vk));
    } else {
        static const std::pair<int, const wchar_t*> table[] = {
            {13, L"enter"},  {27, L"esc"}, {32, L"Space"}, {33, L"Page Up"}, {34, L"Page Down"}, {35, L"end"},
            {36, L"home"},   {37, L"←"},   {38, L"↑"},     {39, L"→"},       {40, L"↓"},         {45, L"insert"},
            {46, L"delete"}, {186, L";"},  {187, L"="},    {188, L","},      {189, L"-"},        {190, L"."},
            {191, L"/"},     {192, L"`"},  {219, L"["},    {220, L"\""},     {221, L"]"},        {222, L"'"},
        };
        name = L"无";
        for (const auto& [code, text] : table)
            if (code == vk) name = text;
    }
    // Names are upper-cased, so "esc" shows as "ESC"; code 8 is left as it is.
    if (vk != 8)
        for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
    // With a modifier even the fallback name is returned after the prefix; alone it gives empty.
    if (!prefix.empty()) return prefix + name;
    // Any key with a name serves alone (a letter, a digit, a function key).
    return name != L"无" ? name : std::wstring();
}

// --- list view ------------------------------------------------------------------------

COnlineListView::COnlineListView(CListUI* list) : list_(list) { list_->SetTextCallback(this); }

// Returns a pointer into cell_, which the next call overwrites, so a caller must copy the text
// before asking again. A missing row gives an empty string, column 1 is a single space, and column
// 2 stays empty while the size is unknown (0 or less).
LPCTSTR COnlineListView::GetItemText(CControlUI*, int iItem, int iSubItem) {
    const res_record* r = GetRow(iItem);
    cell_.clear();
    if (r == nullptr) return cell_.c_str();
    if (iSubItem == 0)  // bytes of a name that are not text show as replacement characters
        cell_ = kavo::platform::shown_name(r->viewname.empty() ? r->file : r->viewname);
    else if (iSubItem == 1)
        cell_ = L" ";
    else if (iSubItem == 2 && r->size > 0) {
        // Readable progress beside the name: the size, and how much of it
        // is here while the download runs.
        cell_ = format_size(r->size);
        // A negative down_size or a finished download shows the size alone. Example: 30 of 120
        // bytes gives 25. Above INT64_MAX/100 the product would overflow, so long double is used
        // instead, capped at 99 because down_size < size means not done.
        if (r->down_size >= 0 && r->down_size < r->size) {
            // The service's figures may be as large as 64 bits hold.
            const int64_t percent =
                r->down_size <= INT64_MAX / 100
                    ? r->down_size * 100 / r->size
                    : std::min<int64_t>(99, static_cast<int64_t>(static_cast<long double>(r->down_size) * 100 /
                                                                 static_cast<long double>(r->size)));
            cell_ = std::to_wstring(percent) + L"% · " + cell_;
        }
    }
    return cell_.c_str();
}

// Adds elements only for rows beyond what the list already holds, so a second call after more rows
// arrive adds just those.
void COnlineListView::Fill() {
    for (size_t i = static_cast<size_t>(list_->GetCount()); i < rows_.size(); ++i) {
        auto* e = new CListTextElementUI;
        e->SetText(rows_[i]->file.c_str());
        list_->Add(e);
    }
}

// Removes elements from the front, as many as there are rows, stopping early once the list is
// empty; then it drops the rows.
void COnlineListView::Clear() {
    for (size_t i = 0; i < rows_.size() && list_->GetCount() > 0; ++i) list_->RemoveAt(0);
    rows_.clear();
}

// An index outside rows_ is ignored; otherwise the row and its element go together, which keeps
// element i matched to row i.
void COnlineListView::RemoveRow(int index) {
    if (GetRow(index) == nullptr) return;
    rows_.erase(rows_.begin() + index);
    list_->RemoveAt(index);
}

// A row counts only when its size is known (above zero) and fewer bytes than that are here.
bool COnlineListView::Downloading() const {
    return std::any_of(rows_.begin(), rows_.end(), [](const auto& r) { return r->size > 0 && r->down_size < r->size; });
}

// Each kept row takes size and down_size from the first fresh row with the same task_id; rows
// without a match keep their figures. `changed` tells whether any figure moved, and the result (a
// download still runs) decides whether the figures timer goes on.
bool COnlineListView::TakeFigures(const res_rows& fresh, bool* changed) {
    if (changed != nullptr) *changed = false;
    for (auto& row : rows_) {
        for (const auto& f : fresh) {
            if (f->task_id != row->task_id) continue;
            if (changed != nullptr && (row->size != f->size || row->down_size != f->down_size)) *changed = true;
            row->size = f->size;
            row->down_size = f->down_size;
            break;
        }
    }
    list_->Invalidate();
    return Downloading();
}

// Null for any index outside rows_, negative ones included, so callers pass a selection index
// unchecked and loop with GetRow(i) until it returns null.
res_record* COnlineListView::GetRow(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= rows_.size()) return nullptr;
    return rows_[static_cast<size_t>(index)].get();
}

// --- tray -----------------------------------------------------------------------------

tray_icon::tray_icon(HWND window, const std::wstring& icon_file, CLanguage* lang) : window_(window), lang_(lang) {
    // The window and id 1 name the icon; the destructor and Docked use the same pair, and icon_ is
    // destroyed with the tray.
    icon_ = LoadIconFromPng(kavo::platform::fs_name(icon_file).c_str());
    NOTIFYICONDATAW d{};
    d.cbSize = 952;
    d.hWnd = window_;
    d.uID = 1;
    d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_STATE;
    d.uCallbackMessage = kTrayMessage;
    d.hIcon = icon_;  // and an empty tip
    Shell_NotifyIconW(NIM_ADD, &d);
}

// Deleting the icon needs only the window and the id it was added with.
tray_icon::~tray_icon() {
    NOTIFYICONDATAW d{};
    d.cbSize = 952;
    d.hWnd = window_;
    d.uID = 1;
    Shell_NotifyIconW(NIM_DELETE, &d);
    if (icon_) DestroyIcon(icon_);
}

bool tray_icon::Docked() const { return kavo::ui::TrayIconDocked(window_, 1); }

// lParam carries the mouse message. A right-button release opens the tray menu at the cursor, a
// double click shows and raises the window, and other messages are ignored.
void tray_icon::OnTrayMessage(LPARAM mouse_message) {
    if (mouse_message == WM_RBUTTONUP) {
        POINT pt{};
        GetCursorPos(&pt);
        auto* menu = new CListMenu(window_, lang_);
        menu->Init(nullptr, L"web/trayicon.xml", L"xml", pt, true);
    } else if (mouse_message == WM_LBUTTONDBLCLK) {
        ShowWindow(window_, SW_SHOW);
        SetForegroundWindow(window_);
    }
}

// --- dialogs --------------------------------------------------------------------------

LRESULT player_dialog::ResponseDefaultKeyEvent(WPARAM key) {
    // Enter clicks okbtn; Escape clicks the first of cancelbtn and closebtn that exists, is
    // visible and is enabled. When the focus takes dialog keys (a hot-key field), or no button
    // qualifies, FALSE leaves the key to the default handling.
    if ((key != VK_RETURN && key != VK_ESCAPE) || FocusTakesDialogKeys()) return FALSE;
    static const wchar_t* const confirm[] = {L"okbtn", nullptr};
    static const wchar_t* const cancel[] = {L"cancelbtn", L"closebtn", nullptr};
    for (const wchar_t* const* name = key == VK_RETURN ? confirm : cancel; *name != nullptr; ++name) {
        CControlUI* button = m_PaintManager.FindControl(*name);
        if (button == nullptr || !button->IsVisible() || !button->IsEnabled()) continue;
        m_PaintManager.SendNotify(button, DUI_MSGTYPE_CLICK);
        return TRUE;
    }
    return FALSE;
}

// An empty error_code means the address has the accepted shape; CheckAddress is just its negation.
std::error_code COpenFileWnd::AddressProblem(const std::wstring& text) {
    return kavo::local_service::CheckQvtpAddress(text, kavo::local_service::qvtp_rule::shape);
}

bool COpenFileWnd::CheckAddress(const std::wstring& text) { return !AddressProblem(text); }

void COpenFileWnd::InitWindow() {
    edit_ = m_PaintManager.FindControl(L"selfnameedit");
    lang_.ApplyToWindow(m_PaintManager, L"openurl_form");
    // The dialog is there to take an address: typing goes to its field.
    if (edit_ != nullptr) m_PaintManager.SetFocus(edit_);
}

void COpenFileWnd::Notify(TNotifyUI& msg) {
    if (msg.sType == L"click") {
        const std::wstring name = msg.pSender ? msg.pSender->GetName().str() : std::wstring();
        if (name == L"okbtn") {
            if (edit_ == nullptr) return;
            address_ = edit_->GetText().str();
            // A rejected address keeps the dialog open and shows the language's text with the
            // broken rule's message. address_ holds the typed text either way.
            const std::error_code problem = AddressProblem(address_);
            if (!problem) {
                // Close(1) tells ShowDialog's caller that an address was accepted; cancel and
                // close give 0.
                Close(1);
                return;
            }
            // The rule the address breaks, under the language's own text.
            const std::wstring text = lang_.GetText(L"misc", L"1002") + L"\n(" + utf8_to_wide(problem.message()) + L")";
            MessageBoxW(GetHWND(), text.c_str(), lang_.GetText(L"misc", L"1003").c_str(), MB_ICONINFORMATION);
        } else if (name == L"cancelbtn" || name == L"closebtn") {
            Close(0);
        }
        return;
    }
    WindowImplBase::Notify(msg);
}

namespace {

// Ties a settings edit control's name to the hot-key action it binds; `acts` enables or greys the
// field and its label.
struct key_field {
    const wchar_t* edit;
    const wchar_t* action;
    bool acts;  // the player does something on the key
};
// Compact mode, subtitles and the previous and next file have no command
// in the player: their fields are shown, greyed, and take no key.
constexpr key_field kKeyFields[] = {
    {L"playedit", hotkey_action::kPlay, true},
    {L"stopedit", hotkey_action::kStop, true},
    {L"fastedit", hotkey_action::kFast, true},
    {L"rewindedit", hotkey_action::kRewind, true},
    {L"fullscreenedit", hotkey_action::kFullScreen, true},
    {L"simpleedit", hotkey_action::kSimple, false},
    {L"addvolumeedit", hotkey_action::kAddVolume, true},
    {L"reducevolumeedit", hotkey_action::kReduceVolume, true},
    {L"muteedit", hotkey_action::kMute, true},
    {L"SwitchingSubtitlesEdit", hotkey_action::kSwitchSubtitles, false},
    {L"frontfileedit", hotkey_action::kFrontFile, false},
    {L"nextfileedit", hotkey_action::kNextFile, false},
};
// Tag set on every hot-key field, so focus checks can recognise one.
constexpr UINT_PTR kKeyFieldTag = 100;

// Null both when no control has the name and when the control is of another class.
template <class T>
T* find_as(CPaintManagerUI& pm, const wchar_t* name) {
    return dynamic_cast<T*>(pm.FindControl(name));
}

}  // namespace

// The ini and the hot-key file are both under app_dir; the hot-key file is written only on OK
// after a change.
CSettingsWnd::CSettingsWnd(CLanguage& lang, const std::wstring& app_dir)
    : lang_(lang),
      ini_(app_dir + L"config/system.ini"),
      hotkeys_(std::make_unique<CHotKey>(0, app_dir + L"config/HotKey.dat", CHotKey::at_path)) {}

CSettingsWnd::~CSettingsWnd() = default;

// Each key field gets its action as user data and the key-field tag. key_edits_ gains an entry for
// every kKeyFields row, null when the control is missing, so index i always matches kKeyFields[i]
// in OnWindowInit.
void CSettingsWnd::InitWindow() {
    cache_edit_ = m_PaintManager.FindControl(L"savepathedit");
    for (const auto& f : kKeyFields) {
        CControlUI* c = m_PaintManager.FindControl(f.edit);
        if (c != nullptr) {
            c->SetUserData(f.action);
            c->SetTag(kKeyFieldTag);
            c->SetEnabled(f.acts);
        }
        if (CControlUI* label = m_PaintManager.FindControl((std::wstring(f.edit) + L"_label").c_str()))
            label->SetEnabled(f.acts);
        key_edits_.push_back(c);
    }
    lang_.ApplyToWindow(m_PaintManager, L"setup_form");
}

// Any style other than 2 or 3 selects the first radio button, and the close check is ticked only
// for show-close value 1.
void CSettingsWnd::OnWindowInit() {
    if (cache_edit_) cache_edit_->SetText(ini_.GetCachePath().c_str());
    for (size_t i = 0; i < key_edits_.size(); ++i)
        if (key_edits_[i]) key_edits_[i]->SetText(hotkeys_->GetKeyText(kKeyFields[i].action).c_str());
    const int style = ini_.GetUpdateStyle();
    const wchar_t* radio = style == 2 ? L"RadioButton2" : style == 3 ? L"RadioButton3" : L"RadioButton1";
    if (auto* o = find_as<COptionUI>(m_PaintManager, radio)) o->Selected(true);
    if (auto* c = find_as<COptionUI>(m_PaintManager, L"close_check")) c->Selected(ini_.GetShowClose() == 1);
}

// A cancelled picker, or a path that cannot be read or is no folder, changes nothing. A chosen
// folder is written to the ini at once, not on OK.
void CSettingsWnd::BrowseCacheFolder() {
    BROWSEINFOW bi{};
    wchar_t display[MAX_PATH] = {};
    const std::wstring title = lang_.GetText(L"misc", L"1001");
    bi.hwndOwner = GetHWND();
    bi.pszDisplayName = display;
    bi.lpszTitle = title.c_str();
    bi.ulFlags = BIF_RETURNFSANCESTORS;
    PIDLIST_ABSOLUTE pidl = SHBrowseForFolderW(&bi);
    if (pidl == nullptr) return;
    wchar_t path[MAX_PATH] = {};
    const bool ok = SHGetPathFromIDListW(pidl, path);
    // The item list is freed before the checks, so no early return skips it.
    CoTaskMemFree(pidl);
    if (!ok || !is_directory(path)) return;
    const std::wstring dir = normalize_dir(path);
    if (cache_edit_) cache_edit_->SetText(dir.c_str());
    ini_.SetCachePath(dir);
}

// The first selected button, checked in the order 1, 2, 3, gives the style; style 1 applies when
// none is found. The close check maps to 1 when ticked and 2 otherwise, and both values are
// written even when unchanged.
void CSettingsWnd::OnOk() {
    int style = 1;
    if (auto* o = find_as<COptionUI>(m_PaintManager, L"RadioButton1"); o && o->IsSelected())
        style = 1;
    else if (auto* o2 = find_as<COptionUI>(m_PaintManager, L"RadioButton2"); o2 && o2->IsSelected())
        style = 2;
    else if (auto* o3 = find_as<COptionUI>(m_PaintManager, L"RadioButton3"); o3 && o3->IsSelected())
        style = 3;
    ini_.SetUpdateStyle(style);
    auto* check = find_as<COptionUI>(m_PaintManager, L"close_check");
    ini_.SetShowClose(check && check->IsSelected() ? 1 : 2);
    // Keys bound in HandleMessage are saved only here; cancelling leaves the file as it was.
    if (modified_) hotkeys_->Save();
    Close(1);
}

// Every click is consumed here; cancel and close also end with 1. The tab options "common",
// "hotkey" and "update" map to pages 0 to 2 and switch the layout only when another page shows.
void CSettingsWnd::Notify(TNotifyUI& msg) {
    const std::wstring name = msg.pSender ? msg.pSender->GetName().str() : std::wstring();
    if (msg.sType == L"windowinit") {
        OnWindowInit();
    } else if (msg.sType == L"click") {
        if (name == L"browserbtn")
            BrowseCacheFolder();
        else if (name == L"okbtn")
            OnOk();
        else if (name == L"cancelbtn" || name == L"closebtn")
            Close(1);
        return;
    } else if (msg.sType == L"selectchanged") {
        const int page = name == L"common" ? 0 : name == L"hotkey" ? 1 : name == L"update" ? 2 : -1;
        auto* tabs = find_as<CTabLayoutUI>(m_PaintManager, L"tabs");
        if (page >= 0 && tabs && tabs->GetCurSel() != page) tabs->SelectItem(page);
        return;
    }
    WindowImplBase::Notify(msg);
}

// A focused key field takes Enter and Escape as keys to bind, so ResponseDefaultKeyEvent leaves
// them alone.
bool CSettingsWnd::FocusTakesDialogKeys() {
    CControlUI* focus = m_PaintManager.GetFocus();
    return focus != nullptr && focus->GetTag() == kKeyFieldTag;
}

// Only a focused rich edit with the key-field tag captures keys. The base class handles the key
// first, and the key's name then replaces what the field shows. Example: vk 80 with Ctrl held
// binds "CTRL + P".
LRESULT CSettingsWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    const auto key_field = [this]() -> CControlUI* {
        CControlUI* focus = m_PaintManager.GetFocus();
        if (focus == nullptr || std::wstring(focus->GetClass()) != L"RichEditUI" || focus->GetTag() != kKeyFieldTag)
            return nullptr;
        return focus;
    };
    // A key field shows the key's name only, never the typed character.
    if (uMsg == WM_CHAR && key_field() != nullptr) return 0;
    const LRESULT r = WindowImplBase::HandleMessage(uMsg, wParam, lParam);
    if (uMsg != WM_KEYDOWN && uMsg != WM_SYSKEYDOWN) return r;
    CControlUI* focus = key_field();
    if (focus == nullptr) return r;
    const int vk = static_cast<int>(wParam);
    const std::wstring text =
        HotKeyText(vk, GetKeyState(VK_CONTROL) < 0, GetKeyState(VK_SHIFT) < 0, GetKeyState(VK_MENU) < 0);
    // A key without a name leaves the binding as it was, and shows it.
    if (text.empty()) {
        focus->SetText(hotkeys_->GetKeyText(focus->GetUserData().str()).c_str());
        return r;
    }
    // modified_ makes OnOk save the hot-key file.
    modified_ = true;
    focus->SetText(text.c_str());
    hotkeys_->SetKey(focus->GetUserData().str(), text, vk);
    return r;
}

// The label shows the language's version prefix, or a built-in one when the language has none,
// followed by kVersionText; the link button shows kMakerAddress.
void CAboutWnd::InitWindow() {
    lang_.ApplyToWindow(m_PaintManager, L"about_form");
    if (auto* b = m_PaintManager.FindControl(L"urlbtn")) b->SetText(kMakerAddress);
    if (auto* l = m_PaintManager.FindControl(L"about_lab")) {
        std::wstring prefix = lang_.GetText(L"about_form", L"version");
        if (prefix.empty()) prefix = L"版本：";
        l->SetText((prefix + kVersionText).c_str());
    }
}

// A click on the link button opens the text it shows through the shell. Every other click is
// consumed, and OK, cancel and close all close with 1.
void CAboutWnd::Notify(TNotifyUI& msg) {
    if (msg.sType == L"click") {
        const std::wstring name = msg.pSender ? msg.pSender->GetName().str() : std::wstring();
        if (name == L"urlbtn" && msg.pSender)
            ShellExecuteW(nullptr, L"Open", msg.pSender->GetText().str().c_str(), nullptr, nullptr, 5);
        else if (name == L"okbtn" || name == L"cancelbtn" || name == L"closebtn")
            Close(1);
        return;
    }
    WindowImplBase::Notify(msg);
}

// button1 is preselected only when the saved close style is 1 and hiding is possible, otherwise
// button2. button3 is ticked for any show-close value but 1, and OK writes it back as 2 when
// ticked and 1 when not.
void CCloseWindow::InitWindow() {
    lang_.ApplyToWindow(m_PaintManager, L"close_form");
    const wchar_t* pick = ini_.GetCloseStyle() == 1 && can_hide_ ? L"button1" : L"button2";
    if (auto* o = find_as<COptionUI>(m_PaintManager, pick)) o->Selected(true);
    if (auto* c = find_as<COptionUI>(m_PaintManager, L"button3")) c->Selected(ini_.GetShowClose() != 1);
    if (can_hide_) return;
    // Nothing to hide into: only quitting (or staying) is offered, and no
    // choice made here is kept for the days a tray runs.
    for (const wchar_t* name : {L"button1", L"button3"})
        if (CControlUI* c = m_PaintManager.FindControl(name)) c->SetVisible(false);
    if (CControlUI* note = m_PaintManager.FindControl(L"no_tray_note")) note->SetVisible(true);
}

// Only OK sets confirmed_, which lets CloseRule go on. Without a tray, OK stores nothing.
void CCloseWindow::Notify(TNotifyUI& msg) {
    if (msg.sType == L"click") {
        const std::wstring name = msg.pSender ? msg.pSender->GetName().str() : std::wstring();
        if (name == L"okbtn") {
            confirmed_ = 1;
            if (!can_hide_) {
                Close(1);
                return;
            }
            auto* b1 = find_as<COptionUI>(m_PaintManager, L"button1");
            ini_.SetCloseStyle(b1 && b1->IsSelected() ? 1 : 2);
            auto* b3 = find_as<COptionUI>(m_PaintManager, L"button3");
            ini_.SetShowClose(b3 && b3->IsSelected() ? 2 : 1);
            Close(1);
        } else if (name == L"closebtn" || name == L"cancelbtn") {
            Close(1);
        }
        return;
    }
    WindowImplBase::Notify(msg);
}

// --- main window ----------------------------------------------------------------------

CMainFrameWnd::CMainFrameWnd(std::wstring command_line, options o)
    : options_(std::move(o)),
      log_(std::make_unique<mini_log>(options_.app_dir + L"log/morvapp.log", true)),
      lang_(PlayerLanguage(options_.app_dir)),
      ini_(options_.app_dir + L"config/system.ini"),
      command_line_(std::move(command_line)) {
    // log_ is built in the initializer list, so this first line and the service client both have
    // it.
    log_->Write(L"start app...");
    service_ = std::make_unique<service_client>(log_.get(), options_.service);
    // Starting the service and waiting for it must not hold the window.
    service_->ConnectInBackground();
}

// The update thread goes first; its destructor waits for the thread before the service client is
// destroyed.
CMainFrameWnd::~CMainFrameWnd() {
    update_.reset();
    service_.reset();
}

// Returns null for every class name, leaving each control to the library.
CControlUI* CMainFrameWnd::CreateControl(LPCTSTR) { return nullptr; }

void CMainFrameWnd::InitWindow() { InitFrame(); }

// The OnConnected callback is set before the first GetResList, so a connection that lands later
// still reloads the list through kCodeReloadList. -hide is posted, so it is handled from the
// message loop after creation. The update check starts only when options allow it and the style is
// not 3.
void CMainFrameWnd::InitFrame() {
    tray_ =
        std::make_unique<tray_icon>(GetHWND(), options_.app_dir + L"skin/default/web/icons/morvid_tray.png", &lang_);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(GetHWND(), MONITOR_DEFAULTTONEAREST), &mi);
    // Example: a monitor 1280 px wide gives a 968×600 frame.
    const SIZE size = FrameSizeForMonitor(mi.rcMonitor.right - mi.rcMonitor.left);
    SetWindowPos(GetHWND(), nullptr, 0, 0, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    CenterWindow();
    // A click leaves the keys to the player, not to the button it pressed.
    m_PaintManager.SetClickFocusesButtons(false);
    caption_ = m_PaintManager.FindControl(L"caption_label");
    if (auto* list = dynamic_cast<CListUI*>(m_PaintManager.FindControl(L"resourcelist")))
        list_view_ = std::make_unique<COnlineListView>(list);
    lang_.ApplyToWindow(m_PaintManager, L"main_form");
    // A connection made later (the service was still starting) fills the list then.
    const HWND self = GetHWND();
    service_->SetOnConnected([self] { ::PostMessageW(self, kFrameMessage, kCodeReloadList, 0); });
    if (list_view_) {
        service_->GetResList(list_view_->Rows());
        list_view_->Fill();
        FitListToWidth(0);
    }
    if (command_line_ == L"-hide") ::PostMessageW(GetHWND(), kFrameMessage, kCodeHide, 0);
    // The service watch runs only when options give a way to tell whether the service runs.
    if (options_.service_runs)
        SetTimer(GetHWND(), kServiceWatchTimer, static_cast<UINT>(options_.service_watch.count()), nullptr);
    if (options_.check_updates && ini_.GetUpdateStyle() != 3) {
        update_thread::settings s;
        s.app_dir = options_.app_dir;
        update_ = std::make_unique<update_thread>(log_.get(), GetHWND(), s);
    }
}

namespace {
// The narrowest the name column gets for the size column's sake.
constexpr int kNameColumnLeast = 56;
}  // namespace

// A width of 0 reuses the last laid-out width, so callers that only changed texts pass 0. Example:
// width 800 gives a 240 px pane, and the size column gets 2/5 of it, 96, within 96..116. That is
// raised to the widest size text plus padding and capped so the name keeps 56 px beside the gap.
void CMainFrameWnd::FitListToWidth(int width) {
    // The picture keeps the most of a small window: the list takes 3/10 of
    // it, at least 180 and at most 280 px, the size column 2/5 of that.
    CControlUI* pane = m_PaintManager.FindControl(L"rightPanelWnd");
    CControlUI* name = m_PaintManager.FindControl(L"col_name");
    CControlUI* gap = m_PaintManager.FindControl(L"col_gap");
    CControlUI* size = m_PaintManager.FindControl(L"col_size");
    if (width <= 0) width = laid_out_width_;
    if (pane == nullptr || width <= 0) return;
    laid_out_width_ = width;
    // Only a change lays the window out again.
    auto fix = [](CControlUI* c, int w) {
        if (c->GetFixedWidth() != w) c->SetFixedWidth(w);
    };
    const int list = std::clamp(width * 3 / 10, 180, 280);
    fix(pane, list);
    if (name == nullptr || gap == nullptr || size == nullptr) return;
    // The size texts ("76% · 12.61 MB" while downloading) are measured
    // in the list's font: the column takes what its widest one needs,
    // from the name, which keeps at least a few characters.
    int needed = 0;
    auto* rows = dynamic_cast<CListUI*>(m_PaintManager.FindControl(L"resourcelist"));
    if (rows != nullptr && list_view_) {
        const TListInfoUI* info = rows->GetListInfo();
        for (int i = 0; list_view_->GetRow(i) != nullptr; ++i) {
            const std::wstring text = list_view_->GetItemText(rows, i, 2);
            // The last caret offset is taken as the width of the whole text.
            const int w = CRenderEngine::GetCaretOffsets(&m_PaintManager, text.c_str(), info->nFont).back();
            needed = std::max(needed, w + info->rcTextPadding.left + info->rcTextPadding.right + 2);
        }
    }
    // min is applied last, so the name's 56 px floor wins over a wider text. Example: list 180
    // with an 8 px gap caps the column at 180 - 8 - 56 = 116.
    const int size_column =
        std::min(std::max(std::clamp(list * 2 / 5, 96, 116), needed), list - gap->GetFixedWidth() - kNameColumnLeast);
    fix(size, size_column);
    fix(name, list - gap->GetFixedWidth() - size_column);
}

// Runs on windowinit. Without the player element or its interface, player_ stays null, and the
// methods that use it check for that.
void CMainFrameWnd::AttachPlayer() {
    auto* ax = dynamic_cast<CActiveXUI*>(m_PaintManager.FindControl(L"player"));
    if (ax == nullptr) return;
    void* p = nullptr;
    if (FAILED(ax->GetControl(IID_IWebPlayerWnd, &p)) || p == nullptr) return;
    player_ = static_cast<IWebPlayerWnd*>(p);
    player_->Release();  // no reference is held: the element owns the control
    player_->SetMode(static_cast<LONG>(reinterpret_cast<uintptr_t>(GetHWND())));
    // An address forwarded before the first paint (a first start with
    // -url:) plays now rather than at the next tick.
    if (address_waiting_) OnOcxInitTimer();
}

// Only keys CListUI::UsesKey accepts, pressed without Ctrl, Alt or Shift, and only while focus is
// the list or inside it. The walk up the parents finds the list from a focused row or header cell.
// The event goes to the list itself, and the key counts as used.
bool CMainFrameWnd::ListTakesKey(WPARAM vk, LPARAM flags) {
    auto* list = dynamic_cast<CListUI*>(m_PaintManager.FindControl(L"resourcelist"));
    if (list == nullptr || !CListUI::UsesKey(vk)) return false;
    // With a modifier the key is a hot key of its own (Shift+Enter).
    if (::GetKeyState(VK_CONTROL) < 0 || ::GetKeyState(VK_MENU) < 0 || ::GetKeyState(VK_SHIFT) < 0) return false;
    CControlUI* c = m_PaintManager.GetFocus();
    while (c != nullptr && c != list) c = c->GetParent();
    if (c == nullptr) return false;
    // Straight to the list: a focused header cell would not pass it on.
    TEventUI event;
    event.Type = UIEVENT_KEYDOWN;
    event.pSender = list;
    event.dwTimestamp = ::GetTickCount();
    event.chKey = static_cast<TCHAR>(vk);
    event.wParam = vk;
    event.lParam = flags;
    list->Event(event);
    return true;
}

// The key goes to the control's own window and counts as used only when it answers kPlayerTookKey;
// the IOleWindow reference is released before the send.
bool CMainFrameWnd::PlayerTakesKey(WPARAM vk, LPARAM flags) {
    auto* ax = dynamic_cast<CActiveXUI*>(m_PaintManager.FindControl(L"player"));
    void* p = nullptr;
    if (player_ == nullptr || ax == nullptr || FAILED(ax->GetControl(IID_IOleWindow, &p)) || p == nullptr) return false;
    auto* ole = static_cast<IOleWindow*>(p);
    HWND control = nullptr;
    const bool has_window = SUCCEEDED(ole->GetWindow(&control)) && control != nullptr;
    ole->Release();
    return has_window && ::SendMessageW(control, WM_KEYDOWN, vk, flags) == kPlayerTookKey;
}

// The BSTR is freed right after the call; opened_address_ remembers the address for Plays, and the
// figures timer starts if a download runs.
void CMainFrameWnd::OpenUrl(const std::wstring& url) {
    if (player_ == nullptr) return;
    BSTR b = SysAllocString(url.c_str());
    player_->OpenURL(b);
    SysFreeString(b);
    opened_address_ = url;
    WatchFigures();
}

// A row plays when its address is the one last opened and the player is playing, paused or
// buffering; an empty address never matches.
bool CMainFrameWnd::Plays(const res_record& row) {
    return !row.res_addr.empty() && row.res_addr == opened_address_ && Busy();
}

bool CMainFrameWnd::Busy() {
    if (player_ == nullptr) return false;
    LONG playing = 0, paused = 0, buffering = 0;
    player_->IsPlaying(&playing);
    player_->IsPause(&paused);
    player_->IsBuffing(&buffering);
    return playing != 0 || paused != 0 || buffering != 0;
}

// SetTimer with the same window and id replaces the running timer, so repeated calls keep a single
// one.
void CMainFrameWnd::WatchFigures() {
    if (list_view_ && list_view_->Downloading()) SetTimer(GetHWND(), kListFiguresTimer, kListFiguresInterval, nullptr);
}

// The && chain stops at the first false: a hidden window skips the service call, and a failed
// GetResList stops the timer.
void CMainFrameWnd::RefreshFigures() {
    res_rows fresh;
    bool changed = false;
    // A hidden window has no one to show them to; the timer stops until a
    // play, a reload or the window shown again starts it. A download of
    // another player (the plug-in) is followed as long as its figures move.
    const bool more = list_view_ && ::IsWindowVisible(GetHWND()) && service_->GetResList(fresh) == 0 &&
                      list_view_->TakeFigures(fresh, &changed) && (changed || Busy());
    // Changed figures may widen the size texts, so the columns are fitted again.
    if (changed) FitListToWidth(0);
    if (!more) KillTimer(GetHWND(), kListFiguresTimer);
}

// Every message box of the frame goes through here: last_message_ keeps the text, and box_hook_,
// when set, answers in place of the real box.
int CMainFrameWnd::Box(const std::wstring& text, const std::wstring& caption, UINT type) {
    last_message_ = text;
    if (box_hook_) return box_hook_(text);
    return MessageBoxW(GetHWND(), text.c_str(), caption.c_str(), type);
}

// 0 when the window cannot be created, otherwise the value the dialog closed with; open_url treats
// non-zero as accepted.
UINT CMainFrameWnd::ShowDialog(WindowImplBase& dialog, const wchar_t* section) {
    const std::wstring title = lang_.GetText(section, L"caption_label");
    if (dialog.Create(GetHWND(), title.c_str(),
                      WS_POPUP | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU,
                      WS_EX_WINDOWEDGE) == nullptr)
        return 0;
    dialog.CenterWindow();
    // Input the hook posts is handled by the modal loop below.
    if (dialog_hook_) dialog_hook_(dialog);
    return dialog.ShowModal();
}

// Control names compare without regard to case. Each click is consumed, whether or not it hits one
// of the four caption buttons.
void CMainFrameWnd::Notify(TNotifyUI& msg) {
    const std::wstring name = msg.pSender ? msg.pSender->GetName().str() : std::wstring();
    auto is = [&](const wchar_t* n) { return wcscasecmp(name.c_str(), n) == 0; };
    if (msg.sType == L"click") {
        if (is(L"closebtn"))
            CloseRule();
        else if (is(L"minbtn"))
            HideWindow();
        else if (is(L"maxbtn"))
            ::SendMessageW(GetHWND(), WM_SYSCOMMAND, SC_MAXIMIZE, 0);
        else if (is(L"restorebtn"))
            ::SendMessageW(GetHWND(), WM_SYSCOMMAND, SC_RESTORE, 0);
        return;
    }
    if (msg.sType == L"windowinit") {
        AttachPlayer();
        return;
    }
    if (msg.sType == L"menu") {
        // Every item of the list menu acts on a row: without one there is
        // nothing to offer.
        auto* list = dynamic_cast<CListUI*>(m_PaintManager.FindControl(L"resourcelist"));
        if (!list_view_ || list == nullptr || list_view_->GetRow(list->GetCurSel()) == nullptr) return;
        POINT pt = msg.ptMouse;
        ClientToScreen(GetHWND(), &pt);
        auto* menu = new CListMenu(GetHWND(), &lang_);
        menu->Init(nullptr, L"web/listmenu.xml", L"xml", pt);
        return;
    }
    if (msg.sType == L"itemactivate") {
        auto* list = dynamic_cast<CListUI*>(m_PaintManager.FindControl(L"resourcelist"));
        if (list_view_ && list)
            if (res_record* r = list_view_->GetRow(list->GetCurSelActivate())) OpenUrl(r->res_addr);
        return;
    }
}

// kMenuCommand's wParam carries the chosen item's name as a wide string, with null meaning an
// empty name. For other messages the base class runs first; the cases below act after it, and its
// result is returned.
LRESULT CMainFrameWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    // A focused list moves its selection and plays its row with the keys
    // a list has; the player's hot keys act on the player whatever else
    // of the window was clicked last; the window's controls get the rest.
    if (uMsg == WM_KEYDOWN && (ListTakesKey(wParam, lParam) || PlayerTakesKey(wParam, lParam))) return 0;
    if (uMsg == kMenuCommand) {
        OnMenuCommand(wParam ? reinterpret_cast<const wchar_t*>(wParam) : L"");
        return 0;
    }
    const LRESULT r = WindowImplBase::HandleMessage(uMsg, wParam, lParam);
    switch (uMsg) {
        case kavo::local_service::kPlayerNotifyMessage:
            // Codes PlayerNotifyFrom does not recognise are ignored.
            if (const auto code = kavo::local_service::PlayerNotifyFrom(wParam)) OnPlayerNotify(*code);
            break;
        case kTrayMessage:
            if (tray_) tray_->OnTrayMessage(lParam);
            break;
        case kFrameMessage:
            OnFrameCommand(wParam);
            break;
        case WM_TIMER:
            if (wParam == kOcxInitTimer) OnOcxInitTimer();
            if (wParam == kListFiguresTimer) RefreshFigures();
            if (wParam == kServiceWatchTimer) WatchService();
            break;
        case kShowFileFailedMessage:
            Box(lang_.GetText(L"misc", L"1008") + L"\n" + kavo::platform::shown_name(shown_path_), kAppTitle,
                MB_ICONWARNING);
            break;
        case WM_SIZE:
            // For WM_SIZE the low word of lParam is the new client width.
            FitListToWidth(LOWORD(static_cast<uintptr_t>(lParam)));
            break;
        case WM_SHOWWINDOW:
            // Downloads went on while the window was hidden.
            if (wParam != 0) WatchFigures();
            break;
        default:
            break;
    }
    return r;
}

// The tray icon and the list view go before the window; player_ is only cleared, since no
// reference to it was held.
LRESULT CMainFrameWnd::OnDestroy(UINT m, WPARAM w, LPARAM l, BOOL& bHandled) {
    log_->Write(L"begin unInit...");
    tray_.reset();
    if (list_view_) {
        log_->Write(L"begin del netlist");
        list_view_.reset();
        log_->Write(L"end del netlist");
    }
    player_ = nullptr;
    if (options_.quit_on_destroy) PostQuitMessage(0);
    return WindowImplBase::OnDestroy(m, w, l, bHandled);
}

// The list items act on the row currently selected; show_play restores and shows the window, and
// exit_play quits.
void CMainFrameWnd::OnMenuCommand(const std::wstring& name) {
    auto* list = dynamic_cast<CListUI*>(m_PaintManager.FindControl(L"resourcelist"));
    if (name == L"list_play") {
        // The row the menu was opened on (a right click selects it).
        if (list_view_ && list)
            if (res_record* r = list_view_->GetRow(list->GetCurSel())) OpenUrl(r->res_addr);
    } else if (name == L"list_del_file") {
        DeleteRowFile();
    } else if (name == L"list_file_path") {
        res_record* r = list_view_ && list ? list_view_->GetRow(list->GetCurSel()) : nullptr;
        if (r == nullptr) return;
        const std::wstring path = RowFilePath(*r, ini_.GetCachePath());
        if (path.empty()) return;
        // shown_path_ and explorer_params_ are set before the post, so kCodeExplorer and any
        // failure message find them.
        shown_path_ = path;
        explorer_params_ = L"/n,/select, \"" + path + L"\"";
        ::PostMessageW(GetHWND(), kFrameMessage, kCodeExplorer, 0);
    } else if (name == L"show_play") {
        ::SendMessageW(GetHWND(), WM_SYSCOMMAND, SC_RESTORE, 0);
        ::ShowWindow(GetHWND(), SW_SHOW);
    } else if (name == L"exit_play") {
        QuitPlayer();
    }
}

// Asks first, stops the player when it plays the file, deletes the file, and only then asks the
// service to drop each row that shares it. Example: rows 0 and 2 name the same path and row 2 is
// selected, so sharing holds row 0's id. After the deletion the ids go in the order row 2, row 0.
void CMainFrameWnd::DeleteRowFile() {
    auto* list = dynamic_cast<CListUI*>(m_PaintManager.FindControl(L"resourcelist"));
    if (!list_view_ || !list) return;
    const int index = list->GetCurSel();
    res_record* r = list_view_->GetRow(index);
    if (r == nullptr) return;
    const std::wstring task_id = r->task_id;
    const std::wstring path = RowFilePath(*r, ini_.GetCachePath());
    // One film opened under several titles is one file listed in several
    // rows: the rows go with their file, and the question names them all.
    std::vector<std::wstring> sharing;  // the other rows' task ids
    std::wstring names;
    bool plays = Plays(*r);
    // A row with an empty path shares nothing: the loop does not run for it.
    for (int i = 0; !path.empty(); ++i) {
        res_record* other = list_view_->GetRow(i);
        if (other == nullptr) break;
        if (i == index || RowFilePath(*other, ini_.GetCachePath()) != path) continue;
        sharing.push_back(other->task_id);
        plays = plays || Plays(*other);
    }
    std::wstring question = lang_.GetText(L"misc", plays ? L"1007" : L"1006");
    if (!sharing.empty()) {
        for (int i = 0; res_record* row = list_view_->GetRow(i); ++i)
            if (i == index || std::find(sharing.begin(), sharing.end(), row->task_id) != sharing.end())
                names += L"\n" + std::wstring(list_view_->GetItemText(list, i, 0));
        question = lang_.GetText(L"misc", L"shared_file") + names + L"\n" + question;
    }
    // Only IDYES goes on; any other answer leaves everything unchanged.
    if (Box(question, kAppTitle, MB_YESNO | MB_ICONQUESTION) != IDYES) return;
    // The list may have been reloaded while the question was up.
    r = list_view_ ? list_view_->GetRow(index) : nullptr;
    if (r == nullptr || r->task_id != task_id) return;
    if (plays && player_ != nullptr) {
        player_->Stop();
        opened_address_.clear();
    }
    const std::string fs_path = kavo::platform::fs_name(path);
    struct stat st {};
    // The row goes only once its file is gone: deleted now, or absent already.
    bool gone = false;
    if (!path.empty()) {
        // A path that does not exist counts as deleted; a folder, or a failed unlink, does not.
        if (::lstat(fs_path.c_str(), &st) != 0)
            gone = errno == ENOENT;
        else
            gone = !S_ISDIR(st.st_mode) && ::unlink(fs_path.c_str()) == 0;
    }
    if (!gone) {
        log_->Write(L"list_del_file: %ls not deleted<<", path.c_str());
        Box(lang_.GetText(L"misc", L"1004"), kAppTitle, MB_ICONWARNING);
        return;
    }
    sharing.insert(sharing.begin(), task_id);
    for (const std::wstring& id : sharing) {
        // The first refusal stops the loop: rows already dropped stay dropped, and the rest stay
        // listed.
        if (service_->DeleteRes(id) != 0) {
            log_->Write(L"list_del_file: the service did not confirm<<");
            Box(lang_.GetText(L"misc", L"1005"), kAppTitle, MB_ICONWARNING);
            return;
        }
        // Found again by task id, since each removal shifts the indexes.
        for (int i = 0; res_record* row = list_view_->GetRow(i); ++i) {
            if (row->task_id != id) continue;
            list_view_->RemoveRow(i);
            break;
        }
    }
}

// The caption shows the title with the current name while something is open, and the bare title
// after a stop. Each dialog is modal and built afresh for its notification.
void CMainFrameWnd::OnPlayerNotify(kavo::local_service::player_notify code) {
    using kavo::local_service::player_notify;
    switch (code) {
        case player_notify::opened: {
            std::wstring name;
            if (player_) {
                BSTR b = nullptr;
                player_->GetCurName(&b);
                if (b) name = b;
                SysFreeString(b);
            }
            if (caption_) caption_->SetText((std::wstring(kAppTitle) + L" - " + name).c_str());
            break;
        }
        case player_notify::stopped:
            if (caption_) caption_->SetText(kAppTitle);
            break;
        case player_notify::open_local_file: {
            // The buffer and nMaxFile must agree; a longer path makes GetOpenFileNameW fail, and
            // nothing opens.
            wchar_t file[520] = {};
            OPENFILENAMEW ofn{};
            ofn.lStructSize = sizeof ofn;
            ofn.hwndOwner = GetHWND();
            // The filter is a list of name and pattern pairs ending in a double null.
            ofn.lpstrFilter = L"All Files(*.*)\0*.*\0\0";
            ofn.lpstrFile = file;
            ofn.nMaxFile = 520;
            ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
            if (GetOpenFileNameW(&ofn)) OpenUrl(file);
            break;
        }
        case player_notify::open_url: {
            COpenFileWnd dlg(lang_);
            if (ShowDialog(dlg, L"openurl_form") != 0) OpenUrl(dlg.Address());
            break;
        }
        case player_notify::setting: {
            CSettingsWnd dlg(lang_, options_.app_dir);
            ShowDialog(dlg, L"setup_form");
            break;
        }
        case player_notify::about: {
            CAboutWnd dlg(lang_);
            ShowDialog(dlg, L"about_form");
            break;
        }
        case player_notify::download:  // the desktop player has no action for it
            break;
    }
}

// The list is refilled with whatever GetResList left in Rows(), even when it reports failure; only
// an answer clears the service-down hint.
bool CMainFrameWnd::ReloadList() {
    if (!list_view_) return false;
    list_view_->Clear();
    const bool answered = service_->GetResList(list_view_->Rows()) == 0;
    list_view_->Fill();
    FitListToWidth(0);
    WatchFigures();
    if (!answered) return false;
    // A service killed before the watch's next tick is still seen to end.
    if (options_.service_runs && options_.service_runs()) service_seen_ = true;
    if (service_down_) ShowServiceDown(false);
    return true;
}

// Runs on the service watch timer. service_down_ empties the list once per end until a reload
// succeeds, and service_seen_ keeps a service that never ran from counting as ended.
void CMainFrameWnd::WatchService() {
    if (!options_.service_runs || !list_view_) return;
    if (options_.service_runs()) {
        service_seen_ = true;
        // A service that runs again (a play started it, or someone else
        // did) fills the list; until it answers, the next tick asks again.
        if (service_down_) ReloadList();
        return;
    }
    // Not yet seen, or still being started and connected: nothing ended.
    if (!service_seen_ || service_down_ || service_->Connecting()) return;
    log_->Write(L"service ended, list emptied<<");
    service_->Disconnect();
    list_view_->Clear();
    FitListToWidth(0);
    KillTimer(GetHWND(), kListFiguresTimer);
    ShowServiceDown(true);
}

// The hint takes main_form's service_down or list_hint text.
void CMainFrameWnd::ShowServiceDown(bool down) {
    service_down_ = down;
    if (CControlUI* hint = m_PaintManager.FindControl(L"list_hint"))
        hint->SetText(lang_.GetText(L"main_form", down ? L"service_down" : L"list_hint").c_str());
}

void CMainFrameWnd::OnFrameCommand(WPARAM code) {
    switch (code) {
        case kCodeHide:
            ::ShowWindow(GetHWND(), SW_HIDE);
            break;
        case kCodeShow:
            ::ShowWindow(GetHWND(), SW_SHOW);
            break;
        // The show is posted, and the address is marked as waiting; the OCX timer then retries
        // until the control is attached and the ini flag is 1.
        case kCodeForwarded:
            ::PostMessageW(GetHWND(), kFrameMessage, kCodeShow, 0);
            address_waiting_ = true;
            SetTimer(GetHWND(), kOcxInitTimer, kOcxInitInterval, nullptr);
            // A control that is ready already need not wait for the first tick.
            OnOcxInitTimer();
            break;
        case kCodeReloadList:
            ReloadList();
            break;
        case kCodeExplorer: {
            // The file manager answers on another thread; when none does,
            // the user is told where the file is.
            const HWND self = GetHWND();
            auto done = [self](bool answered) {
                if (!answered) ::PostMessageW(self, kShowFileFailedMessage, 0, 0);
            };
            // Only the list's own request names a file.
            if (!shown_path_.empty() && !kavo::ui::ShowInFolder(shown_path_, done)) done(false);
            break;
        }
        case kCodeUpdate: {
            // The check thread announces only a version it checked; one that is
            // not there (no thread, nothing found) starts nothing.
            const std::wstring version = update_ ? update_->GetVersion() : std::wstring();
            if (version.empty()) break;
            if (options_.started_by_updater) {
                // The updater has just said it will be offered again later;
                // asking now would repeat what failed a moment ago.
                log_->Write(L"update waits for a later start<<");
                break;
            }
            // RunUpdate calls this quit only for style 2.
            window_update_host host(GetHWND(), [this] {
                // A service found running is not the player's to stop.
                if (options_.service_found)
                    Close(1);
                else
                    QuitPlayer();
            });
            RunUpdate(host, options_.app_dir, version, log_.get(), &lang_);
            break;
        }
        default:
            break;
    }
}

// Once the flag is 1, the waiting flag and the timer are cleared and the address in the shared
// mapping is opened; no mapping means nothing opens.
void CMainFrameWnd::OnOcxInitTimer() {
    // Until the control is attached the flag is the last run's: it says
    // nothing about this control, and an address opened now would be lost.
    if (player_ == nullptr || ini_.GetInt(system_ini::kApp, system_ini::kOcxInit, 0) != 1) return;
    address_waiting_ = false;
    KillTimer(GetHWND(), kOcxInitTimer);
    auto share = kavo::platform::shared_mapping::Open(kInstanceShareName, kInstanceShareSize);
    if (share) OpenUrl(ReadShareAddress(share->data()));
}

// The dialog appears when show-close is 1, or when hiding is saved but no tray runs; leaving it
// without OK cancels the close. The close style is then read again, since the dialog may have just
// saved it, and it decides between hiding (with a tray) and quitting.
void CMainFrameWnd::CloseRule() {
    // A window hidden with no tray running could not be brought back from
    // one: the saved "hide" is asked about instead of carried out.
    const bool tray = tray_ && tray_->Docked();
    if (ini_.GetShowClose() == 1 || (!tray && ini_.GetCloseStyle() == 1)) {
        CCloseWindow dlg(lang_, options_.app_dir, tray);
        ShowDialog(dlg, L"close_form");
        if (dlg.Confirmed() == 0) return;
    }
    if (tray && ini_.GetCloseStyle() == 1)
        ::ShowWindow(GetHWND(), SW_HIDE);
    else
        QuitPlayer();
}

// Without a docked tray the user must confirm, since no tray icon could show the window again.
void CMainFrameWnd::HideWindow() {
    if (!(tray_ && tray_->Docked()) &&
        Box(lang_.GetText(L"misc", L"no_tray_hide"), kAppTitle, MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    ::ShowWindow(GetHWND(), SW_HIDE);
}

// checks and delay are passed to StopAndWait as its wait settings.
kavo::local_service::stop_result StopService(int checks, std::chrono::milliseconds delay) {
    return kavo::local_service::StopAndWait(kavo::local_service::OurServices(), {checks, delay});
}

// The service stop starts through stop_ with the quit counts and delay from options, before
// Close(1) leads to OnDestroy.
void CMainFrameWnd::QuitPlayer() {
    stop_.Start(kavo::local_service::OurServices(), {options_.quit_checks, options_.quit_delay});
    Close(1);
}

}  // namespace morvid
