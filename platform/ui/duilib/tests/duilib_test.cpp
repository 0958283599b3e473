// The user-interface library, headless: building from layouts, layout,
// lookup, input routing and notifications, modal loops and window lifetime,
// lists, the browser control, text markup, partial repaint.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/duilib/UIlib.h"
#include "tests/support/contrast.h"

using namespace DuiLib;

namespace {

// Dispatches every message already queued without waiting, so posted input, deferred layout and
// paint, and posted closes have all run before a check.
void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

// A control class the library does not know; TestWnd::CreateControl builds it for the "Star" tag,
// and its class name shows the builder went through that callback.
class CStarUI : public CLabelUI {
public:
    LPCTSTR GetClass() const override { return L"StarUI"; }
};

// A window built from a layout string that logs each notification as "type:name", with "?" when
// there is no sender, then runs the test's hook and the base handling in that order.
class TestWnd : public WindowImplBase {
public:
    // When given, *deleted is set by the destructor, which lets a test see that a self-deleting
    // window object is gone.
    explicit TestWnd(std::wstring layout, bool* deleted = nullptr) : layout_(std::move(layout)), deleted_(deleted) {}
    ~TestWnd() override {
        if (deleted_) *deleted_ = true;
    }
    LPCTSTR GetWindowClassName() const override { return L"DuiTestWnd"; }
    CDuiString GetSkinFolder() override { return L""; }
    // Hands the layout text itself to the builder in place of a file name; the builder takes
    // markup as well as a path, as the broken-markup checks show.
    CDuiString GetSkinFile() override { return layout_.c_str(); }
    CControlUI* CreateControl(LPCTSTR cls) override {
        // Every other unknown tag gets null back, and the builder then skips it together with
        // everything inside it.
        if (wcscmp(cls, L"Star") == 0) return new CStarUI;
        return nullptr;
    }
    void Notify(TNotifyUI& msg) override {
        CDuiString who = msg.pSender ? msg.pSender->GetName() : CDuiString(L"?");
        // The event is logged before the hook runs, so a hook that opens or closes windows still
        // finds its own trigger first in events.
        events.push_back(std::wstring(msg.sType.GetData()) + L":" + who.GetData());
        if (on_notify) on_notify(msg);
        WindowImplBase::Notify(msg);
    }
    // The base handling runs first; after delete nothing may touch this object, so the delete is
    // the last statement.
    void OnFinalMessage(HWND h) override {
        WindowImplBase::OnFinalMessage(h);
        if (self_delete) delete this;
    }
    CPaintManagerUI& pm() { return m_PaintManager; }
    std::vector<std::wstring> events;
    std::function<void(TNotifyUI&)> on_notify;
    // Set only for windows made with new; the stack windows of the modal test keep it false.
    bool self_delete = false;

private:
    std::wstring layout_;
    bool* deleted_;
};

// 400x300 with a 10-pixel inset and 5-pixel gaps; the Default element gives every Button its text
// colour and height 30, "Star" goes through CreateControl, and "Unknown" is a tag nothing builds.
const wchar_t* kLayout =
    LR"(<?xml version="1.0" encoding="utf-8"?>
<Window size="400,300">
  <Default name="Button" value="textcolor=&quot;#FF112233&quot; height=&quot;30&quot;" />
  <VerticalLayout name="root" bkcolor="#FFEEEEEE" inset="10,10,10,10" childpadding="5">
    <Label name="top" height="40" text="Top" bkcolor="#FFFF0000" />
    <HorizontalLayout name="row">
      <Button name="ok" width="100" text="OK" />
      <Control name="gap" />
      <Button name="cancel" width="80" text="Cancel" padding="5,0,5,0" />
    </HorizontalLayout>
    <Star name="star" height="20" />
    <Unknown name="skipped"><Label name="insideSkipped" /></Unknown>
    <HorizontalLayout height="30">
      <Option name="o1" group="g" selected="true" text="one" />
      <Option name="o2" group="g" text="two" />
      <Slider name="slide" width="200" min="0" max="100" value="10" />
    </HorizontalLayout>
  </VerticalLayout>
</Window>)";

class Library : public ::testing::Test {
protected:
    // Runs once, before any test of the suite.
    static void SetUpTestSuite() { kavo::ui::SelectDisplay(nullptr); }
    // A window made here deletes itself when closed; if Create fails, null is returned and the
    // object has already been deleted by its final message.
    TestWnd* open(const wchar_t* layout = kLayout) {
        auto* w = new TestWnd(layout);
        w->self_delete = true;
        if (w->Create(nullptr, L"test", WS_POPUP, 0, 0, 0, 0, 0) == nullptr) return nullptr;
        w->ShowWindow(true, false);
        pump();
        return w;
    }
    // Moves to, presses and releases at (dx, dy) from the control's top left corner, each event 10
    // later on the test clock.
    void click(HWND h, CControlUI* c, int dx = 2, int dy = 2) {
        RECT r = c->GetPos();
        kavo::ui::PostMouseInput(h, WM_MOUSEMOVE, r.left + dx, r.top + dy, t_ += 10);
        kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, r.left + dx, r.top + dy, t_ += 10);
        kavo::ui::PostMouseInput(h, WM_LBUTTONUP, r.left + dx, r.top + dy, t_ += 10);
        t_ += 1000;  // no double clicks between tests' clicks
        pump();
    }
    // A made-up event clock shared by all input of a test; it only grows, so event times stay in
    // order.
    DWORD t_ = 10000;
};

TEST_F(Library, LayoutOfFixedAndStretchedChildren) {
    TestWnd* w = open();
    ASSERT_NE(w, nullptr);
    auto& pm = w->pm();
    // The label spans x from the inset 10 to 400 - 10 = 390, and y from 10 to 10 + 40 = 50.
    RECT top = pm.FindControl(L"top")->GetPos();
    EXPECT_EQ(top.left, 10);
    EXPECT_EQ(top.top, 10);
    EXPECT_EQ(top.right, 390);
    EXPECT_EQ(top.bottom, 50);
    // Height 300 - insets 20 - fixed 40 + 20 + 30 - 3 gaps of 5 = 175 for the stretched row.
    RECT row = pm.FindControl(L"row")->GetPos();
    // 50 plus the 5-pixel gap gives 55; the skipped Unknown tag takes no space and adds no gap, so
    // four built children have three gaps.
    EXPECT_EQ(row.top, 55);
    EXPECT_EQ(row.bottom - row.top, 175);
    RECT ok = pm.FindControl(L"ok")->GetPos(), gap = pm.FindControl(L"gap")->GetPos(),
         cancel = pm.FindControl(L"cancel")->GetPos();
    EXPECT_EQ(ok.right - ok.left, 100);
    EXPECT_EQ(ok.bottom - ok.top, 30);  // the default attributes gave buttons their height
    // Cancel's right padding of 5 ends it 5 short of the inset edge; the stretched gap fills from
    // ok's right edge to cancel's left padding.
    EXPECT_EQ(cancel.right, 390 - 5);
    EXPECT_EQ(gap.left, ok.right);
    EXPECT_EQ(gap.right, cancel.left - 5);
    // Layout follows a resize.
    SetWindowPos(w->GetHWND(), nullptr, 0, 0, 600, 300, SWP_NOMOVE | SWP_NOZORDER);
    pump();
    EXPECT_EQ(pm.FindControl(L"top")->GetPos().right, 590);
    EXPECT_EQ(pm.FindControl(L"cancel")->GetPos().right, 585);
    w->Close();
    pump();
}

TEST_F(Library, BuilderLookupAndCallback) {
    TestWnd* w = open();
    ASSERT_NE(w, nullptr);
    auto& pm = w->pm();
    // An unknown name finds nothing, and neither do the skipped tag or the Label nested in it,
    // since nothing under an unbuilt tag is built.
    EXPECT_EQ(pm.FindControl(L"nothing"), nullptr);
    EXPECT_EQ(pm.FindControl(L"skipped"), nullptr);
    EXPECT_EQ(pm.FindControl(L"insideSkipped"), nullptr);
    ASSERT_NE(pm.FindControl(L"star"), nullptr);
    EXPECT_STREQ(pm.FindControl(L"star")->GetClass(), L"StarUI");
    EXPECT_EQ(static_cast<CLabelUI*>(pm.FindControl(L"ok"))->GetTextColor(), 0xFF112233u);
    RECT ok = pm.FindControl(L"ok")->GetPos();
    // Lookup by point returns the innermost control there, the button rather than its row or the
    // root.
    EXPECT_EQ(pm.FindControl(POINT{ok.left + 1, ok.top + 1}), pm.FindControl(L"ok"));
    // Within a part of the tree; an empty name finds no unnamed control.
    EXPECT_EQ(pm.FindSubControlByName(pm.FindControl(L"row"), L"cancel"), pm.FindControl(L"cancel"));
    EXPECT_EQ(pm.FindSubControlByName(pm.FindControl(L"row"), L"top"), nullptr);
    // A null root with an empty name gives no match rather than the first unnamed control.
    EXPECT_EQ(pm.FindSubControlByName(nullptr, L""), nullptr);
    w->Close();
    pump();

    CDialogBuilder broken;
    // The unclosed VerticalLayout makes the build fail, and the error message names the line where
    // parsing stopped.
    EXPECT_EQ(broken.Create(L"<Window><VerticalLayout></Window>"), nullptr);
    EXPECT_NE(broken.GetLastErrorMessage().find(L"line 1"), std::wstring::npos);
    CDialogBuilder missing;
    // Text that is not markup is taken as a file path; that file does not exist, so nothing is
    // built.
    EXPECT_EQ(missing.Create(L"no/such/skin.xml"), nullptr);
}

TEST_F(Library, NotificationsComeInOrderAsClicksMakeThem) {
    TestWnd* w = open();
    ASSERT_NE(w, nullptr);
    auto& pm = w->pm();
    // windowinit came once, before anything else.
    ASSERT_FALSE(w->events.empty());
    // windowinit comes from the root, before any other notification of the window.
    EXPECT_EQ(w->events.front(), L"windowinit:root");
    EXPECT_EQ(std::count(w->events.begin(), w->events.end(), L"windowinit:root"), 1);
    w->events.clear();
    HWND h = w->GetHWND();
    click(h, pm.FindControl(L"ok"));
    click(h, pm.FindControl(L"o2"));
    std::vector<std::wstring> got;
    // Focus notifications are left out: the expected order concerns clicks and selection changes
    // only.
    for (auto& e : w->events)
        if (e.rfind(L"setfocus", 0) != 0 && e.rfind(L"killfocus", 0) != 0) got.push_back(e);
    // Selecting o2 first deselects o1 of the same group, then selects o2, and the click is
    // reported last.
    EXPECT_EQ(got, (std::vector<std::wstring>{L"click:ok", L"selectchanged:o1", L"selectchanged:o2", L"click:o2"}));
    EXPECT_FALSE(static_cast<COptionUI*>(pm.FindControl(L"o1"))->IsSelected());
    // A press that leaves the button before release is no click.
    w->events.clear();
    RECT r = pm.FindControl(L"ok")->GetPos();
    // Pressed on ok, moved 40 pixels below it and released there: the release is outside the
    // button.
    kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, r.left + 2, r.top + 2, t_ += 1000);
    kavo::ui::PostMouseInput(h, WM_MOUSEMOVE, r.left + 2, r.bottom + 40, t_ += 10);
    kavo::ui::PostMouseInput(h, WM_LBUTTONUP, r.left + 2, r.bottom + 40, t_ += 10);
    pump();
    EXPECT_EQ(std::count(w->events.begin(), w->events.end(), L"click:ok"), 0);
    // Dragging the slider: moves while held, one valuechanged at release.
    auto* slide = static_cast<CProgressUI*>(pm.FindControl(L"slide"));
    RECT s = slide->GetPos();
    w->events.clear();
    // Pressed near the slider's left end, dragged to the middle, then 50 pixels past the right end
    // and released; the value stops at its max of 100.
    kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, s.left + 5, s.top + 5, t_ += 1000);
    kavo::ui::PostMouseInput(h, WM_MOUSEMOVE, (s.left + s.right) / 2, s.top + 5, t_ += 10);
    pump();
    kavo::ui::PostMouseInput(h, WM_MOUSEMOVE, s.right + 50, s.top + 5, t_ += 10);  // beyond the end
    kavo::ui::PostMouseInput(h, WM_LBUTTONUP, s.right + 50, s.top + 5, t_ += 10);
    pump();
    EXPECT_EQ(slide->GetValue(), 100);
    // Each move while held gives a movevaluechanged, so at least the two moves count; the single
    // valuechanged comes at the release, as the last event.
    EXPECT_EQ(w->events.back(), L"valuechanged:slide");
    EXPECT_EQ(std::count(w->events.begin(), w->events.end(), L"valuechanged:slide"), 1);
    EXPECT_GE(std::count(w->events.begin(), w->events.end(), L"movevaluechanged:slide"), 2);
    w->Close();
    pump();
}

TEST_F(Library, CloseIsDeferredAndTheFinalMessageDeletesTheObject) {
    bool deleted = false;
    auto* w = new TestWnd(kLayout, &deleted);
    w->self_delete = true;
    ASSERT_NE(w->Create(nullptr, L"t", WS_POPUP, 0, 0, 0, 0, 0), nullptr);
    HWND h = w->GetHWND();
    // Close only posts the close; the window and its object stay until the posted message is
    // dispatched.
    w->Close(3);
    EXPECT_TRUE(IsWindow(h));  // only posted so far
    EXPECT_FALSE(deleted);
    pump();
    EXPECT_FALSE(IsWindow(h));
    EXPECT_TRUE(deleted);
}

TEST_F(Library, AWindowWithoutItsSkinIsNotCreatedAndDeletesItself) {
    bool deleted = false;
    auto* w = new TestWnd(L"<Window><Broken", &deleted);
    w->self_delete = true;
    // The final message deletes the object inside Create; Create must not
    // write into it afterwards (the address sanitizer would catch it).
    EXPECT_EQ(w->Create(nullptr, L"t", WS_POPUP, 0, 0, 0, 0, 0), nullptr);
    EXPECT_TRUE(deleted);
}

// Each nested ShowModal runs its own loop and returns the code its window was closed with.
TEST_F(Library, NestedModalLoopsReturnTheirCloseCodes) {
    TestWnd* main = open();
    ASSERT_NE(main, nullptr);
    UINT inner_code = 0, outer_code = 0;
    // Stack objects with self_delete false: they outlive their windows and are destroyed when the
    // test ends.
    TestWnd outer(kLayout), inner(kLayout);
    outer.Create(main->GetHWND(), L"outer", WS_POPUP, 0, 0, 0, 0, 0);
    inner.Create(outer.GetHWND(), L"inner", WS_POPUP, 0, 0, 0, 0, 0);
    // The outer dialog's first windowinit opens the inner one modally; the
    // inner closes itself with 7 once it is up, then the outer with 9.
    outer.on_notify = [&](TNotifyUI& m) {
        // The outer dialog's windowinit fires inside outer.ShowModal, so inner.ShowModal runs
        // nested within the outer loop and returns before outer.Close(9) is reached.
        if (m.sType == L"windowinit") {
            inner_code = inner.ShowModal();
            outer.Close(9);
        }
    };
    inner.on_notify = [&](TNotifyUI& m) {
        if (m.sType == L"windowinit") inner.Close(7);
    };
    outer_code = outer.ShowModal();
    EXPECT_EQ(inner_code, 7u);
    EXPECT_EQ(outer_code, 9u);
    // The main window, owner of the chain, is enabled once both loops have ended.
    EXPECT_TRUE(IsWindowEnabled(main->GetHWND()));

    // A quit met in a modal loop ends it and still reaches the loop outside.
    TestWnd dlg(kLayout);
    dlg.Create(main->GetHWND(), L"dlg", WS_POPUP, 0, 0, 0, 0, 0);
    dlg.on_notify = [&](TNotifyUI& m) {
        // Quits while the dialog's loop is running.
        if (m.sType == L"windowinit") PostQuitMessage(5);
    };
    // The loop ends with 0 rather than the quit code, and WM_QUIT is posted again so the caller's
    // loop still gets it with its code 5.
    EXPECT_EQ(dlg.ShowModal(), 0u);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 5u);
    // dlg was never closed, so its window is destroyed here before the object leaves scope.
    DestroyWindow(dlg.GetHWND());
    main->Close();
    pump();
}

// Gives text only for column 0; the pointer returned points into text and stays valid until the
// next call, and the null returned for other columns makes those cells empty.
class Rows : public IListCallbackUI {
public:
    LPCTSTR GetItemText(CControlUI*, int item, int sub) override {
        if (sub != 0) return nullptr;
        text = L"row " + std::to_wstring(item);
        return text.c_str();
    }
    std::wstring text;
};

TEST_F(Library, ListSelectionActivationAndTextCallback) {
    TestWnd* w = open(LR"(<Window size="300,300"><List name="list" header="hidden" /></Window>)");
    ASSERT_NE(w, nullptr);
    auto* list = static_cast<CListUI*>(w->pm().FindControl(L"list"));
    ASSERT_NE(list, nullptr);
    Rows rows;
    // The callback is set before the items are added and is asked for text whenever a cell is
    // read.
    list->SetTextCallback(&rows);
    for (int i = 0; i < 5; ++i) {
        auto* e = new CListTextElementUI;
        e->SetName((L"e" + std::to_wstring(i)).c_str());
        list->Add(e);
    }
    pump();
    EXPECT_EQ(list->GetCount(), 5);
    // Indexes outside 0..4 give null on both sides.
    EXPECT_EQ(list->GetItemAt(5), nullptr);
    EXPECT_EQ(list->GetItemAt(-1), nullptr);
    EXPECT_EQ(static_cast<CListTextElementUI*>(list->GetItemAt(3))->GetCellText(0), CDuiString(L"row 3"));
    EXPECT_TRUE(static_cast<CListTextElementUI*>(list->GetItemAt(3))->GetCellText(1).IsEmpty());
    w->events.clear();
    HWND h = w->GetHWND();
    CControlUI* third = list->GetItemAt(2);
    click(h, third);
    EXPECT_EQ(list->GetCurSel(), 2);
    RECT r = third->GetPos();
    // Two press-release pairs 10 apart on the test clock make a double click, which activates the
    // row.
    kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, r.left + 3, r.top + 3, t_ += 1000);
    kavo::ui::PostMouseInput(h, WM_LBUTTONUP, r.left + 3, r.top + 3, t_ += 10);
    kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, r.left + 3, r.top + 3, t_ += 10);
    kavo::ui::PostMouseInput(h, WM_LBUTTONUP, r.left + 3, r.top + 3, t_ += 10);
    pump();
    EXPECT_EQ(list->GetCurSelActivate(), 2);
    EXPECT_NE(std::find(w->events.begin(), w->events.end(), L"itemselect:list"), w->events.end());
    EXPECT_NE(std::find(w->events.begin(), w->events.end(), L"itemactivate:e2"), w->events.end());
    // Removing rows keeps the selection on its row, or drops it with the row.
    list->RemoveAt(0);
    EXPECT_EQ(list->GetCurSel(), 1);
    EXPECT_EQ(list->GetCurSelActivate(), 1);
    EXPECT_EQ(static_cast<IListItemUI*>(list->GetItemAt(1)->GetInterface(L"ListItem"))->GetIndex(), 1);
    // Removing the selected row leaves nothing selected; an index past the end is refused.
    list->RemoveAt(1);
    EXPECT_EQ(list->GetCurSel(), -1);
    EXPECT_FALSE(list->RemoveAt(10));
    w->Close();
    pump();
}

TEST_F(Library, AListWithASkinHeaderPlacesItsRowsRightBelowIt) {
    TestWnd* w = open(
        LR"(<Window size="300,300"><List name="list"><ListHeader height="24">)"
        LR"(<Label name="c0" width="200" /><Label name="c1" width="100" /></ListHeader></List></Window>)");
    ASSERT_NE(w, nullptr);
    auto* list = static_cast<CListUI*>(w->pm().FindControl(L"list"));
    Rows rows;
    list->SetTextCallback(&rows);
    list->Add(new CListTextElementUI);
    pump();
    // The header keeps its 24 pixels and the first row starts right at its bottom edge.
    const RECT header = list->GetHeader()->GetPos();
    EXPECT_EQ(header.bottom - header.top, 24);
    EXPECT_EQ(list->GetItemAt(0)->GetPos().top, header.bottom);
    EXPECT_EQ(list->GetHeader()->GetCount(), 2);
    w->Close();
    pump();
}

// Keeps every new window in the same control: each is cancelled and its URL navigated in place
// instead.
class AdHandler : public CWebBrowserEventHandler {
public:
    void NewWindow3(CWebBrowserUI* b, bool& cancel, DWORD, LPCTSTR, LPCTSTR url) override {
        cancel = true;
        b->Navigate2(url);
    }
    void DocumentComplete(CWebBrowserUI* b, LPCTSTR) override {
        // The flag limits the two refreshes to the first completed document; without it any later
        // completion would refresh again.
        if (!reloaded) {
            reloaded = true;
            b->Refresh();
            b->Refresh();
        }
    }
    // The flags asked for come back with three more bits set.
    DWORD GetHostInfo(CWebBrowserUI*, DWORD flags) override { return flags | 0x4 | 0x8 | 0x80; }
    bool reloaded = false;
};

TEST_F(Library, BrowserControlOverTheRecordingBackend) {
    TestWnd* w = open(
        LR"(<?xml version="1.0" encoding="utf-8"?><Window size="418,317"><VerticalLayout bkcolor="#FF000000"><VerticalLayout bkcolor="#FF0000FF"><WebBrowser name="AdWeb" delaycreate="false" /></VerticalLayout></VerticalLayout></Window>)");
    ASSERT_NE(w, nullptr);
    auto* web = static_cast<CWebBrowserUI*>(w->pm().FindControl(L"AdWeb"));
    ASSERT_NE(web, nullptr);
    AdHandler handler;
    web->SetWebBrowserEventHandler(&handler);
    // By the time NavigateUrl returns, the document has completed and the handler's refreshes and
    // host flags have reached the backend.
    web->NavigateUrl(L"http://ads.example/a");
    auto* rec = static_cast<CRecordingBrowserBackend*>(web->GetBackend());
    // 0x4 | 0x8 | 0x80 is exactly 0x8C, so the flags the control passed in add no further bit.
    EXPECT_EQ(rec->m_dwHostFlags, 0x8Cu);
    EXPECT_EQ(rec->m_nRefreshes, 2);
    // Stands for a page asking for a new window: the handler cancels it and navigates, so the URL
    // becomes the second recorded navigation and the control's location.
    rec->RequestNewWindow(L"http://ads.example/b");
    EXPECT_EQ(rec->m_navigations, (std::vector<std::wstring>{L"http://ads.example/a", L"http://ads.example/b"}));
    EXPECT_EQ(web->GetLocationURL(), CDuiString(L"http://ads.example/b"));
    // The element fills the 418-wide window through both layouts.
    EXPECT_EQ(web->GetPos().right - web->GetPos().left, 418);
    w->Close();
    pump();
}

// Without a handler that cancels, a new window opens in place for a web
// page only: the control never opens what a page asks for elsewhere.
TEST_F(Library, BrowserControlOpensOnlyWebPagesForNewWindows) {
    TestWnd* w = open(
        LR"(<?xml version="1.0" encoding="utf-8"?><Window size="418,317"><VerticalLayout><WebBrowser name="web" delaycreate="false" /></VerticalLayout></Window>)");
    ASSERT_NE(w, nullptr);
    auto* web = static_cast<CWebBrowserUI*>(w->pm().FindControl(L"web"));
    ASSERT_NE(web, nullptr);
    auto* rec = static_cast<CRecordingBrowserBackend*>(web->GetBackend());
    // Refused: schemes other than web ones, a capitalised file scheme, and web schemes with
    // nothing after them.
    for (const wchar_t* url : {L"file:///etc/hostname", L"data:text/html,x", L"javascript:alert(1)", L"kavo-ad:x",
                               L"FILE:///etc/hostname", L"http:", L"https://"})
        rec->RequestNewWindow(url);
    EXPECT_TRUE(rec->m_navigations.empty());
    // Web addresses open in place whatever the case of their scheme.
    rec->RequestNewWindow(L"HTTPS://example.com/");
    rec->RequestNewWindow(L"http://example.com/b");
    EXPECT_EQ(rec->m_navigations, (std::vector<std::wstring>{L"HTTPS://example.com/", L"http://example.com/b"}));
    w->Close();
    pump();
}

// Rows: & is escaped; the colour tag drops the alpha byte of #AARRGGBB; an unclosed tag is closed
// at the end; a closer with no opener and a tag outside the set are escaped as text; <n> becomes a
// newline; a tag cut off by the end of the text stays text.
TEST_F(Library, HtmlMarkupIsEscapedAndBalanced) {
    struct row {
        const wchar_t* in;
        const char* out;
    } rows[] = {
        {L"plain & <b>bold</b>", "plain &amp; <b>bold</b>"},
        {L"<c #FF00FF00>green</c>", "<span foreground=\"#00FF00\">green</span>"},
        {L"<b>open", "<b>open</b>"},
        {L"stray </b> closer", "stray &lt;/b&gt; closer"},
        {L"<script>x</script>", "&lt;script&gt;x&lt;/script&gt;"},
        {L"a<n>b", "a\nb"},
        {L"unterminated <b", "unterminated &lt;b"},
    };
    // No manager is passed; none of these rows needs a font index.
    for (auto& r : rows) EXPECT_EQ(HtmlToPangoMarkup(r.in, nullptr), r.out) << std::string(r.out);
}

TEST_F(Library, OnlyTheChangedPartIsRepainted) {
    TestWnd* w = open();
    ASSERT_NE(w, nullptr);
    HWND h = w->GetHWND();
    int width = 0, height = 0;
    auto px = kavo::ui::CopyWindowPixels(h, &width, &height);
    ASSERT_EQ(width, 400);
    // The red label's inside.
    EXPECT_EQ(px[static_cast<size_t>(20 * width + 300)] & 0xFFFFFF, 0xFF0000u);
    // Scribble over the surface away from the label, then change the label only.
    auto s = kavo::ui::GetWindowSurface(h);
    // Written straight into the window's surface, these pixels stand for stale content that only a
    // repaint replaces.
    s.pixels[static_cast<size_t>(280 * width + 200)] = 0xFF123456u;
    s.pixels[static_cast<size_t>(20 * width + 300)] = 0xFF123456u;
    // Only the label changes, so only its area is drawn again.
    w->pm().FindControl(L"top")->SetText(L"Changed");
    pump();
    px = kavo::ui::CopyWindowPixels(h, &width, &height);
    EXPECT_EQ(px[static_cast<size_t>(280 * width + 200)], 0xFF123456u);          // untouched
    EXPECT_EQ(px[static_cast<size_t>(20 * width + 300)] & 0xFFFFFF, 0xFF0000u);  // repainted
    w->Close();
    pump();
}

// Worked values: "World" starts at index 7; Mid past the end and Left with a negative count give
// empty strings, and Right with a count beyond the length gives the whole string.
TEST_F(Library, DuiStringOperations) {
    CDuiString s(L"Hello, World");
    EXPECT_EQ(s.Find(L"World"), 7);
    EXPECT_EQ(s.Mid(7, 100), CDuiString(L"World"));
    EXPECT_EQ(s.Mid(50), CDuiString(L""));
    EXPECT_EQ(s.Left(-3), CDuiString(L""));
    EXPECT_EQ(s.Right(99), s);
    EXPECT_EQ(s.CompareNoCase(L"hello, world"), 0);
    std::wstring big(5000, L'x');
    CDuiString f;
    f.Format(L"%ls-%d", big.c_str(), 42);
    EXPECT_EQ(f.GetLength(), 5003);  // no fixed buffer cuts it short
    EXPECT_EQ(f.Right(3), CDuiString(L"-42"));
    CDuiString r(L"a.b.c");
    // Replace returns how many it replaced: both dots of "a.b.c".
    EXPECT_EQ(r.Replace(L".", L".."), 2);
    EXPECT_EQ(r, CDuiString(L"a..b..c"));
}

}  // namespace

// --- edit: caret, selection, keys and the mouse --------------------------------------------

namespace {

// Two edits, 300 and 60 wide; the narrow one is for text wider than its field.
const wchar_t* kEditLayout =
    LR"(<Window size="400,200">
  <VerticalLayout name="root" inset="10,10,10,10" childpadding="4">
    <Edit name="e" height="26" width="300" />
    <Edit name="narrow" height="26" width="60" />
    <Button name="b" height="26" text="B" />
  </VerticalLayout>
</Window>)";

// Marks Shift and Ctrl down through SetKeyDown for its lifetime and up again when it ends, so a
// key sent meanwhile sees them held.
struct Modifiers {
    explicit Modifiers(bool shift, bool ctrl = false) {
        kavo::ui::SetKeyDown(VK_SHIFT, shift);
        kavo::ui::SetKeyDown(VK_CONTROL, ctrl);
    }
    ~Modifiers() {
        kavo::ui::SetKeyDown(VK_SHIFT, false);
        kavo::ui::SetKeyDown(VK_CONTROL, false);
    }
};

// Plays a script on the focused control: "L" "R" "H" "E" (arrows, Home,
// End), "B" Backspace, "D" Delete, "^A" Ctrl+A, a "+" before a key holds
// Shift, "'c" types the character c.
void play(HWND h, const std::wstring& script) {
    size_t i = 0;
    while (i < script.size()) {
        if (script[i] == L' ') {
            ++i;
            continue;
        }
        // An apostrophe sends only WM_CHAR for the next character, with no key down or up; the
        // script must have a character after it.
        if (script[i] == L'\'') {
            SendMessageW(h, WM_CHAR, script[i + 1], 0);
            i += 2;
            continue;
        }
        bool shift = false, ctrl = false;
        // Shift must come before Ctrl: "+^A" holds both, while "^+A" does not.
        if (script[i] == L'+') shift = true, ++i;
        if (script[i] == L'^') ctrl = true, ++i;
        WPARAM vk = 0;
        switch (script[i]) {
            case L'L':
                vk = VK_LEFT;
                break;
            case L'R':
                vk = VK_RIGHT;
                break;
            case L'H':
                vk = VK_HOME;
                break;
            case L'E':
                vk = VK_END;
                break;
            case L'B':
                vk = VK_BACK;
                break;
            case L'D':
                vk = VK_DELETE;
                break;
            default:
                // Any other character is sent as its own code, which for an upper-case letter is
                // its virtual key: "^A" sends 'A' with Ctrl held.
                vk = static_cast<WPARAM>(script[i]);
                break;
        }
        ++i;
        // The modifiers are held for this one key only and released before the next.
        Modifiers m(shift, ctrl);
        SendMessageW(h, WM_KEYDOWN, vk, 0);
        SendMessageW(h, WM_KEYUP, vk, 0);
    }
}

}  // namespace

// Worked row: for "+L +L 'p" the caret starts at the end (5), two Shift+Left select "lo" (3..5),
// and 'p' replaces it, giving "help" with the caret at 4.
TEST_F(Library, EditKeysMoveTheCaretExtendAndReplaceTheSelection) {
    struct Case {
        const wchar_t* text;
        const wchar_t* script;
        const wchar_t* want;
        long sel_start, sel_end;
        int changes;  // "textchanged" notifications
        UINT maxchar = 255;
        bool readonly = false;
    } cases[] = {
        {L"hello", L"H 'X", L"Xhello", 1, 1, 1},
        {L"hello", L"+L +L 'p", L"help", 4, 4, 1},
        {L"hello", L"H +R +R B", L"llo", 0, 0, 1},
        {L"hello", L"^A D", L"", 0, 0, 1},
        {L"hello", L"+H L", L"hello", 0, 0, 0},    // a selection collapses to its start
        {L"hello", L"H +E R", L"hello", 5, 5, 0},  // ... or to its end
        {L"hello", L"+H +R", L"hello", 1, 5, 0},   // the anchor stays where Shift began
        {L"hello", L"L L D", L"helo", 3, 3, 1},
        {L"hello", L"H B L", L"hello", 0, 0, 0},        // nothing before the start
        {L"hello", L"D R", L"hello", 5, 5, 0},          // nothing after the end
        {L"hello", L"'a 'b", L"helloa", 6, 6, 1, 6},    // the maximum length holds
        {L"hello", L"+L 'a 'b", L"hella", 5, 5, 1, 5},  // a replaced selection makes room
        {L"hello", L"+H B 'x D", L"hello", 0, 5, 0, 255, true},
        {L"", L"'\x7f '\x01 B D", L"", 0, 0, 0},  // control characters are not text
    };
    TestWnd* w = open(kEditLayout);
    ASSERT_NE(w, nullptr);
    auto* e = static_cast<CEditUI*>(w->pm().FindControl(L"e"));
    ASSERT_NE(e, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(std::wstring(c.text) + L" / " + c.script));
        // The limit, read-only state and text are set per case; events are cleared only after
        // SetText and the focus change, so only changes the keys make are counted.
        e->SetMaxChar(c.maxchar);
        e->SetReadOnly(c.readonly);
        e->SetText(c.text);
        w->pm().SetFocus(e);
        w->events.clear();
        play(w->GetHWND(), c.script);
        // With a limit of 6, "'a 'b" adds a and refuses b; with 5, "+L" selects the o, a replaces
        // it and b is refused, giving "hella".
        EXPECT_EQ(e->GetText().str(), c.want);
        long a = -1, b = -1;
        e->GetSel(a, b);
        EXPECT_EQ(a, c.sel_start);
        EXPECT_EQ(b, c.sel_end);
        // At most one textchanged per case, even when one of two typed characters is refused.
        EXPECT_EQ(std::count(w->events.begin(), w->events.end(), L"textchanged:e"), c.changes);
    }
    w->Close();
    pump();
}

TEST_F(Library, EditTextCaretAndSelectionStandOutOnLightAndDarkSkins) {
    struct Row {
        const char* what;
        const wchar_t* attributes;
    };
    const Row rows[] = {
        {"no colours", L""},
        {"dark skin", L"bkcolor=\"#FF16181D\" textcolor=\"#FFFFFFFF\" bordercolor=\"#FF3A3F4B\""},
        {"light text on mid grey", L"bkcolor=\"#FF505050\" textcolor=\"#FFF0F0F0\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::wstring layout =
            LR"(<Window size="300,60"><VerticalLayout inset="10,10,10,10"><Edit name="e" height="30" )" +
            std::wstring(row.attributes) + LR"( textpadding="6,0,6,0" /></VerticalLayout></Window>)";
        TestWnd* w = open(layout.c_str());
        ASSERT_NE(w, nullptr);
        HWND h = w->GetHWND();
        auto* e = static_cast<CEditUI*>(w->pm().FindControl(L"e"));
        RECT r = e->GetPos();
        int mid = (r.top + r.bottom) / 2;
        // Paints everything first so the copy shows the current state, then returns a reader over
        // a copy of the pixels with alpha masked off.
        auto grab = [&] {
            w->pm().PaintAll();
            int pw = 0, ph = 0;
            auto px = kavo::ui::CopyWindowPixels(h, &pw, &ph);
            return [px, pw](int x, int y) { return px[static_cast<size_t>(y * pw + x)] & 0xFFFFFFu; };
        };
        // The strongest contrast against `ground` inside [x0, x1) x [y0, y1).
        auto strongest = [](auto& at, int x0, int x1, int y0, int y1, uint32_t ground) {
            // Starts at 1, below every threshold used, so an area where nothing stands out fails.
            double best = 1;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) best = std::max(best, kavo_test::contrast(at(x, y), ground));
            return best;
        };

        // Focused and empty: the caret stands at the text's start.
        w->pm().SetFocus(e);
        std::function<uint32_t(int, int)> at = grab();
        // The field colour is taken near the right edge, beyond the reach of the four characters
        // and the caret.
        uint32_t field = at(r.right - 3, mid);
        // textpadding 6 puts the caret of an empty focused edit at r.left + 6.
        EXPECT_GE(kavo_test::contrast(at(r.left + 6, mid), field), 3.0) << "caret hard to see";

        e->SetText(L"WWWW");
        // Focus is taken away so neither caret nor selection mixes into the text check.
        w->pm().SetFocus(nullptr);
        at = grab();
        field = at(r.right - 3, mid);
        EXPECT_GE(strongest(at, r.left + 6, r.left + 40, r.top + 2, r.bottom - 2, field), 4.5)
            << "typed text hard to see";

        w->pm().SetFocus(e);
        e->SetSelAll();
        at = grab();
        // Sampled just inside the start of the selected text at its top edge and taken as the
        // selection's colour.
        uint32_t sel = at(r.left + 7, r.top + 2);
        EXPECT_GE(kavo_test::contrast(sel, field), 1.5) << "the selection does not show on the field";
        EXPECT_GE(strongest(at, r.left + 6, r.left + 40, r.top + 2, r.bottom - 2, sel), 3.0)
            << "selected text hard to see";
        w->Close();
        pump();
    }
}

// A checkbox drawing its own box puts its label just right of the box:
// not over it, not far away in the middle of the control.
TEST_F(Library, CheckBoxLabelsSitBesideTheirBox) {
    struct Row {
        const char* what;
        const wchar_t* attributes;
    };
    const Row rows[] = {
        {"left, padded less than the box", L"align=\"left\" textpadding=\"10,0,0,0\""},
        {"centred", L"textpadding=\"10,0,0,0\""},
        {"no padding", L""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Red text on the dark #FF202020 background keeps the label's pixels apart from the box's.
        std::wstring layout =
            LR"(<Window size="320,50"><VerticalLayout bkcolor="#FF202020" inset="10,10,10,10"><CheckBox name="c" height="26" text="WWW" textcolor="#FFFF0000" )" +
            std::wstring(row.attributes) + LR"( /></VerticalLayout></Window>)";
        TestWnd* w = open(layout.c_str());
        ASSERT_NE(w, nullptr);
        w->pm().PaintAll();
        int pw = 0, ph = 0;
        auto px = kavo::ui::CopyWindowPixels(w->GetHWND(), &pw, &ph);
        RECT r = w->pm().FindControl(L"c")->GetPos();
        int box_right = -1, text_left = pw, text_right = -1;
        for (int y = r.top; y < r.bottom; ++y) {
            for (int x = r.left; x < r.right; ++x) {
                uint32_t c = px[static_cast<size_t>(y * pw + x)];
                int red = (c >> 16) & 0xFF, green = (c >> 8) & 0xFF, blue = c & 0xFF;
                // Reddish means red beats both other channels by more than 60, the label; grey
                // with red above 100 is the box; the background's 0x20 channels are grey but too
                // dark to count.
                if (red - std::max(green, blue) > 60) {
                    text_left = std::min(text_left, x);
                    text_right = std::max(text_right, x);
                } else if (std::abs(red - green) < 8 && std::abs(green - blue) < 8 && red > 100) {
                    box_right = std::max(box_right, x);  // the box's grey border or white inside
                }
            }
        }
        ASSERT_GE(text_right, 0) << "no label drawn";
        ASSERT_GE(box_right, 0) << "no box drawn";
        EXPECT_GT(text_left, box_right) << "the label runs over the box";
        // The label must begin right of the box, at most 12 pixels after its last column.
        EXPECT_LE(text_left - box_right, 12) << "the label stands far from its box";
        w->Close();
        pump();
    }
}

// Maximised, the caption offers to restore; restored, to maximise.
TEST_F(Library, MaximiseTurnsIntoRestore) {
    TestWnd* w = open(
        LR"(<Window size="300,100"><HorizontalLayout><Control />
      <Button name="maxbtn" width="40" text="M" /><Button name="restorebtn" width="40" text="R" visible="false" />
    </HorizontalLayout></Window>)");
    ASSERT_NE(w, nullptr);
    HWND h = w->GetHWND();
    // Adds the maximise box and sizing frame to the popup's style so the window may be maximised.
    SetWindowLongPtrW(h, GWL_STYLE, GetWindowLongPtrW(h, GWL_STYLE) | WS_MAXIMIZEBOX | WS_THICKFRAME);
    CControlUI* max = w->pm().FindControl(L"maxbtn");
    CControlUI* restore = w->pm().FindControl(L"restorebtn");
    w->pm().PaintAll();
    // Clicked 10 pixels inside, well within the 40-pixel button.
    click(h, max, 10, 10);
    ASSERT_TRUE(IsZoomed(h));
    EXPECT_FALSE(max->IsVisible());
    EXPECT_TRUE(restore->IsVisible());
    w->pm().PaintAll();
    click(h, restore, 10, 10);
    EXPECT_FALSE(IsZoomed(h));
    EXPECT_TRUE(max->IsVisible());
    EXPECT_FALSE(restore->IsVisible());
    w->Close();
    pump();
}

TEST_F(Library, EditClicksPlaceTheCaretAndDragsSelect) {
    TestWnd* w = open(kEditLayout);
    ASSERT_NE(w, nullptr);
    HWND h = w->GetHWND();
    auto* e = static_cast<CEditUI*>(w->pm().FindControl(L"e"));
    e->SetText(L"abcdefgh");
    w->pm().PaintAll();
    // Nine offsets for eight characters: one before each character and one after the last.
    std::vector<int> off = CRenderEngine::GetCaretOffsets(&w->pm(), L"abcdefgh", -1);
    ASSERT_EQ(off.size(), 9u);
    RECT r = e->GetPos();
    int x0 = r.left + 4;  // the edit's text padding
    int y = (r.top + r.bottom) / 2;
    // at(i) is the x of caret boundary i in window coordinates, moved by nudge pixels.
    auto at = [&](int i, int nudge = 0) { return x0 + off[static_cast<size_t>(i)] + nudge; };
    auto mouse = [&](UINT msg, int x) { kavo::ui::PostMouseInput(h, msg, x, y, t_ += 10); };
    auto press = [&](int x) {
        mouse(WM_MOUSEMOVE, x);
        mouse(WM_LBUTTONDOWN, x);
        mouse(WM_LBUTTONUP, x);
        t_ += 1000;
        pump();
    };
    long a = -1, b = -1;
    struct {
        int x;
        long caret;
    } clicks[] = {{at(3, -1), 3}, {at(0, -3), 0}, {r.right - 2, 8}, {at(6, 1), 6}};
    // One pixel left of boundary 3 gives 3, three pixels before the text gives 0, near the right
    // edge past the text gives 8, one pixel right of boundary 6 gives 6: each click lands on the
    // boundary closest to it.
    for (auto& c : clicks) {
        press(c.x);
        EXPECT_EQ(w->pm().GetFocus(), e);
        e->GetSel(a, b);
        EXPECT_EQ(a, c.caret) << "click at " << c.x;
        EXPECT_EQ(b, c.caret) << "click at " << c.x;
    }
    // Shift+click extends from the caret.
    {
        // Shift is held for this press only.
        Modifiers m(true);
        press(at(2));
    }
    e->GetSel(a, b);
    // The caret was at 6 from the last click; Shift+click at 2 selects 2..6, "cdef".
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 6);
    EXPECT_EQ(e->GetSelText(), CDuiString(L"cdef"));
    // Dragging selects what the pointer passed over.
    mouse(WM_MOUSEMOVE, at(1));
    mouse(WM_LBUTTONDOWN, at(1));
    mouse(WM_MOUSEMOVE, at(3));
    mouse(WM_MOUSEMOVE, at(5));
    mouse(WM_LBUTTONUP, at(5));
    t_ += 1000;
    pump();
    e->GetSel(a, b);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 5);
    // A double click selects everything; typing replaces it.
    mouse(WM_LBUTTONDOWN, at(4));
    mouse(WM_LBUTTONUP, at(4));
    mouse(WM_LBUTTONDOWN, at(4));
    mouse(WM_LBUTTONUP, at(4));
    t_ += 1000;
    pump();
    EXPECT_EQ(e->GetSelText(), CDuiString(L"abcdefgh"));
    // The typed character replaces the whole selection.
    SendMessageW(h, WM_CHAR, L'z', 0);
    EXPECT_EQ(e->GetText(), CDuiString(L"z"));

    // Text wider than its field scrolls to keep the caret in view: after
    // End, the field's right edge is the end of the text.
    auto* n = static_cast<CEditUI*>(w->pm().FindControl(L"narrow"));
    // 20 characters cannot all show in a 60-pixel field.
    n->SetText(L"0123456789abcdefghij");
    w->pm().SetFocus(n);
    play(h, L"E");
    w->pm().PaintAll();
    RECT nr = n->GetPos();
    // After End, the caret position 20 sits at the field's right edge and the start is scrolled
    // out; after Home the start is back at the left edge.
    EXPECT_EQ(n->CaretFromX(nr.right - 5), 20);
    EXPECT_GT(n->CaretFromX(nr.left + 4), 0) << "the start of the text still shows";
    play(h, L"H");
    w->pm().PaintAll();
    EXPECT_EQ(n->CaretFromX(nr.left + 4), 0);
    w->Close();
    pump();
}

// --- keyboard focus: Tab and Shift+Tab ----------------------------------------------------

TEST_F(Library, TabMovesTheFocusThroughTabStopsInLayoutOrder) {
    const wchar_t* layout =
        LR"(<Window size="400,300">
  <VerticalLayout name="root">
    <Edit name="e1" height="24" />
    <Label name="label" height="20" text="not a stop" />
    <Button name="b1" height="24" text="b1" />
    <Button name="off" height="24" text="disabled" enabled="false" />
    <Edit name="hidden" height="24" visible="false" />
    <VerticalLayout height="30" enabled="false"><Button name="inDisabled" height="24" /></VerticalLayout>
    <List name="list" height="80">
      <ListLabelElement name="i0" text="zero" height="20" />
      <ListLabelElement name="i1" text="one" height="20" />
      <ListLabelElement name="i2" text="two" height="20" />
    </List>
    <Option name="o1" height="24" text="o" />
  </VerticalLayout>
</Window>)";
    TestWnd* w = open(layout);
    ASSERT_NE(w, nullptr);
    HWND h = w->GetHWND();
    // Sends key down, the character and key up, as a real Tab press would, and returns the focused
    // control's name or "(none)".
    auto tab = [&](bool back) {
        Modifiers m(back);
        SendMessageW(h, WM_KEYDOWN, VK_TAB, 0);
        // The character is sent too so the check below can show it is not typed into the edit.
        SendMessageW(h, WM_CHAR, L'\t', 0);
        SendMessageW(h, WM_KEYUP, VK_TAB, 0);
        CControlUI* f = w->pm().GetFocus();
        return f != nullptr ? f->GetName().str() : std::wstring(L"(none)");
    };
    // With no selection the list is entered at its first item.
    std::vector<std::wstring> forward;
    for (int i = 0; i < 5; ++i) forward.push_back(tab(false));
    // Forward order skips the label, the disabled button, the hidden edit and the button inside
    // the disabled layout; the list is entered at i0, and after o1 the focus wraps to e1.
    EXPECT_EQ(forward, (std::vector<std::wstring>{L"e1", L"b1", L"i0", L"o1", L"e1"}));
    EXPECT_EQ(static_cast<CEditUI*>(w->pm().FindControl(L"e1"))->GetText(), CDuiString(L""))
        << "Tab typed into the edit";
    // Shift+Tab from e1 wraps back to the last stop.
    EXPECT_EQ(tab(true), L"o1");
    // With a selection the list is entered at the selected item.
    static_cast<CListUI*>(w->pm().FindControl(L"list"))->SelectItem(2);
    // From o1 back into the list, the focus lands on the selected i2, not the first item; then b1.
    EXPECT_EQ(tab(true), L"i2");
    EXPECT_EQ(tab(true), L"b1");
    // Ctrl+Tab is left to the focused control.
    {
        Modifiers m(false, true);
        // With Ctrl held, Tab does not move the focus.
        SendMessageW(h, WM_KEYDOWN, VK_TAB, 0);
    }
    EXPECT_EQ(w->pm().GetFocus()->GetName(), CDuiString(L"b1"));
    // The keyboard's focus is marked on the button; a click takes the mark away.
    CControlUI* b1 = w->pm().FindControl(L"b1");
    RECT r = b1->GetPos();
    // Reads the pixel 2 pixels inside the button's left edge, halfway down, where the focus mark
    // is drawn.
    auto mark_pixel = [&] {
        w->pm().PaintAll();
        int pw = 0, ph = 0;
        auto px = kavo::ui::CopyWindowPixels(h, &pw, &ph);
        return px[static_cast<size_t>((r.top + r.bottom) / 2) * static_cast<size_t>(pw) +
                  static_cast<size_t>(r.left + 2)] &
               0xFFFFFFu;
    };
    EXPECT_EQ(mark_pixel(), 0x3A7BD5u) << "no focus mark after Tab";
    click(h, b1, 20, 10);
    EXPECT_EQ(w->pm().GetFocus(), b1);
    // After a click the same pixel must no longer have the mark's colour.
    EXPECT_NE(mark_pixel(), 0x3A7BD5u) << "the focus mark stayed after a click";
    w->Close();
    pump();
}

// --- scroll bars ------------------------------------------------------------------------------

TEST_F(Library, OverflowingColumnsShowAScrollBarThatScrolls) {
    // Whether the bar shows, and its range, by content and setting.
    struct {
        int rows;
        bool vscroll;
        bool shown;
        int range;
    } cases[] = {{10, true, true, 100}, {5, true, false, 0}, {6, true, true, 20}, {10, false, false, 0}};
    const wchar_t* layout =
        LR"(<Window size="300,200">
  <VerticalLayout name="root">
    <List name="list" height="100" header="hidden" />
    <Control />
  </VerticalLayout>
</Window>)";
    // Rows are 20 high in a 100-high list: 10 rows need 200, a range of 100; 5 rows fit exactly
    // and show no bar; 6 rows need 120, a range of 20; with the bar disabled it never shows.
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, scroll bar " << c.vscroll);
        TestWnd* w = open(layout);
        ASSERT_NE(w, nullptr);
        auto* list = static_cast<CListUI*>(w->pm().FindControl(L"list"));
        list->EnableScrollBar(c.vscroll);
        for (int i = 0; i < c.rows; ++i) {
            auto* e = new CListLabelElementUI;
            e->SetText(std::to_wstring(i).c_str());
            e->SetFixedHeight(20);
            list->Add(e);
        }
        // Painting lays the list out, and the bar's state is read only after it.
        w->pm().PaintAll();
        CContainerUI* body = list->GetList();
        EXPECT_EQ(body->IsVScrollBarShown(), c.shown);
        EXPECT_EQ(body->GetScrollRange(), c.range);
        // A shown bar takes 10 pixels from the rows' right side: 300 - 10 = 290.
        EXPECT_EQ(list->GetItemAt(0)->GetPos().right, 300 - (c.shown ? 10 : 0)) << "rows beside the bar";
        w->Close();
        pump();
    }

    TestWnd* w = open(layout);
    ASSERT_NE(w, nullptr);
    HWND h = w->GetHWND();
    auto* list = static_cast<CListUI*>(w->pm().FindControl(L"list"));
    list->EnableScrollBar(true);
    for (int i = 0; i < 10; ++i) {
        auto* e = new CListLabelElementUI;
        e->SetFixedHeight(20);
        list->Add(e);
    }
    w->pm().PaintAll();
    CContainerUI* body = list->GetList();
    // The wheel scrolls by 30 a notch, no further than the range.
    POINT screen{50, 50};
    ClientToScreen(h, &screen);
    // A delta of -120 is one notch down; it scrolls 30, moving row 0's top to -30.
    SendMessageW(h, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), MAKELPARAM(screen.x, screen.y));
    EXPECT_EQ(body->GetScrollPos(), 30);
    EXPECT_EQ(list->GetItemAt(0)->GetPos().top, -30);
    // Five more notches would reach 180; the position stops at the range, 100.
    for (int i = 0; i < 5; ++i)
        SendMessageW(h, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), MAKELPARAM(screen.x, screen.y));
    EXPECT_EQ(body->GetScrollPos(), 100);
    body->SetScrollPos(0);
    // The thumb is half the track (100 of 200 show); dragging it by a
    // quarter of the track scrolls half the range.
    RECT thumb = body->GetScrollThumbRect();
    EXPECT_EQ(thumb.bottom - thumb.top, 50);
    w->pm().PaintAll();
    int pw = 0, ph = 0;
    auto px = kavo::ui::CopyWindowPixels(h, &pw, &ph);
    // A pixel inside the thumb must have the thumb's fill colour.
    EXPECT_EQ(px[static_cast<size_t>(thumb.top + 10) * static_cast<size_t>(pw) + static_cast<size_t>(thumb.left + 5)] &
                  0xFFFFFF,
              0xA8B4C4u)
        << "no thumb drawn";
    // The thumb has 100 - 50 = 50 pixels to travel for a range of 100, so 25 pixels down gives
    // position 50; the 30 pixels sideways do not count.
    int x = (thumb.left + thumb.right) / 2, y = (thumb.top + thumb.bottom) / 2;
    kavo::ui::PostMouseInput(h, WM_MOUSEMOVE, x, y, t_ += 10);
    kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, x, y, t_ += 10);
    kavo::ui::PostMouseInput(h, WM_MOUSEMOVE, x + 30, y + 10, t_ += 10);
    kavo::ui::PostMouseInput(h, WM_MOUSEMOVE, x + 30, y + 25, t_ += 10);
    kavo::ui::PostMouseInput(h, WM_LBUTTONUP, x + 30, y + 25, t_ += 10);
    t_ += 1000;
    pump();
    EXPECT_EQ(body->GetScrollPos(), 50);
    // A click on the track above the thumb scrolls a page up.
    thumb = body->GetScrollThumbRect();
    ASSERT_GT(thumb.top, 2);
    // Pressed 2 pixels above the thumb, on the track; a page up from 50 stops at 0.
    kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, x, thumb.top - 2, t_ += 10);
    kavo::ui::PostMouseInput(h, WM_LBUTTONUP, x, thumb.top - 2, t_ += 10);
    t_ += 1000;
    pump();
    EXPECT_EQ(body->GetScrollPos(), 0);
    EXPECT_EQ(list->GetCurSel(), -1) << "a click on the bar selected a row";
    // A grab whose release went elsewhere ends with the next move without the button.
    thumb = body->GetScrollThumbRect();
    y = (thumb.top + thumb.bottom) / 2;
    // The press grabs the thumb; clearing the button's key state then stands for a release the
    // window never saw.
    kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, x, y, t_ += 10);
    pump();
    kavo::ui::SetKeyDown(VK_LBUTTON, false);
    kavo::ui::PostMouseInput(h, WM_MOUSEMOVE, x, y + 30, t_ += 10);
    t_ += 1000;
    pump();
    EXPECT_EQ(body->GetScrollPos(), 0) << "the thumb followed a pointer without its button";
    // The late release is posted so the input state is clean for what follows.
    kavo::ui::PostMouseInput(h, WM_LBUTTONUP, x, y + 30, t_ += 10);
    pump();
    // Selecting with the keyboard brings the row into view.
    list->SelectItem(0, true);
    SendMessageW(h, WM_KEYDOWN, VK_END, 0);
    EXPECT_EQ(list->GetCurSel(), 9);
    EXPECT_EQ(body->GetScrollPos(), 100);
    SendMessageW(h, WM_KEYDOWN, VK_HOME, 0);
    EXPECT_EQ(body->GetScrollPos(), 0);
    // Scrolled to the end before rows are removed, so the reset to 0 shows.
    body->SetScrollPos(100);
    // Rows removed until all fit: the bar goes and the rows are whole again.
    while (list->GetCount() > 4) list->RemoveAt(0);
    w->pm().PaintAll();
    EXPECT_FALSE(body->IsVScrollBarShown());
    EXPECT_EQ(body->GetScrollPos(), 0);
    EXPECT_EQ(list->GetItemAt(0)->GetPos().top, 0);
    EXPECT_EQ(list->GetItemAt(0)->GetPos().right, 300);
    w->Close();
    pump();
}

// --- every kind of list item behaves alike ------------------------------------------------------

TEST_F(Library, EveryKindOfListItemSelectsActivatesAndLeavesTheSelectionWhenHidden) {
    // The same markup is built for each item class, and each must pass the same checks.
    for (const wchar_t* kind : {L"ListLabelElement", L"ListTextElement", L"ListContainerElement"}) {
        SCOPED_TRACE(ToUtf8(kind));
        std::wstring layout =
            std::wstring(LR"(<Window size="300,200"><VerticalLayout><List name="list" height="120">)") + L"<" + kind +
            L" name=\"a\" height=\"30\" /><" + kind + L" name=\"b\" height=\"30\" />" +
            L"</List><Control /></VerticalLayout></Window>";
        TestWnd* w = open(layout.c_str());
        ASSERT_NE(w, nullptr);
        HWND h = w->GetHWND();
        auto* list = static_cast<CListUI*>(w->pm().FindControl(L"list"));
        CControlUI* b = w->pm().FindControl(L"b");
        ASSERT_NE(b, nullptr);
        w->events.clear();
        // The first click on b selects it and leaves it focused.
        click(h, b, 10, 10);
        EXPECT_EQ(list->GetCurSel(), 1);
        RECT r = b->GetPos();
        kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, r.left + 10, r.top + 10, t_ += 10);
        kavo::ui::PostMouseInput(h, WM_LBUTTONUP, r.left + 10, r.top + 10, t_ += 10);
        kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, r.left + 10, r.top + 10, t_ += 10);
        kavo::ui::PostMouseInput(h, WM_LBUTTONUP, r.left + 10, r.top + 10, t_ += 10);
        t_ += 1000;
        pump();
        EXPECT_EQ(list->GetCurSelActivate(), 1);
        // Cleared so that Enter alone must set the activation again.
        list->SetCurSelActivate(-1);
        // Enter activates the focused b; Up then moves the selection to a.
        SendMessageW(h, WM_KEYDOWN, VK_RETURN, 0);
        EXPECT_EQ(list->GetCurSelActivate(), 1) << "Enter did not activate the focused item";
        SendMessageW(h, WM_KEYDOWN, VK_UP, 0);
        EXPECT_EQ(list->GetCurSel(), 0) << "the arrow key did not reach the list";
        // Click; double click (its first press a click); Enter; Up.
        std::vector<std::wstring> want{L"itemclick:b",    L"itemselect:list", L"itemclick:b",
                                       L"itemactivate:b", L"itemactivate:b",  L"itemselect:list"};
        std::vector<std::wstring> got;
        for (auto& e : w->events)
            if (e.rfind(L"item", 0) == 0) got.push_back(e);
        EXPECT_EQ(got, want);
        // Hiding the selected row 0 clears the selection.
        list->GetItemAt(0)->SetVisible(false);
        EXPECT_EQ(list->GetCurSel(), -1) << "a hidden item stayed selected";
        w->Close();
        pump();
    }
}

TEST_F(Library, AFocusedSliderMovesByItsKeys) {
    TestWnd* w = open();
    ASSERT_NE(w, nullptr);
    auto* slide = static_cast<CProgressUI*>(w->pm().FindControl(L"slide"));
    ASSERT_NE(slide, nullptr);
    struct {
        WPARAM key;
        int from, want;
        int notes;  // "valuechanged" notifications
    } cases[] = {
        {VK_LEFT, 50, 45, 1},   {VK_DOWN, 50, 45, 1},    {VK_RIGHT, 50, 55, 1}, {VK_UP, 50, 55, 1},
        {VK_PRIOR, 50, 75, 1},  {VK_NEXT, 50, 25, 1},    {VK_HOME, 50, 0, 1},   {VK_END, 50, 100, 1},
        {VK_RIGHT, 98, 100, 1}, {VK_RIGHT, 100, 100, 0}, {VK_LEFT, 0, 0, 0},    {'A', 50, 50, 0},
    };
    w->pm().SetFocus(slide);
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " from " << c.from);
        // The value is set before events are cleared, so only the key's own notification counts.
        slide->SetValue(c.from);
        w->events.clear();
        SendMessageW(w->GetHWND(), WM_KEYDOWN, c.key, 0);
        // Arrows step by 5, Page Up and Down by 25, Home and End go to 0 and 100; 98 + 5 stops at
        // 100 with one notification, a key that changes nothing at a limit gives none, and a
        // letter is ignored.
        EXPECT_EQ(slide->GetValue(), c.want);
        EXPECT_EQ(std::count(w->events.begin(), w->events.end(), L"valuechanged:slide"), c.notes);
    }
    w->Close();
    pump();
}

TEST_F(Library, ToolTipsShowWhenThePointerRestsAndHideWhenItMoves) {
    TestWnd* w = open();
    ASSERT_NE(w, nullptr);
    HWND h = w->GetHWND();
    auto& pm = w->pm();
    pm.FindControl(L"ok")->SetToolTip(L"确定 Confirm");
    RECT ok = pm.FindControl(L"ok")->GetPos(), cancel = pm.FindControl(L"cancel")->GetPos();
    // True only while the tooltip window exists and is visible.
    auto shown = [&] {
        HWND tip = pm.GetToolTipWindow();
        return tip != nullptr && IsWindowVisible(tip);
    };
    // Pumps and sleeps 5 ms at a time until done() holds or 20 seconds pass, then asks done() once
    // more so success on the last round still counts.
    auto rest_until = [&](const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    };
    kavo::ui::PostMouseInput(h, WM_MOUSEMOVE, ok.left + 5, ok.top + 5, t_ += 10);
    ASSERT_TRUE(rest_until(shown)) << "no tooltip over a control that has one";
    EXPECT_EQ(GetWindowTextString(pm.GetToolTipWindow()), L"确定 Confirm");
    RECT tr{};
    GetWindowRect(pm.GetToolTipWindow(), &tr);
    POINT at{ok.left + 5, ok.top + 5};
    ClientToScreen(h, &at);
    // The tooltip appears at the pointer's screen position, 20 pixels below it.
    EXPECT_EQ(tr.left, at.x);
    EXPECT_EQ(tr.top, at.y + 20);
    // Another control (without a tooltip) hides it, and none comes back.
    kavo::ui::PostMouseInput(h, WM_MOUSEMOVE, cancel.left + 5, cancel.top + 5, t_ += 10);
    pump();
    EXPECT_FALSE(shown());
    // Waiting twice the delay gives time for a tooltip to appear if one would.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * CPaintManagerUI::kToolTipDelay));
    pump();
    EXPECT_FALSE(shown()) << "a tooltip over a control without one";
    // Back again it shows; a press hides it.
    kavo::ui::PostMouseInput(h, WM_MOUSEMOVE, ok.left + 6, ok.top + 6, t_ += 10);
    ASSERT_TRUE(rest_until(shown));
    // A press over the control hides the tooltip.
    kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, ok.left + 6, ok.top + 6, t_ += 10);
    kavo::ui::PostMouseInput(h, WM_LBUTTONUP, ok.left + 6, ok.top + 6, t_ += 10);
    t_ += 1000;
    pump();
    EXPECT_FALSE(shown());
    w->Close();
    pump();
}

// A press starts a drag; with the button's key state cleared, the next move must end it: the edit
// selects nothing, and the slider keeps its value and reports the drag's end once.
TEST_F(Library, DragsWhoseReleaseWentElsewhereEndAtTheNextMove) {
    TestWnd* w = open(kEditLayout);
    ASSERT_NE(w, nullptr);
    HWND h = w->GetHWND();
    auto* e = static_cast<CEditUI*>(w->pm().FindControl(L"e"));
    e->SetText(L"abcdefgh");
    w->pm().PaintAll();
    RECT r = e->GetPos();
    int y = (r.top + r.bottom) / 2;
    kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, r.left + 4, y, t_ += 10);
    pump();
    // Stands for a release that went to another window.
    kavo::ui::SetKeyDown(VK_LBUTTON, false);
    kavo::ui::PostMouseInput(h, WM_MOUSEMOVE, r.right - 4, y, t_ += 10);
    pump();
    EXPECT_EQ(e->GetSelText(), CDuiString(L"")) << "the edit kept selecting without the button";
    // The late release is still posted so the window's input state ends clean.
    kavo::ui::PostMouseInput(h, WM_LBUTTONUP, r.right - 4, y, t_ += 10);
    t_ += 1000;
    pump();
    w->Close();
    pump();

    w = open();
    ASSERT_NE(w, nullptr);
    h = w->GetHWND();
    auto* slide = static_cast<CProgressUI*>(w->pm().FindControl(L"slide"));
    RECT s = slide->GetPos();
    y = (s.top + s.bottom) / 2;
    kavo::ui::PostMouseInput(h, WM_LBUTTONDOWN, s.left + 5, y, t_ += 10);
    pump();
    // The value the press itself set, before the move that must be ignored.
    int at = slide->GetValue();
    w->events.clear();
    kavo::ui::SetKeyDown(VK_LBUTTON, false);
    kavo::ui::PostMouseInput(h, WM_MOUSEMOVE, s.right - 5, y, t_ += 10);
    pump();
    EXPECT_EQ(slide->GetValue(), at) << "the slider followed a pointer without its button";
    EXPECT_FALSE(slide->IsDragging());
    EXPECT_EQ(std::count(w->events.begin(), w->events.end(), L"valuechanged:slide"), 1)
        << "the drag's end went unreported";
    kavo::ui::PostMouseInput(h, WM_LBUTTONUP, s.right - 5, y, t_ += 10);
    t_ += 1000;
    pump();
    w->Close();
    pump();
}
