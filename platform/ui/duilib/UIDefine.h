/*
 * Declares the shared vocabulary of the library: Windows-style type names and constants, the
 * CDuiString text class, the notification and event records passed between controls, and the
 * callback interfaces that windows, message filters and builders implement. Painting works on a
 * cairo context, given the Windows name HDC. Text styles, find flags and control flags are bit
 * sets combined with |. The free helpers read skin attribute text into colors, rectangles and
 * booleans, and test rectangles with right and bottom edges excluded.
 */
#pragma once
// Base types of the user-interface library: text, notification and event
// records, and the small interfaces windows and builders implement.
#include <cairo.h>

#include <cstdarg>
#include <string>

#include "platform/ui/export.h"
#include "platform/ui/window.h"

KAVO_UI_BEGIN_EXPORTS

typedef const wchar_t* LPCTSTR;
typedef wchar_t* LPTSTR;
typedef wchar_t TCHAR;
// Every paint method that takes an HDC therefore draws through cairo.
typedef cairo_t* HDC;
#ifndef _T
// These macros are defined only when nothing earlier has defined them, so an existing definition
// takes precedence.
#define _T(x) L##x
#endif
#ifndef CW_USEDEFAULT
#define CW_USEDEFAULT ((int)0x80000000)
#endif
#ifndef IDOK
#define IDOK 1
#define IDCANCEL 2
#endif
#ifndef UI_WNDSTYLE_FRAME
#define UI_WNDSTYLE_CONTAINER (0)
#define UI_WNDSTYLE_FRAME (WS_VISIBLE | WS_OVERLAPPEDWINDOW)
#define UI_WNDSTYLE_CHILD (WS_VISIBLE | WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN)
#define UI_WNDSTYLE_DIALOG (WS_VISIBLE | WS_POPUP | WS_SYSMENU | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION)
#define UI_WNDSTYLE_EX_FRAME (WS_EX_WINDOWEDGE)
#define UI_WNDSTYLE_EX_DIALOG (WS_EX_TOOLWINDOW)
#define UI_CLASSSTYLE_FRAME (CS_VREDRAW | CS_HREDRAW)
#define UI_CLASSSTYLE_CHILD (CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS | CS_SAVEBITS)
#define UI_CLASSSTYLE_DIALOG (CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS | CS_SAVEBITS)
#endif

// Notification type texts.
#define DUI_MSGTYPE_WINDOWINIT (_T("windowinit"))
// Texts carried in TNotifyUI::sType; CDuiString compares them with ==, which matches case exactly.
#define DUI_MSGTYPE_CLICK (_T("click"))
#define DUI_MSGTYPE_MENU (_T("menu"))
#define DUI_MSGTYPE_VALUECHANGED (_T("valuechanged"))
#define DUI_MSGTYPE_SELECTCHANGED (_T("selectchanged"))
#define DUI_MSGTYPE_ITEMSELECT (_T("itemselect"))
#define DUI_MSGTYPE_ITEMCLICK (_T("itemclick"))
#define DUI_MSGTYPE_ITEMACTIVATE (_T("itemactivate"))
#define DUI_MSGTYPE_TEXTCHANGED (_T("textchanged"))
#define DUI_MSGTYPE_RETURN (_T("return"))
#define DUI_MSGTYPE_SETFOCUS (_T("setfocus"))
#define DUI_MSGTYPE_KILLFOCUS (_T("killfocus"))
#define DUI_MSGTYPE_TIMER (_T("timer"))
#define DUI_MSGTYPE_TABSELECT (_T("tabselect"))

// Text styles of CRenderEngine::DrawTextW.
enum : UINT {
    // DT_TOP and DT_LEFT are zero, so they are what a style gets when no vertical or horizontal
    // bit is set; the others are independent bits combined with |.
    DT_TOP = 0x0,
    DT_LEFT = 0x0,
    DT_CENTER = 0x1,
    DT_RIGHT = 0x2,
    DT_VCENTER = 0x4,
    DT_BOTTOM = 0x8,
    DT_WORDBREAK = 0x10,
    DT_SINGLELINE = 0x20,
    DT_NOPREFIX = 0x800,
    DT_CALCRECT = 0x400,
    DT_END_ELLIPSIS = 0x8000,
};

