// The player control hosted the way pages and the desktop player host it:
// created by class id through the registry store in the ActiveX element,
// the delayed request until the first sizing, the function table and
// IDispatch by name agreeing, what a page may do, the host-name rules, and
// the control outliving its window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "media_client/tests/support/fake_play_server.h"
#include "media_client/tests/support/shell.h"
#include "platform/fs/fs.h"
#include "plugin/activex/web_player_wnd.h"
#include "support/ax_support.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using ax_test::page_address;
using ax_test::pump;

// Calls entry `index` of the interface's function table as a C host would.
template <typename... A>
HRESULT entry(IWebPlayerWnd* p, int index, A... args) {
    using fn = HRESULT (*)(void*, A...);
    return reinterpret_cast<fn const*>(*reinterpret_cast<void* const*>(p))[index](p, args...);
}

// A script's argument.
struct arg {
    explicit arg(const std::wstring& text) {
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    }
    explicit arg(LONG n) {
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = n;
    }
    arg(const arg& o) {
        v = o.v;
        if (o.v.vt == VT_BSTR) v.bstrVal = SysAllocStringLen(o.v.bstrVal, SysStringLen(o.v.bstrVal));
    }
    ~arg() { VariantClear(&v); }
    VARIANT v;
};

struct call_result {
    HRESULT hr;
    VARIANT value;
    UINT arg_err;
};

// Calls a method by name as page script does: its id by name, then Invoke.
call_result invoke(IDispatch* d, const wchar_t* name, const std::vector<arg>& args = {},
                   uint16_t flags = DISPATCH_METHOD) {
    call_result r{};
    VariantInit(&r.value);
    DISPID id = 0;
    LPOLESTR n = const_cast<LPOLESTR>(name);
    r.hr = d->GetIDsOfNames(IID_NULL, &n, 1, 0, &id);
    if (FAILED(r.hr)) return r;
    std::vector<VARIANT> reversed;
    for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(it->v);
    DISPPARAMS dp{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    r.arg_err = ~0u;
    r.hr = d->Invoke(id, IID_NULL, 0, flags, &dp, &r.value, nullptr, &r.arg_err);
    return r;
}

std::wstring text_of(BSTR s) { return s != nullptr ? std::wstring(s, SysStringLen(s)) : std::wstring(); }

std::wstring name_by_table(IWebPlayerWnd* p) {
    BSTR s = nullptr;
    EXPECT_EQ(entry(p, 23, &s), S_OK);
    const std::wstring t = text_of(s);
    SysFreeString(s);
    return t;
}

std::wstring name_by_script(IWebPlayerWnd* p) {
    call_result r = invoke(p, L"GetCurName");
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.value.vt, VT_BSTR);
    const std::wstring t = r.value.vt == VT_BSTR ? text_of(r.value.bstrVal) : L"?";
    VariantClear(&r.value);
    return t;
}

LONG query(IWebPlayerWnd* p, HRESULT (IWebPlayerWnd::*method)(LONG*)) {
    LONG n = -99;
    EXPECT_EQ((p->*method)(&n), S_OK);
    return n;
}

