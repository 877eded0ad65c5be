/* The "x:" special family. Scaling and rotation keep the special's position
 * fixed; "bscale"/"escale" keep a stack of the reciprocal factors so that a
 * scale can be undone at its end. */
#include "specials/spc_xtx.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device/pdfdev.h"
#include "device/pdfdraw.h"
#include "document/pdfdoc.h"
#include "pdf/pdfparse.h"
#include "specials/spc_pdfm.h"
#include "specials/spc_util.h"

// Carries out the specials that begin with "x:". spc_xtx_setup_handler has the keyword matched
// against xtx_handlers, and the dispatcher then runs the chosen handler on the remaining bytes.
// Geometry handlers read their numbers and concatenate a matrix to the device's current one;
// others write page content, set the background or pass font map text on. Two pieces of state
// outlive a single special: the stack of reciprocal scales that ties escale to bscale, and the
// overlay name that initoverlay stores for later clipoverlay calls. Moving curptr to endptr marks
// the bytes as read, since the dispatcher warns about leftovers.
struct scale_pair {
  double x, y;
};

static scale_pair *scaleFactors = nullptr;
// Index of the top entry rather than a count, so -1 means that no bscale is open.
static int scaleFactorCount = -1;
static char overlay_name[256];

static void concat_about(spc_env *spe, double a, double b, double c, double d) {
  double x = spe->x_user, y = spe->y_user;
  // The last two numbers cancel the shift that the linear part gives the current point. Scaling by
  // 2 about (10, 20) gives the offset (-10, -20), so (10, 20) goes to (20, 40) and back to (10,
  // 20).
  pdf_tmatrix M = {a, b, c, d, x - (a * x + c * y), y - (b * x + d * y)};
  pdf_dev_concat(&M);
}

static int spc_handler_xtx_do_transform(spc_env *spe, double a, double b, double c, double d) {
  concat_about(spe, a, b, c, d);
  return 0;
}

static int spc_handler_xtx_scale(spc_env *spe, spc_arg *args) {
  double values[2];
  // On failure the cursor is not forced to the end, so the failure report can show where reading
  // stopped.
  if (spc_util_read_numbers(values, 2, args) < 2)
    return -1;
  args->curptr = args->endptr;
  return spc_handler_xtx_do_transform(spe, values[0], 0, 0, values[1]);
}

static int spc_handler_xtx_bscale(spc_env *spe, spc_arg *args) {
  double values[2];
  // Room grows when the new index is a multiple of 16: index 0 asks for 16 entries, index 16 for
  // 32. An escale gives no storage back.
  if (!(++scaleFactorCount & 0x0f))
    scaleFactors = RENEW(scaleFactors, scaleFactorCount + 16, scale_pair);
  /* A failed bscale still takes its slot; (1, 1) makes its escale a no-op. */
  scaleFactors[scaleFactorCount] = {1.0, 1.0};
  if (spc_util_read_numbers(values, 2, args) < 2)
    return -1;
  // A factor this close to zero has no usable reciprocal, so the special fails before the page is
  // scaled.
  if (fabs(values[0]) < 1.e-7 || fabs(values[1]) < 1.e-7)
    return -1;
  // For factors 2 and 4 the slot holds (0.5, 0.25), which escale multiplies back to 1.
  scaleFactors[scaleFactorCount] = {1.0 / values[0], 1.0 / values[1]};
  args->curptr = args->endptr;
  return spc_handler_xtx_do_transform(spe, values[0], 0, 0, values[1]);
}

static int spc_handler_xtx_escale(spc_env *spe, spc_arg *args) {
  args->curptr = args->endptr;
  if (scaleFactorCount < 0)
    return -1;
  // The reciprocal is applied about the point of the escale, so the size comes back, but a shift
  // can remain if the bscale stood elsewhere.
  scale_pair factor = scaleFactors[scaleFactorCount--];
  return spc_handler_xtx_do_transform(spe, factor.x, 0, 0, factor.y);
}

static int spc_handler_xtx_rotate(spc_env *spe, spc_arg *args) {
  double value;
  if (spc_util_read_numbers(&value, 1, args) < 1)
    return -1;
  args->curptr = args->endptr;
  double r = value * 3.141592653589793 / 180.0;
  // Positive angles turn counterclockwise: 90 degrees gives (0, 1, -1, 0), which sends (1, 0) to
  // (0, 1).
  double c = cos(r), s = sin(r);
  return spc_handler_xtx_do_transform(spe, c, s, -s, c);
}

static int spc_handler_xtx_gsave(spc_env *, spc_arg *) {
  pdf_dev_gsave();
  return 0;
}

static int spc_handler_xtx_grestore(spc_env *, spc_arg *) {
  pdf_dev_grestore();
  // The resets follow the restore because it is the restore that changes the graphics state under
  // the device's feet.
  pdf_dev_reset_fonts(0);
  pdf_dev_reset_color(0);
  pdf_dev_reset_xgstate(0);
  return 0;
}

static int spc_handler_xtx_fontmapline(spc_env *spe, spc_arg *ap) {
  return spc_handler_pdfm_mapline_text(spe, ap, "Empty fontmapline special?");
}

