/* The document being written: opening it (writer, catalog, information
 * dictionary, registries), the pages with their contents and resources, the
 * contents shown before and after every page, the background colour, and at
 * the close the balanced page tree and the information dictionary.
 *
 * A numbered object is written when its last holder releases it, so the
 * order of releases below is the order of objects in the file. */
#include "document/pdfdoc.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "fonts/font_stubs.h"
#include "device/pdfdev.h"
#include "device/pdfdraw.h"
#include "pdf/pdfnames.h"
#include "pdf/pdfobj.h"
#include "document/pdfresource.h"
#include "images/pdfximage.h"
#include "specials/specials.h"
#include "vdd_utils.h"

// Keeps one open document in pdoc and turns page drawing into PDF objects. pdf_open_document must
// run first; pages then pass through pdf_doc_begin_page, content and resource calls, and
// pdf_doc_end_page, which releases the streams but leaves the page dictionary in its entry.
// Entries can exist ahead of their page, because references, boxes, annotations and beads may name
// a page not yet begun. pdf_close_document lets the navigation hooks add to catalog and pages,
// then builds the tree, frees the entries and flushes. After an aborted run,
// pdf_doc_release_leftovers takes the place of the close.
pdf_doc pdoc;

enum { PAGE_ALLOC_STEP = 128, PAGE_NUMBER_MAX = 65535, PAGE_TREE_FANOUT = 4 };

// White stands for no background. The value may own a spot colour name, so change it through
// pdf_doc_set_bgcolor and not by plain assignment.
static pdf_color bgcolor;

// Rounds v to the nearest multiple of q, with halves going up: 12.346 with q 0.01 gives
// floor(1235.1) = 1235 steps, so 12.35.
static double round_at(double v, double q) { return floor(v / q + 0.5) * q; }

// Builds a PDF rectangle, lower left corner before upper right, with q as the rounding step. The
// caller owns the new array.
static pdf_obj *new_rect_array(const pdf_rect *r, double q) {
  pdf_obj *a = pdf_new_array();
  pdf_add_array(a, pdf_new_number(round_at(r->llx, q)));
  pdf_add_array(a, pdf_new_number(round_at(r->lly, q)));
  pdf_add_array(a, pdf_new_number(round_at(r->urx, q)));
  pdf_add_array(a, pdf_new_number(round_at(r->ury, q)));
  return a;
}

// A zeroed entry means no dictionary, no streams and no flags; the null tests in the page code
// rely on this for entries not yet used.
static void clear_page_entries(pdf_page *entries, uint32_t n) {
  memset(entries, 0, sizeof(pdf_page) * n);
}

// new_max must be above the present maximum, since the difference is unsigned. The array may move
// here, so a pdf_page pointer taken earlier must not be used after a call that can grow it.
static void grow_pages(pdf_doc *p, uint32_t new_max) {
  p->pages.entries = RENEW(p->pages.entries, new_max, pdf_page);
  clear_page_entries(p->pages.entries + p->pages.max_entries, new_max - p->pages.max_entries);
  p->pages.max_entries = new_max;
}

pdf_page *doc_get_page_entry(pdf_doc *p, unsigned int page_no) {
  if (page_no > PAGE_NUMBER_MAX)
    _ov_abort("Page number %ul too large!", page_no);
  if (page_no == 0)
    _ov_abort("Invalid Page number %ul.", page_no);
  // Growth goes past the requested page: asking for page 1 of an empty array allocates 129
  // entries, and asking for page 200 after that allocates 328.
  if (page_no > p->pages.max_entries)
    grow_pages(p, page_no + PAGE_ALLOC_STEP);
  return &p->pages.entries[page_no - 1];
}

/* --------------------------------------------------------------- opening */

static void doc_init_catalog(pdf_doc *p) {
  // The optional catalog parts start as null so that later code can tell whether they were made;
  // the catalog dictionary itself must exist before the hooks add entries to it.
  p->root.viewerpref = nullptr;
  p->root.pagelabels = nullptr;
  p->root.pages = nullptr;
  p->root.names = nullptr;
  p->root.threads = nullptr;
  p->root.dict = pdf_new_dict();
  pdf_set_root(p->root.dict);
}

