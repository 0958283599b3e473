/*
 * Runs one painted window's tree of controls: window messages for mouse, keys, timers, paint, size
 * and close become UI events on controls, and the tree is painted into the window's pixel buffer
 * through cairo. The manager tracks which control is hovered, pressed, receiving keys and focused.
 * Fonts, images and default attribute lists are looked up in this manager first and then through a
 * chain of parent managers. Notifications go to registered notifiers at once or are queued behind
 * a posted private message, and that same message also deletes detached control trees. A shared
 * alive flag lets every dispatch loop stop as soon as a callback has destroyed the manager.
 */
#include "platform/ui/duilib/UIManager.h"

#include <pango/pangocairo.h>
#include <unistd.h>

#include <mutex>

#include <algorithm>
#include <climits>
#include <cwchar>

#include "platform/fs/fs.h"
#include "platform/ui/duilib/UIList.h"
#include "platform/ui/duilib/UIRender.h"

namespace DuiLib {

namespace {

// Process-wide and shared by every manager; GetResourceInstance falls back to it.
HINSTANCE g_instance = nullptr;
// Set by SetResourcePath. When not empty it always ends in '/', and ResolveResource puts it in
// front of every relative name.
CDuiString g_resource_path;
// Private messages of the library (outside every range the windows use).
constexpr UINT kAsyncNotifyMessage = 0x7F20;

// Turns backslashes into '/', so "skin\\a.png" becomes "skin/a.png". The argument is taken by
// value and the changed copy is returned.
std::wstring normalize_slashes(std::wstring s) {
    std::replace(s.begin(), s.end(), L'\\', L'/');
    return s;
}

// Returns a new description that the caller owns and must free with pango_font_description_free.
// Underline has no place in a Pango font description, so it is not passed here.
PangoFontDescription* make_font(const CDuiString& name, int size, bool bold, bool italic) {
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, ToUtf8(name.str()).c_str());
    // The size is in pixels and clamped to at least 1, so 0 or a negative size gives 1 px. Pango
    // units are pixels times PANGO_SCALE: 12 px becomes 12 * 1024 = 12288.
    pango_font_description_set_absolute_size(d, std::max(1, size) * PANGO_SCALE);
    if (bold) pango_font_description_set_weight(d, PANGO_WEIGHT_BOLD);
    if (italic) pango_font_description_set_style(d, PANGO_STYLE_ITALIC);
    return d;
}

}  // namespace

namespace {

// Pango's font map is given back when the process ends. Fontconfig keeps
// its caches for the life of the process by design (FcFini asserts while
// pango still holds any font), so leak checkers are told to leave it be.
void release_font_caches_at_exit() {
    // The atexit handler is registered once, however many managers are built.
    static std::once_flag once;
    // Setting the default font map to null at exit drops pango's hold on it, so the map is
    // released.
    std::call_once(once, [] { std::atexit([] { pango_cairo_font_map_set_default(nullptr); }); });
}

}  // namespace

// Each dispatch loop copies this shared_ptr, and the destructor sets the flag to false. A loop
// whose callback deleted this manager then sees false through its own copy and returns without
// touching members.
CPaintManagerUI::CPaintManagerUI() : m_alive(std::make_shared<bool>(true)) {
    release_font_caches_at_exit();
    m_DefaultFont.sFontName = L"Noto Sans CJK SC";
    m_DefaultFont.iSize = 12;
    // The default font always owns a description, which SetDefaultFont and the destructor free.
    m_DefaultFont.desc = make_font(m_DefaultFont.sFontName, 12, false, false);
}

// The alive flag goes false first, so loops higher on the stack stop. The tooltip and timers go
// next, then the tree and any queued detached trees. Control pointers are cleared last.
CPaintManagerUI::~CPaintManagerUI() {
    *m_alive = false;
    if (m_hwndTooltip != nullptr && ::IsWindow(m_hwndTooltip)) ::DestroyWindow(m_hwndTooltip);
    if (m_hWndPaint != nullptr) ::KillTimer(m_hWndPaint, kToolTipTimer);
    // Only the window timers registered through SetTimer are killed here, and the list is then
    // emptied.
    for (auto& t : m_aTimers) ::KillTimer(m_hWndPaint, t.uWinTimer);
    m_aTimers.clear();
    // m_pRoot is cleared before the delete, so nothing reached while the tree is torn down finds
    // the half-deleted tree through it.
    CControlUI* root = m_pRoot;
    m_pRoot = nullptr;
    delete root;
    FlushDelayedCleanup();
    m_pFocus = m_pEventHover = m_pEventClick = m_pEventKey = nullptr;
    for (auto& f : m_aCustomFonts) pango_font_description_free(f.desc);
    pango_font_description_free(m_DefaultFont.desc);
    // Entries cached as missing hold a null surface and are skipped.
    for (auto& [name, img] : m_mImageHash) {
        (void)name;
        if (img.surface) cairo_surface_destroy(img.surface);
    }
}

// Only stores the window. Every window call in this class uses m_hWndPaint, so this must come
// before any message is routed here.
void CPaintManagerUI::Init(HWND hWnd) { m_hWndPaint = hWnd; }

// The flag makes the next WM_PAINT or PaintAll run Layout. Invalidating the whole client area
// without erasing schedules that paint.
void CPaintManagerUI::NeedUpdate() {
    m_bUpdateNeeded = true;
    if (m_hWndPaint != nullptr) ::InvalidateRect(m_hWndPaint, nullptr, FALSE);
}

// Only this rectangle is repainted; no layout is run.
void CPaintManagerUI::Invalidate(RECT& rcItem) {
    if (m_hWndPaint != nullptr) ::InvalidateRect(m_hWndPaint, &rcItem, FALSE);
}

// The client rectangle starts at 0,0, so right and bottom are the width and height.
SIZE CPaintManagerUI::GetClientSize() const {
    RECT rc{};
    ::GetClientRect(m_hWndPaint, &rc);
    return {rc.right, rc.bottom};
}

// The window is resized only while no tree is attached. After that the size is just stored.
void CPaintManagerUI::SetInitSize(int cx, int cy) {
    m_szInitWindowSize = {cx, cy};
    if (m_pRoot == nullptr && m_hWndPaint != nullptr)
        ::SetWindowPos(m_hWndPaint, nullptr, 0, 0, cx, cy, SWP_NOZORDER | SWP_NOMOVE | SWP_NOACTIVATE);
}

