/*
 * Runs the version check on a thread of its own. OnThreadProc fetches the version address once and
 * keeps only text that CheckVersion accepts and IsNewerVersion finds above the installed version.
 * It stores that text under version_mutex_ and posts kFrameCodeUpdate to the window, whose handler
 * reads it back through GetVersion. Each failure only logs and ends the thread.
 */
#include "player/update/update_thread.h"

#include <cstdarg>

#include "foundation/text.h"
#include "player/update/update_config.h"
#include "ui_toolkit/ini_file.h"

http_fetch::options update_thread::settings::check_fetch_options() {
    http_fetch::options o;
    o.attempt_limit = std::chrono::seconds(60);
    o.max_size = 4096;  // a version text is a few bytes
    return o;
}

update_thread::update_thread(mini_log* log, HWND window) : update_thread(log, window, settings{}) {}

update_thread::update_thread(mini_log* log, HWND window, settings s)
    : log_(log), window_(window), settings_(std::move(s)) {
    // An empty app_dir is resolved here, before Start, so the thread only ever sees a filled
    // directory.
    if (settings_.app_dir.empty()) settings_.app_dir = kavo::update::AppDir();
    m_name = L"update_thread";
    if (!Start()) Log(L"check ver thread did not start<<");
}

update_thread::~update_thread() { Stop(); }

std::wstring update_thread::GetVersion() {
    std::lock_guard<std::mutex> lock(version_mutex_);
    return version_;
}

void update_thread::Log(const wchar_t* format, ...) {
    if (!log_) return;
    va_list args;
    va_start(args, format);
    log_->WriteV(format, args);
    va_end(args);
}

int update_thread::OnThreadProc() {
    if (!IsRunning()) return 0;
    http_fetch fetch(settings_.fetch);
    std::string body;
    // m_running is handed to the fetch so that clearing it (the destructor's Stop) ends a fetch
    // under way; any nonzero return counts as failure.
    if (fetch.Get(&m_running, kavo::update::VersionAddress(settings_.app_dir), body, settings_.time_limit) != 0) {
        Log(L"check ver error, code: %d, txt:%ls<<", fetch.result(), http_fetch::ResultName(fetch.result()).c_str());
        return 0;
    }
    Log(L"check ver ok<<");
    const std::wstring text = ansi_to_wide(body);
    const std::wstring version = kavo::update::CheckVersion(text);
    if (version.empty()) {
        Log(L"check ver refused: not a version text<<");
        return 0;
    }
    const std::wstring installed = kavo::update::InstalledVersion(settings_.app_dir);
    // A version that is not newer ends the check silently and leaves version_ empty.
    if (!kavo::update::IsNewerVersion(version, installed)) return 0;
    {
        // version_ is set before the post, so a GetVersion run for 2028 code 13 always finds it.
        std::lock_guard<std::mutex> lock(version_mutex_);
        version_ = version;
    }
    Log(L"have update<<");
    if (!PostMessageW(window_, kFrameCommandMessage, kFrameCodeUpdate, 0))
        Log(L"have update, but the window is gone<<");
    return 0;
}

std::unique_ptr<update_thread> StartUpdateCheck(mini_log* log, HWND window, update_thread::settings s) {
    const std::wstring dir = s.app_dir.empty() ? kavo::update::AppDir() : s.app_dir;
    CSystemIniFile ini(kavo::update::SystemIniPath(dir));
    if (ini.GetUpdateStyle() == 3) return nullptr;
    return std::make_unique<update_thread>(log, window, std::move(s));
}
