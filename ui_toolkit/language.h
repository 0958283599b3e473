#pragma once
// The language texts of the user interface: "language/ChineseSimplified.xml"
// beside the deliverable, a root "language" whose children are sections
// (element name = section name) holding items with the attributes name,
// text and tooltip. One process-wide document, used on the user-interface
// thread only (lookups move its navigation position).
#include <string>
#include <string_view>
#include <vector>

#include "ui_toolkit/xml_document.h"

struct language_item {
    std::wstring name;
    std::wstring text;
    std::wstring tooltip;
};

// The language file that [system] language of the settings file
// `system_ini` names in `folder` (ending in '/'): "English" gives
// folder + "English.xml". A missing setting, or one that is no plain file
// name, gives the Chinese texts ("ChineseSimplified.xml").
std::wstring LanguageFilePath(const std::wstring& folder, const std::wstring& system_ini);

class CLanguage {
public:
    // Reads the file at the first call; a missing or unreadable file leaves
    // the document empty and every lookup empty.
    static CLanguage& Instance();
    static std::wstring DefaultPath();

    // A language document read from another file (tools and tests).
    explicit CLanguage(const std::wstring& path);

    // Gives the shell's message boxes and file dialogs the button texts of
    // the "shell" section (kavo::ui::SetShellTexts), for the whole process.
    void ApplyShellTexts();
    CLanguage(const CLanguage&) = delete;
    CLanguage& operator=(const CLanguage&) = delete;

    // The text of the first item of `section` whose name is `name`, or empty.
    std::wstring GetText(std::wstring_view section, std::wstring_view name);
    // The items of `section` with a name, in file order.
    std::vector<language_item> Items(std::wstring_view section);

    // Gives each named control of the window its item's text and tooltip
    // (each only when not empty); items without a control are skipped.
    // `PaintManager` has FindControl(name) returning a control with
    // SetText and SetToolTip, or null.
    template <class PaintManager>
    void ApplyToWindow(PaintManager& pm, std::wstring_view section) {
        for (const language_item& item : Items(section)) {
            auto* control = pm.FindControl(item.name.c_str());
            if (control == nullptr) continue;
            if (!item.text.empty()) control->SetText(item.text.c_str());
            if (!item.tooltip.empty()) control->SetToolTip(item.tooltip.c_str());
        }
    }

    const CXmlDocument& Document() const { return doc_; }

private:
    bool EnterSection(std::wstring_view section);

    CXmlDocument doc_;
    std::wstring path_;
};
