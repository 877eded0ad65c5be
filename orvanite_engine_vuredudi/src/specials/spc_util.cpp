/* Argument readers shared by the special families. Each reads from the
 * special's cursor, advances it past what it used, and on failure leaves it
 * where reading stopped so that the dispatcher's report shows the rest. */
#include "specials/spc_util.h"

#include <ctype.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "document/pdfresource.h"
#include "pdf/pdfobj.h"
#include "pdf/pdfparse.h"

// Newlines and other characters stop the scan, and an empty range leaves the cursor where it was.
// The cursor is written back once, after the scan, and does not pass endptr.
void skip_blank(const char **pp, const char *endptr) {
  const char *p = *pp;
  while (p < endptr && (*p == ' ' || *p == '\t'))
    p++;
  *pp = p;
}

// Reads up to num_values numbers and returns how many it got, so a shortfall shows up as a low
// count and not as an error code. Callers compare the count with what they need, and entries past
// it are left unset. With num_values 3, the text "0.5 1 x" returns 2 and leaves the cursor on the
// x, because blanks after a number are skipped too.
int spc_util_read_numbers(double *values, int num_values, spc_arg *args) {
  int count = 0;
  skip_blank(&args->curptr, args->endptr);
  for (; count < num_values && args->curptr < args->endptr; count++) {
    char *q = parse_float_decimal(&args->curptr, args->endptr);
    if (!q)
      break;
    values[count] = atof(q);
    free(q);
    skip_blank(&args->curptr, args->endptr);
  }
  return count;
}

/* ---------------------------------------------------------------- lengths */

static double unit_factor(const char *unit) {
  static const struct {
    const char *name;
    double factor;
  } units[] = {{"pt", 72.0 / 72.27},
               {"in", 72.0},
               {"cm", 72.0 / 2.54},
               {"mm", 72.0 / 25.4},
               {"bp", 1.0},
               {"pc", 12.0 * 72.0 / 72.27},
               {"dd", 1238.0 / 1157.0 * 72.0 / 72.27},
               {"cc", 12.0 * 1238.0 / 1157.0 * 72.0 / 72.27},
               {"sp", 72.0 / (72.27 * 65536)}};
  for (const auto &u : units)
    if (!strcmp(unit, u.name))
      return u.factor;
  return -1.0;
}

// Reads a number with an optional unit and stores the length in PDF points. A "true" unit is
// divided by the magnification, which cancels a later enlargement of the page: with mag 2,
// "10truecm" gives 10 * 28.3465 / 2 = 141.73. If no number is found, *vp stays untouched. If the
// unit is missing or unknown, the result is -1 but *vp has still been written, so callers must
// test the return value.
int spc_util_read_length(spc_env *spe, double *vp, spc_arg *ap) {
  char *q = parse_float_decimal(&ap->curptr, ap->endptr);
  if (!q)
    return -1;
  double v = atof(q);
  free(q);
  skip_white(&ap->curptr, ap->endptr);
  q = parse_c_ident(&ap->curptr, ap->endptr);
  // A number with no identifier after it is stored unscaled, as PDF points. An identifier that
  // does follow is taken as the unit, whatever it is.
  if (!q) {
    *vp = v;
    return 0;
  }
  double fu = 1.0;
  int error = 0;
  const char *unit = q;
  char *qq = nullptr;
  // Both spellings are accepted. In "truecm" the unit is the rest of the same word, while in "true
  // cm" it is the next identifier, which is held in qq.
  if (!strncmp(q, "true", 4)) {
    if (spe->mag != 0.0)
      fu /= spe->mag;
    unit = q + 4;
    if (*unit == '\0') {
      skip_white(&ap->curptr, ap->endptr);
      qq = parse_c_ident(&ap->curptr, ap->endptr);
      unit = qq;
    }
  }
  if (!unit || !*unit) {
    spc_warn(spe, "Missing unit of measure after \"true\"");
    error = -1;
  } else {
    double f = unit_factor(unit);
    if (f < 0) {
      spc_warn(spe, "Unknown unit of measure: %s", unit);
      error = -1;
    } else {
      fu *= f;
    }
  }
  // The unit pointer refers into q or qq, so both strings have to live until the lookup and the
  // warnings are done. Freeing qq is harmless when it is still null.
  free(qq);
  free(q);
  *vp = v * fu;
  return error;
}

/* --------------------------------------------------------------- colours */

