#pragma once
// The window layer: window handles, classes, per-thread message queues,
// timers, input state and monitors, with the message numbers and parameter
// packing of the system's original window system (x in the low word and y
// in the high word of a mouse message's lParam, and so on).
//
// A window handle is a 32-bit number: the X11 window id when the window is
// shown on an X display, otherwise an id handed out here (headless). Every
// window draws into a software surface of its client size; on a display the
// changed part is put on the X window, headless it stays readable by tests.
//
// Threads: a window belongs to the thread that created it; its window
// procedure runs on that thread only (SendMessage from another thread waits
// until the owner thread takes the message in one of its message calls).
// The functions below may be called from any thread unless noted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/export.h"

KAVO_UI_BEGIN_EXPORTS

struct HWND__;
typedef HWND__* HWND;
typedef void* HINSTANCE;
typedef void* HICON;
typedef void* HCURSOR;
typedef void* HMENU;
struct HMONITOR__;
typedef HMONITOR__* HMONITOR;
typedef unsigned int UINT;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef uint32_t DWORD;
typedef int BOOL;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uint16_t WORD;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

struct RECT {
    int32_t left, top, right, bottom;
};
struct POINT {
    int32_t x, y;
};
struct SIZE {
    int32_t cx, cy;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void (*TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

struct WNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    void* hbrBackground;
    const wchar_t* lpszMenuName;
    const wchar_t* lpszClassName;
};

// WM_GETMINMAXINFO: a window may raise ptMinTrackSize, the smallest size
// the user may give it.
struct MINMAXINFO {
    POINT ptReserved;
    POINT ptMaxSize;
    POINT ptMaxPosition;
    POINT ptMinTrackSize;
    POINT ptMaxTrackSize;
};

struct CREATESTRUCTW {
    void* lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy, cx, y, x;
    long style;
    const wchar_t* lpszName;
    const wchar_t* lpszClass;
    DWORD dwExStyle;
};

struct PAINTSTRUCT {
    void* hdc;
    BOOL fErase;
    RECT rcPaint;
};

struct MONITORINFO {
    DWORD cbSize;
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags;
};

struct WINDOWPLACEMENT {
    UINT length;
    UINT flags;
    UINT showCmd;  // SW_SHOWNORMAL, SW_SHOWMAXIMIZED or SW_HIDE
    POINT ptMinPosition;
    POINT ptMaxPosition;
    RECT rcNormalPosition;  // the window's place when neither maximised nor hidden
};

struct TRACKMOUSEEVENT {
    DWORD cbSize;
    DWORD dwFlags;
    HWND hwndTrack;
    DWORD dwHoverTime;
};

// Messages.
enum : UINT {
    WM_NULL = 0x0000,
    WM_CREATE = 0x0001,
    WM_DESTROY = 0x0002,
    WM_MOVE = 0x0003,
    WM_SIZE = 0x0005,
    WM_ACTIVATE = 0x0006,
    WM_SETFOCUS = 0x0007,
    WM_KILLFOCUS = 0x0008,
    WM_ENABLE = 0x000A,
    WM_SETTEXT = 0x000C,
    WM_PAINT = 0x000F,
    WM_CLOSE = 0x0010,
    WM_QUIT = 0x0012,
    WM_ERASEBKGND = 0x0014,
    WM_SHOWWINDOW = 0x0018,
    WM_ACTIVATEAPP = 0x001C,
    WM_SETCURSOR = 0x0020,
    WM_MOUSEACTIVATE = 0x0021,
    WM_GETMINMAXINFO = 0x0024,
    WM_WINDOWPOSCHANGING = 0x0046,
    WM_WINDOWPOSCHANGED = 0x0047,
    WM_CONTEXTMENU = 0x007B,
    WM_NCCREATE = 0x0081,
    WM_NCDESTROY = 0x0082,
    WM_NCCALCSIZE = 0x0083,
    WM_NCHITTEST = 0x0084,
    WM_NCPAINT = 0x0085,
    WM_NCACTIVATE = 0x0086,
    WM_NCLBUTTONDOWN = 0x00A1,
    WM_NCLBUTTONDBLCLK = 0x00A3,
    WM_KEYDOWN = 0x0100,
    WM_KEYUP = 0x0101,
    WM_CHAR = 0x0102,
    WM_SYSKEYDOWN = 0x0104,
    WM_SYSKEYUP = 0x0105,
    WM_SYSCOMMAND = 0x0112,
    WM_TIMER = 0x0113,
    WM_MOUSEMOVE = 0x0200,
    WM_LBUTTONDOWN = 0x0201,
    WM_LBUTTONUP = 0x0202,
    WM_LBUTTONDBLCLK = 0x0203,
    WM_RBUTTONDOWN = 0x0204,
    WM_RBUTTONUP = 0x0205,
    WM_RBUTTONDBLCLK = 0x0206,
    WM_MBUTTONDOWN = 0x0207,
    WM_MBUTTONUP = 0x0208,
    WM_MOUSEWHEEL = 0x020A,
    WM_CAPTURECHANGED = 0x0215,
    WM_MOUSEHOVER = 0x02A1,
    WM_MOUSELEAVE = 0x02A3,
    WM_USER = 0x0400,
};

// Window styles.
enum : DWORD {
    WS_OVERLAPPED = 0x00000000u,
    WS_POPUP = 0x80000000u,
    WS_CHILD = 0x40000000u,
    WS_MINIMIZE = 0x20000000u,
    WS_VISIBLE = 0x10000000u,
    WS_DISABLED = 0x08000000u,
    WS_CLIPSIBLINGS = 0x04000000u,
    WS_CLIPCHILDREN = 0x02000000u,
    WS_MAXIMIZE = 0x01000000u,
    WS_CAPTION = 0x00C00000u,
    WS_BORDER = 0x00800000u,
    WS_DLGFRAME = 0x00400000u,
    WS_SYSMENU = 0x00080000u,
    WS_THICKFRAME = 0x00040000u,
    WS_MINIMIZEBOX = 0x00020000u,
    WS_MAXIMIZEBOX = 0x00010000u,
    WS_OVERLAPPEDWINDOW = 0x00CF0000u,
    WS_EX_TOPMOST = 0x00000008u,
    WS_EX_TOOLWINDOW = 0x00000080u,
    WS_EX_WINDOWEDGE = 0x00000100u,
    WS_EX_NOACTIVATE = 0x08000000u,
};

// Class styles.
enum : UINT { CS_VREDRAW = 0x0001, CS_HREDRAW = 0x0002, CS_DBLCLKS = 0x0008, CS_SAVEBITS = 0x0800 };

// ShowWindow commands.
enum : int {
    SW_HIDE = 0,
    SW_SHOWNORMAL = 1,
    SW_SHOWMINIMIZED = 2,
    SW_SHOWMAXIMIZED = 3,
    SW_SHOWNOACTIVATE = 4,
    SW_SHOW = 5,
    SW_MINIMIZE = 6,
    SW_SHOWNA = 8,
    SW_RESTORE = 9,
};

// SetWindowPos flags and special z-order handles.
enum : UINT {
    SWP_NOSIZE = 0x0001,
    SWP_NOMOVE = 0x0002,
    SWP_NOZORDER = 0x0004,
    SWP_NOACTIVATE = 0x0010,
    SWP_FRAMECHANGED = 0x0020,
    SWP_SHOWWINDOW = 0x0040,
    SWP_HIDEWINDOW = 0x0080,
};
#define HWND_TOP ((HWND)0)
#define HWND_BOTTOM ((HWND)1)
#define HWND_TOPMOST ((HWND)(intptr_t)-1)
#define HWND_NOTOPMOST ((HWND)(intptr_t)-2)

enum : int { GWL_STYLE = -16, GWL_EXSTYLE = -20, GWLP_USERDATA = -21, GWLP_WNDPROC = -4 };
enum : UINT { GW_OWNER = 4, GW_CHILD = 5 };
enum : UINT { GA_PARENT = 1, GA_ROOT = 2, GA_ROOTOWNER = 3 };
enum : UINT { PM_NOREMOVE = 0, PM_REMOVE = 1 };
enum : DWORD { MONITOR_DEFAULTTONULL = 0, MONITOR_DEFAULTTOPRIMARY = 1, MONITOR_DEFAULTTONEAREST = 2 };
enum : DWORD { MONITORINFOF_PRIMARY = 1 };
enum : DWORD { TME_LEAVE = 0x2, TME_HOVER = 0x1, TME_CANCEL = 0x80000000u };
enum : WPARAM { SC_MINIMIZE = 0xF020, SC_MAXIMIZE = 0xF030, SC_CLOSE = 0xF060, SC_RESTORE = 0xF120 };
enum : int { SPI_GETWORKAREA = 0x0030 };
enum : int { SM_CXSCREEN = 0, SM_CYSCREEN = 1, SM_CXDOUBLECLK = 36, SM_CYDOUBLECLK = 37 };
enum : int {
    HTNOWHERE = 0,
    HTCLIENT = 1,
    HTCAPTION = 2,
    HTLEFT = 10,
    HTRIGHT = 11,
    HTTOP = 12,
    HTTOPLEFT = 13,
    HTTOPRIGHT = 14,
    HTBOTTOM = 15,
    HTBOTTOMLEFT = 16,
    HTBOTTOMRIGHT = 17
};
enum : WPARAM { WA_INACTIVE = 0, WA_ACTIVE = 1 };
// Mouse key flags in wParam of mouse messages.
enum : WPARAM { MK_LBUTTON = 0x1, MK_RBUTTON = 0x2, MK_SHIFT = 0x4, MK_CONTROL = 0x8, MK_MBUTTON = 0x10 };

// Virtual-key codes.
enum : int {
    VK_LBUTTON = 0x01,
    VK_RBUTTON = 0x02,
    VK_BACK = 0x08,
    VK_TAB = 0x09,
    VK_RETURN = 0x0D,
    VK_SHIFT = 0x10,
    VK_CONTROL = 0x11,
    VK_MENU = 0x12,
    VK_ESCAPE = 0x1B,
    VK_SPACE = 0x20,
    VK_PRIOR = 0x21,
    VK_NEXT = 0x22,
    VK_END = 0x23,
    VK_HOME = 0x24,
    VK_LEFT = 0x25,
    VK_UP = 0x26,
    VK_RIGHT = 0x27,
    VK_DOWN = 0x28,
    VK_INSERT = 0x2D,
    VK_DELETE = 0x2E,
    VK_F1 = 0x70,
    VK_LSHIFT = 0xA0,
    VK_RSHIFT = 0xA1,
    VK_LCONTROL = 0xA2,
    VK_RCONTROL = 0xA3,
    VK_LMENU = 0xA4,
    VK_RMENU = 0xA5,
};

inline WORD LOWORD(uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
inline WORD HIWORD(uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
inline int GET_X_LPARAM(LPARAM l) { return static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(l))); }
inline int GET_Y_LPARAM(LPARAM l) { return static_cast<int16_t>(HIWORD(static_cast<uintptr_t>(l))); }
// lParam of mouse and size messages: x (or width) in the low word, y in the high word.
inline LPARAM MAKELPARAM(int lo, int hi) {
    return static_cast<LPARAM>(
        static_cast<int32_t>((static_cast<uint32_t>(hi) << 16) | (static_cast<uint32_t>(lo) & 0xFFFF)));
}
inline WPARAM MAKEWPARAM(int lo, int hi) { return static_cast<WPARAM>(static_cast<uint32_t>(MAKELPARAM(lo, hi))); }

// The handle as its 32-bit number and back.
inline uint32_t HandleToId(HWND h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }
inline HWND IdToHandle(uint32_t id) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(id)); }