// The root Pages dictionary is made now and filled at close, so entries added through
// pdf_doc_get_dictionary and references to it share one object for the whole run.
static void doc_init_page_tree(pdf_doc *p, double media_width, double media_height) {
  p->root.pages = pdf_new_dict();
  p->pages.mediabox.llx = 0.0;
  p->pages.mediabox.lly = 0.0;
  p->pages.mediabox.urx = media_width;
  p->pages.mediabox.ury = media_height;
  p->pages.bop = nullptr;
  p->pages.eop = nullptr;
  p->pages.num_entries = 0;
  p->pages.max_entries = 0;
  // No entries are allocated yet; the first page access grows the array from null.
  p->pages.entries = nullptr;
}

void pdf_open_document(const char *filename, const char *creator, const unsigned char *id1,
                       const unsigned char *id2, doc_settings settings) {
  pdf_doc *p = &pdoc;
  pdf_out_init(filename, id1, id2, settings.ver_major, settings.ver_minor,
               settings.compression_level, settings.enable_encrypt, settings.enable_objstm,
               settings.enable_predictor);
  pdf_files_init();
  p->info = nullptr;
  doc_init_catalog(p);
  if (settings.enable_encrypt)
    pdf_out_set_encrypt(settings.key_bits, settings.permission, settings.oplain, settings.uplain, 1,
                        1);
  p->opt.annot_grow_x = settings.annot_grow_x;
  p->opt.annot_grow_y = settings.annot_grow_y;

  pdf_init_resources();
  pdf_init_colors();
  pdf_init_fonts();
  pdf_init_images();

  p->info = pdf_new_dict();
  pdf_set_info(p->info);
  if (creator)
    pdf_add_dict(p->info, pdf_new_name("Creator"), pdf_new_string(creator, strlen(creator)));

  int depth = settings.outline_open_depth;
  // A negative depth is turned into a large positive one, for example -1 into 257, so that
  // ordinary outline levels fall within the open range. pdf_doc_init_bookmarks applies the same
  // rule, which leaves an already converted value unchanged.
  p->opt.outline_open_depth = depth < 0 ? 256 - depth : depth;
  pdf_doc_init_bookmarks(p, p->opt.outline_open_depth);
  pdf_doc_init_articles(p);
  pdf_doc_init_names(p, settings.check_gotos);

  doc_init_page_tree(p, settings.media_width, settings.media_height);
  // The colour lives outside pdoc, so a background left by a previous document has to be reset
  // here to white.
  pdf_doc_set_bgcolor(nullptr);
  // With no form pending, page content and resources go to the current page.
  p->pending_forms = nullptr;

  pdf_init_device(settings.dvi2pts, settings.precision, settings.ignore_colors);
  global_names = pdf_new_name_tree();
}

/* ------------------------------------------------------------------ pages */

int pdf_doc_current_page_number(void) { return (int)(pdoc.pages.num_entries + 1); }

// The current page is the entry just after the finished ones, whether it has begun or not. The
// first call on an empty document grows the array from 0 to 128 entries.
static pdf_page *current_page(pdf_doc *p) {
  if (p->pages.num_entries >= p->pages.max_entries)
    grow_pages(p, p->pages.max_entries + PAGE_ALLOC_STEP);
  return &p->pages.entries[p->pages.num_entries];
}

void pdf_doc_begin_page(double scale, double x_origin, double y_origin) {
  pdf_doc *p = &pdoc;
  pdf_page *page = current_page(p);
  // An earlier reference to this page may already have made its dictionary and reference. Reusing
  // them keeps links that were written before the page began pointing at the right object.
  if (!page->page_ref) {
    page->page_obj = pdf_new_dict();
    page->page_ref = pdf_ref_obj(page->page_obj);
  }
  page->background = nullptr;
  page->contents = pdf_new_stream(STREAM_COMPRESS);
  page->resources = pdf_new_dict();
  // Annotations and beads start empty for the page, so what belongs to it has to be attached after
  // this call or, as article beads are, at close.
  page->annots = nullptr;
  page->beads = nullptr;
  // The matrix scales both axes alike and moves the origin; the device gets it after the page's
  // content stream and resources exist.
  pdf_tmatrix M = {scale, 0.0, 0.0, scale, x_origin, y_origin};
  pdf_dev_bop(&M);
}

