/* "html:" specials: an "a href" anchor becomes a link annotation whose
 * boxes are collected until "</a>", an "a name" anchor a named destination,
 * "base" sets the address that later links are relative to, and "img"
 * places an image. One tag is read per special. */
#include "specials/spc_html.h"

#include <ctype.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "device/pdfdev.h"
#include "device/pdfdraw.h"
#include "document/pdfdoc.h"
#include "images/pdfximage.h"
#include "pdf/pdfobj.h"
#include "pdf/pdfparse.h"
#include "specials/spc_util.h"

// Turns the text after the "html:" prefix into PDF objects, one tag per call. Setup strips the
// prefix and installs the default handler, which parses the tag into a lowercased name and an
// attribute dictionary, dispatches on the name and then releases the dictionary. An anchor spans
// several specials, so the open link and its type stay in static state between the opening and
// closing tags; the base address stays there until the document ends. The begin-document hook must
// run first to reset that state.
enum { ANCHOR_TYPE_NONE = -1, ANCHOR_TYPE_HREF = 0, ANCHOR_TYPE_NAME = 1 };
enum {
  HTML_TAG_NAME_MAX = 127,
  HTML_TAG_TYPE_OPEN = 1,
  HTML_TAG_TYPE_CLOSE = 2,
  HTML_TAG_TYPE_EMPTY = 3
};

// One anchor at most is open at a time. link_dict is set only for an open href anchor and holds
// this file's own reference to the annotation; pending_type is non-negative while either kind is
// open. baseurl is a heap copy owned here.
static struct {
  pdf_obj *link_dict;
  char *baseurl;
  int pending_type;
} _html_state = {nullptr, nullptr, ANCHOR_TYPE_NONE};

static void reset_state(void) {
  _html_state.link_dict = nullptr;
  _html_state.baseurl = nullptr;
  _html_state.pending_type = ANCHOR_TYPE_NONE;
}

int spc_html_at_begin_document(void) {
  reset_state();
  return 0;
}

int spc_html_at_begin_page(void) {
  if (_html_state.pending_type != ANCHOR_TYPE_NONE)
    vdd_warning("...html anchor continues from previous page processed...");
  return 0;
}

int spc_html_at_end_page(void) {
  if (_html_state.pending_type != ANCHOR_TYPE_NONE)
    vdd_warning("Unclosed html anchor at end-of-page!");
  return 0;
}

int spc_html_at_end_document(void) {
  // This must come before reset_state, which drops the pointers without releasing anything.
  free(_html_state.baseurl);
  if (_html_state.pending_type >= 0 || _html_state.link_dict) {
    vdd_warning("Unclosed html anchor found.");
    pdf_release_obj(_html_state.link_dict);
  }
  reset_state();
  return 0;
}

static void skip_space(const char **pp, const char *endptr) {
  while (*pp < endptr && isspace((unsigned char)**pp))
    (*pp)++;
}

static bool is_delim(char c) { return c == '/' || c == '>' || isspace((unsigned char)c); }

/* Reads one tag; -1 on a syntax error with the cursor where it stopped. */
static int read_html_tag(char *name, pdf_obj *attr, int *type, const char **pp,
                         const char *endptr) {
  const char *p = *pp;
  int error = 0;
  skip_space(&p, endptr);
  if (p >= endptr || *p != '<')
    return -1;
  *type = HTML_TAG_TYPE_OPEN;
  p++;
  skip_space(&p, endptr);
  if (p < endptr && *p == '/') {
    *type = HTML_TAG_TYPE_CLOSE;
    p++;
    skip_space(&p, endptr);
  }
  int n = 0;
  // The loop stops after 127 characters at the latest. A longer name leaves p on a non-delimiter
  // and is refused below, so it is not cut short and mistaken for another tag.
  for (; p < endptr && n < HTML_TAG_NAME_MAX && !is_delim(*p); n++, p++)
    name[n] = (char)tolower((unsigned char)*p);
  name[n] = '\0';
  if (n == 0 || p >= endptr || !is_delim(*p)) {
    *pp = p;
    return -1;
  }
  skip_space(&p, endptr);
  while (p < endptr && *p != '/' && *p != '>') {
    const char *s = p;
    while (p < endptr && (isalnum((unsigned char)*p) || *p == ':' || *p == '-'))
      p++;
    size_t klen = (size_t)(p - s);
    // Only quoted values with no space around '=' are accepted: a="" passes with the minimum of
    // three bytes after the key, while a=1 and a = "1" fail. A stray character such as '&' gives
    // an empty key and fails too.
    if (klen == 0 || endptr - p < 3 || p[0] != '=' || (p[1] != '"' && p[1] != '\'')) {
      error = -1;
      break;
    }
    char qchr = p[1];
    p += 2;
    const char *v = p;
    while (p < endptr && *p != qchr)
      p++;
    if (p >= endptr) {
      error = -1;
      break;
    }
    char *kp = NEW(klen + 1, char);
    for (size_t i = 0; i < klen; i++)
      kp[i] = (char)tolower((unsigned char)s[i]);
    kp[klen] = '\0';
    /* The value keeps a NUL byte after its text, so readers use it as a C
     * string. */
    size_t vlen = (size_t)(p - v);
    char *vbuf = NEW(vlen + 1, char);
    memcpy(vbuf, v, vlen);
    vbuf[vlen] = '\0';
    pdf_add_dict(attr, pdf_new_name(kp), pdf_new_string(vbuf, vlen + 1));
    free(kp);
    free(vbuf);
    p++;
    skip_space(&p, endptr);
  }
  if (!error && p < endptr && *p == '/') {
    *type = HTML_TAG_TYPE_EMPTY;
    p++;
    skip_space(&p, endptr);
  }
  if (!error && (p >= endptr || *p != '>'))
    error = -1;
  if (!error)
    p++;
  *pp = p;
  return error;
}

