#pragma once
// A small XML reader for layout files: elements, attributes (single or
// double quotes), text is ignored, comments, declarations and CDATA are
// skipped. Character and the five named entities are decoded. Input is
// UTF-8 (a BOM is skipped) or UTF-16LE with its BOM.
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/export.h"

KAVO_UI_BEGIN_EXPORTS

namespace DuiLib {

struct CMarkupNode {
    std::wstring name;
    std::vector<std::pair<std::wstring, std::wstring>> attributes;
    std::vector<CMarkupNode> children;

    const wchar_t* GetAttributeValue(const wchar_t* attr) const;  // null when absent
};

class CMarkup {
public:
    bool Load(const std::wstring& text);
    bool LoadFromBytes(const std::string& bytes);
    bool LoadFromFile(const std::string& path);
    bool IsValid() const { return m_root != nullptr; }
    const CMarkupNode* GetRoot() const { return m_root.get(); }
    // "line N: what" for the first fault of the last load.
    const std::wstring& GetLastErrorMessage() const { return m_error; }

private:
    std::unique_ptr<CMarkupNode> m_root;
    std::wstring m_error;
};

}  // namespace DuiLib

KAVO_UI_END_EXPORTS