static int spc_handler_xtx_backgroundcolor(spc_env *spe, spc_arg *args) {
  pdf_color colorspec;
  int error = spc_util_read_colorspec(spe, &colorspec, args, 0);
  if (error)
    spc_warn(spe, "No valid color specified?");
  else
    pdf_doc_set_bgcolor(&colorspec);
  return error;
}

static int spc_handler_xtx_papersize(spc_env *, spc_arg *args) {
  args->curptr = args->endptr;
  return 0;
}

static int spc_handler_xtx_unsupportedcolor(spc_env *spe, spc_arg *args) {
  spc_warn(spe,
           "xetex-style \\special{x:%s} is not supported by this driver;\nupdate document or "
           "driver to use \\special{color} instead.",
           args->command);
  args->curptr = args->endptr;
  return 0;
}

static int spc_handler_xtx_unsupported(spc_env *spe, spc_arg *args) {
  spc_warn(spe, "xetex-style \\special{x:%s} is not supported by this driver.", args->command);
  args->curptr = args->endptr;
  return 0;
}

static int spc_handler_xtx_renderingmode(spc_env *spe, spc_arg *args) {
  double value;
  if (spc_util_read_numbers(&value, 1, args) < 1)
    return -1;
  // Written as a negated range test so that a NaN, which fails both comparisons, is refused as
  // well.
  if (!(value >= 0 && value <= 7)) {
    // Converting a double outside the range of int is undefined, so huge values and NaN are
    // printed as -1.
    spc_warn(spe, "Invalid text rendering mode %d.\n",
             (value > -1e9 && value < 1e9) ? (int)value : -1);
    return -1;
  }
  char buf[16];
  int len = snprintf(buf, sizeof buf, " %d Tr", (int)value);
  pdf_doc_add_page_content(buf, (unsigned int)len);
  skip_white(&args->curptr, args->endptr);
  // Whatever follows the mode goes into the page content unchanged: "2 0.5 w" comes out as " 2 Tr
  // 0.5 w".
  if (args->curptr < args->endptr) {
    pdf_doc_add_page_content(" ", 1);
    pdf_doc_add_page_content(args->curptr, (unsigned int)(args->endptr - args->curptr));
  }
  args->curptr = args->endptr;
  return 0;
}

static int spc_handler_xtx_initoverlay(spc_env *, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  if (args->curptr >= args->endptr)
    return -1;
  size_t len = (size_t)(args->endptr - args->curptr);
  // Longer names are cut to leave room for the terminating zero in the 256-byte buffer.
  if (len > 255)
    len = 255;
  memcpy(overlay_name, args->curptr, len);
  overlay_name[len] = '\0';
  args->curptr = args->endptr;
  return 0;
}

static int spc_handler_xtx_clipoverlay(spc_env *, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  if (args->curptr >= args->endptr)
    return -1;
  size_t len = (size_t)(args->endptr - args->curptr);
  size_t olen = strlen(overlay_name);
  // Restoring and saving again drops a clip set by the previous clipoverlay and leaves the nesting
  // depth as it was. A saved state must therefore already be open.
  pdf_dev_grestore();
  pdf_dev_gsave();
  bool matches = len >= olen && !memcmp(args->curptr, overlay_name, olen);
  bool all = len >= 3 && !memcmp(args->curptr, "all", 3);
  // The path is a single point, so clipping to it hides what follows until the state is restored.
  if (!matches && !all)
    pdf_doc_add_page_content(" 0 0 m W n", 10);
  args->curptr = args->endptr;
  return 0;
}

static const spc_handler xtx_handlers[] = {
    {"textcolor", spc_handler_xtx_unsupportedcolor},
    {"textcolorpush", spc_handler_xtx_unsupportedcolor},
    {"textcolorpop", spc_handler_xtx_unsupportedcolor},
    {"rulecolor", spc_handler_xtx_unsupportedcolor},
    {"rulecolorpush", spc_handler_xtx_unsupportedcolor},
    {"rulecolorpop", spc_handler_xtx_unsupportedcolor},
    {"papersize", spc_handler_xtx_papersize},
    {"backgroundcolor", spc_handler_xtx_backgroundcolor},
    {"gsave", spc_handler_xtx_gsave},
    {"grestore", spc_handler_xtx_grestore},
    {"scale", spc_handler_xtx_scale},
    {"bscale", spc_handler_xtx_bscale},
    {"escale", spc_handler_xtx_escale},
    {"rotate", spc_handler_xtx_rotate},
    {"fontmapline", spc_handler_xtx_fontmapline},
    {"fontmapfile", spc_handler_pdfm_mapfile},
    {"shadow", spc_handler_xtx_unsupported},
    {"colorshadow", spc_handler_xtx_unsupported},
    {"renderingmode", spc_handler_xtx_renderingmode},
    {"initoverlay", spc_handler_xtx_initoverlay},
    {"clipoverlay", spc_handler_xtx_clipoverlay},
};

bool spc_xtx_check_special(const char *buf, int32_t len) { return spc_has_prefix(buf, len, "x:"); }

int spc_xtx_setup_handler(spc_handler *sph, spc_env *spe, spc_arg *ap) {
  return spc_setup_prefixed(sph, spe, ap, "x:", xtx_handlers,
                            sizeof xtx_handlers / sizeof xtx_handlers[0]);
}