static const char *attr_text(pdf_obj *attr, const char *key) {
  pdf_obj *v = pdf_lookup_dict(attr, key);
  return v ? (const char *)pdf_string_value(v) : nullptr;
}

// Drops one trailing slash of the base and adds one unless name is empty or brings its own, so
// "base/" with "x.html" and "base" with "/x.html" both give "base/x.html". The caller frees the
// result.
static char *fqurl(const char *baseurl, const char *name) {
  size_t len = strlen(name);
  if (baseurl)
    len += strlen(baseurl) + 1;
  char *q = NEW(len + 1, char);
  *q = '\0';
  if (baseurl && baseurl[0]) {
    strcpy(q, baseurl);
    // baseurl[0] was tested above, so q is not empty and the index cannot fall below zero.
    char *p = q + strlen(q) - 1;
    if (*p == '/')
      *p = '\0';
    if (name[0] && name[0] != '/')
      strcat(q, "/");
  }
  strcat(q, name);
  return q;
}

static int html_open_link(spc_env *spe, const char *name) {
  _html_state.link_dict = pdf_new_dict();
  pdf_add_dict(_html_state.link_dict, pdf_new_name("Type"), pdf_new_name("Annot"));
  pdf_add_dict(_html_state.link_dict, pdf_new_name("Subtype"), pdf_new_name("Link"));
  pdf_obj *color = pdf_new_array();
  pdf_add_array(color, pdf_new_number(0.0));
  pdf_add_array(color, pdf_new_number(0.0));
  pdf_add_array(color, pdf_new_number(1.0));
  pdf_add_dict(_html_state.link_dict, pdf_new_name("C"), color);
  char *url = fqurl(_html_state.baseurl, name);
  // A fragment such as "#sec1" becomes a jump to the named destination "sec1" in this document.
  // With a base of "base" the joined text is "base/#sec1", which takes the URI branch instead.
  if (url[0] == '#') {
    pdf_add_dict(_html_state.link_dict, pdf_new_name("Dest"),
                 pdf_new_string(url + 1, strlen(url + 1)));
  } else {
    pdf_obj *action = pdf_new_dict();
    pdf_add_dict(action, pdf_new_name("Type"), pdf_new_name("Action"));
    pdf_add_dict(action, pdf_new_name("S"), pdf_new_name("URI"));
    pdf_add_dict(action, pdf_new_name("URI"), pdf_new_string(url, strlen(url)));
    pdf_add_dict(_html_state.link_dict, pdf_new_name("A"), pdf_link_obj(action));
    pdf_release_obj(action);
  }
  free(url);
  // The annotation code gets a second reference; the one in _html_state stays until the closing
  // tag releases it.
  spc_begin_annot(spe, pdf_link_obj(_html_state.link_dict));
  _html_state.pending_type = ANCHOR_TYPE_HREF;
  return 0;
}