// clang-format off
static const struct {
  const char *key;
  int kind; /* 4 CMYK, 1 gray */
  double v[4];
} colordefs[] = {
    {"GreenYellow", 4, {0.15, 0, 0.69, 0}},   {"Yellow", 4, {0, 0, 1, 0}},
    {"Goldenrod", 4, {0, 0.10, 0.84, 0}},     {"Dandelion", 4, {0, 0.29, 0.84, 0}},
    {"Apricot", 4, {0, 0.32, 0.52, 0}},       {"Peach", 4, {0, 0.50, 0.70, 0}},
    {"Melon", 4, {0, 0.46, 0.50, 0}},         {"YellowOrange", 4, {0, 0.42, 1, 0}},
    {"Orange", 4, {0, 0.61, 0.87, 0}},        {"BurntOrange", 4, {0, 0.51, 1, 0}},
    {"Bittersweet", 4, {0, 0.75, 1, 0.24}},   {"RedOrange", 4, {0, 0.77, 0.87, 0}},
    {"Mahogany", 4, {0, 0.85, 0.87, 0.35}},   {"Maroon", 4, {0, 0.87, 0.68, 0.32}},
    {"BrickRed", 4, {0, 0.89, 0.94, 0.28}},   {"Red", 4, {0, 1, 1, 0}},
    {"OrangeRed", 4, {0, 1, 0.50, 0}},        {"RubineRed", 4, {0, 1, 0.13, 0}},
    {"WildStrawberry", 4, {0, 0.96, 0.39, 0}}, {"Salmon", 4, {0, 0.53, 0.38, 0}},
    {"CarnationPink", 4, {0, 0.63, 0, 0}},    {"Magenta", 4, {0, 1, 0, 0}},
    {"VioletRed", 4, {0, 0.81, 0, 0}},        {"Rhodamine", 4, {0, 0.82, 0, 0}},
    {"Mulberry", 4, {0.34, 0.90, 0, 0.02}},   {"RedViolet", 4, {0.07, 0.90, 0, 0.34}},
    {"Fuchsia", 4, {0.47, 0.91, 0, 0.08}},    {"Lavender", 4, {0, 0.48, 0, 0}},
    {"Thistle", 4, {0.12, 0.59, 0, 0}},       {"Orchid", 4, {0.32, 0.64, 0, 0}},
    {"DarkOrchid", 4, {0.40, 0.80, 0.20, 0}}, {"Purple", 4, {0.45, 0.86, 0, 0}},
    {"Plum", 4, {0.50, 1, 0, 0}},             {"Violet", 4, {0.79, 0.88, 0, 0}},
    {"RoyalPurple", 4, {0.75, 0.90, 0, 0}},   {"BlueViolet", 4, {0.86, 0.91, 0, 0.04}},
    {"Periwinkle", 4, {0.57, 0.55, 0, 0}},    {"CadetBlue", 4, {0.62, 0.57, 0.23, 0}},
    {"CornflowerBlue", 4, {0.65, 0.13, 0, 0}}, {"MidnightBlue", 4, {0.98, 0.13, 0, 0.43}},
    {"NavyBlue", 4, {0.94, 0.54, 0, 0}},      {"RoyalBlue", 4, {1, 0.50, 0, 0}},
    {"Blue", 4, {1, 1, 0, 0}},                {"Cerulean", 4, {0.94, 0.11, 0, 0}},
    {"Cyan", 4, {1, 0, 0, 0}},                {"ProcessBlue", 4, {0.96, 0, 0, 0}},
    {"SkyBlue", 4, {0.62, 0, 0.12, 0}},       {"Turquoise", 4, {0.85, 0, 0.20, 0}},
    {"TealBlue", 4, {0.86, 0, 0.34, 0.02}},   {"Aquamarine", 4, {0.82, 0, 0.30, 0}},
    {"BlueGreen", 4, {0.85, 0, 0.33, 0}},     {"Emerald", 4, {1, 0, 0.50, 0}},
    {"JungleGreen", 4, {0.99, 0, 0.52, 0}},   {"SeaGreen", 4, {0.69, 0, 0.50, 0}},
    {"Green", 4, {1, 0, 1, 0}},               {"ForestGreen", 4, {0.91, 0, 0.88, 0.12}},
    {"PineGreen", 4, {0.92, 0, 0.59, 0.25}},  {"LimeGreen", 4, {0.50, 0, 1, 0}},
    {"YellowGreen", 4, {0.44, 0, 0.74, 0}},   {"SpringGreen", 4, {0.26, 0, 0.76, 0}},
    {"OliveGreen", 4, {0.64, 0, 0.95, 0.40}}, {"RawSienna", 4, {0, 0.72, 1, 0.45}},
    {"Sepia", 4, {0, 0.83, 1, 0.70}},         {"Brown", 4, {0, 0.81, 1, 0.60}},
    {"Tan", 4, {0.14, 0.42, 0.56, 0}},        {"Gray", 1, {0.5}},
    {"Black", 1, {0}},                        {"White", 1, {1}},
};
// clang-format on

int pdf_color_namedcolor(pdf_color *color, const char *name) {
  if (!name)
    return -1;
  for (const auto &d : colordefs) {
    if (strcmp(d.key, name))
      continue;
    if (d.kind == 4)
      pdf_color_cmykcolor(color, d.v[0], d.v[1], d.v[2], d.v[3]);
    else
      pdf_color_graycolor(color, d.v[0]);
    return 0;
  }
  return -1;
}

