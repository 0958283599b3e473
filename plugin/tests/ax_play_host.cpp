// A page's host of the player control on an X display, for the end-to-end
// test: creates the control by class id (the registry store of
// KAVO_REGISTRY_ROOT) in a window that has no size yet, gives it an address
// to open, then sizes the window and watches the control play, reading the
// picture back from the control's own window on the display.
//
//   ax_play_host DISPLAY ADDRESS SECONDS
//
// Prints "isinit_before N", "isinit_after N", "name TITLE", then four
// times a second "tick MS playing N buffing N centre R G B", and ends after
// SECONDS.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/codepage/codepage.h"
#include "support/ax_support.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: ax_play_host DISPLAY ADDRESS SECONDS\n");
        return 2;
    }
    if (!kavo::ui::SelectDisplay(argv[1])) {
        std::fprintf(stderr, "ax_play_host: no display %s\n", argv[1]);
        return 1;
    }
    Display* dpy = XOpenDisplay(argv[1]);
    if (dpy == nullptr) return 1;
    const int seconds = std::atoi(argv[3]);

    ax_test::host_window* w = ax_test::open_host();
    IWebPlayerWnd* p = w != nullptr ? w->control() : nullptr;
    if (p == nullptr) {
        std::printf("created 0\n");
        return 1;
    }
    LONG n = -1;
    p->IsInit(&n);
    std::printf("isinit_before %d\n", n);
    BSTR url = SysAllocString(kavo::platform::utf8_decode(argv[2]).c_str());
    p->OpenURL(url);
    SysFreeString(url);
    w->ResizeClient(480, 400);
    ax_test::pump();
    p->IsInit(&n);
    std::printf("isinit_after %d\n", n);
    BSTR name = nullptr;
    p->GetCurName(&name);
    std::printf("name %s\n", kavo::platform::utf8_encode(std::wstring(name, SysStringLen(name))).c_str());
    SysFreeString(name);
    std::fflush(stdout);

    HWND own = nullptr;
    IOleWindow* ole = nullptr;
    if (p->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&ole)) == S_OK) {
        ole->GetWindow(&own);
        ole->Release();
    }
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(seconds)) {
        ax_test::pump();
        if (std::chrono::steady_clock::now() < next) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        next += std::chrono::milliseconds(250);
        LONG playing = 0, buffing = 0;
        p->IsPlaying(&playing);
        p->IsBuffing(&buffing);
        // The middle of the picture: the upper part of the control, above the panel.
        int r = -1, g = -1, b = -1;
        XImage* img = XGetImage(dpy, static_cast<Window>(HandleToId(own)), 240, 150, 1, 1, AllPlanes, ZPixmap);
        if (img != nullptr) {
            const unsigned long px = XGetPixel(img, 0, 0);
            r = static_cast<int>((px >> 16) & 0xFF);
            g = static_cast<int>((px >> 8) & 0xFF);
            b = static_cast<int>(px & 0xFF);
            XDestroyImage(img);
        }
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::printf("tick %lld playing %d buffing %d centre %d %d %d\n", ms, playing, buffing, r, g, b);
        std::fflush(stdout);
    }
    p->Stop();
    p->Release();
    DestroyWindow(w->GetHWND());
    delete w;
    ax_test::pump();
    XCloseDisplay(dpy);
    return 0;
}
