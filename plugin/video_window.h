#pragma once
// The video window as the panel below it sees it: the few things the panel
// asks of the window that holds it.
#include <string>

#include "platform/ui/window.h"

class CTopFloatPanel;

// What the panel asks of the video window above it.
class IVideoWindow {
public:
    virtual HWND GetVideoHWND() const = 0;
    // Whether something plays (the window shows its idle box while not).
    virtual void SetPlaying(bool playing) = 0;
    // Why the last play stopped by itself, shown in the idle box under the
    // hint, where a long reason has room; empty hides it.
    virtual void ShowStopReason(const std::wstring& text) = 0;
    virtual void EnterFullScreen() = 0;
    virtual void LeaveFullScreen() = 0;
    // The caption bar over the video, null when there is none.
    virtual CTopFloatPanel* GetCaptionBar() const = 0;

protected:
    ~IVideoWindow() = default;
};
