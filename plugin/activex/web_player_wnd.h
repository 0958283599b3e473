#pragma once
// The player control of libnpmorvid.so: the class WebPlayerWnd with the
// dual interface IWebPlayerWnd. Hosts create it by class id and place it in
// a window of theirs (IInPlaceControl); its own window holds the video
// window, which holds the control panel, and every method forwards to that
// panel. Until the control's window has its first size there is no panel:
// queries answer 0, commands do nothing, and an address to open waits as
// the delayed request. When its window is destroyed (deactivation, or the
// host's window going) while a host still holds the object, the video
// window and the panel go with it and the control is again as before its
// first sizing; activated anew it makes them again. Host's user-interface
// thread only.
//
// Who may do what: the desktop player ("morvid") hosts the control as part
// of the system and may open local files and name its notification window
// (SetMode). In any other host the caller is a page: it opens only network
// addresses (CPlayCtrlPanel::CheckPageUrl) and SetMode is refused, since a
// page must not make the player send to windows of its choosing.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ui/duilib/UIlib.h"
#include "plugin/activex/iweb_player_wnd.h"
#include "plugin/activex/type_info.h"
#include "plugin/player_commands.h"

class CDuiMainWnd;
class CPlayCtrlPanel;
class mini_log;

class CWebPlayerWnd : public IWebPlayerWnd,
                      public IObjectSafety,
                      public IInPlaceControl,
                      public IOleWindow,
                      public DuiLib::CWindowWnd,
                      private npmorvid::method_target {
public:
    // Holds no reference yet (the class factory's query takes the first).
    CWebPlayerWnd();

    // IUnknown (one object: every interface answers the same).
    HRESULT QueryInterface(const IID& riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IDispatch, by name over the library's type table.
    HRESULT GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT GetIDsOfNames(const IID& riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
    HRESULT Invoke(DISPID dispIdMember, const IID& riid, LCID lcid, uint16_t wFlags, DISPPARAMS* pDispParams,
                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

    // IWebPlayerWnd. Null out pointers answer E_POINTER; otherwise S_OK.
    HRESULT OpenURL(BSTR strURL) override;
    HRESULT Play() override;
    HRESULT Stop() override;
    HRESULT FullScreen() override;
    HRESULT IsFullScreen(LONG* nRet) override;
    HRESULT IsPause(LONG* nRet) override;
    HRESULT IsBuffing(LONG* nRet) override;
    HRESULT IsPlaying(LONG* nRet) override;
    HRESULT IsInstalled(VARIANT_BOOL* val) override;
    HRESULT GetVersion(LONG* nRet) override;
    HRESULT OpenURLEx(BSTR strURL, BSTR buffer_url, BSTR pause_url, LONG ad_time, LONG play_pos, LONG down) override;
    HRESULT IsInit(LONG* nRet) override;
    HRESULT AddUrl(BSTR strURL) override;
    HRESULT ClearList() override;
    HRESULT GetListCount(LONG* nRet) override;
    HRESULT SetMode(LONG val) override;
    HRESULT GetCurName(BSTR* val) override;

    // IObjectSafety: safe for untrusted callers on IDispatch, for untrusted
    // data on IPersistStreamInit and IPersistStorage.
    HRESULT GetInterfaceSafetyOptions(const IID& riid, DWORD* pdwSupportedOptions, DWORD* pdwEnabledOptions) override;
    HRESULT SetInterfaceSafetyOptions(const IID& riid, DWORD dwOptionSetMask, DWORD dwEnabledOptions) override;

    // IInPlaceControl: the control's window as a child of the host's.
    HRESULT InPlaceActivate(HWND hwndParent, const RECT* rcPos) override;
    HRESULT SetObjectRects(const RECT* rcPos) override;
    HRESULT InPlaceDeactivate() override;

    // IOleWindow.
    HRESULT GetWindow(HWND* phwnd) override;
    HRESULT ContextSensitiveHelp(BOOL fEnterMode) override;

    // Writes app/ocx_init of the settings when the host is the desktop player.
    void WriteOcxInit(int32_t value);
    // Replays the delayed request once the panel exists.
    void OpenPending();

    // The background the control fills its window with (ARGB).
    static constexpr uint32_t kBackColor = 0xFF000000;
    static constexpr LONG kVersion = 20141015;

protected:
    LPCTSTR GetWindowClassName() const override { return L"WebPlayerWnd"; }
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;

private:
    ~CWebPlayerWnd() override;
    void OnCreate();
    void OnSize(int width);
    void OnDestroy();
    void OnPaint();
    // Whether page-facing rules let this address be opened or queued.
    bool MayOpen(const std::wstring& url) const;
    // Every method, by the function table or by dispatch: the control's
    // rules for a page (addresses, start paused), its own answers, and
    // the rest handed to the panel's play session.
    HRESULT RunMethod(const command_info& method, const command_args& args, command_answer& answer) override;
    HRESULT Method(player_command command, const command_args& args = {});
    HRESULT Number(player_command command, LONG* out);
    // Opens at once when the panel is there, else keeps the request for it.
    void Open(player_command command, const command_args& args);
    // SetMode: the desktop player's window of this process, or nothing.
    void SetNotifyWindow(int32_t id);
    void Log(const wchar_t* format, ...);

    // The video window (owned), its panel (not owned), the log (owned).
    std::unique_ptr<CDuiMainWnd> m_pVideoWnd;
    CPlayCtrlPanel* m_pCtrlPanel = nullptr;
    std::unique_ptr<mini_log> m_pLog;
    int32_t m_nInit = 0;
    // The delayed request: an open command and its arguments, as it would
    // have run at once (no address: none).
    player_command m_pending = player_command::open_url;
    command_args m_pending_args;

    ULONG m_nRefs = 0;
    bool m_bHostedByPlayer = false;
    // Enabled safety options: IDispatch, IPersistStreamInit, IPersistStorage.
    DWORD m_dwSafety[3] = {};
};

// The number of live control objects and server locks of the library
// (DllCanUnloadNow answers S_OK at 0).
long ModuleLockCount();
void ModuleLock();
void ModuleUnlock();
