/* Specials of other drivers that documents still carry: postscriptbox,
 * the PDF colour stacks ("pdfcolorstackinit", "pdfcolorstack"), font
 * attribute dictionaries, and a few that only the page pre-scan reads.
 * Colour stacks marked "page" re-emit their top literal at every page start
 * and around every form, so the colour survives those boundaries. */
#include "specials/spc_misc.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device/mpost.h"
#include "device/pdfdev.h"
#include "device/pdfdraw.h"
#include "document/pdfdoc.h"
#include "fonts/font_stubs.h"
#include "images/pdfximage.h"
#include "pdf/pdfobj.h"
#include "pdf/pdfparse.h"
#include "specials/spc_pdfm.h"
#include "specials/spc_util.h"

// Serves a table of specials chosen by keyword: setup matches the leading word and installs the
// handler that reads the rest. Colour stacks keep PDF literals in a static array from their init
// special to the end of the document; the stack commands change or reread the top and write it to
// the page. Font attribute specials only queue a name, size and dictionary, which the end-document
// hook merges into the font resources. The begin-document hook must run first, since it sets up
// the stacks.
enum { NUM_COLOR_STACKS = 256, FONTATTR_ALLOC_STEP = 256 };

// The ID in a special is the index here. An empty stack counts as not initialised. The page flag
// selects the stacks that are re-emitted at boundaries, and direct selects raw output. Each stack
// owns the literals pushed on it.
static struct {
  int page;
  int direct;
  vdd_stack stack;
} spc_stack[NUM_COLOR_STACKS];

struct fontattr {
  char *font_name;
  double point_size;
  pdf_obj *attr;
};

static fontattr *fontattrs = nullptr;
static int num_fontattrs = 0, max_fontattrs = 0;

// Writes a literal into the page content. In direct mode it goes out as it is; otherwise the
// origin is moved to (x, y) before it and back after it, so (100, 200) is followed by (-100,
// -200). This restores the origin only if the literal leaves the matrix as it found it.
static void pdfcolorstack__set_litstr(pdf_obj *litstr, int direct, double x, double y) {
  if (!litstr)
    return;
  if (direct) {
    pdf_doc_add_page_content(" ", 1);
    pdf_doc_add_page_content((const char *)pdf_string_value(litstr),
                             (unsigned int)pdf_string_length(litstr));
  } else {
    pdf_tmatrix M = {1.0, 0.0, 0.0, 1.0, x, y};
    pdf_dev_concat(&M);
    pdf_doc_add_page_content(" ", 1);
    pdf_doc_add_page_content((const char *)pdf_string_value(litstr),
                             (unsigned int)pdf_string_length(litstr));
    M.e = -x;
    M.f = -y;
    pdf_dev_concat(&M);
  }
}

// Writes each top literal again without popping it. The depth is tested as well as the flag,
// because an init that failed after its options can leave page set on an empty stack.
static void emit_page_stacks(void) {
  for (int i = 0; i < NUM_COLOR_STACKS; i++) {
    if (!spc_stack[i].page || vdd_stack_depth(&spc_stack[i].stack) == 0)
      continue;
    pdfcolorstack__set_litstr((pdf_obj *)vdd_stack_top(&spc_stack[i].stack), spc_stack[i].direct, 0,
                              0);
  }
}

int spc_misc_at_begin_document(void) {
  /* Entries left by a run that ended through the abort path name objects
   * of that run; they are forgotten. */
  num_fontattrs = 0;
  // The end-of-document hook frees the array, so each run allocates it again unless an aborted one
  // left it behind.
  if (!fontattrs) {
    max_fontattrs = FONTATTR_ALLOC_STEP;
    fontattrs = NEW(max_fontattrs, fontattr);
  }
  for (auto &s : spc_stack) {
    s.page = s.direct = 0;
    vdd_stack_init(&s.stack);
  }
  return 0;
}

