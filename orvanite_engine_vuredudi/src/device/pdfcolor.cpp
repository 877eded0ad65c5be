/* Colours: constructors with range checks, the PDF operators that set a
 * colour, the colour stack of the colour specials, and ICC profiles loaded
 * into ICCBased colour-space resources.
 *
 * Spot colour names: a colour record only points at its name. Every place
 * that keeps colours beyond one call (the levels of the colour stack, the
 * graphics states) keeps its own copy of the name and frees it when the
 * colour is replaced, so that popping a level never leaves another holder
 * with a dangling name. */

#include "device/pdfcolor.h"

#include <assert.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pdf/vddcrypt.h"
#include "device/pdfdev.h"
#include "document/pdfdoc.h"
#include "pdf/pdfobj.h"
#include "document/pdfresource.h"
#include "vdd_utils.h"

namespace {

// Level 0 is the base colour, so at most 127 pushes can be nested.
constexpr int PDF_COLOR_STACK_MAX = 128;
// The fixed part at the start of a profile; fields are read from it only after the length has been
// compared with this size.
constexpr int ICC_HEADER_SIZE = 128;

// Both ends of 0..1 are accepted. The constructors call this before they write anything, so a
// rejected colour leaves the caller's record as it was.
int color_value_check(const char *what, double v) {
  if (v < 0.0 || v > 1.0) {
    vdd_warning("Invalid color value specified: %s=%g", what, v);
    return -1;
  }
  return 0;
}

// NULL stays NULL, which lets colours without a spot name go through the same copying code. The
// result is released with free().
char *dup_name(const char *s) {
  if (!s)
    return NULL;
  size_t n = strlen(s) + 1;
  char *d = NEW(n, char);
  memcpy(d, s, n);
  return d;
}

} // namespace

/* Copies src into dst with a name of dst's own, freeing dst's previous one. */
void pdf_color_copy_owned(pdf_color *dst, const pdf_color *src) {
  // The new name is made before the old one is freed, because src may point at the very name dst
  // is about to lose. dst must hold NULL or a name of its own, never a borrowed one, since it is
  // freed here.
  char *old = dst->spot_color_name;
  char *name = dup_name(src->spot_color_name);
  memcpy(dst, src, sizeof(pdf_color));
  dst->spot_color_name = name;
  free(old);
}

// Clearing the pointer makes a second call harmless and lets the record be reused as a destination
// of pdf_color_copy_owned.
void pdf_color_free_owned(pdf_color *color) {
  free(color->spot_color_name);
  color->spot_color_name = NULL;
}

// Overwrites spot_color_name without freeing it, as the other constructors do, so a record that
// owns a name must go through pdf_color_free_owned first.
int pdf_color_rgbcolor(pdf_color *color, double r, double g, double b) {
  assert(color);
  if (color_value_check("red", r) < 0 || color_value_check("green", g) < 0 ||
      color_value_check("blue", b) < 0)
    return -1;
  // -1 means that no colour-space resource belongs to this colour.
  color->res_id = -1;
  color->type = PDF_COLORSPACE_TYPE_RGB;
  color->num_components = 3;
  color->spot_color_name = NULL;
  color->values[0] = r;
  color->values[1] = g;
  color->values[2] = b;
  return 0;
}

int pdf_color_cmykcolor(pdf_color *color, double c, double m, double y, double k) {
  assert(color);
  if (color_value_check("cyan", c) < 0 || color_value_check("magenta", m) < 0 ||
      color_value_check("yellow", y) < 0 || color_value_check("black", k) < 0)
    return -1;
  color->res_id = -1;
  color->type = PDF_COLORSPACE_TYPE_CMYK;
  color->num_components = 4;
  color->spot_color_name = NULL;
  color->values[0] = c;
  color->values[1] = m;
  color->values[2] = y;
  color->values[3] = k;
  return 0;
}

int pdf_color_graycolor(pdf_color *color, double g) {
  assert(color);
  if (color_value_check("gray", g) < 0)
    return -1;
  color->res_id = -1;
  color->type = PDF_COLORSPACE_TYPE_GRAY;
  color->num_components = 1;
  color->spot_color_name = NULL;
  color->values[0] = g;
  return 0;
}

