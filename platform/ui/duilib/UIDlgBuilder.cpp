/*
 * Builds a control tree from layout text or from a skin file, and configures the paint manager
 * from the root element. Create loads the markup and applies Font and Default child elements and
 * window attributes to the manager. It then wraps the chosen root element in a holder node so that
 * Parse can treat it like any other child list. Parse walks the markup depth-first: it creates
 * each control, builds its children, adds it to its parent and then applies its attributes. The
 * callback is kept in m_pCallback so that every level of Parse can reach it.
 */
#include "platform/ui/duilib/UIDlgBuilder.h"

#include <cwchar>

#include "platform/ui/duilib/UIActiveX.h"
#include "platform/ui/duilib/UIContainer.h"
#include "platform/ui/duilib/UIControls.h"
#include "platform/ui/duilib/UIList.h"

namespace DuiLib {

// Maps a layout element name to a new built-in control by exact, case-sensitive comparison. Any
// other name yields null, so Parse can offer it to the callback next.
CControlUI* CreateBuiltinControl(const std::wstring& c) {
    if (c == L"Control") return new CControlUI;
    if (c == L"Label") return new CLabelUI;
    if (c == L"Text") return new CTextUI;
    if (c == L"Button") return new CButtonUI;
    if (c == L"Option") return new COptionUI;
    if (c == L"CheckBox") return new CCheckBoxUI;
    if (c == L"Progress") return new CProgressUI;
    if (c == L"Slider") return new CSliderUI;
    if (c == L"Edit") return new CEditUI;
    if (c == L"RichEdit") return new CRichEditUI;
    if (c == L"Container") return new CContainerUI;
    if (c == L"VerticalLayout") return new CVerticalLayoutUI;
    if (c == L"HorizontalLayout") return new CHorizontalLayoutUI;
    if (c == L"TabLayout") return new CTabLayoutUI;
    if (c == L"List") return new CListUI;
    if (c == L"ListHeader") return new CListHeaderUI;
    if (c == L"ListLabelElement") return new CListLabelElementUI;
    if (c == L"ListTextElement") return new CListTextElementUI;
    if (c == L"ListContainerElement") return new CListContainerElementUI;
    if (c == L"ActiveX") return new CActiveXUI;
    if (c == L"WebBrowser") return new CWebBrowserUI;
    return nullptr;
}

// type is not used. The callback is stored before the empty-input check, so it is replaced even
// when nothing is built.
CControlUI* CDialogBuilder::Create(LPCTSTR xml, LPCTSTR type, IDialogBuilderCallback* pCallback,
                                   CPaintManagerUI* pManager, CControlUI* pParent) {
    (void)type;
    m_pCallback = pCallback;
    if (xml == nullptr || *xml == 0) return nullptr;
    const wchar_t* p = xml;
    while (*p == L' ' || *p == L'\t' || *p == L'\r' || *p == L'\n' || *p == 0xFEFF) ++p;
    bool ok = *p == L'<' ? m_xml.Load(xml) : m_xml.LoadFromFile(CPaintManagerUI::ResolveResource(xml));
    if (!ok) return nullptr;
    const CMarkupNode* root = m_xml.GetRoot();
    // Font, Default and window attributes are applied only when a manager is given and the root
    // element is Window.
    if (pManager != nullptr && root->name == L"Window") {
        for (auto& node : root->children) {
            if (node.name == L"Font") {
                const wchar_t* n = node.GetAttributeValue(L"name");
                const wchar_t* s = node.GetAttributeValue(L"size");
                // A missing name falls back to a fixed face, and a missing size falls back to 12.
                // The size is parsed as decimal, so "14px" gives 14.
                pManager->AddFont(n ? n : L"Noto Sans CJK SC", s ? static_cast<int>(wcstol(s, nullptr, 10)) : 12,
                                  ParseBool(node.GetAttributeValue(L"bold")),
                                  ParseBool(node.GetAttributeValue(L"underline")),
                                  ParseBool(node.GetAttributeValue(L"italic")));
                // A default font entry is also added as a normal font above. Only its bold flag is
                // passed here, and underline and italic are always false.
                if (ParseBool(node.GetAttributeValue(L"default")))
                    pManager->SetDefaultFont(n ? n : L"Noto Sans CJK SC",
                                             s ? static_cast<int>(wcstol(s, nullptr, 10)) : 12,
                                             ParseBool(node.GetAttributeValue(L"bold")), false, false);
            } else if (node.name == L"Default") {
                const wchar_t* n = node.GetAttributeValue(L"name");
                const wchar_t* v = node.GetAttributeValue(L"value");
                // Entries lacking either name or value are ignored. The stored value is applied
                // later in Parse to every control whose element name matches.
                if (n != nullptr && v != nullptr) pManager->AddDefaultAttributeList(n, v);
            }
        }
        for (auto& [k, v] : root->attributes) {
            if (k == L"size") {
                RECT r = ParseRect(v.c_str());
                // Only the first two numbers of the rect are used, as width and height. The same
                // holds for mininfo below.
                pManager->SetInitSize(r.left, r.top);
            } else if (k == L"caption") {
                RECT r = ParseRect(v.c_str());
                pManager->SetCaptionRect(r);
            } else if (k == L"sizebox") {
                RECT r = ParseRect(v.c_str());
                pManager->SetSizeBox(r);
            } else if (k == L"mininfo") {
                RECT r = ParseRect(v.c_str());
                pManager->SetMinInfo(r.left, r.top);
            } else if (k == L"defaultfontcolor") {
                pManager->SetDefaultFontColor(ParseColor(v.c_str()));
            }
        }
    }
    if (root->name == L"Window") {
        // The first control inside the window element is the root of the tree.
        for (auto& node : root->children) {
            // Resource-only elements are skipped. The first other child is built, and the loop
            // returns on it, so any later siblings are never built.
            if (node.name == L"Font" || node.name == L"Default" || node.name == L"Image" || node.name == L"Include")
                continue;
            // The holder gives Parse a parent whose single child is the chosen element, so the
            // root gets the same create, add and attribute steps as any nested control.
            CMarkupNode holder;
            holder.children.push_back(node);
            return Parse(&holder, pParent, pManager);
        }
        // A Window element that has only resource children yields no control.
        return nullptr;
    }
    CMarkupNode holder;
    holder.children.push_back(*root);
    return Parse(&holder, pParent, pManager);
}

// Returns the first control created among parent's children. Every created child is also added to
// pParent when one is given.
CControlUI* CDialogBuilder::Parse(const CMarkupNode* parent, CControlUI* pParent, CPaintManagerUI* pManager) {
    CControlUI* pReturn = nullptr;
    for (const CMarkupNode& node : parent->children) {
        CControlUI* c = CreateBuiltinControl(node.name);
        if (c == nullptr && m_pCallback != nullptr) c = m_pCallback->CreateControl(node.name.c_str());
        if (c == nullptr) continue;  // an unknown class: skipped with its children
        // Children first, so containers see their items when their own attributes apply.
        if (!node.children.empty()) Parse(&node, c, pManager);
        if (pParent != nullptr) {
            // A parent without the IContainer interface, or one that refuses the add, causes the
            // new control and the subtree built under it to be deleted.
            auto* container = static_cast<IContainerUI*>(pParent->GetInterface(L"IContainer"));
            if (container == nullptr || !container->Add(c)) {
                delete c;
                continue;
            }
        }
        if (pManager != nullptr) {
            // The manager is attached only while attributes apply, so defaults and
            // manager-dependent attributes resolve. It is detached again at the end.
            c->SetManager(pManager, nullptr, false);
            LPCTSTR defaults = pManager->GetDefaultAttributeList(node.name.c_str());
            // Defaults go first so that the element's own attributes override them.
            if (defaults != nullptr) c->ApplyAttributeList(defaults);
        }
        for (auto& [k, v] : node.attributes) c->SetAttribute(k.c_str(), v.c_str());
        if (pManager != nullptr) c->SetManager(nullptr, nullptr, false);
        // Only the first control that was actually created and added counts. Skipped or rejected
        // siblings do not.
        if (pReturn == nullptr) pReturn = c;
    }
    return pReturn;
}

}  // namespace DuiLib