namespace DuiLib {

class CControlUI;
class CPaintManagerUI;

// Wide text with the operations the windows use.
class CDuiString {
public:
    CDuiString() = default;
    // len below zero takes the text up to its terminator; a null pointer gives empty text.
    CDuiString(const wchar_t* s, int len = -1);
    CDuiString(const std::wstring& s) : s_(s) {}
    CDuiString(wchar_t c) : s_(1, c) {}

    int GetLength() const { return static_cast<int>(s_.size()); }
    bool IsEmpty() const { return s_.empty(); }
    void Empty() { s_.clear(); }
    // The pointer stays valid only until the text is next changed or destroyed.
    LPCTSTR GetData() const { return s_.c_str(); }
    operator LPCTSTR() const { return s_.c_str(); }
    const std::wstring& str() const { return s_; }
    // An index outside the text reads as 0 instead of failing.
    wchar_t GetAt(int i) const { return i >= 0 && i < GetLength() ? s_[static_cast<size_t>(i)] : 0; }
    wchar_t operator[](int i) const { return GetAt(i); }
    // Writes outside the text are ignored; it never grows the text.
    void SetAt(int i, wchar_t c) {
        if (i >= 0 && i < GetLength()) s_[static_cast<size_t>(i)] = c;
    }
    void Assign(const wchar_t* s, int len = -1);
    // A null pointer appends nothing.
    void Append(const wchar_t* s) { s_ += s ? s : L""; }

    CDuiString& operator=(const wchar_t* s) {
        Assign(s);
        return *this;
    }
    CDuiString& operator=(const std::wstring& s) {
        s_ = s;
        return *this;
    }
    CDuiString& operator+=(const CDuiString& s) {
        s_ += s.s_;
        return *this;
    }
    CDuiString& operator+=(const wchar_t* s) {
        Append(s);
        return *this;
    }
    CDuiString& operator+=(wchar_t c) {
        s_ += c;
        return *this;
    }
    friend CDuiString operator+(const CDuiString& a, const CDuiString& b) { return CDuiString(a.s_ + b.s_); }
    friend CDuiString operator+(const CDuiString& a, const wchar_t* b) { return CDuiString(a.s_ + (b ? b : L"")); }
    // Compare treats null as empty text, so an empty CDuiString equals nullptr.
    bool operator==(const wchar_t* s) const { return Compare(s) == 0; }
    bool operator!=(const wchar_t* s) const { return Compare(s) != 0; }
    bool operator==(const CDuiString& s) const { return s_ == s.s_; }
    bool operator!=(const CDuiString& s) const { return s_ != s.s_; }
    // Orders by character code, without regard to case rules.
    bool operator<(const CDuiString& s) const { return s_ < s.s_; }

