/* tpic specials: "pa" collects a path in thousandths of an inch below and
 * right of the special's position, and one drawing command ("fp", "ip",
 * "da", "dt", "sp", "ar", "ia") draws and clears it; "pn" sets the pen,
 * "sh"/"wh"/"bk" request a shaded fill of the next closed shape. Shades are
 * lighter fill colours, or fill opacities in the transparent fill modes. */
#include "specials/spc_tpic.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device/pdfcolor.h"
#include "device/pdfdev.h"
#include "device/pdfdraw.h"
#include "document/pdfdoc.h"
#include "pdf/pdfobj.h"
#include "pdf/pdfparse.h"
#include "specials/spc_util.h"

// How a nonzero shade is drawn: SOLID lightens the fill colour, OPACITY keeps the colour and sets
// a fill alpha, and SHAPE does the same but also sets AIS in the graphics state. The two
// transparent modes need PDF 1.4.
enum { TPIC_FILL_SOLID = 0, TPIC_FILL_OPACITY = 1, TPIC_FILL_SHAPE = 2 };

static const double MI2DEV = 0.072; /* thousandths of an inch to points */

// Shared by all handlers, and with two lifetimes: the points and the shade request last until the
// next drawing command or page boundary, while pen_size and fill_mode carry over from page to
// page. Coordinates and pen size are held in points, already scaled.
static struct {
  int fill_mode;
  double pen_size;
  int fill;
  double fill_color;
  pdf_coord *points;
  int num_points;
  int max_points;
} _tpic_state = {TPIC_FILL_SOLID, 1.0, 0, 0.0, nullptr, 0, 0};

// Stores the mode without looking at the PDF version; spc_tpic_at_begin_document falls back to
// SOLID if the version is too old.
void tpic_set_fill_mode(int mode) { _tpic_state.fill_mode = mode; }

// Drops the path and the shade request together, so a shade applies to one drawing command at
// most. The pen size and fill mode are left alone.
static void tpic__clear(void) {
  free(_tpic_state.points);
  _tpic_state.points = nullptr;
  _tpic_state.num_points = _tpic_state.max_points = 0;
  _tpic_state.fill = 0;
  _tpic_state.fill_color = 0.0;
}

// Exact comparison of doubles works here because equal numbers in two "pa" specials go through the
// same conversion and scaling. An empty path counts as open.
static bool path_closed(void) {
  int n = _tpic_state.num_points;
  const pdf_coord *p = _tpic_state.points;
  return n >= 1 && p[0].x == p[n - 1].x && p[0].y == p[n - 1].y;
}

static void set_linestyle(double pn, double da) {
  pdf_dev_setlinejoin(1);
  pdf_dev_setmiterlimit(1.4);
  pdf_dev_setlinewidth(pn);
  if (da > 0.0) {
    double dp[1] = {da * 72.0};
    pdf_dev_setdash(1, dp, 0);
    pdf_dev_setlinecap(0);
  } else if (da < 0.0) {
    double dp[2] = {pn, -da * 72.0};
    pdf_dev_setdash(2, dp, 0);
    pdf_dev_setlinecap(1);
  } else {
    pdf_dev_setlinecap(0);
  }
}

// g runs from 0 (white) to 1 (the full current colour). A zero shade takes the solid route in
// every mode, since an alpha of 0 would paint nothing instead of covering what lies below.
static void set_fillstyle(double g, int f_ais) {
  bool transparent = _tpic_state.fill_mode != TPIC_FILL_SOLID && g != 0.0;
  if (transparent && g > 0.0) {
    // Hundredths, rounded: g = 0.5 gives alp 50, the resource name _Tps_a050_ and ca 0.5. The
    // limits keep the number within the three digits of the name.
    int alp = (int)floor(100.0 * g + 0.5);
    if (alp < 0)
      alp = 0;
    if (alp > 999)
      alp = 999;
    char resname[32];
    snprintf(resname, sizeof resname, "_Tps_a%03d_", alp);
    pdf_obj *resources = pdf_doc_current_page_resources();
    pdf_obj *gstates = pdf_lookup_dict(resources, "ExtGState");
    // A page that already has a state of this name reuses it, so many shapes with the same shade
    // share one ExtGState.
    if (!gstates || pdf_obj_typeof(gstates) != PDF_DICT || !pdf_lookup_dict(gstates, resname)) {
      pdf_obj *dict = pdf_new_dict();
      pdf_add_dict(dict, pdf_new_name("Type"), pdf_new_name("ExtGState"));
      pdf_add_dict(dict, pdf_new_name("ca"), pdf_new_number(alp / 100.0));
      if (f_ais)
        pdf_add_dict(dict, pdf_new_name("AIS"), pdf_new_boolean(1));
      pdf_doc_add_page_resource("ExtGState", resname, pdf_ref_obj(dict));
      // The page resource got its own reference, so only the local handle is given up here.
      pdf_release_obj(dict);
    }
    char buf[48];
    int len = snprintf(buf, sizeof buf, " /%s gs", resname);
    pdf_doc_add_page_content(buf, (unsigned int)len);
  }
  pdf_color *sc, *fc;
  pdf_color_get_current(&sc, &fc);
  pdf_color new_fc;
  // In transparent modes the alpha already does the lightening, so the colour stays as it is. In
  // solid mode g = 0.3 brightens it by 0.7.
  pdf_color_brighten_color(&new_fc, fc, transparent ? 0.0 : 1.0 - g);
  pdf_dev_set_color(&new_fc, PDF_COLOR_MASK_FILL, 0);
}

