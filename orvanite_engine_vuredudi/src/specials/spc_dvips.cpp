/* "ps:" specials. Literal PostScript is not copied into the PDF: the
 * converter's PostScript subset interprets it and draws what it understands.
 * Included graphics files go through the XObject store; header files are
 * only checked for existence; PSTricks commands are refused. */
#include "specials/spc_dvips.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "device/mpost.h"
#include "device/pdfdev.h"
#include "device/pdfdraw.h"
#include "images/pdfximage.h"
#include "pdf/pdfparse.h"
#include "specials/spc_util.h"

// Names of the PostScript headers found so far. The list owns the strings and the array, and
// spc_dvips_at_end_document frees both.
static struct {
  char **names;
  int count, capacity;
} header_names;

// Number of begin markers still waiting for their end marker; an end marker at depth 0 is refused.
static int ps_block_depth = 0;
// Tells whether the mark below holds a position. Both outlive a single special, so that a later
// one can draw from the point an earlier one recorded.
static int ps_position_marked = 0;
static double ps_mark_x = 0.0, ps_mark_y = 0.0;

static const char *const bad_exec_message =
    "Interpreting PS code failed!!! Output might be broken!!!";

static void warn_stack_not_empty(spc_env *spe) {
  spc_warn(spe, "Stack not empty after execution of inline PostScript code.");
  spc_warn(spe,
           ">> Your macro package makes some assumption on internal behaviour of DVI drivers.");
  spc_warn(spe, ">> It may not compatible with vuredudi.");
}

int spc_dvips_at_begin_document(void) { return 0; }

// Clearing the pointer and both counts after freeing leaves an empty list that can be filled
// again.
int spc_dvips_at_end_document(void) {
  for (int i = 0; i < header_names.count; i++)
    free(header_names.names[i]);
  free(header_names.names);
  header_names.names = nullptr;
  header_names.count = header_names.capacity = 0;
  return 0;
}

int spc_dvips_at_begin_page(void) { return 0; }

int spc_dvips_at_end_page(void) {
  mps_eop_cleanup();
  return 0;
}

// Expects an equals sign and at least one more byte. For "header=a.pro" the setup function has
// consumed "header", and everything after the sign up to the end is the name, spaces included.
static int spc_handler_ps_header(spc_env *spe, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  if (args->curptr + 1 >= args->endptr || *args->curptr != '=') {
    spc_warn(spe, "No filename specified for PSfile special.");
    return -1;
  }
  args->curptr++;
  size_t len = (size_t)(args->endptr - args->curptr);
  // The special's text is bounded by endptr rather than a NUL, so the name is copied and
  // terminated before it is opened.
  char *pro = NEW(len + 1, char);
  memcpy(pro, args->curptr, len);
  pro[len] = '\0';
  ov_input_handle handle = ovstub_input_open(pro, OV_INPUT_FORMAT_TEX_PS_HEADER, 0);
  if (!handle) {
    spc_warn(spe, "PS header %s not found.", pro);
    free(pro);
    return -1;
  }
  ovstub_input_close(handle);
  if (header_names.count >= header_names.capacity) {
    header_names.capacity += 16;
    header_names.names = RENEW(header_names.names, header_names.capacity, char *);
  }
  // The list takes over the string here, so it must not be freed on this path; the failure path
  // above frees it instead.
  header_names.names[header_names.count++] = pro;
  args->curptr = args->endptr;
  return 0;
}

/* A file name: quoted with ' or ", or up to the next space. */
static char *parse_filename(const char **pp, const char *endptr) {
  // Works on a copy of the position, so *pp moves only on success. For "a b.eps" in double quotes
  // the result is the name with its space, and *pp ends up just after the closing quote.
  const char *p = *pp;
  if (p >= endptr)
    return nullptr;
  char qchar = 0;
  if (*p == '"' || *p == '\'') {
    qchar = *p++;
  }
  const char *q = p;
  while (q < endptr && (qchar ? *q != qchar : *q != ' '))
    q++;
  // A quoted name must be closed; an unquoted one may simply run to the end of the text.
  if (qchar && q >= endptr)
    return nullptr;
  if (q == p)
    return nullptr;
  /* An embedded NUL would make the host open another file. */
  if (memchr(p, 0, (size_t)(q - p)))
    return nullptr;
  char *r = NEW(q - p + 1, char);
  memcpy(r, p, (size_t)(q - p));
  r[q - p] = '\0';
  *pp = qchar ? q + 1 : q;
  return r;
}

