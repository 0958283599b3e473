#pragma once
// The plug-in library as a browser loads it (dlopen, the host's table of
// kavo_nphost's browser side), with one instance in a headless window of
// this process's window layer, for the NPAPI tests. The plug-in's media
// client finds a stand-in play server at once (KAVO_PLAY_PORT) instead of
// trying for its service for many seconds at every panel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "service/play_head.h"
#include "support/fake_play_server.h"

#include "platform/ui/window.h"
#include "tests/support/sandbox.h"
#include "tools/kavo_nphost/np_browser.h"

namespace np_test {

namespace nph = kavo::nphost;

// Answers as a service without resources: the probe of a fresh connection
// (a size request for nothing gets position -1), every other request 0.
inline fake_server::server& PlayServer() {
    static auto* server = new fake_server::server([](const fake_server::request& r) {
        PLAY_HEAD h;
        if (r.head.fun == static_cast<int32_t>(play_cmd::size)) h.pos = -1;
        return fake_server::answer(h);
    });
    return *server;
}

// The library, loaded once for the test program (a plug-in stays loaded).
inline nph::plugin_library& Library() {
    static nph::plugin_library* lib = [] {
        ::setenv("KAVO_PLAY_PORT", std::to_string(PlayServer().port()).c_str(), 1);
        auto* l = new nph::plugin_library;
        std::string error;
        if (!l->Load(NPMORVID_SO_PATH, &error)) ADD_FAILURE() << error;
        return l;
    }();
    return *lib;
}

// A headless window standing for the page's plug-in area.
class host_window {
public:
    host_window(int width, int height) {
        kavo::ui::SelectDisplay(nullptr);
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = L"NpTestHost";
        RegisterClassW(&wc);
        hwnd_ = CreateWindowExW(0, L"NpTestHost", L"page", WS_OVERLAPPED | WS_CLIPCHILDREN, 0, 0, width, height,
                                nullptr, nullptr, nullptr, nullptr);
        ShowWindow(hwnd_, SW_SHOW);
    }
    ~host_window() {
        if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
    }
    host_window(const host_window&) = delete;
    host_window& operator=(const host_window&) = delete;
    HWND hwnd() const { return hwnd_; }
    uint32_t id() const { return HandleToId(hwnd_); }

private:
    HWND hwnd_ = nullptr;
};

// Runs what the windows posted (timers, paints) for a moment.
inline void Pump(int rounds = 20) {
    MSG msg;
    for (int i = 0; i < rounds; ++i)
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
}

// One plug-in instance and the page's reference to its script object.
class page {
public:
    page() : instance_(Library()) {
        EXPECT_EQ(Library().Initialize(), NPERR_NO_ERROR);
        EXPECT_EQ(instance_.New("application/kavo-plugin"), NPERR_NO_ERROR);
    }
    ~page() {
        if (instance_.alive()) instance_.Destroy();
        Release();
    }
    page(const page&) = delete;
    page& operator=(const page&) = delete;

    NPError SetWindow(const host_window& w, uint32_t width, uint32_t height) {
        return instance_.SetWindow(w.id(), width, height);
    }
    // Asks for the script object (again): the page's reference replaces the
    // one it held.
    NPObject* Object() {
        Release();
        object_ = instance_.ScriptableObject();
        return object_;
    }
    // A script line's outcome: the result's text, or "error".
    std::string Run(const std::string& line) {
        std::string error;
        const auto out = nph::RunScriptLine(instance_.npp(), object_, line, &error);
        if (!out) return "unreadable: " + error;
        return out->ok ? out->text : "error";
    }
    void Release() {
        if (object_ != nullptr) nph::BrowserFuncs().releaseobject(object_);
        object_ = nullptr;
    }
    nph::instance& instance() { return instance_; }

private:
    nph::instance instance_;
    NPObject* object_ = nullptr;
};

// A valid page address (qvtp://, a first field, a 40-character hash, a name).
inline const std::string kAddress = "qvtp://1|0123456789abcdef0123456789abcdef01234567|clip.mp4";

}  // namespace np_test
