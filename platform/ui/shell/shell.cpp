/*
 * Implements the message box, the open-file dialog and the folder browser behind the Win32 shell
 * entry points, as DuiLib windows built from inline XML layouts. CShellDialog creates a popup from
 * a layout string, lets its subclass resize the body before centring, runs it modally and destroys
 * it, answering the close code. CMessageBox and CBrowseDialog supply the layouts and answer
 * clicks, keys and list notifications. Two process-wide values reach every dialog: the text map
 * from SetShellTexts, which relabels controls by name, and the hook from SetDialogHook, which runs
 * once each dialog has initialised. Paths pass through the platform's fs_name conversion, so file
 * names whose bytes are not UTF-8 survive being listed and returned.
 */
#include "platform/ui/shell/shell.h"

#include <cairo.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cwchar>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "platform/codepage/codepage.h"
#include "platform/fs/fs.h"
#include "platform/ui/duilib/UIlib.h"

using namespace DuiLib;

namespace kavo::ui {
namespace {

// The dialogs wear the players' dark look: a title row (the window's
// caption, for dragging) over a dark body with light text.
constexpr int kTitleHeight = 30;

// The program's replacement texts, keyed by control name or by a key such as "fd_title". It is a
// function-local static, so it exists before its first use and every dialog shares it.
std::map<std::wstring, std::wstring>& shell_texts() {
    static std::map<std::wstring, std::wstring> texts;
    return texts;
}

// Gives `control` the program's text for `key`, when it set one.
void apply_text(CPaintManagerUI& pm, const wchar_t* control, const wchar_t* key) {
    auto it = shell_texts().find(key);
    if (it == shell_texts().end()) return;
    // A control missing from this dialog is skipped, so one map can hold keys for every dialog.
    if (CControlUI* c = pm.FindControl(control)) c->SetText(it->second.c_str());
}

// Empty until SetDialogHook sets it; each dialog calls it after its own OnInit.
std::function<void(HWND, CPaintManagerUI&)>& dialog_hook() {
    static std::function<void(HWND, CPaintManagerUI&)> hook;
    return hook;
}

// Paths go to and from the file system through the program's own name
// conversion, never the C++ locale: a name in any language, or one that is
// not valid UTF-8, lists and opens.
std::filesystem::path fs_path(const std::wstring& path) { return std::filesystem::path(kavo::platform::fs_name(path)); }
// Reverses fs_path, working from the path's native byte string.
std::wstring wide_path(const std::filesystem::path& path) { return kavo::platform::from_fs_name(path.native()); }

// A modal dialog from an inline layout; the subclass answers its notifications.
class CShellDialog : public WindowImplBase {
public:
    // `layout_` is the whole XML document; GetSkinFile hands its buffer to DuiLib, so it must live
    // as long as the window.
    explicit CShellDialog(std::wstring layout) : layout_(std::move(layout)) {}
    CPaintManagerUI& Manager() { return m_PaintManager; }

