/* Special dispatch: the table of family modules, the choice of the module
 * that claims a special, the failure report, the hooks, and the state the
 * families share (named objects, coordinate origins, annotation tracking). */
#include "specials/specials.h"

#include <ctype.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "document/pdfdoc.h"
#include "dvi/dvi.h"
#include "pdf/pdfnames.h"
#include "pdf/pdfobj.h"
#include "pdf/pdfparse.h"
#include "specials/spc_color.h"
#include "specials/spc_dvips.h"
#include "specials/spc_html.h"
#include "specials/spc_misc.h"
#include "specials/spc_pdfm.h"
#include "specials/spc_tpic.h"
#include "specials/spc_vuredudi.h"
#include "specials/spc_xtx.h"

// Turns one special's bytes into a handler call and gives the handlers the services they share.
// spc_exec_special offers the bytes to the modules in table order; the first to claim them picks a
// handler, which runs with a fresh spc_env and a cursor over the bytes, and a failure is described
// by print_error. Handlers call back here for named objects, annotations, forms and coordinate
// origins. The object table and the origin stack outlive a single special, so the begin-document
// hook has to run before origins are pushed, and the end-document hook frees those still left.
ht_table *global_names = nullptr;

// Each entry is a heap-allocated pdf_coord that the stack owns. The top one is the origin in
// force, and an empty stack stands for (0, 0).
static vdd_stack coord_stack;

/* ------------------------------------------------------------ the modules */

struct special_module {
  // Names the module in the failure report and plays no part in claiming: a "dvipdfmx:" special is
  // reported under "vuredudi:".
  const char *key;
  // A null hook means that the module has nothing to do at that moment; check_func and setup_func
  // are called without a null test, so both must be set.
  int (*bodhk_func)(void);
  int (*eodhk_func)(void);
  int (*bophk_func)(void);
  int (*eophk_func)(void);
  int (*bofhk_func)(void);
  int (*eofhk_func)(void);
  bool (*check_func)(const char *, int32_t);
  int (*setup_func)(spc_handler *, spc_env *, spc_arg *);
};

// The order matters, because the first module whose check accepts the bytes gets the special and
// the later ones are not asked.
static const special_module known_specials[] = {
    {"pdf:", spc_pdfm_at_begin_document, spc_pdfm_at_end_document, nullptr, spc_pdfm_at_end_page,
     nullptr, nullptr, spc_pdfm_check_special, spc_pdfm_setup_handler},
    {"x:", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, spc_xtx_check_special,
     spc_xtx_setup_handler},
    {"vuredudi:", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, spc_vuredudi_check_special,
     spc_vuredudi_setup_handler},
    {"ps:", spc_dvips_at_begin_document, spc_dvips_at_end_document, spc_dvips_at_begin_page,
     spc_dvips_at_end_page, nullptr, nullptr, spc_dvips_check_special, spc_dvips_setup_handler},
    {"color", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, spc_color_check_special,
     spc_color_setup_handler},
    {"tpic", spc_tpic_at_begin_document, spc_tpic_at_end_document, spc_tpic_at_begin_page,
     spc_tpic_at_end_page, nullptr, nullptr, spc_tpic_check_special, spc_tpic_setup_handler},
    {"html:", spc_html_at_begin_document, spc_html_at_end_document, spc_html_at_begin_page,
     spc_html_at_end_page, nullptr, nullptr, spc_html_check_special, spc_html_setup_handler},
    {"compat", spc_misc_at_begin_document, spc_misc_at_end_document, spc_misc_at_begin_page,
     nullptr, spc_misc_at_begin_form, spc_misc_at_end_form, spc_misc_check_special,
     spc_misc_setup_handler},
};
enum { NUM_MODULES = sizeof known_specials / sizeof known_specials[0] };

/* -------------------------------------------------------------- warnings */

void spc_warn(spc_env *, const char *fmt, ...) {
  static char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Longer messages are cut to 1023 characters.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // The finished text goes through "%s" so that percent signs in it are not taken as a format
  // again.
  vdd_warning("%s", buf);
}

/* --------------------------------------------------------- named objects */

