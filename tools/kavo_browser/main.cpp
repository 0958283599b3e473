// kavo_browser [--plugin PATH] [--size WxH] ADDRESS
// A page host: a window showing the web page at ADDRESS (file:// or
// http://) on the web engine, with the system's plug-in in the page. For
// every <embed type="application/kavo-plugin"> the host creates the plug-in
// through NPAPI in a window of its own that it keeps exactly over the
// element's rectangle as the page scrolls and changes, hides when the
// element is hidden, and ends when the element leaves the page (or the page
// is left); for every <object
// classid="clsid:1357E826-5027-4526-B284-5A942BAAB77B"> it does the same with
// the player control created through the COM layer by class id. The element gets the methods and the
// properties of the plug-in's script object by name; calls return their
// results at once (a synchronous request the host answers), so page script
// reads `player.IsPlaying()` as a number; an argument other than a text, a
// number, a yes or no, null or undefined throws in the page. Page content is led only to the
// web: other addresses are refused.
//
// Page script can write lines to the host's standard output with
// window.webkit.messageHandlers.kavo.postMessage("log TEXT"); the host
// prints "page: TEXT" (demos and tests read them); "close" closes the
// window as the user would (the host's own pages only: advertisement pages
// have no bridge). The host prints
// "placed N X Y W H" (window coordinates) whenever it moves the plug-in of
// element N, "hidden N" when it hides it, "removed N" when it ends it,
// "refused element N" for an element past the most a page may have, and
// "refused ADDRESS" for a navigation or new window it refused. Exit status:
// 0 when the window was closed, 1 when the engine or the plug-in could not
// start, 2 for a usage error.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codepage/codepage.h"
#include "platform/ui/com.h"
#include "platform/ui/duilib/UIlib.h"
#include "platform/ui/window.h"
#include "plugin/activex/iweb_player_wnd.h"
#include "tools/kavo_nphost/np_browser.h"

namespace {

namespace nph = kavo::nphost;
using namespace DuiLib;

constexpr const char* kMime = "application/kavo-plugin";
constexpr const char* kUsage =
    "usage: kavo_browser [--plugin PATH] [--size WxH] ADDRESS\n"
    "  --plugin PATH  the plug-in library (default: the one the registry store names,\n"
    "                 else libnpmorvid.so beside this program)\n"
    "  --size WxH     the window's size (default 1000x720)\n"
    "  ADDRESS        the page: file://... or http://...\n"
    "  -h, --help     this text\n";

// The plug-in elements a page may have at once; more are left empty.
constexpr size_t kMaxElements = 8;
// How much of a refused address the host prints.
constexpr size_t kMaxPrintedAddress = 200;

// Runs at the end of every page in the host's own script world, which page
// script cannot reach: finds the plug-in elements, numbers them (the number
// goes on the element for the page's script below), and reports where they
// are whenever that may have changed and when they leave the page. Only
// these reports create, move and destroy plug-ins.
constexpr const char* kHostScript = R"JS((() => {
  const host = window.webkit.messageHandlers.kavohost;
  let next = 1;
  const known = new Map();
  const report = () => {
    for (const el of document.querySelectorAll('embed[type="application/kavo-plugin"], ' +
                                               'object[classid="clsid:1357E826-5027-4526-B284-5A942BAAB77B" i]')) {
      if (known.has(el)) continue;
      const id = next++;
      known.set(el, {id: id, last: '', kind: el.localName === 'object' ? 'com' : 'np'});
      el.setAttribute('data-kavo-element', String(id));
    }
    for (const [el, k] of known) {
      if (!el.isConnected) {
        known.delete(el);
        host.postMessage('remove ' + k.id);
        continue;
      }
      const r = el.getBoundingClientRect();
      const shown = r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
      const text = shown ? ['place', k.id, Math.round(r.left), Math.round(r.top), Math.round(r.width),
                            Math.round(r.height), k.kind].join(' ') : 'hide ' + k.id;
      if (text !== k.last) {
        k.last = text;
        host.postMessage(text);
      }
    }
  };
  report();
  // The player's keys wherever the pointer is, as in a window of its own:
  // a key the page left alone (not typed into a field of it) goes to the
  // player as well.
  addEventListener('keydown', e => {
    const t = e.target;
    if (e.defaultPrevented || e.isComposing || known.size === 0) return;
    if (t && (t.isContentEditable || /^(input|textarea|select)$/i.test(t.localName || ''))) return;
    host.postMessage(['key', e.keyCode, e.ctrlKey ? 1 : 0, e.altKey ? 1 : 0, e.shiftKey ? 1 : 0].join(' '));
  });
  addEventListener('scroll', report, true);
  addEventListener('resize', report);
  new MutationObserver(report).observe(document, {subtree: true, childList: true, attributes: true});
  // Layout changes no event tells of (fonts, images): a light look four times a second.
  setInterval(report, 250);
})();)JS";

