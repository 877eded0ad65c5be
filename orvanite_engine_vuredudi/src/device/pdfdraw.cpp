/* Graphics state of the PDF output.
 *
 * A stack of graphics states mirrors the q/Q operators written to the page
 * (or form) content. The top state holds the current transformation matrix,
 * the current point, the path under construction, the line parameters and
 * the colours last written; drawing code builds paths here in user space and
 * they reach the content only when painted or used for clipping. Parameter
 * operators are written only when a value changes, so that repeated specials
 * do not bloat the content.
 *
 * A second stack holds the ExtGState parameter sets that specials push and
 * pop; each change is applied through a named ExtGState resource. */

#include "device/pdfdraw.h"

#include <assert.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device/numbers.h"
#include "device/pdfcolor.h"
#include "device/pdfdev.h"
#include "document/pdfdoc.h"
#include "pdf/pdfobj.h"
#include "pdf/pdfparse.h"
#include "vdd_utils.h"

namespace {

/* Below this a determinant, radius or angle counts as zero. */
constexpr double INVERTIBLE_EPS = 2.5e-16;
/* Two path points closer than this in both coordinates are the same. */
constexpr double SAME_POINT_EPS = 1e-7;

constexpr int FORMAT_BUFF_LEN = 1024;
/* Longest text of one path element: three points of two numbers, each
 * number at most 25 characters (the formatter keeps 15 integer digits). */
constexpr int PATH_ELEM_TEXT_MAX = 3 * (2 + 2 * 25) + 2;
// Size of the pattern array in each graphics state; pdf_dev_setdash asserts that a new pattern
// fits.
constexpr int DASH_PATTERN_MAX = 16;
/* Bound on the cubic segments of one arc (each at most 90 degrees). */
constexpr int ARC_SEGMENTS_MAX = 65536;

// The values from 0 up index petypes, so the two lists must keep the same order. PE_TYPE__INVALID
// must not reach a table lookup.
enum {
  PE_TYPE__INVALID = -1,
  PE_TYPE__MOVETO = 0,
  PE_TYPE__LINETO = 1,
  PE_TYPE__CURVETO = 2,
  PE_TYPE__CURVETO_V = 3,
  PE_TYPE__CURVETO_Y = 4,
  PE_TYPE__CLOSEPATH = 5
};

// Operator letter and number of stored points for each element type. The v and y curves store two
// points because one control point coincides with an end of the curve, and h stores none.
const struct {
  char opchr;
  int n_pts;
} petypes[] = {{'m', 1}, {'l', 1}, {'c', 3}, {'v', 2}, {'y', 2}, {'h', 0}};

struct pa_elem {
  int32_t type;
  pdf_coord p[3];
};

// Growable array of elements. The first num_paths slots are in use and max_paths are allocated;
// path is null until the first growth. The array belongs to this record and is freed by
// clear_a_path.
struct pdf_path {
  int32_t num_paths;
  int32_t max_paths;
  pa_elem *path;
};

// One level of the state stack. The point cp and the path are in the user space of matrix, so a
// change of matrix has to remap both. The parameters record what was last written, which is what
// the setters compare against. The state owns its path array, its colours and one reference to
// extgstate; a null extgstate means that no ExtGState has been applied at this level, and the
// defaults are assumed.
struct pdf_gstate {
  pdf_coord cp;
  pdf_tmatrix matrix;
  pdf_color strokecolor;
  pdf_color fillcolor;
  struct {
    int32_t num_dash;
    double pattern[DASH_PATTERN_MAX];
    double offset;
  } linedash;
  double linewidth;
  int32_t linecap;
  int32_t linejoin;
  double miterlimit;
  int32_t flatness;
  pdf_path path;
  pdf_obj *extgstate;
};

// Each entry holds one reference to both dictionaries, released by free_xgs_entry.
struct xgs_entry {
  pdf_obj *object;     /* the dictionary that was pushed */
  pdf_obj *accumlated; /* the ExtGState in force after the push */
};

vdd_stack gs_stack;
vdd_stack xgs_stack;
// Number for the next ExtGState resource name. It grows with each change applied, pops and resets
// included, so a name is not used twice in one output.
int xgs_count = 0;
// Shared scratch buffer for operator text. Its content has to be handed to the page before another
// function here formats into it, so nothing may be kept in it across calls.
char fmt_buf[FORMAT_BUFF_LEN];

// Values assumed before the first push. Line width, cap, join, miter limit and flatness agree with
// those set by init_a_gstate. Each accumulated dictionary starts from these entries, so popping
// the last push finds a value to go back to for each key listed here.
const char default_xgs[] = "<< /Type /ExtGState   /LW 1 /LC 0 /LJ 0 /ML 10 /D [[] 0]   "
                           "/RI /RelativeColorimetric /SA false /BM /Normal /SMask /None   "
                           "/AIS false /TK false /CA 1 /ca 1   /OP false /op false /OPM 0 /FL 1>>";

// Parses a new dictionary on each call; the caller holds the reference and must release it.
pdf_obj *get_default_xgs(void) {
  const char *p = default_xgs;
  return parse_pdf_dict(&p, default_xgs + strlen(default_xgs), NULL);
}

/* ------------------------------------------------------------- matrices */

void pdf_coord__transform(pdf_coord *p, const pdf_tmatrix *M) {
  // Both old coordinates are saved first, because p->x is overwritten before p->y is computed.
  double x = p->x, y = p->y;
  p->x = x * M->a + y * M->c + M->e;
  p->y = x * M->b + y * M->d + M->f;
}

// For distances and directions: the translation e, f is left out, so a vector does not depend on
// where the origin lies.
void pdf_coord__dtransform(pdf_coord *p, const pdf_tmatrix *M) {
  double x = p->x, y = p->y;
  p->x = x * M->a + y * M->c;
  p->y = x * M->b + y * M->d;
}

// Returns -1 and leaves W untouched when the determinant is too close to zero. W and M must be
// different objects, since M is still read after the first fields of W are written. For M = [2 0 0
// 2 10 0] the determinant is 4 and W becomes [0.5 0 0 0.5 -5 0].
int pdf_invertmatrix(pdf_tmatrix *W, const pdf_tmatrix *M) {
  double det = M->a * M->d - M->b * M->c;
  if (fabs(det) < INVERTIBLE_EPS)
    return -1;
  W->a = M->d / det;
  W->b = -M->b / det;
  W->c = -M->c / det;
  W->d = M->a / det;
  W->e = (M->c * M->f - M->d * M->e) / det;
  W->f = (M->b * M->e - M->a * M->f) / det;
  return 0;
}

// When M cannot be inverted, p keeps its value and only a warning tells of it.
void pdf_coord__idtransform(pdf_coord *p, const pdf_tmatrix *M) {
  pdf_tmatrix W;
  if (pdf_invertmatrix(&W, M) < 0) {
    vdd_warning("Inverting matrix with zero determinant...");
    return;
  }
  pdf_coord__dtransform(p, &W);
}

/* C := M followed by C. */
void pdf_concatmatrix(pdf_tmatrix *C, const pdf_tmatrix *M) {
  // The old C is needed for all six results, so it is copied before being overwritten.
  pdf_tmatrix T = *C;
  C->a = M->a * T.a + M->b * T.c;
  C->b = M->a * T.b + M->b * T.d;
  C->c = M->c * T.a + M->d * T.c;
  C->d = M->c * T.b + M->d * T.d;
  C->e = T.e + M->e * T.a + M->f * T.c;
  C->f = T.f + M->e * T.b + M->f * T.d;
}

int same_point(const pdf_coord *p, const pdf_coord *q) {
  return fabs(p->x - q->x) < SAME_POINT_EPS && fabs(p->y - q->y) < SAME_POINT_EPS;
}

/* ---------------------------------------------------------------- paths */

void init_a_path(pdf_path *p) {
  p->num_paths = 0;
  p->max_paths = 0;
  p->path = NULL;
}

void pdf_path__clearpath(pdf_path *p) { p->num_paths = 0; }

void clear_a_path(pdf_path *p) {
  free(p->path);
  init_a_path(p);
}

// Makes room for at least max_pe elements, growing by eight or more at a time. The array may move,
// so element pointers taken before the call are no longer valid; the callers fetch theirs
// afterwards.
void pdf_path__growpath(pdf_path *p, int32_t max_pe) {
  if (max_pe < p->max_paths)
    return;
  int32_t grown = p->max_paths + 8;
  p->max_paths = grown > max_pe ? grown : max_pe;
  p->path = RENEW(p->path, p->max_paths, pa_elem);
}

// Overwrites p1->path without freeing it, so p1 must be freshly initialised or cleared. Capacity
// is at least eight, even for an empty source.
void pdf_path__copypath(pdf_path *p1, const pdf_path *p0) {
  int32_t cap = p0->num_paths > 8 ? p0->num_paths : 8;
  p1->path = NEW(cap, pa_elem);
  p1->max_paths = cap;
  p1->num_paths = p0->num_paths;
  if (p0->num_paths > 0)
    memcpy(p1->path, p0->path, (size_t)p0->num_paths * sizeof(pa_elem));
}

pa_elem *last_elem(pdf_path *pa) { return pa->num_paths > 0 ? &pa->path[pa->num_paths - 1] : NULL; }

// The last stored point is the end point for each drawing type, including v and y. A close path
// element has no points and gives null.
const pdf_coord *elem_endpoint(const pa_elem *pe) {
  int n = petypes[pe->type].n_pts;
  return n > 0 ? &pe->p[n - 1] : NULL;
}

// A move directly after another move replaces it, so a run of moves leaves one element: moving to
// (0,0) and then to (5,5) keeps only (5,5).
int pdf_path__moveto(pdf_path *pa, pdf_coord *cp, const pdf_coord *p0) {
  pdf_path__growpath(pa, pa->num_paths + 1);
  pa_elem *pe = last_elem(pa);
  if (pe && pe->type == PE_TYPE__MOVETO) {
    pe->p[0] = *p0;
  } else {
    pe = &pa->path[pa->num_paths++];
    pe->type = PE_TYPE__MOVETO;
    pe->p[0] = *p0;
  }
  *cp = *p0;
  return 0;
}

/* Makes sure a subpath is open at cp before a segment is appended, and
 * returns the slot for that segment. */
pa_elem *pdf_path__next_pe(pdf_path *pa, const pdf_coord *cp) {
  // Two slots are reserved because a move may have to be added before the segment itself.
  pdf_path__growpath(pa, pa->num_paths + 2);
  pa_elem *pe = last_elem(pa);
  if (!pe) {
    pe = &pa->path[pa->num_paths++];
    pe->type = PE_TYPE__MOVETO;
    pe->p[0] = *cp;
  } else {
    switch (pe->type) {
    // The open move has no segment yet, so it is simply set to the current point.
    case PE_TYPE__MOVETO: pe->p[0] = *cp; break;
    case PE_TYPE__LINETO:
    case PE_TYPE__CURVETO:
    case PE_TYPE__CURVETO_V:
    case PE_TYPE__CURVETO_Y:
      // The last segment ends somewhere other than cp, so continuing from it would draw from the
      // wrong place; a new subpath is started at cp instead.
      if (!same_point(elem_endpoint(pe), cp)) {
        pe = &pa->path[pa->num_paths++];
        pe->type = PE_TYPE__MOVETO;
        pe->p[0] = *cp;
      }
      break;
    // A closed subpath takes no further segments, so the next one begins with its own move.
    case PE_TYPE__CLOSEPATH:
      pe = &pa->path[pa->num_paths++];
      pe->type = PE_TYPE__MOVETO;
      pe->p[0] = *cp;
      break;
    default: break;
    }
  }
  // The slot is already counted in num_paths but its type is not set; the caller must fill it in
  // at once.
  return &pa->path[pa->num_paths++];
}

int pdf_path__lineto(pdf_path *pa, pdf_coord *cp, const pdf_coord *p0) {
  pa_elem *pe = pdf_path__next_pe(pa, cp);
  pe->type = PE_TYPE__LINETO;
  pe->p[0] = *cp = *p0;
  return 0;
}

// Picks the shortest operator. If the first control point equals the current point, v is used and
// p0 is dropped; if the second control point equals the end point, y is used and one of the two is
// dropped. Otherwise all three points are stored for c. The test must come before cp is moved to
// the end of the curve.
int pdf_path__curveto(pdf_path *pa, pdf_coord *cp, const pdf_coord *p0, const pdf_coord *p1,
                      const pdf_coord *p2) {
  pa_elem *pe = pdf_path__next_pe(pa, cp);
  if (same_point(cp, p0)) {
    pe->type = PE_TYPE__CURVETO_V;
    pe->p[0] = *p1;
    pe->p[1] = *cp = *p2;
  } else if (same_point(p1, p2)) {
    pe->type = PE_TYPE__CURVETO_Y;
    pe->p[0] = *p0;
    pe->p[1] = *cp = *p1;
  } else {
    pe->type = PE_TYPE__CURVETO;
    pe->p[0] = *p0;
    pe->p[1] = *p1;
    pe->p[2] = *cp = *p2;
  }
  return 0;
}

// Searches back for the move that opened the current subpath and puts the current point there, as
// closing does in PDF. Returns -1 and adds nothing when the path holds no move, for example when
// it is empty.
int pdf_path__closepath(pdf_path *pa, pdf_coord *cp) {
  int32_t i;
  for (i = pa->num_paths - 1; i >= 0; i--) {
    if (pa->path[i].type == PE_TYPE__MOVETO)
      break;
  }
  if (i < 0)
    return -1;
  *cp = pa->path[i].p[0];
  pdf_path__growpath(pa, pa->num_paths + 1);
  pa_elem *pe = &pa->path[pa->num_paths++];
  pe->type = PE_TYPE__CLOSEPATH;
  return 0;
}

/* Maps every point of the path (after a concatenation, by its inverse) so
 * that the path keeps its place on the page. */
void pdf_path__transform(pdf_path *pa, const pdf_tmatrix *M) {
  for (int32_t i = 0; i < pa->num_paths; i++) {
    pa_elem *pe = &pa->path[i];
    for (int n = petypes[pe->type].n_pts - 1; n >= 0; n--)
      pdf_coord__transform(&pe->p[n], M);
  }
}

/* Elliptic arc as cubic segments of at most 90 degrees each. */
int pdf_path__elliptarc(pdf_path *pa, pdf_coord *cp, const pdf_coord *ca, double r_x, double r_y,
                        double xar, double a_0, double a_1, int a_d) {
  if (fabs(r_x) < INVERTIBLE_EPS || fabs(r_y) < INVERTIBLE_EPS)
    return -1;
  /* Angles from specials can be anything: refuse what cannot be drawn in a
   * bounded number of segments instead of looping or exhausting memory. */
  if (!isfinite(a_0) || !isfinite(a_1) || fabs(a_1 - a_0) > 90.0 * ARC_SEGMENTS_MAX)
    return -1;
  /* Unwrap by whole turns, exactly as many as stepping by 360 would take. */
  if (a_d < 0) {
    // A negative direction needs a_1 at or below a_0. From 0 to 90 degrees, a_1 becomes -270 and
    // the arc runs the long way round in three segments.
    if (a_1 > a_0)
      a_1 -= 360.0 * ceil((a_1 - a_0) / 360.0);
    while (a_1 > a_0)
      a_1 -= 360.0;
  } else {
    // A positive direction needs a_1 at or above a_0, and here the start is lowered. From 270 to
    // 90 degrees, a_0 becomes -90, giving a sweep of 180 degrees. The loop after it only catches
    // what rounding in the division may leave.
    if (a_1 < a_0)
      a_0 -= 360.0 * ceil((a_0 - a_1) / 360.0);
    while (a_1 < a_0)
      a_0 -= 360.0;
  }
  double d_a = a_1 - a_0;
  // Rounding up keeps each segment within 90 degrees: a sweep of 200 gives three segments of about
  // 66.7 degrees. The minimum of one avoids a division by zero when both angles are equal; that
  // case is then refused by the test on d_a.
  int n_c = (int)ceil(fabs(d_a) / 90.0);
  if (n_c < 1)
    n_c = 1;
  d_a /= n_c;
  if (fabs(d_a) < INVERTIBLE_EPS)
    return -1;

  a_0 *= M_PI / 180.0;
  a_1 *= M_PI / 180.0;
  d_a *= M_PI / 180.0;
  xar *= M_PI / 180.0;
  // Rotation by xar about the origin. The centre is added separately, so that the same matrix also
  // serves for the tangent offsets.
  pdf_tmatrix T;
  T.a = cos(xar);
  T.c = -sin(xar);
  T.b = -T.c;
  T.d = T.a;
  T.e = 0.0;
  T.f = 0.0;

  // Control point distance as a fraction of the radius, for one segment. For 90 degrees it is
  // about 0.5523. A negative d_a makes it negative too, which turns the tangents round for arcs in
  // the negative direction.
  double b = 4.0 * (1.0 - cos(.5 * d_a)) / (3.0 * sin(.5 * d_a));
  double b_x = r_x * b;
  double b_y = r_y * b;

  pdf_coord p0, p1, p2, p3;
  p0.x = r_x * cos(a_0);
  p0.y = r_y * sin(a_0);
  pdf_coord__transform(&p0, &T);
  p0.x += ca->x;
  p0.y += ca->y;
  // An empty path starts at the first point of the arc; otherwise a straight line joins the
  // current point to it, unless they already coincide.
  if (pa->num_paths == 0) {
    pdf_path__moveto(pa, cp, &p0);
  } else if (!same_point(cp, &p0)) {
    pdf_path__lineto(pa, cp, &p0);
  }

  for (int i = 0; i < n_c; i++) {
    double q = a_0 + i * d_a;
    pdf_coord e0, e1;
    e0.x = cos(q);
    e0.y = sin(q);
    e1.x = cos(q + d_a);
    e1.y = sin(q + d_a);

    p0.x = r_x * e0.x;
    p0.y = r_y * e0.y;
    p3.x = r_x * e1.x;
    p3.y = r_y * e1.y;

    // These are offsets along the tangents, forward from the start point and backward from the end
    // point. They are rotated as vectors, and the end points, by then rotated and moved to the
    // centre, are added afterwards.
    p1.x = -b_x * e0.y;
    p1.y = b_y * e0.x;
    p2.x = b_x * e1.y;
    p2.y = -b_y * e1.x;

    pdf_coord__transform(&p0, &T);
    pdf_coord__transform(&p1, &T);
    pdf_coord__transform(&p2, &T);
    pdf_coord__transform(&p3, &T);
    p0.x += ca->x;
    p0.y += ca->y;
    p3.x += ca->x;
    p3.y += ca->y;
    p1.x += p0.x;
    p1.y += p0.y;
    p2.x += p3.x;
    p2.y += p3.y;

    /* The segment's own start stands for the current point, so rounding in
     * the previous segment's end point does not open a new subpath. */
    pdf_coord start = p0;
    pdf_path__curveto(pa, &start, &p1, &p2, &p3);
    *cp = p3;
  }
  return 0;
}

/* ----------------------------------------------------------- gstates */

void init_a_gstate(pdf_gstate *gs) {
  gs->cp.x = 0.0;
  gs->cp.y = 0.0;
  gs->matrix = {1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
  memset(&gs->strokecolor, 0, sizeof gs->strokecolor);
  memset(&gs->fillcolor, 0, sizeof gs->fillcolor);
  pdf_color_graycolor(&gs->strokecolor, 0.0);
  pdf_color_graycolor(&gs->fillcolor, 0.0);
  gs->linedash.num_dash = 0;
  gs->linedash.offset = 0;
  gs->linecap = 0;
  gs->linejoin = 0;
  gs->linewidth = 1.0;
  gs->miterlimit = 10.0;
  gs->flatness = 1;
  init_a_path(&gs->path);
  gs->extgstate = NULL;
}

// Releases what the state owns, then zeroes it so that no stale pointer remains. The record itself
// is freed by free_gstate.
void clear_a_gstate(pdf_gstate *gs) {
  clear_a_path(&gs->path);
  pdf_color_free_owned(&gs->strokecolor);
  pdf_color_free_owned(&gs->fillcolor);
  pdf_release_obj(gs->extgstate);
  memset(gs, 0, sizeof(pdf_gstate));
}

// Deep copy for the path and the colours, while the ExtGState dictionary is shared through an
// added reference. The target must come from init_a_gstate, because its path pointer is replaced
// without being freed. Only the dash entries in use are copied.
void copy_a_gstate(pdf_gstate *gs1, const pdf_gstate *gs2) {
  gs1->cp = gs2->cp;
  gs1->matrix = gs2->matrix;
  pdf_path__copypath(&gs1->path, &gs2->path);
  gs1->linedash.num_dash = gs2->linedash.num_dash;
  for (int i = 0; i < gs2->linedash.num_dash; i++)
    gs1->linedash.pattern[i] = gs2->linedash.pattern[i];
  gs1->linedash.offset = gs2->linedash.offset;
  gs1->linecap = gs2->linecap;
  gs1->linejoin = gs2->linejoin;
  gs1->linewidth = gs2->linewidth;
  gs1->miterlimit = gs2->miterlimit;
  gs1->flatness = gs2->flatness;
  pdf_color_copy_owned(&gs1->fillcolor, &gs2->fillcolor);
  pdf_color_copy_owned(&gs1->strokecolor, &gs2->strokecolor);
  gs1->extgstate = gs2->extgstate ? pdf_link_obj(gs2->extgstate) : NULL;
}

// Asserts that a state exists, so pdf_dev_init_gstates has to run before any drawing call, and
// again after pdf_dev_clear_gstates.
pdf_gstate *top_gstate(void) {
  pdf_gstate *gs = (pdf_gstate *)vdd_stack_top(&gs_stack);
  assert(gs);
  return gs;
}

void free_gstate(pdf_gstate *gs) {
  clear_a_gstate(gs);
  free(gs);
}

void free_xgs_entry(xgs_entry *e) {
  pdf_release_obj(e->object);
  pdf_release_obj(e->accumlated);
  free(e);
}

void clear_all_stacks(void) {
  pdf_gstate *gs;
  while ((gs = (pdf_gstate *)vdd_stack_pop(&gs_stack)) != NULL)
    free_gstate(gs);
  xgs_entry *e;
  while ((e = (xgs_entry *)vdd_stack_pop(&xgs_stack)) != NULL)
    free_xgs_entry(e);
}

/* Writes the path with the paint or clip operator. */
int pdf_dev__flushpath(pdf_path *pa, char opchr, int rule, int ignore_rule) {
  assert(strchr("BFSWbfs", opchr) && opchr != '\0');
  if (pa->num_paths <= 0)
    return 0;

  graphics_mode();

  const pa_elem *pe = pa->path;
  int isrect = 0;
  // Four corners and a close can be written as one re operator. The first test accepts a rectangle
  // whose first side is horizontal, the order in which re itself draws. The second accepts one
  // that starts with a vertical side; re would trace that in the opposite direction, so it is
  // allowed only when the caller says that direction does not matter. Coordinates are compared
  // exactly, so a slightly skewed shape stays a path.
  if (pa->num_paths == 5 && pe[0].type == PE_TYPE__MOVETO && pe[1].type == PE_TYPE__LINETO &&
      pe[2].type == PE_TYPE__LINETO && pe[3].type == PE_TYPE__LINETO &&
      pe[4].type == PE_TYPE__CLOSEPATH) {
    const pdf_coord *p0 = &pe[0].p[0], *p1 = &pe[1].p[0], *p2 = &pe[2].p[0], *p3 = &pe[3].p[0];
    if (p1->y == p0->y && p2->x == p1->x && p3->y == p2->y && p1->x - p0->x == p2->x - p3->x)
      isrect = 1;
    else if (ignore_rule && p1->x == p0->x && p2->y == p1->y && p3->x == p2->x &&
             p1->y - p0->y == p2->y - p3->y)
      isrect = 1;
  }

  char *b = fmt_buf;
  int len = 0;
  if (isrect) {
    // The re operator takes a corner, a width and a height, so urx and ury carry sizes here, not a
    // corner. Corners (1,2), (11,2), (11,7), (1,7) give 1 2 10 5. Sizes may be negative, depending
    // on which corner comes first.
    pdf_rect r;
    r.llx = pe[0].p[0].x;
    r.lly = pe[0].p[0].y;
    r.urx = pe[2].p[0].x - pe[0].p[0].x;
    r.ury = pe[2].p[0].y - pe[0].p[0].y;
    b[len++] = ' ';
    len += pdf_sprint_rect(b + len, &r);
    b[len++] = ' ';
    b[len++] = 'r';
    b[len++] = 'e';
    pdf_doc_add_page_content(b, (unsigned)len);
    len = 0;
  } else {
    for (int32_t i = 0; i < pa->num_paths; i++) {
      const pa_elem *e = &pe[i];
      int n_pts = petypes[e->type].n_pts;
      /* Path text goes to the page in pieces; the buffer always has room
       * for one more element. */
      if (len + PATH_ELEM_TEXT_MAX > FORMAT_BUFF_LEN) {
        pdf_doc_add_page_content(b, (unsigned)len);
        len = 0;
      }
      for (int j = 0; j < n_pts; j++) {
        b[len++] = ' ';
        len += pdf_sprint_coord(b + len, &e->p[j]);
      }
      b[len++] = ' ';
      b[len++] = petypes[e->type].opchr;
    }
    if (len > 0) {
      pdf_doc_add_page_content(b, (unsigned)len);
      len = 0;
    }
  }
  b[len++] = ' ';
  b[len++] = opchr;
  if (rule == PDF_FILL_RULE_EVENODD)
    b[len++] = '*';
  pdf_doc_add_page_content(b, (unsigned)len);
  return 0;
}

void write_text(const char *s) { pdf_doc_add_page_content(s, (unsigned)strlen(s)); }

struct diff_collect {
  pdf_obj *current; /* the ExtGState compared against */
  pdf_obj *diff;    /* receives the differing entries */
};

int collect_changed_entry(pdf_obj *key, pdf_obj *value, void *pdata) {
  diff_collect *dc = (diff_collect *)pdata;
  // An entry counts as changed when the current state lacks it or has a different value. The
  // references are linked because the diff dictionary outlives neither source by design and is
  // released on its own.
  pdf_obj *cur = pdf_lookup_dict(dc->current, pdf_name_value(key));
  if (!cur || pdf_compare_object(cur, value) != 0)
    pdf_add_dict(dc->diff, pdf_link_obj(key), pdf_link_obj(value));
  return 0;
}

struct restore_collect {
  pdf_obj *previous;
  pdf_obj *diff;
};

// Called for each key of the dictionary being popped; its own value is irrelevant, only the value
// the key had before matters. A key that the earlier state does not know has nothing to restore
// and is left out.
int collect_previous_entry(pdf_obj *key, pdf_obj *value, void *pdata) {
  (void)value;
  restore_collect *rc = (restore_collect *)pdata;
  const char *name = pdf_name_value(key);
  pdf_obj *prev = pdf_lookup_dict(rc->previous, name);
  if (prev)
    pdf_add_dict(rc->diff, pdf_link_obj(key), pdf_link_obj(prev));
  else
    vdd_warning("No previous ExtGState entry known for \"%s\", ignoring...", name);
  return 0;
}

// The key list is a separate object and has to be released here.
int dict_is_empty(pdf_obj *dict) {
  pdf_obj *keys = pdf_dict_keys(dict);
  int empty = pdf_array_length(keys) == 0;
  pdf_release_obj(keys);
  return empty;
}

} // namespace

/* ------------------------------------------------------------ lifetime */

void pdf_dev_init_gstates(void) {
  /* States left by a run that ended early: their memory goes, but their PDF
   * objects belong to that run's output and must not be released into this
   * one (a numbered object is written when released). */
  pdf_gstate *gs0;
  while ((gs0 = (pdf_gstate *)vdd_stack_pop(&gs_stack)) != NULL) {
    // Cleared first so that free_gstate does not release the old object; the path and colours are
    // still freed. The loop below frees only the entry record for the same reason.
    gs0->extgstate = NULL;
    free_gstate(gs0);
  }
  xgs_entry *e;
  while ((e = (xgs_entry *)vdd_stack_pop(&xgs_stack)) != NULL)
    free(e);
  vdd_stack_init(&gs_stack);
  vdd_stack_init(&xgs_stack);
  // Names start again at VDD_GS0 for the new output.
  xgs_count = 0;
  pdf_gstate *gs = NEW(1, pdf_gstate);
  init_a_gstate(gs);
  vdd_stack_push(&gs_stack, gs);
}

// One state, the base, is expected to be left; more means that a save was not matched. All are
// freed in either case, so the base state is gone afterwards too.
void pdf_dev_clear_gstates(void) {
  if (vdd_stack_depth(&gs_stack) > 1)
    vdd_warning("GS stack depth is not zero at the end of the document.");
  clear_all_stacks();
}

/* ------------------------------------------------------- save, restore */

int pdf_dev_gsave(void) {
  pdf_gstate *gs0 = top_gstate();
  pdf_gstate *gs1 = NEW(1, pdf_gstate);
  init_a_gstate(gs1);
  copy_a_gstate(gs1, gs0);
  vdd_stack_push(&gs_stack, gs1);
  write_text(" q");
  return 0;
}

int pdf_dev_grestore(void) {
  // The base state must remain, since the drawing functions need a top state, and a Q without its
  // q must not be written.
  if (vdd_stack_depth(&gs_stack) <= 1) {
    vdd_warning("Too many grestores.");
    return -1;
  }
  free_gstate((pdf_gstate *)vdd_stack_pop(&gs_stack));
  write_text(" Q");
  // In PDF the font belongs to the graphics state, so Q changes it as well and the font selection
  // is reset here.
  pdf_dev_reset_fonts(0);
  return 0;
}

// Starts from default values, not from the current state, and writes no q. It must be paired with
// pdf_dev_pop_gstate, which writes no Q; mixing the pairs would unbalance the content.
int pdf_dev_push_gstate(void) {
  pdf_gstate *gs0 = NEW(1, pdf_gstate);
  init_a_gstate(gs0);
  vdd_stack_push(&gs_stack, gs0);
  return 0;
}

int pdf_dev_pop_gstate(void) {
  if (vdd_stack_depth(&gs_stack) <= 1) {
    vdd_warning("Too many grestores.");
    return -1;
  }
  free_gstate((pdf_gstate *)vdd_stack_pop(&gs_stack));
  return 0;
}

// The base state is not counted, so the result is 0 when nothing is saved. Callers can pass it to
// pdf_dev_grestore_to later to come back to this level.
int pdf_dev_current_depth(void) { return vdd_stack_depth(&gs_stack) - 1; }

void pdf_dev_grestore_to(int depth) {
  assert(depth >= 0);
  if (vdd_stack_depth(&gs_stack) > depth + 1)
    vdd_warning("Closing pending transformations at end of page/XObject.");
  // With depth 1 and four states on the stack, two are popped and two Q written, leaving the base
  // and one saved state.
  while (vdd_stack_depth(&gs_stack) > depth + 1) {
    write_text(" Q");
    free_gstate((pdf_gstate *)vdd_stack_pop(&gs_stack));
  }
  pdf_dev_reset_fonts(0);
}

/* ------------------------------------------------------ point, matrix */

int pdf_dev_currentpoint(pdf_coord *p) {
  assert(p);
  *p = top_gstate()->cp;
  return 0;
}

int pdf_dev_currentmatrix(pdf_tmatrix *M) {
  assert(M);
  *M = top_gstate()->matrix;
  return 0;
}

int pdf_dev_concat(const pdf_tmatrix *M) {
  assert(M);
  pdf_gstate *gs = top_gstate();
  pdf_tmatrix W;
  // The inverse is computed before anything is written, so a singular matrix changes neither the
  // content nor the state.
  if (pdf_invertmatrix(&W, M) < 0) {
    vdd_warning("Transformation matrix not invertible.");
    vdd_warning("--- M = [%g %g %g %g %g %g]", M->a, M->b, M->c, M->d, M->e, M->f);
    return -1;
  }
  // An identity matrix needs no cm operator.
  if (fabs(M->a - 1.0) > INVERTIBLE_EPS || fabs(M->b) > INVERTIBLE_EPS ||
      fabs(M->c) > INVERTIBLE_EPS || fabs(M->d - 1.0) > INVERTIBLE_EPS ||
      fabs(M->e) > INVERTIBLE_EPS || fabs(M->f) > INVERTIBLE_EPS) {
    int len = 0;
    fmt_buf[len++] = ' ';
    len += pdf_sprint_matrix(fmt_buf + len, M);
    fmt_buf[len++] = ' ';
    fmt_buf[len++] = 'c';
    fmt_buf[len++] = 'm';
    pdf_doc_add_page_content(fmt_buf, (unsigned)len);
    pdf_concatmatrix(&gs->matrix, M);
  }
  // User space has changed, so path and current point are mapped by the inverse to stay at the
  // same place on the page. With M = [2 0 0 2 10 0], a current point of (30,20) becomes (10,10),
  // which M maps back to (30,20).
  pdf_path__transform(&gs->path, &W);
  pdf_coord__transform(&gs->cp, &W);
  return 0;
}

void pdf_dev_transform(pdf_coord *p, const pdf_tmatrix *M) {
  pdf_coord__transform(p, M ? M : &top_gstate()->matrix);
}

void pdf_dev_dtransform(pdf_coord *p, const pdf_tmatrix *M) {
  pdf_coord__dtransform(p, M ? M : &top_gstate()->matrix);
}

void pdf_dev_idtransform(pdf_coord *p, const pdf_tmatrix *M) {
  pdf_coord__idtransform(p, M ? M : &top_gstate()->matrix);
}

/* --------------------------------------------------------- parameters */

int pdf_dev_set_color(const pdf_color *color, int mask, int force) {
  // With colour output switched off, nothing is written and the recorded colours stay as they are.
  if (!pdf_dev_get_param(PDF_DEV_PARAM_COLORMODE))
    return 0;
  pdf_gstate *gs = top_gstate();
  // Any mask other than the fill mask selects the stroke colour.
  pdf_color *current = mask == PDF_COLOR_MASK_FILL ? &gs->fillcolor : &gs->strokecolor;
  // With force set, the operator is written even if the colour is the one already recorded.
  if (!force && pdf_color_compare(color, current) == 0)
    return 0;
  graphics_mode();
  int len = pdf_color_set_color(color, fmt_buf, FORMAT_BUFF_LEN, mask);
  pdf_doc_add_page_content(fmt_buf, (unsigned)len);
  pdf_color_copy_owned(current, color);
  return 0;
}

int pdf_dev_setlinewidth(double width) {
  pdf_gstate *gs = top_gstate();
  // The comparison is exact, so even a tiny difference writes a new operator. The value is
  // recorded only along with the write, which keeps state and content in step.
  if (gs->linewidth != width) {
    int len = 0;
    fmt_buf[len++] = ' ';
    len += pdf_sprint_length(fmt_buf + len, width);
    fmt_buf[len++] = ' ';
    fmt_buf[len++] = 'w';
    pdf_doc_add_page_content(fmt_buf, (unsigned)len);
    gs->linewidth = width;
  }
  return 0;
}

int pdf_dev_setmiterlimit(double mlimit) {
  pdf_gstate *gs = top_gstate();
  if (gs->miterlimit != mlimit) {
    int len = 0;
    fmt_buf[len++] = ' ';
    len += pdf_sprint_length(fmt_buf + len, mlimit);
    fmt_buf[len++] = ' ';
    fmt_buf[len++] = 'M';
    pdf_doc_add_page_content(fmt_buf, (unsigned)len);
    gs->miterlimit = mlimit;
  }
  return 0;
}

int pdf_dev_setlinecap(int capstyle) {
  pdf_gstate *gs = top_gstate();
  if (gs->linecap != capstyle) {
    int len = snprintf(fmt_buf, FORMAT_BUFF_LEN, " %d J", capstyle);
    pdf_doc_add_page_content(fmt_buf, (unsigned)len);
    gs->linecap = capstyle;
  }
  return 0;
}

int pdf_dev_setlinejoin(int joinstyle) {
  pdf_gstate *gs = top_gstate();
  if (gs->linejoin != joinstyle) {
    int len = snprintf(fmt_buf, FORMAT_BUFF_LEN, " %d j", joinstyle);
    pdf_doc_add_page_content(fmt_buf, (unsigned)len);
    gs->linejoin = joinstyle;
  }
  return 0;
}

int pdf_dev_setdash(int count, const double *pattern, double offset) {
  pdf_gstate *gs = top_gstate();
  // The bound protects the fixed pattern array filled in the loop below.
  assert(count >= 0 && count <= DASH_PATTERN_MAX);
  gs->linedash.num_dash = count;
  gs->linedash.offset = offset;
  // The operator is written in pieces: a pattern of 3 and 2 with offset 0 gives [ 3 2] 0 d. A
  // count of 0 gives an empty array, which means a solid line.
  write_text(" [");
  for (int i = 0; i < count; i++) {
    int len = 0;
    fmt_buf[len++] = ' ';
    len += pdf_sprint_length(fmt_buf + len, pattern[i]);
    pdf_doc_add_page_content(fmt_buf, (unsigned)len);
    gs->linedash.pattern[i] = pattern[i];
  }
  write_text("] ");
  int len = pdf_sprint_length(fmt_buf, offset);
  pdf_doc_add_page_content(fmt_buf, (unsigned)len);
  write_text(" d");
  return 0;
}

/* ------------------------------------------------------------- paths */

int pdf_dev_newpath(void) {
  pdf_gstate *gs = top_gstate();
  pdf_path__clearpath(&gs->path);
  write_text(" n");
  return 0;
}

int pdf_dev_moveto(double x, double y) {
  pdf_gstate *gs = top_gstate();
  pdf_coord p = {x, y};
  return pdf_path__moveto(&gs->path, &gs->cp, &p);
}

int pdf_dev_rmoveto(double x, double y) {
  pdf_gstate *gs = top_gstate();
  pdf_coord p = {gs->cp.x + x, gs->cp.y + y};
  return pdf_path__moveto(&gs->path, &gs->cp, &p);
}

int pdf_dev_lineto(double x, double y) {
  pdf_gstate *gs = top_gstate();
  pdf_coord p0 = {x, y};
  return pdf_path__lineto(&gs->path, &gs->cp, &p0);
}

int pdf_dev_rlineto(double x, double y) {
  pdf_gstate *gs = top_gstate();
  pdf_coord p0 = {x + gs->cp.x, y + gs->cp.y};
  return pdf_path__lineto(&gs->path, &gs->cp, &p0);
}

int pdf_dev_curveto(double x0, double y0, double x1, double y1, double x2, double y2) {
  pdf_gstate *gs = top_gstate();
  pdf_coord p0 = {x0, y0}, p1 = {x1, y1}, p2 = {x2, y2};
  return pdf_path__curveto(&gs->path, &gs->cp, &p0, &p1, &p2);
}

// All three points are relative to the current point at the start of the call, not to each other,
// so they are computed before the curve moves it.
int pdf_dev_rcurveto(double x0, double y0, double x1, double y1, double x2, double y2) {
  pdf_gstate *gs = top_gstate();
  pdf_coord p0 = {x0 + gs->cp.x, y0 + gs->cp.y};
  pdf_coord p1 = {x1 + gs->cp.x, y1 + gs->cp.y};
  pdf_coord p2 = {x2 + gs->cp.x, y2 + gs->cp.y};
  return pdf_path__curveto(&gs->path, &gs->cp, &p0, &p1, &p2);
}

// Turns a quadratic curve into a cubic one: each control point lies two thirds of the way from an
// end point to x1, y1. For (0,0), (3,3), (6,0) they are (2,2) and (4,2). The curve is drawn from
// the current point, so that point should already be at x0, y0.
int pdf_dev_bspline(double x0, double y0, double x1, double y1, double x2, double y2) {
  pdf_gstate *gs = top_gstate();
  pdf_coord p1 = {x0 + 2.0 * (x1 - x0) / 3.0, y0 + 2.0 * (y1 - y0) / 3.0};
  pdf_coord p2 = {x1 + (x2 - x1) / 3.0, y1 + (y2 - y1) / 3.0};
  pdf_coord p3 = {x2, y2};
  return pdf_path__curveto(&gs->path, &gs->cp, &p1, &p2, &p3);
}

int pdf_dev_closepath(void) {
  pdf_gstate *gs = top_gstate();
  return pdf_path__closepath(&gs->path, &gs->cp);
}

int pdf_dev_arc(double c_x, double c_y, double r, double a_0, double a_1) {
  pdf_gstate *gs = top_gstate();
  pdf_coord c = {c_x, c_y};
  return pdf_path__elliptarc(&gs->path, &gs->cp, &c, r, r, 0.0, a_0, a_1, +1);
}

int pdf_dev_arcn(double c_x, double c_y, double r, double a_0, double a_1) {
  pdf_gstate *gs = top_gstate();
  pdf_coord c = {c_x, c_y};
  return pdf_path__elliptarc(&gs->path, &gs->cp, &c, r, r, 0.0, a_0, a_1, -1);
}

int pdf_dev_arcx(double c_x, double c_y, double r_x, double r_y, double a_0, double a_1, int a_d,
                 double xar) {
  pdf_gstate *gs = top_gstate();
  pdf_coord c = {c_x, c_y};
  return pdf_path__elliptarc(&gs->path, &gs->cp, &c, r_x, r_y, xar, a_0, a_1, a_d);
}

int pdf_dev_flushpath(char p_op, int fill_rule) {
  pdf_gstate *gs = top_gstate();
  // The last argument lets a rectangle be written as re whichever way round it was built. The path
  // is cleared afterwards, since painting ends it in PDF too.
  int error = pdf_dev__flushpath(&gs->path, p_op, fill_rule, 1);
  pdf_path__clearpath(&gs->path);
  return error;
}

// The path stays in the state after the clip operator is written. In PDF the clip takes effect
// only with the path painting operator that follows, for instance the n from pdf_dev_newpath,
// which also clears the path. Direction is kept here, so rectangles that start with a vertical
// side are written as plain paths.
int pdf_dev_clip(void) {
  return pdf_dev__flushpath(&top_gstate()->path, 'W', PDF_FILL_RULE_NONZERO, 0);
}

int pdf_dev_eoclip(void) {
  return pdf_dev__flushpath(&top_gstate()->path, 'W', PDF_FILL_RULE_EVENODD, 0);
}

namespace {

// Writes the rectangle directly, without going through the path of the current state. Here op
// follows re at once, f to fill or W to clip.
int write_rect_op(double x, double y, double w, double h, char op) {
  int len = 0;
  pdf_coord p = {x, y};
  fmt_buf[len++] = ' ';
  len += pdf_sprint_coord(fmt_buf + len, &p);
  fmt_buf[len++] = ' ';
  len += pdf_sprint_length(fmt_buf + len, w);
  fmt_buf[len++] = ' ';
  len += pdf_sprint_length(fmt_buf + len, h);
  fmt_buf[len++] = ' ';
  fmt_buf[len++] = 'r';
  fmt_buf[len++] = 'e';
  fmt_buf[len++] = ' ';
  fmt_buf[len++] = op;
  pdf_doc_add_page_content(fmt_buf, (unsigned)len);
  return 0;
}

} // namespace

int pdf_dev_rectfill(double x, double y, double w, double h) {
  graphics_mode();
  // The save lets pdf_dev_newpath clear only the copied path; the path under construction comes
  // back with the restore.
  pdf_dev_gsave();
  pdf_dev_newpath();
  write_rect_op(x, y, w, h, 'f');
  pdf_dev_grestore();
  return 0;
}

int pdf_dev_rectclip(double x, double y, double w, double h) {
  graphics_mode();
  pdf_dev_newpath();
  write_rect_op(x, y, w, h, 'W');
  // The n operator ends the rectangle without painting it and makes the clip take effect. There is
  // no save around it, so the clip stays in force until an enclosing state is restored, and the
  // path being built before the call is lost.
  pdf_dev_newpath();
  return 0;
}

/* ----------------------------------------------------------- ExtGState */

void pdf_dev_set_xgstate(pdf_obj *diff, pdf_obj *full) {
  char resname[32];
  snprintf(resname, sizeof resname, "VDD_GS%d", xgs_count);
  int len = snprintf(fmt_buf, FORMAT_BUFF_LEN, " /%s gs", resname);
  pdf_doc_add_page_content(fmt_buf, (unsigned)len);
  pdf_doc_add_page_resource("ExtGState", resname, pdf_ref_obj(diff));

  pdf_gstate *gs = top_gstate();
  pdf_release_obj(gs->extgstate);
  gs->extgstate = pdf_link_obj(full);
  xgs_count++;
}

// Takes over the caller's reference to object, which is released when the entry is popped. The
// accumulated dictionary is the previous one, or the defaults, with the entries of object laid
// over it.
void pdf_dev_xgstate_push(pdf_obj *object) {
  xgs_entry *target = NEW(1, xgs_entry);
  xgs_entry *top = (xgs_entry *)vdd_stack_top(&xgs_stack);
  pdf_obj *accum = pdf_new_dict();
  // The extra reference lets both cases be released in the same way after the merge.
  pdf_obj *base = top ? pdf_link_obj(top->accumlated) : get_default_xgs();
  pdf_merge_dict(accum, base);
  pdf_release_obj(base);
  pdf_merge_dict(accum, object);
  target->object = object;
  target->accumlated = accum;
  vdd_stack_push(&xgs_stack, target);
  pdf_dev_set_xgstate(object, accum);
}

void pdf_dev_xgstate_pop(void) {
  xgs_entry *current = (xgs_entry *)vdd_stack_pop(&xgs_stack);
  if (!current) {
    vdd_warning("Too many pop operation for ExtGState!");
    return;
  }
  xgs_entry *target = (xgs_entry *)vdd_stack_top(&xgs_stack);
  // Only the keys set by the popped entry are written back. If /CA 0.5 was the only push, the
  // defaults give /CA 1 and the diff holds just that. The popped entry must stay alive until its
  // keys have been walked.
  pdf_obj *previous = target ? pdf_link_obj(target->accumlated) : get_default_xgs();
  restore_collect rc = {previous, pdf_new_dict()};
  pdf_foreach_dict(current->object, collect_previous_entry, &rc);
  pdf_dev_set_xgstate(rc.diff, previous);
  pdf_release_obj(rc.diff);
  pdf_release_obj(previous);
  free_xgs_entry(current);
}

// Brings the graphics state back in line with the ExtGState stack. After a push inside q and a Q
// before the pop, the restored state holds the older dictionary while the stack still has the
// pushed one; the differing entries are then applied again. With an empty stack the defaults are
// wanted, and nothing is done if no ExtGState was applied at this level, unless force is set.
void pdf_dev_reset_xgstate(int force) {
  pdf_gstate *gs = top_gstate();
  xgs_entry *xgs = (xgs_entry *)vdd_stack_top(&xgs_stack);
  pdf_obj *wanted;
  if (xgs) {
    wanted = pdf_link_obj(xgs->accumlated);
  } else if (force || gs->extgstate) {
    wanted = get_default_xgs();
  } else {
    return;
  }
  pdf_obj *current = gs->extgstate ? pdf_link_obj(gs->extgstate) : get_default_xgs();
  diff_collect dc = {current, pdf_new_dict()};
  pdf_foreach_dict(wanted, collect_changed_entry, &dc);
  // When nothing differs, no resource is created and no operator written.
  if (!dict_is_empty(dc.diff))
    pdf_dev_set_xgstate(dc.diff, wanted);
  pdf_release_obj(dc.diff);
  pdf_release_obj(current);
  pdf_release_obj(wanted);
}
