// morvid: the desktop player. One argument at most is acted on:
//   -install | -uninstall     the installer's duties, then the program ends
//   -url:ADDRESS              play ADDRESS (a local file or a qvtp:// address);
//                             a running player is handed the address instead
//   -hide                     start hidden (the media client starts it so)
//   -h | --help               usage; nothing starts
// SIGINT or SIGTERM quits as the tray's Quit does, stopping the service
// only when no service of this user (in this network namespace) was there
// to be found before this player started.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text.h"
#include "platform/codepage/codepage.h"
#include "platform/ui/duilib/UIlib.h"
#include "platform/ui/shell/shell.h"
#include "player/install.h"
#include "player/start_up.h"
#include "player/update/pending_update.h"
#include "player/update/update_config.h"
#include "player/windows.h"
#include "service/service_client.h"

namespace {

constexpr const char* kUsage =
    "usage: morvid [-url:ADDRESS | -hide | -install | -uninstall]\n"
    "The desktop player: its window, the resources the service has downloaded,\n"
    "and the tray icon. It starts the download service quorra when none runs.\n"
    "  -url:ADDRESS  play ADDRESS (a local file by its full path, or a qvtp://\n"
    "                address); a running player is handed the address instead\n"
    "  -hide         start hidden (in the tray)\n"
    "  -install      write the browser plug-in's registry keys, then end\n"
    "  -uninstall    end this install's service and players and delete the install\n"
    "  -h, --help    this text\n"
    "The labels are Chinese until language=English is set in the [system]\n"
    "section of config/system.ini beside the program. Closing the window may\n"
    "only hide it in the tray: right-click the tray icon and choose Quit to end\n"
    "it; Ctrl-C or SIGTERM end it too, with the service when it started that.\n";

// A private thread message: the stop signal arrived.
constexpr UINT kSignalQuitMessage = WM_USER + 0x51;
std::atomic<bool> g_loop_done{false};

// SIGINT and SIGTERM are blocked in every thread (threads started later
// inherit the mask; spawned programs get a clear one) and taken here: the
// main loop is asked to quit the player. When it cannot (a modal loop
// drops thread messages) or a second signal comes, the service is stopped
// from here and the process ends.
void WatchStopSignals(DWORD main_thread, std::function<void()> stop_service) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    std::thread([main_thread, stop, stop_service = std::move(stop_service)] {
        int sig = 0;
        if (sigwait(&stop, &sig) != 0) return;
        if (PostThreadMessageW(main_thread, kSignalQuitMessage, static_cast<WPARAM>(sig), 0)) {
            const timespec bound{10, 0};
            siginfo_t info{};
            const bool again = sigtimedwait(&stop, &info, &bound) > 0;
            if (!again && g_loop_done) return;
        }
        stop_service();
        ::_exit(0);
    }).detach();
}

// Said: a service that had to be killed may have left its log and database
// unfinished. Each of the player's stops of the service tells it so.
void SayIfKilled(std::optional<kavo::local_service::stop_result> stopped) {
    if (stopped == kavo::local_service::stop_result::killed)
        std::fprintf(stderr, "morvid: the service quorra did not end when asked, and was ended\n");
}

