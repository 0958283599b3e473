// The overlay drawer's port over XVideo, with shared-memory images when the
// server can attach them.
#include "output/video_port.h"
#include "output/x11_util.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xvlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <vector>

namespace kavo::scellig {
namespace {

// A video_port drawing YUV images into one X window through a grabbed XVideo port. The image data
// lives either in a SysV shared-memory segment attached to the server or in own_data_;
// shm_attached_ picks the put request.
class xv_port final : public video_port {
public:
    // Records each image format id the port lists; when listing fails ids_ stays empty and
    // supports() is false for every format.
    xv_port(display_ptr dpy, Window window, XvPortID port) : dpy_(std::move(dpy)), window_(window), port_(port) {
        gc_ = XCreateGC(dpy_.get(), window_, 0, nullptr);
        int count = 0;
        if (XvImageFormatValues* f = XvListImageFormats(dpy_.get(), port_, &count)) {
            for (int i = 0; i < count; ++i) ids_.push_back(static_cast<uint32_t>(f[i].id));
            XFree(f);
        }
    }
    // The image goes first, while the connection still works; the final sync pushes the detach,
    // ungrab and GC free out before dpy_, destroyed after this body, closes the connection.
    ~xv_port() override {
        drop_image();
        XvUngrabPort(dpy_.get(), port_, CurrentTime);
        if (gc_ != nullptr) XFreeGC(dpy_.get(), gc_);
        XSync(dpy_.get(), False);
    }

    bool supports(yuv_format f) override {
        for (uint32_t id : ids_)
            if (id == fourcc_of(f)) return true;
        return false;
    }

    // Shared memory is tried when the server has the extension; after any failure there, the image
    // is made again with a null data pointer and backed by a zero-filled own_data_ of data_size
    // bytes.
    bool create_image(yuv_format f, int32_t width, int32_t height) override {
        drop_image();
        Display* d = dpy_.get();
        const int id = static_cast<int>(fourcc_of(f));
        if (XShmQueryExtension(d) != 0 && create_shm_image(id, width, height)) return true;
        x_error_trap trap(d);
        image_ = XvCreateImage(d, port_, id, nullptr, width, height);
        if (image_ == nullptr || trap.failed() || image_->data_size <= 0) {
            drop_image();
            return false;
        }
        // own_data_ must not be resized while image_->data points into it.
        own_data_.assign(static_cast<size_t>(image_->data_size), 0);
        image_->data = reinterpret_cast<char*>(own_data_.data());
        return true;
    }

    yuv_image image() override {
        yuv_image img;
        if (image_ == nullptr) return img;
        img.data = reinterpret_cast<uint8_t*>(image_->data);
        img.size = static_cast<size_t>(image_->data_size);
        img.width = image_->width;
        img.height = image_->height;
        img.planes = image_->num_planes > 3 ? 3 : image_->num_planes;
        for (int p = 0; p < img.planes; ++p) {
            img.pitches[static_cast<size_t>(p)] = image_->pitches[p];
            img.offsets[static_cast<size_t>(p)] = image_->offsets[p];
        }
        return img;
    }

    // The server reads a shared image while it draws; once a sync returns
    // it has finished with the last put.
    lock_result lock() override {
        if (image_ == nullptr) return lock_result::failed;
        XSync(dpy_.get(), False);
        return lock_result::ok;
    }
    void unlock() override {}
    bool restore() override { return image_ != nullptr; }

    bool put(const rect32& src, const rect32& dst) override {
        // Refused rather than cut: the drawer then shows the part inside
        // the window, which always fits.
        if (image_ == nullptr || !fits_x_request(src) || !fits_x_request(dst)) return false;
        Display* d = dpy_.get();
        x_error_trap trap(d);
        const auto sw = static_cast<unsigned>(width_of(src)), sh = static_cast<unsigned>(height_of(src));
        const auto dw = static_cast<unsigned>(width_of(dst)), dh = static_cast<unsigned>(height_of(dst));
        if (shm_attached_)
            XvShmPutImage(d, port_, window_, gc_, image_, src.left, src.top, sw, sh, dst.left, dst.top, dw, dh, False);
        else
            XvPutImage(d, port_, window_, gc_, image_, src.left, src.top, sw, sh, dst.left, dst.top, dw, dh);
        // failed() syncs, so put returns only after the server has handled the request.
        return !trap.failed();
    }