// Fonts are looked up here and not when the special is read, so a special may name a font that is
// defined later in the document. A font that is not found costs only a warning, and the entry is
// released either way.
static void process_fontattr(void) {
  for (int i = 0; i < num_fontattrs; i++) {
    fontattr *fa = &fontattrs[i];
    int font_id = pdf_font_findresource(fa->font_name, fa->point_size);
    if (font_id < 0) {
      vdd_warning("Could not find specified font resource: %s (%gpt)", fa->font_name,
                  fa->point_size);
    } else {
      pdf_obj *fontdict = pdf_get_font_resource(font_id);
      if (!fontdict)
        vdd_warning("Specified object not exist: %s (%gpt)", fa->font_name, fa->point_size);
      else
        pdf_merge_dict(fontdict, fa->attr);
    }
    free(fa->font_name);
    pdf_release_obj(fa->attr);
  }
  free(fontattrs);
  fontattrs = nullptr;
  num_fontattrs = max_fontattrs = 0;
}

int spc_misc_at_end_document(void) {
  process_fontattr();
  for (auto &s : spc_stack) {
    while (vdd_stack_depth(&s.stack) > 0)
      pdf_release_obj((pdf_obj *)vdd_stack_pop(&s.stack));
  }
  return 0;
}

int spc_misc_at_begin_page(void) {
  emit_page_stacks();
  return 0;
}

int spc_misc_at_begin_form(void) {
  emit_page_stacks();
  return 0;
}

int spc_misc_at_end_form(void) {
  emit_page_stacks();
  return 0;
}

/* ---------------------------------------------------------- postscriptbox */

static int spc_handler_postscriptbox(spc_env *spe, spc_arg *ap) {
  char filename[256], buf[512];
  if (ap->curptr >= ap->endptr) {
    spc_warn(spe, "No width/height/filename given for postscriptbox special.");
    return -1;
  }
  size_t len = (size_t)(ap->endptr - ap->curptr);
  // The special is bounded by a pointer, but sscanf needs a NUL, so at most 511 bytes are copied
  // to leave room for it.
  if (len > 511)
    len = 511;
  memcpy(buf, ap->curptr, len);
  buf[len] = '\0';
  spc_warn(spe, "%s", buf);
  transform_info ti;
  transform_info_clear(&ti);
  // Expects the form {100pt}{50pt}{fig.eps}. The limit of 255 in the pattern fits the 256-byte
  // filename buffer, and all three fields must convert.
  if (sscanf(buf, "{%lfpt}{%lfpt}{%255[^}]}", &ti.width, &ti.height, filename) != 3) {
    spc_warn(spe, "Syntax error in postscriptbox special?");
    return -1;
  }
  ap->curptr = ap->endptr;
  // TeX points become PDF units of 1/72 inch: 72.27pt gives 72.
  ti.width *= 72.0 / 72.27;
  ti.height *= 72.0 / 72.27;
  ti.flags |= INFO_HAS_WIDTH | INFO_HAS_HEIGHT;
  ov_input_handle handle = ovstub_input_open(filename, OV_INPUT_FORMAT_PICT, 0);
  if (!handle) {
    spc_warn(spe, "Could not open image file: %s", filename);
    return -1;
  }
  char line[512];
  // The first line that yields a bounding box ends the search. If none does, the flag stays unset
  // and the image is placed without a user box.
  while (ov_mfgets(line, sizeof line, handle)) {
    const char *p = line, *endptr = line + strlen(line);
    if (mps_scan_bbox(&p, endptr, &ti.bbox) >= 0) {
      ti.flags |= INFO_HAS_USER_BBOX;
      break;
    }
  }
  ovstub_input_close(handle);
  load_options options = {1, 0, nullptr};
  int form_id = pdf_ximage_load_image(nullptr, filename, options);
  spc_put_image(spe, form_id, &ti, spe->x_user, spe->y_user);
  return 0;
}

/* ------------------------------------------------------------ colour stacks */

static int read_stack_id(spc_env *spe, spc_arg *args, const char *invalid_message) {
  char *q = parse_number(&args->curptr, args->endptr);
  if (!q) {
    spc_warn(spe, "Stack ID number expected but not found.");
    return -1;
  }
  /* Long digit strings would overflow atoi; they are out of range anyway. */
  int id = strlen(q) > 6 ? 100000 : atoi(q);
  free(q);
  if (id < 0 || id >= NUM_COLOR_STACKS) {
    spc_warn(spe, invalid_message, id);
    return -1;
  }
  return id;
}