// Paints the page box in the background colour into a stream of its own. It runs at the end of the
// page, yet that stream is listed before the body, so the page's drawing lies on top of the fill.
static void doc_fill_page_background(pdf_doc *p) {
  // White needs no fill, and with colour mode off no background is drawn.
  if (!pdf_dev_get_param(PDF_DEV_PARAM_COLORMODE) || pdf_color_is_white(&bgcolor))
    return;
  pdf_page *page = current_page(p);
  const pdf_rect *r = (page->flags & USE_MY_MEDIABOX) ? &page->cropbox : &p->pages.mediabox;
  if (!page->background)
    page->background = pdf_new_stream(STREAM_COMPRESS);
  // Drawing calls write to page->contents through pdf_doc_add_page_content, so the background
  // stream is swapped in while the rectangle is drawn and the body is put back afterwards.
  pdf_obj *saved = page->contents;
  page->contents = page->background;
  pdf_dev_gsave();
  pdf_dev_set_color(&bgcolor, PDF_COLOR_MASK_FILL, 0);
  pdf_dev_rectfill(r->llx, r->lly, r->urx - r->llx, r->ury - r->lly);
  pdf_dev_grestore();
  page->contents = saved;
}

void pdf_doc_end_page(void) {
  pdf_doc *p = &pdoc;
  pdf_dev_eop();
  doc_fill_page_background(p);
  // A form must be closed on the page where it began, because while it is pending all page content
  // goes to the form.
  if (p->pending_forms)
    _ov_abort("A pending form XObject at the end of page.");
  pdf_page *page = current_page(p);
  if (!page->page_obj)
    page->page_obj = pdf_new_dict();

  // The reference is taken when the page ends, so the page shows the beginning content in force at
  // that moment. A null slot lets doc_flush_page fall back to whatever content is set at close.
  if (p->pages.bop && pdf_stream_length(p->pages.bop) > 0)
    page->content_refs[PDF_PAGE_CONTENT_BOP] = pdf_ref_obj(p->pages.bop);
  else
    page->content_refs[PDF_PAGE_CONTENT_BOP] = nullptr;
  if (page->background) {
    if (pdf_stream_length(page->background) > 0) {
      page->content_refs[PDF_PAGE_CONTENT_BG] = pdf_ref_obj(page->background);
      // PDF joins the streams of a Contents array in order; the newline keeps the last token of
      // one stream apart from the first token of the next.
      pdf_add_stream(page->background, "\n", 1);
    }
    pdf_release_obj(page->background);
    page->background = nullptr;
  } else {
    page->content_refs[PDF_PAGE_CONTENT_BG] = nullptr;
  }
  page->content_refs[PDF_PAGE_CONTENT_BODY] = pdf_ref_obj(page->contents);
  pdf_add_stream(page->contents, "\n", 1);
  // The reference stored in content_refs keeps the stream reachable, and this release lets it be
  // written now instead of staying in memory until close. The newline therefore has to be added
  // before it.
  pdf_release_obj(page->contents);
  page->contents = nullptr;
  if (p->pages.eop && pdf_stream_length(p->pages.eop) > 0)
    page->content_refs[PDF_PAGE_CONTENT_EOP] = pdf_ref_obj(p->pages.eop);
  else
    page->content_refs[PDF_PAGE_CONTENT_EOP] = nullptr;

  if (page->resources) {
    pdf_obj *procset = pdf_new_array();
    pdf_add_array(procset, pdf_new_name("PDF"));
    pdf_add_array(procset, pdf_new_name("Text"));
    pdf_add_array(procset, pdf_new_name("ImageC"));
    pdf_add_array(procset, pdf_new_name("ImageB"));
    pdf_add_array(procset, pdf_new_name("ImageI"));
    pdf_add_dict(page->resources, pdf_new_name("ProcSet"), procset);
    // The page dictionary refers to the resources indirectly, so they can be released here while
    // the page dictionary waits for the page tree.
    pdf_add_dict(page->page_obj, pdf_new_name("Resources"), pdf_ref_obj(page->resources));
    pdf_release_obj(page->resources);
    page->resources = nullptr;
  }
  // Counting the page comes last, because current_page and the page number are derived from this
  // counter; from here on both mean the next page.
  p->pages.num_entries++;
}

