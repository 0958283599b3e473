#pragma once
// One paint manager per window: it owns the control tree of the window,
// lays it out, paints the changed part into the window's surface, routes
// mouse and keyboard input to controls and hands notifications out.
#include <map>
#include <memory>
#include <vector>

#include "platform/ui/duilib/UIControl.h"
#include "platform/ui/export.h"

KAVO_UI_BEGIN_EXPORTS

typedef struct _PangoFontDescription PangoFontDescription;

namespace DuiLib {

struct TFontInfo {
    CDuiString sFontName;
    int iSize = 12;  // pixels
    bool bBold = false;
    bool bUnderline = false;
    bool bItalic = false;
    PangoFontDescription* desc = nullptr;
};

struct TImageInfo {
    cairo_surface_t* surface = nullptr;
    int nX = 0;
    int nY = 0;
};

class CPaintManagerUI {
public:
    CPaintManagerUI();
    ~CPaintManagerUI();
    CPaintManagerUI(const CPaintManagerUI&) = delete;
    CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

    void Init(HWND hWnd);
    void NeedUpdate();
    void Invalidate(RECT& rcItem);

    HWND GetPaintWindow() const { return m_hWndPaint; }
    POINT GetMousePos() const { return m_ptLastMousePos; }
    SIZE GetClientSize() const;
    SIZE GetInitSize() const { return m_szInitWindowSize; }
    void SetInitSize(int cx, int cy);
    RECT& GetCaptionRect() { return m_rcCaption; }
    void SetCaptionRect(RECT& rcCaption) { m_rcCaption = rcCaption; }
    // Widths of the borders (left, top, right, bottom) that size a window
    // drawing its own frame; zero: not sized by its borders.
    RECT& GetSizeBox() { return m_rcSizeBox; }
    void SetSizeBox(RECT& rcSizeBox) { m_rcSizeBox = rcSizeBox; }
    SIZE GetMinInfo() const { return m_szMinWindow; }
    void SetMinInfo(int cx, int cy) { m_szMinWindow = {cx, cy}; }

    static HINSTANCE GetInstance();
    static void SetInstance(HINSTANCE hInst);
    // The module whose resources the windows use: skins and images come
    // from the resource path whatever it is; kept for the callers that set it
    // (the instance when none was set).
    static HINSTANCE GetResourceInstance();
    static void SetResourceInstance(HINSTANCE hInst);
    static CDuiString GetInstancePath();
    static const CDuiString& GetResourcePath();
    static void SetResourcePath(LPCTSTR pStrPath);
    // A skin file name (backslashes allowed) as a path under the resource path.
    static std::string ResolveResource(LPCTSTR pstrName);

    // Fonts, images and default attributes come from the parent manager
    // when this one has none of its own.
    bool UseParentResource(CPaintManagerUI* pm);
    CPaintManagerUI* GetParentResource() const { return m_pParentResourcePM; }

    int AddFont(LPCTSTR pStrFontName, int nSize, bool bBold, bool bUnderline, bool bItalic);
    void SetDefaultFont(LPCTSTR pStrFontName, int nSize, bool bBold, bool bUnderline, bool bItalic);
    TFontInfo* GetFontInfo(int id);
    DWORD GetDefaultDisabledColor() const { return m_dwDefaultDisabledColor; }
    DWORD GetDefaultFontColor() const { return m_dwDefaultFontColor; }
    void SetDefaultFontColor(DWORD c) { m_dwDefaultFontColor = c; }

    const TImageInfo* GetImage(LPCTSTR bitmap);
    const TImageInfo* GetImageEx(LPCTSTR bitmap);

    void AddDefaultAttributeList(LPCTSTR pStrControlName, LPCTSTR pStrControlAttrList);
    LPCTSTR GetDefaultAttributeList(LPCTSTR pStrControlName) const;
    bool RemoveDefaultAttributeList(LPCTSTR pStrControlName);

    bool AttachDialog(CControlUI* pControl);
    bool InitControls(CControlUI* pControl, CControlUI* pParent = nullptr);
    void ReapObjects(CControlUI* pControl);
    CControlUI* GetRoot() const { return m_pRoot; }

    bool AddOptionGroup(LPCTSTR pStrGroupName, CControlUI* pControl);
    std::vector<CControlUI*>* GetOptionGroup(LPCTSTR pStrGroupName);
    void RemoveOptionGroup(LPCTSTR pStrGroupName, CControlUI* pControl);

    CControlUI* GetFocus() const { return m_pFocus; }
    void SetFocus(CControlUI* pControl);
    void SetFocusNeeded(CControlUI* pControl) { SetFocus(pControl); }
    // Moves the focus to the next (or previous) visible, enabled control
    // that is a tab stop, in layout order, wrapping around; a list counts
    // once, at its selected item (its first when none is selected). Tab and
    // Shift+Tab do this. False when there is no tab stop.
    bool SetNextTabControl(bool bForward = true);
    // Whether the focus last moved by the keyboard (Tab): controls then
    // mark the focused one; a click hides the mark again.
    bool IsFocusFromKeyboard() const { return m_bKeyboardFocus; }
    // Whether a mouse press gives its button or slider the focus (the
    // default, as in dialogs). A player's windows turn it off: there the
    // keys belong to the player, and a press leaves no control focused, so
    // no button or slider takes Space, Enter or the arrows after a click.
    // Other controls (edits, lists) take the focus from a press either way;
    // Tab still reaches every tab stop.
    void SetClickFocusesButtons(bool bFocus) { m_bClickFocusesButtons = bFocus; }
    bool GetClickFocusesButtons() const { return m_bClickFocusesButtons; }