// The name is borrowed, not copied: it must outlive the record unless the colour is passed on
// through pdf_color_copy_owned. values[0] is the tint that pdf_color_set_color writes; values[1]
// stays 0.
int pdf_color_spotcolor(pdf_color *color, char *name, double c) {
  assert(color);
  if (color_value_check("grade", c) < 0)
    return -1;
  color->res_id = -1;
  color->type = PDF_COLORSPACE_TYPE_SPOT;
  color->num_components = 2;
  color->spot_color_name = name;
  color->values[0] = c;
  color->values[1] = 0.0;
  return 0;
}

// A shallow copy: both records then point at the same spot name, so the copy must not be freed as
// an owner.
void pdf_color_copycolor(pdf_color *color1, const pdf_color *color2) {
  assert(color1 && color2);
  memcpy(color1, color2, sizeof(pdf_color));
}

// Mixes the colour with white by the fraction f, where 0 keeps it and 1 gives white. Types other
// than gray, RGB and CMYK are copied unchanged, since their values have no known direction towards
// white.
void pdf_color_brighten_color(pdf_color *dst, const pdf_color *src, double f) {
  assert(dst && src);
  if (src->type != PDF_COLORSPACE_TYPE_GRAY && src->type != PDF_COLORSPACE_TYPE_RGB &&
      src->type != PDF_COLORSPACE_TYPE_CMYK) {
    pdf_color_copycolor(dst, src);
    return;
  }
  // Full brightening yields gray 1, whatever the model of the source.
  if (f == 1.0) {
    pdf_color_graycolor(dst, 1.0);
    return;
  }
  double f0 = 1.0 - f;
  // White is 1 in gray and RGB but 0 in CMYK. With f = 0.25 a red of 0.4 becomes 0.75 * 0.4 + 0.25
  // = 0.55, while a cyan of 0.4 becomes 0.3.
  double f1 = src->type == PDF_COLORSPACE_TYPE_CMYK ? 0.0 : f;
  pdf_color_copycolor(dst, src);
  for (int n = 0; n < src->num_components && n < PDF_COLOR_COMPONENT_MAX; n++)
    dst->values[n] = f0 * src->values[n] + f1;
}

// The comparison is exact, so 0.9999 is not white. Spot, pattern and resource-based colours report
// 0.
int pdf_color_is_white(const pdf_color *color) {
  assert(color);
  double f;
  switch (color->type) {
  case PDF_COLORSPACE_TYPE_GRAY:
  case PDF_COLORSPACE_TYPE_RGB: f = 1.0; break;
  case PDF_COLORSPACE_TYPE_CMYK: f = 0.0; break;
  default: return 0;
  }
  for (int n = 0; n < color->num_components; n++) {
    if (color->values[n] != f)
      return 0;
  }
  return 1;
}

int pdf_color_compare(const pdf_color *color1, const pdf_color *color2) {
  if (color1->type > -1 || color1->type < PDF_COLORSPACE_TYPE_CMYK)
    return -1;
  if (color1->type != color2->type)
    return -1;
  for (int n = 0; n < color1->num_components && n < PDF_COLOR_COMPONENT_MAX; n++) {
    if (color1->values[n] != color2->values[n])
      return -1;
  }
  if (color1->spot_color_name && color2->spot_color_name &&
      strcmp(color1->spot_color_name, color2->spot_color_name) != 0)
    return -1;
  return 0;
}

namespace {

/* Appends " %g" of each value rounded to three decimals. */
int write_values(const pdf_color *color, char *buf, size_t room) {
  int len = 0;
  int n = color->num_components;
  if (n > PDF_COLOR_COMPONENT_MAX)
    n = PDF_COLOR_COMPONENT_MAX;
  for (int i = 0; i < n && (size_t)len < room; i++) {
    // Besides shortening the text, rounding keeps %g from switching to an exponent, which PDF
    // numbers do not allow: 0.00004 would print as 4e-05 but becomes 0, and the smallest step,
    // 0.001, prints plainly.
    double v = floor(color->values[i] / 0.001 + 0.5) * 0.001;
    len += snprintf(buf + len, room - (size_t)len, " %g", v);
  }
  // snprintf returns the length it wanted, so len may exceed what fits; the cap gives the
  // characters really stored before the NUL.
  return (size_t)len < room ? len : (int)room - 1;
}

// A name used in page content resolves only through the page's resources, so each operator that
// names an XC space is paired with this call.
void register_colorspace(int res_id, const char *resname) {
  pdf_doc_add_page_resource("ColorSpace", resname, pdf_get_resource_reference(res_id));
}

} // namespace

