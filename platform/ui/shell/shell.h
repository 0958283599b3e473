#pragma once
// Shell services of the window system built with the user-interface
// library: message boxes, the open-file dialog, the folder browser and the
// notification-area (tray) icon. Each dialog is modal to its owner and runs
// a nested message loop on the calling thread.
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/export.h"
#include "platform/ui/window.h"

KAVO_UI_BEGIN_EXPORTS

#ifndef MAX_PATH
#define MAX_PATH 260
#endif

namespace DuiLib {
class CPaintManagerUI;
}

// Message boxes.
enum : UINT {
    MB_OK = 0x0,
    MB_OKCANCEL = 0x1,
    MB_YESNOCANCEL = 0x3,
    MB_YESNO = 0x4,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40,
    MB_ICONHAND = MB_ICONERROR,
    MB_ICONEXCLAMATION = MB_ICONWARNING,
    MB_ICONASTERISK = MB_ICONINFORMATION,
};
enum : int { IDOK_ = 1, IDCANCEL_ = 2, IDYES = 6, IDNO = 7 };
#ifndef IDOK
#define IDOK 1
#endif
#ifndef IDCANCEL
#define IDCANCEL 2
#endif
// The button pressed: IDOK 1, IDCANCEL 2, IDYES 6, IDNO 7; closing the box
// counts as Cancel (or No / OK when the box has no Cancel).
int MessageBoxW(HWND owner, const wchar_t* text, const wchar_t* caption, UINT type);

// Open-file dialog.
// OFN_EXPLORER is the only look the dialog has.
enum : DWORD { OFN_PATHMUSTEXIST = 0x800, OFN_FILEMUSTEXIST = 0x1000, OFN_HIDEREADONLY = 0x4, OFN_EXPLORER = 0x80000 };
struct OPENFILENAMEW {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    const wchar_t* lpstrFilter;  // pairs of NUL-ended texts (name, patterns ';'-separated), ended by an empty one
    wchar_t* lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;
    wchar_t* lpstrFile;  // in: initial name; out: the chosen path
    DWORD nMaxFile;      // characters of lpstrFile, terminator included
    wchar_t* lpstrFileTitle;
    DWORD nMaxFileTitle;
    const wchar_t* lpstrInitialDir;
    const wchar_t* lpstrTitle;
    DWORD Flags;
};
// TRUE with the path in lpstrFile when the user chose a file; FALSE when
// cancelled or when the path does not fit nMaxFile (nothing is cut short).
BOOL GetOpenFileNameW(OPENFILENAMEW* ofn);

// Folder browser.
// Only file-system folders are ever offered, whatever the flags ask.
enum : UINT { BIF_RETURNONLYFSDIRS = 0x1, BIF_RETURNFSANCESTORS = 0x8, BIF_NEWDIALOGSTYLE = 0x40 };
struct ITEMIDLIST;
typedef ITEMIDLIST* PIDLIST_ABSOLUTE;
typedef ITEMIDLIST* LPITEMIDLIST;
struct BROWSEINFOW {
    HWND hwndOwner;
    PIDLIST_ABSOLUTE pidlRoot;
    wchar_t* pszDisplayName;  // MAX_PATH characters: the chosen folder's name
    const wchar_t* lpszTitle;
    UINT ulFlags;
    void* lpfn;
    LPARAM lParam;
    int iImage;
};
// The chosen folder (free with CoTaskMemFree), or null when cancelled.
PIDLIST_ABSOLUTE SHBrowseForFolderW(BROWSEINFOW* bi);
// Copies the folder's path (MAX_PATH characters at most); FALSE when it does not fit.
BOOL SHGetPathFromIDListW(PIDLIST_ABSOLUTE pidl, wchar_t* path);
// Frees what SHBrowseForFolderW returned.
void CoTaskMemFree(void* p);

// Notification-area icon, on the display's system tray (the freedesktop
// system-tray protocol) or headless.
enum : DWORD { NIM_ADD = 0, NIM_MODIFY = 1, NIM_DELETE = 2 };
enum : UINT { NIF_MESSAGE = 0x1, NIF_ICON = 0x2, NIF_TIP = 0x4, NIF_STATE = 0x8 };
struct NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    wchar_t szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
};
// Mouse input on the icon comes to hWnd as uCallbackMessage with wParam
// uID and lParam the mouse message (515 left double click, 517 right button up ...).
BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data);
// An icon from a PNG file (null when unreadable); DestroyIcon frees it.
HICON LoadIconFromPng(const char* path);
BOOL DestroyIcon(HICON icon);

// Opens a file, program, folder or address as the shell would. A program
// ("x.exe" also finds "x" beside it, as the deliverables carry no suffix)
// is started with `params` split by the Windows command-line rules;
// "explorer" with "/select, path" opens the folder holding that path;
// anything else goes to the desktop's opener (xdg-open). Above 32 on
// success, else 2 (not found) or 31 (nothing opens it).
HINSTANCE ShellExecuteW(HWND hwnd, const wchar_t* verb, const wchar_t* file, const wchar_t* params, const wchar_t* dir,
                        int show);

namespace kavo::ui {

// Windows command-line splitting: whitespace separates, double quotes group,
// backslashes escape a quote ("\\\"" is a quote, two backslashes before a quote one).
std::vector<std::wstring> SplitCommandLine(const std::wstring& line);

// Shows `path` selected in its folder through the desktop's file manager,
// or opens the folder with the desktop's opener when no file manager takes
// the request. False, with nothing asked, when the folder does not exist.
// The asking runs on a thread of its own; `done` (may be empty) is called
// there with whether a file manager or the opener answered.
bool ShowInFolder(const std::wstring& path, std::function<void(bool answered)> done);

// Called once each shell dialog is up (its window and paint manager), so
// tests can fill and press its controls. Null: none.
void SetDialogHook(std::function<void(HWND, DuiLib::CPaintManagerUI&)> hook);

// The shell dialogs' button texts in the program's language, by name:
// "mb_ok", "mb_cancel", "mb_yes", "mb_no" (message box), "fd_open",
// "fd_choose", "fd_cancel", "fd_up" (file and folder dialogs), "fd_title"
// (the open-file dialog's title when the caller gives none). Names not
// given (or given empty) keep the built-in texts.
void SetShellTexts(const std::vector<std::pair<std::wstring, std::wstring>>& texts);

// The window that stands for a tray icon (null when there is none): input
// posted to it reaches the icon's owner as the callback message.
HWND TrayIconWindow(HWND owner, UINT id);
// Whether the icon is docked in a system tray of the display that still
// runs: a window hidden "to the tray" can be brought back from it. False
// when no tray took the icon (none ran when it was added) or that tray
// has ended since.
bool TrayIconDocked(HWND owner, UINT id);
// Headless windows (tests): whether a system tray takes the icons added
// from now on. None does until this says so.
void SetHeadlessTray(bool present);

}  // namespace kavo::ui

KAVO_UI_END_EXPORTS