    // Creates, centres and runs the dialog; answers its close code.
    UINT Run(HWND owner, const wchar_t* caption, int w, int h) {
        // A box given no caption takes its owner's: it still says whose it is.
        std::wstring title = caption != nullptr ? caption : L"";
        // The owner's caption is read into a 256-character buffer, so a longer one is cut short.
        if (title.empty() && owner != nullptr) {
            wchar_t text[256] = {};
            if (::GetWindowTextW(owner, text, 256) > 0) title = text;
        }
        // The window is `h` plus the title row tall. If creation fails, Run answers 0, which
        // MessageBoxW turns into the cancel answer.
        if (Create(owner, title.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
                   WS_EX_WINDOWEDGE, 0, 0, w, h + kTitleHeight) == nullptr)
            return 0;
        if (CControlUI* t = m_PaintManager.FindControl(L"sd_title")) t->SetText(title.c_str());
        // A body that needs more room than the layout's gets it, up to the
        // work area of the owner's monitor.
        MONITORINFO mi{};
        mi.cbSize = sizeof mi;
        // When GetMonitorInfoW fails, `work` is 0 and the body keeps its layout height.
        const int work =
            GetMonitorInfoW(MonitorFromWindow(owner != nullptr ? owner : m_hWnd, MONITOR_DEFAULTTONEAREST), &mi)
                ? static_cast<int>(mi.rcWork.bottom - mi.rcWork.top)
                : 0;
        // The cap is the work area less the title row, e.g. 1040 gives 1010; with no usable work
        // area, `h` itself is the cap.
        const int body = FitBody(w, h, work > kTitleHeight ? work - kTitleHeight : h);
        // Only the height changes; the width stays `w`.
        if (body != h) ::SetWindowPos(m_hWnd, nullptr, 0, 0, w, body + kTitleHeight, SWP_NOZORDER | SWP_NOACTIVATE);
        // Centring comes after the resize, so the final size is what is centred.
        CenterWindow();
        UINT code = ShowModal();
        // ShowModal returns once Close was called; the window is destroyed here if it still
        // exists.
        if (::IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
        return code;
    }

protected:
    LPCTSTR GetWindowClassName() const override { return L"KavoShellDialog"; }
    CDuiString GetSkinFolder() override { return L""; }
    CDuiString GetSkinFile() override { return layout_.c_str(); }
    void Notify(TNotifyUI& msg) override {
        // WINDOWINIT arrives once the layout is built. The subclass's OnInit runs before the hook,
        // so the hook sees controls already relabelled and filled.
        if (msg.sType == DUI_MSGTYPE_WINDOWINIT) {
            OnInit();
            if (dialog_hook()) dialog_hook()(m_hWnd, m_PaintManager);
            return;
        }
        OnNotify(msg);
    }
    virtual void OnInit() {}
    virtual void OnNotify(TNotifyUI&) {}
    // The body's height for a dialog `w` wide whose layout has `h`, at most
    // `most` (the work area below the title row): `h` unless the dialog
    // lays its content out anew.
    virtual int FitBody(int /*w*/, int h, int /*most*/) { return h; }
    // Escape closes with CancelCode(), so each subclass decides what Escape answers.
    LRESULT HandleCustomMessage(UINT uMsg, WPARAM wParam, LPARAM, BOOL& bHandled) override {
        // Escape cancels, as in every dialog.
        if (uMsg == WM_KEYDOWN && wParam == VK_ESCAPE) {
            Close(CancelCode());
            bHandled = TRUE;
            return 0;
        }
        // Other messages go on to the base class's handling.
        bHandled = FALSE;
        return 0;
    }
    // The close code arrives in wParam; bHandled stays FALSE so the base class still closes the
    // window.
    LRESULT OnClose(UINT, WPARAM wParam, LPARAM, BOOL& bHandled) override {
        // Closed by the window system (code 0): the dialog's cancel answer.
        if (wParam == 0) closed_by_system_ = true;
        bHandled = FALSE;
        return 0;
    }
    // Overridden by CMessageBox, whose cancel answer depends on its buttons.
    virtual UINT CancelCode() const { return IDCANCEL_; }

public:
    bool closed_by_system_ = false;

private:
    std::wstring layout_;
};

// The window's size covers the body plus the title row, and the caption attribute makes its top
// kTitleHeight pixels drag the window. For w 380 and h 160 the size is "380,190".
// `body_attributes` and `body` are pasted in as they stand.
std::wstring dialog_xml(int w, int h, const std::wstring& body_attributes, const std::wstring& body) {
    return L"<Window size=\"" + std::to_wstring(w) + L"," + std::to_wstring(h + kTitleHeight) + L"\" caption=\"0,0,0," +
           std::to_wstring(kTitleHeight) +
           L"\"><VerticalLayout bkcolor=\"#FF16181D\">"
           L"<Label name=\"sd_title\" height=\"" +
           std::to_wstring(kTitleHeight) +
           L"\" textpadding=\"12,0,12,0\" bkcolor=\"#FF1C1F26\" textcolor=\"#FFE1E4EA\" endellipsis=\"true\" />"
           L"<VerticalLayout " +
           body_attributes + L">" + body + L"</VerticalLayout></VerticalLayout></Window>";
}

const wchar_t* kButtonStyle =
    L"bkcolor=\"#FF3A7BD5\" hotbkcolor=\"#FF5B9BE8\" pushedbkcolor=\"#FF2A5FA8\" textcolor=\"#FFFFFFFF\" "
    L"disabledtextcolor=\"#FFB0B8C4\"";

const wchar_t* kEditStyle = L"bkcolor=\"#FF101216\" textcolor=\"#FFFFFFFF\" bordercolor=\"#FF3A3F4B\" bordersize=\"1\"";

// Every button is 84 pixels wide; its name is what OnNotify and apply_text look up.
std::wstring button_xml(const wchar_t* name, const wchar_t* text) {
    return std::wstring(L"<Button name=\"") + name + L"\" width=\"84\" text=\"" + text + L"\" " + kButtonStyle + L" />";
}

class CMessageBox : public CShellDialog {
public:
    // The layout is built from the full type; `type_` keeps only the low nibble, the button set,
    // so MB_YESNO | MB_ICONWARNING keeps MB_YESNO.
    CMessageBox(UINT type, std::wstring text) : CShellDialog(Layout(type)), type_(type & 0xF), text_(std::move(text)) {}

