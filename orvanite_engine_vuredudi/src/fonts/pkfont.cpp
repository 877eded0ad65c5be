/* PK bitmap fonts. The converter does not generate bitmap fonts: this is the
 * last kind the registry tries, and it refuses after telling which bitmap
 * font at which resolution would have been needed. */
#include "fonts/pdffont.h"

#include <math.h>

#include "fonts/pdfencoding.h"
#include "fonts/tfm.h"
#include "vdd_utils.h"

static uint32_t base_dpi = 600;

void PKFont_set_dpi(int dpi) {
  if (dpi < 1)
    _ov_abort("Invalid DPI: %d\n", dpi);
  base_dpi = (uint32_t)dpi;
}

static uint32_t truedpi(const char *ident, double point_size, uint32_t bdpi) {
  uint32_t dpi = bdpi;
  int tfm_id = tfm_open(ident, 0);
  if (tfm_id < 0)
    return dpi;
  double design_size = tfm_get_design_size(tfm_id);
  if (design_size <= 0.0)
    vdd_warning("DESGIN_SIZE <= 0.0? (TFM=\"%s\")", ident);
  else
    dpi = (uint32_t)floor(point_size * bdpi / design_size + 0.5);
  return dpi;
}

/* Opens nothing: no bitmap font can be made here. */
static ov_input_handle vdd_open_pk_font_at(const char *ident, uint32_t dpi) {
  vdd_warning("Orvanite unable to generate PK font \"%s\" (dpi %u) on-the-fly", ident, dpi);
  return 0;
}

int pdf_font_open_pkfont(pdf_font *font, const char *ident, int index, int encoding_id,
                         int embedding, double point_size) {
  if (!ident || point_size <= 0.0)
    return -1;
  if (!embedding)
    vdd_warning("Ignoring no-embed option for PK font: %s", ident);
  if (index != 0)
    vdd_warning("Ignoring font index option for PK font: %s", ident);
  uint32_t dpi = truedpi(ident, point_size, base_dpi);
  vdd_open_pk_font_at(ident, dpi);
  return -1;
}

int pdf_font_load_pkfont(pdf_font *font) {
  if (!font->reference)
    return 0;
  if (font->encoding_id >= 0)
    pdf_encoding_get_encoding(font->encoding_id); /* checks the id */
  if (!font->ident || !font->usedchars || font->point_size <= 0.0)
    _ov_abort("Could not find/open PK font file: %s (at %udpi)", font->ident ? font->ident : "",
              base_dpi);
  uint32_t dpi = truedpi(font->ident, font->point_size, base_dpi);
  vdd_open_pk_font_at(font->ident, dpi);
  _ov_abort("Could not find/open PK font file: %s (at %udpi)", font->ident, dpi);
}
