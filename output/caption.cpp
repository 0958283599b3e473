/*
 * Lays a caption out from its text and a reference rectangle and renders it into an 8-bit coverage
 * mask. place_caption chains the steps: a cell width from the reference width and the characters
 * per line, a cell height from that width, a box rising from the reference's bottom by the line
 * count, then the rendering cut to box and clip. Rendering uses one FreeType face, looked up once
 * through fontconfig, held in a process-wide singleton. Every read or resize of that face happens
 * while its mini_mutex is held.
 */
#include "output/caption.h"

#include "foundation/mini_mutex.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <string>

namespace kavo::scellig {

int caption_chars_per_line(std::wstring_view text) {
    for (wchar_t c : text)
        if (c < 0x4E00 || c > 0x6FF0) return 60;
    return 40;
}

int caption_line_count(std::wstring_view text) {
    int lines = 1;
    // Only CR LF pairs count, and the search resumes after each pair, so "a\r\n\r\nb" gives 3
    // lines and a lone LF gives none.
    for (size_t at = text.find(L"\r\n"); at != std::wstring_view::npos; at = text.find(L"\r\n", at + 2)) ++lines;
    return lines;
}

caption_cell caption_cell_for(int32_t reference_width, int chars_per_line) {
    caption_cell c;
    // Example: width 1200 at 60 characters gives a cell 20 wide and 20*25/12 = 41 high; a zero
    // count gives an empty cell that render_caption rejects.
    c.width = chars_per_line > 0 ? reference_width / chars_per_line : 0;
    c.height = static_cast<int32_t>(int64_t{c.width} * 25 / 12);
    return c;
}

rect32 caption_rect(const rect32& reference, int lines, int32_t cell_height) {
    rect32 r = reference;
    // Done in 64 bits and clamped so many lines cannot wrap: bottom 720, 2 lines of 41 gives
    // 720-82-20 = 618.
    const int64_t top = int64_t{reference.bottom} - int64_t{lines} * cell_height - 20;
    r.top = static_cast<int32_t>(std::clamp<int64_t>(top, INT32_MIN, INT32_MAX));
    return r;
}

namespace {

// A sans-serif face that covers Chinese text, weight 600, found through
// fontconfig once and shared by every drawer of the process under a lock
// (a FreeType face is not safe to use from two threads).
class caption_font {
public:
    static caption_font& get() {
        // A function-local static, built on first use under the language's guarantee for such
        // statics and destroyed at process exit.
        static caption_font f;
        return f;
    }
    mini_mutex lock;
    FT_Face face = nullptr;

private:
    caption_font() {
        // Without a library, face stays null and caption_font_available reports false.
        if (FT_Init_FreeType(&lib_) != 0) {
            lib_ = nullptr;
            return;
        }
        std::string file;
        int index = 0;
        // A configuration of our own, gone once the file is known: the
        // process-wide one belongs to the host, and finishing it while the
        // host still holds its fonts would abort the process.
        if (FcConfig* config = FcInitLoadConfigAndFonts()) {
            FcPattern* p = FcPatternCreate();
            // The families are listed in order of preference; the two substitute calls fill in the
            // remaining fields before matching.
            FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>("Noto Sans CJK SC"));
            FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
            FcPatternAddString(p, FC_LANG, reinterpret_cast<const FcChar8*>("zh-cn"));
            FcPatternAddInteger(p, FC_WEIGHT, FcWeightFromOpenType(600));
            FcConfigSubstitute(config, p, FcMatchPattern);
            FcDefaultSubstitute(p);
            FcResult res;
            if (FcPattern* m = FcFontMatch(config, p, &res)) {
                FcChar8* f = nullptr;
                if (FcPatternGetString(m, FC_FILE, 0, &f) == FcResultMatch && f != nullptr)
                    file = reinterpret_cast<const char*>(f);
                FcPatternGetInteger(m, FC_INDEX, 0, &index);
                // The FC_FILE string belongs to m, so it was copied into `file` before m is
                // destroyed.
                FcPatternDestroy(m);
            }
            FcPatternDestroy(p);
            FcConfigDestroy(config);
        }
        if (file.empty() || FT_New_Face(lib_, file.c_str(), index, &face) != 0) face = nullptr;
    }
    ~caption_font() {
        if (face != nullptr) FT_Done_Face(face);
        if (lib_ != nullptr) FT_Done_FreeType(lib_);
    }
    FT_Library lib_ = nullptr;
};

// Scales the face so that a line (ascender to descender) is the cell height
// and an average character the cell width. Returns the ascent in pixels.
int32_t size_face(FT_Face face, caption_cell cell) {
    // Font units; the descender is negative, so the difference is the full line height.
    const int64_t line_units = int64_t{face->ascender} - face->descender;
    if (line_units <= 0) return -1;
    // A 16.16 scale from font units to 26.6 pixels: cell height 41 over 2048 units gives
    // 41*64*65536/2048 = 83968.
    const int64_t y_scale = int64_t{cell.height} * 64 * 65536 / line_units;
    int64_t x_scale = y_scale;
    // Without an OS/2 table or an average width the horizontal scale equals the vertical one.
    if (const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
        os2 != nullptr && os2->xAvgCharWidth > 0)
        x_scale = int64_t{cell.width} * 64 * 65536 / os2->xAvgCharWidth;
    FT_Size_RequestRec req{};
    req.type = FT_SIZE_REQUEST_TYPE_SCALES;
    req.width = static_cast<FT_Long>(x_scale);
    req.height = static_cast<FT_Long>(y_scale);
    if (FT_Request_Size(face, &req) != 0) return -1;
    // Ascender in 26.6, rounded to whole pixels: 1638 units at 83968 gives 2098, then (2098+32)/64
    // = 33.
    return static_cast<int32_t>((int64_t{face->ascender} * y_scale / 65536 + 32) / 64);
}

std::vector<std::wstring_view> split_lines(std::wstring_view text) {
    std::vector<std::wstring_view> lines;
    size_t from = 0;
    // The search restarts at `from`; the part after the last pair is pushed even when empty, so
    // "a\r\n" gives two lines, as caption_line_count counts.
    for (size_t at = text.find(L"\r\n"); at != std::wstring_view::npos; at = text.find(L"\r\n", from)) {
        lines.push_back(text.substr(from, at - from));
        from = at + 2;
    }
    lines.push_back(text.substr(from));
    return lines;
}

int64_t line_advance(FT_Face face, std::wstring_view line) {
    int64_t pen = 0;
    for (wchar_t c : line)
        if (FT_Load_Char(face, static_cast<FT_ULong>(c), FT_LOAD_DEFAULT) == 0) pen += face->glyph->advance.x;
    return pen;  // 26.6
}

}  // namespace