    static std::wstring Layout(UINT type) {
        std::wstring buttons;
        // Any button set other than the three named falls to a single OK button.
        switch (type & 0xF) {
            case MB_OKCANCEL:
                buttons = button_xml(L"mb_ok", L"确定 OK") + button_xml(L"mb_cancel", L"取消 Cancel");
                break;
            case MB_YESNOCANCEL:
                buttons = button_xml(L"mb_yes", L"是 Yes") + button_xml(L"mb_no", L"否 No") +
                          button_xml(L"mb_cancel", L"取消 Cancel");
                break;
            case MB_YESNO:
                buttons = button_xml(L"mb_yes", L"是 Yes") + button_xml(L"mb_no", L"否 No");
                break;
            default:
                buttons = button_xml(L"mb_ok", L"确定 OK");
                break;
        }
        // The icon nibble picks the colour of the 8-pixel mark beside the text: one for
        // MB_ICONERROR, one for MB_ICONWARNING, a third for any other icon, and a transparent one
        // when none is set.
        const wchar_t* mark = (type & 0xF0) == MB_ICONERROR     ? L"#FFD04040"
                              : (type & 0xF0) == MB_ICONWARNING ? L"#FFE0A020"
                              : (type & 0xF0) != 0              ? L"#FF3A7BD5"
                                                                : L"#00000000";
        // The text scrolls (wheel, bar) in "mb_scroll" when it is taller than
        // the screen allows; its last line, the question, then stays below
        // it in "mb_last".
        return dialog_xml(kWidth, kBody, L"inset=\"16,16,16,12\" childpadding=\"10\"",
                          std::wstring(L"<HorizontalLayout childpadding=\"12\"><Control name=\"mb_icon\" width=\"8\" "
                                       L"bkcolor=\"") +
                              mark +
                              L"\" /><VerticalLayout childpadding=\"6\">"
                              L"<VerticalLayout name=\"mb_scroll\" vscrollbar=\"true\">"
                              L"<Label name=\"mb_text\" wordbreak=\"true\" textcolor=\"#FFE1E4EA\" /></VerticalLayout>"
                              L"<Label name=\"mb_last\" wordbreak=\"true\" align=\"top\" textcolor=\"#FFE1E4EA\" "
                              L"visible=\"false\" /></VerticalLayout>"
                              L"</HorizontalLayout><HorizontalLayout height=\"28\" childpadding=\"8\"><Control />" +
                              buttons + L"</HorizontalLayout>");
    }

    // The box's width and its body height before FitBody.
    static constexpr int kWidth = 380;
    static constexpr int kBody = 160;

    // The answer for Escape or a close without a button: Cancel when there is a Cancel button, No
    // for Yes/No, and otherwise OK, the only button.
    UINT CancelCode() const override {
        if (type_ == MB_OKCANCEL || type_ == MB_YESNOCANCEL) return IDCANCEL_;
        if (type_ == MB_YESNO) return IDNO;
        return IDOK_;
    }

protected:
    // Each button's name is also its text key, so one SetShellTexts entry relabels that button in
    // every box.
    void OnInit() override {
        for (const wchar_t* name : {L"mb_ok", L"mb_cancel", L"mb_yes", L"mb_no"})
            apply_text(m_PaintManager, name, name);
    }