HINSTANCE CPaintManagerUI::GetInstance() { return g_instance; }
void CPaintManagerUI::SetInstance(HINSTANCE hInst) { g_instance = hInst; }

namespace {
HINSTANCE g_resource_instance = nullptr;
}  // namespace

HINSTANCE CPaintManagerUI::GetResourceInstance() {
    // Falls back to the process instance when no resource instance was set.
    return g_resource_instance != nullptr ? g_resource_instance : g_instance;
}
void CPaintManagerUI::SetResourceInstance(HINSTANCE hInst) { g_resource_instance = hInst; }

CDuiString CPaintManagerUI::GetInstancePath() {
    // readlink does not add a terminating NUL and returns the byte count. One byte is kept spare
    // and the string is built from exactly n bytes. On failure the result is empty.
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return CDuiString();
    std::string p(buf, static_cast<size_t>(n));
    // The +1 keeps the trailing slash, so "/opt/app/bin/app" gives "/opt/app/bin/". With no slash
    // at all, npos + 1 wraps to 0 and the result is empty.
    p = p.substr(0, p.rfind('/') + 1);
    return CDuiString(FromUtf8(p));
}

const CDuiString& CPaintManagerUI::GetResourcePath() { return g_resource_path; }

// A null or empty argument leaves the path empty, with no slash added. "skin\\default" is stored
// as "skin/default/".
void CPaintManagerUI::SetResourcePath(LPCTSTR pStrPath) {
    std::wstring p = normalize_slashes(pStrPath ? pStrPath : L"");
    if (!p.empty() && p.back() != L'/') p += L'/';
    g_resource_path = p;
}

// Names that do not start with '/' are joined to the resource path. With the path "skin/", the
// name "img\\bg.png" becomes "skin/img/bg.png" before fs_name turns it into the narrow name that
// cairo opens.
std::string CPaintManagerUI::ResolveResource(LPCTSTR pstrName) {
    std::wstring n = normalize_slashes(pstrName ? pstrName : L"");
    // A file-system path: an install folder of any name is found.
    if (!n.empty() && n[0] == L'/') return kavo::platform::fs_name(n);
    return kavo::platform::fs_name(g_resource_path.str() + n);
}

// The walk follows each parent link up from pm and rejects pm if the chain reaches this manager. A
// rejected call keeps the old parent. A null pm skips the loop and clears the parent.
bool CPaintManagerUI::UseParentResource(CPaintManagerUI* pm) {
    if (pm == this) return false;
    // A chain that leads back here would loop for ever.
    for (CPaintManagerUI* p = pm; p != nullptr; p = p->m_pParentResourcePM)
        if (p == this) return false;
    m_pParentResourcePM = pm;
    return true;
}

// Ids are positions in order of adding: the first font is 0, the second 1. Each call adds a new
// entry with its own description, even for a duplicate. Underline is only stored in TFontInfo.
int CPaintManagerUI::AddFont(LPCTSTR name, int nSize, bool bBold, bool bUnderline, bool bItalic) {
    TFontInfo f;
    f.sFontName = name;
    f.iSize = nSize;
    f.bBold = bBold;
    f.bUnderline = bUnderline;
    f.bItalic = bItalic;
    f.desc = make_font(f.sFontName, nSize, bBold, bItalic);
    m_aCustomFonts.push_back(f);
    return static_cast<int>(m_aCustomFonts.size()) - 1;
}

void CPaintManagerUI::SetDefaultFont(LPCTSTR name, int nSize, bool bBold, bool bUnderline, bool bItalic) {
    // The old description is freed here. A desc pointer read earlier from the default font no
    // longer holds after this call and must be fetched again.
    pango_font_description_free(m_DefaultFont.desc);
    m_DefaultFont.sFontName = name;
    m_DefaultFont.iSize = nSize;
    m_DefaultFont.bBold = bBold;
    m_DefaultFont.bUnderline = bUnderline;
    m_DefaultFont.bItalic = bItalic;
    m_DefaultFont.desc = make_font(m_DefaultFont.sFontName, nSize, bBold, bItalic);
}

// A valid id gives this manager's own font. If the id is out of range and this manager has no
// custom fonts, the parent is asked with the same id; otherwise the default font is returned. With
// 2 custom fonts, id 5 gives this manager's default and never the parent's. The result is never
// null.
TFontInfo* CPaintManagerUI::GetFontInfo(int id) {
    if (id >= 0 && id < static_cast<int>(m_aCustomFonts.size())) return &m_aCustomFonts[static_cast<size_t>(id)];
    if (m_aCustomFonts.empty() && m_pParentResourcePM != nullptr) return m_pParentResourcePM->GetFontInfo(id);
    return &m_DefaultFont;
}

// Search order is this cache, then the parent chain, and only then a load here. A name cached here
// as missing returns null at once and never reaches the parent.
const TImageInfo* CPaintManagerUI::GetImage(LPCTSTR bitmap) {
    if (bitmap == nullptr || *bitmap == 0) return nullptr;
    auto it = m_mImageHash.find(bitmap);
    if (it != m_mImageHash.end()) return it->second.surface ? &it->second : nullptr;
    if (m_pParentResourcePM != nullptr) {
        // The parent's lookup may itself load and cache the file, so an image found once through
        // the parent stays in the parent's cache.
        if (const TImageInfo* p = m_pParentResourcePM->GetImage(bitmap)) return p;
    }
    return GetImageEx(bitmap);
}

const TImageInfo* CPaintManagerUI::GetImageEx(LPCTSTR bitmap) {
    TImageInfo info;
    // Only PNG is read. cairo returns an error surface, not null, for a missing or unreadable
    // file, so the status check decides.
    cairo_surface_t* s = cairo_image_surface_create_from_png(ResolveResource(bitmap).c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        info.surface = s;
        info.nX = cairo_image_surface_get_width(s);
        info.nY = cairo_image_surface_get_height(s);
    } else {
        cairo_surface_destroy(s);  // remembered as missing: no retry on every paint
    }
    // The entry is created or overwritten, so a missing file is stored with a null surface and
    // later lookups return null without touching the disk.
    auto& slot = m_mImageHash[bitmap];
    slot = info;
    return slot.surface ? &slot : nullptr;
}