// Converts hue, saturation and value, each given as a fraction and not in degrees or percent. The
// hue is multiplied by 6: the whole part picks a sector of the colour circle and the fraction f
// blends between its two ends. For h 0.25, s 1, v 1, h6 is 1.5, so i is 1 and f is 0.5, which
// gives v1 0 and v2 0.5, and the result is rgb 0.5 1 0.
void rgb_color_from_hsv(pdf_color *color, double h, double s, double v) {
  double r = v, g = v, b = v;
  // With zero saturation the hue has no meaning, so the three components keep the value v, a gray.
  if (s != 0.0) {
    double h6 = h * 6;
    int i = (int)h6;
    double f = h6 - i;
    double v1 = v * (1 - s);
    double v2 = v * (1 - s * f);
    double v3 = v * (1 - s * (1 - f));
    switch (i) {
    case 0:
      r = v;
      g = v3;
      b = v1;
      break;
    case 1:
      r = v2;
      g = v;
      b = v1;
      break;
    case 2:
      r = v1;
      g = v;
      b = v3;
      break;
    case 3:
      r = v1;
      g = v2;
      b = v;
      break;
    case 4:
      r = v3;
      g = v1;
      b = v;
      break;
    case 5:
    case 6:
      r = v;
      g = v1;
      b = v2;
      break;
    // A hue whose sector number lies outside the listed cases also leaves r, g and b equal to v.
    default: break;
    }
  }
  pdf_color_rgbcolor(color, r, g, b);
}

/* dvips-style colours: "rgb 1 0 0", "cmyk ...", "gray 0.5", "spot Name 0.5",
 * "hsb ...", or a name of the colour table. */
static int spc_read_color_color(spc_env *spe, pdf_color *colorspec, spc_arg *ap) {
  double cv[PDF_COLOR_COMPONENT_MAX];
  int error = 0;
  char *q = parse_c_ident(&ap->curptr, ap->endptr);
  if (!q) {
    spc_warn(spe, "No valid color specified?");
    return -1;
  }
  skip_blank(&ap->curptr, ap->endptr);
  if (!strcmp(q, "rgb")) {
    if (spc_util_read_numbers(cv, 3, ap) != 3) {
      spc_warn(spe, "Invalid value for RGB color specification.");
      error = -1;
    } else {
      pdf_color_rgbcolor(colorspec, cv[0], cv[1], cv[2]);
    }
  } else if (!strcmp(q, "cmyk")) {
    if (spc_util_read_numbers(cv, 4, ap) != 4) {
      spc_warn(spe, "Invalid value for CMYK color specification.");
      error = -1;
    } else {
      pdf_color_cmykcolor(colorspec, cv[0], cv[1], cv[2], cv[3]);
    }
  } else if (!strcmp(q, "gray")) {
    if (spc_util_read_numbers(cv, 1, ap) != 1) {
      spc_warn(spe, "Invalid value for gray color specification.");
      error = -1;
    } else {
      pdf_color_graycolor(colorspec, cv[0]);
    }
  } else if (!strcmp(q, "spot")) {
    char *color_name = parse_c_ident(&ap->curptr, ap->endptr);
    if (!color_name) {
      spc_warn(spe, "No valid spot color name specified?");
      error = -1;
    } else {
      skip_blank(&ap->curptr, ap->endptr);
      if (spc_util_read_numbers(cv, 1, ap) != 1) {
        spc_warn(spe, "Invalid value for spot color specification.");
        error = -1;
        free(color_name);
      } else if (pdf_color_spotcolor(colorspec, color_name, cv[0]) < 0) {
        free(color_name);
      }
      /* On success the colour keeps the name; the colour stack that takes
       * the colour copies it into storage of its own. */
    }
  } else if (!strcmp(q, "hsb")) {
    if (spc_util_read_numbers(cv, 3, ap) != 3) {
      spc_warn(spe, "Invalid value for HSB color specification.");
      error = -1;
    } else {
      // The result is stored as RGB, so the warning takes the converted numbers from colorspec and
      // must come after the conversion. It is informative: the return value stays 0.
      rgb_color_from_hsv(colorspec, cv[0], cv[1], cv[2]);
      spc_warn(spe, "HSB color converted to RGB: hsb: <%g, %g, %g> ==> rgb: <%g, %g, %g>", cv[0],
               cv[1], cv[2], colorspec->values[0], colorspec->values[1], colorspec->values[2]);
    }
  } else {
    if (pdf_color_namedcolor(colorspec, q) < 0) {
      spc_warn(spe, "Unrecognized color name: %s", q);
      error = -1;
    }
  }
  free(q);
  return error;
}

/* Reads "[ n1 n2 ... ]" or "n1 n2 ..." after a colour-space name. */
static int read_components(spc_arg *ap, double *cv, int max, bool *bracket_ok) {
  bool bracket = false;
  skip_blank(&ap->curptr, ap->endptr);
  if (ap->curptr < ap->endptr && *ap->curptr == '[') {
    bracket = true;
    ap->curptr++;
    skip_blank(&ap->curptr, ap->endptr);
  }
  int n = spc_util_read_numbers(cv, max, ap);
  *bracket_ok = true;
  if (bracket) {
    skip_blank(&ap->curptr, ap->endptr);
    if (ap->curptr < ap->endptr && *ap->curptr == ']')
      ap->curptr++;
    else
      *bracket_ok = false;
  }
  return n;
}