// Classes and windows. Class names compare without regard to case.
WORD RegisterClassW(const WNDCLASSW* wc);
BOOL GetClassInfoW(HINSTANCE, const wchar_t* name, WNDCLASSW* out);
BOOL UnregisterClassW(const wchar_t* name, HINSTANCE);
// x/y/w/h of a top-level window are screen coordinates, of a child window
// its parent's client coordinates. Sends WM_NCCREATE (lParam: the
// CREATESTRUCTW), WM_CREATE (-1 fails the creation), then WM_SIZE.
// On a display, a WS_CHILD may take another program's X window as parent
// (a host that embeds us): it is made inside that window, GetParent answers
// the host's handle, and when the host's window is destroyed the child gets
// WM_DESTROY and WM_NCDESTROY on its own thread as if destroyed by us.
// GetWindowRect, GetClientRect, ClientToScreen, ScreenToClient and IsWindow
// answer for such a host window from the X server.
HWND CreateWindowExW(DWORD exStyle, const wchar_t* className, const wchar_t* title, DWORD style, int x, int y, int w,
                     int h, HWND parent, HMENU menu, HINSTANCE inst, void* param);
// Owned popups and children first; WM_DESTROY then WM_NCDESTROY to each.
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
BOOL IsWindowVisible(HWND hwnd);  // visible itself and every parent
BOOL IsWindowEnabled(HWND hwnd);
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsChild(HWND parent, HWND hwnd);
BOOL ShowWindow(HWND hwnd, int cmd);
BOOL UpdateWindow(HWND hwnd);
BOOL GetWindowRect(HWND hwnd, RECT* rc);  // screen coordinates
BOOL GetClientRect(HWND hwnd, RECT* rc);  // (0, 0, width, height)
BOOL MoveWindow(HWND hwnd, int x, int y, int w, int h, BOOL repaint);
BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int w, int h, UINT flags);
// Maximising keeps the normal place; restoring goes back to it.
BOOL GetWindowPlacement(HWND hwnd, WINDOWPLACEMENT* wp);
BOOL SetWindowPlacement(HWND hwnd, const WINDOWPLACEMENT* wp);
BOOL IsZoomed(HWND hwnd);
BOOL ClientToScreen(HWND hwnd, POINT* pt);
BOOL ScreenToClient(HWND hwnd, POINT* pt);
HWND GetParent(HWND hwnd);  // the parent of a child, else the owner
HWND SetParent(HWND hwnd, HWND parent);
HWND GetWindow(HWND hwnd, UINT cmd);
HWND GetAncestor(HWND hwnd, UINT flags);
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);
inline LONG_PTR GetWindowLongW(HWND h, int i) { return GetWindowLongPtrW(h, i); }
inline LONG_PTR SetWindowLongW(HWND h, int i, LONG_PTR v) { return SetWindowLongPtrW(h, i, v); }
int GetWindowTextW(HWND hwnd, wchar_t* buf, int max);
BOOL SetWindowTextW(HWND hwnd, const wchar_t* text);
std::wstring GetWindowTextString(HWND hwnd);
UINT GetClassStyle(HWND hwnd);
std::wstring GetClassNameString(HWND hwnd);
// The thread of one of this process's windows (and this process's id), or
// 0 (and a pid of 0) for any other handle.
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* pid);
DWORD GetCurrentThreadId();
HWND WindowFromPoint(POINT pt);  // the deepest visible window at a screen point

