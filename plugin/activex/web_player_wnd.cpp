/*
 * Implements the player control: one reference-counted object whose vtable methods and dispatch
 * calls both end in RunMethod, which applies the page rules, answers a few queries itself and
 * passes everything else to the panel's play session. The panel exists only while the control's
 * window does. InPlaceActivate creates that window, and WM_CREATE builds the video window and
 * takes its panel. The first WM_SIZE with a width finishes the video window and sets the init
 * flag, and both steps replay a delayed open request. WM_DESTROY drops the video window, the panel
 * pointer and the log, and the flag goes back to 0.
 */
#include "plugin/activex/web_player_wnd.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>

#include "foundation/mini_inifile.h"
#include "foundation/mini_log.h"
#include "platform/fs/fs.h"
#include "plugin/activex/type_info.h"
#include "plugin/dui_main_wnd.h"
#include "plugin/play_ctrl_panel.h"
#include "plugin/player_commands.h"
#include "plugin/plugin_paths.h"

namespace {

// Counts live control objects: the constructor raises it and the destructor lowers it, after the
// control's window is gone.
std::atomic<long> g_module_locks{0};

// Up to the first NUL, as the panel takes addresses: a host that passes a
// plain wide string instead of a BSTR has no length prefix to trust.
std::wstring from_bstr(BSTR s) { return s != nullptr ? std::wstring(s) : std::wstring(); }

// Carries out a command of the player's table on the panel's session; with
// no panel nothing happens and the answer is 0 or empty.
command_answer run(CPlayCtrlPanel* panel, player_command command, const command_args& args = {}) {
    command_answer answer;
    if (panel != nullptr) panel->Session().run(command, args, answer, command_face::activex);
    return answer;
}

// Checked once, in the constructor: only this host name gets the desktop player's rights, and
// every other host is treated as a page.
bool hosted_by_player() { return kavo::plugin::HostProgramName() == L"MORVID.EXE"; }

// "log/<host program>-npmorvid.log" in the plug-in's folder.
std::wstring control_log_path() {
    std::string exe = kavo::platform::program_path();
    // Only '/' is treated as a separator. For "/opt/app/bin/player" the name is "player", giving
    // "log/player-npmorvid.log". A path without a slash is used whole.
    const size_t slash = exe.find_last_of('/');
    if (slash != std::string::npos) exe = exe.substr(slash + 1);
    return kavo::platform::from_fs_name(kavo::plugin::PluginDir() + "log/" + exe + "-npmorvid.log");
}

}  // namespace

long ModuleLockCount() { return g_module_locks.load(); }
void ModuleLock() { ++g_module_locks; }
void ModuleUnlock() { --g_module_locks; }

CWebPlayerWnd::CWebPlayerWnd() {
    ModuleLock();
    m_bHostedByPlayer = hosted_by_player();
    m_pLog = std::make_unique<mini_log>(control_log_path(), true);
    Log(L"start...<<");
    // Resets the settings flag at construction; OnSize writes 1 once the window has a width. Both
    // writes happen only when the desktop player is the host.
    WriteOcxInit(0);
}

CWebPlayerWnd::~CWebPlayerWnd() {
    // A host that releases without deactivating: the window goes first, so
    // that its teardown (WM_DESTROY) still finds this object whole.
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd)) ::DestroyWindow(m_hWnd);
    // Balances the ModuleLock of the constructor, so the count reaches 0 only once every control
    // object is deleted.
    ModuleUnlock();
}

// A no-op between OnDestroy, which releases the log, and the next OnCreate, which makes a new one.
void CWebPlayerWnd::Log(const wchar_t* format, ...) {
    if (m_pLog == nullptr) return;
    va_list args;
    va_start(args, format);
    m_pLog->WriteV(format, args);
    va_end(args);
}

// --- IUnknown ---------------------------------------------------------------------------