void pdf_doc_add_page_content(const char *buffer, unsigned int length) {
  pdf_doc *p = &pdoc;
  // An innermost pending form takes the content ahead of the page, so nested captures write to the
  // form begun last.
  if (p->pending_forms) {
    pdf_add_stream(p->pending_forms->contents, buffer, (int)length);
    return;
  }
  pdf_page *page = current_page(p);
  /* Drawing outside a page has nowhere to go. */
  if (!page->contents)
    return;
  pdf_add_stream(page->contents, buffer, (int)length);
}

// Returns a borrowed dictionary, that of the innermost pending form or else of the current page,
// and makes it if missing. The caller must not release it.
pdf_obj *pdf_doc_current_page_resources(void) {
  pdf_doc *p = &pdoc;
  if (p->pending_forms) {
    if (!p->pending_forms->resources)
      p->pending_forms->resources = pdf_new_dict();
    return p->pending_forms->resources;
  }
  pdf_page *page = current_page(p);
  if (!page->resources)
    page->resources = pdf_new_dict();
  return page->resources;
}

void pdf_doc_add_page_resource(const char *category, const char *resource_name,
                               pdf_obj *resource_ref) {
  pdf_obj *resources = pdf_doc_current_page_resources();
  // Resources are grouped by category, such as Font or XObject, and the sub-dictionary is made at
  // the first resource of its kind.
  pdf_obj *dict = pdf_lookup_dict(resources, category);
  if (!dict) {
    dict = pdf_new_dict();
    pdf_add_dict(resources, pdf_new_name(category), dict);
  }
  pdf_obj *duplicate = pdf_lookup_dict(dict, resource_name);
  // The first object registered under a name stays. A different object under the same name brings
  // a warning, the same object again passes silently, and in both cases the reference handed in is
  // released because this method owns it.
  if (duplicate && pdf_compare_reference(duplicate, resource_ref)) {
    vdd_warning("Conflicting page resource found (page: %d, category: %s, name: %s).",
                pdf_doc_current_page_number(), category, resource_name);
    vdd_warning("Ignoring...");
    pdf_release_obj(resource_ref);
  } else if (duplicate) {
    pdf_release_obj(resource_ref);
  } else {
    pdf_add_dict(dict, pdf_new_name(resource_name), resource_ref);
  }
}

// Replaces the stream in the slot. Pages already ended hold their own reference to the old one, so
// they keep the old content; a length of zero leaves the slot null, which means no content.
static void set_stream_content(pdf_obj **slot, const char *content, unsigned int length) {
  pdf_release_obj(*slot);
  *slot = nullptr;
  if (length > 0) {
    *slot = pdf_new_stream(STREAM_COMPRESS);
    pdf_add_stream(*slot, content, (int)length);
  }
}

void pdf_doc_set_bop_content(const char *content, unsigned int length) {
  set_stream_content(&pdoc.pages.bop, content, length);
}

void pdf_doc_set_eop_content(const char *content, unsigned int length) {
  set_stream_content(&pdoc.pages.eop, content, length);
}

void pdf_doc_set_mediabox(unsigned int page_no, const pdf_rect *mediabox) {
  pdf_doc *p = &pdoc;
  // Page 0 stands for the document default, which ends up in the root of the page tree; a positive
  // number gives that page a box of its own, even before it has begun.
  if (page_no == 0) {
    p->pages.mediabox = *mediabox;
    return;
  }
  pdf_page *page = doc_get_page_entry(p, page_no);
  page->cropbox = *mediabox;
  page->flags |= USE_MY_MEDIABOX;
}