static int spc_handler_pdfcolorstackinit(spc_env *spe, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  if (args->curptr >= args->endptr)
    return -1;
  int id = read_stack_id(spe, args, "Invalid stack number specified: %d");
  if (id < 0)
    return -1;
  // A second init on a live stack is refused. Depth is the test, so an ID whose earlier init
  // pushed no literal may be tried again.
  if (vdd_stack_depth(&spc_stack[id].stack) > 0) {
    spc_warn(spe, "Stadk ID=%d already initialized?", id);
    return -1;
  }
  skip_white(&args->curptr, args->endptr);
  while (args->curptr < args->endptr) {
    char *q = parse_c_ident(&args->curptr, args->endptr);
    if (!q)
      break;
    if (!strcmp(q, "page"))
      spc_stack[id].page = 1;
    else if (!strcmp(q, "direct"))
      spc_stack[id].direct = 1;
    else
      spc_warn(spe, "Ignoring unknown option for pdfcolorstack special (init): %s", q);
    free(q);
    skip_white(&args->curptr, args->endptr);
  }
  if (args->curptr >= args->endptr) {
    spc_warn(spe, "No valid PDF literal specified.");
    return -1;
  }
  pdf_obj *litstr = parse_pdf_string(&args->curptr, args->endptr);
  if (litstr) {
    vdd_stack_push(&spc_stack[id].stack, litstr);
    pdfcolorstack__set_litstr(litstr, spc_stack[id].direct, 0, 0);
  }
  skip_white(&args->curptr, args->endptr);
  return 0;
}

static int spc_handler_pdfcolorstack(spc_env *spe, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  if (args->curptr >= args->endptr)
    return -1;
  int id = read_stack_id(spe, args, "Invalid stack ID specified: %d");
  if (id < 0)
    return -1;
  vdd_stack *st = &spc_stack[id].stack;
  int direct = spc_stack[id].direct;
  if (vdd_stack_depth(st) == 0) {
    spc_warn(spe, "Stack ID=%d not properly initialized?", id);
    return -1;
  }
  skip_white(&args->curptr, args->endptr);
  char *command = parse_c_ident(&args->curptr, args->endptr);
  if (!command)
    return -1;
  pdf_coord cp;
  spc_get_current_point(spe, &cp);
  // Failures below set error and do not return, so that command is freed at the single exit.
  int error = 0;
  if (!strcmp(command, "set")) {
    skip_white(&args->curptr, args->endptr);
    if (args->curptr >= args->endptr) {
      error = -1;
    } else {
      pdf_obj *top = (pdf_obj *)vdd_stack_pop(st);
      if (!top) {
        spc_warn(spe, "Stack empty!");
        error = -1;
      } else {
        pdf_release_obj(top);
        pdf_obj *litstr = parse_pdf_string(&args->curptr, args->endptr);
        if (litstr) {
          vdd_stack_push(st, litstr);
          pdfcolorstack__set_litstr(litstr, direct, cp.x, cp.y);
        }
        skip_white(&args->curptr, args->endptr);
      }
    }
  } else if (!strcmp(command, "push")) {
    skip_white(&args->curptr, args->endptr);
    if (args->curptr >= args->endptr) {
      error = -1;
    } else {
      pdf_obj *litstr = parse_pdf_string(&args->curptr, args->endptr);
      if (litstr) {
        vdd_stack_push(st, litstr);
        pdfcolorstack__set_litstr(litstr, direct, cp.x, cp.y);
        skip_white(&args->curptr, args->endptr);
      }
    }
  } else if (!strcmp(command, "pop")) {
    // The last literal has to stay as the base colour. After init A and push B, one pop releases B
    // and writes A again; a second pop is refused as underflow.
    if (vdd_stack_depth(st) <= 1) {
      spc_warn(spe, "Stack underflow");
      error = -1;
    } else {
      pdf_release_obj((pdf_obj *)vdd_stack_pop(st));
      // Popping does not undo what is already in the page content, so the uncovered literal is
      // written again to bring its colour back.
      pdfcolorstack__set_litstr((pdf_obj *)vdd_stack_top(st), direct, cp.x, cp.y);
    }
  } else if (!strcmp(command, "current")) {
    pdf_obj *top = (pdf_obj *)vdd_stack_top(st);
    if (!top) {
      spc_warn(spe, "Stack empty!");
      error = -1;
    } else {
      pdfcolorstack__set_litstr(top, direct, cp.x, cp.y);
      skip_white(&args->curptr, args->endptr);
    }
  } else {
    spc_warn(spe, "Unknown action: %s", command);
  }
  if (error)
    spc_warn(spe, "Error occurred while processing pdfcolorstack: id=%d command=\"%s\"", id,
             command);
  free(command);
  return error;
}