std::vector<WPARAM> g_notes;
LRESULT notify_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == 2025) g_notes.push_back(w);
    return DefWindowProcW(h, m, w, l);
}
HWND notify_window() {
    static const bool registered = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = notify_proc;
        wc.lpszClassName = L"AxTestNotify";
        return RegisterClassW(&wc) != 0;
    }();
    (void)registered;
    return CreateWindowExW(0, L"AxTestNotify", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

class PlayerControl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        kavo::ui::SelectDisplay(nullptr);
        // The media client talks to a stand-in play server that answers
        // every request as the real one answers a request for no resource.
        play_server_ = new fake_server::server([](const fake_server::request&) {
            PLAY_HEAD none;
            none.pos = -1;
            return fake_server::answer(none);
        });
        setenv("KAVO_PLAY_PORT", std::to_string(play_server_->port()).c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete play_server_;
        play_server_ = nullptr;
    }

    void SetUp() override {
        library_ = ax_test::make_plugin_folder(box_);
        ASSERT_EQ(ax_test::call_registration(library_), S_OK);
        ini_ = box_.dir() + "inst/config/system.ini";
        ini_before_ = kavo_test::read_file(ini_);
        w_ = ax_test::open_host();
        ASSERT_NE(w_, nullptr);
        p_ = w_->control();
        ASSERT_NE(p_, nullptr);
    }
    void TearDown() override {
        if (p_ != nullptr) p_->Release();
        close_host();
        pump();
    }
    void close_host() {
        if (w_ == nullptr) return;
        DestroyWindow(w_->GetHWND());
        delete w_;
        w_ = nullptr;
    }
    void size(int cx, int cy) {
        w_->ResizeClient(cx, cy);
        pump();
    }

    static inline fake_server::server* play_server_ = nullptr;
    kavo_test::sandbox box_{"ax-control"};
    std::string library_;
    std::string ini_;
    std::string ini_before_;
    ax_test::host_window* w_ = nullptr;
    IWebPlayerWnd* p_ = nullptr;
};

TEST_F(PlayerControl, AnAddressBeforeTheFirstSizingWaitsAndOpensThen) {
    EXPECT_EQ(query(p_, &IWebPlayerWnd::IsInit), 0);
    BSTR first = SysAllocString(page_address(L"First").c_str());
    BSTR second = SysAllocString(page_address(L"Second").c_str());
    EXPECT_EQ(p_->OpenURL(first), S_OK);
    EXPECT_EQ(p_->OpenURL(second), S_OK);  // replaces the first
    EXPECT_EQ(name_by_table(p_), L"");
    EXPECT_EQ(query(p_, &IWebPlayerWnd::IsInit), 0);
    SysFreeString(first);
    SysFreeString(second);

    size(640, 480);
    EXPECT_EQ(query(p_, &IWebPlayerWnd::IsInit), 1);
    EXPECT_EQ(name_by_table(p_), L"Second");

    // The control's window fills the element's host window; the video window is inside it.
    IOleWindow* ole = nullptr;
    ASSERT_EQ(p_->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&ole)), S_OK);
    HWND own = nullptr;
    ASSERT_EQ(ole->GetWindow(&own), S_OK);
    ole->Release();
    EXPECT_EQ(GetParent(own), w_->element()->GetHostWindow());
    RECT rc{};
    GetClientRect(own, &rc);
    EXPECT_EQ(rc.right, 640);
    EXPECT_EQ(rc.bottom, 480);
    EXPECT_NE(GetWindow(own, GW_CHILD), nullptr);
    // Its own surface (under the video window) is its background colour.
    InvalidateRect(own, nullptr, TRUE);
    pump();
    int width = 0, height = 0;
    const std::vector<uint32_t> pixels = kavo::ui::CopyWindowPixels(own, &width, &height);
    ASSERT_EQ(pixels.size(), static_cast<size_t>(width) * height);
    ASSERT_GT(pixels.size(), 0u);
    EXPECT_EQ(pixels[pixels.size() / 2], CWebPlayerWnd::kBackColor);

    // A page's host never writes the settings, whatever it does with the control.
    size(300, 200);
    close_host();
    EXPECT_EQ(kavo_test::read_file(ini_), ini_before_);
}