    bool SetTimer(CControlUI* pControl, UINT nTimerID, UINT uElapse);
    bool KillTimer(CControlUI* pControl, UINT nTimerID);
    void KillTimer(CControlUI* pControl);

    void SetCapture();
    void ReleaseCapture();
    bool IsCaptured() const { return m_bMouseCapture; }

    bool AddNotifier(INotifyUI* pControl);
    bool RemoveNotifier(INotifyUI* pControl);
    void SendNotify(TNotifyUI& Msg, bool bAsync = false);
    void SendNotify(CControlUI* pControl, LPCTSTR pstrMessage, WPARAM wParam = 0, LPARAM lParam = 0,
                    bool bAsync = false);

    bool AddPreMessageFilter(IMessageFilterUI* pFilter);
    bool RemovePreMessageFilter(IMessageFilterUI* pFilter);
    bool AddMessageFilter(IMessageFilterUI* pFilter);
    bool RemoveMessageFilter(IMessageFilterUI* pFilter);

    // Deletes the control once the message being handled is done.
    void AddDelayedCleanup(CControlUI* pControl);
    // Forgets a control that is going away (focus, hover, click, timers).
    void ControlRemoved(CControlUI* pControl);

    CControlUI* FindControl(POINT pt) const;
    CControlUI* FindControl(LPCTSTR pstrName) const;
    CControlUI* FindSubControlByPoint(CControlUI* pParent, POINT pt) const;
    CControlUI* FindSubControlByName(CControlUI* pParent, LPCTSTR pstrName) const;
    CControlUI* FindSubControlByClass(CControlUI* pParent, LPCTSTR pstrClass, int iIndex = 0);

    // Draws the whole client area now, whatever is invalid (benchmarks, tests).
    void PaintAll();

    // The tooltip: the pointer resting on a control with a tooltip text
    // (SetToolTip, the "tooltip" attribute) shows it in a small window below
    // the pointer; moving to another control, leaving, a button, the wheel
    // or a key hides it. The window (null until first shown; its text is the
    // tooltip) is the manager's and goes with it.
    HWND GetToolTipWindow() const { return m_hwndTooltip; }
    static constexpr UINT kToolTipDelay = 400;  // ms
    // The window timer of the tooltip delay, apart from the ids windows use.
    static constexpr UINT_PTR kToolTipTimer = 0xFFF0;

    bool MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lRes);
    bool PreMessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lRes);
    static bool TranslateMessage(const MSG* pMsg);

private:
    static CControlUI* __FindControlFromNameHash(CControlUI* pThis, void* pData);
    static CControlUI* __FindControlFromPoint(CControlUI* pThis, void* pData);
    static CControlUI* __FindControlFromUpdate(CControlUI* pThis, void* pData);
    void Paint(const RECT& rcPaint);
    void Layout();
    void ShowToolTip();
    void HideToolTip();
    void FlushAsyncNotify();

    HWND m_hWndPaint = nullptr;
    CControlUI* m_pRoot = nullptr;
    CControlUI* m_pFocus = nullptr;
    CControlUI* m_pEventHover = nullptr;
    CControlUI* m_pEventClick = nullptr;
    CControlUI* m_pEventKey = nullptr;
    POINT m_ptLastMousePos{-1, -1};
    SIZE m_szMinWindow{};
    SIZE m_szInitWindowSize{};
    RECT m_rcCaption{};
    RECT m_rcSizeBox{};
    bool m_bFirstLayout = true;
    bool m_bUpdateNeeded = false;
    bool m_bMouseTracking = false;
    bool m_bMouseCapture = false;
    bool m_bInNotify = false;
    DWORD m_dwDefaultFontColor = 0xFF000000;
    DWORD m_dwDefaultDisabledColor = 0xFFA7A6AA;
    std::vector<INotifyUI*> m_aNotifiers;
    std::vector<IMessageFilterUI*> m_aPreMessageFilters;
    std::vector<IMessageFilterUI*> m_aMessageFilters;
    std::vector<TNotifyUI> m_aAsyncNotify;
    std::vector<CControlUI*> m_aDelayedCleanup;
    void FlushDelayedCleanup();
    std::vector<TFontInfo> m_aCustomFonts;
    TFontInfo m_DefaultFont;
    std::map<std::wstring, TImageInfo> m_mImageHash;
    std::map<std::wstring, std::wstring> m_DefaultAttrHash;
    std::map<std::wstring, std::vector<CControlUI*>> m_mOptionGroup;
    struct TTimerInfo {
        CControlUI* pSender;
        UINT nLocalID;
        UINT_PTR uWinTimer;
    };
    std::vector<TTimerInfo> m_aTimers;
    UINT_PTR m_uTimerID = 0x1000;
    CPaintManagerUI* m_pParentResourcePM = nullptr;
    HWND m_hwndTooltip = nullptr;
    bool m_bKeyboardFocus = false;
    bool m_bClickFocusesButtons = true;
    std::shared_ptr<bool> m_alive;
};

}  // namespace DuiLib

KAVO_UI_END_EXPORTS
