// The picture exports and the choice of drawer.
#include "output/scellig_picture.h"

#include "output/dd_drawer.h"
#include "output/drawer_choice.h"
#include "output/gdi_drawer.h"

#include <new>

namespace kavo::scellig {

// The overlay drawer is tried first with the given port factory and kept when its init returns 0
// or more; otherwise the software drawer gets the same window and size. A failed nothrow
// allocation leaves d null and skips that drawer.
std::unique_ptr<base_drawer> create_drawer(uintptr_t window, int32_t width, int32_t height, const port_factory& ports) {
    std::unique_ptr<base_drawer> d(new (std::nothrow) dd_drawer(ports));
    if (d && d->init(window, width, height) >= 0) return d;
    // The failed drawer's state is released before reset destroys it and the software drawer's
    // init runs.
    if (d) d->release();
    d.reset(new (std::nothrow) gdi_drawer());
    if (d && d->init(window, width, height) >= 0) return d;
    if (d) d->release();
    return nullptr;
}

}  // namespace kavo::scellig

using kavo::scellig::base_drawer;

extern "C" {

SCELLIG_API void* CreateScellig(void* window, int32_t width, int32_t height) {
    try {
        // release() hands ownership to the caller, who must give the pointer back to
        // DeleteScellig; any exception becomes null.
        return kavo::scellig::create_drawer(reinterpret_cast<uintptr_t>(window), width, height,
                                            kavo::scellig::open_xv_port)
            .release();
    } catch (...) {
        return nullptr;
    }
}

SCELLIG_API int32_t DeleteScellig(void* handle) {
    if (handle == nullptr) return 0;
    // The handle is the base_drawer pointer that CreateScellig returned.
    auto* d = static_cast<base_drawer*>(handle);
    d->release();
    delete d;
    return 0;
}

SCELLIG_API int32_t ScelligYV12(void* handle, const uint8_t* const* planes, const int32_t* steps,
                                const wchar_t* caption) {
    if (handle == nullptr) return -1;
    try {
        // The caller keeps its caption; the drawer holds a copy.
        const std::wstring text = caption != nullptr ? std::wstring(caption) : std::wstring();
        return static_cast<base_drawer*>(handle)->put_frame(planes, steps, text);
    } catch (...) {
        return -1;
    }
}

SCELLIG_API int32_t ScelligDraw(void* handle, const scellig_rect* rect) {
    if (handle == nullptr || rect == nullptr) return -1;
    try {
        return static_cast<base_drawer*>(handle)->draw(*rect);
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
