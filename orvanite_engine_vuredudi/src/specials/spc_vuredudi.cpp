/* The converter's own "vuredudi:" specials: "vuredudi:config" carries
 * options that the page pre-scan reads before conversion (here it is only
 * skipped), and "vuredudi:catch_phantom" switches the link-box mode of the
 * interpreter, optionally with the height and depth of a phantom box.
 * LaTeX's driver files for this output format (hyperref, the LaTeX backend,
 * beamer) write the same specials under "dvipdfmx:", so the family answers
 * to that prefix as well. */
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

/* Every prefix the family answers to, with its colon; the first is its own. */
static const char *const vuredudi_prefixes[] = {"vuredudi:", "dvipdfmx:"};

static const char *claimed_prefix(const char *buf, int32_t len) {
  for (const char *prefix : vuredudi_prefixes)
    if (spc_has_prefix(buf, len, prefix))
      return prefix;
  return nullptr;
}

bool spc_vuredudi_prefix_name(const char *name) {
  for (const char *prefix : vuredudi_prefixes) {
    size_t n = strlen(prefix) - 1;
    if (strlen(name) == n && !memcmp(name, prefix, n))
      return true;
  }
  return false;
}

bool spc_vuredudi_check_special(const char *buf, int32_t len) {
  return claimed_prefix(buf, len) != nullptr;
}

int spc_vuredudi_setup_handler(spc_handler *sph, spc_env *spe, spc_arg *ap) {
  const char *prefix = claimed_prefix(ap->curptr, (int32_t)(ap->endptr - ap->curptr));
  return spc_setup_prefixed(sph, spe, ap, prefix ? prefix : vuredudi_prefixes[0], vuredudi_handlers,
                            sizeof vuredudi_handlers / sizeof vuredudi_handlers[0]);
}