void CPaintManagerUI::AddDefaultAttributeList(LPCTSTR name, LPCTSTR list) {
    // A null name is ignored. A null list is stored as an empty string, which
    // GetDefaultAttributeList still finds, and a later call replaces the entry.
    if (name == nullptr) return;
    m_DefaultAttrHash[name] = list ? list : L"";
}

// The returned pointer points into the stored string and holds only until that entry is replaced
// or removed. Only a name absent here goes on to the parent; an empty stored list stops the
// search.
LPCTSTR CPaintManagerUI::GetDefaultAttributeList(LPCTSTR name) const {
    if (name == nullptr) return nullptr;
    auto it = m_DefaultAttrHash.find(name);
    if (it != m_DefaultAttrHash.end()) return it->second.c_str();
    if (m_pParentResourcePM != nullptr) return m_pParentResourcePM->GetDefaultAttributeList(name);
    return nullptr;
}

// Touches only this manager's own table. Returns false for a null name or an entry that is not
// there.
bool CPaintManagerUI::RemoveDefaultAttributeList(LPCTSTR name) { return name && m_DefaultAttrHash.erase(name) > 0; }

// Focus is dropped first, so the old focused control gets its kill-focus while it is still
// attached. Event targets are cleared, and the old root is queued rather than deleted. Attaching
// the same root again does not queue it.
bool CPaintManagerUI::AttachDialog(CControlUI* pControl) {
    if (pControl == nullptr) return false;
    SetFocus(nullptr);
    m_pEventKey = m_pEventHover = m_pEventClick = nullptr;
    // The old tree may be the one whose event brought us here: delete it later.
    if (m_pRoot != nullptr && m_pRoot != pControl) AddDelayedCleanup(m_pRoot);
    m_pRoot = pControl;
    m_bUpdateNeeded = true;
    m_bFirstLayout = true;
    NeedUpdate();
    return InitControls(pControl);
}

// Binds the control to this manager under the given parent, or under its own parent when none is
// given. Returns true for any non-null control.
bool CPaintManagerUI::InitControls(CControlUI* pControl, CControlUI* pParent) {
    if (pControl == nullptr) return false;
    pControl->SetManager(this, pParent != nullptr ? pParent : pControl->GetParent(), true);
    return true;
}

// Only clears this manager's references to the control; nothing is deleted.
void CPaintManagerUI::ReapObjects(CControlUI* pControl) { ControlRemoved(pControl); }

// Drops every reference held here to this one control so none is left once it is deleted. That
// covers event targets, focus, its timers, option group membership and the root. The tooltip is
// hidden while the control is hovered. Queued async notifications from it get a null sender, which
// FlushAsyncNotify skips.
void CPaintManagerUI::ControlRemoved(CControlUI* c) {
    if (c == nullptr) return;
    if (m_pEventHover == c) HideToolTip();
    if (m_pEventKey == c) m_pEventKey = nullptr;
    if (m_pEventHover == c) m_pEventHover = nullptr;
    if (m_pEventClick == c) m_pEventClick = nullptr;
    if (m_pFocus == c) m_pFocus = nullptr;
    KillTimer(c);
    for (auto& [name, group] : m_mOptionGroup) {
        (void)name;
        group.erase(std::remove(group.begin(), group.end(), c), group.end());
    }
    for (auto& n : m_aAsyncNotify)
        if (n.pSender == c) n.pSender = nullptr;
    if (m_pRoot == c) m_pRoot = nullptr;
}

// The control is detached and its references dropped, then the control is queued. The posted
// message makes MessageHandler delete it on a later pass of the message loop, after the event that
// asked for the removal has unwound.
void CPaintManagerUI::AddDelayedCleanup(CControlUI* pControl) {
    if (pControl == nullptr) return;
    pControl->SetManager(this, nullptr, false);
    ControlRemoved(pControl);
    m_aDelayedCleanup.push_back(pControl);
    ::PostMessageW(m_hWndPaint, kAsyncNotifyMessage, 0, 0);
}

// Each pass swaps the queue into a local batch because deleting a control can queue more controls.
// The loop repeats until a pass queues none.
void CPaintManagerUI::FlushDelayedCleanup() {
    while (!m_aDelayedCleanup.empty()) {
        std::vector<CControlUI*> batch;
        batch.swap(m_aDelayedCleanup);
        for (CControlUI* c : batch) delete c;
    }
}

bool CPaintManagerUI::AddOptionGroup(LPCTSTR name, CControlUI* pControl) {
    // Null arguments return before any group is created. A control already in the group is not
    // added twice and gives false.
    if (name == nullptr || pControl == nullptr) return false;
    auto& g = m_mOptionGroup[name];
    if (std::find(g.begin(), g.end(), pControl) != g.end()) return false;
    g.push_back(pControl);
    return true;
}

// Null for a group never created. A group emptied by removals still exists and gives an empty
// vector.
std::vector<CControlUI*>* CPaintManagerUI::GetOptionGroup(LPCTSTR name) {
    if (name == nullptr) return nullptr;
    auto it = m_mOptionGroup.find(name);
    return it == m_mOptionGroup.end() ? nullptr : &it->second;
}

void CPaintManagerUI::RemoveOptionGroup(LPCTSTR name, CControlUI* pControl) {
    auto* g = GetOptionGroup(name);
    // Removes every copy of the control. An unknown group or null name does nothing.
    if (g != nullptr) g->erase(std::remove(g->begin(), g->end(), pControl), g->end());
}

// The old control is cleared from m_pFocus before its kill-focus event, so a SetFocus called from
// inside that event sees no focus. The kill-focus event carries the control gaining focus, or
// null, as its sender.
void CPaintManagerUI::SetFocus(CControlUI* pControl) {
    if (pControl == m_pFocus) return;
    if (m_pFocus != nullptr) {
        TEventUI event;
        event.Type = UIEVENT_KILLFOCUS;
        event.pSender = pControl;
        event.dwTimestamp = ::GetTickCount();
        CControlUI* old = m_pFocus;
        m_pFocus = nullptr;
        old->Event(event);
        SendNotify(old, DUI_MSGTYPE_KILLFOCUS);
    }
    // Only a visible, enabled control of this manager takes focus; otherwise focus stays null.
    // Passing null just clears it.
    if (pControl != nullptr && pControl->GetManager() == this && pControl->IsVisible() && pControl->IsEnabled()) {
        m_pFocus = pControl;
        TEventUI event;
        event.Type = UIEVENT_SETFOCUS;
        event.pSender = pControl;
        event.dwTimestamp = ::GetTickCount();
        m_pFocus->Event(event);
        SendNotify(m_pFocus, DUI_MSGTYPE_SETFOCUS);
    }
}