// Builds an XYZ destination at the current point. The nulls tell a PDF viewer to keep its present
// left edge and zoom. The top lies 24 units above the point, so a baseline at 700 gives 724 and
// its text stays in view.
static int html_open_dest(spc_env *spe, const char *name, size_t len) {
  pdf_coord cp = {spe->x_user, spe->y_user};
  pdf_dev_transform(&cp, nullptr);
  pdf_obj *page_ref = pdf_doc_get_reference("@THISPAGE");
  pdf_obj *array = pdf_new_array();
  pdf_add_array(array, page_ref);
  pdf_add_array(array, pdf_new_name("XYZ"));
  pdf_add_array(array, pdf_new_null());
  pdf_add_array(array, pdf_new_number(cp.y + 24.0));
  pdf_add_array(array, pdf_new_null());
  int error = pdf_doc_add_names("Dests", name, (int)len, array);
  if (error)
    spc_warn(spe, "Failed to add named destination: %s", name);
  // Set even when adding the name failed, so the matching closing tag is still accepted.
  _html_state.pending_type = ANCHOR_TYPE_NAME;
  return error;
}

static int spc_html__anchor_open(spc_env *spe, pdf_obj *attr) {
  // Refusing here keeps the outer anchor intact: a new link would overwrite link_dict and lose its
  // reference.
  if (_html_state.pending_type >= 0 || _html_state.link_dict) {
    spc_warn(spe, "Nested html anchors found!");
    return -1;
  }
  pdf_obj *href = pdf_lookup_dict(attr, "href");
  pdf_obj *name = pdf_lookup_dict(attr, "name");
  if (href && name) {
    spc_warn(spe, "Sorry, you can't have both \"href\" and \"name\" in anchor tag...");
    return -1;
  }
  if (href)
    return html_open_link(spe, (const char *)pdf_string_value(href));
  if (name) {
    const char *s = (const char *)pdf_string_value(name);
    return html_open_dest(spe, s, strlen(s));
  }
  spc_warn(spe, "You should have \"href\" or \"name\" in anchor tag!");
  return -1;
}

// Only an href anchor has an annotation to finish and a reference to give back. A name anchor did
// its work on opening, so closing it just clears the type.
static int spc_html__anchor_close(spc_env *spe) {
  switch (_html_state.pending_type) {
  case ANCHOR_TYPE_HREF:
    if (_html_state.link_dict) {
      spc_end_annot(spe);
      pdf_release_obj(_html_state.link_dict);
      _html_state.link_dict = nullptr;
    }
    _html_state.pending_type = ANCHOR_TYPE_NONE;
    return 0;
  case ANCHOR_TYPE_NAME: _html_state.pending_type = ANCHOR_TYPE_NONE; return 0;
  default: spc_warn(spe, "No corresponding opening tag for html anchor."); return -1;
  }
}

static int spc_html__base_empty(spc_env *spe, pdf_obj *attr) {
  const char *vp = attr_text(attr, "href");
  if (!vp) {
    spc_warn(spe, "\"href\" not found for \"base\" tag!");
    return -1;
  }
  if (_html_state.baseurl) {
    spc_warn(spe, "\"baseurl\" changed: \"%s\" --> \"%s\"", _html_state.baseurl, vp);
    free(_html_state.baseurl);
  }
  // vp points into the attribute dictionary, which the handler releases after this call, so the
  // address has to be copied.
  _html_state.baseurl = NEW(strlen(vp) + 1, char);
  strcpy(_html_state.baseurl, vp);
  return 0;
}

// Converts a length to PDF units of 1/72 inch: "1in", "2.54cm" and "72.27pt" all give 72. A bare
// number is taken as already in those units, as is an unknown unit after a warning. Text without a
// number gives 0.
static double atopt(const char *a) {
  static const struct {
    const char *name;
    double factor;
  } units[] = {{"pt", 72.0 / 72.27},
               {"in", 72.0},
               {"cm", 72.0 / 2.54},
               {"mm", 7.2 / 2.54},
               {"bp", 1.0},
               {"pc", 12.0 * 72.0 / 72.27},
               {"dd", 1238.0 / 1157.0 * 72.0 / 72.27},
               {"cc", 12.0 * 1238.0 / 1157.0 * 72.0 / 72.27},
               {"sp", 72.0 / 72.27 / 65536},
               {"px", 1.0}};
  const char *p = a, *endptr = a + strlen(a);
  char *q = parse_float_decimal(&p, endptr);
  if (!q) {
    vdd_warning("Invalid length value: %s (%c)", a, *p);
    return 0.0;
  }
  double v = atof(q);
  free(q);
  q = parse_c_ident(&p, endptr);
  if (q) {
    double u = -1;
    for (const auto &unit : units)
      if (!strcmp(q, unit.name))
        u = unit.factor;
    if (u < 0) {
      vdd_warning("Unknown unit of measure: %s", q);
      u = 1.0;
    }
    v *= u;
    free(q);
  }
  return v;
}