HRESULT CWebPlayerWnd::QueryInterface(const IID& riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    // IUnknown is answered through the IWebPlayerWnd base, so every identity query returns the
    // same pointer. Each successful query adds a reference that the caller must release.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IWebPlayerWnd)
        *ppv = static_cast<IWebPlayerWnd*>(this);
    else if (riid == IID_IObjectSafety)
        *ppv = static_cast<IObjectSafety*>(this);
    else if (riid == IID_IInPlaceControl)
        *ppv = static_cast<IInPlaceControl*>(this);
    else if (riid == IID_IOleWindow)
        *ppv = static_cast<IOleWindow*>(this);
    else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

// A plain counter, not atomic: calls are expected on the host's UI thread only.
ULONG CWebPlayerWnd::AddRef() { return ++m_nRefs; }

ULONG CWebPlayerWnd::Release() {
    // The count is copied before a possible delete, so returning it touches no member of a freed
    // object. The last Release goes from 1 to 0, deletes, and returns 0.
    const ULONG left = --m_nRefs;
    if (left == 0) delete this;
    return left;
}

// --- IDispatch --------------------------------------------------------------------------

HRESULT CWebPlayerWnd::GetTypeInfoCount(UINT* pctinfo) {
    if (pctinfo == nullptr) return E_POINTER;
    *pctinfo = 0;  // no type information objects: names are resolved from the library's table
    return S_OK;
}

HRESULT CWebPlayerWnd::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
    // Clears the out pointer so that a caller never reads an uninitialised interface.
    if (ppTInfo != nullptr) *ppTInfo = nullptr;
    return E_NOTIMPL;
}

HRESULT CWebPlayerWnd::GetIDsOfNames(const IID& riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
    // IDispatch requires IID_NULL here; names are then looked up in the library's table.
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    return npmorvid::GetIdsOfNames(rgszNames, cNames, rgDispId);
}

HRESULT CWebPlayerWnd::Invoke(DISPID dispIdMember, const IID& riid, LCID, uint16_t wFlags, DISPPARAMS* pDispParams,
                              VARIANT* pVarResult, EXCEPINFO*, UINT* puArgErr) {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    // Keep the object alive through a method that may end in its destruction.
    AddRef();
    const HRESULT hr = npmorvid::InvokeMethod(*this, dispIdMember, wFlags, pDispParams, pVarResult, puArgErr);
    // This Release may delete the object; hr is held in a local, so nothing after it reads
    // members.
    Release();
    return hr;
}

// --- IWebPlayerWnd ----------------------------------------------------------------------

bool CWebPlayerWnd::MayOpen(const std::wstring& url) const {
    // The desktop player may open any address; for any other host, CheckPageUrl decides.
    return m_bHostedByPlayer || CPlayCtrlPanel::CheckPageUrl(url);
}

HRESULT CWebPlayerWnd::RunMethod(const command_info& method, const command_args& given, command_answer& answer) {
    command_args args = given;
    // For commands marked page_address, text slot 0 holds the address. A refused address still
    // answers S_OK, so a page sees no error, and for add_url the refusal is not even logged.
    if (method.page_address && !MayOpen(args.text[0])) {
        if (method.id != player_command::add_url)
            Log(L"%ls refused for a page: %ls<<", method.name, args.text[0].c_str());
        return S_OK;
    }
    // The ActiveX-specific adjustment runs only after the page check, so the check sees the
    // address exactly as the caller gave it.
    if (method.activex_args != nullptr) method.activex_args(args);
    switch (method.id) {
        // What the control answers itself.
        case player_command::is_installed:
            // Answered with or without a panel, so IsInstalled always reports true.
            answer.number = 1;
            return S_OK;
        case player_command::get_version:
            answer.number = kVersion;
            return S_OK;
        case player_command::is_init:
            // 0 until the window first gets a positive width, and 0 again after WM_DESTROY.
            answer.number = m_nInit;
            return S_OK;
        case player_command::set_mode:
            SetNotifyWindow(args.number[0]);
            return S_OK;
        // An address waits for the window when there is none yet.
        case player_command::open_url:
        case player_command::open_url_ex:
            Open(method.id, args);
            return S_OK;
        // With no panel an added address is neither queued nor refused: the result is S_OK. With a
        // panel, a session answer of 0 gives S_FALSE, and any other answer gives S_OK.
        case player_command::add_url:
            // A full queue or an overlong address: refused, unlike an
            // address that is simply not played.
            return m_pCtrlPanel != nullptr && run(m_pCtrlPanel, method.id, args).number == 0 ? S_FALSE : S_OK;
        default:
            // The whole answer is copied, text included; GetCurName reads the name from it.
            answer = run(m_pCtrlPanel, method.id, args);
            return S_OK;
    }
}

HRESULT CWebPlayerWnd::Method(player_command command, const command_args& args) {
    command_answer ignored;
    // The answer is dropped: callers of Method get only the HRESULT.
    return RunMethod(CommandInfo(command), args, ignored);
}

