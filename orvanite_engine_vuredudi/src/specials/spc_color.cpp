/* "color push <colour>", "color pop", "color <colour>" and "background
 * <colour>" drive the device's colour stack and the page background; the
 * stack itself survives page ends, so colours continue across page breaks. */
#include "specials/spc_color.h"

#include <stdlib.h>
#include <string.h>

#include "device/pdfcolor.h"
#include "document/pdfdoc.h"
#include "pdf/pdfobj.h"
#include "pdf/pdfparse.h"
#include "specials/spc_util.h"

/* The keyword reader may leave a spot-colour name of its own in the colour;
 * the stack and the document keep copies, so it is freed after use. */
static void release_read_color(pdf_color *color) {
  if (color->type == PDF_COLORSPACE_TYPE_SPOT)
    free(color->spot_color_name);
  color->spot_color_name = nullptr;
}

static int spc_handler_color_push(spc_env *spe, spc_arg *args) {
  pdf_color colorspec;
  int error = spc_util_read_colorspec(spe, &colorspec, args, 1);
  if (!error)
    pdf_color_push(&colorspec, &colorspec);
  if (!error)
    release_read_color(&colorspec);
  return error;
}

static int spc_handler_color_pop(spc_env *, spc_arg *) {
  pdf_color_pop();
  return 0;
}

static int spc_handler_color_default(spc_env *spe, spc_arg *args) {
  pdf_color colorspec;
  int error = spc_util_read_colorspec(spe, &colorspec, args, 1);
  if (!error) {
    pdf_color_clear_stack();
    pdf_color_set(&colorspec, &colorspec);
    release_read_color(&colorspec);
  }
  return error;
}

static int spc_handler_background(spc_env *spe, spc_arg *args) {
  pdf_color colorspec;
  int error = spc_util_read_colorspec(spe, &colorspec, args, 1);
  if (!error) {
    pdf_doc_set_bgcolor(&colorspec);
    release_read_color(&colorspec);
  }
  return error;
}

bool spc_color_check_special(const char *buf, int32_t len) {
  const char *p = buf, *endptr = buf + (uint32_t)len;
  skip_blank(&p, endptr);
  char *q = parse_c_ident(&p, endptr);
  if (!q)
    return false;
  bool r = !strcmp(q, "color") || !strcmp(q, "background");
  free(q);
  return r;
}

int spc_color_setup_handler(spc_handler *sph, spc_env *spe, spc_arg *ap) {
  skip_blank(&ap->curptr, ap->endptr);
  char *q = parse_c_ident(&ap->curptr, ap->endptr);
  if (!q)
    return -1;
  skip_blank(&ap->curptr, ap->endptr);
  int error = 0;
  if (!strcmp(q, "background")) {
    ap->command = "background";
    sph->exec = spc_handler_background;
  } else if (!strcmp(q, "color")) {
    const char *p = ap->curptr;
    char *word = parse_c_ident(&p, ap->endptr);
    if (!word) {
      error = -1;
    } else if (!strcmp(word, "push")) {
      ap->command = "push";
      sph->exec = spc_handler_color_push;
      ap->curptr = p;
    } else if (!strcmp(word, "pop")) {
      ap->command = "pop";
      sph->exec = spc_handler_color_pop;
      ap->curptr = p;
    } else {
      ap->command = "";
      sph->exec = spc_handler_color_default;
    }
    free(word);
  } else {
    spc_warn(spe, "Not color/background special?");
    error = -1;
  }
  free(q);
  if (!error)
    skip_blank(&ap->curptr, ap->endptr);
  return error;
}
