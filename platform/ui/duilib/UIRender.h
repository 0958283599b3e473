#pragma once
// Drawing with cairo and pango: colours, borders, images and text.
#include <vector>

#include "platform/ui/duilib/UIManager.h"
#include "platform/ui/export.h"

KAVO_UI_BEGIN_EXPORTS

namespace DuiLib {

class CRenderEngine {
public:
    static void DrawColor(HDC hDC, const RECT& rc, DWORD color);
    static void DrawGradient(HDC hDC, const RECT& rc, DWORD dwFirst, DWORD dwSecond, bool bVertical);
    static void DrawLine(HDC hDC, const RECT& rc, int nSize, DWORD dwPenColor);
    static void DrawRect(HDC hDC, const RECT& rc, int nSize, DWORD dwPenColor);
    // Draws an image description into rcItem: "a.png" or
    // "file='a.png' source='l,t,r,b' dest='l,t,r,b' fade='255'". False when the file is missing.
    static bool DrawImageString(HDC hDC, CPaintManagerUI* pManager, const RECT& rcItem, const RECT& rcPaint,
                                LPCTSTR pStrImage, LPCTSTR pStrModify = nullptr);
    // Text in a font of the manager (index; -1 the default); with DT_CALCRECT
    // nothing is drawn and rc becomes the text's extent.
    static void DrawTextW(HDC hDC, CPaintManagerUI* pManager, RECT& rc, LPCTSTR pstrText, DWORD dwTextColor, int iFont,
                          UINT uStyle);
    // Text with inline markup: <b>..</b>, <i>..</i>, <u>..</u>, <c #AARRGGBB>..</c>,
    // <f n>..</f> (font index), <n> (line break). Unknown or unbalanced tags
    // are drawn as plain text.
    static void DrawHtmlText(HDC hDC, CPaintManagerUI* pManager, RECT& rc, LPCTSTR pstrText, DWORD dwTextColor,
                             RECT* pLinks, CDuiString* sLinks, int& nLinkRects, UINT uStyle);
    static SIZE GetTextSize(HDC hDC, CPaintManagerUI* pManager, LPCTSTR pstrText, int iFont, UINT uStyle);
    // The x offset of every caret position of a single line of text, from
    // before the first character to after the last (length + 1 values),
    // measured without a paint context.
    static std::vector<int> GetCaretOffsets(CPaintManagerUI* pManager, LPCTSTR pstrText, int iFont);
};

// The markup of DrawHtmlText as pango markup (escaped, tags checked).
std::string HtmlToPangoMarkup(LPCTSTR text, CPaintManagerUI* pManager);
std::string ToUtf8(const std::wstring& s);
std::wstring FromUtf8(const std::string& s);

}  // namespace DuiLib

KAVO_UI_END_EXPORTS
