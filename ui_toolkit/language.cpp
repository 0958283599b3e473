/*
 * Picks the language file from the settings and serves texts from one parsed XML document. Every
 * lookup first calls EnterSection, which rewinds and walks to the named section's element, then
 * scans that element's children in file order. The document's navigation position is therefore
 * shared and moved by every call.
 */
#include "ui_toolkit/language.h"

#include "platform/fs/fs.h"
#include "platform/ui/shell/shell.h"
#include "ui_toolkit/ini_file.h"

std::wstring LanguageFilePath(const std::wstring& folder, const std::wstring& system_ini) {
    std::wstring name = CIniFile(system_ini).GetString(L"system", L"language", L"ChineseSimplified");
    // A name containing a slash, a backslash or ".." falls back to the Chinese file, so the result
    // always names a file directly inside folder: "sub/English" gives folder +
    // "ChineseSimplified.xml".
    if (name.empty() || name.find_first_of(L"/\\") != std::wstring::npos || name.find(L"..") != std::wstring::npos)
        name = L"ChineseSimplified";
    return folder + name + L".xml";
}

std::wstring CLanguage::DefaultPath() {
    return kavo::platform::from_fs_name(kavo::platform::install_dir()) + L"language/ChineseSimplified.xml";
}

CLanguage& CLanguage::Instance() {
    static CLanguage instance(DefaultPath());
    return instance;
}

CLanguage::CLanguage(const std::wstring& path) : path_(path) {
    std::wstring status;
    doc_.ReadUtf8File(path_, status);
}

bool CLanguage::EnterSection(std::wstring_view section) {
    // An empty section returns false before the rewind.
    if (section.empty()) return false;
    doc_.Rewind();
    // The found element's name must equal section before it is entered.
    return doc_.FindNext(L"language") && doc_.Enter() && doc_.FindNext(section) && doc_.CurrentName() == section &&
           doc_.Enter();
}

std::wstring CLanguage::GetText(std::wstring_view section, std::wstring_view name) {
    if (!EnterSection(section)) return {};
    while (doc_.FindNext()) {
        // The first matching name wins; a later duplicate in the same section is never reached.
        if (doc_.GetAttribute(L"name") == name) return doc_.GetAttribute(L"text");
    }
    return {};
}

std::vector<language_item> CLanguage::Items(std::wstring_view section) {
    std::vector<language_item> items;
    if (!EnterSection(section)) return items;
    while (doc_.FindNext()) {
        language_item item{doc_.GetAttribute(L"name"), doc_.GetAttribute(L"text"), doc_.GetAttribute(L"tooltip")};
        // Items without a name are dropped.
        if (!item.name.empty()) items.push_back(std::move(item));
    }
    return items;
}

void CLanguage::ApplyShellTexts() {
    std::vector<std::pair<std::wstring, std::wstring>> texts;
    // Only name and text pass on; the shell section's tooltips are not used.
    for (const language_item& item : Items(L"shell")) texts.emplace_back(item.name, item.text);
    kavo::ui::SetShellTexts(texts);
}