    rect32 client() override {
        XWindowAttributes a;
        if (!window_attributes(dpy_.get(), window_, a)) return {0, 0, 0, 0};
        return {0, 0, a.width, a.height};
    }

private:
    // The server sets the layout, a private segment of exactly data_size bytes is created and
    // mapped, and only then is it attached on the server side; every failure path undoes the steps
    // done so far through drop_image.
    bool create_shm_image(int id, int32_t width, int32_t height) {
        Display* d = dpy_.get();
        image_ = XvShmCreateImage(d, port_, id, nullptr, width, height, &shm_);
        if (image_ == nullptr || image_->data_size <= 0) {
            drop_image();
            return false;
        }
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->data_size), IPC_CREAT | 0600);
        if (shm_.shmid < 0) {
            drop_image();
            return false;
        }
        void* p = shmat(shm_.shmid, nullptr, 0);
        // Marked for removal at once, so the segment is freed when its last attachment goes, even
        // if the process ends without drop_image.
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        if (p == reinterpret_cast<void*>(-1)) {
            drop_image();
            return false;
        }
        shm_.shmaddr = static_cast<char*>(p);
        shm_.readOnly = False;
        image_->data = shm_.shmaddr;
        x_error_trap trap(d);
        // XShmAttach is only queued; the trap's sync reveals a server that refuses the segment.
        if (XShmAttach(d, &shm_) == 0 || trap.failed()) {
            drop_image();
            return false;
        }
        shm_attached_ = true;
        return true;
    }

    // Undoes only what exists and resets every member, so it can run at any point. The server
    // detaches and the sync completes before shmdt, so the server is no longer reading the mapping
    // when it goes.
    void drop_image() {
        Display* d = dpy_.get();
        if (shm_attached_) {
            XShmDetach(d, &shm_);
            XSync(d, False);
        }
        if (shm_.shmaddr != nullptr) shmdt(shm_.shmaddr);
        shm_ = {};
        shm_attached_ = false;
        if (image_ != nullptr) {
            image_->data = nullptr;
            XFree(image_);
            image_ = nullptr;
        }
        own_data_.clear();
    }

    display_ptr dpy_;
    Window window_;
    XvPortID port_;
    GC gc_ = nullptr;
    std::vector<uint32_t> ids_;
    XvImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
    bool shm_attached_ = false;
    std::vector<uint8_t> own_data_;
};

}  // namespace

// Zero and ids above 32 bits are refused before connecting. The window must exist on DISPLAY and
// the server must have XVideo; the first adaptor on the window's root that takes image input gives
// its first grabbable port. Each failure returns null, closing the connection.
std::unique_ptr<video_port> open_xv_port(uintptr_t window) {
    if (window == 0 || window > UINT32_MAX) return nullptr;
    display_ptr d = open_display();
    XWindowAttributes a;
    if (!d || !window_attributes(d.get(), window, a)) return nullptr;
    unsigned version, release, request_base, event_base, error_base;
    if (XvQueryExtension(d.get(), &version, &release, &request_base, &event_base, &error_base) != Success)
        return nullptr;
    unsigned count = 0;
    XvAdaptorInfo* adaptors = nullptr;
    if (XvQueryAdaptors(d.get(), a.root, &count, &adaptors) != Success) return nullptr;
    XvPortID grabbed = 0;
    // Port id 0 means none grabbed yet, ending the outer loop once set.
    for (unsigned i = 0; i < count && grabbed == 0; ++i) {
        const XvAdaptorInfo& ad = adaptors[i];
        if ((ad.type & XvInputMask) == 0 || (ad.type & XvImageMask) == 0) continue;
        for (unsigned long p = 0; p < ad.num_ports; ++p)
            if (XvGrabPort(d.get(), ad.base_id + p, CurrentTime) == Success) {
                grabbed = ad.base_id + p;
                break;
            }
    }
    if (adaptors != nullptr) XvFreeAdaptorInfo(adaptors);
    if (grabbed == 0) return nullptr;
    return std::make_unique<xv_port>(std::move(d), window, grabbed);
}

}  // namespace kavo::scellig