// Runs in the page's own world: gives each element the host numbered the
// script object's members, each a synchronous call to the host for that
// number.
constexpr const char* kPageScript = R"JS((() => {
  const methods = ['OpenURL', 'OpenURLEx', 'Play', 'Stop', 'FullScreen', 'IsFullScreen', 'IsPause', 'IsBuffing',
                   'IsPlaying', 'IsInstalled', 'GetVersion', 'AddUrl', 'IsInit', 'GetListCount', 'ClearList', 'Add'];
  const properties = ['Version', 'Name'];
  // What a plug-in takes: texts, numbers, yes or no, null and undefined.
  // Anything else would reach it as an object, which it refuses; its text
  // (a page's own toString) is never taken for an argument.
  const plain = a => {
    const t = typeof a;
    if (t === 'string' || t === 'number' || t === 'boolean' || a === null || a === undefined) return a;
    throw new TypeError('error the player takes no ' + t + ' argument');
  };
  const arg = a => {
    a = plain(a);
    return typeof a === 'string' ? '"' + a.replace(/\\/g, '\\\\').replace(/"/g, '\\"') + '"' : String(a);
  };
  const value = t => {
    if (t === 'true') return true;
    if (t === 'false') return false;
    if (t === 'null') return null;
    if (t === 'void') return undefined;
    // The host escapes only '"' and '\\' in a text; the rest (control
    // characters among them) comes as it is.
    if (t.startsWith('"')) return t.slice(1, -1).replace(/\\([\s\S])/g, '$1');
    if (t.startsWith('error')) throw new Error(t);
    const n = Number(t);
    return Number.isNaN(n) ? t : n;
  };
  // A text goes whole: the tab that parts the arguments and the escape
  // itself are escaped inside it.
  const comArg = a => {
    a = plain(a);
    return typeof a === 'string' ? 's:' + a.replace(/\\/g, '\\\\').replace(/\t/g, '\\t')
                                 : typeof a === 'boolean' ? 'b:' + (a ? 1 : 0) : 'n:' + a;
  };
  const call = (el, line) => {
    const id = el.getAttribute('data-kavo-element');
    if (id === null) return value('error no such plug-in');
    const x = new XMLHttpRequest();
    // A lone surrogate goes as U+FFFD, as a plug-in's UTF-8 would have it.
    x.open('GET', 'kavo-bridge://call/' + encodeURIComponent((id + ' ' + line).toWellFormed()), false);
    x.send();
    return value(x.responseText);
  };
  const given = new WeakSet();
  const give = el => {
    if (given.has(el)) return;
    given.add(el);
    if (el.localName === 'object') {
      for (const m of methods) el[m] = (...args) => call(el, [m, ...args.map(comArg)].join('\t'));
      return;
    }
    for (const m of methods) el[m] = (...args) => call(el, m + '(' + args.map(arg).join(', ') + ')');
    for (const p of properties)
      Object.defineProperty(el, p, {get: () => call(el, p), set: v => call(el, p + ' = ' + arg(v))});
  };
  const scan = () => {
    for (const el of document.querySelectorAll('[data-kavo-element]')) give(el);
  };
  scan();
  new MutationObserver(scan).observe(document, {subtree: true, childList: true, attributes: true,
                                                attributeFilter: ['data-kavo-element']});
})();)JS";

struct options {
    std::string plugin;
    int width = 1000;
    int height = 720;
    std::string address;
};

std::string parse(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--plugin" && i + 1 < argc) {
            o.plugin = argv[++i];
        } else if (a == "--size" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &o.width, &o.height) != 2 || o.width < 50 || o.height < 50)
                return "bad --size";
        } else if (!a.empty() && a[0] != '-' && o.address.empty()) {
            o.address = a;
        } else {
            return "unknown argument " + a;
        }
    }
    if (o.address.empty()) return "no address";
    return {};
}