// Focus, activation, capture (per thread).
HWND SetFocus(HWND hwnd);
HWND GetFocus();
HWND SetActiveWindow(HWND hwnd);
HWND GetActiveWindow();
BOOL SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();
// Threads of this layer share no input state to join: always TRUE.
BOOL AttachThreadInput(DWORD attach, DWORD to, BOOL join);
HWND SetCapture(HWND hwnd);
BOOL ReleaseCapture();
HWND GetCapture();
BOOL TrackMouseEvent(TRACKMOUSEEVENT* tme);

// Painting: the update area of a window and its surface.
BOOL InvalidateRect(HWND hwnd, const RECT* rc, BOOL erase);
BOOL ValidateRect(HWND hwnd, const RECT* rc);
BOOL GetUpdateRect(HWND hwnd, RECT* rc, BOOL erase);
void* BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps);

// Messages.
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM w, LPARAM l);
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM w, LPARAM l);
BOOL PostThreadMessageW(DWORD thread, UINT msg, WPARAM w, LPARAM l);
void PostQuitMessage(int code);
BOOL GetMessageW(MSG* msg, HWND hwnd, UINT first, UINT last);  // 0 on WM_QUIT, -1 on error
BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT first, UINT last, UINT remove);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM w, LPARAM l);
LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT msg, WPARAM w, LPARAM l);
BOOL InSendMessage();
#define SendMessage SendMessageW
#define PostMessage PostMessageW

