// Draws the icons of the plug-in's skin as vector shapes with cairo and
// writes them as PNG files: every button glyph in its four states
// (normal, hot, pushed, disabled) and the logo of the idle video window.
//
//   npmorvid_icons OUTPUT_FOLDER
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

namespace {

struct rgba {
    double r, g, b, a;
};

// Splits a 0xRRGGBB value into three components from 0 to 1, as cairo takes them. For example,
// 0x4DA3FF gives r = 77/255 ≈ 0.302, g = 163/255 ≈ 0.639 and b = 1.0. Bits above the low 24 are
// dropped.
rgba hex(unsigned v, double a = 1.0) {
    return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0, a};
}

void set(cairo_t* cr, rgba c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// A glyph is drawn in a 32 x 32 box; it fills or strokes with the current source.
using glyph = std::function<void(cairo_t*)>;

// Leaves a closed path but does not fill it, so a caller can add a second shape and fill both in
// one call, as "forward" does.
void triangle(cairo_t* cr, double x0, double y0, double x1, double y1, double x2, double y2) {
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_line_to(cr, x2, y2);
    cairo_close_path(cr);
}

// Starts a new sub-path so the first arc is not joined by a line to whatever point a previous
// shape ended on. The corners are traced clockwise, beginning at the top right.
void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// The box spans x 7 to 11, and the cone widens to y 8.5 to 23.5 at x 16. It is filled at once, so
// callers can then stroke waves or a cross with their own line width.
void speaker(cairo_t* cr) {
    cairo_move_to(cr, 7, 13);
    cairo_line_to(cr, 11, 13);
    cairo_line_to(cr, 16, 8.5);
    cairo_line_to(cr, 16, 23.5);
    cairo_line_to(cr, 11, 19);
    cairo_line_to(cr, 7, 19);
    cairo_close_path(cr);
    cairo_fill(cr);
}

// Draws four L marks with 5-unit arms around the 9 and 23 lines. With outward set, the bend sits
// at the outer point and the arms run toward the centre.
void corners(cairo_t* cr, bool outward) {
    cairo_set_line_width(cr, 2.2);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    const double a = 9, b = 23, l = 5;
    // Each corner: its point and the directions of its two arms.
    const double pts[4][2] = {{a, a}, {b, a}, {a, b}, {b, b}};
    for (const auto& p : pts) {
        // The sign is +1 for a corner left of or above the centre (16) and -1 otherwise. For
        // example, the corner (23, 9) gets sx = -1 and sy = 1.
        const double sx = p[0] < 16 ? 1 : -1, sy = p[1] < 16 ? 1 : -1;
        double x = p[0], y = p[1];
        if (!outward) {
            // The corner moves inward and its arms point out.
            x += sx * l;
            y += sy * l;
            cairo_move_to(cr, x - sx * l, y);
            cairo_line_to(cr, x, y);
            cairo_line_to(cr, x, y - sy * l);
        } else {
            cairo_move_to(cr, x + sx * l, y);
            cairo_line_to(cr, x, y);
            cairo_line_to(cr, x, y + sy * l);
        }
        // Each corner is stroked on its own, so no line joins one L to the next.
        cairo_stroke(cr);
    }
}

// Each name becomes the file stem, and main draws every glyph once per state.
const struct {
    const char* name;
    glyph draw;
} kGlyphs[] = {
    {"play",
     [](cairo_t* cr) {
         triangle(cr, 11.5, 8.5, 24, 16, 11.5, 23.5);
         cairo_fill(cr);
     }},
    {"pause",
     [](cairo_t* cr) {
         rounded(cr, 10, 9, 4.5, 14, 1.2);
         rounded(cr, 17.5, 9, 4.5, 14, 1.2);
         cairo_fill(cr);
     }},
    {"stop",
     [](cairo_t* cr) {
         rounded(cr, 10, 10, 12, 12, 2);
         cairo_fill(cr);
     }},
    {"previous",
     [](cairo_t* cr) {
         rounded(cr, 8.5, 9.5, 3, 13, 1);
         triangle(cr, 23, 9.5, 12.5, 16, 23, 22.5);
         cairo_fill(cr);
     }},
    {"next",
     [](cairo_t* cr) {
         rounded(cr, 20.5, 9.5, 3, 13, 1);
         triangle(cr, 9, 9.5, 19.5, 16, 9, 22.5);
         cairo_fill(cr);
     }},
    {"forward",
     [](cairo_t* cr) {
         triangle(cr, 7, 10, 16, 16, 7, 22);
         triangle(cr, 16, 10, 25, 16, 16, 22);
         cairo_fill(cr);
     }},
    {"backward",
     [](cairo_t* cr) {
         triangle(cr, 25, 10, 16, 16, 25, 22);
         triangle(cr, 16, 10, 7, 16, 16, 22);
         cairo_fill(cr);
     }},
    {"volume",
     [](cairo_t* cr) {
         speaker(cr);
         cairo_set_line_width(cr, 2);
         cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
         // The arcs at radii 4.5 and 8.5 span about ±56° to the right of the centre. A stroke
         // between them clears the path; otherwise cairo_arc would draw a line from the end of the
         // first arc.
         cairo_arc(cr, 16, 16, 4.5, -M_PI / 3.2, M_PI / 3.2);
         cairo_stroke(cr);
         cairo_arc(cr, 16, 16, 8.5, -M_PI / 3.2, M_PI / 3.2);
         cairo_stroke(cr);
     }},
    {"mute",
     [](cairo_t* cr) {
         speaker(cr);
         cairo_set_line_width(cr, 2.2);
         cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
         // Two separate move_to segments form a cross to the right of the speaker.
         cairo_move_to(cr, 19.5, 12.5);
         cairo_line_to(cr, 26, 19.5);
         cairo_move_to(cr, 26, 12.5);
         cairo_line_to(cr, 19.5, 19.5);
         cairo_stroke(cr);
     }},
    {"open",
     [](cairo_t* cr) {
         // A folder.
         cairo_move_to(cr, 7, 10);
         cairo_line_to(cr, 13, 10);
         cairo_line_to(cr, 15, 12);
         cairo_line_to(cr, 25, 12);
         cairo_line_to(cr, 25, 23);
         cairo_line_to(cr, 7, 23);
         cairo_close_path(cr);
         cairo_fill(cr);
     }},
    {"fullscreen", [](cairo_t* cr) { corners(cr, true); }},
    {"normalscreen", [](cairo_t* cr) { corners(cr, false); }},
};

struct state {
    const char* suffix;
    rgba glyph;
    rgba disc;  // the round backdrop; alpha 0 for none
};

// The normal and disabled states have a zero-alpha disc, so they get no backdrop.
const state kStates[] = {
    {"", hex(0xD6DAE2), hex(0, 0)},
    {"_hot", hex(0xFFFFFF), hex(0xFFFFFF, 0.14)},
    {"_pushed", hex(0x4DA3FF), hex(0xFFFFFF, 0.08)},
    {"_disabled", hex(0x5B616D), hex(0, 0)},
};

bool write_png(cairo_surface_t* s, const std::string& path) {
    if (cairo_surface_write_to_png(s, path.c_str()) != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "npmorvid_icons: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// The new surface starts fully transparent. The file name joins the glyph name and the state
// suffix, so "play" and "_hot" give dir/play_hot.png.
bool draw_button(const std::string& dir, const char* name, const glyph& draw, const state& st) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
    cairo_t* cr = cairo_create(s);
    // The disc has radius 15 around the centre of the 32 × 32 box, leaving a one-pixel margin.
    if (st.disc.a > 0) {
        set(cr, st.disc);
        cairo_arc(cr, 16, 16, 15, 0, 2 * M_PI);
        cairo_fill(cr);
    }
    set(cr, st.glyph);
    draw(cr);
    cairo_destroy(cr);
    const bool ok = write_png(s, dir + "/" + name + st.suffix + ".png");
    cairo_surface_destroy(s);
    return ok;
}

// The idle video window's mark: a ring with a play triangle.
bool draw_logo(const std::string& dir) {
    // The gradient runs diagonally from the top-left corner to the bottom-right one. The ring's
    // radius of 44 leaves a 4-pixel margin on each side.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 96, 96);
    cairo_t* cr = cairo_create(s);
    cairo_pattern_t* fill = cairo_pattern_create_linear(0, 0, 96, 96);
    cairo_pattern_add_color_stop_rgba(fill, 0, 0.30, 0.64, 1.0, 1);
    cairo_pattern_add_color_stop_rgba(fill, 1, 0.16, 0.42, 0.86, 1);
    cairo_arc(cr, 48, 48, 44, 0, 2 * M_PI);
    cairo_set_source(cr, fill);
    cairo_fill(cr);
    cairo_pattern_destroy(fill);
    set(cr, hex(0xFFFFFF));
    triangle(cr, 38, 28, 68, 48, 38, 68);
    cairo_fill(cr);
    cairo_destroy(cr);
    const bool ok = write_png(s, dir + "/logo.png");
    cairo_surface_destroy(s);
    return ok;
}

}  // namespace

// Exits with 2 on wrong usage, 1 if any PNG failed to write, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: npmorvid_icons OUTPUT_FOLDER\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = draw_logo(dir);
    for (const auto& g : kGlyphs)
        for (const auto& st : kStates) ok = draw_button(dir, g.name, g.draw, st) && ok;
    return ok ? 0 : 1;
}