pdf_obj *spc_lookup_reference(const char *key) {
  if (!key)
    return nullptr;
  pdf_obj *value = nullptr;
  if (!strcmp(key, "xpos") || !strcmp(key, "ypos")) {
    // The position is carried through the current matrix and rounded to hundredths: 123.456
    // becomes floor(12345.6 + 0.5) * 0.01, or 123.46.
    pdf_coord cp = {dvi_dev_xpos(), dvi_dev_ypos()};
    pdf_dev_transform(&cp, nullptr);
    double v = key[0] == 'x' ? cp.x : cp.y;
    value = pdf_new_number(floor(v / 0.01 + 0.5) * 0.01);
  } else if (!strcmp(key, "thispage")) {
    value = pdf_doc_get_reference("@THISPAGE");
  } else if (!strcmp(key, "prevpage")) {
    value = pdf_doc_get_reference("@PREVPAGE");
  } else if (!strcmp(key, "nextpage")) {
    value = pdf_doc_get_reference("@NEXTPAGE");
  } else if (!strcmp(key, "resources")) {
    value = pdf_ref_obj(pdf_doc_current_page_resources());
  } else if (!strcmp(key, "pages")) {
    value = pdf_ref_obj(pdf_doc_get_dictionary("Pages"));
  } else if (!strcmp(key, "names")) {
    value = pdf_ref_obj(pdf_doc_get_dictionary("Names"));
  } else if (!strcmp(key, "catalog")) {
    value = pdf_ref_obj(pdf_doc_get_dictionary("Catalog"));
  } else if (!strcmp(key, "docinfo")) {
    value = pdf_ref_obj(pdf_doc_get_dictionary("Info"));
  } else if (strlen(key) > 4 && !strncmp(key, "page", 4) &&
             strspn(key + 4, "0123456789") == strlen(key + 4)) {
    /* Long digit strings would overflow atoi; anything beyond the page
     * limit is refused by the document just the same. */
    unsigned long n = strlen(key + 4) > 9 ? 0x7FFFFFFFUL : strtoul(key + 4, nullptr, 10);
    // "page12" arrives here as 12. "pages" was taken by its own case above, and a name such as
    // "page1a" fails the digit test and is looked up in the table.
    value = pdf_doc_ref_page((unsigned int)n);
  } else {
    value = pdf_names_lookup_reference(global_names, key, (int)strlen(key));
  }
  // An unresolved reference ends the conversion, unlike spc_lookup_object, which hands the result
  // of its look-up back to the caller.
  if (!value)
    _ov_abort("Object reference %s not exist.", key);
  return value;
}

pdf_obj *spc_lookup_object(const char *key) {
  if (!key)
    return nullptr;
  if (!strcmp(key, "xpos") || !strcmp(key, "ypos")) {
    pdf_coord cp = {dvi_dev_xpos(), dvi_dev_ypos()};
    pdf_dev_transform(&cp, nullptr);
    double v = key[0] == 'x' ? cp.x : cp.y;
    return pdf_new_number(floor(v / 0.01 + 0.5) * 0.01);
  }
  if (!strcmp(key, "thispage"))
    return pdf_doc_get_dictionary("@THISPAGE");
  if (!strcmp(key, "resources"))
    return pdf_doc_current_page_resources();
  if (!strcmp(key, "pages"))
    return pdf_doc_get_dictionary("Pages");
  if (!strcmp(key, "names"))
    return pdf_doc_get_dictionary("Names");
  if (!strcmp(key, "catalog"))
    return pdf_doc_get_dictionary("Catalog");
  if (!strcmp(key, "docinfo"))
    return pdf_doc_get_dictionary("Info");
  // Names such as "prevpage", "nextpage" or "page3" have no case of their own here and are looked
  // up as ordinary named objects.
  return pdf_names_lookup_object(global_names, key, (int)strlen(key));
}

void spc_push_object(spc_env *, const char *key, pdf_obj *value) {
  if (!key || !value)
    return;
  pdf_names_add_object(global_names, key, (int)strlen(key), value);
}

void spc_flush_object(spc_env *, const char *key) {
  pdf_names_close_object(global_names, key, (int)strlen(key));
}

void spc_clear_objects(spc_env *) {}

/* ----------------------------------------------------------- annotations */

int spc_begin_annot(spc_env *, pdf_obj *dict) {
  // The document's annotation is opened before box depth is tagged, and spc_end_annot undoes the
  // two in reverse order.
  pdf_doc_begin_annot(dict);
  dvi_tag_depth();
  return 0;
}

int spc_end_annot(spc_env *) {
  dvi_untag_depth();
  pdf_doc_end_annot();
  return 0;
}

int spc_resume_annot(spc_env *) {
  dvi_link_annot(1);
  return 0;
}

