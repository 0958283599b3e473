// The open-file dialog on an X server with a window manager of the test's
// own, driven through XTest as a user drives it: the keys work as soon as
// it is up (typing names the file, Down walks the list), a path typed into
// the folder field is followed, and a name too long for the list ends in
// an ellipsis.
#include <gtest/gtest.h>
// X's headers after gtest's: they define None.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/ui/duilib/UIlib.h"
#include "platform/ui/shell/shell.h"
#include "tests/support/open_file_request.h"
#include "tests/support/sandbox.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
#include "tests/support/wm_session.h"

using namespace DuiLib;

namespace {

// A user at the keyboard and the pointer, on a connection of its own.
class user {
public:
    explicit user(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~user() {
        if (d_ != nullptr) XCloseDisplay(d_);
    }
    bool ready() const { return d_ != nullptr; }
    // Waits until the window manager gave `window` the keyboard (false:
    // `gone` came true first).
    bool focused(HWND window, const std::atomic<bool>& gone) {
        bool has = false;
        EXPECT_TRUE(kavo_test::wait_until("the dialog to have the keyboard", [&] {
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(d_, &focus, &revert);
            has = focus == static_cast<Window>(HandleToId(window));
            return has || gone;
        }));
        return has;
    }
    void key(KeySym sym, bool shift = false, bool ctrl = false) {
        const KeyCode code = XKeysymToKeycode(d_, sym);
        const KeyCode shift_code = XKeysymToKeycode(d_, XK_Shift_L), ctrl_code = XKeysymToKeycode(d_, XK_Control_L);
        if (shift) XTestFakeKeyEvent(d_, shift_code, True, 0);
        if (ctrl) XTestFakeKeyEvent(d_, ctrl_code, True, 0);
        XTestFakeKeyEvent(d_, code, True, 0);
        XTestFakeKeyEvent(d_, code, False, 0);
        if (ctrl) XTestFakeKeyEvent(d_, ctrl_code, False, 0);
        if (shift) XTestFakeKeyEvent(d_, shift_code, False, 0);
        XSync(d_, False);
    }
    // Printable ASCII, with Shift where the key's first level is another character.
    void type(const std::string& text) {
        for (char c : text) {
            const KeySym sym = static_cast<KeySym>(static_cast<unsigned char>(c));
            const KeyCode code = XKeysymToKeycode(d_, sym);
            KeySym plain = NoSymbol;
            int per = 0;
            if (KeySym* map = XGetKeyboardMapping(d_, code, 1, &per)) {
                plain = map[0];
                XFree(map);
            }
            key(sym, plain != sym);
        }
    }
    // A click at a point of the window's client area, where the X server
    // has the window now (the window manager may have moved it since it
    // was made).
    void click(HWND window, POINT client) {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(d_, static_cast<Window>(HandleToId(window)), DefaultRootWindow(d_), client.x, client.y,
                              &x, &y, &child);
        click(POINT{x, y});
    }
    void click(POINT screen) {
        XTestFakeMotionEvent(d_, -1, screen.x, screen.y, 0);
        XTestFakeButtonEvent(d_, 1, True, 0);
        XTestFakeButtonEvent(d_, 1, False, 0);
        XSync(d_, False);
    }

private:
    Display* d_;
};

class FileDialogOnX : public ::testing::Test {
protected:
    void SetUp() override {
        const kavo_test::wm_session& session = kavo_test::wm_session::get();
        if (!session.ready()) KAVO_SKIP_OR_FAIL("no X server with openbox for this test");
        display_ = session.display;
        ASSERT_TRUE(kavo::ui::SelectDisplay(display_.c_str()));
        std::filesystem::create_directories(box_.path() / "sub");
        for (const char* name : {"a.mp4", "b.mp4", "sub/c.mp4", kLongName}) std::ofstream(box_.path() / name) << "x";
    }
    void TearDown() override { kavo::ui::SetDialogHook(nullptr); }

    static constexpr const char* kLongName =
        "z film with a name much longer than the list of the dialog is wide, as downloads often have.mp4";

    // Opens the dialog in the sandbox; once it is up, `at_dialog` runs on
    // the test's thread and `as_user` on a thread of its own once the
    // dialog has the keyboard. The path chosen, or empty.
    std::string Choose(const std::function<void(HWND, CPaintManagerUI&)>& at_dialog,
                       const std::function<void(user&)>& as_user) {
        std::thread hand;
        std::atomic<bool> closed{false};
        kavo::ui::SetDialogHook([&](HWND h, CPaintManagerUI& pm) {
            if (CControlUI* text = pm.FindControl(L"mb_text")) {
                // A message box over the dialog: it is said what it says.
                ADD_FAILURE() << "a message box: " << ToUtf8(text->GetText().str());
                PostMessageW(h, WM_CLOSE, 0, 0);
                return;
            }
            at_dialog(h, pm);
            hand = std::thread([&, h] {
                user u(display_);
                if (u.ready() && u.focused(h, closed)) as_user(u);
                // A dialog the input did not close is closed here, bounded.
                if (!kavo_test::wait_until("the dialog to close", [&] { return closed.load(); }))
                    PostMessageW(h, WM_CLOSE, 0, 0);
            });
        });
        kavo_test::open_file_request request(nullptr);
        request.ofn.lpstrInitialDir = dir_.c_str();
        request.ofn.Flags = OFN_FILEMUSTEXIST;
        const BOOL chosen = GetOpenFileNameW(&request.ofn);
        closed = true;
        if (hand.joinable()) hand.join();
        return chosen ? ToUtf8(request.ofn.lpstrFile) : std::string();
    }