    int Compare(const wchar_t* s) const;
    int CompareNoCase(const wchar_t* s) const;
    void MakeUpper();
    void MakeLower();
    CDuiString Left(int n) const;
    CDuiString Mid(int pos, int n = -1) const;
    CDuiString Right(int n) const;
    int Find(wchar_t c, int start = 0) const;
    int Find(const wchar_t* s, int start = 0) const;
    int ReverseFind(wchar_t c) const;
    int Replace(const wchar_t* from, const wchar_t* to);
    // printf-style; the result is complete however long it is.
    int Format(const wchar_t* fmt, ...);
    // Behaves exactly as Format, with no length limit.
    int SmallFormat(const wchar_t* fmt, ...);

private:
    std::wstring s_;
};

// Returns empty text for a null format.
std::wstring VFormat(const wchar_t* fmt, va_list args);

struct TNotifyUI {
    CDuiString sType;
    CDuiString sVirtualWnd;
    // Not owned by the record.
    CControlUI* pSender = nullptr;
    DWORD dwTimestamp = 0;
    POINT ptMouse{};
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

class INotifyUI {
public:
    virtual ~INotifyUI() = default;
    virtual void Notify(TNotifyUI& msg) = 0;
};

class IMessageFilterUI {
public:
    virtual ~IMessageFilterUI() = default;
    virtual LRESULT MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& bHandled) = 0;
};

class IDialogBuilderCallback {
public:
    virtual ~IDialogBuilderCallback() = default;
    virtual CControlUI* CreateControl(LPCTSTR pstrClass) = 0;
};

enum {
    UIEVENT__FIRST = 1,
    // Each key event lies between UIEVENT__KEYBEGIN and UIEVENT__KEYEND, and each mouse event
    // between the two mouse markers, so a range test on Type classes an event.
    UIEVENT__KEYBEGIN,
    UIEVENT_KEYDOWN,
    UIEVENT_KEYUP,
    UIEVENT_CHAR,
    UIEVENT_SYSKEY,
    UIEVENT__KEYEND,
    UIEVENT__MOUSEBEGIN,
    UIEVENT_MOUSEMOVE,
    UIEVENT_MOUSELEAVE,
    UIEVENT_MOUSEENTER,
    UIEVENT_MOUSEHOVER,
    UIEVENT_BUTTONDOWN,
    UIEVENT_BUTTONUP,
    UIEVENT_RBUTTONDOWN,
    UIEVENT_DBLCLICK,
    UIEVENT_CONTEXTMENU,
    UIEVENT_SCROLLWHEEL,
    UIEVENT__MOUSEEND,
    UIEVENT_KILLFOCUS,
    UIEVENT_SETFOCUS,
    UIEVENT_WINDOWSIZE,
    UIEVENT_SETCURSOR,
    UIEVENT_TIMER,
    UIEVENT__LAST,
};

struct TEventUI {
    int Type = 0;
    CControlUI* pSender = nullptr;
    DWORD dwTimestamp = 0;
    POINT ptMouse{};
    TCHAR chKey = 0;
    WORD wKeyState = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// Flags of CPaintManagerUI::FindControl's walk.
enum : UINT {
    // UIFIND_ALL sets no bit and so filters nothing; the others combine with |.
    UIFIND_ALL = 0x0,
    UIFIND_VISIBLE = 0x1,
    UIFIND_ENABLED = 0x2,
    UIFIND_HITTEST = 0x4,
    UIFIND_UPDATETEST = 0x8,
    UIFIND_TOP_FIRST = 0x10,
    UIFIND_ME_FIRST = 0x80000000,
};
// Called with each control visited and the caller's data pointer.
typedef CControlUI* (*FINDCONTROLPROC)(CControlUI*, void*);

// Bits of CControlUI::GetControlFlags: UIFLAG_TABSTOP takes the focus on Tab.
enum : UINT { UIFLAG_TABSTOP = 0x01, UIFLAG_SETCURSOR = 0x02, UIFLAG_WANTRETURN = 0x04 };

// Rectangle helpers.
inline bool PtInRect(const RECT& r, POINT p) {
    // Right and bottom edges are excluded: {0,0,10,10} holds (9,9) but not (10,5).
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}
// Zero or negative width or height counts as empty.
inline bool IsRectEmpty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }
bool IntersectRect(RECT* out, const RECT& a, const RECT& b);
void UnionRect(RECT* out, const RECT& a, const RECT& b);

// "#AARRGGBB", "0xAARRGGBB" or "AARRGGBB"; 0 for anything else.
DWORD ParseColor(LPCTSTR text);
// "a,b,c,d" into four numbers; missing ones stay 0.
RECT ParseRect(LPCTSTR text);
bool ParseBool(LPCTSTR text);

}  // namespace DuiLib

KAVO_UI_END_EXPORTS