// Moves the origin to the special's position and turns the y axis downwards, so a point stored as
// (72, 36) lands 72 points right of and 36 below it. Call it between gsave and grestore, before
// the path is built: the matrix, line style and colour must not leak into the page.
static void set_styles(const pdf_coord *c, bool f_fs, bool f_vp, double pn, double da) {
  pdf_tmatrix M = {1.0, 0.0, 0.0, -1.0, c->x, c->y};
  pdf_dev_concat(&M);
  if (f_vp)
    set_linestyle(pn, da);
  if (f_fs)
    set_fillstyle(_tpic_state.fill_color, _tpic_state.fill_mode == TPIC_FILL_SHAPE);
}

// The operator 'b' closes the path before filling and stroking, while 'S' strokes it as it stands.
// The last branch discards the path so that it can't join a later one.
static void showpath(bool f_vp, bool f_fs) {
  if (f_vp && f_fs)
    pdf_dev_flushpath('b', PDF_FILL_RULE_NONZERO);
  else if (f_vp)
    pdf_dev_flushpath('S', PDF_FILL_RULE_NONZERO);
  else if (f_fs)
    pdf_dev_flushpath('f', PDF_FILL_RULE_NONZERO);
  else
    pdf_dev_newpath();
}

// Draws when there is a visible pen or a shaded closed path; a pen size of 0 therefore suppresses
// the stroke. The points are cleared even if nothing was drawn. Needs at least one point, which
// polyline_command ensures.
static int tpic__polyline(bool f_stroke, const pdf_coord *c, double da) {
  bool f_vp = f_stroke && _tpic_state.pen_size > 0.0;
  bool f_fs = _tpic_state.fill && path_closed();
  if (f_vp || f_fs) {
    pdf_dev_gsave();
    set_styles(c, f_fs, f_vp, _tpic_state.pen_size, da);
    pdf_dev_moveto(_tpic_state.points[0].x, _tpic_state.points[0].y);
    for (int i = 0; i < _tpic_state.num_points; i++)
      pdf_dev_lineto(_tpic_state.points[i].x, _tpic_state.points[i].y);
    showpath(f_vp, f_fs);
    pdf_dev_grestore();
  }
  tpic__clear();
  return 0;
}

// Straight from the first point to the middle of the first segment, then one curve per inner point
// from midpoint to midpoint, then straight to the last point. With (0,0), (10,0), (10,10) the line
// runs to (5,0), curves towards (10,0) to end at (10,5), and goes on to (10,10). Reads p[1], so
// the caller checks the count first.
static int tpic__spline(const pdf_coord *c, double da) {
  bool f_vp = _tpic_state.pen_size > 0.0;
  bool f_fs = _tpic_state.fill && path_closed();
  if (f_vp || f_fs) {
    const pdf_coord *p = _tpic_state.points;
    int n = _tpic_state.num_points;
    pdf_dev_gsave();
    set_styles(c, f_fs, f_vp, _tpic_state.pen_size, da);
    pdf_dev_moveto(p[0].x, p[0].y);
    pdf_dev_lineto(0.5 * (p[0].x + p[1].x), 0.5 * (p[0].y + p[1].y));
    for (int i = 1; i < n - 1; i++) {
      pdf_dev_bspline(0.5 * (p[i - 1].x + p[i].x), 0.5 * (p[i - 1].y + p[i].y), p[i].x, p[i].y,
                      0.5 * (p[i].x + p[i + 1].x), 0.5 * (p[i].y + p[i + 1].y));
    }
    pdf_dev_lineto(p[n - 1].x, p[n - 1].y);
    showpath(f_vp, f_fs);
    pdf_dev_grestore();
  }
  tpic__clear();
  return 0;
}

