// Shell services headless: message boxes, the open-file dialog, the folder
// browser and the tray icon's callback messages.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/fs/fs.h"
#include "platform/ui/duilib/UIlib.h"
#include "platform/ui/shell/shell.h"
#include "tests/support/contrast.h"
#include "tests/support/file_names.h"
#include "tests/support/open_file_request.h"
#include "tests/support/wait.h"

using namespace DuiLib;

namespace {

// Hands every message to the default procedure, so an owner window only owns and never answers a
// dialog itself.
LRESULT owner_proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

// Each test gets a fresh hidden popup owner and an empty temporary directory, both removed in
// TearDown, and the dialog hook is cleared after it so that no hook outlives its test.
class Shell : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // With no display selected, the suite runs headless; the owner class is registered once
        // here because SetUp creates a new owner for every test.
        kavo::ui::SelectDisplay(nullptr);
        WNDCLASSW wc{};
        wc.lpfnWndProc = owner_proc;
        wc.lpszClassName = L"ShellOwner";
        RegisterClassW(&wc);
    }
    void SetUp() override {
        owner = CreateWindowExW(0, L"ShellOwner", L"", WS_POPUP, 0, 0, 300, 200, nullptr, nullptr, nullptr, nullptr);
        char tmpl[] = "/tmp/kavo-shell-XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place, and dir takes a copy of the result before
        // tmpl goes out of scope.
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        kavo::ui::SetDialogHook(nullptr);
        DestroyWindow(owner);
        std::filesystem::remove_all(dir);
    }
    // A click as the user makes it, on a control of a dialog.
    static void press(HWND h, CPaintManagerUI& pm, const wchar_t* name) {
        // ASSERT_NE here returns from press only; the test itself carries on after the failure is
        // recorded.
        CControlUI* c = pm.FindControl(name);
        ASSERT_NE(c, nullptr) << "no control";
        RECT r = c->GetPos();
        // The static clock is shared by every press in the process, so timestamps always rise: the
        // first press goes down at 51000 and up at 51010, the next goes down at 52010.
        static DWORD t = 50000;
        // The click lands at the control's centre: for a rect of {10,20,90,40} that is (50,30).
        kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, (r.left + r.right) / 2, (r.top + r.bottom) / 2, t += 1000);
        kavo::ui::PostMouseInput(h, WM_LBUTTONUP, (r.left + r.right) / 2, (r.top + r.bottom) / 2, t += 10);
    }
    // A request for an existing file into a 520-character buffer.
    OPENFILENAMEW open_request(wchar_t (&file)[520], const wchar_t* filter, const std::wstring& initial_dir) {
        OPENFILENAMEW ofn{};
        ofn.lStructSize = sizeof ofn;
        ofn.hwndOwner = owner;
        ofn.lpstrFilter = filter;
        ofn.lpstrFile = file;
        // This matches the array bound; OFN_FILEMUSTEXIST is what makes a missing name bring up a
        // message box later on.
        ofn.nMaxFile = 520;
        ofn.lpstrInitialDir = initial_dir.c_str();
        ofn.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
        return ofn;
    }
    HWND owner = nullptr;
    std::string dir;
};

TEST_F(Shell, MessageBoxAnswersTheButtonPressedOrItsCancel) {
    bool owner_disabled = false;
    kavo::ui::SetDialogHook([&](HWND h, CPaintManagerUI& pm) {
        owner_disabled = !IsWindowEnabled(owner);
        EXPECT_EQ(pm.FindControl(L"mb_text")->GetText(), CDuiString(L"Delete it?"));
        press(h, pm, L"mb_yes");
    });
    EXPECT_EQ(MessageBoxW(owner, L"Delete it?", L"kavo", MB_YESNO | MB_ICONQUESTION), IDYES);
    EXPECT_TRUE(owner_disabled);
    EXPECT_TRUE(IsWindowEnabled(owner));
    // Closed by the window system: the box's cancel answer.
    struct row {
        UINT type;
        int expected;
    } rows[] = {{MB_YESNO, IDNO}, {MB_OKCANCEL, IDCANCEL_}, {MB_OK, IDOK_}, {MB_YESNOCANCEL, IDCANCEL_}};
    for (auto r : rows) {
        // The hook is replaced on each row, so each box closes itself as soon as it is shown.
        kavo::ui::SetDialogHook([](HWND h, CPaintManagerUI&) { PostMessageW(h, WM_CLOSE, 0, 0); });
        EXPECT_EQ(MessageBoxW(owner, L"x", L"", r.type), r.expected) << r.type;
    }
}