namespace {

// The tooltip window: its text on a pale background with a thin border,
// in the owning manager's default font.
LRESULT tooltip_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    // Every message but WM_PAINT goes to the default window procedure.
    if (msg != WM_PAINT) return ::DefWindowProcW(h, msg, w, l);
    PAINTSTRUCT ps;
    ::BeginPaint(h, &ps);
    // ShowToolTip stores the manager pointer after creating the window. DrawTextW gets it so font
    // id -1 resolves to that manager's font.
    auto* pm = reinterpret_cast<CPaintManagerUI*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
    kavo::ui::surface s = kavo::ui::GetWindowSurface(h);
    if (s.pixels != nullptr && s.width > 0 && s.height > 0) {
        // Wraps the window's pixel buffer without copying, so cairo draws straight into it.
        cairo_surface_t* cs = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(s.pixels),
                                                                  CAIRO_FORMAT_ARGB32, s.width, s.height, s.stride);
        cairo_t* cr = cairo_create(cs);
        RECT all{0, 0, s.width, s.height};
        CRenderEngine::DrawColor(cr, all, 0xFFFFFFE8);
        CRenderEngine::DrawRect(cr, all, 1, 0xFF767676);
        // Leaves 6 px on each side, which matches the 12 px ShowToolTip adds to the text width.
        RECT text{6, 0, s.width - 6, s.height};
        std::wstring t = ::GetWindowTextString(h);
        CRenderEngine::DrawTextW(cr, pm, text, t.c_str(), 0xFF202020, -1, DT_SINGLELINE | DT_VCENTER);
        cairo_destroy(cr);
        // Drawing is flushed into the buffer before the wrapping surface is destroyed.
        cairo_surface_flush(cs);
        cairo_surface_destroy(cs);
    }
    ::EndPaint(h, &ps);
    return 0;
}

const wchar_t* tooltip_class() {
    // The static local registers the class once. A failed registration is not retried, and the
    // name is returned either way.
    static const bool registered = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = tooltip_proc;
        wc.lpszClassName = L"KavoToolTip";
        return ::RegisterClassW(&wc) != 0;
    }();
    (void)registered;
    return L"KavoToolTip";
}

// FindControl callback. It always returns null so the search visits every control, and it collects
// tab stops into the vector passed as data. For list items, only the item at the owner's current
// selection counts, or index 0 when nothing is selected or there is no owner. With selection 3,
// only item 3 is a stop, so Tab enters a list once.
CControlUI* collect_tab_stop(CControlUI* c, void* data) {
    if ((c->GetControlFlags() & UIFLAG_TABSTOP) == 0) return nullptr;
    if (auto* item = static_cast<IListItemUI*>(c->GetInterface(L"ListItem"))) {
        IListOwnerUI* owner = item->GetOwner();
        int sel = owner != nullptr ? owner->GetCurSel() : -1;
        if (item->GetIndex() != (sel >= 0 ? sel : 0)) return nullptr;
    }
    static_cast<std::vector<CControlUI*>*>(data)->push_back(c);
    return nullptr;
}

}  // namespace

// Reached from WM_TIMER once the hover delay started in WM_MOUSEMOVE has run out. Nothing shows
// without a window, a hovered control or tip text.
void CPaintManagerUI::ShowToolTip() {
    if (m_hWndPaint == nullptr || m_pEventHover == nullptr) return;
    CDuiString tip = m_pEventHover->GetToolTip();
    if (tip.IsEmpty()) return;
    POINT pt = m_ptLastMousePos;
    ::ClientToScreen(m_hWndPaint, &pt);
    TFontInfo* fi = GetFontInfo(-1);
    // The last caret offset is taken as the text width, plus 12 px of padding. The height is the
    // default font size plus 10. A 12 px font and 80 px of text give a 92 x 22 window.
    int cx = CRenderEngine::GetCaretOffsets(this, tip, -1).back() + 12;
    int cy = (fi != nullptr ? fi->iSize : 12) + 10;
    // Below the pointer, kept on its monitor's work area.
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    // Placed 20 px below the pointer.
    int x = pt.x, y = pt.y + 20;
    if (::GetMonitorInfoW(::MonitorFromPoint(pt, MONITOR_DEFAULTTONEAREST), &mi)) {
        // x is kept within [left, right - cx]. With a work area right edge at 1920, cx 92 and the
        // pointer at 1900, x becomes 1828. A tip wider than the area starts at the left edge.
        x = std::max<int>(mi.rcWork.left, std::min<int>(x, mi.rcWork.right - cx));
        // Without room below, it goes above the pointer with a 4 px gap: y = pt.y - cy - 4.
        if (y + cy > mi.rcWork.bottom) y = pt.y - cy - 4;
    }
    // Created lazily and then reused, and created again if its window has been destroyed.
    if (m_hwndTooltip == nullptr || !::IsWindow(m_hwndTooltip)) {
        m_hwndTooltip = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, tooltip_class(), tip, WS_POPUP, x, y, cx,
                                          cy, m_hWndPaint, nullptr, nullptr, nullptr);
        if (m_hwndTooltip == nullptr) return;
        ::SetWindowLongPtrW(m_hwndTooltip, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    } else {
        ::SetWindowTextW(m_hwndTooltip, tip);
        ::SetWindowPos(m_hwndTooltip, HWND_TOPMOST, x, y, cx, cy, SWP_NOACTIVATE);
        ::InvalidateRect(m_hwndTooltip, nullptr, FALSE);
    }
    ::ShowWindow(m_hwndTooltip, SW_SHOWNOACTIVATE);
}

// Killing the timer too means a tip that is scheduled but not yet shown never appears. The window
// is kept for reuse.
void CPaintManagerUI::HideToolTip() {
    if (m_hWndPaint != nullptr) ::KillTimer(m_hWndPaint, kToolTipTimer);
    if (m_hwndTooltip != nullptr && ::IsWindowVisible(m_hwndTooltip)) ::ShowWindow(m_hwndTooltip, SW_HIDE);
}

