#pragma once
// The advertisement windows as the panel sees them, apart from the panel,
// so that the web view's window does not sit above it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/window.h"
#include "plugin/play_session.h"

// An advertisement window shown over the video (buffer or pause mode). The
// windows themselves are made elsewhere; the panel reaches them through
// this and a factory, and runs without advertisement when there is none.
class IAdWindow {
public:
    virtual ~IAdWindow() = default;
    // The seconds left of the buffer advertisement, for its label.
    virtual void SetCountdown(int32_t seconds) = 0;
    // Follows the video window (pause advertisement timer).
    virtual void Reposition() = 0;
};
// Null result: no advertisement (creation failed).
using ad_window_factory = std::function<std::unique_ptr<IAdWindow>(HWND video, const std::wstring& url, ad_mode mode)>;