bool caption_font_available() {
    caption_font& f = caption_font::get();
    mini_lock hold(f.lock);
    return f.face != nullptr;
}

coverage_mask render_caption(std::wstring_view text, caption_cell cell, const rect32& box, const rect32& clip) {
    coverage_mask mask;
    const rect32 area = intersect(box, clip);
    // An empty mask has zero size and no alpha, which the drawers take as nothing to blend.
    if (text.empty() || is_empty(area) || cell.width <= 0 || cell.height <= 0) return mask;
    caption_font& f = caption_font::get();
    // Held for the whole render because size_face resizes the shared face.
    mini_lock hold(f.lock);
    if (f.face == nullptr) return mask;
    const int32_t ascent = size_face(f.face, cell);
    if (ascent < 0) return mask;
    mask.x = area.left;
    mask.y = area.top;
    mask.width = static_cast<int32_t>(width_of(area));
    mask.height = static_cast<int32_t>(height_of(area));
    mask.alpha.assign(static_cast<size_t>(mask.width) * static_cast<size_t>(mask.height), 0);

    const auto lines = split_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const int64_t line_top = box.top + static_cast<int64_t>(i) * cell.height;
        // Lines are laid out downward, so once one starts below the area none of the following can
        // show.
        if (line_top >= area.bottom) break;
        const int64_t baseline = line_top + ascent;
        // Pen in 26.6: the box's left edge plus half the unused width, so a line wider than the
        // box starts left of it and is cut by the pixel checks.
        int64_t pen = int64_t{box.left} * 64 + (width_of(box) * 64 - line_advance(f.face, lines[i])) / 2;
        for (wchar_t c : lines[i]) {
            if (FT_Load_Char(f.face, static_cast<FT_ULong>(c), FT_LOAD_RENDER) != 0) continue;
            const FT_GlyphSlot g = f.face->glyph;
            const FT_Bitmap& bm = g->bitmap;
            const int64_t gx = (pen >> 6) + g->bitmap_left;
            const int64_t gy = baseline - g->bitmap_top;
            for (unsigned r = 0; r < bm.rows; ++r) {
                const int64_t py = gy + r;
                if (py < area.top || py >= area.bottom) continue;
                // The pitch is signed, as FreeType allows bottom-up bitmaps.
                const unsigned char* src = bm.buffer + static_cast<ptrdiff_t>(r) * bm.pitch;
                for (unsigned col = 0; col < bm.width; ++col) {
                    const int64_t px = gx + col;
                    if (px < area.left || px >= area.right) continue;
                    uint8_t& a = mask.alpha[static_cast<size_t>(py - mask.y) * mask.width + (px - mask.x)];
                    // Maximum rather than sum keeps overlapping glyph edges within 0..255.
                    a = std::max<uint8_t>(a, src[col]);
                }
            }
            pen += g->advance.x;
        }
    }
    return mask;
}

placed_caption place_caption(std::wstring_view text, const rect32& reference, const rect32& clip) {
    placed_caption p;
    p.cell = caption_cell_for(static_cast<int32_t>(width_of(reference)), caption_chars_per_line(text));
    p.box = caption_rect(reference, caption_line_count(text), p.cell.height);
    // The clip only cuts the mask; the cell and box still follow the whole reference.
    p.mask = render_caption(text, p.cell, p.box, clip);
    return p;
}

}  // namespace kavo::scellig
