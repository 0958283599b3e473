// The window layer: window surfaces, update regions and painting.
#include "platform/ui/window_private.h"

namespace kavo::ui {

using namespace detail;

surface GetWindowSurface(HWND hwnd) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return {};
    ensure_surface_locked(w);
    // The stride is in bytes, four per 32-bit pixel, so a window 100 pixels wide gives 400.
    return {w->pixels.data(), w->pw, w->ph, w->pw * 4};
}

void PresentWindow(HWND hwnd, const RECT& rc) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w != nullptr) x_present_locked(w, rc);
}

void FillWindow(HWND hwnd, uint32_t colour) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return;
    // Swapping with an empty vector releases the storage, which clear() would keep; with no
    // surface the window shows `blank` everywhere.
    std::vector<uint32_t>().swap(w->pixels);
    w->blank = colour;
    x_present_locked(w, RECT{0, 0, w->pw, w->ph});
}

std::vector<uint32_t> CopyWindowPixels(HWND hwnd, int* width, int* height) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) {
        *width = *height = 0;
        return {};
    }
    *width = w->pw;
    *height = w->ph;
    // With no surface made yet, the copy is filled with the blank colour; a 10 by 5 window gives
    // 50 such pixels, and the size_t cast keeps the product from overflowing int.
    if (w->pixels.empty()) return std::vector<uint32_t>(static_cast<size_t>(w->pw) * w->ph, w->blank);
    return w->pixels;
}

}  // namespace kavo::ui

using namespace kavo::ui;
using namespace kavo::ui::detail;

// --- painting ---------------------------------------------------------------------------

BOOL InvalidateRect(HWND hwnd, const RECT* rc, BOOL) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return FALSE;
    invalidate_locked(w, rc);
    return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT*) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr) return FALSE;
    // The rectangle is ignored: the whole pending update is cleared.
    w->has_update = false;
    return TRUE;
}

BOOL GetUpdateRect(HWND hwnd, RECT* rc, BOOL) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr || !w->has_update) {
        if (rc) *rc = {};
        return FALSE;
    }
    if (rc) *rc = w->update;
    return TRUE;
}

void* BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
    std::lock_guard lk(g_mu);
    wnd* w = find_locked(hwnd);
    if (w == nullptr || ps == nullptr) return nullptr;
    ps->rcPaint = w->has_update ? w->update : RECT{};
    ps->fErase = FALSE;
    // This is the raw pixel buffer, null while no surface exists, since BeginPaint does not make
    // one.
    ps->hdc = w->pixels.data();
    w->has_update = false;
    // A non-null sentinel still reports success when no surface exists yet.
    return ps->hdc != nullptr ? ps->hdc : reinterpret_cast<void*>(1);
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
    // This presents only the area BeginPaint reported, which is empty if nothing was pending.
    if (ps != nullptr) PresentWindow(hwnd, ps->rcPaint);
    return TRUE;
}
