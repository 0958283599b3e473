/*
 * Builds the sandboxed plug-in folder, host window and video window that the panel and window
 * tests run on. The constructor fills the sandbox with a link to the skin, the language files, two
 * settings files and an executable shell script. Only then does it point the plug-in at that
 * folder and create a visible host window of a private class, with the video window and its panel
 * inside. That class's procedure copies two message codes into a process-wide inbox, which tests
 * read after pumping. Clicks are posted as mouse messages with rising timestamps, and make_clip
 * builds a clip with ffmpeg.
 */
#include "support/panel_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/ui/duilib/UIlib.h"
#include "plugin/plugin_paths.h"

namespace fs = std::filesystem;

namespace panel_test {

namespace {

// Every message still reaches DefWindowProcW. Only the player's notify code and WM_USER + 77 are
// copied, together with the window that got them, so a test can tell the notify window's messages
// from the host's.
LRESULT collect_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kavo::local_service::kPlayerNotifyMessage || m == WM_USER + 77) inbox().push_back({h, m, w, l});
    return DefWindowProcW(h, m, w, l);
}

// The class is registered once per process. The flag is set before RegisterClassW runs, so a
// failed registration is not tried again.
void register_classes() {
    static bool done = false;
    if (done) return;
    done = true;
    WNDCLASSW wc{};
    wc.lpfnWndProc = collect_proc;
    wc.lpszClassName = L"PanelTestHost";
    RegisterClassW(&wc);
}

}  // namespace

// A function-local static, so the inbox exists before any window procedure writes to it. Each
// player_env clears it on construction.
std::vector<received>& inbox() {
    static std::vector<received> all;
    return all;
}

player_env::player_env(const std::string& display, int host_w, int host_h) : box_("plugin") {
    // An empty name passes nullptr, which the header describes as headless windows.
    kavo::ui::SelectDisplay(display.empty() ? nullptr : display.c_str());
    const fs::path src = KAVO_PLUGIN_SOURCE_DIR;
    const fs::path dir = box_.path();
    fs::create_directories(dir / "skin");
    // The skin is linked, not copied: skin/default points at the parent directory of
    // KAVO_PLUGIN_SKIN_DIR.
    fs::create_symlink(fs::path(KAVO_PLUGIN_SKIN_DIR).parent_path(), dir / "skin" / "default");
    fs::copy(src / "language", dir / "language", fs::copy_options::recursive);
    fs::create_directories(dir / "config");
    fs::copy_file(src / "config" / "system.ini", dir / "config" / "system.ini");
    fs::copy_file(src / "config" / "HotKey.dat", dir / "config" / "HotKey.dat");
    // The desktop player: records each argument on a line of its own.
    kavo_test::write_file(dir / "morvid", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                              player_args_file() + ".tmp\"\nmv \"" + player_args_file() + ".tmp\" \"" +
                                              player_args_file() + "\"\n");
    ::chmod((dir / "morvid").c_str(), 0755);
    // The plug-in is pointed at the folder only once it is complete. The script above writes to a
    // .tmp file and renames it, so a test that polls for the argument file never reads a partial
    // list.
    kavo::plugin::SetPluginDir(box_.dir());
    // Clearing here keeps messages from an earlier environment in the same process out of this
    // test.
    inbox().clear();

    register_classes();
    host_ = CreateWindowExW(0, L"PanelTestHost", L"host", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 20, 20, host_w,
                            host_h, nullptr, nullptr, nullptr, nullptr);
    // A non-fatal check, because the constructor goes on either way. The video window is then
    // created against whatever handle came back.
    EXPECT_NE(host_, nullptr);
    video_ = std::make_unique<CDuiMainWnd>(host_, nullptr);
    // CreateVideoWindow answers 0 on success; without a host it answers -1.
    EXPECT_EQ(video_->CreateVideoWindow(), 0);
    // Runs the messages queued by creation, so tests see the laid-out windows.
    pump();
}

player_env::~player_env() {
    // close runs first, so the video window and its panel are gone before their host is destroyed.
    close();
    if (host_ != nullptr) DestroyWindow(host_);
    pump();
    kavo::plugin::SetPluginDir("");
}

// Never shown, with no parent. Because it uses the collecting class, whatever the panel sends it
// after SetNotifyWindow lands in the inbox.
HWND player_env::make_notify_window() {
    register_classes();
    return CreateWindowExW(0, L"PanelTestHost", L"notify", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

void player_env::pump() {
    MSG m;
    // At most 10000 messages per call, so a window that keeps posting cannot hang the test.
    for (int i = 0; i < 10000 && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE); ++i) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

DuiLib::CControlUI* player_env::control(const wchar_t* name) const {
    // With the panel already gone this also yields nullptr and records the failure.
    DuiLib::CControlUI* c = panel() != nullptr ? panel()->FindControl(name) : nullptr;
    EXPECT_NE(c, nullptr) << "no control " << std::string(name, name + wcslen(name));
    return c;
}

void player_env::click(const wchar_t* name) {
    pump();  // the layout of what was just shown
    DuiLib::CControlUI* c = control(name);
    if (c == nullptr) return;
    ASSERT_TRUE(c->IsVisible()) << "clicking a hidden control";
    const RECT r = c->GetPos();
    // The press lands at the centre of the control's rectangle in the panel's client area.
    const int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
    HWND h = panel()->GetHWND();
    // Each posted message carries a timestamp 10 ms after the last.
    kavo::ui::PostMouseInput(h, WM_MOUSEMOVE, x, y, input_time_ += 10);
    kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, x, y, input_time_ += 10);
    kavo::ui::PostMouseInput(h, WM_LBUTTONUP, x, y, input_time_ += 10);
    // Far apart, so two clicks never make a double click.
    input_time_ += 2000;
    // The mouse messages are only posted above; this pump delivers them.
    pump();
}

void player_env::close() {
    // Returns early once closed, so the destructor can call it after a test already did.
    if (!video_) return;
    if (video_->GetHWND() != nullptr) DestroyWindow(video_->GetHWND());
    video_.reset();
    pump();
}

std::wstring player_env::settings_path() const { return box_.wide("config/system.ini"); }

// The two 1-second colour clips form a 2-second, 50-frame unit, and loop=seconds/2 plays it that
// many extra times before -t cuts the result. For seconds = 5, loop=2 gives 3 plays or 6 s,
// trimmed to 5 s; the sine tone runs the same 5 s.
std::string make_clip(const std::string& dir, const std::string& name, int seconds) {
    const std::string path = dir + "/" + name;
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i \"color=c=red:s=320x240:r=25:d=1[a];color=c=green:s=320x240:r=25:d=1[b];"
        "[a][b]concat=n=2,loop=loop=" +
        std::to_string(seconds / 2) +
        ":size=50\" -f lavfi -i \"sine=frequency=440:duration=" + std::to_string(seconds) + "\" -t " +
        std::to_string(seconds) + " -c:v mpeg4 -q:v 4 -c:a mp2 -shortest \"" + path + "\" >/dev/null 2>&1";
    // Any nonzero exit, including a missing ffmpeg, gives an empty path. The command's output is
    // discarded.
    if (std::system(cmd.c_str()) != 0) return {};
    return path;
}

}  // namespace panel_test
