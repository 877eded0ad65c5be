/* Picture inclusion: \XeTeXpicfile and \XeTeXpdffile measure a bitmap or
 * one page of a PDF file with the converter's image probes and PDF reader,
 * apply the scaling and rotation options, and append a picture whatsit with
 * the picture's size, placement matrix and path; `pic_out` later writes it
 * as an image special.  \XeTeXpdfpagecount counts the pages of a PDF file.
 *
 * Sizes are in TeX points; the matrix works on row vectors, so a point
 * (x, y) becomes (x a + y c + tx, x b + y d + ty). */
#include "xetex.h"

#include <math.h>
#include <string.h>

#include "orvanite/vuredudi_pictures.h"

namespace {

// Kept in double while the options accumulate; load_picture converts to fixed point only when it
// fills the node.
struct pic_matrix {
    double a, b, c, d, tx, ty;
};

struct pic_point {
    float x, y;
};

struct pic_bounds {
    float x, y, wd, ht;
};

// These start at 1 because find_pic_file takes 0 to mean a bitmap.
constexpr int pdfbox_crop = 1;
constexpr int pdfbox_media = 2;
constexpr int pdfbox_bleed = 3;
constexpr int pdfbox_trim = 4;
constexpr int pdfbox_art = 5;
// No box was named: load_picture measures the crop box but stores this code in the node.
constexpr int pdfbox_none = 6;
// Chooses the "not found" help text; any other nonzero result is reported as an unrecognized
// format.
constexpr int file_not_found = -43;

pic_matrix identity_matrix(void) { return pic_matrix{1.0, 0.0, 0.0, 1.0, 0.0, 0.0}; }

/* t, then u. */
pic_matrix concat(const pic_matrix &t, const pic_matrix &u)
{
    // The translation of t also passes through u: a shift of 10 followed by a scale of 2 gives tx
    // = 20.
    pic_matrix r;
    r.a = t.a * u.a + t.b * u.c;
    r.b = t.a * u.b + t.b * u.d;
    r.c = t.c * u.a + t.d * u.c;
    r.d = t.c * u.b + t.d * u.d;
    r.tx = t.tx * u.a + t.ty * u.c + u.tx;
    r.ty = t.tx * u.b + t.ty * u.d + u.ty;
    return r;
}

void transform_point(pic_point &p, const pic_matrix &t)
{
    // Both results are computed before p is written, since y still needs the old x.
    double x = (double) p.x * t.a + (double) p.y * t.c + t.tx;
    double y = (double) p.x * t.b + (double) p.y * t.d + t.ty;
    p.x = (float) x;
    p.y = (float) y;
}

/* 16.16 fixed point; values the field cannot hold (including the infinities
 * of a zero-sized picture scaled to a size) are pinned to its range. */
int32_t fix_from_double(double x)
{
    double v = x * 65536.0 + 0.5;
    if (isnan(v))
        return 0;
    // The limits are tested before the cast, because converting an out-of-range double to an
    // integer is undefined.
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return (int32_t) v;
}

double double_from_fix(int32_t v) { return v / 65536.0; }

struct extent {
    float xmin, xmax, ymin, ymax;
};

extent corners_extent(const pic_point corners[4])
{
    // The limits start inverted so that the corners replace them, whatever order a rotation has
    // left the corners in.
    extent e{1000000.0f, -1000000.0f, 1000000.0f, -1000000.0f};
    for (int i = 0; i < 4; i++) {
        if (corners[i].x < e.xmin)
            e.xmin = corners[i].x;
        if (corners[i].x > e.xmax)
            e.xmax = corners[i].x;
        if (corners[i].y < e.ymin)
            e.ymin = corners[i].y;
        if (corners[i].y > e.ymax)
            e.ymax = corners[i].y;
    }
    return e;
}

// Changes the corners and the matrix together. They must stay in step, since the size comes from
// the corners and the placement from the matrix.
void scale_all(pic_point corners[4], pic_matrix &t, double sx, double sy)
{
    pic_matrix s{sx, 0.0, 0.0, sy, 0.0, 0.0};
    for (int i = 0; i < 4; i++)
        transform_point(corners[i], s);
    t = concat(t, s);
}

/* A single request scales proportionally; two scale each axis. */
void apply_size_request(pic_point corners[4], pic_matrix &t, double &x_req, double &y_req)
{
    // Measures the current extent, so earlier scaling and rotation count. For a 100 by 50 picture,
    // width 200 alone gives 2 on both axes; adding height 150 gives 2 and 3.
    extent e = corners_extent(corners);
    double w = (double) e.xmax - e.xmin, h = (double) e.ymax - e.ymin;
    double sx = x_req != 0.0 ? x_req / w : y_req / h;
    double sy = y_req != 0.0 ? y_req / h : x_req / w;
    scale_all(corners, t, sx, sy);
    // Cleared so that the request is not applied twice and later scale factors take effect again.
    x_req = 0.0;
    y_req = 0.0;
}

// Measures the file in name_of_file, which the caller must have packed. On success it returns 0
// and a path the caller must free; otherwise the path stays null.
int find_pic_file(char **path, pic_bounds *bounds, int pdf_box_type, int page)
{
    *path = nullptr;
    *bounds = pic_bounds{0.0f, 0.0f, 0.0f, 0.0f};
    ov_input_handle handle = ovstub_input_open(name_of_file, OV_INPUT_FORMAT_PICT, 0);
    if (handle == 0)
        return file_not_found;

    int err = 0;
    if (pdf_box_type != 0) {
        /* the picture node's box codes are the converter's */
        static_assert(pdfbox_crop == vuredudi_box_crop && pdfbox_media == vuredudi_box_media &&
                          pdfbox_bleed == vuredudi_box_bleed && pdfbox_trim == vuredudi_box_trim &&
                          pdfbox_art == vuredudi_box_art,
                      "PDF box codes");
        vuredudi_pdf_box box = (vuredudi_pdf_box) pdf_box_type;
        vuredudi_page_extent e{0.0, 0.0, 0.0, 0.0};
        err = vuredudi_pdf_page_extent(name_of_file, handle, page, box, &e);
        if (err == 0) {
            // 1.00375 is 72.27/72, from PDF points to TeX points: a width of 612 becomes 614.295.
            bounds->x = (float) (1.00375 * e.xmin);
            bounds->y = (float) (1.00375 * e.ymin);
            bounds->wd = (float) (1.00375 * (e.xmax - e.xmin));
            bounds->ht = (float) (1.00375 * (e.ymax - e.ymin));
        }
    } else {
        unsigned int wd = 0, ht = 0;
        double xdensity = 0.0, ydensity = 0.0;
        err = vuredudi_bitmap_size(handle, &wd, &ht, &xdensity, &ydensity);
        if (err == 0) {
            // Pixels times density gives units of 1/72 inch: 144 pixels at 0.5 make 72, stored as
            // 72.27 TeX points.
            bounds->wd = (float) (wd * xdensity / 72.0 * 72.27);
            bounds->ht = (float) (ht * ydensity / 72.0 * 72.27);
        } else {
            bounds->wd = -72.27f;
            bounds->ht = -72.27f;
        }
    }
    // Takes a copy because name_of_file is a shared global and the options are still to be
    // scanned.
    if (err == 0)
        *path = xstrdup(name_of_file);
    ovstub_input_close(handle);
    return err;
}

// cur_val must still hold the rejected dimension. An earlier valid request for that axis stays in
// force.
void improper_size_error(void)
{
    error_here_with_diagnostic("Improper image ");
    print_cstr("size (");
    print_scaled(cur_val);
    print_cstr("pt) will be ignored");
    capture_to_diagnostic(nullptr);
    help_lines(2, "I can't scale images to zero or negative sizes,", "so I'm ignoring this.");
    error();
}

} // namespace