/* The background lasts until it is set again, past the special that named it:
 * it keeps a spot colour's name of its own. */
void pdf_doc_set_bgcolor(const pdf_color *color) {
  if (color) {
    pdf_color_copy_owned(&bgcolor, color);
  } else {
    // The owned name is freed before the colour is overwritten with gray level 1.0, which is
    // white.
    pdf_color_free_owned(&bgcolor);
    pdf_color_graycolor(&bgcolor, 1.0);
  }
}

// Returns a borrowed dictionary, making the document-level ones on demand. @THISPAGE gives the
// current page's dictionary only if it already exists, and an unknown category or missing page
// aborts.
pdf_obj *pdf_doc_get_dictionary(const char *category) {
  pdf_doc *p = &pdoc;
  pdf_obj *dict = nullptr;
  if (!strcmp(category, "Names")) {
    if (!p->root.names)
      p->root.names = pdf_new_dict();
    dict = p->root.names;
  } else if (!strcmp(category, "Pages")) {
    if (!p->root.pages)
      p->root.pages = pdf_new_dict();
    dict = p->root.pages;
  } else if (!strcmp(category, "Catalog")) {
    if (!p->root.dict)
      p->root.dict = pdf_new_dict();
    dict = p->root.dict;
  } else if (!strcmp(category, "Info")) {
    if (!p->info)
      p->info = pdf_new_dict();
    dict = p->info;
  } else if (!strcmp(category, "@THISPAGE")) {
    if (p->pages.entries && p->pages.num_entries < p->pages.max_entries)
      dict = p->pages.entries[p->pages.num_entries].page_obj;
  }
  if (!dict)
    _ov_abort("Document dict. \"%s\" not exist. ", category);
  return dict;
}

pdf_obj *pdf_doc_ref_page(unsigned int page_no) {
  pdf_page *page = doc_get_page_entry(&pdoc, page_no);
  // A page that has not begun gets its dictionary here, so links can point forward;
  // pdf_doc_begin_page later fills the same object. If the page is never finished, the close drops
  // it with a warning.
  if (!page->page_obj) {
    page->page_obj = pdf_new_dict();
    page->page_ref = pdf_ref_obj(page->page_obj);
  }
  return pdf_link_obj(page->page_ref);
}

pdf_obj *pdf_doc_get_reference(const char *category) {
  // With two pages finished, @THISPAGE is page 3, @PREVPAGE page 2 and @NEXTPAGE page 4. Between
  // pages, @THISPAGE already means the page to come.
  unsigned int page_no = pdoc.pages.num_entries + 1;
  if (!strcmp(category, "@THISPAGE"))
    return pdf_doc_ref_page(page_no);
  if (!strcmp(category, "@PREVPAGE")) {
    if (page_no <= 1)
      _ov_abort("Reference to previous page, but no pages have been completed yet.");
    return pdf_doc_ref_page(page_no - 1);
  }
  if (!strcmp(category, "@NEXTPAGE"))
    return pdf_doc_ref_page(page_no + 1);
  _ov_abort("Reference to \"%s\" not exist. ", category);
}

/* ------------------------------------------------------------ page tree */

