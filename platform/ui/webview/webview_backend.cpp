// The browser control's engine on WebKitGTK, built as its own module
// (libkavo_webview.so) that the UI library loads only when asked.
//
// One GTK thread for the whole process hosts every view: GTK cannot be
// started twice in a process. Each view is a GtkPlug embedded by XEmbed in a
// child window of ours that follows the control's rectangle. The control's
// thread reaches the GTK thread with g_main_context_invoke; the GTK thread
// reports back by posting to that child window, so every event reaches the
// control on its own thread. Navigation decisions are held by WebKit until
// the control's handler has answered, so no thread ever waits on the other
// except at shutdown, with a deadline.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/codepage/codepage.h"
#include "platform/ui/duilib/UIActiveX.h"
#include "platform/ui/window.h"
// X's and GTK's headers after ours: they define None, Status and Bool.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

namespace {

using kavo::platform::utf8_decode;
using kavo::platform::utf8_encode;

// --- the GTK thread ----------------------------------------------------------------------------

constexpr char kBridgeScheme[] = "kavo-bridge";
constexpr char kViewKey[] = "kavo-view";
// The program's own script world and its message handler, out of page script's reach.
constexpr char kHostWorld[] = "kavo-host";
constexpr char kHostHandler[] = "kavohost";
// What a page may have waiting for the control at once, and the longest
// message it may post: a page posting in a loop must not grow the program.
constexpr size_t kMaxQueuedEvents = 1024;
constexpr size_t kMaxMessageBytes = 64 * 1024;
void on_bridge_request(WebKitURISchemeRequest* request, gpointer);

// GTK's X error handler ends the process on any error it was not told to
// expect. The views sit in windows another connection owns and destroys when
// it likes, so an error about a window that is gone is normal here; every
// other error still goes to GTK.
XErrorHandler g_gtk_error_handler = nullptr;
int x_error_handler(Display* d, XErrorEvent* e) {
    if (e->error_code == BadWindow || g_gtk_error_handler == nullptr) return 0;
    return g_gtk_error_handler(d, e);
}

class web_thread {
public:
    // Started on first use; false if GTK cannot open the display.
    static web_thread* get() {
        static web_thread* t = [] {
            auto* w = new web_thread();  // lives until exit (see stop_at_exit)
            if (!w->start()) {
                delete w;
                return static_cast<web_thread*>(nullptr);
            }
            std::atexit(stop_at_exit);
            return w;
        }();
        return t;
    }

    // Queues f for the GTK thread. Never runs it here: g_main_context_invoke
    // would, on any thread, while the GTK thread is not in its loop.
    void invoke(std::function<void()> f) {
        auto* heap = new std::function<void()>(std::move(f));
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            source,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
        g_source_attach(source, context_);
        g_source_unref(source);
    }

    // Runs f on the GTK thread and waits for it, at most `deadline`.
    bool invoke_wait(std::function<void()> f, std::chrono::milliseconds deadline) {
        if (on_thread()) {
            f();
            return true;
        }
        struct done_flag {
            std::mutex mu;
            std::condition_variable cv;
            bool done = false;
        };
        auto flag = std::make_shared<done_flag>();
        invoke([f = std::move(f), flag] {
            f();
            std::lock_guard<std::mutex> lk(flag->mu);
            flag->done = true;
            flag->cv.notify_all();
        });
        std::unique_lock<std::mutex> lk(flag->mu);
        return flag->cv.wait_for(lk, deadline, [&] { return flag->done; });
    }