void load_picture(bool is_pdf)
{
    scan_and_pack_name();
    int pdf_box_type = 0;
    int32_t page = 0;
    if (is_pdf) {
        // The order is fixed: a page number is recognized only before the box name.
        if (scan_keyword("page")) {
            scan_int();
            page = cur_val;
        }
        pdf_box_type = pdfbox_none;
        if (scan_keyword("crop"))
            pdf_box_type = pdfbox_crop;
        else if (scan_keyword("media"))
            pdf_box_type = pdfbox_media;
        else if (scan_keyword("bleed"))
            pdf_box_type = pdfbox_bleed;
        else if (scan_keyword("trim"))
            pdf_box_type = pdfbox_trim;
        else if (scan_keyword("art"))
            pdf_box_type = pdfbox_art;
    }

    char *pic_path_copy = nullptr;
    pic_bounds bounds;
    // A failure is not reported until the options have been read, so that they do not remain in
    // the input as text.
    int result = find_pic_file(&pic_path_copy, &bounds, pdf_box_type == pdfbox_none ? pdfbox_crop : pdf_box_type, page);

    // Lower left, upper left, upper right, lower right; the rotation step rebuilds the corners in
    // this order.
    pic_point corners[4] = {
        {bounds.x, bounds.y},
        {bounds.x, bounds.y + bounds.ht},
        {bounds.x + bounds.wd, bounds.y + bounds.ht},
        {bounds.x + bounds.wd, bounds.y},
    };
    pic_matrix t = identity_matrix();
    double x_size_req = 0.0, y_size_req = 0.0;

    for (;;) {
        if (scan_keyword("scaled")) {
            scan_int();
            // While a width or height is pending, the factor is read but ignored. 1000 is natural
            // size, so 500 halves the picture.
            if (x_size_req == 0.0 && y_size_req == 0.0)
                scale_all(corners, t, cur_val / 1000.0, cur_val / 1000.0);
        } else if (scan_keyword("xscaled")) {
            scan_int();
            if (x_size_req == 0.0 && y_size_req == 0.0)
                scale_all(corners, t, cur_val / 1000.0, 1.0);
        } else if (scan_keyword("yscaled")) {
            scan_int();
            if (x_size_req == 0.0 && y_size_req == 0.0)
                scale_all(corners, t, 1.0, cur_val / 1000.0);
        } else if (scan_keyword("width")) {
            scan_dimen(false, false, false);
            // Only positive sizes are stored, which lets 0.0 mean that nothing was requested.
            if (cur_val <= 0)
                improper_size_error();
            else
                x_size_req = double_from_fix(cur_val);
        } else if (scan_keyword("height")) {
            scan_dimen(false, false, false);
            if (cur_val <= 0)
                improper_size_error();
            else
                y_size_req = double_from_fix(cur_val);
        } else if (scan_keyword("rotated")) {
            scan_decimal();
            // A size given before the rotation refers to the unrotated picture, so it has to be
            // applied first.
            if (x_size_req != 0.0 || y_size_req != 0.0)
                apply_size_request(corners, t, x_size_req, y_size_req);
            // The angle arrives as 16.16 degrees: 90 is read as 5898240 and becomes pi/2.
            double angle = double_from_fix(cur_val) * M_PI / 180.0;
            pic_matrix r{cos(angle), sin(angle), -sin(angle), cos(angle), 0.0, 0.0};
            for (int i = 0; i < 4; i++)
                transform_point(corners[i], r);
            extent e = corners_extent(corners);
            // The corners become the upright bounding box, so later sizes refer to that: 100 by 50
            // turned by 90 degrees counts as 50 by 100. The true rotation is kept only in t.
            corners[0] = {e.xmin, e.ymin};
            corners[1] = {e.xmin, e.ymax};
            corners[2] = {e.xmax, e.ymax};
            corners[3] = {e.xmax, e.ymin};
            t = concat(t, r);
        } else {
            break;
        }
    }
    // Applies sizes still pending after the last option; waiting until here lets width and height
    // combine in either order.
    if (x_size_req != 0.0 || y_size_req != 0.0)
        apply_size_request(corners, t, x_size_req, y_size_req);

    extent e = corners_extent(corners);
    {
        int32_t x0 = (int32_t) e.xmin, y0 = (int32_t) e.ymin;
        // Moves the lower left corner to the origin, converting TeX points to 1/72 inch: an xmin
        // of -50 gives a shift of about 49.81.
        pic_matrix shift{1.0, 0.0, 0.0, 1.0, (double) (-x0 * 72) / 72.27, (double) (-y0 * 72) / 72.27};
        t = concat(t, shift);
    }

    if (result != 0) {
        error_here_with_diagnostic("Unable to load picture or PDF file '");
        print_file_name(cur_name, cur_area, cur_ext);
        print_char('\'');
        capture_to_diagnostic(nullptr);
        if (result == file_not_found)
            help_lines(2, "The requested image couldn't be read because", "the file was not found.");
        else
            help_lines(2, "The requested image couldn't be read because", "it was not a recognized image format.");
        error();
        // The path is null after a failure, which free accepts. No node is appended.
        free(pic_path_copy);
        return;
    }

    size_t path_len = strlen(pic_path_copy);
    // The length field has 16 bits, so the path is cut here to keep node size, stored length and
    // copied bytes in agreement.
    if (path_len > 0xFFFF)
        path_len = 0xFFFF;
    int32_t n = (int32_t) path_len;
    new_whatsit(pic_node, pic_node_size_for(n));
    int32_t p = cur_list.tail;
    // Both kinds share one layout, so only the subtype changes.
    if (is_pdf)
        subtype(p) = pdf_node;
    pic_path_length(p) = (uint16_t) n;
    pic_page(p) = (uint16_t) page;
    pic_pdf_box(p) = (uint16_t) pdf_box_type;
    width(p) = fix_from_double((double) e.xmax - e.xmin);
    height(p) = fix_from_double((double) e.ymax - e.ymin);
    // The whole picture stands on the baseline.
    depth(p) = 0;
    mem[p + 5].b32.s0 = fix_from_double(t.a);
    mem[p + 5].b32.s1 = fix_from_double(t.b);
    mem[p + 6].b32.s0 = fix_from_double(t.c);
    mem[p + 6].b32.s1 = fix_from_double(t.d);
    mem[p + 7].b32.s0 = fix_from_double(t.tx);
    mem[p + 7].b32.s1 = fix_from_double(t.ty);
    // No terminating null is copied; pic_path_length marks where the path ends.
    memcpy(pic_path(p), pic_path_copy, path_len);
    free(pic_path_copy);
}

// Needs the name already packed in name_of_file. A file that cannot be opened counts as 0 pages.
int32_t count_pdf_file_pages(void)
{
    ov_input_handle handle = ovstub_input_open(name_of_file, OV_INPUT_FORMAT_PICT, 0);
    if (handle == 0)
        return 0;
    int32_t pages = vuredudi_pdf_page_count(name_of_file, handle);
    ovstub_input_close(handle);
    return pages;
}