static void doc_flush_page(pdf_doc *p, pdf_page *page, pdf_obj *parent_ref) {
  pdf_add_dict(page->page_obj, pdf_new_name("Type"), pdf_new_name("Page"));
  pdf_add_dict(page->page_obj, pdf_new_name("Parent"), parent_ref);
  if (page->flags & USE_MY_MEDIABOX)
    pdf_add_dict(page->page_obj, pdf_new_name("MediaBox"), new_rect_array(&page->cropbox, 0.01));

  pdf_obj *contents = pdf_new_array();
  pdf_obj **refs = page->content_refs;
  // The four parts go in drawing order: beginning, background, body, end. A page that ended before
  // any beginning or end content was set takes the content present at close.
  if (refs[PDF_PAGE_CONTENT_BOP])
    pdf_add_array(contents, refs[PDF_PAGE_CONTENT_BOP]);
  else if (p->pages.bop && pdf_stream_length(p->pages.bop) > 0)
    pdf_add_array(contents, pdf_ref_obj(p->pages.bop));
  if (refs[PDF_PAGE_CONTENT_BG])
    pdf_add_array(contents, refs[PDF_PAGE_CONTENT_BG]);
  if (refs[PDF_PAGE_CONTENT_BODY])
    pdf_add_array(contents, refs[PDF_PAGE_CONTENT_BODY]);
  if (refs[PDF_PAGE_CONTENT_EOP])
    pdf_add_array(contents, refs[PDF_PAGE_CONTENT_EOP]);
  else if (p->pages.eop && pdf_stream_length(p->pages.eop) > 0)
    pdf_add_array(contents, pdf_ref_obj(p->pages.eop));
  pdf_add_dict(page->page_obj, pdf_new_name("Contents"), contents);
  // The array took over the references, so the slots are cleared to keep anyone from releasing
  // them a second time.
  for (int i = 0; i < 4; i++)
    refs[i] = nullptr;

  if (page->annots) {
    pdf_add_dict(page->page_obj, pdf_new_name("Annots"), pdf_ref_obj(page->annots));
    pdf_release_obj(page->annots);
  }
  if (page->beads) {
    pdf_add_dict(page->page_obj, pdf_new_name("B"), pdf_ref_obj(page->beads));
    pdf_release_obj(page->beads);
  }
  // All keys must be in the dictionary before this release, since it can be the one that writes
  // the object.
  pdf_release_obj(page->page_obj);
  pdf_release_obj(page->page_ref);
  page->page_obj = nullptr;
  page->page_ref = nullptr;
  page->annots = nullptr;
  page->beads = nullptr;
}

static void flush_kid(pdf_doc *p, pdf_page *page, pdf_obj *kids, pdf_obj *self_ref) {
  // A page whose dictionary was made without a reference gets one now, because Kids needs it
  // before doc_flush_page releases the dictionary.
  if (!page->page_ref)
    page->page_ref = pdf_ref_obj(page->page_obj);
  pdf_add_array(kids, pdf_link_obj(page->page_ref));
  doc_flush_page(p, page, pdf_link_obj(self_ref));
}

/* A node of at most four kids over the pages; runs of more than one page
 * become subtrees. Depth grows with log4 of the page count. */
static pdf_obj *build_page_tree(pdf_doc *p, pdf_page *firstpage, uint32_t num_pages,
                                pdf_obj *parent_ref) {
  pdf_obj *self = pdf_new_dict();
  // The top node is merged into the existing root Pages dictionary afterwards, so its children
  // must name that dictionary as their parent and not the temporary node.
  pdf_obj *self_ref = parent_ref ? pdf_ref_obj(self) : pdf_ref_obj(p->root.pages);
  pdf_add_dict(self, pdf_new_name("Type"), pdf_new_name("Pages"));
  // Count is the number of pages below the node at all depths, not the number of its direct kids.
  pdf_add_dict(self, pdf_new_name("Count"), pdf_new_number((double)num_pages));
  if (parent_ref)
    pdf_add_dict(self, pdf_new_name("Parent"), parent_ref);

  pdf_obj *kids = pdf_new_array();
  if (num_pages > 0 && num_pages <= PAGE_TREE_FANOUT) {
    for (uint32_t i = 0; i < num_pages; i++)
      flush_kid(p, firstpage + i, kids, self_ref);
  } else if (num_pages > 0) {
    uint32_t start = 0;
    for (uint32_t i = 0; i < PAGE_TREE_FANOUT; i++) {
      // Splits the pages into four nearly equal runs; for 10 pages the ends are 2, 5, 7 and 10,
      // giving runs of 2, 3, 2 and 3. The product is computed in 64 bits so that it cannot
      // overflow.
      uint32_t end = (uint32_t)(((uint64_t)num_pages * (i + 1)) / PAGE_TREE_FANOUT);
      if (end - start > 1) {
        pdf_obj *subtree =
            build_page_tree(p, firstpage + start, end - start, pdf_link_obj(self_ref));
        pdf_add_array(kids, pdf_ref_obj(subtree));
        // The subtree is complete when the call returns, and Kids holds a reference, so its
        // dictionary can be released before the next run is built.
        pdf_release_obj(subtree);
      } else if (end - start == 1) {
        flush_kid(p, firstpage + start, kids, self_ref);
      }
      start = end;
    }
  }
  pdf_add_dict(self, pdf_new_name("Kids"), kids);
  pdf_release_obj(self_ref);
  return self;
}