// v holds centre, radii and the two angles in radians. Any collected "pa" points are dropped along
// with the shade request, as after the other drawing commands.
static int tpic__arc(const pdf_coord *c, const double *v, bool f_stroke) {
  bool f_vp = f_stroke && _tpic_state.pen_size > 0.0;
  // The added half and the rounding below let a nearly full turn count as closed, from about 359
  // degrees: 0 to 6.27 radians is 359.24, becomes 359.74 and rounds to 360, so the ellipse is
  // filled.
  double sweep = fabs(v[5] - v[4]) * 57.29577951308232 + 0.5;
  bool f_fs = _tpic_state.fill && round(sweep) >= 360;
  if (f_vp || f_fs) {
    pdf_dev_gsave();
    set_styles(c, f_fs, f_vp, _tpic_state.pen_size, 0.0);
    pdf_dev_newpath();
    pdf_dev_arcx(v[0], v[1], v[2], v[3], v[4] * 57.29577951308232, v[5] * 57.29577951308232, +1,
                 0.0);
    showpath(f_vp, f_fs);
    pdf_dev_grestore();
  }
  tpic__clear();
  return 0;
}

int spc_tpic_at_begin_document(void) {
  _tpic_state.pen_size = 1.0;
  tpic__clear();
  // The check waits until here because the mode may have been set before the document's PDF
  // version could be consulted.
  if (_tpic_state.fill_mode != TPIC_FILL_SOLID && pdf_check_version(1, 4) < 0) {
    vdd_warning("Tpic shading support requires PDF version 1.4.");
    _tpic_state.fill_mode = TPIC_FILL_SOLID;
  }
  return 0;
}

int spc_tpic_at_begin_page(void) {
  tpic__clear();
  return 0;
}

// A path can't continue on the next page, as its points are relative to a special on this one.
// Leftover points are reported and dropped; a leftover shade request alone goes without a warning.
int spc_tpic_at_end_page(void) {
  if (_tpic_state.num_points > 0)
    vdd_warning("Unflushed tpic path at end of the page.");
  tpic__clear();
  return 0;
}

int spc_tpic_at_end_document(void) {
  if (_tpic_state.num_points > 0)
    vdd_warning("Unflushed tpic path at end of the document.");
  tpic__clear();
  return 0;
}

/* An optional number after blanks; false when none is there. */
static bool read_opt_number(spc_arg *ap, double *v) {
  // On failure *v keeps its value, which lets callers preset a default. The parsed text is a heap
  // string owned here.
  skip_blank(&ap->curptr, ap->endptr);
  char *q = parse_float_decimal(&ap->curptr, ap->endptr);
  if (!q)
    return false;
  *v = atof(q);
  free(q);
  return true;
}

// In thousandths of an inch: "pn 10" gives 0.72 points. On a missing number the old size stays.
static int spc_handler_tpic_pn(spc_env *spe, spc_arg *ap) {
  double v;
  if (!read_opt_number(ap, &v)) {
    spc_warn(spe, "Invalid pen size specified?");
    return -1;
  }
  _tpic_state.pen_size = v * MI2DEV;
  return 0;
}

// Both numbers are read before the path is touched, so a malformed special adds no half point. "pa
// 1000 500" stores (72, 36).
static int spc_handler_tpic_pa(spc_env *spe, spc_arg *ap) {
  double v[2];
  int i;
  for (i = 0; i < 2; i++) {
    skip_blank(&ap->curptr, ap->endptr);
    if (ap->curptr >= ap->endptr) {
      spc_warn(spe, "Invalid arg for TPIC \"pa\" command.");
      return -1;
    }
    char *q = parse_float_decimal(&ap->curptr, ap->endptr);
    if (!q) {
      spc_warn(spe, "Missing numbers for TPIC \"pa\" command.");
      return -1;
    }
    v[i] = atof(q);
    free(q);
  }
  // Grows by 256 points at a time; after a clear the array is null and the limit 0, so the first
  // point allocates it.
  if (_tpic_state.num_points >= _tpic_state.max_points) {
    _tpic_state.max_points += 256;
    _tpic_state.points = RENEW(_tpic_state.points, _tpic_state.max_points, pdf_coord);
  }
  _tpic_state.points[_tpic_state.num_points++] = {v[0] * MI2DEV, v[1] * MI2DEV};
  return 0;
}

