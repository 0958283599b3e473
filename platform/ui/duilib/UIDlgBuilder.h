#pragma once
// Builds a control tree from a layout: a skin file under the resource path
// or an inline layout text (one that starts with '<').
#include "platform/ui/duilib/UIManager.h"
#include "platform/ui/duilib/UIMarkup.h"
#include "platform/ui/export.h"

KAVO_UI_BEGIN_EXPORTS

namespace DuiLib {

class CDialogBuilder {
public:
    // The root control, or null when the layout is missing or broken. The
    // Window element's attributes (size, caption, mininfo) and its Font,
    // Default and Image elements go to the manager. Controls of classes the
    // library lacks are asked of the callback; unknown ones are skipped with
    // their children.
    CControlUI* Create(LPCTSTR xml, LPCTSTR type = nullptr, IDialogBuilderCallback* pCallback = nullptr,
                       CPaintManagerUI* pManager = nullptr, CControlUI* pParent = nullptr);
    CMarkup* GetMarkup() { return &m_xml; }
    const std::wstring& GetLastErrorMessage() const { return m_xml.GetLastErrorMessage(); }

private:
    CControlUI* Parse(const CMarkupNode* parent, CControlUI* pParent, CPaintManagerUI* pManager);
    CMarkup m_xml;
    IDialogBuilderCallback* m_pCallback = nullptr;
};

// A control of a built-in class by its layout name ("Button", "List", ...), or null.
CControlUI* CreateBuiltinControl(const std::wstring& cls);

}  // namespace DuiLib

KAVO_UI_END_EXPORTS