// Reads an equals sign, the file name and then the size and transform options, and places the
// loaded image at the current user position. The name is freed on both the failing and the normal
// path.
static int spc_handler_ps_file(spc_env *spe, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  if (args->curptr + 1 >= args->endptr || *args->curptr != '=') {
    spc_warn(spe, "No filename specified for PSfile special.");
    return -1;
  }
  args->curptr++;
  char *filename = parse_filename(&args->curptr, args->endptr);
  if (!filename) {
    spc_warn(spe, "No filename specified for PSfile special.");
    return -1;
  }
  transform_info ti;
  transform_info_clear(&ti);
  if (spc_util_read_dimtrns(spe, &ti, args, 1) < 0) {
    free(filename);
    return -1;
  }
  load_options options = {1, 0, nullptr};
  int form_id = pdf_ximage_load_image(nullptr, filename, options);
  free(filename);
  spc_put_image(spe, form_id, &ti, spe->x_user, spe->y_user);
  return 0;
}

static int spc_handler_ps_plotfile(spc_env *spe, spc_arg *args) {
  spc_warn(spe, "\"ps: plotfile\" found (not properly implemented)");
  skip_white(&args->curptr, args->endptr);
  char *filename = parse_filename(&args->curptr, args->endptr);
  if (!filename) {
    spc_warn(spe, "Expecting filename but not found...");
    return -1;
  }
  load_options options = {1, 0, nullptr};
  int form_id = pdf_ximage_load_image(nullptr, filename, options);
  free(filename);
  transform_info p;
  transform_info_clear(&p);
  // A negative vertical scale turns the plot upside down relative to an ordinary image.
  p.matrix.d = -1.0;
  spc_put_image(spe, form_id, &p, 0, 0);
  return 0;
}

// Runs PostScript from the special at x, y; text that is blank gives success without running
// anything. After an error the graphics state is brought back to the depth it had before. After
// success it is left as the code made it, and a changed operand stack only causes a warning.
static int exec_inline(spc_env *spe, spc_arg *args, double x, double y) {
  skip_white(&args->curptr, args->endptr);
  if (args->curptr >= args->endptr)
    return 0;
  int st_depth = mps_stack_depth();
  int gs_depth = pdf_dev_current_depth();
  int error = mps_exec_inline(&args->curptr, args->endptr, x, y);
  if (error) {
    spc_warn(spe, "%s", bad_exec_message);
    pdf_dev_grestore_to(gs_depth);
  } else if (st_depth != mps_stack_depth()) {
    warn_stack_not_empty(spe);
  }
  return error;
}

// Chooses the origin for the code and then hands over to exec_inline. The key "ps:" is already
// consumed, so "ps::[begin]" arrives here as ":[begin]".
static int spc_handler_ps_literal(spc_env *spe, spc_arg *args) {
  pdf_coord cp;
  spc_get_current_point(spe, &cp);
  double x = cp.x, y = cp.y;
  size_t left = (size_t)(args->endptr - args->curptr);
  // The longer markers must be tested before the single colon, which would match them as well. The
  // length checks keep memcmp inside the text.
  if (left >= 8 && !memcmp(args->curptr, ":[begin]", 8)) {
    ps_block_depth++;
    ps_position_marked = 1;
    ps_mark_x = x;
    ps_mark_y = y;
    args->curptr += 8;
  } else if (left >= 6 && !memcmp(args->curptr, ":[end]", 6)) {
    if (ps_block_depth <= 0) {
      spc_warn(spe, "No corresponding ::[begin] found.");
      return -1;
    }
    ps_block_depth--;
    ps_position_marked = 0;
    // The code after an end marker is drawn from the recorded position, not from where the page
    // has moved to since.
    x = ps_mark_x;
    y = ps_mark_y;
    args->curptr += 6;
  } else if (left >= 1 && *args->curptr == ':') {
    // With a second colon the code continues at the recorded position if there is one, and
    // otherwise at the current point.
    x = ps_position_marked ? ps_mark_x : x;
    y = ps_position_marked ? ps_mark_y : y;
    args->curptr++;
  } else {
    // A plain "ps:" uses the current point and records it, so that following "ps::" specials share
    // its origin.
    ps_position_marked = 1;
    ps_mark_x = x;
    ps_mark_y = y;
  }
  return exec_inline(spe, args, x, y);
}