// The position of this drawing special, not of the "pa" specials before it, becomes the origin of
// the path. With too few points the command fails and leaves the path and shade request in place.
static int polyline_command(spc_env *spe, bool stroke, double da) {
  if (_tpic_state.num_points <= 1) {
    spc_warn(spe, "Too few points (< 2) for polyline path.");
    return -1;
  }
  pdf_coord cp = {spe->x_user, spe->y_user};
  return tpic__polyline(stroke, &cp, da);
}

static int spc_handler_tpic_fp(spc_env *spe, spc_arg *) { return polyline_command(spe, true, 0.0); }
static int spc_handler_tpic_ip(spc_env *spe, spc_arg *) {
  return polyline_command(spe, false, 0.0);
}

// The dash length in inches is optional; without it da stays 0 and the line is solid.
static int spc_handler_tpic_da(spc_env *spe, spc_arg *ap) {
  double da = 0.0;
  read_opt_number(ap, &da);
  return polyline_command(spe, true, da);
}

// Negated to ask for dots. A missing number gives -0.0, which is neither above nor below zero and
// so draws a solid line.
static int spc_handler_tpic_dt(spc_env *spe, spc_arg *ap) {
  double da = 0.0;
  read_opt_number(ap, &da);
  return polyline_command(spe, true, -da);
}

// Here the sign of the number itself chooses: positive for dashes, negative for dots, none for a
// solid curve.
static int spc_handler_tpic_sp(spc_env *spe, spc_arg *ap) {
  double da = 0.0;
  read_opt_number(ap, &da);
  if (_tpic_state.num_points <= 2) {
    spc_warn(spe, "Too few points (< 3) for spline path.");
    return -1;
  }
  pdf_coord cp = {spe->x_user, spe->y_user};
  return tpic__spline(&cp, da);
}

// All six numbers are required. Only the first four are lengths and get scaled; the angles stay in
// radians.
static int arc_command(spc_env *spe, spc_arg *ap, bool stroke) {
  double v[6];
  const char *cmd = stroke ? "ar" : "ia";
  for (int i = 0; i < 6; i++) {
    if (!read_opt_number(ap, &v[i])) {
      if (i == 0)
        spc_warn(spe, "Invalid arg for TPIC \"%s\" command.", cmd);
      else
        spc_warn(spe, "Invalid args. in TPIC \"%s\" command.", cmd);
      return -1;
    }
  }
  v[0] *= MI2DEV;
  v[1] *= MI2DEV;
  v[2] *= MI2DEV;
  v[3] *= MI2DEV;
  pdf_coord cp = {spe->x_user, spe->y_user};
  return tpic__arc(&cp, v, stroke);
}

static int spc_handler_tpic_ar(spc_env *spe, spc_arg *ap) { return arc_command(spe, ap, true); }
static int spc_handler_tpic_ia(spc_env *spe, spc_arg *ap) { return arc_command(spe, ap, false); }

// The shade defaults to 0.5 and waits for the next drawing command. A number outside 0 to 1 is
// reported as an error, with the request left at 0.5.
static int spc_handler_tpic_sh(spc_env *, spc_arg *ap) {
  _tpic_state.fill = 1;
  _tpic_state.fill_color = 0.5;
  double g;
  if (read_opt_number(ap, &g)) {
    if (g >= 0.0 && g <= 1.0) {
      _tpic_state.fill_color = g;
    } else {
      vdd_warning("Invalid fill color specified: %g\n", g);
      return -1;
    }
  }
  return 0;
}

static int spc_handler_tpic_wh(spc_env *, spc_arg *) {
  _tpic_state.fill = 1;
  _tpic_state.fill_color = 0.0;
  return 0;
}

static int spc_handler_tpic_bk(spc_env *, spc_arg *) {
  _tpic_state.fill = 1;
  _tpic_state.fill_color = 1.0;
  return 0;
}

static int spc_handler_tpic_tx(spc_env *spe, spc_arg *) {
  spc_warn(spe, "TPIC command \"tx\" not supported.");
  return -1;
}