    kavo_test::sandbox box_{"file-dialog"};
    std::wstring dir_ = FromUtf8(box_.str());
    std::string display_;
};

// Typing goes to the name, Down walks the list (a folder first, then the
// files; a name much too long for the list sorts last), Enter opens what
// is named.
TEST_F(FileDialogOnX, TheKeysWorkAsSoonAsItIsUp) {
    struct key_case {
        const char* what;
        std::function<void(user&)> keys;
        std::string chosen;
    } cases[] = {
        {"typing a name", [](user& u) { u.type("b.mp4"), u.key(XK_Return); }, "b.mp4"},
        {"Down twice", [](user& u) { u.key(XK_Down), u.key(XK_Down), u.key(XK_Return); }, "a.mp4"},
        {"Down on a folder", [](user& u) { u.key(XK_Down), u.key(XK_Return), u.type("c.mp4"), u.key(XK_Return); },
         "sub/c.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring focus;
        const std::string chosen = Choose(
            [&](HWND, CPaintManagerUI& pm) {
                if (CControlUI* f = pm.GetFocus()) focus = f->GetName().str();
            },
            c.keys);
        EXPECT_EQ(focus, L"fd_name");
        EXPECT_EQ(chosen, box_.str() + "/" + c.chosen);
    }
}

// The folder field takes a folder typed into it, or a file's whole path.
TEST_F(FileDialogOnX, APathTypedIntoTheFolderFieldIsFollowed) {
    struct path_case {
        const char* what;
        std::string typed, then;
        std::string chosen;
    } cases[] = {
        {"a folder, then a name", box_.str() + "/sub", "c.mp4", "sub/c.mp4"},
        {"a file", box_.str() + "/b.mp4", "", "b.mp4"},
    };
    // Told on the dialog's thread when the folder field takes the focus.
    struct focus_watch : INotifyUI {
        CControlUI* field = nullptr;
        std::atomic<bool> focused{false};
        void Notify(TNotifyUI& msg) override {
            if (msg.pSender == field && msg.sType == DUI_MSGTYPE_SETFOCUS) focused = true;
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        POINT field{};
        HWND dialog = nullptr;
        focus_watch watch;  // outlives the dialog that tells it
        const std::string chosen = Choose(
            [&](HWND h, CPaintManagerUI& pm) {
                dialog = h;
                CControlUI* dir_field = pm.FindControl(L"fd_dir");
                watch.field = dir_field;
                pm.AddNotifier(&watch);
                const RECT r = dir_field->GetPos();
                field = {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
            },
            [&](user& u) {
                u.click(dialog, field);
                // Typing waits for the click to have moved the focus, as a
                // user sees the caret first (a look only, from this thread).
                EXPECT_TRUE(kavo_test::wait_until("the folder field focused", [&] { return watch.focused.load(); }));
                u.key(XK_a, false, true);  // all of it, replaced by what is typed
                u.type(c.typed);
                u.key(XK_Return);
                if (!c.then.empty()) {
                    u.type(c.then);
                    u.key(XK_Return);
                }
            });
        EXPECT_EQ(chosen, box_.str() + "/" + c.chosen);
    }
}

// The long name's row as it is drawn: cut at the list's edge, it ends in
// an ellipsis, three dots low on the line, not in a letter cut through.
TEST_F(FileDialogOnX, ALongNameEndsInAnEllipsis) {
    int listed = 0, ink_top = -1, ink_bottom = -1, ink_right = -1;
    RECT row_at{};
    Choose(
        [&](HWND h, CPaintManagerUI& pm) {
            auto* list = static_cast<CListUI*>(pm.FindControl(L"fd_list"));
            ASSERT_NE(list, nullptr);
            pm.PaintAll();  // the rows listed at the start laid out and drawn
            for (int i = 0; i < list->GetCount(); ++i) {
                CControlUI* row = list->GetItemAt(i);
                if (row->GetText().str().find(L"downloads") == std::wstring::npos) continue;
                ++listed;
                row_at = row->GetPos();
                const RECT& r = row_at;
                int w = 0, hh = 0;
                const auto px = kavo::ui::CopyWindowPixels(h, &w, &hh);
                ASSERT_GE(w, r.right);
                ASSERT_GE(hh, r.bottom);
                // Light text on the dark list: its rightmost ink, then the
                // height of the ink in the last 10 columns before it.
                auto ink = [&](int x, int y) {
                    return ((px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] >> 8) &
                            0xFF) > 0x80;
                };
                for (int x = r.left; x < r.right; ++x)
                    for (int y = r.top; y < r.bottom; ++y)
                        if (ink(x, y)) ink_right = x;
                for (int x = std::max<int>(r.left, ink_right - 10); x <= ink_right; ++x)
                    for (int y = r.top; y < r.bottom; ++y)
                        if (ink(x, y)) {
                            if (ink_top < 0 || y < ink_top) ink_top = y;
                            ink_bottom = std::max(ink_bottom, y);
                        }
            }
            PostMessageW(h, WM_CLOSE, 0, 0);
        },
        [](user&) {});
    ASSERT_EQ(listed, 1);
    ASSERT_GE(ink_right, 0) << "nothing drawn";
    EXPECT_LT(ink_right, row_at.right);
    EXPECT_LE(ink_bottom - ink_top, 3) << "the row ends in a letter, not in dots";
}

}  // namespace