    bool on_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
    WebKitWebContext* web_context() const { return web_context_; }
    Display* xdisplay() const { return xdisplay_; }

private:
    bool start() {
        std::string name = DisplayString(static_cast<Display*>(kavo::ui::XDisplay()));
        // The engine's page processes find the display in their environment only.
        // Set once, before the engine's first thread exists.
        const char* current = std::getenv("DISPLAY");
        if (current == nullptr || name != current) setenv("DISPLAY", name.c_str(), 1);
        std::mutex mu;
        std::condition_variable cv;
        int state = 0;  // 1 running, -1 failed
        thread_ = std::thread([&, name] {
            gdk_set_allowed_backends("x11");
            std::string arg0 = "kavo", arg1 = "--display", arg2 = name;
            char* args[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
            char** argv = args;
            int argc = 3;
            bool ok = gtk_init_check(&argc, &argv) != FALSE;
            if (ok) {
                g_gtk_error_handler = XSetErrorHandler(x_error_handler);
                context_ = g_main_context_default();
                loop_ = g_main_loop_new(context_, FALSE);
                // An own context, released on this thread before it ends: the default one
                // released by exit() on another thread aborts.
                web_context_ = webkit_web_context_new();
                webkit_web_context_register_uri_scheme(web_context_, kBridgeScheme, on_bridge_request, nullptr,
                                                       nullptr);
                webkit_security_manager_register_uri_scheme_as_cors_enabled(
                    webkit_web_context_get_security_manager(web_context_), kBridgeScheme);
                xdisplay_ = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
            }
            {
                std::lock_guard<std::mutex> lk(mu);
                state = ok ? 1 : -1;
                cv.notify_all();
            }
            if (!ok) return;
            g_main_loop_run(loop_);
            g_object_unref(web_context_);
            web_context_ = nullptr;
            g_main_loop_unref(loop_);
        });
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return state != 0; });
        if (state < 0) {
            thread_.join();
            return false;
        }
        return true;
    }

    static void stop_at_exit();

    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    Display* xdisplay_ = nullptr;
};

// Views still open at exit, destroyed on the GTK thread before its context goes.
std::vector<GtkWidget*>& live_plugs() {
    static std::vector<GtkWidget*> v;
    return v;
}

void web_thread::stop_at_exit() {
    web_thread* t = get();
    if (t == nullptr) return;
    bool stopped = t->invoke_wait(
        [t] {
            auto plugs = live_plugs();
            for (GtkWidget* p : plugs) gtk_widget_destroy(p);
            live_plugs().clear();
            g_main_loop_quit(t->loop_);
        },
        std::chrono::seconds(5));
    if (stopped)
        t->thread_.join();
    else
        t->thread_.detach();  // a stuck engine must not hold the process up at exit
}

// --- events from the GTK thread to the control's thread -------------------------------------------

constexpr UINT kDrainMessage = WM_USER + 0x5E1;
constexpr DWORD kNoScrollBars = 0x8;

// A navigation WebKit waits on: answered once, on the GTK thread; refused if
// dropped unanswered (the control went away first).
class held_decision {
public:
    explicit held_decision(WebKitPolicyDecision* d) : d_(d) { g_object_ref(d_); }
    held_decision(const held_decision&) = delete;
    held_decision& operator=(const held_decision&) = delete;
    ~held_decision() { answer(false); }
    void answer(bool use) {
        if (d_ == nullptr) return;
        WebKitPolicyDecision* d = d_;
        d_ = nullptr;
        web_thread::get()->invoke([d, use] {
            if (use)
                webkit_policy_decision_use(d);
            else
                webkit_policy_decision_ignore(d);
            g_object_unref(d);
        });
    }

private:
    WebKitPolicyDecision* d_;
};

// A page's synchronous request to the bridge: the page waits until it is
// answered, once, on the GTK thread; dropped unanswered, it fails.
class held_request {
public:
    explicit held_request(WebKitURISchemeRequest* r) : r_(r) { g_object_ref(r_); }
    held_request(const held_request&) = delete;
    held_request& operator=(const held_request&) = delete;
    ~held_request() { fail(); }
    void answer(std::string text) {
        if (r_ == nullptr) return;
        WebKitURISchemeRequest* r = r_;
        r_ = nullptr;
        web_thread::get()->invoke([r, text = std::move(text)] {
            gsize n = text.size();
            GInputStream* in =
                g_memory_input_stream_new_from_data(g_memdup2(text.data(), n), static_cast<gssize>(n), g_free);
            WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(n));
            webkit_uri_scheme_response_set_content_type(resp, "text/plain; charset=utf-8");
            // The pages calling are of other origins (file:, http:).
            SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_append(h, "Access-Control-Allow-Origin", "*");
            webkit_uri_scheme_response_set_http_headers(resp, h);
            webkit_uri_scheme_request_finish_with_response(r, resp);
            g_object_unref(resp);
            g_object_unref(in);
            g_object_unref(r);
        });
    }
    void fail() {
        if (r_ == nullptr) return;
        WebKitURISchemeRequest* r = r_;
        r_ = nullptr;
        web_thread::get()->invoke([r] {
            GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "no bridge here");
            webkit_uri_scheme_request_finish_error(r, e);
            g_error_free(e);
            g_object_unref(r);
        });
    }