// Resolves an "@name" reference to a Pattern resource and stores its id in the colour. It touches
// no other field, so set_space_color, which resets pattern_id to -1, has to run first.
static int read_pattern_ref(spc_arg *ap, pdf_color *colorspec) {
  skip_blank(&ap->curptr, ap->endptr);
  if (ap->curptr >= ap->endptr || *ap->curptr != '@') {
    vdd_warning("An object reference expected but not found for Pattern!");
    return -1;
  }
  char *name = parse_opt_ident(&ap->curptr, ap->endptr);
  if (!name) {
    vdd_warning("An object reference expected but not found for Pattern!");
    return -1;
  }
  int id = pdf_findresource("Pattern", name);
  // A pattern that is not yet registered is looked up among the objects named by specials and
  // defined as a resource on first use. Later references then find it by name. The definition is
  // given its own link to the object.
  if (id < 0) {
    pdf_obj *obj = spc_lookup_object(name);
    if (!obj) {
      vdd_warning("An object reference expected but not found for Pattern!");
      free(name);
      return -1;
    }
    id = pdf_defineresource("Pattern", name, pdf_link_obj(obj), 0);
  }
  free(name);
  colorspec->pattern_id = id;
  return 0;
}

// Sets the fields for a colour space chosen by name, including those that do not apply, so that
// nothing from an earlier colour survives. With n 0 the array cv is not read, and a Pattern colour
// relies on this because its cv has not been filled.
static void set_space_color(pdf_color *colorspec, int type, int res_id, const double *cv, int n) {
  colorspec->type = type;
  colorspec->res_id = res_id;
  colorspec->num_components = n;
  colorspec->spot_color_name = nullptr;
  colorspec->pattern_id = -1;
  for (int i = 0; i < n && i < PDF_COLOR_COMPONENT_MAX; i++)
    colorspec->values[i] = cv[i];
}

// Handles "/DeviceRGB 1 0 0" and the bracketed form "/DeviceRGB [1 0 0]". Device spaces need no
// resource, so res_id is stored as -1. The colour is left alone until name, component count and
// brackets have all been accepted.
static int read_named_space_color(pdf_color *colorspec, spc_arg *ap) {
  pdf_obj *name = parse_pdf_name(&ap->curptr, ap->endptr);
  if (!name) {
    vdd_warning("Failed to read a name object while parsing colorspecification...");
    return -1;
  }
  const char *s = pdf_name_value(name);
  int type, n;
  if (!strcmp(s, "DeviceGray")) {
    type = PDF_COLORSPACE_TYPE_DEVICEGRAY;
    n = 1;
  } else if (!strcmp(s, "DeviceRGB")) {
    type = PDF_COLORSPACE_TYPE_DEVICERGB;
    n = 3;
  } else if (!strcmp(s, "DeviceCMYK")) {
    type = PDF_COLORSPACE_TYPE_DEVICECMYK;
    n = 4;
  } else if (!strcmp(s, "Pattern")) {
    type = PDF_COLORSPACE_TYPE_PATTERN;
    n = 0;
  } else {
    // The string s belongs to the name object, so the warning has to be printed before the object
    // is released.
    vdd_warning("Unknown ColorSpace name specified: %s", s);
    pdf_release_obj(name);
    return -1;
  }
  pdf_release_obj(name);
  double cv[PDF_COLOR_COMPONENT_MAX];
  bool ok;
  // Pattern takes no components here. Reading is skipped and ok is set by hand, which leaves the
  // cursor in front of the "@name" that read_pattern_ref expects.
  int got = n > 0 ? read_components(ap, cv, n, &ok) : (ok = true, 0);
  if (got != n) {
    vdd_warning("Wrong number of color components for this ColorSpace...");
    return -1;
  }
  if (!ok) {
    vdd_warning("Unbalanced '[' and ']' or wrong number of color components in color "
                "specification?");
    return -1;
  }
  set_space_color(colorspec, type, -1, cv, n);
  if (type == PDF_COLORSPACE_TYPE_PATTERN)
    return read_pattern_ref(ap, colorspec);
  return 0;
}