// One plug-in element of the page: its instance in a child window of ours.
struct embedded {
    explicit embedded(const nph::plugin_library& lib) : instance(lib) {}
    ~embedded() {
        if (object != nullptr) nph::BrowserFuncs().releaseobject(object);
        if (instance.alive()) instance.Destroy();
        if (control != nullptr) control->InPlaceDeactivate();
        if (control != nullptr) control->Release();
        if (dispatch != nullptr) dispatch->Release();
        if (window != nullptr) DestroyWindow(window);
    }
    nph::instance instance;
    NPObject* object = nullptr;
    // An <object>: the control by class id.
    IDispatch* dispatch = nullptr;
    IInPlaceControl* control = nullptr;
    HWND window = nullptr;
    int width = 0, height = 0;
};

// What the page may lead the view to: the web only. The host's own first
// navigation (the address it was given, a local file perhaps) is its own.
class page_policy : public CWebBrowserEventHandler {
public:
    explicit page_policy(std::function<void()> new_document) : new_document_(std::move(new_document)) {}
    void ExpectOwn() { own_ = true; }
    // Another document in the view: the last one's elements are gone.
    void NavigateComplete2(CWebBrowserUI*, LPCTSTR) override { new_document_(); }
    void BeforeNavigate2(CWebBrowserUI*, LPCTSTR url, bool& cancel) override {
        if (own_) {
            own_ = false;
            return;
        }
        const std::wstring u = url != nullptr ? url : L"";
        if (IsWebAddress(u) || u == L"about:blank" || u == L"about:srcdoc") return;
        cancel = true;
        Refused(u);
    }
    // No other windows: a web page opens in place, nothing else opens.
    void NewWindow3(CWebBrowserUI* b, bool& cancel, DWORD, LPCTSTR, LPCTSTR url) override {
        cancel = true;
        const std::wstring u = url != nullptr ? url : L"";
        if (IsWebAddress(u))
            b->Navigate2(u.c_str());
        else
            Refused(u);
    }

private:
    static void Refused(const std::wstring& url) {
        const std::string u = kavo::platform::utf8_encode(url.substr(0, kMaxPrintedAddress));
        std::printf("refused %s\n", u.c_str());
        std::fflush(stdout);
    }
    std::function<void()> new_document_;
    bool own_ = false;
};

class page_window : public WindowImplBase, public IPageBridge {
public:
    page_window(const nph::plugin_library& lib, std::string address)
        : lib_(lib), address_(std::move(address)), policy_([this] { RemoveAll(); }) {}

    LPCTSTR GetWindowClassName() const override { return L"KavoBrowser"; }
    CDuiString GetSkinFolder() override { return L""; }
    CDuiString GetSkinFile() override {
        return L"<?xml version=\"1.0\" encoding=\"utf-8\"?><Window size=\"1000,720\">"
               L"<VerticalLayout bkcolor=\"#FFFFFFFF\"><WebBrowser name=\"page\" /></VerticalLayout></Window>";
    }
    void InitWindow() override {
        page_ = static_cast<CWebBrowserUI*>(m_PaintManager.FindControl(L"page"));
        if (page_ == nullptr || !page_->GetBackend()->SetPageBridge(this, kPageScript, kHostScript)) {
            std::fprintf(stderr, "kavo_browser: the page has no bridge to the plug-in\n");
            return;
        }
        page_->SetWebBrowserEventHandler(&policy_);
        const std::wstring a(address_.begin(), address_.end());
        policy_.ExpectOwn();
        page_->Navigate2(a.c_str());
    }
    LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override {
        // The plug-ins end while their windows are still there.
        if (uMsg == WM_DESTROY) {
            elements_.clear();
            if (page_ != nullptr) page_->SetWebBrowserEventHandler(nullptr);
        }
        return WindowImplBase::HandleMessage(uMsg, wParam, lParam);
    }
    void OnFinalMessage(HWND h) override {
        WindowImplBase::OnFinalMessage(h);
        PostQuitMessage(0);
    }