/* One transform of an svg:transform list; -1 on a syntax error. */
static int cvt_a_to_tmatrix(pdf_tmatrix *M, const char *ptr, const char **nextptr) {
  const char *p = ptr, *endptr = ptr + strlen(ptr);
  static const char *const keys[] = {"matrix", "translate", "scale", "rotate", "skewX", "skewY"};
  skip_space(&p, endptr);
  char *q = parse_c_ident(&p, endptr);
  if (!q)
    return -1;
  int k = 0;
  // k ends at 6 when no keyword matches. Such a transform is still parsed and then yields the
  // identity matrix, so an unknown name has no effect.
  for (; k < 6 && strcmp(q, keys[k]); k++)
    ;
  free(q);
  skip_space(&p, endptr);
  if (p >= endptr || *p != '(')
    return -1;
  p++;
  skip_space(&p, endptr);
  double v[6];
  int n = 0;
  // Values may be separated by white space, a comma or both. Six are stored at most; a seventh
  // leaves p short of ')' and the test below fails.
  for (; n < 6 && p < endptr && *p != ')';) {
    q = parse_float_decimal(&p, endptr);
    if (!q)
      break;
    v[n++] = atof(q);
    free(q);
    if (p < endptr && *p == ',')
      p++;
    skip_space(&p, endptr);
    if (p < endptr && *p == ',') {
      p++;
      skip_space(&p, endptr);
    }
  }
  if (p >= endptr || *p != ')')
    return -1;
  p++;
  const double deg = 3.141592653589793 / 180.0;
  // Each known keyword checks its own argument count. Vertical offsets are negated because the SVG
  // y axis points down and the PDF one up: "translate(10,20)" gives e = 10 and f = -20. A single
  // scale value serves both axes.
  switch (k) {
  case 0:
    if (n != 6)
      return -1;
    *M = {v[0], v[2], v[1], v[3], v[4], -v[5]};
    break;
  case 1:
    if (n != 1 && n != 2)
      return -1;
    *M = {1, 0, 0, 1, v[0], n == 2 ? -v[1] : 0.0};
    break;
  case 2:
    if (n != 1 && n != 2)
      return -1;
    *M = {v[0], 0, 0, n == 2 ? v[1] : v[0], 0, 0};
    break;
  case 3: {
    if (n != 1 && n != 3)
      return -1;
    double c = cos(v[0] * deg), s = sin(v[0] * deg);
    *M = {c, -s, s, c, n == 3 ? v[1] : 0.0, n == 3 ? -v[2] : 0.0};
    break;
  }
  case 4:
    if (n != 1)
      return -1;
    *M = {1, tan(v[0] * deg), 0, 1, 0, 0};
    break;
  case 5:
    if (n != 1)
      return -1;
    *M = {1, 0, tan(v[0] * deg), 1, 0, 0};
    break;
  default: *M = {1, 0, 0, 1, 0, 0}; break;
  }
  *nextptr = p;
  return 0;
}

/* new = N x old, in PDF matrix order. */
static void premultiply(pdf_tmatrix *old, const pdf_tmatrix *N) {
  // The result is built aside because the old entries are still needed for later ones. With old =
  // translate(10,0) and N = scale(2), a and d become 2 and e stays 10: a point is scaled first,
  // then moved, as an SVG list asks.
  pdf_tmatrix r;
  r.a = N->a * old->a + N->b * old->c;
  r.b = N->a * old->b + N->b * old->d;
  r.c = N->c * old->a + N->d * old->c;
  r.d = N->c * old->b + N->d * old->d;
  r.e = N->e * old->a + N->f * old->c + old->e;
  r.f = N->e * old->b + N->f * old->d + old->f;
  *old = r;
}