private:
    WebKitURISchemeRequest* r_;
};

struct web_event {
    enum kind_t {
        before_navigate,
        navigate_complete,
        document_complete,
        navigate_error,
        new_window,
        title,
        bridge_call,
        bridge_message,
        bridge_host_message
    } kind;
    std::string url;  // or the title, the request, the message
    int status = 0;
    std::unique_ptr<held_decision> decision;
    std::unique_ptr<held_request> request;
};

// What both threads share about one view.
struct shared_view {
    std::mutex mu;
    HWND host = nullptr;  // null once the control's side is gone
    std::deque<web_event> events;

    // Past the bound an event is dropped: a navigation it held is refused, a
    // call fails. A page asking for windows in a loop keeps only its last ask.
    void post(web_event e) {
        std::lock_guard<std::mutex> lk(mu);
        if (host == nullptr) return;
        if (e.kind == web_event::new_window && !events.empty() && events.back().kind == web_event::new_window) {
            events.back().url = std::move(e.url);
            return;
        }
        if (events.size() >= kMaxQueuedEvents) return;
        bool wake = events.empty();
        events.push_back(std::move(e));
        if (wake) PostMessageW(host, kDrainMessage, 0, 0);
    }
};

// The GTK thread's part of a view. Touched only there.
struct gtk_view {
    std::shared_ptr<shared_view> shared;
    GtkWidget* plug = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    int width = 1, height = 1;
    bool visible = false;
    bool bridged = false;      // page script may reach the program
    bool keys = true;          // the page takes keys
    DWORD background = 0;      // 0xAARRGGBB; 0: the engine's own
    std::string committed;     // the document being loaded, once it has one
    bool interrupted = false;  // its load was cut short by another
};

std::string uri_of(WebKitWebView* v) {
    const char* u = webkit_web_view_get_uri(v);
    return u != nullptr ? u : "";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer p) {
    auto* g = static_cast<gtk_view*>(p);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    web_event e;
    e.url = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No other browser windows exist: the control decides what becomes of the page.
        webkit_policy_decision_ignore(d);
        e.kind = web_event::new_window;
        g->shared->post(std::move(e));
        return TRUE;
    }
    // Only the top document's navigations are the control's to refuse.
    if (webkit_navigation_action_get_frame_name(action) != nullptr) return FALSE;
    e.kind = web_event::before_navigate;
    e.decision = std::make_unique<held_decision>(d);
    g->shared->post(std::move(e));
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer p) {
    auto* g = static_cast<gtk_view*>(p);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    web_event e;
    e.kind = web_event::new_window;
    e.url = uri != nullptr ? uri : "";
    g->shared->post(std::move(e));
    return nullptr;
}

void on_load_changed(WebKitWebView* v, WebKitLoadEvent ev, gpointer p) {
    auto* g = static_cast<gtk_view*>(p);
    web_event e;
    switch (ev) {
        case WEBKIT_LOAD_STARTED:
            g->interrupted = false;
            return;
        case WEBKIT_LOAD_COMMITTED:
            g->committed = uri_of(v);
            g->interrupted = false;
            e.kind = web_event::navigate_complete;
            break;
        case WEBKIT_LOAD_FINISHED:
            // A load another one replaced finishes too, by when the view's address is
            // already the new one's: it completes no document.
            if (g->interrupted) return;
            e.kind = web_event::document_complete;
            break;
        default:
            return;
    }
    e.url = g->committed;
    g->shared->post(std::move(e));
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer p) {
    auto* g = static_cast<gtk_view*>(p);
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
        g->interrupted = true;
        return FALSE;
    }
    web_event e;
    e.kind = web_event::navigate_error;
    e.url = uri != nullptr ? uri : "";
    e.status = error != nullptr ? error->code : 0;
    g->shared->post(std::move(e));
    return FALSE;
}

void on_title(WebKitWebView* v, GParamSpec*, gpointer p) {
    auto* g = static_cast<gtk_view*>(p);
    const char* t = webkit_web_view_get_title(v);
    web_event e;
    e.kind = web_event::title;
    e.url = t != nullptr ? t : "";
    g->shared->post(std::move(e));
}

