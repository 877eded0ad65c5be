/* Pages of input PDF files: the page count, and for one page its dictionary,
 * its boundary box, the matrix that undoes its rotation and its (possibly
 * inherited) resources. Used by page inclusion and by the TeX engine to
 * measure PDF pictures, so it works outside a conversion too. */
#include <math.h>
#include <string.h>

#include "pdf/pdfobj.h"
#include "vdd_utils.h"

/* At most this many page-tree nodes are visited on the way down. */
#define PAGE_TREE_MAX_DEPTH 29

// Finds a page by walking the page tree from the catalog's Pages node, gathering inheritable
// entries on the way down. The boundary box is then chosen from those entries and the rotation
// matrix computed from that box, so the box has to be settled first. Objects obtained through
// pdf_deref_obj are held as references and released here, while the page and its resources are
// handed on to the caller. The flag below, when nonzero, makes automatically chosen boxes get
// clipped to the MediaBox too.
int pdf_input_xdv_mode = 0;

// Trusts the root node's Count without walking the kids. A missing or non-numeric Count gives 0.
int pdf_doc_get_page_count(pdf_file *pf) {
  int count = 0;
  pdf_obj *page_tree = pdf_deref_obj(pdf_lookup_dict(pdf_file_get_catalog(pf), "Pages"));
  if (pdf_obj_typeof(page_tree) != PDF_DICT) {
    pdf_release_obj(page_tree);
    return 0;
  }
  pdf_obj *tmp = pdf_deref_obj(pdf_lookup_dict(page_tree, "Count"));
  if (pdf_obj_typeof(tmp) == PDF_NUMBER) {
    double v = pdf_number_value(tmp);
    // The bounds keep the cast to int in range; NaN fails both comparisons and also gives 0.
    count = (v > 0 && v < 2147483647.0) ? (int)v : 0;
  }
  pdf_release_obj(tmp);
  pdf_release_obj(page_tree);
  return count;
}

/* Index of each box in the arrays below. */
enum { BOX_MEDIA, BOX_CROP, BOX_ART, BOX_TRIM, BOX_BLEED, BOX_COUNT };

// The order matters: the first five follow the BOX_ enum, and pdf_doc_get_page reads Rotate as
// index 5 and Resources as index 6.
static const char *const inherited_keys[] = {"MediaBox", "CropBox", "ArtBox",   "TrimBox",
                                             "BleedBox", "Rotate",  "Resources"};
#define INHERITED_COUNT 7

// Writes r only after all four elements have proved to be numbers, so a failed read leaves it
// untouched.
static int read_rect(pdf_obj *box, pdf_rect *r) {
  double v[4];
  for (int i = 3; i >= 0; i--) {
    pdf_obj *tmp = pdf_deref_obj(pdf_get_array(box, i));
    if (pdf_obj_typeof(tmp) != PDF_NUMBER) {
      pdf_release_obj(tmp);
      return -1;
    }
    v[i] = pdf_number_value(tmp);
    pdf_release_obj(tmp);
  }
  r->llx = v[0];
  r->lly = v[1];
  r->urx = v[2];
  r->ury = v[3];
  return 0;
}