// The stop list is rebuilt on each call in FindControl's order over visible, enabled controls.
// Movement wraps: with 4 stops, back from stop 0 gives (0 + 4 - 1) % 4 = 3. When focus is not a
// stop, forward starts at the first stop and backward at the last.
bool CPaintManagerUI::SetNextTabControl(bool bForward) {
    if (m_pRoot == nullptr) return false;
    std::vector<CControlUI*> stops;
    m_pRoot->FindControl(collect_tab_stop, &stops, UIFIND_VISIBLE | UIFIND_ENABLED);
    if (stops.empty()) return false;
    auto it = std::find(stops.begin(), stops.end(), m_pFocus);
    size_t n = stops.size();
    size_t next;
    if (it == stops.end())
        next = bForward ? 0 : n - 1;
    else {
        size_t i = static_cast<size_t>(it - stops.begin());
        next = bForward ? (i + 1) % n : (i + n - 1) % n;
    }
    m_bKeyboardFocus = true;
    SetFocus(stops[next]);
    return true;
}

// Each control and local id pair gets its own window timer id from the incrementing counter.
// Calling again for the same pair restarts that window timer with the new interval. The call fails
// with no window or no control.
bool CPaintManagerUI::SetTimer(CControlUI* pControl, UINT nTimerID, UINT uElapse) {
    if (pControl == nullptr || m_hWndPaint == nullptr) return false;
    for (auto& t : m_aTimers) {
        if (t.pSender == pControl && t.nLocalID == nTimerID)
            return ::SetTimer(m_hWndPaint, t.uWinTimer, uElapse, nullptr) != 0;
    }
    UINT_PTR id = ++m_uTimerID;
    if (::SetTimer(m_hWndPaint, id, uElapse, nullptr) == 0) return false;
    m_aTimers.push_back({pControl, nTimerID, id});
    return true;
}

// Kills only the matching pair and returns false when there is none.
bool CPaintManagerUI::KillTimer(CControlUI* pControl, UINT nTimerID) {
    for (auto it = m_aTimers.begin(); it != m_aTimers.end(); ++it) {
        if (it->pSender == pControl && it->nLocalID == nTimerID) {
            ::KillTimer(m_hWndPaint, it->uWinTimer);
            m_aTimers.erase(it);
            return true;
        }
    }
    return false;
}

// Kills every timer of the control. The iterator returned by erase keeps the loop valid.
void CPaintManagerUI::KillTimer(CControlUI* pControl) {
    for (auto it = m_aTimers.begin(); it != m_aTimers.end();) {
        if (it->pSender == pControl) {
            ::KillTimer(m_hWndPaint, it->uWinTimer);
            it = m_aTimers.erase(it);
        } else {
            ++it;
        }
    }
}

void CPaintManagerUI::SetCapture() {
    ::SetCapture(m_hWndPaint);
    // m_bMouseCapture records the state. ReleaseCapture releases whichever window holds the
    // capture.
    m_bMouseCapture = true;
}

void CPaintManagerUI::ReleaseCapture() {
    ::ReleaseCapture();
    m_bMouseCapture = false;
}

bool CPaintManagerUI::AddNotifier(INotifyUI* p) {
    // Null and duplicate notifiers are rejected.
    if (p == nullptr || std::find(m_aNotifiers.begin(), m_aNotifiers.end(), p) != m_aNotifiers.end()) return false;
    m_aNotifiers.push_back(p);
    return true;
}

bool CPaintManagerUI::RemoveNotifier(INotifyUI* p) {
    auto it = std::find(m_aNotifiers.begin(), m_aNotifiers.end(), p);
    if (it == m_aNotifiers.end()) return false;
    *it = nullptr;  // a notifier may leave during a notification; the slot is dropped afterwards
    if (!m_bInNotify)
        m_aNotifiers.erase(std::remove(m_aNotifiers.begin(), m_aNotifiers.end(), nullptr), m_aNotifiers.end());
    return true;
}

// The mouse position and time are stamped at the call, so a queued message carries the values from
// when it was queued. Async messages are copied into the queue and delivered later by
// FlushAsyncNotify.
void CPaintManagerUI::SendNotify(TNotifyUI& Msg, bool bAsync) {
    Msg.ptMouse = m_ptLastMousePos;
    Msg.dwTimestamp = ::GetTickCount();
    if (bAsync) {
        m_aAsyncNotify.push_back(Msg);
        ::PostMessageW(m_hWndPaint, kAsyncNotifyMessage, 0, 0);
        return;
    }
    std::shared_ptr<bool> alive = m_alive;
    // Only the outermost call clears m_bInNotify and compacts the list. Nested calls from inside a
    // Notify leave alone the slots the outer loop is still indexing.
    bool outer = !m_bInNotify;
    m_bInNotify = true;
    // The size is re-read on each pass, so a notifier added during delivery also receives this
    // message.
    for (size_t i = 0; i < m_aNotifiers.size(); ++i) {
        INotifyUI* n = m_aNotifiers[i];
        if (n == nullptr) continue;
        n->Notify(Msg);
        if (!*alive) return;  // a notifier destroyed the window and this manager
    }
    if (outer) {
        m_bInNotify = false;
        m_aNotifiers.erase(std::remove(m_aNotifiers.begin(), m_aNotifiers.end(), nullptr), m_aNotifiers.end());
    }
}

void CPaintManagerUI::SendNotify(CControlUI* pControl, LPCTSTR pstrMessage, WPARAM wParam, LPARAM lParam, bool bAsync) {
    TNotifyUI Msg;
    Msg.pSender = pControl;
    Msg.sType = pstrMessage;
    Msg.wParam = wParam;
    Msg.lParam = lParam;
    SendNotify(Msg, bAsync);
}

// Delivery is first in, first out. Each entry is removed before it is delivered, so notifications
// queued by a notifier go to the back and are delivered in this same flush.
void CPaintManagerUI::FlushAsyncNotify() {
    std::shared_ptr<bool> alive = m_alive;
    while (!m_aAsyncNotify.empty()) {
        TNotifyUI n = m_aAsyncNotify.front();
        m_aAsyncNotify.erase(m_aAsyncNotify.begin());
        if (n.pSender == nullptr) continue;  // its control has gone
        for (size_t i = 0; i < m_aNotifiers.size(); ++i) {
            if (m_aNotifiers[i] == nullptr) continue;
            m_aNotifiers[i]->Notify(n);
            if (!*alive) return;
        }
    }
}