// Handles "@name components", where the name refers to a colour space array defined by an earlier
// special. The first element of the array is the family, which decides the colour type and how
// many components to demand. The object is needed even if the resource is already registered,
// because the family is read from it.
static int read_user_space_color(pdf_color *colorspec, spc_arg *ap) {
  char *name = parse_opt_ident(&ap->curptr, ap->endptr);
  if (!name) {
    vdd_warning("Couldn't find ColorSpace resource for \"@%s\"... (or not an array object?)", "");
    return -1;
  }
  int res_id = pdf_findresource("ColorSpace", name);
  pdf_obj *obj = spc_lookup_object(name);
  if (!obj || pdf_obj_typeof(obj) != PDF_ARRAY) {
    vdd_warning("Couldn't find ColorSpace resource for \"@%s\"... (or not an array object?)", name);
    free(name);
    return -1;
  }
  pdf_obj *family = pdf_get_array(obj, 0);
  if (!family || pdf_obj_typeof(family) != PDF_NAME) {
    vdd_warning("Invalid ColorSpace resource for \"@%s\" found...", name);
    free(name);
    return -1;
  }
  const char *s = pdf_name_value(family);
  // For a family with a negative n the count is taken from the text, up to
  // PDF_COLOR_COMPONENT_MAX, and is not checked against the colour space object.
  int type, n; /* n < 0: any number of components */
  if (!strcmp(s, "Separation")) {
    type = PDF_COLORSPACE_TYPE_SEPARATION;
    n = -1;
  } else if (!strcmp(s, "CalGray")) {
    type = PDF_COLORSPACE_TYPE_CALGRAY;
    n = 1;
  } else if (!strcmp(s, "CalRGB")) {
    type = PDF_COLORSPACE_TYPE_CALRGB;
    n = 3;
  } else if (!strcmp(s, "LAB")) {
    type = PDF_COLORSPACE_TYPE_LAB;
    n = 3;
  } else if (!strcmp(s, "ICCBased")) {
    type = PDF_COLORSPACE_TYPE_ICCBASED;
    n = -1;
  } else if (!strcmp(s, "DeviceN")) {
    type = PDF_COLORSPACE_TYPE_DEVICEN;
    n = -1;
  } else if (!strcmp(s, "Indexed")) {
    type = PDF_COLORSPACE_TYPE_INDEXED;
    n = 1;
  } else if (!strcmp(s, "Pattern")) {
    type = PDF_COLORSPACE_TYPE_PATTERN;
    n = -1;
  } else {
    vdd_warning("Specified object \"%s\" not a ColorSpace???", name);
    free(name);
    return -1;
  }
  // The resource is registered after the family has been recognized, so an array that is not a
  // colour space is not defined as one. An id found earlier is reused.
  if (res_id < 0)
    res_id = pdf_defineresource("ColorSpace", name, pdf_link_obj(obj), 0);
  free(name);
  double cv[PDF_COLOR_COMPONENT_MAX];
  bool ok;
  int got = read_components(ap, cv, n < 0 ? PDF_COLOR_COMPONENT_MAX : n, &ok);
  if (n >= 0 && got != n) {
    vdd_warning("Wrong number of color components...");
    return -1;
  }
  if (!ok) {
    vdd_warning("Unbalanced '[' and ']' or wrong number of color components in color "
                "specification?");
    return -1;
  }
  set_space_color(colorspec, type, res_id, cv, got);
  // A Pattern space may carry components for its underlying space before the reference, as in
  // "@space [1 0 0] @pattern". The components are stored first, then the pattern id.
  if (type == PDF_COLORSPACE_TYPE_PATTERN)
    return read_pattern_ref(ap, colorspec);
  return 0;
}

// Reads a colour in the PDF-style syntax. A slash starts a device space or Pattern, an at sign a
// user-defined space, and otherwise bare or bracketed numbers or a colour name follow. Empty input
// returns -1 without a warning. The cursor still stands on the slash or at sign when the two
// helpers take over.
int spc_read_color_pdf(spc_env *spe, pdf_color *colorspec, spc_arg *ap) {
  double cv[PDF_COLOR_COMPONENT_MAX];
  int error = 0;
  skip_blank(&ap->curptr, ap->endptr);
  if (ap->curptr >= ap->endptr)
    return -1;
  if (*ap->curptr == '/')
    return read_named_space_color(colorspec, ap);
  if (*ap->curptr == '@')
    return read_user_space_color(colorspec, ap);

  bool isarry = false;
  if (*ap->curptr == '[') {
    ap->curptr++;
    skip_blank(&ap->curptr, ap->endptr);
    isarry = true;
  }
  // The count alone picks the model: "0.5" is gray, "1 0 0" is RGB and "0 1 1 0" is CMYK. Any
  // other count goes on to look for a colour name, so "Red" arrives here with nc 0.
  int nc = spc_util_read_numbers(cv, 4, ap);
  switch (nc) {
  case 1: pdf_color_graycolor(colorspec, cv[0]); break;
  case 3: pdf_color_rgbcolor(colorspec, cv[0], cv[1], cv[2]); break;
  case 4: pdf_color_cmykcolor(colorspec, cv[0], cv[1], cv[2], cv[3]); break;
  default: {
    char *q = parse_c_ident(&ap->curptr, ap->endptr);
    if (!q) {
      spc_warn(spe, "No valid color specified?");
      return -1;
    }
    if (pdf_color_namedcolor(colorspec, q) < 0) {
      spc_warn(spe, "Unrecognized color name: %s, keep the current color", q);
      error = -1;
    }
    free(q);
    break;
  }
  }
  // The closing bracket is checked after the colour has been set, so an unbalanced bracket returns
  // -1 with colorspec already changed. Brackets around a name, as in "[Red]", are accepted too.
  if (isarry) {
    skip_blank(&ap->curptr, ap->endptr);
    if (ap->curptr >= ap->endptr || *ap->curptr != ']') {
      spc_warn(spe, "Unbalanced '[' and ']' in color specification.");
      error = -1;
    } else {
      ap->curptr++;
    }
  }
  return error;
}

// A nonzero syntax selects the dvips keyword form, zero the PDF-style form. The colour is set to
// black before parsing, so a specification whose numbers or name are rejected leaves black and not
// an uninitialized colour. Empty input returns -1 before that and leaves the colour as it was.
int spc_util_read_colorspec(spc_env *spe, pdf_color *colorspec, spc_arg *args, int syntax) {
  skip_blank(&args->curptr, args->endptr);
  if (args->curptr >= args->endptr)
    return -1;
  pdf_color_graycolor(colorspec, 0.0);
  if (syntax)
    return spc_read_color_color(spe, colorspec, args);
  return spc_read_color_pdf(spe, colorspec, args);
}