    // IPageBridge: "N LINE" runs a line of page script on element N's object.
    std::string Call(const std::string& request) override {
        std::istringstream in(request);
        int id = 0;
        in >> id;
        // The rest of the request, line breaks inside texts and all.
        in >> std::ws;
        const std::string line(std::istreambuf_iterator<char>(in), {});
        auto it = elements_.find(id);
        if (it != elements_.end() && it->second->dispatch != nullptr) return CallControl(it->second->dispatch, line);
        if (it == elements_.end() || it->second->object == nullptr) return "error no such plug-in";
        std::string error;
        auto outcome = nph::RunScriptLine(it->second->instance.npp(), it->second->object, line, &error);
        if (!outcome) return "error " + error;
        return outcome->ok ? outcome->text : "error " + outcome->text;
    }
    // From page script: "log TEXT", "close".
    void Message(const std::string& text) override {
        std::istringstream in(text);
        std::string verb;
        in >> verb;
        if (verb == "close") {
            ::PostMessageW(m_hWnd, WM_CLOSE, 0, 0);
            return;
        }
        if (verb == "log") {
            std::string rest;
            std::getline(in >> std::ws, rest);
            std::printf("page: %s\n", rest.c_str());
            std::fflush(stdout);
        }
    }
    // From the host's own script, which alone knows which elements are
    // plug-ins: "place N X Y W H KIND" (page coordinates), "hide N",
    // "remove N" (the element left the page), "key VK CTRL ALT SHIFT" (a
    // key pressed on the page).
    void HostMessage(const std::string& text) override {
        std::istringstream in(text);
        std::string verb;
        int id = 0;
        in >> verb >> id;
        // The page takes the keyboard once it shows something (as a
        // browser's page does when its window opens), so that the keys
        // pressed over it, with the pointer anywhere, reach its script
        // and through it the player.
        if (!page_focused_ && page_ != nullptr && (verb == "place" || verb == "hide")) {
            page_focused_ = true;
            page_->SetFocus();
        }
        if (verb == "key") {
            int ctrl = 0, alt = 0, shift = 0;
            in >> ctrl >> alt >> shift;
            PageKey(id, ctrl != 0, alt != 0, shift != 0);
        } else if (verb == "place") {
            int x = 0, y = 0, w = 0, h = 0;
            std::string kind;
            in >> x >> y >> w >> h >> kind;
            Place(id, x, y, w, h, kind == "com");
        } else if (verb == "hide") {
            auto it = elements_.find(id);
            if (it != elements_.end() && it->second->window != nullptr) ::ShowWindow(it->second->window, SW_HIDE);
            std::printf("hidden %d\n", id);
            std::fflush(stdout);
        } else if (verb == "remove") {
            Remove(id);
        }
    }

private:
    // A text argument as the page script escaped it ("\\t" a tab, "\\\\" a
    // backslash); nothing when it holds any other escape.
    static std::optional<std::string> Unescape(std::string_view text) {
        std::string out;
        out.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\\') {
                out += text[i];
                continue;
            }
            if (++i == text.size()) return std::nullopt;
            if (text[i] == 't')
                out += '\t';
            else if (text[i] == '\\')
                out += '\\';
            else
                return std::nullopt;
        }
        return out;
    }

    // "Name\tTYPE:VALUE..." (s: text, n: number, b: 0 or 1) as a method call by
    // name on the control; the result in the text form page script reads.
    static std::string CallControl(IDispatch* d, const std::string& line) {
        std::vector<std::string> parts;
        for (size_t at = 0;;) {
            const size_t tab = line.find('\t', at);
            parts.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        // The host's own way to the control, not the page's (names are found
        // without regard to case).
        std::string lower = parts[0];
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "setmode") return "error SetMode is not for pages";
        std::wstring name(parts[0].begin(), parts[0].end());
        LPOLESTR names[] = {name.data()};
        DISPID id = 0;
        if (d->GetIDsOfNames(IID_NULL, names, 1, 0, &id) != S_OK) return "error no method " + parts[0];
        std::vector<VARIANT> args(parts.size() - 1);
        for (auto& v : args) VariantInit(&v);
        for (size_t i = 1; i < parts.size(); ++i) {
            // Arguments go last first.
            VARIANT& v = args[args.size() - i];
            const std::string& p = parts[i];
            const std::string value = p.size() >= 2 ? p.substr(2) : std::string();
            if (p.rfind("s:", 0) == 0) {
                const auto text = Unescape(value);
                if (!text) {
                    for (auto& a : args) VariantClear(&a);
                    return "error a text argument with a wrong escape";
                }
                // Whole, NULs and all: the control decides what it takes.
                const std::wstring wide = kavo::platform::utf8_decode(*text);
                v.vt = VT_BSTR;
                v.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
            } else if (p.rfind("b:", 0) == 0) {
                v.vt = VT_BOOL;
                v.boolVal = value == "1" ? VARIANT_TRUE : VARIANT_FALSE;
            } else {
                v.vt = VT_R8;
                v.dblVal = std::strtod(value.c_str(), nullptr);
                if (v.dblVal == static_cast<double>(static_cast<LONG>(v.dblVal))) {
                    const LONG n = static_cast<LONG>(v.dblVal);
                    v.vt = VT_I4;
                    v.lVal = n;
                }
            }
        }
        DISPPARAMS dp{};
        dp.rgvarg = args.empty() ? nullptr : args.data();
        dp.cArgs = static_cast<UINT>(args.size());
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, nullptr);
        for (auto& v : args) VariantClear(&v);
        std::string text;
        char buf[64];
        if (hr != S_OK) {
            std::snprintf(buf, sizeof buf, "error 0x%08X", static_cast<unsigned>(hr));
            text = buf;
        } else if (result.vt == VT_I4) {
            text = std::to_string(result.lVal);
        } else if (result.vt == VT_BOOL) {
            text = result.boolVal != VARIANT_FALSE ? "true" : "false";
        } else if (result.vt == VT_BSTR) {
            text = "\"";
            for (char c : kavo::platform::utf8_encode(result.bstrVal != nullptr ? result.bstrVal : L"")) {
                if (c == '"' || c == '\\') text += '\\';
                text += c;
            }
            text += "\"";
        } else {
            text = "void";
        }
        VariantClear(&result);
        return text;
    }

    // A key pressed on the page goes to the player the keyboard was last
    // in, else to the first one shown, as if pressed over it: its window
    // (the plug-in's or the control's) takes the player's keys.
    void PageKey(int vk, bool ctrl, bool alt, bool shift) {
        if (vk <= 0 || vk >= 256) return;
        HWND target = nullptr;
        const HWND focus = ::GetFocus();
        for (const auto& [id, e] : elements_) {
            if (e->window == nullptr || !::IsWindowVisible(e->window)) continue;
            const HWND player = ::GetWindow(e->window, GW_CHILD);
            if (player == nullptr) continue;
            if (target == nullptr) target = player;
            if (focus != nullptr && (focus == e->window || ::IsChild(e->window, focus))) {
                target = player;
                break;
            }
        }
        if (target == nullptr) return;
        // The player reads the modifiers from the key state, which saw no
        // key of the page's: they are down for this one message.
        const std::pair<int, bool> modifiers[] = {{VK_CONTROL, ctrl}, {VK_MENU, alt}, {VK_SHIFT, shift}};
        bool was[3];
        for (size_t i = 0; i < 3; ++i) {
            was[i] = ::GetKeyState(modifiers[i].first) < 0;
            kavo::ui::SetKeyDown(modifiers[i].first, modifiers[i].second);
        }
        ::SendMessageW(target, alt ? WM_SYSKEYDOWN : WM_KEYDOWN, static_cast<WPARAM>(vk), 1);
        for (size_t i = 0; i < 3; ++i) kavo::ui::SetKeyDown(modifiers[i].first, was[i]);
    }

    void Remove(int id) {
        if (elements_.erase(id) == 0) return;
        std::printf("removed %d\n", id);
        std::fflush(stdout);
    }
    void RemoveAll() {
        while (!elements_.empty()) Remove(elements_.begin()->first);
    }

    void Place(int id, int x, int y, int w, int h, bool com) {
        if (page_ == nullptr) return;
        // The page's coordinates are the control's. What a page asks for is
        // bounded by the view it shows in: no larger than the view, and
        // placed no further away than its size, so a window made from it
        // costs what a view-sized one does whatever the page says.
        const RECT pr = page_->GetPos();
        const long long vw = std::max<long long>(0, pr.right - pr.left),
                        vh = std::max<long long>(0, pr.bottom - pr.top);
        w = static_cast<int>(std::clamp<long long>(w, 0, vw));
        h = static_cast<int>(std::clamp<long long>(h, 0, vh));
        x = static_cast<int>(std::clamp<long long>(static_cast<long long>(x) + pr.left, pr.left - vw, pr.right));
        y = static_cast<int>(std::clamp<long long>(static_cast<long long>(y) + pr.top, pr.top - vh, pr.bottom));
        auto found = elements_.find(id);
        if (found == elements_.end() && elements_.size() >= kMaxElements) {
            std::printf("refused element %d\n", id);
            std::fflush(stdout);
            return;
        }
        auto& e = elements_[id];
        if (!e) {
            e = std::make_unique<embedded>(lib_);
            e->window = CreateWindowExW(0, L"KavoEmbed", L"", WS_CHILD | WS_CLIPCHILDREN, x, y, w, h, m_hWnd, nullptr,
                                        nullptr, nullptr);
            kavo::ui::FlushDisplay();
            bool started = e->window != nullptr;
            if (started && com) {
                started =
                    CoCreateInstance(CLSID_WebPlayerWnd, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                     reinterpret_cast<void**>(&e->dispatch)) == S_OK &&
                    e->dispatch->QueryInterface(IID_IInPlaceControl, reinterpret_cast<void**>(&e->control)) == S_OK;
            } else if (started) {
                started = e->instance.New(kMime) == NPERR_NO_ERROR;
            }
            if (!started) {
                std::fprintf(stderr, "kavo_browser: the plug-in did not start for element %d\n", id);
                return;
            }
        }
        ::MoveWindow(e->window, x, y, w, h, TRUE);
        ::ShowWindow(e->window, SW_SHOWNOACTIVATE);
        kavo::ui::FlushDisplay();
        if (e->control != nullptr && (w != e->width || h != e->height)) {
            const RECT rc{0, 0, w, h};
            if (e->width == 0)
                e->control->InPlaceActivate(e->window, &rc);
            else
                e->control->SetObjectRects(&rc);
            e->width = w;
            e->height = h;
        } else if (w != e->width || h != e->height) {
            e->width = w;
            e->height = h;
            e->instance.SetWindow(HandleToId(e->window), static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                                  kavo::ui::XDisplay());
            if (e->object == nullptr) e->object = e->instance.ScriptableObject();
        }
        std::printf("placed %d %d %d %d %d\n", id, x, y, w, h);
        std::fflush(stdout);
    }

    const nph::plugin_library& lib_;
    std::string address_;
    CWebBrowserUI* page_ = nullptr;
    page_policy policy_;
    std::map<int, std::unique_ptr<embedded>> elements_;
    bool page_focused_ = false;
};