HRESULT CWebPlayerWnd::Number(player_command command, LONG* out) {
    if (out == nullptr) return E_POINTER;
    command_answer answer;
    const HRESULT hr = RunMethod(CommandInfo(command), {}, answer);
    *out = answer.number;
    return hr;
}

HRESULT CWebPlayerWnd::OpenURL(BSTR strURL) {
    Log(L"OpenURL<<<");
    // A null BSTR becomes an empty address, which a later replay would drop as too short.
    return Method(player_command::open_url, {{from_bstr(strURL)}});
}

HRESULT CWebPlayerWnd::OpenURLEx(BSTR strURL, BSTR buffer_url, BSTR pause_url, LONG ad_time, LONG play_pos, LONG down) {
    // The three addresses fill text slots 0 to 2. The three numbers go to number slots 3 to 5, and
    // number slots 0 to 2 stay 0.
    return Method(player_command::open_url_ex, {{from_bstr(strURL), from_bstr(buffer_url), from_bstr(pause_url)},
                                                {0, 0, 0, static_cast<int32_t>(ad_time), static_cast<int32_t>(play_pos),
                                                 static_cast<int32_t>(down)}});
}

void CWebPlayerWnd::Open(player_command command, const command_args& args) {
    if (m_pCtrlPanel != nullptr) {
        run(m_pCtrlPanel, command, args);
        return;
    }
    // A second open before the window exists overwrites the first one: only one request is ever
    // kept.
    Log(command == player_command::open_url ? L"OpenURL window not create, so open url timeout<<"
                                            : L"OpenURLEx window not create, so open url timeout<<");
    // The last request waits for the window, to be carried out as it would
    // have been at once.
    m_pending = command;
    m_pending_args = args;
}

HRESULT CWebPlayerWnd::Play() { return Method(player_command::play); }
HRESULT CWebPlayerWnd::Stop() { return Method(player_command::stop); }
HRESULT CWebPlayerWnd::FullScreen() { return Method(player_command::full_screen); }
HRESULT CWebPlayerWnd::IsFullScreen(LONG* nRet) { return Number(player_command::is_full_screen, nRet); }
HRESULT CWebPlayerWnd::IsPause(LONG* nRet) { return Number(player_command::is_pause, nRet); }
HRESULT CWebPlayerWnd::IsBuffing(LONG* nRet) { return Number(player_command::is_buffing, nRet); }
HRESULT CWebPlayerWnd::IsPlaying(LONG* nRet) { return Number(player_command::is_playing, nRet); }
HRESULT CWebPlayerWnd::GetVersion(LONG* nRet) { return Number(player_command::get_version, nRet); }
HRESULT CWebPlayerWnd::IsInit(LONG* nRet) { return Number(player_command::is_init, nRet); }
HRESULT CWebPlayerWnd::GetListCount(LONG* nRet) { return Number(player_command::get_list_count, nRet); }
HRESULT CWebPlayerWnd::ClearList() { return Method(player_command::clear_list); }
HRESULT CWebPlayerWnd::AddUrl(BSTR strURL) { return Method(player_command::add_url, {{from_bstr(strURL)}}); }
HRESULT CWebPlayerWnd::SetMode(LONG val) { return Method(player_command::set_mode, {{}, {static_cast<int32_t>(val)}}); }

HRESULT CWebPlayerWnd::IsInstalled(VARIANT_BOOL* val) {
    if (val == nullptr) return E_POINTER;
    command_answer answer;
    const HRESULT hr = RunMethod(CommandInfo(player_command::is_installed), {}, answer);
    *val = answer.number != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return hr;
}

HRESULT CWebPlayerWnd::GetCurName(BSTR* val) {
    if (val == nullptr) return E_POINTER;
    command_answer answer;
    const HRESULT hr = RunMethod(CommandInfo(player_command::get_cur_name), {}, answer);
    *val = SysAllocString(answer.text.c_str());
    if (FAILED(hr)) return hr;
    return *val != nullptr ? S_OK : E_OUTOFMEMORY;
}

void CWebPlayerWnd::SetNotifyWindow(int32_t id) {
    if (m_pCtrlPanel == nullptr) return;
    // The panel sends (and waits on) its notification window: only the
    // desktop player names one, and only a window of this process.
    if (!m_bHostedByPlayer) {
        Log(L"SetMode refused: not hosted by the player<<");
        return;
    }
    // A null handle is not refused: it is passed to the panel as it stands.
    HWND wnd = IdToHandle(static_cast<uint32_t>(id));
    // A handle for which GetWindowThreadProcessId gives 0 is refused, and the panel keeps its
    // current window.
    if (wnd != nullptr && ::GetWindowThreadProcessId(wnd, nullptr) == 0) {
        Log(L"SetMode refused: %x is no window of this process<<", static_cast<unsigned>(id));
        return;
    }
    m_pCtrlPanel->SetNotifyWindow(wnd);
}