// Skips the remaining text and returns failure, so none of the command is run.
static int spc_handler_ps_trickscmd(spc_env *spe, spc_arg *args) {
  spc_warn(spe, "PSTricks commands are disallowed in Orvanite");
  args->curptr = args->endptr;
  return -1;
}

// Runs the code with the origin moved to the user position, inside its own saved graphics state.
// Unlike exec_inline, it restores that state after success as well, so nothing the code sets lasts
// beyond the special.
static int spc_handler_ps_default(spc_env *spe, spc_arg *args) {
  pdf_dev_gsave();
  int st_depth = mps_stack_depth();
  // Taken after the gsave, so restoring to this depth removes only what the code left behind; the
  // last grestore then undoes the gsave made here.
  int gs_depth = pdf_dev_current_depth();
  pdf_tmatrix M = {1.0, 0.0, 0.0, 1.0, spe->x_user, spe->y_user};
  pdf_dev_concat(&M);
  int error = mps_exec_inline(&args->curptr, args->endptr, spe->x_user, spe->y_user);
  // The same matrix is reused with its offsets negated, which moves the origin back.
  M.e = -spe->x_user;
  M.f = -spe->y_user;
  pdf_dev_concat(&M);
  if (error)
    spc_warn(spe, "%s", bad_exec_message);
  else if (st_depth != mps_stack_depth())
    warn_stack_not_empty(spe);
  pdf_dev_grestore_to(gs_depth);
  pdf_dev_grestore();
  return error;
}

// The check function compares these keys as prefixes, while the setup function needs an exact
// match. The spaces inside the plotfile keys and after the quote are therefore part of the key.
static const spc_handler dvips_handlers[] = {
    {"header", spc_handler_ps_header},
    {"PSfile", spc_handler_ps_file},
    {"psfile", spc_handler_ps_file},
    {"ps: plotfile ", spc_handler_ps_plotfile},
    {"PS: plotfile ", spc_handler_ps_plotfile},
    {"PS:", spc_handler_ps_literal},
    {"ps:", spc_handler_ps_literal},
    {"PST:", spc_handler_ps_trickscmd},
    {"pst:", spc_handler_ps_trickscmd},
    {"\" ", spc_handler_ps_default},
};

// A quick test that leaves the text untouched. Being a prefix test, it accepts "headers=x", which
// spc_dvips_setup_handler then rejects because its key is "headers".
bool spc_dvips_check_special(const char *buf, int32_t len) {
  const char *p = buf, *endptr = buf + (uint32_t)len;
  skip_white(&p, endptr);
  if (p >= endptr)
    return false;
  size_t left = (size_t)(endptr - p);
  for (const auto &h : dvips_handlers) {
    size_t klen = strlen(h.key);
    if (left >= klen && !memcmp(p, h.key, klen)) {
      if (klen == 4 && h.key[3] == ':' && (h.key[2] == 'T' || h.key[2] == 't') && left <= 3)
        continue;
      return true;
    }
  }
  return false;
}

// Cuts the key from the front of the text, finds it in the table and leaves curptr at the first
// non-blank byte after it, where the handler starts reading.
int spc_dvips_setup_handler(spc_handler *handle, spc_env *spe, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  const char *key = args->curptr;
  while (args->curptr < args->endptr && isalpha((unsigned char)args->curptr[0]))
    args->curptr++;
  if (args->curptr < args->endptr && args->curptr[0] == ':') {
    args->curptr++;
    // The longer plotfile key has to be recognised here; otherwise the key would end at the colon
    // and the text would go to the literal handler as PostScript.
    if (args->endptr - args->curptr >= 10 && !memcmp(args->curptr, " plotfile ", 10))
      args->curptr += 10;
  } else if (args->endptr - args->curptr >= 2 && args->curptr[0] == '"' && args->curptr[1] == ' ') {
    args->curptr += 2;
  }
  size_t keylen = (size_t)(args->curptr - key);
  if (keylen < 1) {
    spc_warn(spe, "Not ps: special???");
    return -1;
  }
  for (const auto &h : dvips_handlers) {
    if (keylen == strlen(h.key) && !memcmp(key, h.key, keylen)) {
      skip_white(&args->curptr, args->endptr);
      args->command = h.key;
      // The key is set to "ps:" whichever entry matched; the matched key itself is kept in
      // args->command.
      handle->key = "ps:";
      handle->exec = h.exec;
      return 0;
    }
  }
  return -1;
}
