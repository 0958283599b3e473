/*
 * Provides window targets of two kinds: offscreen images kept in a process-wide registry keyed by
 * 32-bit id, and X windows. A caller gets an xrgb buffer from canvas(w, h), writes it, then calls
 * show(x, y). show sends the view from the most recent canvas, so the two calls alternate. The X
 * target draws through a shared-memory segment when the server accepts one, by direct XPutImage
 * when the visual has 0xRRGGBB masks, or else by packing each pixel through Xlib.
 * open_window_target picks the X target when the handle names a window on the display, and
 * otherwise the registry's image. Each offscreen_image guards its pixels with its own lock, and
 * the registry has a separate one.
 */
#include "output/window_target.h"

#include "output/x11_util.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace kavo::scellig {

// Negative sizes are clamped to zero.
offscreen_image::offscreen_image(int32_t width, int32_t height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      pixels_(static_cast<size_t>(width_) * static_cast<size_t>(height_), 0) {}

void offscreen_image::put(const xrgb_view& src, int32_t x, int32_t y) {
    mini_lock hold(lock_);
    // The source is clipped to the image: 10x10 at (-3, 5) into 8x8 gives {0, 5, 7, 8}, so row 5
    // reads source row 0 from column 3.
    const rect32 dst = intersect(rect32{x, y, x + src.width, y + src.height}, rect32{0, 0, width_, height_});
    if (is_empty(dst)) return;
    for (int32_t row = dst.top; row < dst.bottom; ++row) {
        const uint32_t* from = src.row(row - y) + (dst.left - x);
        std::copy_n(from, width_of(dst), pixels_.begin() + static_cast<ptrdiff_t>(row) * width_ + dst.left);
    }
}

std::optional<uint32_t> offscreen_image::pixel(int32_t x, int32_t y) const {
    mini_lock hold(lock_);
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return std::nullopt;
    return pixels_[static_cast<size_t>(y) * width_ + x];
}

std::vector<uint32_t> offscreen_image::snapshot() const {
    mini_lock hold(lock_);
    // The copy is taken under the lock, so readers never see a half-written put.
    return pixels_;
}

namespace {

struct offscreen_registry {
    mini_mutex lock;
    std::map<uint32_t, std::shared_ptr<offscreen_image>> windows;
};
offscreen_registry& offscreen() {
    // A function-local static, created on first use.
    static offscreen_registry r;
    return r;
}

class offscreen_target final : public window_target {
public:
    explicit offscreen_target(std::shared_ptr<offscreen_image> image) : image_(std::move(image)) {}
    rect32 client() override { return {0, 0, image_->width(), image_->height()}; }
    xrgb_view canvas(int32_t w, int32_t h) override {
        // The scratch buffer is reused and resized on each call; negative sizes give an empty
        // view.
        scratch_.resize(static_cast<size_t>(std::max(w, 0)) * static_cast<size_t>(std::max(h, 0)));
        view_ = {scratch_.data(), w, h, static_cast<size_t>(std::max(w, 0))};
        return view_;
    }
    bool show(int32_t x, int32_t y) override {
        // The image clips the put, so every position is accepted and show reports success.
        image_->put(view_, x, y);
        return true;
    }

private:
    std::shared_ptr<offscreen_image> image_;
    std::vector<uint32_t> scratch_;
    xrgb_view view_;
};

struct image_destroyer {
    void operator()(XImage* i) const {
        // Without this, XDestroyImage would free the canvas memory.
        i->data = nullptr;  // the pixels belong to the canvas, not to Xlib
        XDestroyImage(i);
    }
};

// A shared-memory segment attached to the X server.
class shm_segment {
public:
    shm_segment() = default;
    ~shm_segment() { reset(); }
    shm_segment(const shm_segment&) = delete;
    shm_segment& operator=(const shm_segment&) = delete;

    bool attach(Display* d, size_t bytes) {
        reset();
        info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (info_.shmid < 0) return false;
        void* p = shmat(info_.shmid, nullptr, 0);
        // The segment is marked for removal right away, so it disappears once the last attachment
        // goes.
        shmctl(info_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
        if (p == reinterpret_cast<void*>(-1)) return false;
        info_.shmaddr = static_cast<char*>(p);
        info_.readOnly = False;
        // The trap catches an error the server reports for the attach, which XShmAttach's own
        // return does not show.
        x_error_trap trap(d);
        const bool ok = XShmAttach(d, &info_) != 0 && !trap.failed();
        if (!ok) {
            shmdt(info_.shmaddr);
            info_.shmaddr = nullptr;
            return false;
        }
        dpy_ = d;
        size_ = bytes;
        return true;
    }
    // The server detaches and the sync waits for it before the local mapping is dropped.
    void reset() {
        if (dpy_ != nullptr) {
            XShmDetach(dpy_, &info_);
            XSync(dpy_, False);
            shmdt(info_.shmaddr);
        }
        dpy_ = nullptr;
        info_ = {};
        size_ = 0;
    }
    XShmSegmentInfo* info() { return &info_; }
    char* data() const { return info_.shmaddr; }
    size_t size() const { return size_; }

private:
    Display* dpy_ = nullptr;
    XShmSegmentInfo info_{};
    size_t size_ = 0;
};

class x_target final : public window_target {
public:
    x_target(display_ptr dpy, Window w, const XWindowAttributes& a)
        : dpy_(std::move(dpy)), window_(w), visual_(a.visual), depth_(a.depth) {
        gc_ = XCreateGC(dpy_.get(), window_, 0, nullptr);
        // 32-bit pixels with the usual masks take the canvas as it is.
        direct_ = (depth_ == 24 || depth_ == 32) && visual_->red_mask == 0xff0000 && visual_->green_mask == 0xff00 &&
                  visual_->blue_mask == 0xff;
        // Shared memory is used only on the direct path, since the segment holds the canvas pixels
        // unconverted.
        use_shm_ = direct_ && XShmQueryExtension(dpy_.get()) != 0;
    }
    ~x_target() override {
        shm_.reset();
        if (gc_ != nullptr) XFreeGC(dpy_.get(), gc_);
    }

    rect32 client() override {
        XWindowAttributes a;
        if (!window_attributes(dpy_.get(), window_, a)) return {0, 0, 0, 0};
        return {0, 0, a.width, a.height};
    }

    xrgb_view canvas(int32_t w, int32_t h) override {
        w = std::max(w, 0);
        h = std::max(h, 0);
        const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
        if (use_shm_ && bytes > 0) {
            // The segment only grows, so a smaller canvas reuses a larger one. A failed attach
            // turns shared memory off for good and falls through to the scratch buffer.
            if (shm_.size() < bytes && !shm_.attach(dpy_.get(), bytes))
                use_shm_ = false;  // a remote server: plain requests from now on
            else {
                view_ = {reinterpret_cast<uint32_t*>(shm_.data()), w, h, static_cast<size_t>(w)};
                return view_;
            }
        }
        scratch_.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
        view_ = {scratch_.data(), w, h, static_cast<size_t>(w)};
        return view_;
    }

    bool show(int32_t x, int32_t y) override {
        // An empty canvas sends nothing and counts as success.
        if (view_.width <= 0 || view_.height <= 0) return true;
        Display* d = dpy_.get();
        x_error_trap trap(d);
        const unsigned w = static_cast<unsigned>(view_.width), h = static_cast<unsigned>(view_.height);
        // The shared-memory put applies only when the current view actually lies in the segment.
        if (use_shm_ && reinterpret_cast<char*>(view_.pixels) == shm_.data()) {
            std::unique_ptr<XImage, image_destroyer> img(
                XShmCreateImage(d, visual_, depth_, ZPixmap, nullptr, shm_.info(), w, h));
            if (!img) return false;
            img->data = shm_.data();
            XShmPutImage(d, window_, gc_, img.get(), 0, 0, x, y, w, h, False);
        } else if (direct_) {
            std::unique_ptr<XImage, image_destroyer> img(XCreateImage(d, visual_, depth_, ZPixmap, 0,
                                                                      reinterpret_cast<char*>(view_.pixels), w, h, 32,
                                                                      static_cast<int>(view_.stride * 4)));
            if (!img) return false;
            XPutImage(d, window_, gc_, img.get(), 0, 0, x, y, w, h);
        } else {
            put_converted(x, y);
        }
        // The server has read the pixels once the sync returns, so the
        // canvas may be written again.
        return !trap.failed();
    }

private:
    // Any other visual: let Xlib pack each pixel.
    void put_converted(int32_t x, int32_t y) {
        Display* d = dpy_.get();
        // The image is created without data so that Xlib works out bytes_per_line for this visual.
        XImage* raw = XCreateImage(d, visual_, depth_, ZPixmap, 0, nullptr, view_.width, view_.height, 32, 0);
        if (raw == nullptr) return;
        std::vector<char> bytes(static_cast<size_t>(raw->bytes_per_line) * view_.height);
        raw->data = bytes.data();
        std::unique_ptr<XImage, image_destroyer> img(raw);
        auto scale = [](uint32_t v, unsigned long mask) -> unsigned long {
            if (mask == 0) return 0;
            int shift = 0;
            while (((mask >> shift) & 1) == 0) ++shift;
            const unsigned long max = mask >> shift;
            // Each 8-bit channel is rescaled to its mask's width, rounded: for mask 0xf800, max is
            // 31 and 200 becomes (6200 + 127) / 255 = 24, shifted left by 11.
            return ((v * max + 127) / 255) << shift;
        };
        for (int32_t r = 0; r < view_.height; ++r)
            for (int32_t c = 0; c < view_.width; ++c) {
                const uint32_t p = view_.row(r)[c];
                XPutPixel(img.get(), c, r,
                          scale((p >> 16) & 0xff, visual_->red_mask) | scale((p >> 8) & 0xff, visual_->green_mask) |
                              scale(p & 0xff, visual_->blue_mask));
            }
        XPutImage(d, window_, gc_, img.get(), 0, 0, x, y, view_.width, view_.height);
    }

    display_ptr dpy_;
    Window window_;
    Visual* visual_;
    int depth_;
    GC gc_ = nullptr;
    bool direct_ = false;
    bool use_shm_ = false;
    shm_segment shm_;
    std::vector<uint32_t> scratch_;
    xrgb_view view_;
};

}  // namespace

std::shared_ptr<offscreen_image> create_offscreen_window(uint32_t id, int32_t width, int32_t height) {
    auto& r = offscreen();
    mini_lock hold(r.lock);
    auto image = std::make_shared<offscreen_image>(width, height);
    r.windows[id] = image;
    return image;
}

std::shared_ptr<offscreen_image> find_offscreen_window(uint32_t id) {
    auto& r = offscreen();
    mini_lock hold(r.lock);
    auto it = r.windows.find(id);
    return it == r.windows.end() ? nullptr : it->second;
}

void remove_offscreen_window(uint32_t id) {
    auto& r = offscreen();
    mini_lock hold(r.lock);
    r.windows.erase(id);
}

std::unique_ptr<window_target> open_window_target(uintptr_t handle, int32_t default_width, int32_t default_height) {
    // A zero handle, or one wider than 32 bits, gets no target.
    if (handle == 0 || handle > UINT32_MAX) return nullptr;
    // X resource ids have their top three bits clear; an id with any of them
    // set can only be a headless window.
    const bool may_be_x = (handle & 0xE0000000u) == 0;
    // The display is opened only for ids that may be X windows; if the id names no window there,
    // the handle falls through to a headless image.
    if (display_ptr d = may_be_x ? open_display() : nullptr) {
        XWindowAttributes a;
        if (window_attributes(d.get(), handle, a)) return std::make_unique<x_target>(std::move(d), handle, a);
    }
    const auto id = static_cast<uint32_t>(handle);
    auto& r = offscreen();
    mini_lock hold(r.lock);
    // operator[] inserts an empty entry for an unknown id, which then gets an image of the default
    // size and stays registered; an existing image is shared.
    auto& image = r.windows[id];
    if (!image) image = std::make_shared<offscreen_image>(default_width, default_height);
    return std::make_unique<offscreen_target>(image);
}

}  // namespace kavo::scellig
