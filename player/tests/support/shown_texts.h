#pragma once
// The texts a window shows: every visible control's text, for checks of
// the language a user reads.
#include <string>
#include <vector>

#include "platform/ui/duilib/UIlib.h"

namespace morvid_test {

inline void collect_texts(DuiLib::CControlUI* c, std::vector<std::wstring>& out) {
    if (c == nullptr || !c->IsVisible()) return;
    if (!c->GetText().IsEmpty()) out.push_back(c->GetText().str());
    auto* box = static_cast<DuiLib::IContainerUI*>(c->GetInterface(L"IContainer"));
    if (box == nullptr) return;
    for (int i = 0; i < box->GetCount(); ++i) collect_texts(box->GetItemAt(i), out);
}

inline std::vector<std::wstring> shown_texts(DuiLib::CPaintManagerUI& pm) {
    std::vector<std::wstring> out;
    collect_texts(pm.GetRoot(), out);
    return out;
}

// Whether the text holds Chinese characters.
inline bool has_han(const std::wstring& text) {
    for (wchar_t c : text)
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)) return true;
    return false;
}

}  // namespace morvid_test