/* ------------------------------------------------------- font attributes */

static int spc_handler_pdffontattr(spc_env *spe, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  if (args->curptr >= args->endptr)
    return -1;
  char *fontname = parse_ident(&args->curptr, args->endptr);
  if (!fontname) {
    spc_warn(spe, "Missing a font name.");
    return -1;
  }
  skip_white(&args->curptr, args->endptr);
  double fontsize = 0.0;
  // The size is optional: a '<' here already starts the dictionary, so "cmr10 <<...>>" leaves
  // fontsize at 0.0.
  if (args->curptr < args->endptr && *args->curptr != '<') {
    if (vdd_util_read_length(&fontsize, &args->curptr, args->endptr, 1.0) < 0) {
      spc_warn(spe, "Font size expected but not found.");
      free(fontname);
      return -1;
    }
    skip_white(&args->curptr, args->endptr);
  }
  pdf_obj *fontdict =
      parse_pdf_object_extended(&args->curptr, args->endptr, nullptr, parse_pdf_reference, spe);
  if (!fontdict) {
    spc_warn(spe, "Failed to parse a PDF dictionary object: %s", fontname);
    free(fontname);
    return -1;
  }
  if (pdf_obj_typeof(fontdict) != PDF_DICT) {
    spc_warn(spe, "PDF dict expected but non-dict object found: %s", fontname);
    pdf_release_obj(fontdict);
    free(fontname);
    return -1;
  }
  skip_white(&args->curptr, args->endptr);
  if (!fontattrs) {
    max_fontattrs = FONTATTR_ALLOC_STEP;
    fontattrs = NEW(max_fontattrs, fontattr);
  }
  if (num_fontattrs >= max_fontattrs) {
    max_fontattrs += FONTATTR_ALLOC_STEP;
    fontattrs = RENEW(fontattrs, max_fontattrs, fontattr);
  }
  // Ownership of the name and dictionary passes to the array here, which is why the error paths
  // above free them and this one does not.
  fontattrs[num_fontattrs++] = {fontname, fontsize, fontdict};
  return 0;
}

// A key must have the shape that setup scans: letters, then an optional colon. One with a digit in
// it would pass the check but find no match in setup.
static const spc_handler misc_handlers[] = {
    {"postscriptbox", spc_handler_postscriptbox},
    {"pdfcolorstackinit", spc_handler_pdfcolorstackinit},
    {"pdfcolorstack", spc_handler_pdfcolorstack},
    {"pdffontattr", spc_handler_pdffontattr},
    {"landscape", spc_handler_null},
    {"papersize", spc_handler_null},
    {"src:", spc_handler_null},
    {"pos:", spc_handler_null},
    {"om:", spc_handler_null},
};

// A prefix test, looser than setup: "landscapes" passes here but is refused there, where the whole
// word must match. The length is compared first so that memcmp stays inside the buffer.
bool spc_misc_check_special(const char *buffer, int32_t size) {
  const char *p = buffer, *endptr = buffer + (uint32_t)size;
  skip_white(&p, endptr);
  size_t left = (size_t)(endptr - p);
  for (const auto &h : misc_handlers) {
    size_t klen = strlen(h.key);
    if (left >= klen && !memcmp(p, h.key, klen))
      return true;
  }
  return false;
}

// The keyword is the run of letters plus one optional colon, so "papersize=..." gives "papersize"
// and "src:12" gives "src:".
int spc_misc_setup_handler(spc_handler *handle, spc_env *, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  const char *key = args->curptr;
  while (args->curptr < args->endptr && isalpha((unsigned char)args->curptr[0]))
    args->curptr++;
  if (args->curptr < args->endptr && args->curptr[0] == ':')
    args->curptr++;
  size_t keylen = (size_t)(args->curptr - key);
  if (keylen < 1)
    return -1;
  for (const auto &h : misc_handlers) {
    // Equal length is required, so "pdfcolorstackinit" is not taken for "pdfcolorstack", whatever
    // the table order.
    if (keylen == strlen(h.key) && !memcmp(key, h.key, keylen)) {
      skip_white(&args->curptr, args->endptr);
      args->command = h.key;
      handle->key = "???:";
      handle->exec = h.exec;
      return 0;
    }
  }
  return -1;
}