static void doc_close_page_tree(pdf_doc *p) {
  // Entries beyond the last finished page were made by references, annotations or beads for pages
  // that never came, or by a page begun but not ended. They are reported and released so that
  // nothing holds them when the array is freed.
  for (uint32_t page_no = p->pages.num_entries + 1; page_no <= p->pages.max_entries; page_no++) {
    pdf_page *page = doc_get_page_entry(p, page_no);
    if (page->page_obj) {
      vdd_warning("Nonexistent page #%u refered.", page_no);
      pdf_release_obj(page->page_ref);
      page->page_ref = nullptr;
    }
    if (page->page_obj) {
      vdd_warning("Entry for a nonexistent page #%u created.", page_no);
      pdf_release_obj(page->page_obj);
      page->page_obj = nullptr;
    }
    if (page->annots) {
      vdd_warning("Annotation attached to a nonexistent page #%u.", page_no);
      pdf_release_obj(page->annots);
      page->annots = nullptr;
    }
    if (page->beads) {
      vdd_warning("Article beads attached to a nonexistent page #%u.", page_no);
      pdf_release_obj(page->beads);
      page->beads = nullptr;
    }
    if (page->resources) {
      pdf_release_obj(page->resources);
      page->resources = nullptr;
    }
  }

  pdf_obj *page_tree_root = build_page_tree(p, p->pages.entries, p->pages.num_entries, nullptr);
  // Merging keeps the root object that earlier references point to, along with keys added to it
  // during the run.
  pdf_merge_dict(p->root.pages, page_tree_root);
  pdf_release_obj(page_tree_root);

  // These shared streams stay open until the tree is built, because doc_flush_page may still need
  // to refer to them.
  if (p->pages.bop) {
    pdf_add_stream(p->pages.bop, "\n", 1);
    pdf_release_obj(p->pages.bop);
    p->pages.bop = nullptr;
  }
  if (p->pages.eop) {
    pdf_add_stream(p->pages.eop, "\n", 1);
    pdf_release_obj(p->pages.eop);
    p->pages.eop = nullptr;
  }

  // MediaBox is inherited through the page tree, so this default on the root serves the pages that
  // have no box of their own.
  pdf_add_dict(p->root.pages, pdf_new_name("MediaBox"), new_rect_array(&p->pages.mediabox, 0.01));
  pdf_add_dict(p->root.dict, pdf_new_name("Pages"), pdf_ref_obj(p->root.pages));
  pdf_release_obj(p->root.pages);
  p->root.pages = nullptr;
  free(p->pages.entries);
  p->pages.entries = nullptr;
  p->pages.num_entries = 0;
  p->pages.max_entries = 0;
}

static void doc_close_docinfo(pdf_doc *p) {
  static const char *const keys[] = {"Title",   "Author",   "Subject",      "Keywords",
                                     "Creator", "Producer", "CreationDate", "ModDate"};
  pdf_obj *docinfo = p->info;
  // Entries of the wrong type and empty strings are removed before the defaults below, so an empty
  // Producer, for example, is replaced and not kept.
  for (const char *key : keys) {
    pdf_obj *value = pdf_lookup_dict(docinfo, key);
    if (!value)
      continue;
    if (pdf_obj_typeof(value) != PDF_STRING) {
      vdd_warning("\"%s\" in DocInfo dictionary not string type.", key);
      pdf_remove_dict(docinfo, key);
      vdd_warning("\"%s\" removed from DocInfo.", key);
    } else if (pdf_string_length(value) == 0) {
      pdf_remove_dict(docinfo, key);
    }
  }
  if (!pdf_lookup_dict(docinfo, "Producer")) {
    static const char producer[] = "vuredudi (0.1)";
    pdf_add_dict(docinfo, pdf_new_name("Producer"), pdf_new_string(producer, strlen(producer)));
  }
  // A creation date given by the document stays, and an epoch of 0 leaves the key out.
  if (!pdf_lookup_dict(docinfo, "CreationDate") && ovpi_source_date_epoch != 0) {
    char now[80];
    int len = vdd_util_format_asn_date(now, 1);
    pdf_add_dict(docinfo, pdf_new_name("CreationDate"), pdf_new_string(now, (size_t)len));
  }
  pdf_release_obj(docinfo);
  p->info = nullptr;
}

