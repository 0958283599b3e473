// The browser control on the web engine, on the test suite's X server: the
// page's own colours are read back from the screen inside the control's
// rectangle (the engine reports a finished load even when nothing shows),
// new windows are reported and refused or opened in place, navigations can
// be refused, and the keyboard reaches the page.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/duilib/UIlib.h"
#include "tests/support/page_server.h"
#include "tests/support/skip.h"
#include "tests/support/wait.h"
// X's headers after ours: they define None.
#include <X11/extensions/XTest.h>
#include "tests/support/x_screen.h"

using namespace DuiLib;

namespace {

// Dispatches each queued message and returns once the queue is empty, so it never blocks; callers
// call it inside polling loops or a fixed number of times after a close.
void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

// Builds its window from the XML passed in: GetSkinFile hands back the layout text itself and the
// skin folder is empty. The object owns itself once created: OnFinalMessage deletes it, so after
// Close and some pumping the pointer must no longer be used, which is why the tests null w_.
class Wnd : public WindowImplBase {
public:
    explicit Wnd(std::wstring layout) : layout_(std::move(layout)) {}
    LPCTSTR GetWindowClassName() const override { return L"WebViewTestWnd"; }
    CDuiString GetSkinFolder() override { return L""; }
    CDuiString GetSkinFile() override { return layout_.c_str(); }
    // The base class's final handling runs first, while the object still exists; after the delete
    // no member may be touched.
    void OnFinalMessage(HWND h) override {
        WindowImplBase::OnFinalMessage(h);
        delete this;
    }
    // Lets the tests look up controls in the parsed layout by name.
    CPaintManagerUI& pm() { return m_PaintManager; }

private:
    std::wstring layout_;
};

// Records every browser callback so the tests can poll for it, and answers the two questions a
// handler can answer: refuse a navigation, refuse a new window.
struct Recorder : CWebBrowserEventHandler {
    void BeforeNavigate2(CWebBrowserUI*, LPCTSTR url, bool& cancel) override {
        std::wstring u(url);
        before.push_back(u);
        // The empty check matters: an empty pattern is found in every string, so without it every
        // navigation would be refused by default.
        if (!refuse.empty() && u.find(refuse) != std::wstring::npos) cancel = true;
    }
    void DocumentComplete(CWebBrowserUI*, LPCTSTR url) override { complete.push_back(url); }
    void NewWindow3(CWebBrowserUI*, bool& cancel, DWORD, LPCTSTR, LPCTSTR url) override {
        windows.push_back(url);
        // Every new-window request is recorded, and refused or allowed as the current row asks.
        cancel = cancel_windows;
    }
    void TitleChange(CWebBrowserUI*, LPCTSTR title) override { this->title = title; }
    int count_complete(const std::wstring& tail) const {
        int n = 0;
        for (auto& c : complete)
            if (c.size() >= tail.size() && c.compare(c.size() - tail.size(), tail.size(), tail) == 0) ++n;
        return n;
    }
    std::vector<std::wstring> before, complete, windows;
    std::wstring refuse, title;
    bool cancel_windows = false;
};

// In the 0xRRGGBB form the screen reader returns; the layout's "#FF0000FF" is alpha then blue, so
// the window's background reads back as kBlue.
constexpr uint32_t kBlue = 0x0000FF, kGreen = 0x00FF00, kRed = 0xFF0000;

class WebView : public ::testing::Test {
protected:
    // A second X connection reads the screen and checks input focus independently of the UI
    // layer's own connection. The scratch folder is named by process id and test name, so parallel
    // runs or tests never share page files.
    void SetUp() override {
        const char* name = std::getenv("KAVO_TEST_DISPLAY");
        if (name == nullptr || *name == 0) KAVO_SKIP_OR_FAIL("KAVO_TEST_DISPLAY not set");
        ASSERT_TRUE(kavo::ui::SelectDisplay(name));
        std::string err;
        ASSERT_TRUE(UseWebViewBrowserBackend(&err)) << err;
        other_ = XOpenDisplay(name);
        ASSERT_NE(other_, nullptr);
        focus_ = std::make_unique<kavo_test::focus_keeper>(other_);
        dir_ =
            std::filesystem::temp_directory_path() / ("kavo_webview_test_" + std::to_string(getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    // Twenty pumps let the close run through to OnFinalMessage, which deletes the window object.
    // The focus keeper, made with the second connection, is released before that connection
    // closes. remove_all takes an error_code so a failed cleanup does not throw.
    void TearDown() override {
        if (w_ != nullptr) {
            w_->Close();
            for (int i = 0; i < 20; ++i) pump();
        }
        focus_.reset();
        if (other_ != nullptr) XCloseDisplay(other_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Writes the page and returns its file URL. The wide string is made byte by byte, so it only
    // matches the path when the folder name is ASCII.
    std::wstring page(const std::string& name, const std::string& html) {
        std::ofstream(dir_ / name) << html;
        std::string u = "file://" + (dir_ / name).string();
        return std::wstring(u.begin(), u.end());
    }
    // A zero margin makes the background fill the whole control, so any pixel inside it shows the
    // page's colour.
    static std::string coloured(const char* colour, const std::string& body = "") {
        return std::string("<html><head><meta charset='utf-8'></head><body style='margin:0;background:") + colour +
               "'>" + body + "</body></html>";
    }
    // A window 400x300, blue, with the browser control inset 50,40.
    CWebBrowserUI* open(Recorder* rec) {
        // With the inset 50,40,50,40 the control takes (50,40)-(350,260) of the 400x300 client
        // area.
        w_ = new Wnd(
            LR"(<?xml version="1.0" encoding="utf-8"?><Window size="400,300">
            <VerticalLayout bkcolor="#FF0000FF" inset="50,40,50,40"><WebBrowser name="web" /></VerticalLayout></Window>)");
        if (w_->Create(nullptr, L"webview test", WS_POPUP, 0, 20, 20, 400, 300) == nullptr) return nullptr;
        w_->ShowWindow(true, false);
        pump();
        // The handler is attached after the window is shown; a null result means the layout had no
        // control named "web".
        auto* web = static_cast<CWebBrowserUI*>(w_->pm().FindControl(L"web"));
        if (web != nullptr) web->SetWebBrowserEventHandler(rec);
        return web;
    }
    // The screen's colour (0xRRGGBB) at client point x,y of the test window.
    uint32_t pixel(int x, int y) { return kavo_test::screen_rgb(other_, HandleToId(w_->GetHWND()), x, y); }
    // Polls until the pixel has the colour, pumping first so the control can lay out and paint.
    bool shows(const char* what, int x, int y, uint32_t colour) {
        return kavo_test::wait_until(what, [&] {
            pump();
            return pixel(x, y) == colour;
        });
    }
    bool wait(const char* what, const std::function<bool()>& cond) {
        return kavo_test::wait_until(what, [&] {
            pump();
            return cond();
        });
    }
    // Pumps for a fixed time, for checks that something does not happen, where no condition could
    // be waited for.
    void settle_ms(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Taken before and after an action to show it mapped no extra top-level window.
    size_t mapped_toplevels() { return kavo_test::mapped_toplevels(other_); }

    Wnd* w_ = nullptr;
    Display* other_ = nullptr;
    std::unique_ptr<kavo_test::focus_keeper> focus_;
    std::filesystem::path dir_;
};

TEST_F(WebView, PageShowsInTheRectangleAndFollowsIt) {
    Recorder rec;
    CWebBrowserUI* web = open(&rec);
    ASSERT_NE(web, nullptr);
    web->Navigate2(page("green.html", coloured("#00FF00")).c_str());
    ASSERT_TRUE(wait("the page to finish", [&] { return rec.count_complete(L"green.html") == 1; }));
    // Inside the rectangle (50,40)-(350,260) the page, around it the window.
    ASSERT_TRUE(shows("the page's colour in the rectangle", 200, 150, kGreen));
    // Points two or three pixels inside each corner of (50,40)-(350,260), and just outside its
    // left and bottom edges.
    EXPECT_EQ(pixel(52, 42), kGreen);
    EXPECT_EQ(pixel(347, 257), kGreen);
    EXPECT_EQ(pixel(47, 150), kBlue);
    EXPECT_EQ(pixel(200, 263), kBlue);

    // The window grows: the page fills the control's new rectangle.
    w_->ResizeClient(500, 380);
    // At 500x380 the same inset gives (50,40)-(450,340): 445,335 lies inside, 455,345 just
    // outside.
    ASSERT_TRUE(shows("the page at the grown rectangle's far corner", 445, 335, kGreen));
    EXPECT_EQ(pixel(455, 345), kBlue);

    // A reload counts as a second finished load of the same URL.
    web->Refresh();
    ASSERT_TRUE(wait("the refreshed page to finish", [&] { return rec.count_complete(L"green.html") == 2; }));

    // Hidden, the control must leave the window's own blue behind it.
    web->SetVisible(false);
    ASSERT_TRUE(shows("the window where the hidden page was", 200, 150, kBlue));
    web->SetVisible(true);
    ASSERT_TRUE(shows("the page back", 200, 150, kGreen));
}

TEST_F(WebView, NewWindowsAreReportedAndRefusedOrOpenedInPlace) {
    // A link with target _blank and a script's window.open, each once allowed and once refused.
    struct row {
        const char* how;  // page script that asks for a new window at once
        bool cancel;
    } rows[] = {
        {"document.getElementById('l').click()", false},
        {"document.getElementById('l').click()", true},
        {"window.open('red.html')", false},
        {"window.open('red.html')", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.how) + (r.cancel ? " refused" : " opened"));
        Recorder rec;
        rec.cancel_windows = r.cancel;
        CWebBrowserUI* web = open(&rec);
        ASSERT_NE(web, nullptr);
        size_t toplevels = mapped_toplevels();
        // Over http: only web pages open in place.
        kavo_test::page_server server(
            {{"/red.html", coloured("#FF0000")},
             {"/opener.html", coloured("#00FF00", std::string("<a id=l target=_blank href='red.html'>x</a>") +
                                                      "<script>" + r.how + "</script>")}});
        // Served over http, since only web pages are opened in place.
        ASSERT_TRUE(server.ok());
        const std::wstring red = server.url("/red.html");
        web->Navigate2(server.url("/opener.html").c_str());
        ASSERT_TRUE(wait("the new-window request", [&] { return !rec.windows.empty(); }));
        // The page asks for the relative "red.html"; the report carries it resolved against the
        // server.
        EXPECT_EQ(rec.windows[0], red);
        // Refused, the opener stays; allowed, the new page replaces it in the same control.
        if (r.cancel) {
            ASSERT_TRUE(shows("the opener still shown", 200, 150, kGreen));
        } else {
            ASSERT_TRUE(shows("the new page in place", 200, 150, kRed));
            // The engine may paint a page before it reports the load done.
            ASSERT_TRUE(wait("the new page to finish", [&] { return rec.count_complete(L"red.html") >= 1; }));
            EXPECT_EQ(rec.count_complete(L"red.html"), 1);
            EXPECT_EQ(web->GetLocationURL(), CDuiString(red.c_str()));
        }
        EXPECT_EQ(mapped_toplevels(), toplevels) << "another window appeared";
        // Closing inside the loop gives each row a fresh window; w_ is nulled because the window
        // object deletes itself and TearDown must not close it again.
        w_->Close();
        for (int i = 0; i < 20; ++i) pump();
        w_ = nullptr;
    }
}

TEST_F(WebView, NavigationsCanBeRefused) {
    Recorder rec;
    // The match is case-sensitive, so the scratch folder's "...NavigationsCanBeRefused" does not
    // match and only refused.html is refused.
    rec.refuse = L"refused";
    CWebBrowserUI* web = open(&rec);
    ASSERT_NE(web, nullptr);
    std::wstring refused = page("refused.html", coloured("#FF0000"));
    // The page tries to go on by itself; the handler says no.
    web->Navigate2(page("start.html", coloured("#00FF00", "<script>location.href='refused.html'</script>")).c_str());
    // The script's relative target resolves to the same file URL page() returned.
    ASSERT_TRUE(wait("the refused navigation asked about",
                     [&] { return std::find(rec.before.begin(), rec.before.end(), refused) != rec.before.end(); }));
    ASSERT_TRUE(shows("the first page kept", 200, 150, kGreen));
    // The control's own navigations are asked about too.
    web->Navigate2(refused.c_str());
    std::wstring last = page("last.html", coloured("#0000FF"));
    web->Navigate2(last.c_str());
    ASSERT_TRUE(wait("the allowed page", [&] { return rec.count_complete(L"last.html") == 1; }));
    EXPECT_EQ(rec.count_complete(L"refused.html"), 0);
    EXPECT_EQ(rec.count_complete(L"start.html"), 1);
}

TEST_F(WebView, KeyboardReachesThePage) {
    Recorder rec;
    CWebBrowserUI* web = open(&rec);
    ASSERT_NE(web, nullptr);
    web->Navigate2(page("keys.html", coloured("#00FF00",
                                              "<script>document.onkeydown = e => document.title = "
                                              "'key:' + e.key</script>"))
                       .c_str());
    ASSERT_TRUE(shows("the page", 200, 150, kGreen));
    // Asks for the foreground; the X focus is then checked over the second connection before the
    // control takes the focus.
    SetForegroundWindow(w_->GetHWND());
    // The window's own request for the keyboard comes first (another connection).
    ASSERT_TRUE(wait("the keyboard at the window", [&] {
        Window f;
        int revert;
        XGetInputFocus(other_, &f, &revert);
        return f == HandleToId(w_->GetHWND());
    }));
    web->SetFocus();
    pump();
    KeyCode k = XKeysymToKeycode(other_, XK_k);
    // The key is pressed on every poll, since the page may not yet listen; repeats are harmless
    // because the title stays "key:k".
    ASSERT_TRUE(wait("the key in the page", [&] {
        XTestFakeKeyEvent(other_, k, True, CurrentTime);
        XTestFakeKeyEvent(other_, k, False, CurrentTime);
        XSync(other_, False);
        return rec.title == L"key:k";
    }));
}

// Page script reaches the program only in a control given a bridge, with
// answers in the same call (a synchronous request).
TEST_F(WebView, PageBridgeOnlyWhereGiven) {
    // Call answers inside the page's request; Message and HostMessage collect what the two posting
    // scripts send.
    struct bridge : IPageBridge {
        std::string Call(const std::string& request) override {
            calls.push_back(request);
            return "answer:" + request;
        }
        void Message(const std::string& text) override { messages.push_back(text); }
        void HostMessage(const std::string& text) override { host_messages.push_back(text); }
        std::vector<std::string> calls, messages, host_messages;
    };
    // A synchronous XMLHttpRequest to the bridge scheme carries the request, encoded once by
    // encodeURIComponent; a failed request returns "failed". The literal "%20" in it checks the
    // request is decoded exactly once.
    const std::string page_script =
        "<script>function call(r) { try { const x = new XMLHttpRequest();"
        " x.open('GET', 'kavo-bridge://call/' + encodeURIComponent(r), false); x.send();"
        " return x.responseText; } catch (e) { return 'failed'; } }"
        " document.title = 'got ' + call('a%20b \u00e9/+?');"
        // The program's own handler is not the page's to post to.
        " try { window.webkit.messageHandlers.kavohost.postMessage('forged'); } catch (e) {}</script>";
    for (bool given : {true, false}) {
        SCOPED_TRACE(given ? "with a bridge" : "without");
        Recorder rec;
        bridge b;
        CWebBrowserUI* web = open(&rec);
        ASSERT_NE(web, nullptr);
        if (given) {
            // The first script posts to the page's own handler, the second to the program's; the
            // page's forged post to the latter must not appear among host_messages.
            ASSERT_TRUE(web->GetBackend()->SetPageBridge(
                &b, "window.webkit.messageHandlers.kavo.postMessage('ready ' + document.title)",
                "window.webkit.messageHandlers.kavohost.postMessage('host ' + document.title)"));
        }
        web->Navigate2(page("bridge.html", coloured("#00FF00", page_script)).c_str());
        ASSERT_TRUE(wait("the page's call answered", [&] { return rec.title.rfind(L"got ", 0) == 0; }));
        if (given) {
            EXPECT_EQ(rec.title, L"got answer:a%20b \u00e9/+?");
            // The é arrives as its UTF-8 bytes C3 A9, the "%20" unchanged.
            EXPECT_EQ(b.calls, (std::vector<std::string>{"a%20b \xC3\xA9/+?"}));
            ASSERT_TRUE(wait("the page's message", [&] { return !b.messages.empty(); }));
            EXPECT_EQ(b.messages[0], "ready got answer:a%20b \xC3\xA9/+?");
            ASSERT_TRUE(wait("the program's message", [&] { return !b.host_messages.empty(); }));
            EXPECT_EQ(b.host_messages, (std::vector<std::string>{"host got answer:a%20b \xC3\xA9/+?"}));
        } else {
            // Without a bridge the request fails; after 300 ms nothing has reached any of the
            // three lists.
            EXPECT_EQ(rec.title, L"got failed");
            settle_ms(300);
            EXPECT_TRUE(b.calls.empty());
            EXPECT_TRUE(b.messages.empty());
            EXPECT_TRUE(b.host_messages.empty());
        }
        w_->Close();
        for (int i = 0; i < 20; ++i) pump();
        w_ = nullptr;
    }
}

}  // namespace