int spc_suspend_annot(spc_env *) {
  dvi_link_annot(0);
  return 0;
}

bool spc_is_tracking_boxes(spc_env *) { return dvi_is_tracking_boxes() != 0; }

void spc_set_linkmode(spc_env *, int mode) { dvi_set_linkmode(mode); }

void spc_set_phantom(spc_env *, double height, double depth) {
  dvi_set_phantom_height(height, depth);
}

/* ------------------------------------------------------------- origins */

void spc_get_coord(spc_env *, double *x, double *y) {
  *x = *y = 0.0;
  // With no origin pushed the result stays (0, 0), so callers can subtract it without a test.
  if (vdd_stack_depth(&coord_stack) > 0) {
    const pdf_coord *p = (const pdf_coord *)vdd_stack_top(&coord_stack);
    *x = p->x;
    *y = p->y;
  }
}

void spc_push_coord(spc_env *, double x, double y) {
  pdf_coord *p = NEW(1, pdf_coord);
  p->x = x;
  p->y = y;
  vdd_stack_push(&coord_stack, p);
  // The page interpreter keeps its own copy of the origin, so each push and pop here has to tell
  // it the new value.
  dvi_set_compensation(x, y);
}

void spc_pop_coord(spc_env *) {
  // Popping an empty stack yields a null pointer, which free accepts; the compensation then simply
  // goes back to zero.
  free(vdd_stack_pop(&coord_stack));
  const pdf_coord *p = (const pdf_coord *)vdd_stack_top(&coord_stack);
  if (p)
    dvi_set_compensation(p->x, p->y);
  else
    dvi_set_compensation(0.0, 0.0);
}

void spc_get_current_point(spc_env *spe, pdf_coord *cp) {
  if (!spe || !cp)
    return;
  double ox, oy;
  spc_get_coord(spe, &ox, &oy);
  // The point is given relative to the innermost origin: x_user 100 with an origin at 72 gives 28.
  cp->x = spe->x_user - ox;
  cp->y = spe->y_user - oy;
}

void spc_put_image(spc_env *spe, int res_id, transform_info *ti, double xpos, double ypos) {
  double ox, oy;
  spc_get_coord(spe, &ox, &oy);
  // The image position is made relative to the origin too. The drawn box goes straight into the
  // environment, and setting drawable tells the caller of spc_exec_special that there is an extent
  // to use.
  pdf_dev_put_image(res_id, ti, xpos - ox, ypos - oy, &spe->drawn_box);
  spe->drawable = 1;
}

/* ---------------------------------------------------------------- forms */

int spc_begin_form(spc_env *, const char *ident, double ref_x, double ref_y,
                   const pdf_rect *cropbox) {
  int xobj_id = pdf_doc_begin_grabbing(ident, ref_x, ref_y, cropbox);
  // A refused form returns before the begin-form hook runs, so the caller must not go on to
  // spc_end_form.
  if (xobj_id < 0)
    return -1;
  spc_misc_at_begin_form();
  return 0;
}

int spc_end_form(spc_env *, pdf_obj *attrib) {
  pdf_doc_end_grabbing(attrib);
  spc_misc_at_end_form();
  return 0;
}

/* ----------------------------------------------------------------- hooks */

int spc_exec_at_begin_document(void) {
  int error = 0;
  for (int i = 0; i < NUM_MODULES; i++)
    if (known_specials[i].bodhk_func)
      error = known_specials[i].bodhk_func();
  vdd_stack_init(&coord_stack);
  return error;
}

int spc_exec_at_end_document(void) {
  int error = 0;
  for (int i = 0; i < NUM_MODULES; i++)
    if (known_specials[i].eodhk_func)
      error = known_specials[i].eodhk_func();
  // Origins whose pop did not arrive before the end of the document are freed here.
  while (vdd_stack_depth(&coord_stack) > 0)
    free(vdd_stack_pop(&coord_stack));
  return error;
}

int spc_exec_at_begin_page(void) {
  int error = 0;
  for (int i = 0; i < NUM_MODULES; i++)
    if (known_specials[i].bophk_func)
      error = known_specials[i].bophk_func();
  return error;
}

int spc_exec_at_end_page(void) {
  /* A link still collecting boxes puts what it has on this page; the rest
   * of it goes to the next page as a piece of its own. */
  pdf_doc_break_annot();
  int error = 0;
  for (int i = 0; i < NUM_MODULES; i++)
    if (known_specials[i].eophk_func)
      error = known_specials[i].eophk_func();
  return error;
}

