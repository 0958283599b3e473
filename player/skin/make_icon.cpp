// Draws the player's icon (a play triangle on a rounded blue tile) as a PNG
// at build time: make_icon OUT.png SIZE
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

// Fewer or more than two arguments end with status 2 before anything is drawn.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_icon OUT.png SIZE\n");
        return 2;
    }
    const int n = std::atoi(argv[2]);
    // A size outside 8 to 1024 ends with status 2, and so does a non-numeric SIZE, because atoi
    // gives 0 for it.
    if (n < 8 || n > 1024) return 2;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, n, n);
    cairo_t* cr = cairo_create(s);
    // The corner radius is 22% of the side, so at SIZE 64 it is about 14.08 pixels.
    const double r = n * 0.22, w = n;
    // Four quarter arcs, clockwise from the top right corner, outline the tile, and cairo joins
    // each arc to the next with the straight edges.
    cairo_new_sub_path(cr);
    cairo_arc(cr, w - r, r, r, -M_PI / 2, 0);
    cairo_arc(cr, w - r, w - r, r, 0, M_PI / 2);
    cairo_arc(cr, r, w - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, w);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.30, 0.64, 1.0);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.18, 0.44, 0.75);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    // The triangle points right and spans 0.38 to 0.76 across and 0.27 to 0.73 down; at SIZE 64
    // its tip lies at (48.64, 32).
    cairo_move_to(cr, w * 0.38, w * 0.27);
    cairo_line_to(cr, w * 0.76, w * 0.5);
    cairo_line_to(cr, w * 0.38, w * 0.73);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
    cairo_destroy(cr);
    const cairo_status_t st = cairo_surface_write_to_png(s, argv[1]);
    cairo_surface_destroy(s);
    // Status 1 means the PNG could not be written.
    return st == CAIRO_STATUS_SUCCESS ? 0 : 1;
}