LRESULT embed_proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    options o;
    if (const std::string error = parse(argc, argv, o); !error.empty()) {
        std::fprintf(stderr, "kavo_browser: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    if (!kavo::ui::SelectDisplay(std::getenv("DISPLAY"))) {
        std::fprintf(stderr, "kavo_browser: no display\n");
        return 1;
    }
    std::string error;
    if (!UseWebViewBrowserBackend(&error)) {
        std::fprintf(stderr, "kavo_browser: no web engine: %s\n", error.c_str());
        return 1;
    }
    const std::string path = nph::FindPlugin(o.plugin, kMime);
    static nph::plugin_library lib;  // loaded for the life of the process
    if (path.empty() || !lib.Load(path, &error) || lib.Initialize() != NPERR_NO_ERROR) {
        std::fprintf(stderr, "kavo_browser: no plug-in%s%s\n", path.empty() ? "" : ": ", error.c_str());
        return 1;
    }
    WNDCLASSW wc{};
    wc.lpfnWndProc = embed_proc;
    wc.lpszClassName = L"KavoEmbed";
    RegisterClassW(&wc);

    auto w = std::make_unique<page_window>(lib, o.address);
    if (w->Create(nullptr, L"kavo_browser", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 0, o.width, o.height) == nullptr) {
        std::fprintf(stderr, "kavo_browser: no window\n");
        return 1;
    }
    w->ShowWindow(true, true);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    w.reset();
    lib.Shutdown();
    return 0;
}
