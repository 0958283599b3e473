// morvid: the desktop player. One argument at most is acted on:
//   -install | -uninstall     the installer's duties, then the program ends
//   -url:ADDRESS              play ADDRESS (a local file or a qvtp:// address);
//                             a running player is handed the address instead
//   -hide                     start hidden (the media client starts it so)
#include <clocale>
#include <string>
#include <vector>

#include "foundation/text.h"
#include "platform/codepage/codepage.h"
#include "platform/ui/duilib/UIlib.h"
#include "player/install.h"
#include "player/start_up.h"
#include "player/update/pending_update.h"
#include "player/windows.h"

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    const std::wstring app_dir = morvid::AppDir();
    std::vector<std::wstring> args;
    // An address may be a file name in any language, or one that is not
    // valid UTF-8; its bytes are kept.
    for (int i = 1; i < argc; ++i) args.push_back(kavo::platform::name_decode(argv[i]));
    const morvid::command_line cmd = morvid::ParseCommandLine(args);
    using action = morvid::command_line::action;
    if (cmd.what == action::uninstall) {
        morvid::Uninstall(app_dir);
        return 0;
    }
    if (cmd.what == action::install) {
        morvid::InstallPlugin(app_dir);
        return 0;
    }
    // It looks for "morvupdate" itself, and for what an install cut short
    // left ("morvupdate.applying"), which the updater must undo first.
    if (RunPendingUpdate(app_dir)) return 0;
    morvid::RegisterPlayerControl(app_dir);

    std::unique_ptr<morvid::single_instance> instance;
    if (morvid::single_instance::CheckSingleInstance(cmd.address, &instance)) return 0;

    DuiLib::CPaintManagerUI::SetResourcePath(morvid::SkinDir().c_str());
    morvid::CMainFrameWnd::options o;
    o.app_dir = app_dir;
    o.service = morvid::service_client::settings::Defaults(app_dir);
    o.quit_on_destroy = true;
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
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    frame.reset();
    return 0;
}