// Pre-message filters run before the ordinary filters. Null and duplicate filters are rejected.
bool CPaintManagerUI::AddPreMessageFilter(IMessageFilterUI* p) {
    if (p == nullptr ||
        std::find(m_aPreMessageFilters.begin(), m_aPreMessageFilters.end(), p) != m_aPreMessageFilters.end())
        return false;
    m_aPreMessageFilters.push_back(p);
    return true;
}
// Removes the filter at once and returns false when it is not registered.
bool CPaintManagerUI::RemovePreMessageFilter(IMessageFilterUI* p) {
    auto it = std::find(m_aPreMessageFilters.begin(), m_aPreMessageFilters.end(), p);
    if (it == m_aPreMessageFilters.end()) return false;
    m_aPreMessageFilters.erase(it);
    return true;
}
// Null and duplicate filters are rejected.
bool CPaintManagerUI::AddMessageFilter(IMessageFilterUI* p) {
    if (p == nullptr || std::find(m_aMessageFilters.begin(), m_aMessageFilters.end(), p) != m_aMessageFilters.end())
        return false;
    m_aMessageFilters.push_back(p);
    return true;
}
bool CPaintManagerUI::RemoveMessageFilter(IMessageFilterUI* p) {
    auto it = std::find(m_aMessageFilters.begin(), m_aMessageFilters.end(), p);
    if (it == m_aMessageFilters.end()) return false;
    m_aMessageFilters.erase(it);
    return true;
}

// Accepts the first control offered. The point test comes from the flags FindSubControlByPoint
// passes.
CControlUI* CPaintManagerUI::__FindControlFromPoint(CControlUI* pThis, void*) { return pThis; }

// pData is the wide name, compared with each control's name.
CControlUI* CPaintManagerUI::__FindControlFromNameHash(CControlUI* pThis, void* pData) {
    const wchar_t* name = static_cast<const wchar_t*>(pData);
    return pThis->GetName() == name ? pThis : nullptr;
}

// Matches controls that report they need an update.
CControlUI* CPaintManagerUI::__FindControlFromUpdate(CControlUI* pThis, void*) {
    return pThis->IsUpdateNeeded() ? pThis : nullptr;
}

CControlUI* CPaintManagerUI::FindControl(POINT pt) const { return FindSubControlByPoint(nullptr, pt); }

CControlUI* CPaintManagerUI::FindControl(LPCTSTR pstrName) const { return FindSubControlByName(nullptr, pstrName); }

// Returns the topmost visible, hit-testable control at the point, or null when there is no tree.
CControlUI* CPaintManagerUI::FindSubControlByPoint(CControlUI* pParent, POINT pt) const {
    if (pParent == nullptr) pParent = m_pRoot;
    if (pParent == nullptr) return nullptr;
    return pParent->FindControl(__FindControlFromPoint, &pt, UIFIND_VISIBLE | UIFIND_HITTEST | UIFIND_TOP_FIRST);
}

// Searches every control under pParent, or under the root when pParent is null.
CControlUI* CPaintManagerUI::FindSubControlByName(CControlUI* pParent, LPCTSTR pstrName) const {
    if (pParent == nullptr) pParent = m_pRoot;
    // An empty name is no name: it finds nothing rather than the first unnamed control.
    if (pParent == nullptr || pstrName == nullptr || *pstrName == 0) return nullptr;
    return pParent->FindControl(__FindControlFromNameHash, const_cast<wchar_t*>(pstrName), UIFIND_ALL);
}

// iIndex counts matches of the exact, case-sensitive class name. Index 1 skips the first match (1
// becomes 0) and returns the second. A negative index never reaches 0 and finds nothing.
CControlUI* CPaintManagerUI::FindSubControlByClass(CControlUI* pParent, LPCTSTR pstrClass, int iIndex) {
    if (pParent == nullptr) pParent = m_pRoot;
    if (pParent == nullptr || pstrClass == nullptr) return nullptr;
    struct data {
        LPCTSTR cls;
        int index;
    } d{pstrClass, iIndex};
    return pParent->FindControl(
        [](CControlUI* c, void* p) -> CControlUI* {
            auto* dd = static_cast<data*>(p);
            if (wcscmp(c->GetClass(), dd->cls) != 0) return nullptr;
            return dd->index-- == 0 ? c : nullptr;
        },
        &d, UIFIND_ALL);
}

// The flag is cleared even when the client area is empty, as when minimised. Positions are then
// left as they were.
void CPaintManagerUI::Layout() {
    if (m_pRoot == nullptr) return;
    RECT rc{};
    ::GetClientRect(m_hWndPaint, &rc);
    m_bUpdateNeeded = false;
    if (!IsRectEmpty(rc)) m_pRoot->SetPos(rc, false);
}

// Clips to rcPaint, fills it white and paints the tree into the window buffer. It does not present
// the buffer; PaintAll does that itself.
void CPaintManagerUI::Paint(const RECT& rcPaint) {
    kavo::ui::surface s = kavo::ui::GetWindowSurface(m_hWndPaint);
    if (s.pixels == nullptr || s.width <= 0 || s.height <= 0) return;
    cairo_surface_t* cs = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(s.pixels),
                                                              CAIRO_FORMAT_ARGB32, s.width, s.height, s.stride);
    cairo_t* cr = cairo_create(cs);
    cairo_rectangle(cr, rcPaint.left, rcPaint.top, rcPaint.right - rcPaint.left, rcPaint.bottom - rcPaint.top);
    cairo_clip(cr);
    // What no control covers shows white, as a fresh window would.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    if (m_pRoot != nullptr) m_pRoot->DoPaint(cr, rcPaint);
    cairo_destroy(cr);
    cairo_surface_flush(cs);
    cairo_surface_destroy(cs);
}

// Lays out if needed, paints the whole client area and presents it, bypassing WM_PAINT, so
// WINDOWINIT is not sent from here.
void CPaintManagerUI::PaintAll() {
    SIZE sz = GetClientSize();
    if (m_bUpdateNeeded) Layout();
    RECT all{0, 0, sz.cx, sz.cy};
    Paint(all);
    kavo::ui::PresentWindow(m_hWndPaint, all);
}

// Filters run in order, and the first one that sets handled wins and gives lRes. Returns false
// when none handles the message.
bool CPaintManagerUI::PreMessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lRes) {
    for (size_t i = 0; i < m_aPreMessageFilters.size(); ++i) {
        bool handled = false;
        LRESULT r = m_aPreMessageFilters[i]->MessageHandler(uMsg, wParam, lParam, handled);
        if (handled) {
            lRes = r;
            return true;
        }
    }
    return false;
}