// Writes the operators with a leading space and returns their length, or 0 if the buffer is too
// small. Any mask other than PDF_COLOR_MASK_FILL selects the stroking operators, which are the
// upper-case forms. Resource-based types also add entries to the current page's resources.
int pdf_color_set_color(const pdf_color *color, char *buffer, size_t buffer_len, int mask) {
  int n = color->num_components;
  // An estimate made before writing, not the exact length: four components ask for 44 bytes. The
  // bounds in APPEND and write_values still apply afterwards.
  size_t needed = n > 0 ? (size_t)n * 5 + 24 : 15;
  if (buffer_len < needed) {
    vdd_warning("Not enough buffer space allocated for writing set_color op...");
    return 0;
  }
  const int fill = mask == PDF_COLOR_MASK_FILL;
  const char S = fill ? 's' : 'S', C = fill ? 'c' : 'C', G = fill ? 'g' : 'G', K = fill ? 'k' : 'K',
             R = fill ? 'r' : 'R', N = fill ? 'n' : 'N';
  char resname[32];
  size_t room = buffer_len;
  int len = 0;

// len is kept at room - 1 or less, so room - len cannot wrap round and the terminating NUL stays
// inside the buffer.
#define APPEND(...)                                                                                \
  do {                                                                                             \
    if ((size_t)len < room) {                                                                      \
      int w_ = snprintf(buffer + len, room - (size_t)len, __VA_ARGS__);                            \
      len = (size_t)(len + w_) < room ? len + w_ : (int)room - 1;                                  \
    }                                                                                              \
  } while (0)
#define APPEND_VALUES() len += write_values(color, buffer + len, room - (size_t)len)

  switch (color->type) {
  case PDF_COLORSPACE_TYPE_GRAY:
    // g, rg and k select the device space and set the value in one step, so no resource is needed:
    // fill gray 0.5 gives " 0.5 g".
    APPEND_VALUES();
    APPEND(" %c", G);
    break;
  case PDF_COLORSPACE_TYPE_RGB:
    APPEND_VALUES();
    APPEND(" %c%c", R, G);
    break;
  case PDF_COLORSPACE_TYPE_CMYK:
    APPEND_VALUES();
    APPEND(" %c", K);
    break;
  case PDF_COLORSPACE_TYPE_SPOT:
    // The spot name itself serves as the resource name and is not registered here, so the page
    // must get that colour space elsewhere. A tint of 0.5 for filling gives " /Name cs 0.5 sc".
    APPEND(" /%s %c%c %g %c%c", color->spot_color_name ? color->spot_color_name : "", C, S,
           floor(color->values[0] / 0.001 + 0.5) * 0.001, S, C);
    break;
  case PDF_COLORSPACE_TYPE_DEVICEGRAY:
  case PDF_COLORSPACE_TYPE_DEVICERGB:
  case PDF_COLORSPACE_TYPE_DEVICECMYK: {
    static const char *const names[] = {"DeviceGray", "DeviceRGB", "DeviceCMYK"};
    // The index relies on the three device types being numbered 1, 2 and 3 in this order.
    APPEND(" /%s %c%c", names[color->type - 1], C, S);
    APPEND_VALUES();
    APPEND(" %c%c", S, C);
    break;
  }
  case PDF_COLORSPACE_TYPE_CALGRAY:
  case PDF_COLORSPACE_TYPE_CALRGB:
  case PDF_COLORSPACE_TYPE_LAB:
  case PDF_COLORSPACE_TYPE_INDEXED:
    // The modulo limits the number to five digits, so the name fits resname; the reference is
    // still looked up with the full res_id.
    snprintf(resname, sizeof resname, "XC%d", color->res_id % 65536);
    APPEND(" /%s %c%c", resname, C, S);
    APPEND_VALUES();
    APPEND(" %c%c", S, C);
    register_colorspace(color->res_id, resname);
    break;
  case PDF_COLORSPACE_TYPE_PATTERN:
    // Without a colour space the pattern carries its own colours and plain /Pattern is selected.
    // Otherwise the pattern is painted in the given colour, whose values must come before the
    // pattern name: " /XC5 cs 0.2 /XP3 scn".
    if (color->res_id < 0) {
      APPEND(" /Pattern %c%c", C, S);
    } else {
      snprintf(resname, sizeof resname, "XC%d", color->res_id % 65536);
      APPEND(" /%s %c%c", resname, C, S);
      APPEND_VALUES();
      register_colorspace(color->res_id, resname);
    }
    snprintf(resname, sizeof resname, "XP%d", color->pattern_id % 65536);
    APPEND(" /%s %c%c%c", resname, S, C, N);
    pdf_doc_add_page_resource("Pattern", resname, pdf_get_resource_reference(color->pattern_id));
    break;
  default:
    // ICCBased colours have no case of their own and arrive here; scn is an operator that accepts
    // them.
    snprintf(resname, sizeof resname, "XC%d", color->res_id % 65536);
    APPEND(" /%s %c%c", resname, C, S);
    APPEND_VALUES();
    APPEND(" %c%c%c", S, C, N);
    register_colorspace(color->res_id, resname);
    break;
  }
#undef APPEND
#undef APPEND_VALUES
  return len;
}