// Reads the PDF-style syntax with a fallback. When parsing fails and a default is given, the
// default replaces whatever was partly stored and the call counts as a success. Empty input
// returns -1 even with a default, because that test comes first.
int spc_util_read_pdfcolor(spc_env *spe, pdf_color *colorspec, spc_arg *args,
                           const pdf_color *defaultcolor) {
  skip_blank(&args->curptr, args->endptr);
  if (args->curptr >= args->endptr)
    return -1;
  int error = spc_read_color_pdf(spe, colorspec, args);
  if (error < 0 && defaultcolor) {
    pdf_color_copycolor(colorspec, defaultcolor);
    error = 0;
  }
  return error;
}

/* ------------------------------------------------ dimension/transformation */

static void make_transmatrix(pdf_tmatrix *M, double xoffset, double yoffset, double xscale,
                             double yscale, double rotate) {
  double c = cos(rotate), s = sin(rotate);
  M->a = xscale * c;
  M->b = xscale * s;
  M->c = -yscale * s;
  M->d = yscale * c;
  M->e = xoffset;
  M->f = yoffset;
}

// The order must match the keys array in key_code, whose index is returned as the code. K_UNKNOWN
// has to stay last, because it also serves as the number of keys.
enum {
  K_WIDTH,
  K_HEIGHT,
  K_DEPTH,
  K_SCALE,
  K_XSCALE,
  K_YSCALE,
  K_ROTATE,
  K_BBOX,
  K_MATRIX,
  K_CLIP,
  K_HIDE,
  K_UNKNOWN
};

static int key_code(const char *kp) {
  static const char *const keys[] = {"width",  "height", "depth",  "scale", "xscale", "yscale",
                                     "rotate", "bbox",   "matrix", "clip",  "hide"};
  for (int i = 0; i < K_UNKNOWN; i++)
    if (!strcmp(kp, keys[i]))
      return i;
  return K_UNKNOWN;
}

// Reads "key value" pairs until the text ends, no identifier follows or a value is bad, then
// builds the matrix. Sizes are stored at once, while scales and rotation are collected first
// because the order of the keys must not matter. Flags for sizes and bounding box are added but
// not cleared, so the caller has to pass an initialized transform_info.
static int spc_read_dimtrns_pdfm(spc_env *spe, transform_info *p, spc_arg *ap, int *page_no,
                                 int *bbox_type) {
  int has_scale = 0, has_xscale = 0, has_yscale = 0, has_rotate = 0, has_matrix = 0;
  double xscale = 1.0, yscale = 1.0, rotate = 0.0;
  int error = 0;
  // Clipping starts switched on so that a bounding box clips by default. "clip 0" turns it off,
  // and the end of the function drops it when no box was given.
  p->flags |= INFO_DO_CLIP;
  p->flags &= ~INFO_DO_HIDE;

  skip_blank(&ap->curptr, ap->endptr);
  while (!error && ap->curptr < ap->endptr) {
    char *kp = parse_c_ident(&ap->curptr, ap->endptr);
    if (!kp)
      break;
    skip_blank(&ap->curptr, ap->endptr);
    double values[6];
    int k = key_code(kp);
    bool bad = false;
    // The keys page and pagebox are accepted if the caller passed a place for the result. Through
    // spc_util_read_dimtrns both pointers are null, so these words fall through to the switch and
    // are rejected as unknown keys.
    if (k == K_UNKNOWN && (page_no || bbox_type) && !strcmp(kp, "page") && page_no) {
      if (spc_util_read_numbers(values, 1, ap) == 1)
        *page_no = (int)values[0];
      else
        bad = true;
    } else if (k == K_UNKNOWN && bbox_type && !strcmp(kp, "pagebox")) {
      // The stored number is the position in the list plus one, so "mediabox" gives 2, and 0 means
      // that no name followed. The comparison ignores case. A name not in the list leaves
      // *bbox_type unchanged.
      char *q = parse_c_ident(&ap->curptr, ap->endptr);
      if (!q) {
        *bbox_type = 0;
      } else {
        static const char *const boxes[] = {"cropbox", "mediabox", "artbox", "trimbox", "bleedbox"};
        for (int i = 0; i < 5; i++)
          if (!strcasecmp(q, boxes[i]))
            *bbox_type = i + 1;
        free(q);
      }
    } else {
      switch (k) {
      case K_WIDTH:
        if (spc_util_read_length(spe, &p->width, ap) < 0)
          bad = true;
        else
          p->flags |= INFO_HAS_WIDTH;
        break;
      case K_HEIGHT:
        if (spc_util_read_length(spe, &p->height, ap) < 0)
          bad = true;
        else
          p->flags |= INFO_HAS_HEIGHT;
        break;
      case K_DEPTH:
        if (spc_util_read_length(spe, &p->depth, ap) < 0)
          bad = true;
        else
          p->flags |= INFO_HAS_HEIGHT;
        // Depth shares the flag of height, so a depth alone already counts as a vertical size and
        // conflicts with yscale below.
        break;
      case K_SCALE:
        if (spc_util_read_numbers(values, 1, ap) != 1) {
          bad = true;
        } else {
          xscale = yscale = values[0];
          has_scale = 1;
        }
        break;
      case K_XSCALE:
        if (spc_util_read_numbers(values, 1, ap) != 1) {
          bad = true;
        } else {
          xscale = values[0];
          has_xscale = 1;
        }
        break;
      case K_YSCALE:
        if (spc_util_read_numbers(values, 1, ap) != 1) {
          bad = true;
        } else {
          yscale = values[0];
          has_yscale = 1;
        }
        break;
      case K_ROTATE:
        if (spc_util_read_numbers(values, 1, ap) != 1) {
          bad = true;
        } else {
          // The angle is given in degrees and kept in radians for make_transmatrix, so 90 becomes
          // about 1.5708.
          rotate = 3.141592653589793 * values[0] / 180.0;
          has_rotate = 1;
        }
        break;
      case K_BBOX:
        if (spc_util_read_numbers(values, 4, ap) != 4) {
          bad = true;
        } else {
          p->bbox.llx = values[0];
          p->bbox.lly = values[1];
          p->bbox.urx = values[2];
          p->bbox.ury = values[3];
          p->flags |= INFO_HAS_USER_BBOX;
        }
        break;
      case K_MATRIX:
        if (spc_util_read_numbers(values, 6, ap) != 6) {
          bad = true;
        } else {
          p->matrix = {values[0], values[1], values[2], values[3], values[4], values[5]};
          has_matrix = 1;
        }
        break;
      case K_CLIP:
        if (spc_util_read_numbers(values, 1, ap) != 1) {
          bad = true;
        } else if (values[0]) {
          p->flags |= INFO_DO_CLIP;
        } else {
          p->flags &= ~INFO_DO_CLIP;
        }
        break;
      case K_HIDE: p->flags |= INFO_DO_HIDE; break;
      default: bad = true; break;
      }
    }
    if (bad) {
      spc_warn(spe, "Unrecognized key or invalid value for dimension/transformation: %s", kp);
      error = -1;
    }
    free(kp);
    if (!error)
      skip_blank(&ap->curptr, ap->endptr);
  }

  // Conflicts are judged after the loop, when it is known which keys were present. A scale that
  // loses to an explicit size goes back to 1.0 before the matrix is built. An overall scale next
  // to an axis scale is an error, because they write the same variables and the result would
  // depend on their order.
  if (has_xscale && (p->flags & INFO_HAS_WIDTH)) {
    spc_warn(spe, "Can't supply both width and xscale. Ignore xscale.");
    xscale = 1.0;
  } else if (has_yscale && (p->flags & INFO_HAS_HEIGHT)) {
    spc_warn(spe, "Can't supply both height/depth and yscale. Ignore yscale.");
    yscale = 1.0;
  } else if (has_scale && (has_xscale || has_yscale)) {
    spc_warn(spe, "Can't supply overall scale along with axis scales.");
    error = -1;
  } else if (has_matrix && (has_scale || has_xscale || has_yscale || has_rotate)) {
    spc_warn(spe, "Can't supply transform matrix along with scales or rotate. Ignore scales "
                  "and rotate.");
  }
  // An explicit matrix is already in p->matrix. Skipping this call is what makes the scales and
  // the rotation ignored, as the warning above says.
  if (!has_matrix)
    make_transmatrix(&p->matrix, 0.0, 0.0, xscale, yscale, rotate);
  // Without a user bounding box there is nothing to clip to, so the flag is removed even after an
  // explicit "clip 1".
  if (!(p->flags & INFO_HAS_USER_BBOX))
    p->flags &= ~INFO_DO_CLIP;
  return error;
}