TEST_F(PlayerControl, FunctionTableAndScriptByNameGiveTheSameAnswers) {
    size(640, 480);
    BSTR a = SysAllocString(page_address(L"By table").c_str());
    EXPECT_EQ(entry(p_, 7, a), S_OK);  // OpenURL
    SysFreeString(a);
    EXPECT_EQ(name_by_table(p_), L"By table");
    EXPECT_EQ(name_by_script(p_), L"By table");
    EXPECT_EQ(invoke(p_, L"openurl", {arg(page_address(L"By name"))}).hr, S_OK);  // names compare without case
    EXPECT_EQ(name_by_table(p_), L"By name");
    EXPECT_EQ(name_by_script(p_), L"By name");

    // Each answer is a fresh text the caller frees.
    BSTR one = nullptr, two = nullptr;
    entry(p_, 23, &one);
    entry(p_, 23, &two);
    EXPECT_NE(one, two);
    EXPECT_EQ(SysStringLen(one), 7u);
    SysFreeString(one);
    SysFreeString(two);

    // A host that passes a plain wide string, not a BSTR: read to its end,
    // never before its start.
    std::wstring plain = page_address(L"Plain text");
    EXPECT_EQ(entry(p_, 7, plain.data()), S_OK);
    EXPECT_EQ(name_by_table(p_), L"Plain text");

    struct row {
        const wchar_t* name;
        int entry;
    } queries[] = {{L"IsFullScreen", 11}, {L"IsPause", 12}, {L"IsBuffing", 13},   {L"IsPlaying", 14},
                   {L"GetVersion", 16},   {L"IsInit", 18},  {L"GetListCount", 21}};
    for (const auto& q : queries) {
        LONG by_table = -99;
        EXPECT_EQ(entry(p_, q.entry, &by_table), S_OK) << q.name;
        call_result r = invoke(p_, q.name);
        EXPECT_EQ(r.hr, S_OK) << q.name;
        EXPECT_EQ(r.value.vt, VT_I4) << q.name;
        EXPECT_EQ(r.value.lVal, by_table) << q.name;
    }
    EXPECT_EQ(invoke(p_, L"GetVersion").value.lVal, 20141015);
    EXPECT_EQ(invoke(p_, L"IsInit").value.lVal, 1);
    VARIANT_BOOL installed = VARIANT_FALSE;
    EXPECT_EQ(entry(p_, 15, &installed), S_OK);
    EXPECT_EQ(installed, VARIANT_TRUE);
    call_result r = invoke(p_, L"IsInstalled");
    EXPECT_EQ(r.value.vt, VT_BOOL);
    EXPECT_EQ(r.value.boolVal, VARIANT_TRUE);
    // Read as a property, as some scripts do.
    EXPECT_EQ(invoke(p_, L"GetVersion", {}, DISPATCH_PROPERTYGET).value.lVal, 20141015);
}