// The box and the file dialog are dark like the players, with their
// caption (or, for a box given none, the owner's) in a title row.
TEST_F(Shell, DialogsAreDarkAndTitled) {
    // The caption "kavo player" is what a box given an empty caption must show in its title row.
    HWND titled =
        CreateWindowExW(0, L"ShellOwner", L"kavo player", WS_VISIBLE, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
    struct row {
        const char* what;
        std::function<void()> open;
        const wchar_t* title;
    };
    // The request lives outside the lambdas so that its ofn is still valid when the file-dialog
    // row calls it.
    kavo_test::open_file_request request(titled, L"Open a film");
    const row rows[] = {
        {"box with a caption", [&] { MessageBoxW(titled, L"Text", L"Notice", MB_OK); }, L"Notice"},
        {"box without", [&] { MessageBoxW(titled, L"Text", L"", MB_OK); }, L"kavo player"},
        {"file dialog", [&] { GetOpenFileNameW(&request.ofn); }, L"Open a film"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        int seen = 0;
        kavo::ui::SetDialogHook([&](HWND h, CPaintManagerUI& pm) {
            ++seen;
            // The dialog is painted before its pixels are read, so the copy holds drawn content.
            pm.PaintAll();
            CControlUI* title = pm.FindControl(L"sd_title");
            ASSERT_NE(title, nullptr);
            EXPECT_EQ(title->GetText().str(), r.title);
            RECT t = title->GetPos();
            EXPECT_GT(t.bottom - t.top, 0);
            int w = 0, hh = 0;
            auto px = kavo::ui::CopyWindowPixels(h, &w, &hh);
            // Below the title, at the body's corner: a dark ground.
            const uint32_t ground = px[static_cast<size_t>(t.bottom + 4) * static_cast<size_t>(w) + 4] & 0xFFFFFFu;
            EXPECT_LT(kavo_test::contrast(ground, 0x000000u), 1.5) << std::hex << ground;
            // Closing the dialog lets r.open() return, so the loop can go on to the next row.
            PostMessageW(h, WM_CLOSE, 0, 0);
        });
        r.open();
        EXPECT_EQ(seen, 1);
    }
    DestroyWindow(titled);
}

// Esc cancels a box and a file dialog, as it does every dialog.
TEST_F(Shell, EscCancelsTheShellDialogs) {
    // SendMessageW delivers Esc synchronously while the hook is still running, before the dialog's
    // own loop runs.
    kavo::ui::SetDialogHook([](HWND h, CPaintManagerUI&) { SendMessageW(h, WM_KEYDOWN, VK_ESCAPE, 0); });
    EXPECT_EQ(MessageBoxW(owner, L"Delete it?", L"kavo", MB_YESNO), IDNO);
    EXPECT_EQ(MessageBoxW(owner, L"Go on?", L"kavo", MB_OKCANCEL), IDCANCEL_);
    kavo_test::open_file_request request(owner);
    EXPECT_FALSE(GetOpenFileNameW(&request.ofn));
}

TEST_F(Shell, OpenFileDialogListsByFilterAndReturnsThePath) {
    // The filter must match B.MP4 regardless of case and leave out notes.txt; the folder is listed
    // first, with its own prefix.
    std::filesystem::create_directory(dir + "/sub");
    std::ofstream(dir + "/a.mp4") << "x";
    std::ofstream(dir + "/B.MP4") << "x";
    std::ofstream(dir + "/notes.txt") << "x";
    std::wstring wdir = FromUtf8(dir);
    std::vector<std::wstring> listed;
    kavo::ui::SetDialogHook([&](HWND h, CPaintManagerUI& pm) {
        auto* list = static_cast<CListUI*>(pm.FindControl(L"fd_list"));
        for (int i = 0; i < list->GetCount(); ++i) listed.push_back(list->GetItemAt(i)->GetText().str());
        pm.FindControl(L"fd_name")->SetText(L"a.mp4");
        press(h, pm, L"fd_ok");
    });
    wchar_t file[520] = L"";
    // The filter is a sequence of NUL-separated name/pattern pairs; the listing shows the first
    // pair in effect.
    OPENFILENAMEW ofn = open_request(file, L"Video\0*.mp4;*.mkv\0All Files(*.*)\0*.*\0", wdir);
    ASSERT_TRUE(GetOpenFileNameW(&ofn));
    EXPECT_EQ(std::wstring(file), wdir + L"/a.mp4");
    // Files follow the folder, indented three spaces, and B.MP4 sorts before a.mp4.
    EXPECT_EQ(listed, (std::vector<std::wstring>{L"▸ sub/", L"   B.MP4", L"   a.mp4"}));

    // A path that does not fit the caller's buffer is refused, not cut.
    wchar_t small[8] = L"";
    // The earlier hook is still set and picks a.mp4 again, but the full path cannot fit in 8
    // characters.
    ofn.lpstrFile = small;
    ofn.nMaxFile = 8;
    EXPECT_FALSE(GetOpenFileNameW(&ofn));
    EXPECT_EQ(small[0], L'\0');

    // A file that must exist and does not: a message box over the dialog
    // (which takes no clicks meanwhile), then the user closes the dialog.
    int boxes = 0;
    kavo::ui::SetDialogHook([&](HWND h, CPaintManagerUI& pm) {
        // This one hook serves both windows; only the message box has an mb_ok control.
        if (pm.FindControl(L"mb_ok") != nullptr) {
            ++boxes;
            // The box is owned by the file dialog, and that dialog stays disabled while the box is
            // up.
            HWND dialog = GetWindow(h, GW_OWNER);
            EXPECT_FALSE(IsWindowEnabled(dialog));
            press(h, pm, L"mb_ok");
            PostMessageW(dialog, WM_CLOSE, 0, 0);
            return;
        }
        pm.FindControl(L"fd_name")->SetText(L"missing.mp4");
        press(h, pm, L"fd_ok");
        press(h, pm, L"fd_cancel");  // dropped: the box is up by then
    });
    ofn.lpstrFile = file;
    ofn.nMaxFile = 520;
    // Restores the 520-character buffer, emptied, so the call depends only on the name typed in.
    file[0] = 0;
    EXPECT_FALSE(GetOpenFileNameW(&ofn));
    EXPECT_EQ(boxes, 1);
}

// Names in any language, and names that are not valid UTF-8, list and open
// under the "C" locale the program may run in: the listed text shows
// replacement characters where the bytes are not text, and the path given
// back names the file the folder holds.
TEST_F(Shell, OpenFileDialogListsAndOpensNamesInAnyLanguageOrBytes) {
    std::setlocale(LC_ALL, "C");
    const std::string folder = dir + "/\xE5\xBD\xB1\xE7\x89\x87";  // "影片"
    std::filesystem::create_directory(folder);
    const auto& names = kavo_test::kFileNames;
    for (const auto& n : names) std::ofstream(folder + "/" + n.bytes) << "x";
    // The wide form of the folder is the dialog's initial directory for every name in the loop.
    const std::wstring wfolder = kavo::platform::from_fs_name(folder);
    for (const auto& n : names) {
        std::vector<std::wstring> listed;
        kavo::ui::SetDialogHook([&](HWND h, CPaintManagerUI& pm) {
            auto* list = static_cast<CListUI*>(pm.FindControl(L"fd_list"));
            int row = -1;
            for (int i = 0; i < list->GetCount(); ++i) {
                listed.push_back(list->GetItemAt(i)->GetText().str());
                // File rows carry a three-space indent, so a name matches only as the file row it
                // should be.
                if (listed.back() == L"   " + n.shown) row = i;
            }
            if (row < 0) {
                PostMessageW(h, WM_CLOSE, 0, 0);  // not listed: no answer
                return;
            }
            list->SelectItem(row);
            press(h, pm, L"fd_ok");
        });
        wchar_t file[520] = L"";
        OPENFILENAMEW ofn = open_request(file, L"All Files(*.*)\0*.*\0", wfolder);
        ASSERT_TRUE(GetOpenFileNameW(&ofn)) << n.what;
        // The folder holds only these files, so every name has to appear once, with nothing extra
        // listed.
        EXPECT_EQ(listed.size(), std::size(names)) << n.what;
        // Turning the returned wide path back into file-system bytes must give the exact bytes the
        // file was created with.
        EXPECT_EQ(kavo::platform::fs_name(file), folder + "/" + n.bytes) << n.what;
        EXPECT_TRUE(std::filesystem::is_regular_file(kavo::platform::fs_name(file))) << n.what;
    }
}

TEST_F(Shell, FolderBrowserReturnsTheChosenFolder) {
    std::filesystem::create_directory(dir + "/films");
    // The browser's list is expected to hold only films, the sole entry of the current directory
    // set here.
    std::filesystem::current_path(dir);
    kavo::ui::SetDialogHook([&](HWND h, CPaintManagerUI& pm) {
        auto* list = static_cast<CListUI*>(pm.FindControl(L"fd_list"));
        ASSERT_EQ(list->GetCount(), 1);
        list->SelectItem(0);
        press(h, pm, L"fd_ok");
    });
    // name receives the chosen folder's display name, while the pidl carries its full path.
    wchar_t name[MAX_PATH] = L"";
    BROWSEINFOW bi{};
    bi.hwndOwner = owner;
    bi.pszDisplayName = name;
    bi.lpszTitle = L"Choose the cache folder";
    bi.ulFlags = BIF_RETURNONLYFSDIRS;
    PIDLIST_ABSOLUTE pidl = SHBrowseForFolderW(&bi);
    ASSERT_NE(pidl, nullptr);
    wchar_t path[MAX_PATH];
    ASSERT_TRUE(SHGetPathFromIDListW(pidl, path));
    EXPECT_EQ(std::wstring(path), FromUtf8(dir) + L"/films");
    EXPECT_EQ(std::wstring(name), L"films");
    // The pidl is freed with CoTaskMemFree once the path has been read from it.
    CoTaskMemFree(pidl);
    kavo::ui::SetDialogHook([&](HWND h, CPaintManagerUI& pm) { press(h, pm, L"fd_cancel"); });
    EXPECT_EQ(SHBrowseForFolderW(&bi), nullptr);
    // The working directory moves out of dir before TearDown removes dir.
    std::filesystem::current_path("/");
}

TEST_F(Shell, TrayIconTurnsMouseInputIntoTheCallbackMessage) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = owner;
    nid.uID = 1;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = 2027;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &nid));
    // An icon is keyed by owner and uID, so adding the same pair twice fails.
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &nid));    // already there
    EXPECT_FALSE(kavo::ui::TrayIconDocked(owner, 1));  // no tray headless
    // The icon still has its own window even though no tray has taken it.
    HWND icon = kavo::ui::TrayIconWindow(owner, 1);
    ASSERT_NE(icon, nullptr);
    kavo::ui::PostMouseInput(icon, WM_RBUTTONDOWN, 5, 5, 90000);
    kavo::ui::PostMouseInput(icon, WM_RBUTTONUP, 5, 5, 90010);
    kavo::ui::PostMouseInput(icon, WM_LBUTTONDOWN, 5, 5, 92000);
    kavo::ui::PostMouseInput(icon, WM_LBUTTONUP, 5, 5, 92010);
    // This left press comes 100 after the previous one, and the test expects it back as
    // WM_LBUTTONDBLCLK (515).
    kavo::ui::PostMouseInput(icon, WM_LBUTTONDOWN, 5, 5, 92100);
    std::vector<LPARAM> got;
    MSG m;
    // Dispatching the input to the icon's window posts the callback messages to the owner, so a
    // later pass is what collects them.
    for (int round = 0; round < 3; ++round) {
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == 2027 && m.hwnd == owner) {
                // wParam carries the icon's uID.
                EXPECT_EQ(m.wParam, 1u);
                got.push_back(m.lParam);
            }
            DispatchMessageW(&m);
        }
    }
    // These values are the mouse messages in order: right down and up, left down and up, then the
    // left double click.
    EXPECT_EQ(got, (std::vector<LPARAM>{516, 517, 513, 514, 515}));
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
    // Deleting the icon destroys its window, and a second delete finds no icon and fails.
    EXPECT_FALSE(IsWindow(icon));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &nid));
}

}  // namespace