    // Run calls this after creation, and it is where the text is first set, since the layout
    // carries none.
    int FitBody(int w, int h, int most) override {
        auto* scroll = static_cast<CContainerUI*>(m_PaintManager.FindControl(L"mb_scroll"));
        auto* text = static_cast<CLabelUI*>(m_PaintManager.FindControl(L"mb_text"));
        auto* last = static_cast<CLabelUI*>(m_PaintManager.FindControl(L"mb_last"));
        if (scroll == nullptr || text == nullptr || last == nullptr) return h;
        // Everything but the text: insets, the gap and the button row.
        constexpr int kChrome = 16 + 12 + 10 + 28;
        // The text's width: 380 less two 16-pixel insets, the 8-pixel mark and the 12-pixel gap
        // gives 328.
        const int width = w - 16 - 16 - 8 - 12;
        const int whole = TextHeight(text_, width);
        // Text that fits the layout keeps it: 60 pixels of text plus 66 is within 160.
        if (whole + kChrome <= h) {
            text->SetText(text_.c_str());
            return h;
        }
        // Otherwise the box grows to fit: 400 pixels of text gives a body of 466, when the work
        // area allows it.
        if (whole + kChrome <= most) {
            text->SetText(text_.c_str());
            return whole + kChrome;
        }
        // Taller than the work area: the text scrolls above its last line.
        const size_t cut = text_.find_last_of(L'\n');
        // Text without a line break scrolls whole and no last line is shown.
        const std::wstring head = cut == std::wstring::npos ? text_ : text_.substr(0, cut);
        const std::wstring tail = cut == std::wstring::npos ? std::wstring() : text_.substr(cut + 1);
        const int bar = 10;  // room for the scroll bar beside the text
        text->SetText(head.c_str());
        text->SetAttribute(L"align", L"top");
        // The label is fixed at the head's full height, narrower by the bar, so the container
        // around it has something to scroll.
        text->SetFixedHeight(TextHeight(head, width - bar));
        if (!tail.empty()) {
            last->SetText(tail.c_str());
            // The last line takes at most half of the room left: with a cap of 1010 that is (1010
            // - 66) / 2 = 472 pixels.
            last->SetFixedHeight(std::min(TextHeight(tail, width), std::max(0, most - kChrome) / 2));
            last->SetVisible(true);
        }
        // The body fills the work area, or keeps `h` if the work area is smaller.
        return std::max(h, most);
    }

    // The height of `s` broken into lines `width` wide in the box's font.
    int TextHeight(const std::wstring& s, int width) {
        // A 1×1 surface only gives cairo a context; with DT_CALCRECT the call measures into `rc`
        // instead of painting.
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
        cairo_t* cr = cairo_create(surface);
        RECT rc{0, 0, width, 0};
        CRenderEngine::DrawTextW(cr, &m_PaintManager, rc, s.c_str(), 0, -1, DT_WORDBREAK | DT_CALCRECT);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        return rc.bottom - rc.top;
    }
    // Clicks on the four button names close the box with their answers; other notifications are
    // ignored.
    void OnNotify(TNotifyUI& msg) override {
        if (msg.sType != DUI_MSGTYPE_CLICK || msg.pSender == nullptr) return;
        CDuiString n = msg.pSender->GetName();
        if (n == L"mb_ok")
            Close(IDOK_);
        else if (n == L"mb_cancel")
            Close(IDCANCEL_);
        else if (n == L"mb_yes")
            Close(IDYES);
        else if (n == L"mb_no")
            Close(IDNO);
    }

private:
    UINT type_;
    std::wstring text_;
};

// Browses folders; in file mode lists the files the filter admits too.
class CBrowseDialog : public CShellDialog {
public:
    // `files` picks file mode, which lists files and has a name field, over folder mode, which
    // lists only folders.
    CBrowseDialog(bool files, std::wstring dir, std::vector<std::wstring> patterns, bool must_exist)
        : CShellDialog(Layout(files)),
          files_(files),
          dir_(std::move(dir)),
          patterns_(std::move(patterns)),
          must_exist_(must_exist) {}

    // File mode's bottom row holds the name field and Open; folder mode puts a spacer before
    // Choose.
    static std::wstring Layout(bool files) {
        std::wstring bottom =
            files ? L"<Edit name=\"fd_name\" " + std::wstring(kEditStyle) + L" />" + button_xml(L"fd_ok", L"打开 Open")
                  : L"<Control />" + button_xml(L"fd_ok", L"选择 Choose");
        bottom += button_xml(L"fd_cancel", L"取消 Cancel");
        return dialog_xml(560, 400, L"inset=\"12,12,12,12\" childpadding=\"8\"",
                          L"<HorizontalLayout height=\"26\" childpadding=\"6\">" + button_xml(L"fd_up", L"上级 Up") +
                              L"<Edit name=\"fd_dir\" " + kEditStyle +
                              L" /></HorizontalLayout>"
                              L"<List name=\"fd_list\" header=\"hidden\" vscrollbar=\"true\" itemendellipsis=\"true\" "
                              L"bkcolor=\"#FF1C1F26\" "
                              L"bordercolor=\"#FF3A3F4B\" bordersize=\"1\" itemtextcolor=\"#FFD6DAE2\" "
                              L"itemselectedtextcolor=\"#FFFFFFFF\" itemselectedbkcolor=\"#FF2F6FC0\" "
                              L"itemhotbkcolor=\"#FF2A2F3A\" />"
                              L"<HorizontalLayout height=\"28\" childpadding=\"6\">" +
                              bottom + L"</HorizontalLayout>");
    }