// Timers: WM_TIMER (wParam the id) when the queue is otherwise empty; one
// pending WM_TIMER per timer however late the thread is.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT ms, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);
DWORD GetTickCount();

// Input state.
BOOL GetCursorPos(POINT* pt);
BOOL SetCursorPos(int x, int y);
int ShowCursor(BOOL show);  // the display counter; the cursor shows while it is >= 0
// The key state as of the input this thread has taken from its queue (high
// bit set while down); GetAsyncKeyState is the state of the keyboard now.
int16_t GetKeyState(int vk);
int16_t GetAsyncKeyState(int vk);

// Monitors and screen.
HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags);
HMONITOR MonitorFromPoint(POINT pt, DWORD flags);
HMONITOR MonitorFromRect(const RECT* rc, DWORD flags);
BOOL GetMonitorInfoW(HMONITOR mon, MONITORINFO* info);
BOOL SystemParametersInfoW(UINT action, UINT param, void* out, UINT winini);
int GetSystemMetrics(int index);

namespace kavo {
class clock;
}

namespace kavo::ui {

// A window's software surface: premultiplied ARGB32 (cairo's layout), its
// client size. Valid on the owner thread until the next resize, FillWindow or
// destroy.
struct surface {
    uint32_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes per row
};
surface GetWindowSurface(HWND hwnd);
// Puts the rectangle of the surface on the screen (a no-op headless).
void PresentWindow(HWND hwnd, const RECT& rc);
// The whole surface in one colour (same layout), put on the screen: what
// filling the surface and presenting it all would show, without keeping a
// surface until something draws into it again.
void FillWindow(HWND hwnd, uint32_t colour);
// A copy of the whole surface, read on any thread (tests).
std::vector<uint32_t> CopyWindowPixels(HWND hwnd, int* width, int* height);

// Chooses the X display for windows created from now on: a display name, or
// null for headless. Without a call, the first window uses $DISPLAY when it
// is set and can be opened. Answers whether a display is in use.
bool SelectDisplay(const char* name);
bool HasDisplay();
void* XDisplay();  // the Display* windows are created on, or null
void FlushDisplay();
// Client messages sent to the display's root window (what the desktop's
// managers announce there: a system tray that starts says MANAGER) go to
// `hook` with their type and five data words, on the display's reader
// thread, with no lock of this layer held: it returns soon and may post
// messages, but sends none. They arrive only once the root window's
// StructureNotifyMask is selected on XDisplay(). Null removes the hook;
// a process has one.
void SetRootMessageHook(void (*hook)(unsigned long type, const long data[5]));

// The clock of timers and GetTickCount. Tests install a kavo::manual_clock;
// moving it wakes threads waiting in GetMessage. Null puts the steady clock
// back. The clock must outlive its use.
void SetClock(kavo::clock* clock);
// The clock SetClock installed, else the steady clock: the time of timers and
// GetTickCount, whole (GetTickCount's 32 bits wrap after 49.7 days).
kavo::clock& Clock();

// Headless monitors (screen rectangles; the first is primary). Default one
// 1280x720 monitor. Ignored while a display is in use.
struct monitor {
    RECT full;
    RECT work;
};
void SetHeadlessMonitors(const std::vector<monitor>& monitors);

// Headless input: stand-ins for what the display would report.
void SetHeadlessCursorPos(int x, int y);
void SetKeyDown(int vk, bool down);

// Mouse input as the display would deliver it (client coordinates, event
// time in ms): follows capture and synthesises double clicks. Headless
// tests feed the pointer through it.
void PostMouseInput(HWND hwnd, UINT msg, int x, int y, DWORD time);

// How many times the calling thread has asked its queue (GetMessageW,
// PeekMessageW). A thread whose count does not move between two moments ran
// no message loop of this layer in between: code embedded in a program with
// a loop of its own (a plug-in in a browser) learns from it that it must
// dispatch its windows' messages itself.
uint64_t QueueReads();

// The monitors, primary first: XRandR's on a display, else the headless set.
std::vector<monitor> Monitors();

// Takes posts from other processes for this window (message, wParam,
// lParam over the window's own Unix socket); they arrive as PostMessage.
// Only `messages` are taken, besides the show and foreground requests
// below: any other message may carry a pointer or a callback that means
// something only inside its sender, and is dropped. Such a window is a
// window to other processes too: there IsWindow answers TRUE for its
// handle while it takes posts, PostMessageW reaches it, and ShowWindow and
// SetForegroundWindow ask it to show itself or come to the foreground (it
// does so when its thread dispatches the request).
bool AcceptProcessPosts(HWND hwnd, std::vector<UINT> messages);

}  // namespace kavo::ui

KAVO_UI_END_EXPORTS
