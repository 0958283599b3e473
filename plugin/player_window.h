#pragma once
// What the plug-in's three windows (video, panel, caption bar) share: how
// they load their skin and answer the non-client messages, since they have
// no frame of their own.
#include "platform/ui/duilib/UIlib.h"

namespace kavo::plugin {

// WM_CREATE: the skin file (under the skin folder) into the paint manager
// of the window, with `notifier` registered for its notifications.
void LoadSkin(DuiLib::CPaintManagerUI& pm, HWND hwnd, const wchar_t* skin, DuiLib::INotifyUI* notifier);

// What a message comes to after the window's own cases: non-client
// messages (hit tests answer the client area, activation the negation of
// wParam; calculation, painting and system commands do nothing), then the
// paint manager. True (and the result) when handled; else the default
// processing is the caller's.
bool HandleCommon(DuiLib::CPaintManagerUI& pm, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result);

}  // namespace kavo::plugin