namespace {

TEST(ShellExecute, SplitsParametersByTheWindowsRules) {
    struct row {
        const wchar_t* line;
        std::vector<std::wstring> args;
    } rows[] = {
        {L"\"-url:qvtp://a|0123|my clip\"", {L"-url:qvtp://a|0123|my clip"}},
        {L"a  b\tc", {L"a", L"b", L"c"}},
        {L"\"x \\\"y\\\" z\"", {L"x \"y\" z"}},
        {L"C:\\dir\\ \\\\\"q\"", {L"C:\\dir\\", L"\\q"}},
        {L"\"\"", {L""}},
        {L"", {}},
    };
    // ToUtf8 turns the line into text for the failure message.
    for (auto& r : rows) EXPECT_EQ(kavo::ui::SplitCommandLine(r.line), r.args) << DuiLib::ToUtf8(r.line);
}

TEST(ShellExecute, StartsTheProgramBesideWithoutItsSuffix) {
    char tmpl[] = "/tmp/kavo-exec-XXXXXX";
    std::string d = mkdtemp(tmpl);
    std::string prog = d + "/player";
    {
        std::ofstream s(prog);
        // The script writes each argument it receives on its own line into a file named after
        // itself plus .args.
        s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n";
    }
    // owner_all makes the script executable.
    std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
    std::wstring exe = L"\"" + DuiLib::FromUtf8(prog) + L".exe\"";
    // The .exe name does not exist on disk; the program started is the one next to it without the
    // suffix, and 5 is the show command.
    HINSTANCE r = ShellExecuteW(nullptr, L"Open", exe.c_str(), L"\"-url:qvtp://a|0123456789|my clip\"", nullptr, 5);
    EXPECT_GT(reinterpret_cast<intptr_t>(r), 32);
    std::string got;
    // The program starts without being waited for, so the test polls until the first line of its
    // output has been written.
    ASSERT_TRUE(kavo_test::wait_until("the started program to write its arguments", [&] {
        std::ifstream in(prog + ".args");
        std::getline(in, got);
        return !got.empty();
    }));
    EXPECT_EQ(got, "-url:qvtp://a|0123456789|my clip");
    // Starting a path that does not exist returns 2, the file-not-found code.
    EXPECT_EQ(reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, L"Open", L"/no/such/thing.exe", nullptr, nullptr, 5)),
              2);
    std::filesystem::remove_all(d);
}

}  // namespace