static int spc_handler_tpic__setopts(spc_env *spe, spc_arg *ap) {
  // Options gather in this local copy, so an error in a later one leaves the current mode
  // untouched. If fill-mode is repeated, the last value wins.
  int mode = _tpic_state.fill_mode;
  skip_blank(&ap->curptr, ap->endptr);
  int error = 0;
  while (!error && ap->curptr < ap->endptr) {
    char *key = parse_val_ident(&ap->curptr, ap->endptr);
    if (!key)
      break;
    skip_blank(&ap->curptr, ap->endptr);
    char *value = nullptr;
    bool is_string = false;
    if (ap->curptr < ap->endptr && *ap->curptr == '=') {
      ap->curptr++;
      skip_blank(&ap->curptr, ap->endptr);
      value = parse_c_string(&ap->curptr, ap->endptr);
      if (!value) {
        free(key);
        return -1;
      }
      // Marks that value is set; the comparisons with it below are reached only then.
      is_string = true;
    }
    if (strcmp(key, "fill-mode")) {
      spc_warn(spe, "Unrecognized option for TPIC special handler: %s", key);
      error = -1;
    } else if (!is_string) {
      spc_warn(spe, "Invalid value for TPIC option fill-mode...");
      error = -1;
    } else if (!strcmp(value, "shape")) {
      mode = TPIC_FILL_SHAPE;
    } else if (!strcmp(value, "opacity")) {
      mode = TPIC_FILL_OPACITY;
    } else if (!strcmp(value, "solid")) {
      mode = TPIC_FILL_SOLID;
    } else {
      spc_warn(spe, "Invalid value for TPIC option fill-mode: %s", value);
      error = -1;
    }
    free(key);
    free(value);
    skip_blank(&ap->curptr, ap->endptr);
  }
  if (error)
    return -1;
  _tpic_state.fill_mode = mode;
  if (mode != TPIC_FILL_SOLID && pdf_check_version(1, 4) < 0) {
    spc_warn(spe, "Transparent fill mode requires PDF version 1.4.");
    _tpic_state.fill_mode = TPIC_FILL_SOLID;
  }
  return 0;
}

static const spc_handler tpic_handlers[] = {
    {"pn", spc_handler_tpic_pn}, {"pa", spc_handler_tpic_pa}, {"fp", spc_handler_tpic_fp},
    {"ip", spc_handler_tpic_ip}, {"da", spc_handler_tpic_da}, {"dt", spc_handler_tpic_dt},
    {"sp", spc_handler_tpic_sp}, {"ar", spc_handler_tpic_ar}, {"ia", spc_handler_tpic_ia},
    {"sh", spc_handler_tpic_sh}, {"wh", spc_handler_tpic_wh}, {"bk", spc_handler_tpic_bk},
    {"tx", spc_handler_tpic_tx},
};

/* Reads the command word, after an optional "tpic:" prefix; the handler or
 * none. */
static spc_handler_fn_ptr find_handler(const char **pp, const char *endptr, const char **kw) {
  skip_blank(pp, endptr);
  bool prefixed = false;
  // More than five bytes must remain, so a bare "tpic:" isn't taken as a prefix.
  if (endptr - *pp > 5 && !memcmp(*pp, "tpic:", 5)) {
    *pp += 5;
    prefixed = true;
  }
  char *q = parse_c_ident(pp, endptr);
  if (!q)
    return nullptr;
  spc_handler_fn_ptr fn = nullptr;
  // Accepted only with the prefix, unlike the drawing commands, which work either way.
  if (prefixed && !strcmp(q, "__setopt__")) {
    *kw = "__setopt__";
    fn = spc_handler_tpic__setopts;
  } else {
    for (const auto &h : tpic_handlers) {
      // kw points at the table's own string, not at q, because q is freed before the caller uses
      // the name.
      if (!strcmp(q, h.key)) {
        *kw = h.key;
        fn = h.exec;
        break;
      }
    }
  }
  free(q);
  return fn;
}

// Parses with a local pointer, so the caller's position doesn't move and the special can be read
// again by the setup function.
bool spc_tpic_check_special(const char *buf, int32_t len) {
  const char *p = buf, *kw = nullptr;
  return find_handler(&p, buf + (uint32_t)len, &kw) != nullptr;
}

// Leaves ap->curptr at the first argument after the command word, where the handlers expect it.
int spc_tpic_setup_handler(spc_handler *sph, spc_env *, spc_arg *ap) {
  const char *kw = nullptr;
  spc_handler_fn_ptr fn = find_handler(&ap->curptr, ap->endptr, &kw);
  if (!fn)
    return -1;
  ap->command = kw;
  sph->key = "tpic:";
  sph->exec = fn;
  skip_blank(&ap->curptr, ap->endptr);
  return 0;
}