void pdf_close_document(void) {
  pdf_doc *p = &pdoc;
  pdf_delete_name_tree(&global_names);
  pdf_close_device();
  // The three closing hooks need the page entries and the catalog. Articles attach their beads to
  // pages and may even create entries, so they must come before the page tree releases and frees
  // them.
  pdf_doc_close_articles(p);
  pdf_doc_close_names(p);
  pdf_doc_close_bookmarks(p);
  doc_close_page_tree(p);
  doc_close_docinfo(p);
  pdf_add_dict(p->root.dict, pdf_new_name("Type"), pdf_new_name("Catalog"));
  // The catalog goes after the hooks and the page tree, which add Threads, Names, Outlines and
  // Pages to it.
  pdf_release_obj(p->root.dict);
  p->root.dict = nullptr;
  pdf_close_images();
  pdf_close_fonts();
  // Frees a spot colour name the background still owns and leaves white for the next document.
  pdf_doc_set_bgcolor(nullptr);
  pdf_close_colors();
  pdf_close_resources();
  pdf_files_close();
  // Flushing the output is the last step, after the image, font, colour and resource stores have
  // released their objects.
  pdf_out_flush();
}

/* ------------------------------------------------- after an aborted run */

static void release_page_entry(pdf_page *page) {
  pdf_release_obj(page->page_obj);
  pdf_release_obj(page->page_ref);
  pdf_release_obj(page->resources);
  pdf_release_obj(page->background);
  pdf_release_obj(page->contents);
  for (pdf_obj *ref : page->content_refs)
    pdf_release_obj(ref);
  pdf_release_obj(page->annots);
  pdf_release_obj(page->beads);
  memset(page, 0, sizeof *page);
}

void pdf_doc_release_leftovers(void) {
  pdf_doc *p = &pdoc;
  // A catalog dictionary marks a document that was opened and not closed; after a normal close it
  // is null and the block is skipped.
  if (p->root.dict) {
    while (p->pending_forms) {
      // Unwinds nested captures from the innermost outwards, reading prev into the document before
      // the node is freed.
      pdf_form_pending *form = p->pending_forms;
      p->pending_forms = form->prev;
      pdf_release_obj(form->resources);
      pdf_release_obj(form->contents);
      free(form);
    }
    // The hooks free their own tables. They run before the page entries go, since closing articles
    // can attach beads to pages and make the array grow.
    pdf_doc_close_articles(p);
    pdf_doc_close_names(p);
    pdf_doc_close_bookmarks(p);
    for (uint32_t i = 0; i < p->pages.max_entries; i++)
      release_page_entry(&p->pages.entries[i]);
    free(p->pages.entries);
    pdf_release_obj(p->pages.bop);
    pdf_release_obj(p->pages.eop);
    pdf_release_obj(p->root.pages);
    pdf_release_obj(p->root.names);
    pdf_release_obj(p->root.threads);
    pdf_release_obj(p->root.viewerpref);
    pdf_release_obj(p->root.pagelabels);
    pdf_release_obj(p->info);
    pdf_release_obj(p->root.dict);
    // Clears the catalog pointer with the rest of the record, so a second call does not release
    // the same objects again.
    memset(p, 0, sizeof *p);
  }
  pdf_doc_set_bgcolor(nullptr);
  pdf_close_images();
  pdf_close_resources();
  if (global_names)
    pdf_delete_name_tree(&global_names);
}
