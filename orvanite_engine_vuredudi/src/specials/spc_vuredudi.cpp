/* The converter's own "vuredudi:" specials: "vuredudi:config" carries
 * options that the page pre-scan reads before conversion (here it is only
 * skipped), and "vuredudi:catch_phantom" switches the link-box mode of the
 * interpreter, optionally with the height and depth of a phantom box. */
#include "specials/spc_vuredudi.h"

#include <stdlib.h>
#include <string.h>

#include "pdf/pdfobj.h"
#include "pdf/pdfparse.h"
#include "specials/spc_util.h"

static int spc_handler_vuredudi_catch_phantom(spc_env *spe, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  pdf_obj *b = parse_pdf_boolean(&args->curptr, args->endptr);
  if (!b) {
    spc_warn(spe, "A boolean value expected but not found...");
    return -1;
  }
  int value = pdf_boolean_value(b);
  pdf_release_obj(b);
  spc_set_linkmode(spe, value);
  skip_white(&args->curptr, args->endptr);
  if (value && args->curptr < args->endptr) {
    transform_info ti;
    transform_info_clear(&ti);
    if (spc_util_read_dimtrns(spe, &ti, args, 0) < 0)
      return -1;
    if (ti.flags & INFO_HAS_HEIGHT)
      spc_set_phantom(spe, ti.height, ti.depth);
    skip_white(&args->curptr, args->endptr);
  }
  return 0;
}

static const spc_handler vuredudi_handlers[] = {
    {"config", spc_handler_null},
    {"catch_phantom", spc_handler_vuredudi_catch_phantom},
};

bool spc_vuredudi_check_special(const char *buf, int32_t len) {
  return spc_has_prefix(buf, len, "vuredudi:");
}

int spc_vuredudi_setup_handler(spc_handler *sph, spc_env *spe, spc_arg *ap) {
  return spc_setup_prefixed(sph, spe, ap, "vuredudi:", vuredudi_handlers,
                            sizeof vuredudi_handlers / sizeof vuredudi_handlers[0]);
}