// --- IObjectSafety ----------------------------------------------------------------------

namespace {

// The slot of an interface in the safety table and the options it may have.
int safety_slot(const IID& riid, DWORD* supported) {
    // The slot numbers follow the order of m_dwSafety: IDispatch 0, IPersistStreamInit 1,
    // IPersistStorage 2.
    if (riid == IID_IDispatch || riid == IID_IWebPlayerWnd) {
        *supported = INTERFACESAFE_FOR_UNTRUSTED_CALLER;
        return 0;
    }
    if (riid == IID_IPersistStreamInit || riid == IID_IPersistStorage) {
        *supported = INTERFACESAFE_FOR_UNTRUSTED_DATA;
        return riid == IID_IPersistStreamInit ? 1 : 2;
    }
    *supported = 0;
    return -1;
}

}  // namespace

HRESULT CWebPlayerWnd::GetInterfaceSafetyOptions(const IID& riid, DWORD* pdwSupportedOptions,
                                                 DWORD* pdwEnabledOptions) {
    if (pdwSupportedOptions == nullptr || pdwEnabledOptions == nullptr) return E_POINTER;
    DWORD supported = 0;
    const int slot = safety_slot(riid, &supported);
    *pdwSupportedOptions = supported;
    *pdwEnabledOptions = slot >= 0 ? m_dwSafety[slot] : 0;
    return slot >= 0 ? S_OK : E_NOINTERFACE;
}

HRESULT CWebPlayerWnd::SetInterfaceSafetyOptions(const IID& riid, DWORD dwOptionSetMask, DWORD dwEnabledOptions) {
    DWORD supported = 0;
    const int slot = safety_slot(riid, &supported);
    // A single mask bit outside the supported options fails the whole call, and nothing is stored.
    if (slot < 0 || (dwOptionSetMask & ~supported) != 0) return E_FAIL;
    // Only bits in the mask change. With the mask and enabled set to
    // INTERFACESAFE_FOR_UNTRUSTED_CALLER the bit is set; with enabled 0 it is cleared; other bits
    // keep their value.
    m_dwSafety[slot] = (m_dwSafety[slot] & ~dwOptionSetMask) | (dwEnabledOptions & dwOptionSetMask);
    return S_OK;
}

// --- in-place activation ----------------------------------------------------------------

HRESULT CWebPlayerWnd::InPlaceActivate(HWND hwndParent, const RECT* rcPos) {
    if (hwndParent == nullptr || !::IsWindow(hwndParent)) return E_INVALIDARG;
    // With no rectangle the window is made 0 by 0. OnSize then skips the video setup until a later
    // SetObjectRects gives it a width.
    const RECT rc = rcPos != nullptr ? *rcPos : RECT{0, 0, 0, 0};
    // On a second activation the existing window is moved under the new parent, so there is never
    // a second control window or panel.
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd)) {
        ::SetParent(m_hWnd, hwndParent);
        return SetObjectRects(&rc);
    }
    // Create sends WM_CREATE before it returns, so the video window and its panel already exist
    // when activation succeeds.
    if (Create(hwndParent, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS, 0, rc) == nullptr)
        return E_FAIL;
    return S_OK;
}

HRESULT CWebPlayerWnd::SetObjectRects(const RECT* rcPos) {
    if (rcPos == nullptr) return E_POINTER;
    if (m_hWnd == nullptr) return E_UNEXPECTED;
    ::MoveWindow(m_hWnd, rcPos->left, rcPos->top, std::max(0, rcPos->right - rcPos->left),
                 std::max(0, rcPos->bottom - rcPos->top), TRUE);
    return S_OK;
}

HRESULT CWebPlayerWnd::InPlaceDeactivate() {
    // DestroyWindow runs WM_DESTROY and so OnDestroy. Clearing m_hWnd then makes GetWindow answer
    // E_FAIL and SetObjectRects answer E_UNEXPECTED.
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd)) ::DestroyWindow(m_hWnd);
    m_hWnd = nullptr;
    return S_OK;
}

HRESULT CWebPlayerWnd::GetWindow(HWND* phwnd) {
    if (phwnd == nullptr) return E_POINTER;
    *phwnd = m_hWnd;
    return m_hWnd != nullptr ? S_OK : E_FAIL;
}