/* ------------------------------------------------------------ the stack */

namespace {

// current is the index of the top level, not a count. Static storage starts zeroed, so unused
// levels have NULL names and can be freed or overwritten from the start.
struct {
  int current;
  pdf_color stroke[PDF_COLOR_STACK_MAX];
  pdf_color fill[PDF_COLOR_STACK_MAX];
} color_stack;

// Both colours are copied with names of the level's own, so the caller may release its names
// afterwards.
void set_level(int level, const pdf_color *sc, const pdf_color *fc) {
  pdf_color_copy_owned(&color_stack.stroke[level], sc);
  pdf_color_copy_owned(&color_stack.fill[level], fc);
}

// Leaves NULL names behind, which a later push to the same level depends on.
void free_level(int level) {
  pdf_color_free_owned(&color_stack.stroke[level]);
  pdf_color_free_owned(&color_stack.fill[level]);
}

} // namespace

// Returns to a single level of black stroke and fill, warning if pushes were left open.
void pdf_color_clear_stack(void) {
  if (color_stack.current > 0)
    vdd_warning("You've mistakenly made a global color change within nested colors.");
  // Must come before the graycolor calls below, which overwrite the name pointer of level 0
  // without freeing it.
  for (int i = color_stack.current; i >= 0 && i < PDF_COLOR_STACK_MAX; i--)
    free_level(i);
  color_stack.current = 0;
  pdf_color_graycolor(&color_stack.stroke[0], 0.0);
  pdf_color_graycolor(&color_stack.fill[0], 0.0);
}

// Saves the current colours by leaving them one level down. At the limit the request is dropped
// with a warning and the stack is unchanged.
void pdf_color_push(pdf_color *sc, pdf_color *fc) {
  if (color_stack.current >= PDF_COLOR_STACK_MAX - 1) {
    vdd_warning("Color stack overflow. Just ignore.");
    return;
  }
  color_stack.current++;
  set_level(color_stack.current, sc, fc);
  // Called once the new level is in place, so that the device sees the changed colours when it
  // next asks for the current ones.
  pdf_dev_reset_color(1);
}

// Level 0 cannot be popped, so there is a current colour at all times.
void pdf_color_pop(void) {
  if (color_stack.current <= 0) {
    vdd_warning("Color stack underflow. Just ignore.");
    return;
  }
  free_level(color_stack.current);
  color_stack.current--;
  pdf_dev_reset_color(1);
}

// Replaces the top level without changing the depth; a later pop still restores the level below.
void pdf_color_set(pdf_color *sc, pdf_color *fc) {
  set_level(color_stack.current, sc, fc);
  pdf_dev_reset_color(1);
}

// Hands out pointers into the stack, not copies. A later push, pop or set can change which level
// is current or free the names, so keep a colour longer with pdf_color_copy_owned.
void pdf_color_get_current(pdf_color **sc, pdf_color **fc) {
  *sc = &color_stack.stroke[color_stack.current];
  *fc = &color_stack.fill[color_stack.current];
}

/* ------------------------------------------------------- ICC profiles */