TEST_F(PlayerControl, ScriptCallsThatCannotBeMadeAreRefused) {
    struct row {
        const wchar_t* name;
        std::vector<arg> args;
        uint16_t flags;
        HRESULT hr;
        UINT arg_err;  // ~0u: not set
    } rows[] = {
        {L"NoSuchMethod", {}, DISPATCH_METHOD, DISP_E_UNKNOWNNAME, ~0u},
        {L"OpenURL", {}, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT, ~0u},
        {L"GetVersion", {arg(1)}, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT, ~0u},
        // The fourth argument (ad_time) is the third from the end.
        {L"OpenURLEx",
         {arg(page_address(L"x")), arg(L""), arg(L""), arg(L"ten"), arg(0), arg(0)},
         DISPATCH_METHOD,
         DISP_E_TYPEMISMATCH,
         2},
        {L"SetMode", {arg(L"")}, DISPATCH_METHOD, DISP_E_TYPEMISMATCH, 0},
        // A text holding a NUL would be taken only up to it: refused whole.
        {L"OpenURL", {arg(page_address(L"x") + std::wstring(1, L'\0') + L"y")}, DISPATCH_METHOD, E_INVALIDARG, 0},
        {L"OpenURLEx",
         {arg(page_address(L"x")), arg(std::wstring(L"a\0b", 3)), arg(L""), arg(0), arg(0), arg(0)},
         DISPATCH_METHOD,
         E_INVALIDARG,
         4},
        {L"AddUrl", {arg(page_address(L"x") + std::wstring(1, L'\0'))}, DISPATCH_METHOD, E_INVALIDARG, 0},
        {L"GetVersion", {}, DISPATCH_PROPERTYPUT, DISP_E_MEMBERNOTFOUND, ~0u},
        {L"Play", {}, DISPATCH_PROPERTYGET, DISP_E_MEMBERNOTFOUND, ~0u},
    };
    for (const auto& r : rows) {
        call_result c = invoke(p_, r.name, r.args, r.flags);
        EXPECT_EQ(c.hr, r.hr) << r.name;
        if (r.hr == DISP_E_TYPEMISMATCH || r.hr == E_INVALIDARG) {
            EXPECT_EQ(c.arg_err, r.arg_err) << r.name;
        }
    }
    EXPECT_EQ(p_->Invoke(99, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(p_->Invoke(10, IID_IDispatch, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
    VARIANT named;
    VariantInit(&named);
    DISPID put = -3;
    DISPPARAMS dp{&named, &put, 1, 1};
    EXPECT_EQ(p_->Invoke(16, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), DISP_E_NONAMEDARGS);
    LONG out = 0;
    EXPECT_EQ(p_->IsPlaying(nullptr), E_POINTER);
    EXPECT_EQ(p_->GetVersion(&out), S_OK);
}

// Marked safe for untrusted callers, the control lets a page open network
// addresses only, and never name the window it notifies.
TEST_F(PlayerControl, APageOpensOnlyNetworkAddressesAndNamesNoWindow) {
    IObjectSafety* safety = nullptr;
    ASSERT_EQ(p_->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)), S_OK);
    struct row {
        const IID* iid;
        DWORD supported;
    } rows[] = {{&IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_CALLER},
                {&IID_IPersistStreamInit, INTERFACESAFE_FOR_UNTRUSTED_DATA},
                {&IID_IPersistStorage, INTERFACESAFE_FOR_UNTRUSTED_DATA}};
    for (const auto& r : rows) {
        DWORD supported = 0, enabled = 9;
        EXPECT_EQ(safety->GetInterfaceSafetyOptions(*r.iid, &supported, &enabled), S_OK);
        EXPECT_EQ(supported, r.supported);
        EXPECT_EQ(enabled, 0u);
        EXPECT_EQ(safety->SetInterfaceSafetyOptions(*r.iid, r.supported, r.supported), S_OK);
        EXPECT_EQ(safety->GetInterfaceSafetyOptions(*r.iid, &supported, &enabled), S_OK);
        EXPECT_EQ(enabled, r.supported);
        EXPECT_EQ(safety->SetInterfaceSafetyOptions(*r.iid, 3, 3), E_FAIL);  // more than it supports
    }
    DWORD supported = 0, enabled = 0;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IClassFactory, &supported, &enabled), E_NOINTERFACE);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IClassFactory, 1, 1), E_FAIL);
    safety->Release();

    // A local file, before the first sizing and after, by every way in.
    const std::string local = box_ / "clip.mp4";
    ASSERT_TRUE(kavo_test::write_file(local, "not really a clip"));
    const std::wstring file = kavo::platform::from_fs_name(local);
    EXPECT_EQ(invoke(p_, L"OpenURL", {arg(file)}).hr, S_OK);
    size(640, 480);
    EXPECT_EQ(name_by_table(p_), L"");
    EXPECT_EQ(invoke(p_, L"OpenURLEx", {arg(file), arg(L""), arg(L""), arg(5), arg(0), arg(0)}).hr, S_OK);
    EXPECT_EQ(name_by_table(p_), L"");
    EXPECT_EQ(invoke(p_, L"AddUrl", {arg(file)}).hr, S_OK);
    EXPECT_EQ(query(p_, &IWebPlayerWnd::GetListCount), 0);
    EXPECT_EQ(invoke(p_, L"AddUrl", {arg(page_address(L"Next"))}).hr, S_OK);
    EXPECT_EQ(query(p_, &IWebPlayerWnd::GetListCount), 1);
    // The queue's bounds: a full queue, and an overlong address, refuse.
    for (int i = 1; i < 256; ++i) ASSERT_EQ(invoke(p_, L"AddUrl", {arg(page_address(L"More"))}).hr, S_OK) << i;
    EXPECT_EQ(invoke(p_, L"AddUrl", {arg(page_address(L"Past"))}).hr, S_FALSE);
    EXPECT_EQ(query(p_, &IWebPlayerWnd::GetListCount), 256);
    EXPECT_EQ(invoke(p_, L"ClearList").hr, S_OK);
    EXPECT_EQ(invoke(p_, L"AddUrl", {arg(page_address(std::wstring(4096, L'n')))}).hr, S_FALSE);
    EXPECT_EQ(query(p_, &IWebPlayerWnd::GetListCount), 0);

    // SetMode by script and by table is ignored: openings and stops notify nobody.
    HWND notify = notify_window();
    g_notes.clear();
    EXPECT_EQ(invoke(p_, L"SetMode", {arg(static_cast<LONG>(reinterpret_cast<uintptr_t>(notify)))}).hr, S_OK);
    EXPECT_EQ(entry(p_, 22, static_cast<LONG>(reinterpret_cast<uintptr_t>(notify))), S_OK);
    EXPECT_EQ(invoke(p_, L"OpenURL", {arg(page_address(L"Net"))}).hr, S_OK);
    EXPECT_EQ(name_by_table(p_), L"Net");
    EXPECT_EQ(invoke(p_, L"Stop").hr, S_OK);
    pump();
    EXPECT_TRUE(g_notes.empty());
    DestroyWindow(notify);
}

