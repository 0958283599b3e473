/*
 * Declares the window wrapper and the skin-driven window base. A CWindowWnd and its window point
 * at each other through m_hWnd and the window's user data. WindowImplBase adds a paint manager,
 * the filter, notifier and builder callback interfaces, and one overridable handler per message.
 * Subclasses supply the class name and the skin folder and file, and OnCreate builds the skin when
 * WM_CREATE arrives.
 */
#pragma once
// Window classes of the library: CWindowWnd binds a C++ object to a window
// handle, WindowImplBase builds a dialog from a skin file.
#include "platform/ui/duilib/UIDlgBuilder.h"
#include "platform/ui/duilib/UIManager.h"
#include "platform/ui/export.h"

KAVO_UI_BEGIN_EXPORTS

namespace DuiLib {

// Not copyable, because a live window holds a pointer to this exact object in its user data.
class CWindowWnd {
public:
    CWindowWnd() = default;
    CWindowWnd(const CWindowWnd&) = delete;
    CWindowWnd& operator=(const CWindowWnd&) = delete;

    HWND GetHWND() const { return m_hWnd; }
    // Lets the object stand wherever a window handle is expected; it is null before creation and
    // after destruction.
    operator HWND() const { return m_hWnd; }

    bool RegisterWindowClass();
    bool RegisterSuperclass();

    HWND Create(HWND hwndParent, LPCTSTR pstrName, DWORD dwStyle, DWORD dwExStyle, const RECT rc,
                HMENU hMenu = nullptr);
    HWND Create(HWND hwndParent, LPCTSTR pstrName, DWORD dwStyle, DWORD dwExStyle, int x = CW_USEDEFAULT,
                int y = CW_USEDEFAULT, int cx = CW_USEDEFAULT, int cy = CW_USEDEFAULT, HMENU hMenu = nullptr);
    // Returns null if hWnd is not a window or its procedure could not be replaced.
    HWND Subclass(HWND hWnd);
    void Unsubclass();
    void ShowWindow(bool bShow = true, bool bTakeFocus = true);
    // Runs a nested message loop until this window is gone; answers the code
    // given to Close. A WM_QUIT met inside ends the loop and is posted again
    // for the loop outside.
    UINT ShowModal();
    // Deferred: posts WM_CLOSE with the code.
    void Close(UINT nRet = IDOK);
    void CenterWindow();
    void SetIcon(UINT) {}
    LRESULT SendMessage(UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0L);
    LRESULT PostMessage(UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0L);
    // Passing -1 keeps the current width or height.
    void ResizeClient(int cx = -1, int cy = -1);

protected:
    // Every subclass must name its class; both Create and the registration functions use it.
    virtual LPCTSTR GetWindowClassName() const = 0;
    // Returning a non-null name makes Create superclass that existing class instead of registering
    // a plain one.
    virtual LPCTSTR GetSuperClassName() const;
    virtual UINT GetClassStyle() const;
    virtual LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);
    // Called after the window is unbound and m_hWnd is null; an override may delete the object
    // here.
    virtual void OnFinalMessage(HWND hWnd);

public:
    virtual ~CWindowWnd() = default;

protected:
    static LRESULT __WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
    static LRESULT __ControlProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

    // Set at WM_NCCREATE or by Subclass, and cleared at WM_NCDESTROY.
    HWND m_hWnd = nullptr;
    // The procedure that gets unhandled messages; it starts as DefWindowProcW.
    WNDPROC m_OldWndProc = DefWindowProcW;
    bool m_bSubclassed = false;
};

class WindowImplBase : public CWindowWnd, public INotifyUI, public IMessageFilterUI, public IDialogBuilderCallback {
public:
    WindowImplBase() = default;
    ~WindowImplBase() override = default;

    virtual void InitWindow() {}
    void OnFinalMessage(HWND hWnd) override;
    void Notify(TNotifyUI& msg) override;

protected:
    virtual CDuiString GetSkinFolder() = 0;
    virtual CDuiString GetSkinFile() = 0;
    LPCTSTR GetWindowClassName() const override = 0;
    virtual LRESULT ResponseDefaultKeyEvent(WPARAM wParam);
    virtual LPCTSTR GetResourceID() const { return nullptr; }

public:
    UINT GetClassStyle() const override { return CS_DBLCLKS; }
    // Knows no custom control classes; the builder gets null for any class it cannot make itself.
    CControlUI* CreateControl(LPCTSTR pstrClass) override {
        (void)pstrClass;
        return nullptr;
    }
    LRESULT MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& bHandled) override;
    virtual LRESULT OnClose(UINT, WPARAM, LPARAM, BOOL& bHandled);
    virtual LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL& bHandled);
    virtual LRESULT OnNcActivate(UINT, WPARAM wParam, LPARAM, BOOL& bHandled);
    virtual LRESULT OnNcCalcSize(UINT, WPARAM, LPARAM, BOOL& bHandled);
    virtual LRESULT OnNcPaint(UINT, WPARAM, LPARAM, BOOL& bHandled);
    virtual LRESULT OnNcHitTest(UINT, WPARAM, LPARAM lParam, BOOL& bHandled);
    virtual LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL& bHandled);
    virtual LRESULT OnChar(UINT, WPARAM, LPARAM, BOOL& bHandled);
    virtual LRESULT OnSysCommand(UINT, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    virtual LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL& bHandled);
    virtual LRESULT OnKeyDown(UINT, WPARAM, LPARAM, BOOL& bHandled);
    virtual LRESULT OnKillFocus(UINT, WPARAM, LPARAM, BOOL& bHandled);
    virtual LRESULT OnSetFocus(UINT, WPARAM, LPARAM, BOOL& bHandled);
    virtual LRESULT OnLButtonDown(UINT, WPARAM, LPARAM, BOOL& bHandled);
    virtual LRESULT OnLButtonUp(UINT, WPARAM, LPARAM, BOOL& bHandled);
    virtual LRESULT OnMouseMove(UINT, WPARAM, LPARAM, BOOL& bHandled);
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    virtual LRESULT HandleCustomMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled);
    virtual LONG_PTR GetStyle();
    CPaintManagerUI* GetPaintManager() { return &m_PaintManager; }

protected:
    virtual void OnClick(TNotifyUI& msg);
    // Owns the skin tree and paints it; it is bound to the window in OnCreate and unhooked from
    // this object in OnFinalMessage.
    CPaintManagerUI m_PaintManager;
};

}  // namespace DuiLib

KAVO_UI_END_EXPORTS