std::string percent_decode(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
            out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// Every view's requests to the bridge scheme come here; only a view given a
// bridge has them answered.
void on_bridge_request(WebKitURISchemeRequest* request, gpointer) {
    WebKitWebView* v = webkit_uri_scheme_request_get_web_view(request);
    auto* g = v != nullptr ? static_cast<gtk_view*>(g_object_get_data(G_OBJECT(v), kViewKey)) : nullptr;
    web_event e;
    e.kind = web_event::bridge_call;
    e.request = std::make_unique<held_request>(request);
    if (g == nullptr || !g->bridged) return;  // fails as the event goes
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string p = path != nullptr ? path : "";
    // kavo-bridge://call/<request>: the host is "call", the path "/<request>".
    e.url = percent_decode(p.empty() ? p : p.substr(1));
    g->shared->post(std::move(e));
}

void post_message(gtk_view* g, WebKitJavascriptResult* result, web_event::kind_t kind) {
    if (!g->bridged) return;
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    web_event e;
    e.kind = kind;
    e.url = text != nullptr ? text : "";
    g_free(text);
    if (e.url.size() <= kMaxMessageBytes) g->shared->post(std::move(e));
}

void on_bridge_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
    post_message(static_cast<gtk_view*>(p), result, web_event::bridge_message);
}

void on_host_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
    post_message(static_cast<gtk_view*>(p), result, web_event::bridge_host_message);
}

void give_bridge(gtk_view* g, const std::string& script, const std::string& host_script) {
    if (g->bridged) return;
    g->bridged = true;
    g_signal_connect(g->content, "script-message-received::kavo", G_CALLBACK(on_bridge_message), g);
    webkit_user_content_manager_register_script_message_handler(g->content, "kavo");
    // The program's script first, so the page's finds what it set up.
    if (!host_script.empty()) {
        const std::string signal = std::string("script-message-received::") + kHostHandler;
        g_signal_connect(g->content, signal.c_str(), G_CALLBACK(on_host_message), g);
        webkit_user_content_manager_register_script_message_handler_in_world(g->content, kHostHandler, kHostWorld);
        WebKitUserScript* h =
            webkit_user_script_new_for_world(host_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kHostWorld, nullptr, nullptr);
        webkit_user_content_manager_add_script(g->content, h);
        webkit_user_script_unref(h);
    }
    WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(g->content, s);
    webkit_user_script_unref(s);
}

Window plug_xid(gtk_view* g) {
    GdkWindow* w = gtk_widget_get_window(g->plug);
    return w != nullptr ? gdk_x11_window_get_xid(w) : 0;
}

// The plug asks for a size of its own and waits to be mapped by its embedder:
// we are the embedder, so both are done here, on GTK's own connection.
void apply_place(gtk_view* g) {
    if (g->plug == nullptr) return;
    gtk_widget_set_size_request(GTK_WIDGET(g->view), g->width, g->height);
    gtk_window_resize(GTK_WINDOW(g->plug), g->width, g->height);
    Window x = plug_xid(g);
    if (x == 0) return;
    Display* d = web_thread::get()->xdisplay();
    XMoveResizeWindow(d, x, 0, 0, static_cast<unsigned>(g->width), static_cast<unsigned>(g->height));
    if (g->visible)
        XMapWindow(d, x);
    else
        XUnmapWindow(d, x);
    XFlush(d);
}

