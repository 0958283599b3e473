// The gallery program: opens a window with every control of the
// user-interface library, on $DISPLAY or headless.
//
//   ui_gallery [--headless] [--screenshot FILE.png] [--echo]
// --screenshot renders the window once (headless works too), writes it as
// PNG and exits; --echo prints each notification on standard output.
#include <cairo.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/ui_gallery/gallery_window.h"

// Parses the flags, sets up the skin folder, creates the gallery window, and then does one of two
// things: renders one frame to a PNG, or runs the message loop until the window is destroyed. Exit
// codes are 0 on success, 1 when the window cannot be created or the PNG cannot be written, and 2
// on an unknown flag.
int main(int argc, char** argv) {
    bool headless = false, echo = false;
    std::string shot;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::printf(
                "usage: %s [--headless] [--screenshot FILE.png] [--echo]\n"
                "The window library's controls in one window (close it to end).\n",
                argv[0]);
            return 0;
        }
        // --screenshot consumes the next argument, so a --screenshot given as the last argument
        // falls through to the usage error.
        if (std::strcmp(argv[i], "--headless") == 0)
            headless = true;
        else if (std::strcmp(argv[i], "--echo") == 0)
            echo = true;
        else if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc)
            shot = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--headless] [--screenshot FILE.png] [--echo]\n", argv[0]);
            return 2;
        }
    }
    // The display is chosen before any window is created, so the window is made on it.
    if (headless) kavo::ui::SelectDisplay(nullptr);
    DuiLib::CPaintManagerUI::SetResourcePath(kavo::gallery::SkinFolder().c_str());
    auto* wnd = new kavo::gallery::CGalleryWnd;
    wnd->SetEcho(echo);
    // Because of this flag, destroying the window makes GetMessageW return 0, which ends the loop
    // below.
    wnd->SetQuitOnDestroy(true);
    if (wnd->Create(nullptr, L"kavo gallery", WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, 0, 0) == nullptr) {
        std::fprintf(stderr, "the gallery skin could not be loaded from %s\n",
                     DuiLib::ToUtf8(kavo::gallery::SkinFolder()).c_str());
        delete wnd;
        return 1;
    }
    HWND h = wnd->GetHWND();
    wnd->CenterWindow();
    wnd->ShowWindow(true);
    // Screenshot path: pending messages are dispatched first so the window has handled its
    // creation and showing, then PaintAll draws at once. The copied pixels are 4 bytes each,
    // matching the w * 4 stride given to the RGB24 surface.
    if (!shot.empty()) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        wnd->Manager().PaintAll();
        int w = 0, hgt = 0;
        auto px = kavo::ui::CopyWindowPixels(h, &w, &hgt);
        cairo_surface_t* s = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(px.data()),
                                                                 CAIRO_FORMAT_RGB24, w, hgt, w * 4);
        cairo_status_t st = cairo_surface_write_to_png(s, shot.c_str());
        cairo_surface_destroy(s);
        // The window is destroyed before the object is deleted.
        DestroyWindow(h);
        delete wnd;
        return st == CAIRO_STATUS_SUCCESS ? 0 : 1;
    }
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    delete wnd;
    return 0;
}