HRESULT CWebPlayerWnd::ContextSensitiveHelp(BOOL) { return E_NOTIMPL; }

// --- the control's window ---------------------------------------------------------------

void CWebPlayerWnd::WriteOcxInit(int32_t value) {
    if (!m_bHostedByPlayer) return;
    mini_inifile ini(kavo::plugin::SystemIniPath());
    (void)ini.WriteInt(L"app", L"ocx_init", value);
    Log(L"write val = %d<<", value);
}

void CWebPlayerWnd::OpenPending() {
    if (m_pCtrlPanel == nullptr) return;
    const player_command command = m_pending;
    // The request is moved out and the member cleared, so each request is replayed at most once.
    // The OnSize call that follows OnCreate finds it empty.
    const command_args args = std::move(m_pending_args);
    m_pending_args = {};
    // A short address is no address: it is dropped, never replayed.
    if (args.text[0].size() > 6) run(m_pCtrlPanel, command, args);
}

LRESULT CWebPlayerWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
        case WM_CREATE:
            OnCreate();
            return 0;
        case WM_SIZE:
            // The low word of lParam is the new client width.
            OnSize(LOWORD(static_cast<uintptr_t>(lParam)));
            return 0;
        case WM_DESTROY:
            OnDestroy();
            // After OnDestroy the message still goes on to the base handler.
            break;
        case WM_KEYDOWN:
            // The panel decides whether it used the key; without a panel the key is answered with
            // 0.
            return m_pCtrlPanel != nullptr && m_pCtrlPanel->OnKeyDown(wParam) ? kPlayerTookKey : 0;
        case WM_ERASEBKGND:
            // Background erasing is skipped, because the paint handler fills the whole window
            // itself.
            return 1;
        case WM_PAINT:
            OnPaint();
            return 0;
        default:
            break;
    }
    return CWindowWnd::HandleMessage(uMsg, wParam, lParam);
}

void CWebPlayerWnd::OnCreate() {
    // A control activated again after a deactivation logs to a fresh file.
    if (m_pLog == nullptr) m_pLog = std::make_unique<mini_log>(control_log_path(), false);
    // The video window is given a raw pointer to the log, so OnDestroy deletes the video window
    // before it releases the log.
    m_pVideoWnd = std::make_unique<CDuiMainWnd>(m_hWnd, m_pLog.get());
    // This pointer is taken again in OnSize, after CreateVideoWindow may have made the panel.
    m_pCtrlPanel = m_pVideoWnd->GetCtrlPanel();
    OpenPending();
}

void CWebPlayerWnd::OnSize(int width) {
    // A window of zero width does nothing here, and the control stays uninitialised.
    if (width <= 0 || m_pVideoWnd == nullptr) return;
    WriteOcxInit(1);
    Log(L"update window...<<");
    if (!m_pVideoWnd->IsCreated()) m_pVideoWnd->CreateVideoWindow();
    m_pCtrlPanel = m_pVideoWnd->GetCtrlPanel();
    m_pVideoWnd->FitToHost();
    m_pVideoWnd->PlacePanel();
    m_nInit = 1;
    OpenPending();
}

void CWebPlayerWnd::OnDestroy() {
    if (m_pVideoWnd != nullptr) {
        Log(L"begin delete video window<<");
        // The video window's own window is destroyed first, while its object is still alive.
        if (m_pVideoWnd->GetHWND() != nullptr && ::IsWindow(m_pVideoWnd->GetHWND()))
            ::DestroyWindow(m_pVideoWnd->GetHWND());
        // The panel went with the video window: nothing may reach it now.
        m_pCtrlPanel = nullptr;
        m_pVideoWnd.reset();
        Log(L"delete video window<<");
    }
    Log(L"delete com window boject: %lx<<", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
    // The log is released only after the video window that held a pointer to it is gone.
    m_pLog.reset();
    m_pCtrlPanel = nullptr;
    // Until it is activated again the control is as before its first size.
    m_nInit = 0;
}

void CWebPlayerWnd::OnPaint() {
    // BeginPaint and EndPaint validate the update region, so the same WM_PAINT is not sent again.
    PAINTSTRUCT ps;
    ::BeginPaint(m_hWnd, &ps);
    // One colour: no surface is kept for it.
    kavo::ui::FillWindow(m_hWnd, kBackColor);
    ::EndPaint(m_hWnd, &ps);
}