// A page that takes no keys selects none on its window: the X server then
// gives a key pressed over it to the window it sits in (ours).
void apply_keys(gtk_view* g) {
    GdkWindow* w = g->plug != nullptr ? gtk_widget_get_window(g->plug) : nullptr;
    if (w == nullptr) return;
    const auto keys = static_cast<GdkEventMask>(GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
    const GdkEventMask now = gdk_window_get_events(w);
    gdk_window_set_events(w, g->keys ? static_cast<GdkEventMask>(now | keys) : static_cast<GdkEventMask>(now & ~keys));
    gtk_window_set_accept_focus(GTK_WINDOW(g->plug), g->keys ? TRUE : FALSE);
    gdk_display_flush(gdk_window_get_display(w));
}

void apply_background(gtk_view* g) {
    if (g->background == 0) return;
    const DWORD c = g->background;
    GdkRGBA rgba{((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0, ((c >> 24) & 0xFF) / 255.0};
    webkit_web_view_set_background_color(g->view, &rgba);
}

void send_xembed(Display* d, Window to, long message, long detail, long data1 = 0, long data2 = 0) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = to;
    ev.xclient.message_type = XInternAtom(d, "_XEMBED", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = message;
    ev.xclient.data.l[2] = detail;
    ev.xclient.data.l[3] = data1;
    ev.xclient.data.l[4] = data2;
    XSendEvent(d, to, False, NoEventMask, &ev);
}

void apply_host_flags(gtk_view* g, DWORD flags) {
    webkit_user_content_manager_remove_all_style_sheets(g->content);
    if ((flags & kNoScrollBars) != 0) {
        WebKitUserStyleSheet* s = webkit_user_style_sheet_new("html, body { overflow: hidden !important; }",
                                                              WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(g->content, s);
        webkit_user_style_sheet_unref(s);
    }
}

// --- the backend, on the control's thread --------------------------------------------------------

LRESULT host_proc(HWND h, UINT m, WPARAM w, LPARAM l);

void register_host_class() {
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = host_proc;
        wc.lpszClassName = L"KavoWebViewHost";
        RegisterClassW(&wc);
    });
}

class webview_backend final : public DuiLib::IBrowserBackend {
public:
    webview_backend() : shared_(std::make_shared<shared_view>()) {}

    ~webview_backend() override {
        HWND host = release_view();
        if (host != nullptr) DestroyWindow(host);
    }

    // The page goes before the window it sits in: when the host window is
    // destroyed (with the control's window, or by the control), and at the end.
    HWND release_view() {
        HWND host;
        {
            std::lock_guard<std::mutex> lk(shared_->mu);
            host = shared_->host;
            shared_->host = nullptr;
            shared_->events.clear();  // refuses the navigations still waiting
        }
        if (gtk_ != nullptr) {
            gtk_view* g = gtk_;
            gtk_ = nullptr;
            web_thread::get()->invoke_wait([g] { destroy_gtk(g); }, std::chrono::seconds(5));
        }
        return host;
    }

    void Attach(DuiLib::CWebBrowserUI* control) override { control_ = control; }

    void Navigate(const std::wstring& url) override {
        std::string u = utf8_encode(url);
        with_view([u](gtk_view* g) { webkit_web_view_load_uri(g->view, u.c_str()); });
    }
    void Refresh() override {
        with_view([](gtk_view* g) { webkit_web_view_reload(g->view); });
    }
    void Stop() override {
        with_view([](gtk_view* g) { webkit_web_view_stop_loading(g->view); });
    }
    void GoBack() override {
        with_view([](gtk_view* g) { webkit_web_view_go_back(g->view); });
    }
    void GoForward() override {
        with_view([](gtk_view* g) { webkit_web_view_go_forward(g->view); });
    }
    void SetHostFlags(DWORD flags) override {
        flags_ = flags;
        with_view([flags](gtk_view* g) { apply_host_flags(g, flags); });
    }
    bool SetPageBridge(DuiLib::IPageBridge* bridge, const std::string& script,
                       const std::string& host_script) override {
        if (bridge_ != nullptr || bridge == nullptr) return bridge_ == bridge;
        bridge_ = bridge;
        with_view([script, host_script](gtk_view* g) { give_bridge(g, script, host_script); });
        return true;
    }
    // The page draws in its own window.
    void Paint(HDC, DuiLib::CPaintManagerUI*, const RECT&) override {}

    void Place(HWND paint, const RECT& rc, bool visible) override {
        int w = std::max(1, static_cast<int>(rc.right - rc.left)),
            h = std::max(1, static_cast<int>(rc.bottom - rc.top));
        bool show = visible && rc.right > rc.left && rc.bottom > rc.top;
        if (!ensure_host(paint, rc)) return;
        MoveWindow(shared_->host, rc.left, rc.top, w, h, TRUE);
        if (show != (IsWindowVisible(shared_->host) != FALSE)) {
            ShowWindow(shared_->host, show ? SW_SHOWNOACTIVATE : SW_HIDE);
            // The page is part of the control's window: what else lies over that
            // window (overlays, menus) stays over the page.
            if (show) XLowerWindow(static_cast<Display*>(kavo::ui::XDisplay()), HandleToId(shared_->host));
        }
        kavo::ui::FlushDisplay();
        with_view([w, h, show](gtk_view* g) {
            g->width = w;
            g->height = h;
            g->visible = show;
            apply_place(g);
        });
    }

    void SetKeyboard(bool takes_keys) override {
        keys_ = takes_keys;
        with_view([takes_keys](gtk_view* g) {
            g->keys = takes_keys;
            apply_keys(g);
        });
    }

    void SetBackground(DWORD argb) override {
        background_ = argb;
        with_view([argb](gtk_view* g) {
            g->background = argb;
            apply_background(g);
        });
    }

    void Focus() override {
        if (!keys_) return;
        with_view([](gtk_view* g) {
            Window x = plug_xid(g);
            if (x == 0 || !g->visible) return;
            Display* d = web_thread::get()->xdisplay();
            XSetInputFocus(d, x, RevertToParent, CurrentTime);
            send_xembed(d, x, 1 /* WINDOW_ACTIVATE */, 0);
            send_xembed(d, x, 4 /* FOCUS_IN */, 0 /* FOCUS_CURRENT */);
            XFlush(d);
            gtk_widget_grab_focus(GTK_WIDGET(g->view));
        });
    }

    bool TakesKeys() const { return keys_; }

    // On the control's thread, from the host window's queue.
    void drain() {
        for (;;) {
            web_event e;
            {
                std::lock_guard<std::mutex> lk(shared_->mu);
                if (shared_->events.empty()) return;
                e = std::move(shared_->events.front());
                shared_->events.pop_front();
            }
            if (control_ == nullptr) continue;
            std::wstring url = utf8_decode(e.url);
            switch (e.kind) {
                case web_event::before_navigate:
                    e.decision->answer(control_->OnBeforeNavigate(url));
                    break;
                case web_event::navigate_complete:
                    control_->OnNavigateComplete(url);
                    break;
                case web_event::document_complete:
                    control_->OnDocumentComplete(url);
                    break;
                case web_event::navigate_error:
                    control_->OnNavigateError(url, e.status);
                    break;
                case web_event::new_window:
                    control_->OnNewWindow(url);
                    break;
                case web_event::title:
                    control_->OnTitleChange(url);
                    break;
                case web_event::bridge_call:
                    if (bridge_ != nullptr) e.request->answer(bridge_->Call(e.url));
                    break;
                case web_event::bridge_message:
                    if (bridge_ != nullptr) bridge_->Message(e.url);
                    break;
                case web_event::bridge_host_message:
                    if (bridge_ != nullptr) bridge_->HostMessage(e.url);
                    break;
            }
        }
    }

private:
    // Work for the view, which exists once the control has a window; until then
    // the work waits in order.
    void with_view(std::function<void(gtk_view*)> f) {
        if (gtk_ == nullptr) {
            pending_.push_back(std::move(f));
            return;
        }
        gtk_view* g = gtk_;
        web_thread::get()->invoke([g, f = std::move(f)] {
            if (g->view != nullptr) f(g);
        });
    }

    bool ensure_host(HWND paint, const RECT& rc) {
        if (shared_->host != nullptr) {
            if (GetParent(shared_->host) != paint) SetParent(shared_->host, paint);
            return true;
        }
        if (paint == nullptr || web_thread::get() == nullptr) return false;
        register_host_class();
        HWND host =
            CreateWindowExW(0, L"KavoWebViewHost", L"", WS_CHILD | WS_CLIPCHILDREN, rc.left, rc.top,
                            std::max(1, static_cast<int>(rc.right - rc.left)),
                            std::max(1, static_cast<int>(rc.bottom - rc.top)), paint, nullptr, nullptr, nullptr);
        if (host == nullptr) return false;
        SetWindowLongPtrW(host, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        kavo::ui::FlushDisplay();
        {
            std::lock_guard<std::mutex> lk(shared_->mu);
            shared_->host = host;
        }
        auto* g = new gtk_view();
        g->shared = shared_;
        Window socket = static_cast<Window>(HandleToId(host));
        DWORD flags = flags_;
        g->keys = keys_;
        g->background = background_;
        web_thread::get()->invoke([g, socket, flags] { create_gtk(g, socket, flags); });
        gtk_ = g;
        auto pending = std::move(pending_);
        pending_.clear();
        for (auto& f : pending) with_view(std::move(f));
        return true;
    }

    static void create_gtk(gtk_view* g, Window socket, DWORD flags) {
        web_thread* t = web_thread::get();
        g->content = webkit_user_content_manager_new();
        g->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", t->web_context(),
                                               "user-content-manager", g->content, nullptr));
        g_object_set_data(G_OBJECT(g->view), kViewKey, g);
        WebKitSettings* s = webkit_web_view_get_settings(g->view);
        // Pages opening windows are reported to the control, which decides.
        webkit_settings_set_javascript_can_open_windows_automatically(s, TRUE);
        webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        apply_host_flags(g, flags);
        apply_background(g);
        g_signal_connect(g->view, "decide-policy", G_CALLBACK(on_decide_policy), g);
        g_signal_connect(g->view, "create", G_CALLBACK(on_create), g);
        g_signal_connect(g->view, "load-changed", G_CALLBACK(on_load_changed), g);
        g_signal_connect(g->view, "load-failed", G_CALLBACK(on_load_failed), g);
        g_signal_connect(g->view, "notify::title", G_CALLBACK(on_title), g);
        g->plug = gtk_plug_new(socket);
        gtk_container_add(GTK_CONTAINER(g->plug), GTK_WIDGET(g->view));
        gtk_widget_show_all(g->plug);
        live_plugs().push_back(g->plug);
        if (!g->keys) apply_keys(g);
        apply_place(g);
        // As the embedder, tell the plug where it sits (it handles focus only once embedded).
        if (Window x = plug_xid(g); x != 0)
            send_xembed(t->xdisplay(), x, 0 /* EMBEDDED_NOTIFY */, 0, static_cast<long>(socket), 0);
    }

    static void destroy_gtk(gtk_view* g) {
        if (g->plug != nullptr) {
            g_signal_handlers_disconnect_by_data(g->view, g);
            g_signal_handlers_disconnect_by_data(g->content, g);
            g_object_set_data(G_OBJECT(g->view), kViewKey, nullptr);
            // The window the plug sits in is destroyed on another connection as
            // soon as this returns: what GTK has not sent yet for the plug (a
            // key's user time) must reach the server first, or its BadWindow
            // arrives outside any trap and GDK ends the process.
            GdkDisplay* d = gdk_display_get_default();
            gdk_display_sync(d);
            // That window may be gone already (another program's, or destroyed
            // with its parent): X errors about it are expected.
            gdk_x11_display_error_trap_push(d);
            auto& live = live_plugs();
            for (auto it = live.begin(); it != live.end(); ++it)
                if (*it == g->plug) {
                    gtk_widget_destroy(g->plug);
                    live.erase(it);
                    break;
                }
            // The pop that waits for the server: nothing of the plug is left unsent.
            [[maybe_unused]] const gint expected = gdk_x11_display_error_trap_pop(d);
        }
        if (g->content != nullptr) g_object_unref(g->content);
        delete g;
    }

    std::shared_ptr<shared_view> shared_;
    gtk_view* gtk_ = nullptr;  // owned; freed on the GTK thread
    std::vector<std::function<void(gtk_view*)>> pending_;
    DuiLib::CWebBrowserUI* control_ = nullptr;
    DuiLib::IPageBridge* bridge_ = nullptr;
    DWORD flags_ = 0;
    bool keys_ = true;
    DWORD background_ = 0;
};

LRESULT host_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kDrainMessage) {
        auto* b = reinterpret_cast<webview_backend*>(GetWindowLongPtrW(h, GWLP_USERDATA));
        if (b != nullptr) b->drain();
        return 0;
    }
    // Keys pressed over a page that takes none arrive here: they are the
    // control's window's, as they would be without the page.
    if (m == WM_KEYDOWN || m == WM_KEYUP || m == WM_SYSKEYDOWN || m == WM_SYSKEYUP || m == WM_CHAR) {
        auto* b = reinterpret_cast<webview_backend*>(GetWindowLongPtrW(h, GWLP_USERDATA));
        if (b != nullptr && !b->TakesKeys()) return SendMessageW(GetParent(h), m, w, l);
    }
    if (m == WM_DESTROY) {
        auto* b = reinterpret_cast<webview_backend*>(GetWindowLongPtrW(h, GWLP_USERDATA));
        SetWindowLongPtrW(h, GWLP_USERDATA, 0);
        if (b != nullptr) b->release_view();
    }
    return DefWindowProcW(h, m, w, l);
}

}  // namespace

// The module's one entry point: a backend for a new control, or null when
// the engine cannot start (no display GTK can open).
extern "C" __attribute__((visibility("default"))) DuiLib::IBrowserBackend* kavo_webview_new_backend() {
    if (web_thread::get() == nullptr) return nullptr;
    return new webview_backend();
}