// No player can run: said on stderr and, unless the start is hidden, with
// a display, in a box (a player started from a menu has no terminal; a
// hidden one was started by a program, which reads its output). The box
// speaks the player's language, and SIGINT or SIGTERM end the program
// while it is up, as its OK would.
void SayCannotStart(const std::string& why, bool hidden, const std::wstring& app_dir) {
    std::fprintf(stderr, "morvid: cannot start: %s\n", why.c_str());
    const char* d = std::getenv("DISPLAY");
    if (hidden || d == nullptr || *d == '\0') return;
    morvid::PlayerLanguage(app_dir);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    std::thread([stop] {
        int sig = 0;
        if (sigwait(&stop, &sig) == 0) ::_exit(1);
    }).detach();
    MessageBoxW(nullptr, kavo::platform::name_decode(why).c_str(), morvid::kAppTitle, MB_OK | MB_ICONERROR);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::setlocale(LC_ALL, "");
    const std::wstring app_dir = morvid::AppDir();
    std::vector<std::wstring> args;
    // An address may be a file name in any language, or one that is not
    // valid UTF-8; its bytes are kept.
    for (int i = 1; i < argc; ++i) args.push_back(kavo::platform::name_decode(argv[i]));
    const morvid::command_line cmd = morvid::ParseCommandLine(args);
    using action = morvid::command_line::action;
    if (cmd.what == action::uninstall) {
        // The install's service is ended without asking, by design; a
        // player that would not end when asked is worth a line.
        if (morvid::Uninstall(app_dir).players == kavo::local_service::stop_result::killed)
            std::fprintf(stderr, "morvid: a player of this install did not end when asked, and was ended\n");
        return 0;
    }
    if (cmd.what == action::install) {
        morvid::InstallPlugin(app_dir);
        return 0;
    }
    // It looks for "morvupdate" itself, and for what an install cut short
    // left ("morvupdate.applying"), which the updater must undo first.
    // Read before the pending update's check clears it.
    const bool started_by_updater =
        std::getenv(std::string(kavo::update::kStartedByUpdaterVariable).c_str()) != nullptr;
    if (RunPendingUpdate(app_dir)) return 0;
    morvid::RegisterPlayerControl(app_dir);

    std::unique_ptr<morvid::single_instance> instance;
    switch (morvid::single_instance::Check(cmd.address, &instance)) {
        case morvid::single_instance::result::first:
            break;
        case morvid::single_instance::result::another_runs:
            return 0;
        case morvid::single_instance::result::cannot_hold:
            SayCannotStart(morvid::single_instance::WhyCannotHold(), cmd.hide, app_dir);
            return 1;
    }
    // A service that ran before this player is someone else's to stop:
    // whichever of ours is there to be found, from whatever folder it runs
    // (its stop event would reach it all the same).
    const bool service_was_running = kavo::local_service::ServiceFound(kavo::local_service::PlayPortFromEnvironment());

    DuiLib::CPaintManagerUI::SetResourcePath(morvid::SkinDir().c_str());
    morvid::CMainFrameWnd::options o;
    o.app_dir = app_dir;
    o.service = morvid::service_client::settings::Defaults(app_dir);
    o.quit_on_destroy = true;
    o.started_by_updater = started_by_updater;
    o.service_found = service_was_running;
    std::wstring whole;
    for (size_t i = 0; i < args.size(); ++i) whole += (i ? L" " : L"") + args[i];
    auto frame = std::make_unique<morvid::CMainFrameWnd>(whole, o);
    HWND hwnd = frame->Create(nullptr, morvid::kAppTitle, WS_VISIBLE | WS_OVERLAPPEDWINDOW, WS_EX_WINDOWEDGE);
    if (hwnd == nullptr) return 0;
    frame->CenterWindow();
    // Other programs post only the frame codes (an address forwarded by a
    // later start, the service's list reload).
    kavo::ui::AcceptProcessPosts(hwnd, {morvid::kFrameMessage});
    instance->Publish(hwnd);
    // A first start with an address plays it once the control is ready, as
    // a forwarded one would be.
    if (cmd.what == action::url) instance->ForwardToSelf(hwnd, cmd.address);
    // Once this thread has its queue; a signal that came before waits.
    WatchStopSignals(GetCurrentThreadId(), [service_was_running] {
        if (service_was_running) return;
        SayIfKilled(morvid::StopService());
    });
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0)) {
        if (m.hwnd == nullptr && m.message == kSignalQuitMessage) {
            if (service_was_running)
                frame->Close(0);
            else
                frame->QuitPlayer();
            continue;
        }
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    g_loop_done = true;
    // The tray's Quit, the close dialog's, an update's or a signal's.
    SayIfKilled(frame->WaitForQuit());
    frame.reset();
    return 0;
}