    // The answer, set only by Finish just before closing with IDOK_.
    std::wstring chosen;

protected:
    void OnInit() override {
        // Each mode has its own text key for the same button, so one map can label it for both
        // dialogs.
        apply_text(m_PaintManager, L"fd_ok", files_ ? L"fd_open" : L"fd_choose");
        apply_text(m_PaintManager, L"fd_cancel", L"fd_cancel");
        apply_text(m_PaintManager, L"fd_up", L"fd_up");
        Fill();
        // The keys work at once: typing names the file (in the folder
        // browser the list takes them), Up and Down walk the list.
        CControlUI* first = m_PaintManager.FindControl(files_ ? L"fd_name" : L"fd_list");
        if (first != nullptr) m_PaintManager.SetFocus(first);
    }

    // With the name field focused, Up and Down move the list's selection, clamped to its ends;
    // with nothing selected (-1) either key selects the first row.
    LRESULT HandleCustomMessage(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override {
        // The name field hands the list's keys to the list.
        CControlUI* focus = m_PaintManager.GetFocus();
        if (uMsg == WM_KEYDOWN && (wParam == VK_UP || wParam == VK_DOWN) && focus != nullptr &&
            focus->GetName() == L"fd_name") {
            auto* list = static_cast<CListUI*>(m_PaintManager.FindControl(L"fd_list"));
            if (list != nullptr && list->GetCount() > 0) {
                const int at = list->GetCurSel();
                list->SelectItem(wParam == VK_UP ? std::max(0, at - 1) : std::min(list->GetCount() - 1, at + 1), false);
            }
            bHandled = TRUE;
            return 0;
        }
        return CShellDialog::HandleCustomMessage(uMsg, wParam, lParam, bHandled);
    }

    void OnNotify(TNotifyUI& msg) override {
        if (msg.pSender == nullptr) return;
        CDuiString n = msg.pSender->GetName();
        if (msg.sType == DUI_MSGTYPE_CLICK) {
            if (n == L"fd_cancel")
                Close(IDCANCEL_);
            else if (n == L"fd_up")
                Go(wide_path(fs_path(dir_).parent_path()));
            else if (n == L"fd_ok")
                Accept();
        } else if (msg.sType == DUI_MSGTYPE_ITEMSELECT && n == L"fd_list") {
            // Only file rows fill the name field; `picked_` remembers the entry so Accept can take
            // back its raw bytes.
            int i = static_cast<int>(msg.wParam);
            if (files_ && i >= 0 && i < static_cast<int>(entries_.size()) && !entries_[static_cast<size_t>(i)].dir) {
                picked_ = static_cast<size_t>(i);
                if (CControlUI* e = m_PaintManager.FindControl(L"fd_name")) e->SetText(entries_[picked_].shown.c_str());
            }
        } else if (msg.sType == DUI_MSGTYPE_ITEMACTIVATE) {
            auto* list = static_cast<CListUI*>(m_PaintManager.FindControl(L"fd_list"));
            // Activating a row opens a folder or, in file mode, returns the file at once.
            int i = list ? list->GetCurSelActivate() : -1;
            if (i < 0 || i >= static_cast<int>(entries_.size())) return;
            const entry& e = entries_[static_cast<size_t>(i)];
            if (e.dir)
                Go(Join(e.name));
            else if (files_)
                Finish(Join(e.name));
        } else if (msg.sType == DUI_MSGTYPE_RETURN && n == L"fd_name") {
            Accept();
        } else if (msg.sType == DUI_MSGTYPE_RETURN && n == L"fd_dir") {
            // A path typed into the folder field is handled by TypedPath.
            TypedPath(msg.pSender->GetText().str());
        }
    }

private:
    struct entry {
        std::wstring name;   // as the file system has it
        std::wstring shown;  // what the list shows
        bool dir;
    };

    // Absolute names pass through unchanged; the root gets no doubled slash: "/" and "a" give
    // "/a", "/home" and "a" give "/home/a".
    std::wstring Join(const std::wstring& name) const {
        if (!name.empty() && name[0] == L'/') return name;
        return dir_ == L"/" ? L"/" + name : dir_ + L"/" + name;
    }

    // No patterns admits every file. "*.*" and "*" are taken as every file, since fnmatch would
    // want a dot for "*.*". Matching ignores case.
    bool Admits(const std::wstring& name) const {
        if (patterns_.empty()) return true;
        const std::string n = kavo::platform::fs_name(name);
        for (auto& p : patterns_) {
            if (p == L"*.*" || p == L"*") return true;  // every file, with or without an extension
            if (fnmatch(ToUtf8(p).c_str(), n.c_str(), FNM_CASEFOLD) == 0) return true;
        }
        return false;
    }

    // A path that is not a folder, or cannot be checked, leaves the dialog as it was.
    void Go(const std::wstring& dir) {
        std::error_code ec;
        if (dir.empty() || !std::filesystem::is_directory(fs_path(dir), ec)) return;
        dir_ = wide_path(fs_path(dir).lexically_normal());
        // The trailing slash is dropped except at the root, so Join never doubles it:
        // "/home/u/../x/" becomes "/home/x".
        if (dir_.size() > 1 && dir_.back() == L'/') dir_.pop_back();
        Fill();
    }

    // The list's rows follow `entries_` index for index, which the select and activate handlers
    // rely on.
    void Fill() {
        entries_.clear();
        picked_ = SIZE_MAX;
        std::error_code ec;
        // A folder that cannot be read, or an error midway, ends the listing with what was read so
        // far.
        for (auto it = std::filesystem::directory_iterator(fs_path(dir_), ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::wstring name = wide_path(it->path().filename());
            // Names starting with a dot are hidden.
            if (!name.empty() && name[0] == L'.') continue;
            std::error_code e2;
            bool dir = it->is_directory(e2);
            // Folders are always listed; files only in file mode, and only when the filter admits
            // them.
            if (dir || (files_ && Admits(name))) entries_.push_back({name, kavo::platform::shown_name(name), dir});
        }
        // Folders come first, then names in wide-string order, which is case-sensitive.
        std::sort(entries_.begin(), entries_.end(), [](const entry& a, const entry& b) {
            if (a.dir != b.dir) return a.dir;
            return a.name < b.name;
        });
        if (CControlUI* d = m_PaintManager.FindControl(L"fd_dir")) d->SetText(kavo::platform::shown_name(dir_).c_str());
        auto* list = static_cast<CListUI*>(m_PaintManager.FindControl(L"fd_list"));
        if (list == nullptr) return;
        list->RemoveAll();
        for (auto& e : entries_) {
            auto* item = new CListLabelElementUI;
            // Folders are marked and end in a slash; files are indented to line up with them.
            item->SetText((e.dir ? L"▸ " + e.shown + L"/" : L"   " + e.shown).c_str());
            item->SetFixedHeight(24);
            list->Add(item);
        }
    }

    // A path typed into the folder field: a folder is listed; in the file
    // dialog, anything else is taken as the file's path.
    void TypedPath(const std::wstring& typed) {
        // The field still showing the folder keeps the folder's own bytes.
        const std::wstring path = typed == kavo::platform::shown_name(dir_) ? dir_ : typed;
        // An empty field does nothing.
        if (path.empty()) return;
        std::error_code ec;
        // A folder is listed and the name field takes focus; folder mode has no name field, so its
        // focus stays.
        if (std::filesystem::is_directory(fs_path(path), ec)) {
            Go(path);
            // Then the name of a file in it.
            if (CControlUI* name = m_PaintManager.FindControl(L"fd_name")) m_PaintManager.SetFocus(name);
            return;
        }
        if (!files_) return;
        if (CControlUI* e = m_PaintManager.FindControl(L"fd_name")) e->SetText(path.c_str());
        // The typed path is not a listed entry, so no entry's bytes may replace it; Join leaves it
        // as typed when absolute.
        picked_ = SIZE_MAX;
        Accept();
    }

    // Folder mode answers the selected folder, else the folder being shown.
    void Accept() {
        if (!files_) {
            auto* list = static_cast<CListUI*>(m_PaintManager.FindControl(L"fd_list"));
            int i = list ? list->GetCurSel() : -1;
            if (i >= 0 && i < static_cast<int>(entries_.size()) && entries_[static_cast<size_t>(i)].dir)
                Finish(Join(entries_[static_cast<size_t>(i)].name));
            else
                Finish(dir_);
            return;
        }
        CControlUI* e = m_PaintManager.FindControl(L"fd_name");
        std::wstring name = e ? e->GetText().str() : L"";
        if (name.empty()) {
            // No name yet: Enter on a folder of the list opens it.
            auto* list = static_cast<CListUI*>(m_PaintManager.FindControl(L"fd_list"));
            const int i = list ? list->GetCurSel() : -1;
            if (i >= 0 && i < static_cast<int>(entries_.size()) && entries_[static_cast<size_t>(i)].dir)
                Go(Join(entries_[static_cast<size_t>(i)].name));
            return;
        }
        // A listed name shows replacement characters where its bytes are not
        // UTF-8; the entry behind it keeps the bytes.
        if (picked_ < entries_.size() && name == entries_[picked_].shown) name = entries_[picked_].name;
        std::wstring path = Join(name);
        std::error_code ec;
        // A name that is a folder opens it and clears the field for a file name.
        if (std::filesystem::is_directory(fs_path(path), ec)) {
            Go(path);
            if (e) e->SetText(L"");
            return;
        }
        // When the file must exist, anything but a regular file brings up a warning box owned by
        // this dialog, and the dialog stays open.
        if (must_exist_ && !std::filesystem::is_regular_file(fs_path(path), ec)) {
            MessageBoxW(m_hWnd, (L"找不到文件 File not found:\n" + kavo::platform::shown_name(path)).c_str(), L"",
                        MB_OK | MB_ICONWARNING);
            return;
        }
        Finish(path);
    }

    void Finish(const std::wstring& path) {
        chosen = path;
        Close(IDOK_);
    }

    bool files_;
    std::wstring dir_;
    std::vector<std::wstring> patterns_;
    bool must_exist_;
    std::vector<entry> entries_;
    size_t picked_ = SIZE_MAX;  // the file entry last selected in the list
};

// Starts in the given file's folder, then the initial folder, then the working directory, then
// "/". "/home/u/a.txt" gives "/home/u"; a bare "a.txt" has no parent folder and falls through.
std::wstring start_dir(const wchar_t* initial, const wchar_t* file) {
    std::error_code ec;
    if (file != nullptr && *file != 0) {
        std::filesystem::path p = fs_path(file);
        if (std::filesystem::is_directory(p.parent_path(), ec)) return wide_path(p.parent_path());
    }
    if (initial != nullptr && *initial != 0 && std::filesystem::is_directory(fs_path(initial), ec)) return initial;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    return ec ? L"/" : wide_path(cwd);
}

}  // namespace

// An empty function clears the hook.
void SetDialogHook(std::function<void(HWND, CPaintManagerUI&)> hook) { dialog_hook() = std::move(hook); }

// An empty text removes its key, bringing back the built-in label; any other text replaces the old
// one.
void SetShellTexts(const std::vector<std::pair<std::wstring, std::wstring>>& texts) {
    for (const auto& [name, text] : texts) {
        if (text.empty())
            shell_texts().erase(name);
        else
            shell_texts()[name] = text;
    }
}

}  // namespace kavo::ui

using namespace kavo::ui;

// A null text shows an empty box.
int MessageBoxW(HWND owner, const wchar_t* text, const wchar_t* caption, UINT type) {
    CMessageBox box(type, text ? text : L"");
    UINT code = box.Run(owner, caption, CMessageBox::kWidth, CMessageBox::kBody);
    // Code 0 comes from a failed creation or a close without a button.
    if (code == 0) code = box.CancelCode();  // closed without a button
    return static_cast<int>(code);
}

BOOL GetOpenFileNameW(OPENFILENAMEW* ofn) {
    if (ofn == nullptr || ofn->lpstrFile == nullptr || ofn->nMaxFile == 0) return FALSE;
    // The filter pairs: the chosen (1-based) pair's patterns, else the first pair's.
    std::vector<std::wstring> patterns;
    if (ofn->lpstrFilter != nullptr) {
        std::vector<std::wstring> parts;
        // The filter is pairs of NUL-terminated strings, a description then its patterns, ended by
        // an empty string.
        for (const wchar_t* p = ofn->lpstrFilter; *p != 0; p += wcslen(p) + 1) parts.emplace_back(p);
        // nFilterIndex counts pairs from 1; 0 picks the first pair. A pair out of range leaves no
        // patterns, so every file is listed.
        size_t pair = ofn->nFilterIndex > 0 ? ofn->nFilterIndex - 1 : 0;
        if (pair * 2 + 1 < parts.size()) {
            std::wstring list = parts[pair * 2 + 1];
            size_t start = 0;
            // Splits on ';' and drops empty pieces: "*.png;;*.jpg;" gives "*.png" and "*.jpg".
            while (start <= list.size()) {
                size_t semi = list.find(L';', start);
                std::wstring one = list.substr(start, semi == std::wstring::npos ? std::wstring::npos : semi - start);
                if (!one.empty()) patterns.push_back(one);
                if (semi == std::wstring::npos) break;
                start = semi + 1;
            }
        }
    }
    // The buffer may hold a starting file name; it is read up to nMaxFile characters whether or
    // not a NUL ends it.
    std::wstring initial(ofn->lpstrFile, wcsnlen(ofn->lpstrFile, ofn->nMaxFile));
    CBrowseDialog dlg(true, start_dir(ofn->lpstrInitialDir, initial.c_str()), patterns,
                      (ofn->Flags & OFN_FILEMUSTEXIST) != 0);
    // Untitled, the dialog says "open" in the program's language.
    std::wstring title = ofn->lpstrTitle != nullptr ? ofn->lpstrTitle : L"";
    if (title.empty()) {
        auto it = shell_texts().find(L"fd_title");
        title = it != shell_texts().end() ? it->second : L"打开 Open";
    }
    // The size matches the one CBrowseDialog::Layout builds.
    UINT code = dlg.Run(ofn->hwndOwner, title.c_str(), 560, 400);
    if (code != IDOK_ || dlg.chosen.empty()) return FALSE;
    // A path longer than the caller's buffer is refused, not cut.
    if (dlg.chosen.size() + 1 > ofn->nMaxFile) return FALSE;
    std::wmemcpy(ofn->lpstrFile, dlg.chosen.c_str(), dlg.chosen.size() + 1);
    // Unlike the full path, the file name is cut to fit: nMaxFileTitle 5 and "movie.mkv" give
    // "movi".
    if (ofn->lpstrFileTitle != nullptr && ofn->nMaxFileTitle > 0) {
        std::wstring title = wide_path(fs_path(dlg.chosen).filename());
        size_t n = std::min<size_t>(title.size(), ofn->nMaxFileTitle - 1);
        std::wmemcpy(ofn->lpstrFileTitle, title.c_str(), n);
        ofn->lpstrFileTitle[n] = 0;
    }
    return TRUE;
}

// The folder browser's result is just the chosen path, allocated by SHBrowseForFolderW and freed
// by CoTaskMemFree.
struct ITEMIDLIST {
    std::wstring path;
};

PIDLIST_ABSOLUTE SHBrowseForFolderW(BROWSEINFOW* bi) {
    if (bi == nullptr) return nullptr;
    // The browser always starts in the working directory, or "/" when it cannot be read.
    CBrowseDialog dlg(false, start_dir(nullptr, nullptr), {}, false);
    UINT code = dlg.Run(bi->hwndOwner, bi->lpszTitle ? bi->lpszTitle : L"", 560, 400);
    if (code != IDOK_ || dlg.chosen.empty()) return nullptr;
    if (bi->pszDisplayName != nullptr) {
        std::wstring name = wide_path(fs_path(dlg.chosen).filename());
        // pszDisplayName is taken to hold MAX_PATH characters, and the name is cut to fit.
        size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
        std::wmemcpy(bi->pszDisplayName, name.c_str(), n);
        bi->pszDisplayName[n] = 0;
    }
    // The caller owns the result and frees it with CoTaskMemFree.
    return new ITEMIDLIST{dlg.chosen};
}

BOOL SHGetPathFromIDListW(PIDLIST_ABSOLUTE pidl, wchar_t* path) {
    if (pidl == nullptr || path == nullptr) return FALSE;
    // `path` is taken to hold MAX_PATH characters; a longer path leaves it empty and answers
    // FALSE.
    if (pidl->path.size() + 1 > MAX_PATH) {
        path[0] = 0;
        return FALSE;
    }
    std::wmemcpy(path, pidl->path.c_str(), pidl->path.size() + 1);
    return TRUE;
}

// Deletes as an ITEMIDLIST, so only results of SHBrowseForFolderW, or null, may be passed.
void CoTaskMemFree(void* p) { delete static_cast<ITEMIDLIST*>(p); }