// The control object may outlive its window (a host keeps a reference);
// from then on it is as before its first sizing, and it can be placed again.
TEST_F(PlayerControl, AfterItsWindowIsGoneTheControlIsAsBeforeItsFirstSizing) {
    size(640, 480);
    BSTR a = SysAllocString(page_address(L"Before").c_str());
    p_->OpenURL(a);
    SysFreeString(a);
    ASSERT_EQ(name_by_table(p_), L"Before");
    close_host();  // the element releases its reference; ours keeps the object
    pump();

    EXPECT_EQ(query(p_, &IWebPlayerWnd::IsInit), 0);
    EXPECT_EQ(query(p_, &IWebPlayerWnd::IsPlaying), 0);
    EXPECT_EQ(query(p_, &IWebPlayerWnd::IsPause), 0);
    EXPECT_EQ(query(p_, &IWebPlayerWnd::IsBuffing), 0);
    EXPECT_EQ(query(p_, &IWebPlayerWnd::IsFullScreen), 0);
    EXPECT_EQ(query(p_, &IWebPlayerWnd::GetListCount), 0);
    EXPECT_EQ(name_by_table(p_), L"");
    for (const wchar_t* m : {L"Play", L"Stop", L"FullScreen", L"ClearList"}) EXPECT_EQ(invoke(p_, m).hr, S_OK) << m;
    EXPECT_EQ(invoke(p_, L"AddUrl", {arg(page_address(L"Queued"))}).hr, S_OK);
    EXPECT_EQ(invoke(p_, L"SetMode", {arg(1)}).hr, S_OK);
    EXPECT_EQ(invoke(p_, L"OpenURL", {arg(page_address(L"After"))}).hr, S_OK);
    EXPECT_EQ(name_by_table(p_), L"");

    // Placed in another window, it opens the waiting address at its first size.
    ax_test::host_window* other = ax_test::open_host();
    ASSERT_NE(other, nullptr);
    IInPlaceControl* place = nullptr;
    ASSERT_EQ(p_->QueryInterface(IID_IInPlaceControl, reinterpret_cast<void**>(&place)), S_OK);
    RECT rc{0, 0, 320, 240};
    EXPECT_EQ(place->InPlaceActivate(other->GetHWND(), &rc), S_OK);
    pump();
    EXPECT_EQ(query(p_, &IWebPlayerWnd::IsInit), 1);
    EXPECT_EQ(name_by_table(p_), L"After");
    EXPECT_EQ(place->InPlaceDeactivate(), S_OK);
    place->Release();
    DestroyWindow(other->GetHWND());
    delete other;

    using can_unload_fn = HRESULT (*)();
    void* h = dlopen(library_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    auto can_unload = reinterpret_cast<can_unload_fn>(dlsym(h, "DllCanUnloadNow"));
    dlclose(h);
    ASSERT_NE(can_unload, nullptr);
    EXPECT_EQ(can_unload(), S_FALSE);  // our reference
    p_->Release();
    p_ = nullptr;
    EXPECT_EQ(can_unload(), S_OK);
}

// What depends on the host program's name, seen by a host process run
// under its own name (a page's host) and as "morvid" (the desktop player).
TEST_F(PlayerControl, TheDesktopPlayerWritesItsSettingsNamesItsWindowAndOpensLocalFiles) {
    const fs::path bin = box_.path() / "bin";
    const fs::path work = box_.path() / "work";
    fs::create_directories(bin);
    fs::create_directories(work);
    ASSERT_TRUE(kavo_test::write_file(work / "c.mp4", "a local file"));  // 5 characters
    fs::copy_file(KAVO_AX_PLAYER_HOST, bin / "morvid");
    fs::copy_file(KAVO_AX_PLAYER_HOST, bin / "ax_page_host");

    // A window of this process that takes posts from others.
    HWND foreign = notify_window();
    ASSERT_TRUE(kavo::ui::AcceptProcessPosts(foreign, {2025}));
    g_notes.clear();

    using lines = std::map<std::string, std::string>;
    auto run = [&](const char* program) {
        const auto r = shell::run("cd " + shell::quote(work.string()) +
                                  " && AX_FOREIGN_WINDOW=" + std::to_string(HandleToId(foreign)) + " " +
                                  shell::quote((bin / program).string()) + " c.mp4 2>/dev/null");
        EXPECT_EQ(r.status, 0) << program << "\n" << r.output;
        lines out;
        std::istringstream in(r.output);
        for (std::string k, v; in >> k >> v;) out[k] = v;
        return out;
    };
    const lines player = run("morvid");
    EXPECT_EQ(player, (lines{{"created", "1"},
                             {"ocx_created", "0"},
                             {"init", "1"},
                             {"ocx_sized", "1"},
                             {"name_after_short", "-"},  // "c.mp4" is no address to replay
                             {"ocx_zero_width", "7"},
                             {"ocx_resized", "1"},
                             {"notes_after_open", "1"},
                             {"name_local", "c.mp4"},
                             {"notes_after_stop", "1,2"},
                             {"queued_local", "1"},
                             {"ocx_end", "1"}}));
    const lines page = run("ax_page_host");
    EXPECT_EQ(page, (lines{{"created", "1"},
                           {"ocx_created", "7"},
                           {"init", "1"},
                           {"ocx_sized", "7"},
                           {"name_after_short", "-"},
                           {"ocx_zero_width", "7"},
                           {"ocx_resized", "7"},
                           {"notes_after_open", "-"},
                           {"name_local", "-"},
                           {"notes_after_stop", "-"},
                           {"queued_local", "0"},
                           {"ocx_end", "7"}}));

    // Each host's own post arrived; no panel notified the other process's window.
    for (int i = 0; i < 50 && g_notes.size() < 2; ++i) {
        pump();
        usleep(20000);
    }
    pump();
    EXPECT_EQ(g_notes, (std::vector<WPARAM>{99, 99}));
    DestroyWindow(foreign);
}

}  // namespace