/* dvips-style keys of PostScript file inclusions ("hsize=72 angle=90"). */
static int spc_read_dimtrns_dvips(spc_env *spe, transform_info *t, spc_arg *ap) {
  static const char *const keys[] = {"hoffset", "voffset", "hsize", "vsize", "hscale",
                                     "vscale",  "angle",   "clip",  "llx",   "lly",
                                     "urx",     "ury",     "rwi",   "rhi"};
  double xoffset = 0.0, yoffset = 0.0, xscale = 1.0, yscale = 1.0, rotate = 0.0;
  int error = 0;
  skip_blank(&ap->curptr, ap->endptr);
  while (!error && ap->curptr < ap->endptr) {
    char *kp = parse_c_ident(&ap->curptr, ap->endptr);
    if (!kp)
      break;
    int k = 0;
    // The index k is the key's position in the table and is used directly by the switch below. A
    // key inserted in the middle would shift the case numbers, and the literal 14 must follow the
    // table's length.
    for (; k < 14 && strcmp(kp, keys[k]); k++)
      ;
    if (k == 14) {
      spc_warn(spe, "Unrecognized dimension/transformation key: %s", kp);
      error = -1;
      free(kp);
      break;
    }
    skip_blank(&ap->curptr, ap->endptr);
    // The clip key is a bare word without a value, so it leaves before the code that demands a
    // number.
    if (k == 7) { /* clip */
      t->flags |= INFO_DO_CLIP;
      free(kp);
      skip_blank(&ap->curptr, ap->endptr);
      continue;
    }
    if (ap->curptr < ap->endptr && *ap->curptr == '=') {
      ap->curptr++;
      skip_blank(&ap->curptr, ap->endptr);
    }
    char *vp = nullptr;
    if (ap->curptr < ap->endptr && (*ap->curptr == '\'' || *ap->curptr == '"')) {
      char qchr = *ap->curptr++;
      skip_blank(&ap->curptr, ap->endptr);
      vp = parse_float_decimal(&ap->curptr, ap->endptr);
      skip_blank(&ap->curptr, ap->endptr);
      // The closing quote must be the same character as the opening one. The test is limited to a
      // number that was found, so that an empty pair of quotes ends up in the missing value
      // message below instead.
      if (vp && (ap->curptr >= ap->endptr || *ap->curptr != qchr)) {
        spc_warn(spe, "Syntax error in dimension/transformation specification.");
        error = -1;
        free(vp);
        vp = nullptr;
        free(kp);
        break;
      }
      if (vp)
        ap->curptr++;
    } else {
      vp = parse_float_decimal(&ap->curptr, ap->endptr);
    }
    if (!vp) {
      spc_warn(spe, "Missing value for dimension/transformation: %s", kp);
      error = -1;
      free(kp);
      break;
    }
    double v = atof(vp);
    free(vp);
    switch (k) {
    case 0: xoffset = v; break;
    case 1: yoffset = v; break;
    case 2:
      t->width = v;
      t->flags |= INFO_HAS_WIDTH;
      break;
    case 3:
      t->height = v;
      t->flags |= INFO_HAS_HEIGHT;
      break;
    // The scales are percentages, so "hscale=50" becomes 0.5.
    case 4: xscale = v / 100.0; break;
    case 5: yscale = v / 100.0; break;
    case 6: rotate = 3.141592653589793 * v / 180.0; break;
    // Any one of the four box keys sets the flag. Sides that are not named keep what t held on
    // entry.
    case 8:
      t->bbox.llx = v;
      t->flags |= INFO_HAS_USER_BBOX;
      break;
    case 9:
      t->bbox.lly = v;
      t->flags |= INFO_HAS_USER_BBOX;
      break;
    case 10:
      t->bbox.urx = v;
      t->flags |= INFO_HAS_USER_BBOX;
      break;
    case 11:
      t->bbox.ury = v;
      t->flags |= INFO_HAS_USER_BBOX;
      break;
    // The value is in tenths of a unit, so "rwi=720" gives a width of 72. It writes the same field
    // as hsize, and the later key wins.
    case 12:
      t->width = v / 10.0;
      t->flags |= INFO_HAS_WIDTH;
      break;
    case 13:
      t->height = v / 10.0;
      t->flags |= INFO_HAS_HEIGHT;
      break;
    default: break;
    }
    free(kp);
    skip_blank(&ap->curptr, ap->endptr);
  }
  make_transmatrix(&t->matrix, xoffset, yoffset, xscale, yscale, rotate);
  return error;
}