/* -------------------------------------------------------------- dispatch */

int spc_handler_unknown(spc_env *, spc_arg *args) {
  // Taking all the bytes keeps the dispatcher from adding a warning about unparsed material to the
  // failure.
  args->curptr = args->endptr;
  return -1;
}

/* The special's bytes as a short printable text for the failure report. */
static void render_for_report(char *out, const char *p, const char *endptr, bool cut) {
  // The buffer holds 64 bytes, so at most 63 characters are written before the terminating zero.
  int i = 0;
  for (; i < 63 && p < endptr; p++) {
    unsigned char c = (unsigned char)*p;
    if (c >= 0x20 && c <= 0x7E) {
      out[i++] = (char)c;
    } else {
      // An escape takes four characters. Starting one at index 58 fills 58 to 61; from 59 on the
      // text ends here instead of holding a partial escape.
      if (i > 58)
        break;
      snprintf(out + i, 5, "\\x%02x", c);
      i += 4;
    }
  }
  // Dots from index 60 mark text that was cut: 100 printable bytes give 60 characters and "...".
  // If an escape stopped the text at 59 or 60 characters, no dots are added.
  if (cut && p < endptr && i >= 61) {
    for (int k = 60; k < i; k++)
      out[k] = '.';
  }
  out[i] = '\0';
}

static void print_error(const char *name, spc_env *spe, spc_arg *ap) {
  char ebuf[64];
  pdf_coord c = {spe->x_user, spe->y_user};
  // The user position is turned into PDF coordinates, as the message says, by the current matrix.
  pdf_dev_transform(&c, nullptr);
  if (ap->command && name) {
    vdd_warning("Interpreting special command %s (%s) failed.", ap->command, name);
    vdd_warning(">> at page=\"%d\" position=\"(%g, %g)\" (in PDF)", spe->pg, c.x, c.y);
  }
  // The first excerpt shows the special from its start, the second from where the handler stopped
  // reading.
  render_for_report(ebuf, ap->base, ap->endptr, ap->curptr < ap->endptr);
  vdd_warning(">> xxx \"%s\"", ebuf);
  if (ap->curptr < ap->endptr) {
    render_for_report(ebuf, ap->curptr, ap->endptr, true);
    vdd_warning(">> Reading special command stopped around >>%s<<", ebuf);
    // The leftover bytes have been reported, so they are marked as read and spc_exec_special does
    // not warn about them again.
    ap->curptr = ap->endptr;
  }
}

int spc_exec_special(const char *buffer, int32_t size, double x_user, double y_user, double mag,
                     int *is_drawable, pdf_rect *rect) {
  if (vdd_conf.verbose_level > 3) {
    vdd_message("Executing special command: ");
    dump(buffer, buffer + (uint32_t)size);
  }
  spc_handler special = {nullptr, spc_handler_unknown};
  spc_env spe;
  // Zeroing makes drawable 0 and the box empty for handlers that draw nothing.
  memset(&spe, 0, sizeof spe);
  spe.x_user = x_user;
  spe.y_user = y_user;
  spe.mag = mag;
  spe.pg = pdf_doc_current_page_number();
  spc_arg args;
  args.curptr = args.base = buffer;
  args.endptr = buffer + (uint32_t)size;
  args.command = nullptr;

  // Stays -1 when no module claims the bytes. The cursor has then not moved, so the special is
  // also reported below as unparsed material.
  int error = -1;
  const char *module_key = nullptr;
  for (int i = 0; i < NUM_MODULES; i++) {
    if (!known_specials[i].check_func(buffer, size))
      continue;
    module_key = known_specials[i].key;
    error = known_specials[i].setup_func(&special, &spe, &args);
    // The handler runs after a successful setup only; a failed setup leaves the special to
    // print_error.
    if (!error)
      error = special.exec(&spe, &args);
    if (error) {
      print_error(module_key, &spe, &args);
    } else {
      // The outputs are written on success alone, so a caller has to give them starting values.
      // Either pointer may be null.
      if (is_drawable)
        *is_drawable = spe.drawable;
      if (rect)
        *rect = spe.drawn_box;
    }
    break;
  }
  if (args.curptr < args.endptr) {
    // Trailing white space does not count as unparsed material.
    skip_white(&args.curptr, args.endptr);
    if (args.curptr < args.endptr) {
      vdd_warning("Unparsed material at end of special ignored.");
      dump(args.curptr, args.endptr);
    }
  }
  return error;
}
