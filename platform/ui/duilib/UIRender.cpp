/*
 * Draws for the controls into a cairo context, passed as HDC: filled and gradient rectangles,
 * lines, borders, images described by a small key='value' string, and text laid out by Pango. The
 * text paths share make_layout, which picks the manager's font and wrapping or ellipsis from the
 * DT_* style bits. They also share place_layout, which aligns, clips and draws, or with
 * DT_CALCRECT only measures into rc. HtmlToPangoMarkup turns the controls' tag syntax into Pango
 * markup for DrawHtmlText. Colours are 32-bit ARGB throughout.
 */
#include "platform/ui/duilib/UIRender.h"

#include "platform/codepage/codepage.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cwchar>
#include <vector>

namespace DuiLib {

// The code-page layer's conversions: invalid input becomes U+FFFD, never nothing.
std::string ToUtf8(const std::wstring& s) { return kavo::platform::utf8_encode(s); }

std::wstring FromUtf8(const std::string& s) { return kavo::platform::utf8_decode(s); }

namespace {

// Unpacks ARGB into cairo's 0..1 channels; for example 0x80FF0000 gives red at alpha 128/255,
// about 0.5.
void set_color(HDC hDC, DWORD c) {
    cairo_set_source_rgba(hDC, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                          ((c >> 24) & 0xFF) / 255.0);
}

// Returns a new layout that the caller must g_object_unref. A width is set only for multi-line
// word-break text or end-ellipsis text with a positive width, in Pango units (pixels times
// PANGO_SCALE). Without font info from the manager, Pango's default font is used.
PangoLayout* make_layout(HDC hDC, CPaintManagerUI* pm, int iFont, UINT uStyle, int width) {
    PangoLayout* layout = pango_cairo_create_layout(hDC);
    TFontInfo* fi = pm != nullptr ? pm->GetFontInfo(iFont) : nullptr;
    if (fi != nullptr && fi->desc != nullptr) pango_layout_set_font_description(layout, fi->desc);
    if ((uStyle & DT_SINGLELINE) == 0 && (uStyle & DT_WORDBREAK) != 0 && width > 0) {
        pango_layout_set_width(layout, width * PANGO_SCALE);
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    } else if ((uStyle & DT_END_ELLIPSIS) != 0 && width > 0) {
        pango_layout_set_width(layout, width * PANGO_SCALE);
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    }
    // Pango applies this alignment only inside a set layout width; otherwise place_layout aligns
    // by hand.
    if ((uStyle & DT_CENTER) != 0)
        pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    else if ((uStyle & DT_RIGHT) != 0)
        pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
    return layout;
}

// Places the laid-out text inside rc as the style asks, or measures it.
void place_layout(HDC hDC, PangoLayout* layout, RECT& rc, DWORD color, UINT uStyle) {
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    // With DT_CALCRECT nothing is drawn and rc keeps its top-left but takes the text's pixel size:
    // rc {10,20,…} and 50×14 text give right 60, bottom 34.
    if ((uStyle & DT_CALCRECT) != 0) {
        rc.right = rc.left + w;
        rc.bottom = rc.top + h;
        return;
    }
    int width = rc.right - rc.left;
    int x = rc.left, y = rc.top;
    // Alignment within a set layout width is pango's; without one, place by hand.
    if (pango_layout_get_width(layout) < 0) {
        // Example: a 100-pixel rc and 40-pixel text centre at left + 30; text wider than rc gets a
        // negative offset and is cut by the clip below.
        if ((uStyle & DT_CENTER) != 0)
            x = rc.left + (width - w) / 2;
        else if ((uStyle & DT_RIGHT) != 0)
            x = rc.right - w;
    }
    if ((uStyle & DT_VCENTER) != 0)
        y = rc.top + (rc.bottom - rc.top - h) / 2;
    else if ((uStyle & DT_BOTTOM) != 0)
        y = rc.bottom - h;
    // save/restore limit the clip and the source colour to this text, so the caller's context is
    // left as it was.
    cairo_save(hDC);
    cairo_rectangle(hDC, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top);
    cairo_clip(hDC);
    set_color(hDC, color);
    cairo_move_to(hDC, x, y);
    pango_cairo_show_layout(hDC, layout);
    cairo_restore(hDC);
}

// Escapes markup-special characters so Pango takes the text literally; the GLib result is
// heap-allocated, copied, then freed here.
std::string escape_markup(const std::wstring& s) {
    std::string t = ToUtf8(s);
    char* e = g_markup_escape_text(t.data(), static_cast<gssize>(t.size()));
    std::string out(e);
    g_free(e);
    return out;
}

}  // namespace

void CRenderEngine::DrawColor(HDC hDC, const RECT& rc, DWORD color) {
    // An alpha byte of zero draws nothing, so a colour of 0 means no fill.
    if (hDC == nullptr || (color >> 24) == 0) return;
    set_color(hDC, color);
    cairo_rectangle(hDC, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top);
    cairo_fill(hDC);
}

void CRenderEngine::DrawGradient(HDC hDC, const RECT& rc, DWORD a, DWORD b, bool bVertical) {
    if (hDC == nullptr) return;
    // The gradient runs from a at the top (or left) edge of rc to b at the bottom (or right) edge.
    cairo_pattern_t* p = bVertical ? cairo_pattern_create_linear(0, rc.top, 0, rc.bottom)
                                   : cairo_pattern_create_linear(rc.left, 0, rc.right, 0);
    cairo_pattern_add_color_stop_rgba(p, 0, ((a >> 16) & 0xFF) / 255.0, ((a >> 8) & 0xFF) / 255.0, (a & 0xFF) / 255.0,
                                      ((a >> 24) & 0xFF) / 255.0);
    cairo_pattern_add_color_stop_rgba(p, 1, ((b >> 16) & 0xFF) / 255.0, ((b >> 8) & 0xFF) / 255.0, (b & 0xFF) / 255.0,
                                      ((b >> 24) & 0xFF) / 255.0);
    cairo_set_source(hDC, p);
    cairo_rectangle(hDC, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top);
    cairo_fill(hDC);
    // cairo_set_source keeps its own reference while the pattern is the source, so releasing ours
    // after the fill is enough.
    cairo_pattern_destroy(p);
}

void CRenderEngine::DrawLine(HDC hDC, const RECT& rc, int nSize, DWORD color) {
    if (hDC == nullptr || nSize <= 0) return;
    set_color(hDC, color);
    cairo_set_line_width(hDC, nSize);
    // The half-pixel offset centres a 1-pixel line on a pixel row so it stays sharp; the segment
    // runs corner to corner, so a horizontal line needs top == bottom.
    cairo_move_to(hDC, rc.left + 0.5, rc.top + 0.5);
    cairo_line_to(hDC, rc.right + 0.5, rc.bottom + 0.5);
    cairo_stroke(hDC);
}

void CRenderEngine::DrawRect(HDC hDC, const RECT& rc, int nSize, DWORD color) {
    if (hDC == nullptr || nSize <= 0) return;
    set_color(hDC, color);
    cairo_set_line_width(hDC, nSize);
    // The stroke is inset by half its width so the border stays inside rc: nSize 2 over 0..10
    // strokes a rectangle from 1 to 9 that paints 0..10.
    double h = nSize / 2.0;
    cairo_rectangle(hDC, rc.left + h, rc.top + h, rc.right - rc.left - nSize, rc.bottom - rc.top - nSize);
    cairo_stroke(hDC);
}

bool CRenderEngine::DrawImageString(HDC hDC, CPaintManagerUI* pm, const RECT& rcItem, const RECT&, LPCTSTR pStrImage,
                                    LPCTSTR pStrModify) {
    if (hDC == nullptr || pm == nullptr || pStrImage == nullptr || *pStrImage == 0) return false;
    std::wstring file;
    RECT source{}, dest{};
    bool haveSource = false, haveDest = false;
    int fade = 255;
    // A string without '=' is a bare file name. Otherwise it is space-separated key='value' or
    // key="value" pairs, and parsing stops at the first malformed pair. Unknown keys are ignored,
    // and pStrModify is parsed second so its keys override pStrImage's.
    auto parse = [&](const wchar_t* s) {
        if (s == nullptr) return;
        if (wcschr(s, L'=') == nullptr) {
            file = s;
            return;
        }
        const wchar_t* p = s;
        while (*p) {
            while (*p == L' ') ++p;
            std::wstring key;
            while (*p && *p != L'=') key += *p++;
            if (*p != L'=') break;
            ++p;
            if (*p != L'\'' && *p != L'"') break;
            wchar_t q = *p++;
            std::wstring val;
            while (*p && *p != q) val += *p++;
            if (*p == q) ++p;
            if (key == L"file")
                file = val;
            else if (key == L"source") {
                source = ParseRect(val.c_str());
                haveSource = true;
            } else if (key == L"dest") {
                dest = ParseRect(val.c_str());
                haveDest = true;
            } else if (key == L"fade")
                fade = static_cast<int>(wcstol(val.c_str(), nullptr, 10));
        }
    };
    parse(pStrImage);
    parse(pStrModify);
    const TImageInfo* img = pm->GetImage(file.c_str());
    if (img == nullptr || img->surface == nullptr) return false;
    // The source defaults to the whole image and is clipped to the image's size; dest is taken
    // relative to rcItem's top-left, and without it the image fills rcItem.
    RECT src = haveSource ? source : RECT{0, 0, img->nX, img->nY};
    src.right = std::min(src.right, img->nX);
    src.bottom = std::min(src.bottom, img->nY);
    if (src.right <= src.left || src.bottom <= src.top) return false;
    RECT dst = rcItem;
    if (haveDest)
        dst = {rcItem.left + dest.left, rcItem.top + dest.top, rcItem.left + dest.right, rcItem.top + dest.bottom};
    if (dst.right <= dst.left || dst.bottom <= dst.top) return false;
    cairo_save(hDC);
    cairo_rectangle(hDC, dst.left, dst.top, dst.right - dst.left, dst.bottom - dst.top);
    cairo_clip(hDC);
    cairo_translate(hDC, dst.left, dst.top);
    // Scaling maps the source onto dst, so a 20×10 source drawn into 40×20 uses scale 2.
    // Offsetting the surface by -src.left, -src.top puts the source's corner at the translated
    // origin.
    cairo_scale(hDC, static_cast<double>(dst.right - dst.left) / (src.right - src.left),
                static_cast<double>(dst.bottom - dst.top) / (src.bottom - src.top));
    cairo_set_source_surface(hDC, img->surface, -src.left, -src.top);
    // fade is clamped to 0..255 and applied as alpha, where 255 is opaque.
    cairo_paint_with_alpha(hDC, std::clamp(fade, 0, 255) / 255.0);
    cairo_restore(hDC);
    return true;
}

void CRenderEngine::DrawTextW(HDC hDC, CPaintManagerUI* pm, RECT& rc, LPCTSTR pstrText, DWORD dwTextColor, int iFont,
                              UINT uStyle) {
    if (hDC == nullptr || pstrText == nullptr) return;
    PangoLayout* layout = make_layout(hDC, pm, iFont, uStyle, rc.right - rc.left);
    std::string text = ToUtf8(pstrText);
    // CR and LF become spaces byte by byte, which cannot split a character, since UTF-8 multi-byte
    // sequences never contain those byte values.
    if ((uStyle & DT_SINGLELINE) != 0) {
        for (auto& c : text)
            if (c == '\n' || c == '\r') c = ' ';
    }
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    place_layout(hDC, layout, rc, dwTextColor, uStyle);
    g_object_unref(layout);
}

// Converts the controls' tags, written with <> or {} alike, into Pango markup: b, i, u, n for a
// line break, 'c COLOR' and 'f FONTID'. Plain text is escaped. Unknown tags, and a '<' or '{'
// without its closer, stay as literal text. Tags still open at the end are closed innermost first.
// Example: "{b}a{i}b{/b}" gives "<b>a<i>b{/b}</i></b>", since {/b} does not match the innermost
// open tag.
std::string HtmlToPangoMarkup(LPCTSTR text, CPaintManagerUI* pm) {
    std::string out;
    std::vector<std::string> open;  // closing tags of what is open, innermost last
    std::wstring plain;
    auto flush = [&] {
        out += escape_markup(plain);
        plain.clear();
    };
    const wchar_t* p = text ? text : L"";
    while (*p) {
        if (*p != L'<' && *p != L'{') {
            plain += *p++;
            continue;
        }
        wchar_t close = *p == L'<' ? L'>' : L'}';
        const wchar_t* end = wcschr(p + 1, close);
        if (end == nullptr) {
            plain += *p++;
            continue;
        }
        std::wstring tag(p + 1, end);
        std::string markup_open, markup_close;
        bool known = true;
        if (tag == L"b") {
            markup_open = "<b>";
            markup_close = "</b>";
        } else if (tag == L"i") {
            markup_open = "<i>";
            markup_close = "</i>";
        } else if (tag == L"u") {
            markup_open = "<u>";
            markup_close = "</u>";
        } else if (tag == L"n") {
            flush();
            out += "\n";
            p = end + 1;
            continue;
        } else if (tag.size() > 2 && tag[0] == L'c' && tag[1] == L' ') {
            DWORD c = ParseColor(tag.c_str() + 2);
            char buf[40];
            // Only the RGB bytes reach the markup; the colour's alpha byte is dropped.
            snprintf(buf, sizeof buf, "<span foreground=\"#%06X\">", static_cast<unsigned>(c & 0xFFFFFF));
            markup_open = buf;
            markup_close = "</span>";
        } else if (tag.size() > 2 && tag[0] == L'f' && tag[1] == L' ') {
            TFontInfo* fi = pm ? pm->GetFontInfo(static_cast<int>(wcstol(tag.c_str() + 2, nullptr, 10))) : nullptr;
            char buf[160];
            // Without a manager or font info, a fixed family at 12 px is used instead.
            snprintf(buf, sizeof buf, "<span font_desc=\"%s %dpx\"%s>",
                     fi ? escape_markup(fi->sFontName.str()).c_str() : "Noto Sans CJK SC", fi ? fi->iSize : 12,
                     fi && fi->bBold ? " weight=\"bold\"" : "");
            markup_open = buf;
            markup_close = "</span>";
        } else if (tag == L"/b" || tag == L"/i" || tag == L"/u" || tag == L"/c" || tag == L"/f") {
            // Closes only the innermost matching open tag; a stray closer is text.
            char kind = static_cast<char>(tag[1]);
            std::string want = kind == 'b' ? "</b>" : kind == 'i' ? "</i>" : kind == 'u' ? "</u>" : "</span>";
            if (!open.empty() && open.back() == want) {
                flush();
                out += want;
                open.pop_back();
                p = end + 1;
                continue;
            }
            known = false;
        } else {
            known = false;
        }
        if (!known) {
            plain.append(p, end + 1);
            p = end + 1;
            continue;
        }
        flush();
        out += markup_open;
        open.push_back(markup_close);
        p = end + 1;
    }
    flush();
    while (!open.empty()) {
        out += open.back();
        open.pop_back();
    }
    return out;
}

void CRenderEngine::DrawHtmlText(HDC hDC, CPaintManagerUI* pm, RECT& rc, LPCTSTR pstrText, DWORD dwTextColor,
                                 RECT* pLinks, CDuiString* sLinks, int& nLinkRects, UINT uStyle) {
    (void)pLinks;
    (void)sLinks;
    // No link rectangles are reported, and the count is reset before any early return.
    nLinkRects = 0;
    if (hDC == nullptr || pstrText == nullptr) return;
    PangoLayout* layout = make_layout(hDC, pm, -1, uStyle, rc.right - rc.left);
    std::string markup = HtmlToPangoMarkup(pstrText, pm);
    // The markup is checked first, so output Pango would reject is shown as the raw text rather
    // than passed to pango_layout_set_markup.
    if (!pango_parse_markup(markup.data(), static_cast<int>(markup.size()), 0, nullptr, nullptr, nullptr, nullptr)) {
        std::string t = ToUtf8(pstrText);  // never expected; shown as it stands
        pango_layout_set_text(layout, t.data(), static_cast<int>(t.size()));
    } else {
        pango_layout_set_markup(layout, markup.data(), static_cast<int>(markup.size()));
    }
    place_layout(hDC, layout, rc, dwTextColor, uStyle);
    g_object_unref(layout);
}

SIZE CRenderEngine::GetTextSize(HDC hDC, CPaintManagerUI* pm, LPCTSTR pstrText, int iFont, UINT uStyle) {
    // The 9999-pixel box limits only word-wrapped text; DT_CALCRECT makes DrawTextW measure rather
    // than draw.
    RECT rc{0, 0, 9999, 9999};
    DrawTextW(hDC, pm, rc, pstrText, 0, iFont, uStyle | DT_CALCRECT);
    return {rc.right - rc.left, rc.bottom - rc.top};
}

// Returns size + 1 x positions: the left edge of each wchar_t, then the full width. For
// left-to-right "ab" that is {0, width of a, width of ab}.
std::vector<int> CRenderEngine::GetCaretOffsets(CPaintManagerUI* pm, LPCTSTR pstrText, int iFont) {
    std::wstring text = pstrText != nullptr ? pstrText : L"";
    std::vector<int> out(text.size() + 1, 0);
    if (text.empty()) return out;
    // A 1×1 scratch surface gives Pango a cairo context to measure with, without any paint target.
    cairo_surface_t* cs = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(cs);
    PangoLayout* layout = make_layout(cr, pm, iFont, DT_SINGLELINE, 0);
    std::string utf8;
    std::vector<int> starts;  // byte index of each character
    starts.reserve(text.size());
    // Each character is converted alone to record its UTF-8 byte start, which
    // pango_layout_index_to_pos needs; newlines become spaces so the text stays on one line.
    for (wchar_t c : text) {
        starts.push_back(static_cast<int>(utf8.size()));
        wchar_t one[2] = {c == L'\n' || c == L'\r' ? L' ' : c, 0};
        utf8 += ToUtf8(one);
    }
    pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));
    for (size_t i = 0; i < starts.size(); ++i) {
        PangoRectangle pos{};
        pango_layout_index_to_pos(layout, starts[i], &pos);
        out[i] = PANGO_PIXELS(pos.x);
    }
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    out[text.size()] = w;
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_destroy(cs);
    return out;
}

}  // namespace DuiLib