// A nonzero syntax selects the dvips keys, zero the pdfm keys. Null pointers for the page number
// and page box make the pdfm reader refuse those two keys.
int spc_util_read_dimtrns(spc_env *spe, transform_info *ti, spc_arg *args, int syntax) {
  if (!ti || !args)
    return -1;
  if (syntax)
    return spc_read_dimtrns_dvips(spe, ti, args);
  return spc_read_dimtrns_pdfm(spe, ti, args, nullptr, nullptr);
}

int spc_util_read_blahblah(spc_env *spe, transform_info *p, int *page_no, int *bbox_type,
                           spc_arg *args) {
  return spc_read_dimtrns_pdfm(spe, p, args, page_no, bbox_type);
}

int spc_handler_null(spc_env *, spc_arg *args) {
  args->curptr = args->endptr;
  return 0;
}

// Works on a copy of the pointer, so the caller's position is not moved. The remaining length is
// compared before memcmp, which keeps the comparison inside the buffer.
bool spc_has_prefix(const char *buf, int32_t len, const char *prefix) {
  const char *p = buf, *endptr = buf + (uint32_t)len;
  size_t n = strlen(prefix);
  skip_white(&p, endptr);
  return endptr - p >= (ptrdiff_t)n && !memcmp(p, prefix, n);
}

// Does not run the command: it records the handler in sph and leaves the cursor at the first
// argument for it. A word missing from the table returns -1 without a warning and with the cursor
// behind the word. The pointer to prefix is stored as it is, so the string must outlive the
// handler record.
int spc_setup_prefixed(spc_handler *sph, spc_env *spe, spc_arg *ap, const char *prefix,
                       const spc_handler *table, size_t n) {
  size_t len = strlen(prefix);
  skip_white(&ap->curptr, ap->endptr);
  // At least one character must follow the prefix, so a special that consists of the prefix alone
  // is reported here.
  if (ap->curptr + len >= ap->endptr || memcmp(ap->curptr, prefix, len)) {
    spc_warn(spe, "Not %s special???", prefix);
    return -1;
  }
  ap->curptr += len;
  skip_white(&ap->curptr, ap->endptr);
  char *q = parse_c_ident(&ap->curptr, ap->endptr);
  if (!q)
    return -1;
  int error = -1;
  for (size_t i = 0; i < n; i++) {
    if (!strcmp(q, table[i].key)) {
      // The command points at the key in the table and not at q, which is freed before the
      // function returns. The table must therefore live as long as the argument record is used.
      ap->command = table[i].key;
      sph->key = prefix;
      sph->exec = table[i].exec;
      skip_white(&ap->curptr, ap->endptr);
      error = 0;
      break;
    }
  }
  free(q);
  return error;
}