// Always false: nothing is translated here.
bool CPaintManagerUI::TranslateMessage(const MSG*) { return false; }

// A true return means handled. On false the caller's default handling runs, which is why WM_SIZE
// returns false even after its work. Filters come first and can take any message.
bool CPaintManagerUI::MessageHandler(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lRes) {
    if (m_hWndPaint == nullptr) return false;
    std::shared_ptr<bool> alive = m_alive;
    for (size_t i = 0; i < m_aMessageFilters.size(); ++i) {
        bool handled = false;
        LRESULT r = m_aMessageFilters[i]->MessageHandler(uMsg, wParam, lParam, handled);
        if (!*alive) return true;
        if (handled) {
            lRes = r;
            return true;
        }
    }
    TEventUI event;
    event.dwTimestamp = ::GetTickCount();
    switch (uMsg) {
        // Detached trees are deleted before queued notifications go out.
        case kAsyncNotifyMessage:
            FlushDelayedCleanup();
            FlushAsyncNotify();
            lRes = 0;
            return true;
        case WM_PAINT: {
            RECT rcPaint{};
            // With no update region there is nothing to paint, so the message counts as handled
            // without BeginPaint.
            if (!::GetUpdateRect(m_hWndPaint, &rcPaint, FALSE)) {
                lRes = 0;
                return true;
            }
            // Without a tree the update region is only filled white.
            if (m_pRoot == nullptr) {
                PAINTSTRUCT ps;
                ::BeginPaint(m_hWndPaint, &ps);
                Paint(ps.rcPaint);
                ::EndPaint(m_hWndPaint, &ps);
                return true;
            }
            // Layout can move controls outside the region being painted, so after it the whole
            // client area is invalidated. WINDOWINIT goes out once, and layout runs again if a
            // notifier changed the tree.
            if (m_bUpdateNeeded) {
                Layout();
                if (m_bFirstLayout) {
                    // Once, after the first layout: hosted controls have their size by now.
                    m_bFirstLayout = false;
                    SendNotify(m_pRoot, DUI_MSGTYPE_WINDOWINIT);
                    if (!*alive) return true;
                    if (m_bUpdateNeeded) Layout();
                }
                SIZE sz = GetClientSize();
                RECT all{0, 0, sz.cx, sz.cy};
                ::InvalidateRect(m_hWndPaint, &all, FALSE);
            }
            PAINTSTRUCT ps;
            ::BeginPaint(m_hWndPaint, &ps);
            Paint(ps.rcPaint);
            ::EndPaint(m_hWndPaint, &ps);
            lRes = 0;
            return true;
        }
        case WM_SIZE:
            // The root is marked so it lays out its children again.
            if (m_pRoot != nullptr) m_pRoot->NeedUpdate();
            NeedUpdate();
            return false;
        case WM_TIMER:
            // The tooltip timer fires once: it is killed and the tip is shown.
            if (wParam == kToolTipTimer) {
                ::KillTimer(m_hWndPaint, kToolTipTimer);
                ShowToolTip();
                lRes = 0;
                return true;
            }
            // The first entry with this window id gets UIEVENT_TIMER, carrying the control's own
            // local id in wParam rather than the window id.
            for (auto& t : m_aTimers) {
                if (t.uWinTimer == wParam && t.pSender != nullptr) {
                    event.Type = UIEVENT_TIMER;
                    event.pSender = t.pSender;
                    event.wParam = t.nLocalID;
                    event.lParam = lParam;
                    t.pSender->Event(event);
                    lRes = 0;
                    return true;
                }
            }
            return false;
        case WM_MOUSEMOVE: {
            // Client coordinates, read as signed values, so points left of or above the window
            // under capture come out negative.
            POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            m_ptLastMousePos = pt;
            // Leave tracking is armed once per entry into the window. WM_MOUSELEAVE clears the
            // flag so the next move arms it again.
            if (!m_bMouseTracking) {
                TRACKMOUSEEVENT tme{sizeof tme, TME_LEAVE, m_hWndPaint, 0};
                ::TrackMouseEvent(&tme);
                m_bMouseTracking = true;
            }
            CControlUI* hover = FindControl(pt);
            // A hit control owned by another manager stops handling of this move and leaves the
            // hover state unchanged.
            if (hover != nullptr && hover->GetManager() != this) break;
            // On a hover change the tip is hidden, and the delay timer starts for a new control
            // that has tip text.
            if (hover != m_pEventHover) {
                HideToolTip();
                if (hover != nullptr && !hover->GetToolTip().IsEmpty())
                    ::SetTimer(m_hWndPaint, kToolTipTimer, kToolTipDelay, nullptr);
            }
            event.ptMouse = pt;
            event.wParam = wParam;
            event.lParam = lParam;
            event.wKeyState = static_cast<WORD>(wParam);
            // Leave comes before enter. m_pEventHover is cleared before the leave event, so
            // re-entrant code sees no hovered control.
            if (hover != m_pEventHover && m_pEventHover != nullptr) {
                event.Type = UIEVENT_MOUSELEAVE;
                event.pSender = m_pEventHover;
                CControlUI* old = m_pEventHover;
                m_pEventHover = nullptr;
                old->Event(event);
                if (!*alive) return true;
            }
            if (hover != m_pEventHover && hover != nullptr) {
                event.Type = UIEVENT_MOUSEENTER;
                event.pSender = hover;
                m_pEventHover = hover;
                hover->Event(event);
                if (!*alive) return true;
            }
            // While a button is held, moves go to the pressed control instead of the hovered one,
            // so dragging past its edge keeps feeding it.
            if (m_pEventClick != nullptr) {
                event.Type = UIEVENT_MOUSEMOVE;
                event.pSender = m_pEventClick;
                m_pEventClick->Event(event);
            } else if (m_pEventHover != nullptr) {
                event.Type = UIEVENT_MOUSEMOVE;
                event.pSender = m_pEventHover;
                m_pEventHover->Event(event);
            }
            break;
        }
        case WM_MOUSELEAVE:
            m_bMouseTracking = false;
            HideToolTip();
            // The hovered control keeps its hover while a press is held.
            if (m_pEventHover != nullptr && m_pEventClick == nullptr) {
                event.Type = UIEVENT_MOUSELEAVE;
                event.pSender = m_pEventHover;
                event.ptMouse = m_ptLastMousePos;
                CControlUI* old = m_pEventHover;
                m_pEventHover = nullptr;
                old->Event(event);
            }
            break;
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:
        case WM_RBUTTONDOWN: {
            HideToolTip();
            // A mouse press ends keyboard focus mode. The focused control is repainted because
            // that state changes.
            if (m_bKeyboardFocus && m_pFocus != nullptr) m_pFocus->Invalidate();
            m_bKeyboardFocus = false;
            // A right press focuses the window only if it is not focused already; a left press
            // always does. ::SetFocus can run callbacks at once, hence the alive check after it.
            if (uMsg != WM_RBUTTONDOWN || ::GetFocus() != m_hWndPaint) ::SetFocus(m_hWndPaint);
            if (!*alive) return true;
            POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            m_ptLastMousePos = pt;
            CControlUI* c = FindControl(pt);
            if (c == nullptr || c->GetManager() != this) break;
            m_pEventClick = c;
            // By default, clicking a button or progress control clears focus instead of taking it,
            // unless m_bClickFocusesButtons is set.
            if (m_bClickFocusesButtons ||
                (c->GetInterface(L"Button") == nullptr && c->GetInterface(L"Progress") == nullptr))
                c->SetFocus();
            else
                SetFocus(nullptr);
            if (m_pEventClick == nullptr) break;  // the focus change took the control away
            // Capture makes the release arrive even when the pointer leaves the window.
            SetCapture();
            event.Type = uMsg == WM_LBUTTONDOWN     ? UIEVENT_BUTTONDOWN
                         : uMsg == WM_LBUTTONDBLCLK ? UIEVENT_DBLCLICK
                                                    : UIEVENT_RBUTTONDOWN;
            event.pSender = c;
            event.ptMouse = pt;
            event.wParam = wParam;
            event.lParam = lParam;
            event.wKeyState = static_cast<WORD>(wParam);
            c->Event(event);
            break;
        }
        case WM_LBUTTONUP: {
            POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            m_ptLastMousePos = pt;
            // Releases only when a press was recorded. The pressed control is cleared before its
            // event.
            if (m_pEventClick == nullptr) break;
            ReleaseCapture();
            event.Type = UIEVENT_BUTTONUP;
            event.pSender = m_pEventClick;
            event.ptMouse = pt;
            event.wParam = wParam;
            event.lParam = lParam;
            CControlUI* c = m_pEventClick;
            m_pEventClick = nullptr;
            c->Event(event);
            break;
        }
        case WM_RBUTTONUP: {
            POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            m_ptLastMousePos = pt;
            // A right release ends any press. The context menu event goes to the control under the
            // pointer, with that control in wParam and the packed point in lParam.
            if (m_pEventClick != nullptr) ReleaseCapture();
            m_pEventClick = nullptr;
            CControlUI* c = FindControl(pt);
            if (c == nullptr || c->GetManager() != this) break;
            event.Type = UIEVENT_CONTEXTMENU;
            event.pSender = c;
            event.ptMouse = pt;
            event.wParam = reinterpret_cast<WPARAM>(c);
            event.lParam = MAKELPARAM(pt.x, pt.y);
            c->Event(event);
            break;
        }
        case WM_MOUSEWHEEL: {
            HideToolTip();
            // Wheel coordinates arrive in screen space and are turned into client coordinates.
            POINT pt{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            ::ScreenToClient(m_hWndPaint, &pt);
            m_ptLastMousePos = pt;
            CControlUI* c = FindControl(pt);
            if (c == nullptr || c->GetManager() != this) break;
            event.Type = UIEVENT_SCROLLWHEEL;
            event.pSender = c;
            event.ptMouse = pt;
            event.wParam = wParam;
            event.lParam = lParam;
            c->Event(event);
            break;
        }
        case WM_CHAR:
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
        case WM_KEYUP: {
            if (uMsg == WM_KEYDOWN || uMsg == WM_SYSKEYDOWN) HideToolTip();
            // Tab with neither Ctrl nor Alt held moves focus, and Shift reverses the direction.
            // GetKeyState is negative while a key is down.
            if (uMsg == WM_KEYDOWN && wParam == VK_TAB && ::GetKeyState(VK_CONTROL) >= 0 &&
                ::GetKeyState(VK_MENU) >= 0) {
                SetNextTabControl(::GetKeyState(VK_SHIFT) >= 0);
                lRes = 0;
                return true;
            }
            // The Tab character that follows moves nothing either.
            if (uMsg == WM_CHAR && wParam == L'\t') break;
            // Key-up goes to the control that received the key-down or character, even if focus
            // has moved since; the other messages go to focus. A key-up clears that target.
            CControlUI* c = uMsg == WM_KEYUP ? m_pEventKey : m_pFocus;
            if (c == nullptr) break;
            event.Type = uMsg == WM_CHAR         ? UIEVENT_CHAR
                         : uMsg == WM_KEYUP      ? UIEVENT_KEYUP
                         : uMsg == WM_SYSKEYDOWN ? UIEVENT_SYSKEY
                                                 : UIEVENT_KEYDOWN;
            event.pSender = c;
            event.chKey = static_cast<TCHAR>(wParam);
            event.ptMouse = m_ptLastMousePos;
            event.wParam = wParam;
            event.lParam = lParam;
            if (uMsg != WM_KEYUP)
                m_pEventKey = c;
            else
                m_pEventKey = nullptr;
            c->Event(event);
            break;
        }
        case WM_CLOSE:
            HideToolTip();
            // Controls let go of the mouse and the keyboard before the window goes.
            if (m_pEventHover != nullptr) {
                event.Type = UIEVENT_MOUSELEAVE;
                event.pSender = m_pEventHover;
                event.ptMouse = m_ptLastMousePos;
                CControlUI* old = m_pEventHover;
                m_pEventHover = nullptr;
                old->Event(event);
                if (!*alive) return true;
            }
            if (m_pEventClick != nullptr) {
                m_pEventClick = nullptr;
                ReleaseCapture();
            }
            // Focus is cleared last, so the focused control gets its kill-focus. The false return
            // lets default close handling run.
            SetFocus(nullptr);
            break;
        default:
            break;
    }
    return false;
}

}  // namespace DuiLib

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer reads this hook's text as suppression lines, here dropping any leak whose stack
// passes through the fontconfig library.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif
