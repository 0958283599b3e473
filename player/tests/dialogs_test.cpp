// The four dialogs: the address check, the key names, the settings
// dialog's key capture and options, the about dialog's version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <memory>
#include <tuple>

#include "foundation/text.h"
#include "platform/ui/duilib/UIlib.h"
#include "platform/ui/shell/shell.h"
#include "player/update/update_run.h"
#include "player/windows.h"
#include "support/shown_texts.h"
#include "tests/support/open_file_request.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"
#include "ui_toolkit/hot_key.h"

namespace {

namespace fs = std::filesystem;

// Each case changes one part of a good address, so each checked rule shows on its own. The scheme
// may be in any case. The name between "//" and the first bar may not be empty. Exactly 40
// characters must sit between two bars, so 39, 41 or no closing bar fails. The tail after the
// second bar may be empty. Another scheme, a plain path or empty text fails.
TEST(CheckAddress, WantsTheSchemeANameAndFortyCharactersBetweenTheBars) {
    const std::wstring forty(40, L'a');
    const std::pair<std::wstring, bool> cases[] = {
        {L"qvtp://n|" + forty + L"|x", true},
        {L"QVTP://Name|" + forty + L"|", true},
        {L"qvtp://|" + forty + L"|x", false},
        {L"qvtp://n|" + std::wstring(39, L'a') + L"|x", false},
        {L"qvtp://n|" + std::wstring(41, L'a') + L"|x", false},
        {L"qvtp://n|" + forty, false},
        {L"http://n|" + forty + L"|x", false},
        {L"/home/user/film.mp4", false},
        {L"", false},
    };
    // The text is printed as UTF-8 on a failure, so the failing case can be told apart in the
    // output.
    for (const auto& [text, ok] : cases) EXPECT_EQ(morvid::COpenFileWnd::CheckAddress(text), ok) << wide_to_utf8(text);
}

// The names follow these rules: modifiers come before the key, in the order CTRL, SHIFT, ALT,
// joined by " + ". Arrows get their arrow glyph and some keys get a word. A key with no name gives
// empty text when alone, but "无" after a modifier, as a modifier key pressed with CTRL does.
TEST(HotKeyText, NamesKeysAndModifiers) {
    struct row {
        int vk;
        bool ctrl, shift, alt;
        const wchar_t* text;
    };
    const row rows[] = {
        {83, true, true, false, L"CTRL + SHIFT + S"},
        {65, false, false, false, L"A"},
        {80, false, false, false, L"P"},
        {112, false, false, false, L"F1"},
        {186, false, false, false, L";"},
        {8, false, false, false, L""},  // no name: no hot key
        {37, false, false, false, L"←"},
        {40, false, false, false, L"↓"},
        {32, false, false, false, L"SPACE"},
        {13, false, false, false, L"ENTER"},
        {17, true, false, false, L"CTRL + 无"},
        {112, false, false, true, L"ALT + F1"},
        {123, true, false, false, L"CTRL + F12"},
        {48, false, true, false, L"SHIFT + 0"},
        {220, true, false, false, L"CTRL + \""},
        {8, true, false, false, L"CTRL + 无"},
        {33, false, false, false, L"PAGE UP"},
    };
    // The key code is printed on a failure, since the rows are told apart only by it and the
    // flags.
    for (const auto& r : rows) EXPECT_EQ(morvid::HotKeyText(r.vk, r.ctrl, r.shift, r.alt), r.text) << r.vk;
}

// Handles only what is already queued and returns once the queue is empty, so a message posted
// after it returns waits for the next call or a modal loop.
void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

// Each test gets a fresh sandbox with the built language files copied in, an empty config folder,
// the default skin, and a visible owner window that the dialogs are created under.
class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        kavo::ui::SelectDisplay(nullptr);
        fs::copy(MORVID_BUILD_DIR "language", box_ / "language", fs::copy_options::recursive);
        fs::create_directories(box_ / "config");
        DuiLib::CPaintManagerUI::SetResourcePath(utf8_to_wide(MORVID_BUILD_DIR "skin/default/").c_str());
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = L"DialogOwner";
        // The result is not checked. From the second test on, the class is already registered and
        // the window is still created from it.
        RegisterClassW(&wc);
        owner_ = CreateWindowExW(0, L"DialogOwner", L"owner", WS_VISIBLE, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                                 nullptr);
    }
    // The dialog hook is cleared here, so a hook whose lambda holds a finished test's locals is
    // never called again. The pump then handles the messages the destroy queued.
    void TearDown() override {
        DestroyWindow(owner_);
        kavo::ui::SetDialogHook(nullptr);
        pump();
    }
    // Creates the dialog as a popup of the owner and pumps 20 rounds so its layout runs. It then
    // lets act drive the controls and returns the code ShowModal ends with. Each act here ends the
    // dialog, by an OK or Cancel notify, a key or a posted WM_CLOSE, or ShowModal would keep
    // running.
    UINT Run(DuiLib::WindowImplBase& d, std::function<void(DuiLib::CPaintManagerUI&)> act) {
        EXPECT_NE(d.Create(owner_, L"dialog", WS_POPUP | WS_VISIBLE | WS_CAPTION, WS_EX_WINDOWEDGE), nullptr);
        // The dialog lays out once shown and drawn ("windowinit").
        for (int i = 0; i < 20; ++i) pump();
        act(*d.GetPaintManager());
        return d.ShowModal();
    }
    // Reads the sandbox's language setting on each call. Tests that write a new language to
    // system.ini call this again afterwards, so the dialogs get that language.
    CLanguage& lang() { return morvid::PlayerLanguage(box_.wide()); }
    kavo_test::sandbox box_;
    HWND owner_ = nullptr;
};

TEST_F(Dialogs, SettingsCapturesCtrlShiftSIntoTheStopFieldAndSavesOnOk) {
    morvid::CSettingsWnd dlg(lang(), box_.wide());
    const UINT r = Run(dlg, [&](DuiLib::CPaintManagerUI& pm) {
        auto* stop = pm.FindControl(L"stopedit");
        ASSERT_NE(stop, nullptr);
        // The hot keys are on their own page: the option shows it.
        dynamic_cast<DuiLib::COptionUI*>(pm.FindControl(L"hotkey"))->Selected(true);
        // Selecting the hotkey option switches the tab layout to page 1, where the key fields
        // live.
        EXPECT_EQ(dynamic_cast<DuiLib::CTabLayoutUI*>(pm.FindControl(L"tabs"))->GetCurSel(), 1);
        pm.SetFocus(stop);
        ASSERT_EQ(pm.GetFocus(), stop);
        // WM_KEYDOWN carries only 'S', so the modifier state the dialog reads is set around the
        // send.
        kavo::ui::SetKeyDown(VK_CONTROL, true);
        kavo::ui::SetKeyDown(VK_SHIFT, true);
        // SendMessageW returns only after the dialog has handled the key, so the field can be
        // checked right after.
        SendMessageW(dlg.GetHWND(), WM_KEYDOWN, 'S', 0);
        kavo::ui::SetKeyDown(VK_CONTROL, false);
        kavo::ui::SetKeyDown(VK_SHIFT, false);
        EXPECT_EQ(stop->GetText().str(), L"CTRL + SHIFT + S");
        // Update style 2 and "ask when closing" off.
        dynamic_cast<DuiLib::COptionUI*>(pm.FindControl(L"RadioButton2"))->Selected(true);
        dynamic_cast<DuiLib::COptionUI*>(pm.FindControl(L"close_check"))->Selected(false);
        // The OK notify ends the dialog, and ShowModal returns 1 for OK.
        pm.SendNotify(pm.FindControl(L"okbtn"), L"click", 0, 0, true);
    });
    EXPECT_EQ(r, 1u);
    CHotKey saved(0, box_.wide("config/HotKey.dat"), CHotKey::at_path);
    // The mask values come from these tests' calls: 0 is no modifier, 2 is CTRL alone and 6 is
    // CTRL with SHIFT. 83 is the code of 'S', the key sent above.
    EXPECT_EQ(saved.GetActionByKey(6, 83), L"stop_label");
    CSystemIniFile ini(box_.wide("config/system.ini"));
    EXPECT_EQ(ini.GetUpdateStyle(), 2);
    // With "ask when closing" unticked, the stored value is 2.
    EXPECT_EQ(ini.GetShowClose(), 2);
}

// Ctrl+Q is typed into the stop field and then cancelled. Nothing is saved, so no action is found
// under mask 2 (CTRL) with 'Q'.
TEST_F(Dialogs, SettingsCancelledKeepsTheKeysAsTheyWere) {
    morvid::CSettingsWnd dlg(lang(), box_.wide());
    Run(dlg, [&](DuiLib::CPaintManagerUI& pm) {
        dynamic_cast<DuiLib::COptionUI*>(pm.FindControl(L"hotkey"))->Selected(true);
        pm.SetFocus(pm.FindControl(L"stopedit"));
        kavo::ui::SetKeyDown(VK_CONTROL, true);
        SendMessageW(dlg.GetHWND(), WM_KEYDOWN, 'Q', 0);
        kavo::ui::SetKeyDown(VK_CONTROL, false);
        pm.SendNotify(pm.FindControl(L"cancelbtn"), L"click", 0, 0, true);
    });
    CHotKey saved(0, box_.wide("config/HotKey.dat"), CHotKey::at_path);
    EXPECT_EQ(saved.GetActionByKey(2, 'Q'), L"");
}

// The cache folder's "browse" button opens the folder browser at the
// working folder; what is chosen there fills the field and the settings,
// and a cancelled browser changes neither.
TEST_F(Dialogs, SettingsBrowsesForTheCacheFolder) {
    fs::create_directories(box_ / "films/new");
    // The folder browser opens at the working folder, so the sandbox becomes that folder for the
    // test and the old one is restored at the end.
    const fs::path was = fs::current_path();
    fs::current_path(box_.path());
    struct row {
        const char* what;
        bool choose;
        std::wstring want;
    };
    // One row chooses films/ and expects it in the field and the settings. The other cancels and
    // expects the old/ path to stay.
    for (const row& r : {row{"chosen", true, box_.wide("films/")}, row{"cancelled", false, box_.wide("old/")}}) {
        SCOPED_TRACE(r.what);
        // Each row starts from old/ again, so the cancelled row cannot see the path the chosen row
        // saved.
        CSystemIniFile(box_.wide("config/system.ini")).SetCachePath(box_.wide("old/"));
        int browsers = 0;
        // The hook runs when the browser window opens. It finds the "▸ films/" entry of the
        // working folder, selects it and presses OK or Cancel as the row says.
        kavo::ui::SetDialogHook([&](HWND, DuiLib::CPaintManagerUI& pm) {
            ++browsers;
            auto* list = dynamic_cast<DuiLib::CListUI*>(pm.FindControl(L"fd_list"));
            ASSERT_NE(list, nullptr);
            int films = -1;
            for (int i = 0; i < list->GetCount(); ++i)
                if (list->GetItemAt(i)->GetText().str() == L"▸ films/") films = i;
            ASSERT_GE(films, 0) << "the browser does not start in the working folder";
            list->SelectItem(films);
            pm.SendNotify(pm.FindControl(r.choose ? L"fd_ok" : L"fd_cancel"), L"click");
        });
        morvid::CSettingsWnd dlg(lang(), box_.wide());
        std::wstring field;
        Run(dlg, [&](DuiLib::CPaintManagerUI& pm) {
            EXPECT_EQ(pm.FindControl(L"savepathedit")->GetText().str(), box_.wide("old/"));
            pm.SendNotify(pm.FindControl(L"browserbtn"), L"click");
            // The field is read right after the browse click, so the browser has closed and filled
            // the field before SendNotify returns.
            field = pm.FindControl(L"savepathedit")->GetText().str();
            pm.SendNotify(pm.FindControl(L"okbtn"), L"click", 0, 0, true);
        });
        // The hook is cleared before the next row builds its dialog, so it sees only the browser
        // of its own row.
        kavo::ui::SetDialogHook(nullptr);
        EXPECT_EQ(browsers, 1);
        EXPECT_EQ(field, r.want);
        EXPECT_EQ(CSystemIniFile(box_.wide("config/system.ini")).GetCachePath(), r.want);
    }
    fs::current_path(was);
}

TEST_F(Dialogs, AboutShowsTheVersion) {
    morvid::CAboutWnd dlg(lang());
    Run(dlg, [&](DuiLib::CPaintManagerUI& pm) {
        // The sandbox's default language gives this label, and the address button shows
        // kMakerAddress as its text.
        EXPECT_EQ(pm.FindControl(L"about_lab")->GetText().str(), L"版本：2.0.1");
        EXPECT_EQ(pm.FindControl(L"urlbtn")->GetText().str(), morvid::kMakerAddress);
        pm.SendNotify(pm.FindControl(L"okbtn"), L"click", 0, 0, true);
    });
}

TEST_F(Dialogs, TheAddressDialogRefusesABadAddressWithItsMessageAndTakesAGoodOne) {
    int boxes = 0;
    // Every message box the dialog raises is counted and closed at once, so a refused address
    // never blocks the run.
    kavo::ui::SetDialogHook([&](HWND box, DuiLib::CPaintManagerUI&) {
        ++boxes;
        PostMessageW(box, WM_CLOSE, 0, 0);
    });
    morvid::COpenFileWnd dlg(lang());
    const std::wstring good = L"qvtp://clip|" + std::wstring(40, L'A') + L"|Clip";
    const UINT r = Run(dlg, [&](DuiLib::CPaintManagerUI& pm) {
        auto* edit = pm.FindControl(L"selfnameedit");
        // The part between the bars is 5 characters, not 40, so the check fails. The box is shown
        // and the dialog stays open for the second try.
        edit->SetText(L"qvtp://clip|short|x");
        pm.SendNotify(pm.FindControl(L"okbtn"), L"click");  // refused: a box, the dialog stays
        EXPECT_EQ(boxes, 1);
        edit->SetText(good.c_str());
        pm.SendNotify(pm.FindControl(L"okbtn"), L"click", 0, 0, true);
    });
    EXPECT_EQ(r, 1u);
    // The address is given back exactly as typed, even though the scheme check ignores case.
    EXPECT_EQ(dlg.Address(), good);  // as typed, not lower-cased
}

// The address dialog is there to take an address: what is typed as it
// opens goes into its field, without a click there first.
TEST_F(Dialogs, TheAddressDialogTakesTypingAtOnce) {
    const std::wstring good = L"qvtp://clip|" + std::wstring(40, L'a') + L"|Clip";
    // The hook fires only if Enter finds no address. It closes the box and posts WM_CLOSE with 99,
    // so the result is not 1 and the test fails.
    morvid::COpenFileWnd dlg(lang());
    // The typing went nowhere: Enter finds no address, and its message box
    // closes the dialog with the stray code 99.
    kavo::ui::SetDialogHook([&](HWND box, DuiLib::CPaintManagerUI&) {
        PostMessageW(box, WM_CLOSE, 0, 0);
        PostMessageW(dlg.GetHWND(), WM_CLOSE, 99, 0);
    });
    const UINT r = Run(dlg, [&](DuiLib::CPaintManagerUI&) {
        // The characters and then Enter are posted, not sent, so they are handled in queue order
        // by ShowModal's own loop, after the dialog is shown.
        for (const wchar_t c : good) PostMessageW(dlg.GetHWND(), WM_CHAR, static_cast<WPARAM>(c), 0);
        PostMessageW(dlg.GetHWND(), WM_KEYDOWN, VK_RETURN, 0);
    });
    EXPECT_EQ(r, 1u);
    EXPECT_EQ(dlg.Address(), good);
}

// Esc cancels and Enter confirms each dialog, as its buttons would; a
// dialog the key left open ends with the stray code 99 instead.
TEST_F(Dialogs, EscCancelsAndEnterConfirms) {
    const std::wstring good = L"qvtp://clip|" + std::wstring(40, L'A') + L"|Clip";
    constexpr UINT kStillOpen = 99;
    // The key is sent and handled first. The posted WM_CLOSE with 99 then ends any dialog the key
    // left open, so a result of 99 means the key did nothing.
    auto press = [](DuiLib::WindowImplBase& d, WPARAM key) {
        SendMessageW(d.GetHWND(), WM_KEYDOWN, key, 0);
        PostMessageW(d.GetHWND(), WM_CLOSE, kStillOpen, 0);
    };
    struct row {
        const char* what;
        WPARAM key;
        UINT result;
        std::wstring address;
    };
    // In the address dialog, Enter confirms with 1 and keeps the typed address. Esc cancels with 0
    // and leaves the address empty.
    for (const row& r : {row{"enter", VK_RETURN, 1, good}, row{"esc", VK_ESCAPE, 0, L""}}) {
        SCOPED_TRACE(std::string("address dialog, ") + r.what);
        morvid::COpenFileWnd dlg(lang());
        const UINT got = Run(dlg, [&](DuiLib::CPaintManagerUI& pm) {
            auto* edit = pm.FindControl(L"selfnameedit");
            edit->SetText(good.c_str());
            pm.SetFocus(edit);
            press(dlg, r.key);
        });
        EXPECT_EQ(got, r.result);
        EXPECT_EQ(dlg.Address(), r.address);
    }
    // The about dialog returns 1 for either key.
    for (const row& r : {row{"enter", VK_RETURN, 1, L""}, row{"esc", VK_ESCAPE, 1, L""}}) {
        SCOPED_TRACE(std::string("about, ") + r.what);
        morvid::CAboutWnd dlg(lang());
        EXPECT_EQ(Run(dlg, [&](DuiLib::CPaintManagerUI&) { press(dlg, r.key); }), r.result);
    }
    struct keyed {
        const char* what;
        WPARAM key;
        int want;
    };
    // The close dialog returns 1 for either key. Confirmed() tells the two apart: 1 for Enter, 0
    // for Esc.
    for (const keyed& k : {keyed{"enter", VK_RETURN, 1}, keyed{"esc", VK_ESCAPE, 0}}) {
        SCOPED_TRACE(std::string("close dialog, ") + k.what);
        morvid::CCloseWindow dlg(lang(), box_.wide());
        EXPECT_EQ(Run(dlg, [&](DuiLib::CPaintManagerUI&) { press(dlg, k.key); }), 1u);
        EXPECT_EQ(dlg.Confirmed(), k.want);
    }
    // In settings, both keys end with 1. Enter saves the newly picked style 2, and Esc keeps the 1
    // written before the dialog opened.
    for (const keyed& k : {keyed{"enter", VK_RETURN, 2}, keyed{"esc", VK_ESCAPE, 1}}) {
        SCOPED_TRACE(std::string("settings, ") + k.what);
        // Each row starts from style 1, so the Esc row cannot inherit the 2 that the Enter row
        // saved.
        CSystemIniFile(box_.wide("config/system.ini")).SetUpdateStyle(1);
        morvid::CSettingsWnd dlg(lang(), box_.wide());
        EXPECT_EQ(Run(dlg,
                      [&](DuiLib::CPaintManagerUI& pm) {
                          dynamic_cast<DuiLib::COptionUI*>(pm.FindControl(L"RadioButton2"))->Selected(true);
                          press(dlg, k.key);
                      }),
                  1u);
        EXPECT_EQ(CSystemIniFile(box_.wide("config/system.ini")).GetUpdateStyle(), k.want);
    }
}

// A letter alone is a hot key: the field shows its name (not the typed
// character), OK saves it with its text, and the dialog shows it again.
TEST_F(Dialogs, HotKeyFieldsTakeALetterAlone) {
    {
        // The block ends the dialog's life before HotKey.dat is read back.
        morvid::CSettingsWnd dlg(lang(), box_.wide());
        Run(dlg, [&](DuiLib::CPaintManagerUI& pm) {
            dynamic_cast<DuiLib::COptionUI*>(pm.FindControl(L"hotkey"))->Selected(true);
            auto* play = pm.FindControl(L"playedit");
            pm.SetFocus(play);
            SendMessageW(dlg.GetHWND(), WM_KEYDOWN, 'P', 0);
            // The WM_CHAR for 'p' follows the key. The field must still show the key's name "P",
            // not the typed lower-case letter.
            SendMessageW(dlg.GetHWND(), WM_CHAR, 'p', 0);
            EXPECT_EQ(play->GetText().str(), L"P");
            // A key without a name changes nothing.
            SendMessageW(dlg.GetHWND(), WM_KEYDOWN, VK_BACK, 0);
            EXPECT_EQ(play->GetText().str(), L"P");
            pm.SendNotify(pm.FindControl(L"okbtn"), L"click", 0, 0, true);
        });
    }
    CHotKey saved(0, box_.wide("config/HotKey.dat"), CHotKey::at_path);
    // The action names are used as the saved file spells them.
    EXPECT_EQ(saved.GetActionByKey(0, 'P'), L"paly_label");
    EXPECT_EQ(saved.GetKeyText(L"paly_label"), L"P");
    morvid::CSettingsWnd again(lang(), box_.wide());
    Run(again, [&](DuiLib::CPaintManagerUI& pm) {
        EXPECT_EQ(pm.FindControl(L"playedit")->GetText().str(), L"P");
        pm.SendNotify(pm.FindControl(L"cancelbtn"), L"click", 0, 0, true);
    });
}

// The keys the player has no command for are shown greyed, said to do
// nothing, and take no key; the others are there to edit.
TEST_F(Dialogs, HotKeysWithoutAnActionAreGreyedAndSaySo) {
    // English is written first, so the greyed labels end with the English "(no action)".
    CIniFile(box_.wide("config/system.ini")).WriteString(L"system", L"language", L"English");
    morvid::CSettingsWnd dlg(lang(), box_.wide());
    Run(dlg, [&](DuiLib::CPaintManagerUI& pm) {
        dynamic_cast<DuiLib::COptionUI*>(pm.FindControl(L"hotkey"))->Selected(true);
        for (const wchar_t* field : {L"simpleedit", L"SwitchingSubtitlesEdit", L"frontfileedit", L"nextfileedit",
                                     L"playedit", L"stopedit", L"muteedit"}) {
            SCOPED_TRACE(wide_to_utf8(field));
            // Only the fields whose names start with play, stop or mute have a command. All the
            // others must be disabled.
            const bool acts = std::wstring(field).find(L"play") == 0 || std::wstring(field).find(L"stop") == 0 ||
                              std::wstring(field).find(L"mute") == 0;
            auto* edit = pm.FindControl(field);
            // Each field's label is the control named after the field plus "_label".
            auto* label = pm.FindControl((std::wstring(field) + L"_label").c_str());
            ASSERT_NE(edit, nullptr);
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(edit->IsEnabled(), acts);
            EXPECT_EQ(label->IsEnabled(), acts);
            EXPECT_EQ(label->GetText().str().ends_with(L"(no action)"), !acts) << wide_to_utf8(label->GetText().str());
        }
        pm.SendNotify(pm.FindControl(L"cancelbtn"), L"click", 0, 0, true);
    });
}

// In a hot-key field Esc and Enter are keys to record, not the dialog's.
TEST_F(Dialogs, HotKeyFieldsRecordEscAndEnter) {
    morvid::CSettingsWnd dlg(lang(), box_.wide());
    Run(dlg, [&](DuiLib::CPaintManagerUI& pm) {
        dynamic_cast<DuiLib::COptionUI*>(pm.FindControl(L"hotkey"))->Selected(true);
        for (const auto& [field, key, text] :
             {std::tuple{L"stopedit", VK_ESCAPE, L"ESC"}, std::tuple{L"playedit", VK_RETURN, L"ENTER"}}) {
            auto* edit = pm.FindControl(field);
            pm.SetFocus(edit);
            SendMessageW(dlg.GetHWND(), WM_KEYDOWN, key, 0);
            EXPECT_EQ(edit->GetText().str(), text);
        }
        pm.SendNotify(pm.FindControl(L"cancelbtn"), L"click", 0, 0, true);
    });
}

// The update question (asking before an update) is in the player's
// language, buttons and all, and sends the user to the settings tab where
// the asking is turned off: the Updates tab, not General.
TEST_F(Dialogs, TheUpdateQuestionSpeaksThePlayersLanguageAndNamesTheUpdatesTab) {
    for (const bool english : {true, false}) {
        SCOPED_TRACE(english ? "English" : "Chinese");
        CIniFile ini(box_.wide("config/system.ini"));
        ini.WriteString(L"system", L"language", english ? L"English" : L"ChineseSimplified");
        // The key name is used as the ini spells it. Style 2 is written so RunUpdate asks before
        // updating, which gives the question this test inspects.
        ini.WriteString(L"system", L"update_sytle", L"2");
        CLanguage& l = lang();
        // Both tab names come from the language just written. If either were empty, the find
        // checks below would prove nothing.
        const std::wstring updates_tab = l.GetText(L"setup_form", L"update"),
                           general_tab = l.GetText(L"setup_form", L"common");
        ASSERT_FALSE(updates_tab.empty());
        ASSERT_FALSE(general_tab.empty());
        // Filled in order: the text, the window caption, then the yes and no buttons if present,
        // so four entries are expected.
        std::vector<std::wstring> shown;  // the text, the caption, the buttons
        kavo::ui::SetDialogHook([&](HWND h, DuiLib::CPaintManagerUI& pm) {
            shown.push_back(pm.FindControl(L"mb_text")->GetText().str());
            shown.push_back(::GetWindowTextString(h));
            for (const wchar_t* name : {L"mb_yes", L"mb_no"})
                if (DuiLib::CControlUI* c = pm.FindControl(name)) shown.push_back(c->GetText().str());
            // Closing the box without a button gives the declined result, and the quit callback
            // must never run.
            PostMessageW(h, WM_CLOSE, 0, 0);
        });
        int quits = 0;
        window_update_host host(owner_, [&] { ++quits; });
        // Version "2.0.2" is offered with no further source, so only the question is reached.
        EXPECT_EQ(RunUpdate(host, box_.wide(), L"2.0.2", nullptr, &l), update_run_result::declined);
        kavo::ui::SetDialogHook(nullptr);
        EXPECT_EQ(quits, 0);
        ASSERT_EQ(shown.size(), 4u);
        const std::wstring& text = shown[0];
        EXPECT_NE(text.find(updates_tab), std::wstring::npos) << wide_to_utf8(text);
        EXPECT_EQ(text.find(general_tab), std::wstring::npos) << wide_to_utf8(text);
        for (std::wstring t : shown) {
            // The product's name is a name in either language.
            for (size_t at; (at = t.find(L"Sarvello")) != std::wstring::npos;) t.erase(at, 8);
            // Counts only ASCII letters as Latin, so Han characters and punctuation do not count.
            const bool latin = std::any_of(t.begin(), t.end(), [](wchar_t c) { return std::iswalpha(c) && c < 0x80; });
            EXPECT_EQ(morvid_test::has_han(t), !english) << wide_to_utf8(t);
            EXPECT_EQ(latin, english) << wide_to_utf8(t);
        }
    }
}

// In English every dialog reads in English alone; in Chinese each text is
// in Chinese, not both at once.
TEST_F(Dialogs, EachDialogSpeaksOneLanguage) {
    for (const bool english : {true, false}) {
        SCOPED_TRACE(english ? "English" : "Chinese");
        CIniFile(box_.wide("config/system.ini"))
            .WriteString(L"system", L"language", english ? L"English" : L"ChineseSimplified");
        // Each of the four dialogs is checked in turn, with the same language.
        std::vector<std::unique_ptr<DuiLib::WindowImplBase>> dialogs;
        dialogs.push_back(std::make_unique<morvid::COpenFileWnd>(lang()));
        dialogs.push_back(std::make_unique<morvid::CSettingsWnd>(lang(), box_.wide()));
        dialogs.push_back(std::make_unique<morvid::CAboutWnd>(lang()));
        dialogs.push_back(std::make_unique<morvid::CCloseWindow>(lang(), box_.wide()));
        for (auto& d : dialogs) {
            Run(*d, [&](DuiLib::CPaintManagerUI& pm) {
                // Every page of the settings, the hot keys' included.
                if (auto* keys = dynamic_cast<DuiLib::COptionUI*>(pm.FindControl(L"hotkey"))) keys->Selected(true);
                for (const std::wstring& text : morvid_test::shown_texts(pm)) {
                    // Key names (a field's "无", "esc") are data, not labels.
                    if (text.find(L"CTRL") != std::wstring::npos || text == L"无") continue;
                    const bool latin =
                        std::any_of(text.begin(), text.end(), [](wchar_t c) { return std::iswalpha(c) && c < 0x80; });
                    if (english) {
                        EXPECT_FALSE(morvid_test::has_han(text)) << wide_to_utf8(text);
                    } else if (morvid_test::has_han(text)) {
                        // A Chinese text may hold Latin letters only as part of a qvtp address or
                        // a kavo name.
                        EXPECT_FALSE(latin && text.find(L"qvtp") == std::wstring::npos &&
                                     text.find(L"kavo") == std::wstring::npos)
                            << "both languages: " << wide_to_utf8(text);
                    }
                }
                // Posted, so the dialog closes in ShowModal's loop after the texts are read.
                PostMessageW(d->GetHWND(), WM_CLOSE, 0, 0);
            });
        }
        // The shell's boxes and file dialog: their buttons.
        lang();
        std::vector<std::wstring> buttons;
        wchar_t title[64] = {};
        // The hook collects the buttons it finds, from the message box's OK and Cancel to the file
        // dialog's OK, Cancel and Up. The title is overwritten by each dialog, so it ends as the
        // file dialog's, which comes last.
        kavo::ui::SetDialogHook([&](HWND h, DuiLib::CPaintManagerUI& pm) {
            for (const wchar_t* name : {L"mb_ok", L"mb_cancel", L"fd_ok", L"fd_cancel", L"fd_up"})
                if (DuiLib::CControlUI* c = pm.FindControl(name)) buttons.push_back(c->GetText().str());
            GetWindowTextW(h, title, 64);
            PostMessageW(h, WM_CLOSE, 0, 0);
        });
        // Goes through the shell's own box, so the hook sees it and closes it at once.
        MessageBoxW(owner_, L"x", L"y", MB_OKCANCEL);
        kavo_test::open_file_request request(owner_);
        GetOpenFileNameW(&request.ofn);
        kavo::ui::SetDialogHook(nullptr);
        // The file dialog's title (the player gives it none) too.
        buttons.push_back(title);
        // Five buttons, two from the box and three from the file dialog, plus the title make six.
        ASSERT_EQ(buttons.size(), 6u);
        for (const std::wstring& b : buttons) {
            // Each button and the title must be in the chosen language alone: Han script only in
            // Chinese and ASCII letters only in English.
            const bool latin = std::any_of(b.begin(), b.end(), [](wchar_t c) { return std::iswalpha(c) && c < 0x80; });
            EXPECT_EQ(morvid_test::has_han(b), !english) << wide_to_utf8(b);
            EXPECT_EQ(latin, english) << wide_to_utf8(b);
        }
    }
}

}  // namespace