namespace {

// What identifies a cached profile: its checksum first, its colour space as a help when comparing
// by name.
struct iccbased_cdata {
  char sig[4]; /* "iccb" */
  unsigned char checksum[16];
  int colorspace;
  int alter_colorspace;
};

// Holds either resource or reference. The array object is kept until the first request for a
// reference, which then takes its place.
struct pdf_colorspace {
  char *ident;
  int subtype;
  pdf_obj *resource;
  pdf_obj *reference;
  iccbased_cdata *cdata;
};

// Ids given to callers are indexes into this array. Growing may move the array, so keep ids and
// not pointers to entries.
struct {
  int count;
  int capacity;
  pdf_colorspace *colorspaces;
} cspc_cache;

// ICC fields are big-endian. Widening each byte before the shift keeps a top byte of 0x80 or more
// out of the sign bit of an int.
uint32_t be32(const unsigned char *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

uint16_t be16(const unsigned char *p) { return (uint16_t)((p[0] << 8) | p[1]); }

// An all-zero profile ID means that none was computed, so it must not be compared as a real one.
int checksum_is_null(const unsigned char *c) {
  for (int i = 0; i < 16; i++)
    if (c[i])
      return 0;
  return 1;
}

/* MD5 over the profile with the flags, rendering intent and profile ID taken
 * as zero, which is how the profile ID is defined. */
void iccp_get_checksum(unsigned char *checksum, const unsigned char *data, size_t len) {
  // The zeroed fields are at offsets 44, 64 and 84; the pieces before the last call add up to 100
  // bytes. len must be at least 100 or len - 100 wraps round, which the header size check in
  // iccp_load_profile ensures.
  MD5_CONTEXT md5;
  static const unsigned char zeros[16] = {0};
  MD5_init(&md5);
  MD5_write(&md5, data, 44);
  MD5_write(&md5, zeros, 4);
  MD5_write(&md5, data + 48, 16);
  MD5_write(&md5, zeros, 4);
  MD5_write(&md5, data + 68, 16);
  MD5_write(&md5, zeros, 16);
  MD5_write(&md5, data + 100, (unsigned)(len - 100));
  MD5_final(checksum, &md5);
}

// out needs 5 bytes. Use the returned pointer, since for a zero or unprintable signature it is a
// constant text and out is not a finished string.
const char *sig_text(const unsigned char *p, char *out) {
  if (be32(p) == 0)
    return "(null)";
  for (int i = 0; i < 4; i++) {
    if (p[i] < 32 || p[i] > 126)
      return "(invalid)";
    out[i] = (char)p[i];
  }
  out[4] = '\0';
  return out;
}

// Reads fixed offsets, so p must hold a full header. checksum may be NULL when none has been
// calculated yet.
void print_iccp_header(const unsigned char *p, const unsigned char *checksum) {
  char sig[5];
  vdd_message("\n");
  vdd_message("pdf_color>> ICC Profile Info\n");
  vdd_message("pdf_color>> Profile Size:\t%u bytes\n", be32(p));
  vdd_message("pdf_color>> CMM Type:\t%s\n", sig_text(p + 4, sig));
  // Byte 8 is the major version; byte 9 holds the minor and bug-fix numbers in its two halves, so
  // 04 20 prints as 4.2.0.
  vdd_message("pdf_color>> Profile Version:\t%d.%01d.%01d\n", p[8], (p[9] >> 4) & 0x0f,
              p[9] & 0x0f);
  vdd_message("pdf_color>> Device Class:\t%s\n", sig_text(p + 12, sig));
  vdd_message("pdf_color>> Color Space:\t%s\n", sig_text(p + 16, sig));
  vdd_message("pdf_color>> Connection Space:\t%s\n", sig_text(p + 20, sig));
  vdd_message("pdf_color>> Creation Date:\t");
  // Six 16-bit numbers from year to second, hence the step of 2.
  for (int i = 0; i < 12; i += 2) {
    if (i == 0)
      vdd_message("%04u", be16(p + 24));
    else
      vdd_message(":%02u", be16(p + 24 + i));
  }
  vdd_message("\n");
  vdd_message("pdf_color>> Primary Platform:\t%s\n", sig_text(p + 40, sig));
  vdd_message("pdf_color>> Profile Flags:\t%02x:%02x:%02x:%02x\n", p[44], p[45], p[46], p[47]);
  vdd_message("pdf_color>> Device Mnfct:\t%s\n", sig_text(p + 48, sig));
  vdd_message("pdf_color>> Device Model:\t%s\n", sig_text(p + 52, sig));
  vdd_message("pdf_color>> Device Attr:\t");
  for (int i = 0; i < 8; i++)
    vdd_message(i == 0 ? "%02x" : ":%02x", p[56 + i]);
  vdd_message("\n");
  vdd_message("pdf_color>> Rendering Intent:\t");
  switch (be32(p + 64)) {
  case 0: vdd_message("Perceptual\n"); break;
  case 1: vdd_message("Relative Colorimetric\n"); break;
  case 2: vdd_message("Saturation\n"); break;
  case 3: vdd_message("Absolute Colorimetric\n"); break;
  default: vdd_message("(invalid)\n"); break;
  }
  vdd_message("pdf_color>> Creator:\t%s\n", sig_text(p + 80, sig));
  // These are signed 16.16 fixed-point numbers: 0x0000F6D6 is 63190, and 63190 / 65536 prints as
  // 0.964.
  vdd_message("pdf_color>> Illuminant (XYZ):\t%.3f %.3f %.3f\n", (int32_t)be32(p + 68) / 65536.0,
              (int32_t)be32(p + 72) / 65536.0, (int32_t)be32(p + 76) / 65536.0);
  vdd_message("pdf_color>> Checksum:\t");
  if (checksum_is_null(p + 84)) {
    vdd_message("(null)");
  } else {
    for (int i = 0; i < 16; i++)
      vdd_message(i == 0 ? "%02x" : ":%02x", p[84 + i]);
  }
  vdd_message("\n");
  if (checksum) {
    vdd_message("pdf_color>> Calculated:\t");
    for (int i = 0; i < 16; i++)
      vdd_message(i == 0 ? "%02x" : ":%02x", checksum[i]);
    vdd_message("\n");
  }
}

/* Highest profile version (major, minor/bug-fix byte) that the output PDF
 * version allows; false when it allows none. */
int iccp_version_allowed(int *major, int *minor_byte) {
  // The version is major times ten plus minor, so 17 is PDF 1.7. The outputs are set only when 1
  // is returned.
  int v = pdf_get_version();
  if (v < 13 || v > 20)
    return 0;
  if (v == 13) {
    *major = 2;
    *minor_byte = 0x10;
  } else if (v == 14) {
    *major = 2;
    *minor_byte = 0x20;
  } else if (v <= 16) {
    *major = 4;
    *minor_byte = 0x00;
  } else {
    *major = 4;
    *minor_byte = 0x20;
  }
  return 1;
}

// Returns -1 so that callers can report and leave in one statement. A NULL profile skips the
// header listing, which is needed when the data is too short for one.
int iccp_fail(const char *ident, const unsigned char *profile, const unsigned char *checksum) {
  vdd_warning("Invalid ICC profile header in \"%s\"", ident ? ident : "");
  if (profile)
    print_iccp_header(profile, checksum);
  return -1;
}

// 0 stands for an unsupported space, so none of the three type constants may be 0.
int colorspace_of_signature(uint32_t sig) {
  if (sig == 0x52474220u) /* "RGB " */
    return PDF_COLORSPACE_TYPE_RGB;
  if (sig == 0x47524159u) /* "GRAY" */
    return PDF_COLORSPACE_TYPE_GRAY;
  if (sig == 0x434d594bu) /* "CMYK" */
    return PDF_COLORSPACE_TYPE_CMYK;
  return 0;
}

// Finds a cached profile to reuse, or returns -1. Equal contents match even under different names,
// and the name counts only when a checksum is missing on either side.
int iccp_find_resource(const char *ident, const iccbased_cdata *cdata) {
  for (int id = 0; id < cspc_cache.count; id++) {
    const pdf_colorspace *cs = &cspc_cache.colorspaces[id];
    if (cs->subtype != PDF_COLORSPACE_TYPE_ICCBASED)
      continue;
    const iccbased_cdata *c = cs->cdata;
    int both_known = c && !checksum_is_null(c->checksum) && !checksum_is_null(cdata->checksum);
    if (both_known) {
      if (!memcmp(c->checksum, cdata->checksum, 16))
        return id;
      // Two known checksums that differ settle the matter: the same name with other contents must
      // get an entry of its own.
      continue;
    }
    if (!ident || !cs->ident)
      continue;
    if (c && c->colorspace != cdata->colorspace)
      continue;
    if (!strcmp(cs->ident, ident))
      return id;
  }
  return -1;
}

} // namespace

// Returns 0 when the colour space in the profile header fits the colour type. The calibrated types
// are matched like their plain counterparts.
int iccp_check_colorspace(int colortype, const void *profile, int proflen) {
  if (!profile || proflen < ICC_HEADER_SIZE)
    return -1;
  uint32_t colorspace = be32((const unsigned char *)profile + 16);
  switch (colortype) {
  case PDF_COLORSPACE_TYPE_CALRGB:
  case PDF_COLORSPACE_TYPE_RGB: return colorspace == 0x52474220u ? 0 : -1;
  case PDF_COLORSPACE_TYPE_CALGRAY:
  case PDF_COLORSPACE_TYPE_GRAY: return colorspace == 0x47524159u ? 0 : -1;
  case PDF_COLORSPACE_TYPE_CMYK: return colorspace == 0x434d594bu ? 0 : -1;
  default: return -1;
  }
}

// NULL means that the data is too short or the intent is not one of the four defined values.
pdf_obj *iccp_get_rendering_intent(const void *profile, int proflen) {
  if (!profile || proflen < ICC_HEADER_SIZE)
    return NULL;
  uint32_t intent = be32((const unsigned char *)profile + 64);
  switch (intent) {
  case 0: return pdf_new_name("Perceptual");
  case 1: return pdf_new_name("RelativeColorimetric");
  case 2: return pdf_new_name("Saturation");
  case 3: return pdf_new_name("AbsoluteColorimetric");
  default: vdd_warning("Invalid rendering intent type: %d", (int)intent); return NULL;
  }
}

// Returns the id of the profile's ICCBased colour space, or -1. The header is checked field by
// field before anything is created, so the early returns have nothing to release.
int iccp_load_profile(const char *ident, const void *profile, int proflen) {
  const unsigned char *p = (const unsigned char *)profile;

  if (!p || proflen < ICC_HEADER_SIZE || proflen % 4 != 0) {
    vdd_warning("Profile size: %d", proflen);
    // The header is passed on for printing only if all 128 bytes are there.
    return iccp_fail(ident, p && proflen >= ICC_HEADER_SIZE ? p : NULL, NULL);
  }
  if (be32(p) != (uint32_t)proflen) {
    vdd_warning("ICC Profile size: %d(header) != %d", (int)be32(p), proflen);
    return iccp_fail(ident, p, NULL);
  }
  if (memcmp(p + 36, "acsp", 4) != 0) {
    vdd_warning("Invalid ICC profile: not \"acsp\" - %c%c%c%c ", p[36], p[37], p[38], p[39]);
    return iccp_fail(ident, p, NULL);
  }
  for (int i = 100; i < ICC_HEADER_SIZE; i++) {
    if (p[i]) {
      vdd_warning("Reserved pad not zero: %02x (at offset %d in ICC profile header.)", p[i], i);
      return iccp_fail(ident, p, NULL);
    }
  }

  int max_major, max_minor;
  // The minor byte matters only when the majors are equal: at PDF 1.4 the limit is 2 and 0x20, so
  // 2.4.0 (0x40) is refused and 2.1.0 (0x10) passes. The version call comes first because the
  // limits are unset when it fails.
  if (!iccp_version_allowed(&max_major, &max_minor) || p[8] > max_major ||
      (p[8] == max_major && p[9] > max_minor)) {
    vdd_warning("ICC profile format spec. version %d.%01d.%01d not supported in current PDF "
                "version setting.",
                p[8], (p[9] >> 4) & 0x0f, p[9] & 0x0f);
    vdd_warning("ICC profile not embedded.");
    print_iccp_header(p, NULL);
    return -1;
  }

  uint32_t devclass = be32(p + 12);
  if (devclass != 0x73636e72u /* scnr */ && devclass != 0x6d6e7472u /* mntr */ &&
      devclass != 0x70727472u /* prtr */ && devclass != 0x73706163u /* spac */) {
    vdd_warning("Unsupported ICC Profile Device Class:");
    print_iccp_header(p, NULL);
    return -1;
  }

  int colorspace = colorspace_of_signature(be32(p + 16));
  if (!colorspace) {
    vdd_warning("Unsupported input color space.");
    print_iccp_header(p, NULL);
    return -1;
  }

  iccbased_cdata cdata;
  memcpy(cdata.sig, "iccb", 4);
  cdata.colorspace = colorspace;
  cdata.alter_colorspace = -1;
  unsigned char checksum[16];
  // Calculated even when the profile carries no ID, because it is also the key for the cache
  // lookup; a stored ID is compared only if it is not zero.
  iccp_get_checksum(checksum, p, (size_t)proflen);
  if (!checksum_is_null(p + 84) && memcmp(p + 84, checksum, 16) != 0) {
    vdd_warning("Invalid ICC profile: Inconsistent checksum.");
    print_iccp_header(p, checksum);
    return -1;
  }
  memcpy(cdata.checksum, checksum, 16);

  // Looking up before the stream is built means that a profile used repeatedly is embedded once.
  int cspc_id = iccp_find_resource(ident, &cdata);
  if (cspc_id >= 0) {
    if (vdd_conf.verbose_level > 0)
      vdd_message("(ICCP:[id=%d])", cspc_id);
    return cspc_id;
  }
  if (vdd_conf.verbose_level > 1)
    print_iccp_header(p, checksum);

  pdf_obj *stream = pdf_new_stream(STREAM_COMPRESS);
  pdf_obj *stream_dict = pdf_stream_dict(stream);
  // N must agree with the profile's colour space; only gray, RGB and CMYK get this far, so the
  // last branch is CMYK.
  int ncomp = colorspace == PDF_COLORSPACE_TYPE_GRAY  ? 1
              : colorspace == PDF_COLORSPACE_TYPE_RGB ? 3
                                                      : 4;
  pdf_add_dict(stream_dict, pdf_new_name("N"), pdf_new_number(ncomp));
  pdf_add_stream(stream, p, proflen);
  pdf_obj *resource = pdf_new_array();
  pdf_add_array(resource, pdf_new_name("ICCBased"));
  // The array refers to the stream indirectly. The reference is taken before our own hold on the
  // stream is released.
  pdf_add_array(resource, pdf_ref_obj(stream));
  pdf_release_obj(stream);

  // The first load also comes through here, since capacity starts at 0. Take pointers to entries
  // after this point, as the array may have moved.
  if (cspc_cache.count >= cspc_cache.capacity) {
    cspc_cache.capacity += 16;
    cspc_cache.colorspaces = RENEW(cspc_cache.colorspaces, cspc_cache.capacity, pdf_colorspace);
  }
  cspc_id = cspc_cache.count++;
  pdf_colorspace *cs = &cspc_cache.colorspaces[cspc_id];
  cs->ident = dup_name(ident);
  cs->subtype = PDF_COLORSPACE_TYPE_ICCBASED;
  cs->resource = resource;
  cs->reference = NULL;
  cs->cdata = NEW(1, iccbased_cdata);
  *cs->cdata = cdata;

  if (vdd_conf.verbose_level > 0) {
    vdd_message("(ColorSpace:%s", ident ? ident : "");
    if (vdd_conf.verbose_level > 1)
      vdd_message("[ICCBased]");
    vdd_message(")");
  }
  return cspc_id;
}

// The first call turns the array into an indirect reference, and later calls link to that same
// reference. The id must come from iccp_load_profile in the current run.
pdf_obj *pdf_get_colorspace_reference(int cspc_id) {
  assert(cspc_id >= 0 && cspc_id < cspc_cache.count);
  pdf_colorspace *cs = &cspc_cache.colorspaces[cspc_id];
  if (!cs->reference) {
    cs->reference = pdf_ref_obj(cs->resource);
    pdf_release_obj(cs->resource);
    // Prevents a second release in pdf_close_colors.
    cs->resource = NULL;
  }
  return pdf_link_obj(cs->reference);
}

// Forgets the cache without freeing it, so it is for a fresh start or after the entries have been
// released.
void pdf_init_colors(void) {
  cspc_cache.count = 0;
  cspc_cache.capacity = 0;
  cspc_cache.colorspaces = NULL;
}

void pdf_close_colors(void) {
  /* Spot names held by the colour stack would otherwise outlive the run
   * until the next one clears the stack. */
  for (int i = color_stack.current; i >= 0 && i < PDF_COLOR_STACK_MAX; i--)
    free_level(i);
  // The names were freed just above, so the graycolor calls may overwrite the pointers.
  color_stack.current = 0;
  pdf_color_graycolor(&color_stack.stroke[0], 0.0);
  pdf_color_graycolor(&color_stack.fill[0], 0.0);
  for (int i = 0; i < cspc_cache.count; i++) {
    pdf_colorspace *cs = &cspc_cache.colorspaces[i];
    // One of the two is NULL for each entry, depending on whether a reference was ever requested.
    pdf_release_obj(cs->resource);
    pdf_release_obj(cs->reference);
    free(cs->ident);
    if (cs->cdata)
      assert(!memcmp(cs->cdata->sig, "iccb", 4));
    free(cs->cdata);
  }
  free(cspc_cache.colorspaces);
  // Leaves an empty cache, so another run can load profiles again with ids starting at 0.
  pdf_init_colors();
}
