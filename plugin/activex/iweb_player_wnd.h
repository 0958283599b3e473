#pragma once
// The scripting interface of the player control in libnpmorvid.so, for its
// hosts: the desktop player calls it through the function table, pages
// through IDispatch by name. A method with dispatch id n (the id of its
// command in plugin/player_commands.cpp) sits at entry 6 + n of the table
// (after IUnknown and IDispatch).
#include "platform/ui/com.h"

// {1357E826-5027-4526-B284-5A942BAAB77B}
inline constexpr CLSID CLSID_WebPlayerWnd = {
    0x1357E826, 0x5027, 0x4526, {0xB2, 0x84, 0x5A, 0x94, 0x2B, 0xAA, 0xB7, 0x7B}};
// {36013E1B-028C-4930-8BB7-D9E9DA9098E5}
inline constexpr IID IID_IWebPlayerWnd = {0x36013E1B, 0x028C, 0x4930, {0x8B, 0xB7, 0xD9, 0xE9, 0xDA, 0x90, 0x98, 0xE5}};
// {93B21FB5-BAE0-4177-B373-FD1F87C0387F}
inline constexpr GUID LIBID_npmorvidLib = {
    0x93B21FB5, 0xBAE0, 0x4177, {0xB3, 0x73, 0xFD, 0x1F, 0x87, 0xC0, 0x38, 0x7F}};

// The control's window (IOleWindow::GetWindow) takes the keys its host's
// window gets: WM_KEYDOWN sent to it answers kPlayerTookKey when the key is
// one of the player's hot keys (acted on, whether or not anything plays),
// and 0 otherwise; the host's own controls must not act on a key it took.
inline constexpr LRESULT kPlayerTookKey = 1;

// Notifications go to the window given by SetMode as message 2025, its
// codes in wParam (kPlayerNotifyMessage and player_notify,
// service/service_client.h). SetMode takes a window only from the desktop
// player, and only one of its own process; other hosts get no
// notifications.
struct IWebPlayerWnd : IDispatch {
    virtual HRESULT OpenURL(BSTR strURL) = 0;            // 1, entry 7
    virtual HRESULT Play() = 0;                          // 2
    virtual HRESULT Stop() = 0;                          // 3
    virtual HRESULT FullScreen() = 0;                    // 4
    virtual HRESULT IsFullScreen(LONG* nRet) = 0;        // 5
    virtual HRESULT IsPause(LONG* nRet) = 0;             // 6
    virtual HRESULT IsBuffing(LONG* nRet) = 0;           // 7
    virtual HRESULT IsPlaying(LONG* nRet) = 0;           // 8
    virtual HRESULT IsInstalled(VARIANT_BOOL* val) = 0;  // 9
    virtual HRESULT GetVersion(LONG* nRet) = 0;          // 10
    virtual HRESULT OpenURLEx(BSTR strURL, BSTR buffer_url, BSTR pause_url, LONG ad_time, LONG play_pos,
                              LONG down) = 0;      // 11
    virtual HRESULT IsInit(LONG* nRet) = 0;        // 12
    virtual HRESULT AddUrl(BSTR strURL) = 0;       // 13
    virtual HRESULT ClearList() = 0;               // 14
    virtual HRESULT GetListCount(LONG* nRet) = 0;  // 15
    virtual HRESULT SetMode(LONG val) = 0;         // 16, entry 22
    virtual HRESULT GetCurName(BSTR* val) = 0;     // 17, entry 23

protected:
    ~IWebPlayerWnd() = default;
};