/* boxes: MediaBox, CropBox, ArtBox, TrimBox, BleedBox (each may be none). */
static int set_bounding_box(pdf_rect *bbox, int option, pdf_obj *boxes[BOX_COUNT]) {
  if (!boxes[BOX_MEDIA]) {
    vdd_warning("MediaBox not found in included PDF...");
    return -1;
  }
  // Every box present must be a four-element array, even one that is not going to be chosen.
  for (int i = 0; i < BOX_COUNT; i++) {
    if (boxes[i] && (pdf_obj_typeof(boxes[i]) != PDF_ARRAY || pdf_array_length(boxes[i]) != 4))
      return -1;
  }
  pdf_obj *box = NULL;
  if (option == PDF_BOX_AUTO) {
    if (boxes[BOX_CROP])
      box = boxes[BOX_CROP];
    else if (boxes[BOX_ART])
      box = boxes[BOX_ART];
    else if (boxes[BOX_TRIM])
      box = boxes[BOX_TRIM];
    else if (boxes[BOX_BLEED])
      box = boxes[BOX_BLEED];
    else
      box = boxes[BOX_MEDIA];
  } else {
    // An explicitly requested box that is absent falls back to CropBox, then to MediaBox.
    pdf_obj *crop = boxes[BOX_CROP] ? boxes[BOX_CROP] : boxes[BOX_MEDIA];
    switch (option) {
    case PDF_BOX_MEDIA: box = boxes[BOX_MEDIA]; break;
    case PDF_BOX_ART: box = boxes[BOX_ART] ? boxes[BOX_ART] : crop; break;
    case PDF_BOX_TRIM: box = boxes[BOX_TRIM] ? boxes[BOX_TRIM] : crop; break;
    case PDF_BOX_BLEED: box = boxes[BOX_BLEED] ? boxes[BOX_BLEED] : crop; break;
    default: box = crop; break;
    }
  }
  if (read_rect(box, bbox) < 0)
    return -1;
  // Clips the box to the MediaBox: with media 0 0 612 792, a crop of -10 -10 700 800 becomes 0 0
  // 612 792.
  if (option != PDF_BOX_AUTO || pdf_input_xdv_mode) {
    pdf_rect media;
    if (read_rect(boxes[BOX_MEDIA], &media) < 0)
      return -1;
    if (bbox->llx < media.llx)
      bbox->llx = media.llx;
    if (bbox->lly < media.lly)
      bbox->lly = media.lly;
    if (bbox->urx > media.urx)
      bbox->urx = media.urx;
    if (bbox->ury > media.ury)
      bbox->ury = media.ury;
  }
  return 0;
}

// Starts from the identity, which stands when there is no rotation or an unusable whole-number
// angle. Only a non-number, fractional or non-finite value fails the page.
static int set_transform_matrix(pdf_tmatrix *matrix, const pdf_rect *bbox, pdf_obj *rotate) {
  matrix->a = matrix->d = 1.0;
  matrix->b = matrix->c = matrix->e = matrix->f = 0.0;
  if (!rotate)
    return 0;
  if (pdf_obj_typeof(rotate) != PDF_NUMBER)
    return -1;
  double deg = pdf_number_value(rotate);
  if (deg != floor(deg) || !isfinite(deg)) {
    vdd_warning("Invalid value specified for /Rotate: %f", deg);
    return -1;
  }
  if (deg == 0.0)
    return 0;
  // fmod keeps the sign, so -90 stays -90 here and becomes 270 after the addition.
  double r = fmod(deg, 360.0);
  if (r < 0)
    r += 360.0;
  // Zero has already returned, so r is 0 only for other multiples of 360. Those, like 45, draw a
  // warning and leave the page unrotated.
  if (fmod(deg, 90.0) != 0.0 || r == 0.0) {
    vdd_warning("Invalid value specified for /Rotate: %f", deg);
    return 0;
  }
  const double llx = bbox->llx, lly = bbox->lly, urx = bbox->urx, ury = bbox->ury;
  // Each case moves the turned box so that its lower left corner is again (llx, lly). For box 0 0
  // 200 100 at 90 degrees, x' = y and y' = 200 - x, so (200, 0) lands on (0, 0) and (0, 100) on
  // (100, 200).
  if (r == 90.0) {
    matrix->a = matrix->d = 0;
    matrix->b = -1;
    matrix->c = 1;
    matrix->e = llx - lly;
    matrix->f = lly + urx;
  } else if (r == 180.0) {
    matrix->a = matrix->d = -1;
    matrix->b = matrix->c = 0;
    matrix->e = llx + urx;
    matrix->f = lly + ury;
  } else { /* 270 */
    matrix->a = matrix->d = 0;
    matrix->b = 1;
    matrix->c = -1;
    matrix->e = llx + ury;
    matrix->f = lly - llx;
  }
  return 0;
}