static int spc_html__img_empty(spc_env *spe, pdf_obj *attr) {
  spc_warn(spe, "html \"img\" tag found (not completed, plese don't use!).");
  const char *src = attr_text(attr, "src");
  if (!src) {
    spc_warn(spe, "\"src\" attribute not found for \"img\" tag!");
    return -1;
  }
  transform_info ti;
  transform_info_clear(&ti);
  const char *obj;
  if ((obj = attr_text(attr, "width"))) {
    ti.width = atopt(obj);
    ti.flags |= INFO_HAS_WIDTH;
  }
  if ((obj = attr_text(attr, "height"))) {
    ti.height = atopt(obj);
    ti.flags |= INFO_HAS_HEIGHT;
  }
  double alpha = 1.0;
  if ((obj = attr_text(attr, "svg:opacity"))) {
    alpha = atof(obj);
    // The negated range test also refuses a NaN from atof; a refused value falls back to fully
    // opaque.
    if (!(alpha >= 0.0 && alpha <= 1.0)) {
      spc_warn(spe, "Invalid opacity value: %s", obj);
      alpha = 1.0;
    }
  }
  if ((obj = attr_text(attr, "svg:transform"))) {
    const char *p = obj, *endptr = obj + strlen(obj);
    skip_space(&p, endptr);
    // Each pass consumes one transform, so the loop advances to the end of the string. A syntax
    // error returns before the image is loaded, and nothing is placed.
    while (p < endptr) {
      pdf_tmatrix N;
      if (cvt_a_to_tmatrix(&N, p, &p) < 0) {
        spc_warn(spe, "Error in html \"img\" tag attribute.");
        return -1;
      }
      premultiply(&ti.matrix, &N);
      skip_space(&p, endptr);
      if (p < endptr && *p == ',') {
        p++;
        skip_space(&p, endptr);
      }
    }
  }
  load_options options = {1, 0, nullptr};
  int id = pdf_ximage_load_image(nullptr, src, options);
  if (alpha == 1.0) {
    spc_put_image(spe, id, &ti, spe->x_user, spe->y_user);
  } else {
    // "ca" is the PDF constant alpha that also applies to images. The state is pushed before the
    // image and popped after it so that later content keeps its own opacity.
    pdf_obj *dict = pdf_new_dict();
    pdf_add_dict(dict, pdf_new_name("Type"), pdf_new_name("ExtGState"));
    pdf_add_dict(dict, pdf_new_name("ca"), pdf_new_number(alpha));
    pdf_dev_xgstate_push(dict);
    spc_put_image(spe, id, &ti, spe->x_user, spe->y_user);
    pdf_dev_xgstate_pop();
  }
  return 0;
}

static int spc_handler_html_default(spc_env *spe, spc_arg *ap) {
  if (ap->curptr >= ap->endptr)
    return 0;
  char name[HTML_TAG_NAME_MAX + 1];
  int type = HTML_TAG_TYPE_OPEN;
  pdf_obj *attr = pdf_new_dict();
  int error = read_html_tag(name, attr, &type, &ap->curptr, ap->endptr);
  if (error) {
    pdf_release_obj(attr);
    return error;
  }
  if (!strcmp(name, "a")) {
    if (type == HTML_TAG_TYPE_CLOSE)
      error = spc_html__anchor_close(spe);
    else
      error = spc_html__anchor_open(spe, attr);
  } else if (!strcmp(name, "base")) {
    if (type == HTML_TAG_TYPE_CLOSE) {
      spc_warn(spe, "Close tag for \"base\"???");
      error = -1;
    } else {
      error = spc_html__base_empty(spe, attr);
    }
  } else if (!strcmp(name, "img")) {
    if (type == HTML_TAG_TYPE_CLOSE) {
      spc_warn(spe, "Close tag for \"img\"???");
      error = -1;
    } else {
      error = spc_html__img_empty(spe, attr);
    }
  }
  // Tags with other names arrive here with error still 0, so they are ignored without a warning.
  pdf_release_obj(attr);
  skip_space(&ap->curptr, ap->endptr);
  return error;
}

bool spc_html_check_special(const char *buf, int32_t len) {
  const char *p = buf, *endptr = buf + (uint32_t)len;
  skip_space(&p, endptr);
  return endptr - p > 4 && !memcmp(p, "html:", 5);
}

// Returns -1 unless the prefix is there. On success the cursor is left at the tag itself, where
// the handler starts reading.
int spc_html_setup_handler(spc_handler *sph, spc_env *, spc_arg *ap) {
  skip_space(&ap->curptr, ap->endptr);
  if (ap->endptr - ap->curptr <= 4 || memcmp(ap->curptr, "html:", 5))
    return -1;
  ap->command = "";
  sph->key = "html:";
  sph->exec = spc_handler_html_default;
  ap->curptr += 5;
  skip_space(&ap->curptr, ap->endptr);
  return 0;
}
