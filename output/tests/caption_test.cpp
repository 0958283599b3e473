// Caption rules: characters per line, cell size, lines and placement, and
// where the rendered text falls.
#include "output/caption.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/skip.h"

using namespace kavo::scellig;

namespace {

TEST(Caption, CharactersPerLine) {
    struct {
        const wchar_t* text;
        int want;
    } cases[] = {
        {L"", 40},  // empty counts as all-CJK
        {L"中文字幕", 40},
        {L"\u4E00\u6FF0", 40},      // both ends of the range
        {L"\u4DFF", 60},            // just below it
        {L"\u6FF1", 60},            // just above it
        {L"中文A字幕", 60},         // one Latin letter anywhere
        {L"中文字幕\r\n中文", 60},  // the line break itself is outside
        {L"Hello", 60},
    };
    for (const auto& c : cases) EXPECT_EQ(caption_chars_per_line(c.text), c.want) << c.want;
}

TEST(Caption, LinesCellsAndRectangle) {
    struct {
        const wchar_t* text;
        int lines;
    } line_cases[] = {
        {L"", 1},         {L"one", 1},      {L"a\r\nb", 2}, {L"a\r\nb\r\nc", 3},
        {L"a\nb\rc", 1},  // lone LF or CR is no line break
        {L"\r\n\r\n", 3}, {L"a\r\r\nb", 2},
    };
    for (const auto& c : line_cases) EXPECT_EQ(caption_line_count(c.text), c.lines);

    struct {
        int32_t ref;
        int per_line;
        int32_t w, h;
    } cell_cases[] = {
        {640, 40, 16, 33}, {640, 60, 10, 20}, {1920, 60, 32, 66}, {59, 60, 0, 0}, {854, 60, 14, 29},
    };
    for (const auto& c : cell_cases) {
        const caption_cell cell = caption_cell_for(c.ref, c.per_line);
        EXPECT_EQ(cell.width, c.w) << c.ref << "/" << c.per_line;
        EXPECT_EQ(cell.height, c.h) << c.ref << "/" << c.per_line;
    }

    // Three lines sit three cell heights and 20 pixels above the bottom;
    // left, right and bottom stay.
    EXPECT_TRUE(caption_rect({5, 10, 645, 490}, 3, 33) == (rect32{5, 371, 645, 490}));
    EXPECT_TRUE(caption_rect({0, 0, 100, 10}, 2, 20) == (rect32{0, -50, 100, 10}));
    // Hostile sizes do not overflow.
    EXPECT_EQ(caption_rect({0, 0, 10, INT32_MIN + 5}, 1000, INT32_MAX).top, INT32_MIN);
}

// Rendered text stays inside its rectangle, starts at its top, keeps each
// line within one cell height and centres it.
TEST(Caption, RenderedTextPlacement) {
    if (!caption_font_available()) KAVO_SKIP_OR_FAIL("no caption font installed");
    const rect32 ref{0, 0, 800, 450};
    const placed_caption p = place_caption(L"中文\r\nLonger second line", ref, ref);
    ASSERT_EQ(p.cell.width, 13);   // 800 / 60
    ASSERT_EQ(p.cell.height, 27);  // 13 * 25 / 12
    ASSERT_TRUE(p.box == (rect32{0, 450 - 2 * 27 - 20, 800, 450}));
    int32_t top = INT32_MAX, bottom = -1;
    int32_t l1_min = INT32_MAX, l1_max = -1, l2_min = INT32_MAX, l2_max = -1;
    for (int32_t y = p.mask.y; y < p.mask.y + p.mask.height; ++y)
        for (int32_t x = p.mask.x; x < p.mask.x + p.mask.width; ++x) {
            if (p.mask.at(x, y) == 0) continue;
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            const bool first = y < p.box.top + p.cell.height;
            (first ? l1_min : l2_min) = std::min(first ? l1_min : l2_min, x);
            (first ? l1_max : l2_max) = std::max(first ? l1_max : l2_max, x);
        }
    ASSERT_GE(top, p.box.top);
    EXPECT_LT(top, p.box.top + p.cell.height / 2);     // lines start at the top
    EXPECT_LT(bottom, p.box.top + 2 * p.cell.height);  // the 20-pixel margin stays clear
    EXPECT_NEAR((l1_min + l1_max) / 2.0, 400, 4);
    EXPECT_NEAR((l2_min + l2_max) / 2.0, 400, 4);
    EXPECT_GT(l2_max - l2_min, l1_max - l1_min);

    // Cut to a clip rectangle: nothing outside it.
    const rect32 clip{0, 0, 400, 450};
    const placed_caption cut = place_caption(L"中文\r\nLonger second line", ref, clip);
    EXPECT_LE(cut.mask.x + cut.mask.width, 400);
    // Nothing to draw: empty text, or a reference too narrow for one cell.
    EXPECT_TRUE(place_caption(L"", ref, ref).mask.alpha.empty());
    EXPECT_TRUE(place_caption(L"text", {0, 0, 50, 50}, {0, 0, 50, 50}).mask.alpha.empty());
}

// Present only in sanitised builds.
extern "C" void __lsan_disable() __attribute__((weak));

// A host that uses fontconfig itself still holds its fonts when the process
// ends; the caption font's teardown must leave fontconfig to the host
// instead of finishing it under the host's feet (which aborts the exit).
TEST(CaptionDeathTest, ExitWhileTheHostStillHoldsFontconfigFonts) {
    EXPECT_EXIT(
        {
            // The host's own use of fontconfig keeps memory to the end;
            // reporting it is no concern of this test.
            if (__lsan_disable != nullptr) __lsan_disable();
            static FcFontSet* host_fonts = nullptr;
            FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
            FcConfigSubstitute(nullptr, p, FcMatchPattern);
            FcDefaultSubstitute(p);
            FcResult res;
            host_fonts = FcFontSort(nullptr, p, FcTrue, nullptr, &res);
            FcPatternDestroy(p);
            caption_font_available();
            std::exit(host_fonts != nullptr ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