// Page numbers start at 1. On success the caller owns the returned page and, if asked for,
// *resources_p, and must release both. On failure the result is null, and bbox and matrix may
// already have been changed.
pdf_obj *pdf_doc_get_page(pdf_file *pf, int page_no, int options, pdf_rect *bbox,
                          pdf_tmatrix *matrix, pdf_obj **resources_p) {
  pdf_obj *inherited[INHERITED_COUNT] = {NULL, NULL, NULL, NULL, NULL, NULL, NULL};
  pdf_obj *page_tree = NULL;
  pdf_obj *kids = NULL;
  int error = 1;

  if (resources_p)
    *resources_p = NULL;
  pdf_obj *catalog = pdf_file_get_catalog(pf);
  page_tree = pdf_deref_obj(pdf_lookup_dict(catalog, "Pages"));
  // Runs once; a break leaves error set and goes to the shared cleanup below.
  do {
    if (pdf_obj_typeof(page_tree) != PDF_DICT)
      break;
    pdf_obj *count_obj = pdf_deref_obj(pdf_lookup_dict(page_tree, "Count"));
    if (pdf_obj_typeof(count_obj) != PDF_NUMBER) {
      pdf_release_obj(count_obj);
      break;
    }
    double count = pdf_number_value(count_obj);
    pdf_release_obj(count_obj);
    if (page_no <= 0 || page_no > count) {
      vdd_warning("Page %d does not exist.", page_no);
      pdf_release_obj(page_tree);
      return NULL;
    }

    /* Walk down with k pages still to skip. */
    int64_t k = page_no - 1;
    int depth = 0;
    int failed = 0;
    for (;;) {
      // Also ends the walk when a damaged tree loops back on itself.
      if (++depth > PAGE_TREE_MAX_DEPTH) {
        failed = 1;
        break;
      }
      // A value on a nearer node replaces the one from its ancestors; a missing key leaves the
      // inherited value in place.
      for (int i = 0; i < INHERITED_COUNT; i++) {
        pdf_obj *v = pdf_lookup_dict(page_tree, inherited_keys[i]);
        if (v) {
          pdf_release_obj(inherited[i]);
          inherited[i] = pdf_deref_obj(v);
        }
      }
      kids = pdf_deref_obj(pdf_lookup_dict(page_tree, "Kids"));
      if (!kids)
        break; /* this node is the page */
      if (pdf_obj_typeof(kids) != PDF_ARRAY) {
        failed = 1;
        break;
      }
      unsigned int nkids = pdf_array_length(kids);
      pdf_obj *next = NULL;
      for (unsigned int i = 0; i < nkids && !next && !failed; i++) {
        pdf_obj *kid = pdf_deref_obj(pdf_get_array(kids, (int)i));
        if (pdf_obj_typeof(kid) != PDF_DICT) {
          pdf_release_obj(kid);
          failed = 1;
          break;
        }
        pdf_obj *kid_count = pdf_deref_obj(pdf_lookup_dict(kid, "Count"));
        // A kid without Count is taken as a single page.
        if (!kid_count) {
          if (k == 0)
            next = kid;
          else {
            k--;
            pdf_release_obj(kid);
          }
        } else if (pdf_obj_typeof(kid_count) == PDF_NUMBER) {
          double n = pdf_number_value(kid_count);
          // The wanted page lies under this kid if fewer than n pages remain to be skipped. For
          // page 5, k is 4: a first kid with Count 3 is passed, leaving k at 1, and a second with
          // Count 4 is entered.
          if ((double)k < n)
            next = kid;
          else {
            k -= (int64_t)n;
            pdf_release_obj(kid);
          }
        } else {
          pdf_release_obj(kid);
          failed = 1;
        }
        pdf_release_obj(kid_count);
      }
      pdf_release_obj(kids);
      kids = NULL;
      // Running out of kids means the Count values promised more pages than the tree holds.
      if (failed || !next) {
        failed = 1;
        break;
      }
      // next keeps its own reference, so the parent can be dropped before stepping down.
      pdf_release_obj(page_tree);
      page_tree = next;
    }
    if (failed)
      break;

    pdf_obj *resources = inherited[6];
    if (pdf_obj_typeof(resources) != PDF_DICT)
      break;
    pdf_obj *boxes[BOX_COUNT] = {inherited[0], inherited[1], inherited[2], inherited[3],
                                 inherited[4]};
    if (set_bounding_box(bbox, options, boxes) < 0)
      break;
    if (set_transform_matrix(matrix, bbox, inherited[5]) < 0)
      break;
    // The extra reference outlives the release of the inherited entries below.
    if (resources_p)
      *resources_p = pdf_link_obj(resources);
    error = 0;
  } while (0);

  for (int i = 0; i < INHERITED_COUNT; i++)
    pdf_release_obj(inherited[i]);
  if (error) {
    vdd_warning("Error found in including PDF image.");
    pdf_release_obj(page_tree);
    return NULL;
  }
  return page_tree;
}
