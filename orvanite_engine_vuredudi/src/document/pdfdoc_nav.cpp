/* Document structures that the specials build while pages are converted:
 * the outline (bookmark) tree, annotations (including links that a line
 * break splits into pieces), the rewriting of named destinations into short
 * names, the name dictionaries, article threads with their beads, and form
 * XObjects captured from page drawing.
 *
 * The state lives in the document record `pdoc`; the document opening and
 * closing call the init and close hooks below. */

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device/pdfdev.h"
#include "document/pdfdoc.h"
#include "device/pdfdraw.h"
#include "pdf/pdfnames.h"
#include "pdf/pdfobj.h"
#include "images/pdfximage.h"
#include "vdd_utils.h"

// Collects navigation data in pdoc while pages are converted and turns it into PDF objects at
// close. Outline items form a tree in which current marks the place of the last or next add. An
// annotation gathers its box in breaking_state, and each break puts one piece on the page. Links
// and outline items pass through pdf_doc_add_goto, which records their destinations in gotos, and
// pdf_doc_close_names uses that table to build Dests. Beads are linked into threads at close, and
// captured forms sit on a stack that diverts page content. The init hooks must run before the
// other calls.
struct pdf_olitem {
  pdf_obj *dict;     /* outline dictionary, none for a placeholder */
  int is_open;       /* -1 for a placeholder made by an add */
  pdf_olitem *first; /* first child (owned) */
  // Not owned; moving up in the outline follows it to find the level above.
  pdf_olitem *parent;
  pdf_olitem *next; /* next sibling (owned) */
};

struct pdf_bead {
  // Null for a bead without a name, which later calls cannot find and update.
  char *id;
  int32_t page_no; /* -1 in unused slots */
  pdf_rect rect;
};

// Beads are kept in the order they were added, and that order becomes the reading order of the
// thread.
struct pdf_article {
  char *id;
  // Owned until make_article moves it into the thread dictionary; what is left is released at
  // close.
  pdf_obj *info;
  uint32_t num_beads;
  uint32_t max_beads;
  pdf_bead *beads;
};

// A table of these rows ends with one whose category is null, which is how the loops over it stop.
struct name_dict {
  const char *category;
  // Null until the first name of the category is added, except for Dests, whose table is made at
  // once.
  ht_table *data;
};

namespace {

const char *const name_categories[] = {
    "Dests",
    "AP",
    "JavaScript",
    "Pages",
    "Templates",
    "IDS",
    "URLS",
    "EmbeddedFiles",
    "AlternatePresentations",
    "Renditions",
};
constexpr int NUM_NAME_CATEGORIES = sizeof name_categories / sizeof name_categories[0];

// The one annotation that can be open at a time. annot_dict is owned here between begin and end,
// and null means no annotation is open.
struct {
  // Set when the box has taken in at least one rectangle; a clean box puts nothing on the page.
  int dirty;
  // Set after the first piece has been placed, so later pieces are known to be copies.
  int broken;
  pdf_obj *annot_dict;
  pdf_rect rect;
} breaking_state = {0, 0, NULL, {0, 0, 0, 0}};

double round_at(double v, double q) { return floor(v / q + 0.5) * q; }

// An inverted infinite box is the neutral start for the minimum and maximum in pdf_doc_expand_box:
// the first rectangle replaces all four sides.
void reset_box(void) {
  breaking_state.rect.llx = breaking_state.rect.lly = HUGE_VAL;
  breaking_state.rect.urx = breaking_state.rect.ury = -HUGE_VAL;
  breaking_state.dirty = 0;
}

// Callers choose the step q: annotation rectangles and form boxes use 0.001, bead rectangles 0.01.
pdf_obj *rect_array(const pdf_rect *r, double q) {
  pdf_obj *a = pdf_new_array();
  pdf_add_array(a, pdf_new_number(round_at(r->llx, q)));
  pdf_add_array(a, pdf_new_number(round_at(r->lly, q)));
  pdf_add_array(a, pdf_new_number(round_at(r->urx, q)));
  pdf_add_array(a, pdf_new_number(round_at(r->ury, q)));
  return a;
}

// The copy belongs to the caller, who frees it; it lets article and bead ids outlive the strings
// passed in.
char *dup_text(const char *s) {
  size_t n = strlen(s) + 1;
  char *d = NEW(n, char);
  memcpy(d, s, n);
  return d;
}

// Passed to the gotos table, so clearing the table gives up the count it holds on each short name.
void release_goto_value(void *value) { pdf_release_obj((pdf_obj *)value); }

/* ------------------------------------------------------------ gotos */

/* Replaces the named destination of a link or outline item by a short name
 * so that the Dests tree holds short keys for exactly the names in use. */
void pdf_doc_add_goto(pdf_obj *annot_dict) {
  static const char undefined_msg[] =
      "Cannot optimize PDF annotations. Output file may be broken. Please restart with "
      "option \"-C 0x10\"\n";
  static const char format_msg[] = "Unknown PDF annotation format. Output file may be broken.";
  // Without the check, destinations keep their full names and Dests is later written unfiltered.
  if (!pdoc.check_gotos)
    return;

  // All start as null because the jumps to done can happen before they are looked up, and the
  // common exit releases all four.
  pdf_obj *subtype = NULL, *A = NULL, *S = NULL, *D = NULL;
  // dict and key say where the destination will be replaced: Dest in the annotation itself, or D
  // inside its GoTo action.
  pdf_obj *dict = annot_dict;
  const char *key = "Dest";
  const char *warning = NULL;

  subtype = pdf_deref_obj(pdf_lookup_dict(annot_dict, "Subtype"));
  // An outline item has no Subtype and goes on as a link does; any annotation type other than Link
  // is left alone without a warning.
  if (subtype) {
    if (pdf_obj_typeof(subtype) == PDF_UNDEFINED) {
      warning = undefined_msg;
      goto done;
    } else if (pdf_obj_typeof(subtype) != PDF_NAME) {
      warning = format_msg;
      goto done;
    } else if (strcmp(pdf_name_value(subtype), "Link") != 0) {
      goto done;
    }
  }

  D = pdf_deref_obj(pdf_lookup_dict(annot_dict, "Dest"));
  if (D && pdf_obj_typeof(D) == PDF_UNDEFINED) {
    warning = undefined_msg;
    goto done;
  }
  A = pdf_deref_obj(pdf_lookup_dict(annot_dict, "A"));
  if (A) {
    if (pdf_obj_typeof(A) == PDF_UNDEFINED) {
      warning = undefined_msg;
      // A destination may be given directly or through an action; having both is reported, and
      // neither is changed.
      goto done;
    } else if (D) {
      warning = format_msg;
      goto done;
    } else if (pdf_obj_typeof(A) == PDF_DICT) {
      S = pdf_deref_obj(pdf_lookup_dict(A, "S"));
      if (!S) {
        warning = format_msg;
        goto done;
      } else if (pdf_obj_typeof(S) == PDF_UNDEFINED) {
        warning = undefined_msg;
        goto done;
      } else if (pdf_obj_typeof(S) != PDF_NAME) {
        warning = format_msg;
        goto done;
      } else if (strcmp(pdf_name_value(S), "GoTo") != 0) {
        // Actions of other kinds, such as URI, hold no destination of this document and pass
        // unchanged.
        goto done;
      }
      dict = A;
      key = "D";
      D = pdf_deref_obj(pdf_lookup_dict(A, key));
    } else {
      warning = format_msg;
      goto done;
    }
  }

  if (!D) {
    warning = format_msg;
  } else if (pdf_obj_typeof(D) == PDF_STRING) {
    // The name is handled as bytes with a length, since a PDF string may contain zero bytes.
    const char *dest = (const char *)pdf_string_value(D);
    int destlen = (int)pdf_string_length(D);
    pdf_obj *D_new = (pdf_obj *)ht_lookup_table(&pdoc.gotos, dest, destlen);
    // The same destination met again finds its entry and reuses its short name, so all links to it
    // agree.
    if (!D_new) {
      char buf[16];
      // The short name is the table's size in hexadecimal before the entry is added: the first
      // destination becomes "0", the eleventh "a", the seventeenth "10". As the table grows by one
      // each time, no name repeats.
      snprintf(buf, sizeof buf, "%x", (unsigned)ht_table_size(&pdoc.gotos));
      D_new = pdf_new_string(buf, strlen(buf));
      ht_append_table(&pdoc.gotos, dest, destlen, D_new);
    }
    // The link gives the dictionary a count of its own, while the table keeps the original for
    // later users and for building Dests.
    pdf_add_dict(dict, pdf_new_name(key), pdf_link_obj(D_new));
  } else if (pdf_obj_typeof(D) == PDF_ARRAY) {
    /* an explicit destination stays as it is */
  } else if (pdf_obj_typeof(D) == PDF_UNDEFINED) {
    warning = undefined_msg;
  } else {
    warning = format_msg;
  }

done:
  if (warning)
    vdd_warning("%s", warning);
  pdf_release_obj(subtype);
  pdf_release_obj(A);
  pdf_release_obj(S);
  pdf_release_obj(D);
}

/* ---------------------------------------------------------- outlines */

pdf_olitem *new_olitem(pdf_olitem *parent, int is_open) {
  pdf_olitem *item = NEW(1, pdf_olitem);
  item->dict = NULL;
  item->is_open = is_open;
  item->first = NULL;
  item->parent = parent;
  item->next = NULL;
  return item;
}

// Recursion goes down through the children and the loop runs along the siblings, so stack use
// depends on the depth of the outline and not on its length. next is read before the item is
// freed.
void clean_bookmarks(pdf_olitem *item) {
  while (item) {
    pdf_olitem *next = item->next;
    pdf_release_obj(item->dict);
    if (item->first)
      clean_bookmarks(item->first);
    free(item);
    item = next;
  }
}

// Writes one level of the outline and, through recursion, the levels below it. node must have a
// dictionary. The result counts the items visible when this level is shown: three items, the first
// open with two plain children, give 5, but 3 if the first is closed.
int flush_bookmarks(pdf_olitem *node, pdf_obj *parent_ref, pdf_obj *parent_dict) {
  int retval = 0;
  pdf_obj *this_ref = pdf_ref_obj(node->dict);
  pdf_obj *prev_ref = NULL;
  pdf_add_dict(parent_dict, pdf_new_name("First"), pdf_link_obj(this_ref));

  // A placeholder has no dictionary and ends the level, so the empty item left behind by the last
  // add is not written.
  for (pdf_olitem *item = node; item && item->dict; item = item->next) {
    if (item->first && item->first->dict) {
      int count = flush_bookmarks(item->first, this_ref, item->dict);
      if (item->is_open) {
        pdf_add_dict(item->dict, pdf_new_name("Count"), pdf_new_number(count));
        retval += count;
      } else {
        // A negative Count tells the reader that the item starts closed; its size is the number of
        // items that opening it would show.
        pdf_add_dict(item->dict, pdf_new_name("Count"), pdf_new_number(-count));
      }
    }
    pdf_add_dict(item->dict, pdf_new_name("Parent"), pdf_link_obj(parent_ref));
    if (prev_ref)
      pdf_add_dict(item->dict, pdf_new_name("Prev"), pdf_link_obj(prev_ref));
    pdf_obj *next_ref = NULL;
    if (item->next && item->next->dict) {
      // The reference to the next item is kept and becomes this_ref in the next round, so one
      // reference serves for Next, for Parent in its children and for Prev after it.
      next_ref = pdf_ref_obj(item->next->dict);
      pdf_add_dict(item->dict, pdf_new_name("Next"), pdf_link_obj(next_ref));
    }
    // The dictionary is complete here, with children, Parent, Prev and Next set, and clearing the
    // pointer keeps clean_bookmarks from releasing it again.
    pdf_release_obj(item->dict);
    item->dict = NULL;
    pdf_release_obj(prev_ref);
    prev_ref = this_ref;
    this_ref = next_ref;
    retval++;
  }
  // After the loop prev_ref stands for the last item written, and this_ref is null unless a next
  // item was found.
  pdf_add_dict(parent_dict, pdf_new_name("Last"), pdf_link_obj(prev_ref));
  pdf_release_obj(prev_ref);
  pdf_release_obj(this_ref);
  return retval;
}

} // namespace

void pdf_doc_init_bookmarks(pdf_doc *p, int option) {
  /* The first hook of a new document: an annotation left open by a run that
   * ended early belongs to objects that no longer exist. */
  breaking_state.annot_dict = NULL;
  breaking_state.broken = 0;
  reset_box();

  // pdf_open_document passes a depth it has already converted, so the value goes through
  // unchanged; a raw -1 would become 257.
  p->opt.outline_open_depth = option < 0 ? 256 - option : option;
  // Top-level items count as level 1, which is what the open depth is compared with.
  p->outlines.current_depth = 1;
  // The outline starts with an empty item that the first add fills in, so current is not null
  // while the document is open.
  pdf_olitem *item = new_olitem(NULL, 1);
  p->outlines.first = item;
  p->outlines.current = item;
}

void pdf_doc_close_bookmarks(pdf_doc *p) {
  pdf_olitem *item = p->outlines.first;
  // If the first item was never filled, there is no outline and the catalog gets no Outlines
  // entry.
  if (item && item->dict) {
    pdf_obj *bm_root = pdf_new_dict();
    pdf_obj *bm_root_ref = pdf_ref_obj(bm_root);
    int count = flush_bookmarks(item, bm_root_ref, bm_root);
    pdf_add_dict(bm_root, pdf_new_name("Count"), pdf_new_number(count));
    // The catalog takes over this reference, so only the dictionary itself is released below.
    pdf_add_dict(p->root.dict, pdf_new_name("Outlines"), bm_root_ref);
    pdf_release_obj(bm_root);
  }
  // Frees the item structures; dictionaries already written are null by now, and any that
  // flush_bookmarks did not reach are released here.
  clean_bookmarks(item);
  p->outlines.first = NULL;
  p->outlines.current = NULL;
  p->outlines.current_depth = 0;
}

int pdf_doc_bookmarks_up(void) {
  pdf_doc *p = &pdoc;
  pdf_olitem *item = p->outlines.current;
  // A top-level item has no parent, so going up from there is refused and the position stays as it
  // was.
  if (!item || !item->parent) {
    vdd_warning("Can't go up above the bookmark root node!");
    return -1;
  }
  pdf_olitem *parent = item->parent;
  item = parent->next;
  // An add leaves an empty item after the one it fills. A parent that was itself entered as an
  // empty item has none, so its next sibling is made here.
  if (!parent->next) {
    parent->next = item = new_olitem(parent->parent, 0);
  }
  // current now rests on an item after the parent, and the next add fills it if it is empty.
  p->outlines.current = item;
  p->outlines.current_depth--;
  return 0;
}

int pdf_doc_bookmarks_down(void) {
  pdf_doc *p = &pdoc;
  pdf_olitem *item = p->outlines.current;
  // Going down from an unfilled item means a level was skipped. The item gets a dictionary with a
  // visible title, because flush_bookmarks stops at an item without one and would lose the
  // children.
  if (!item->dict) {
    vdd_warning("Empty bookmark node!");
    vdd_warning("You have tried to jump more than 1 level.");
    item->dict = pdf_new_dict();
    static const char title[] = "<No Title>";
    pdf_add_dict(item->dict, pdf_new_name("Title"), pdf_new_string(title, strlen(title)));
    pdf_obj *tcolor = pdf_new_array();
    pdf_add_array(tcolor, pdf_new_number(1.0));
    pdf_add_array(tcolor, pdf_new_number(0.0));
    pdf_add_array(tcolor, pdf_new_number(0.0));
    // The colour 1 0 0 is red and the flag value 1 is italic, which makes the substitute title
    // stand out.
    pdf_add_dict(item->dict, pdf_new_name("C"), tcolor);
    pdf_add_dict(item->dict, pdf_new_name("F"), pdf_new_number(1.0));
    static const char js[] =
        "app.alert(\"The author of this document made this bookmark item empty!\", 3, 0)";
    pdf_obj *action = pdf_new_dict();
    pdf_add_dict(action, pdf_new_name("S"), pdf_new_name("JavaScript"));
    pdf_add_dict(action, pdf_new_name("JS"), pdf_new_string(js, strlen(js)));
    pdf_add_dict(item->dict, pdf_new_name("A"), action);
  }
  // The child level begins with an empty item, and the first add after this call fills it.
  pdf_olitem *first = new_olitem(item, 0);
  item->first = first;
  p->outlines.current = first;
  p->outlines.current_depth++;
  return 0;
}

int pdf_doc_bookmarks_depth(void) { return pdoc.outlines.current_depth; }

int pdf_doc_bookmarks_add(pdf_obj *dict, int is_open) {
  pdf_doc *p = &pdoc;
  pdf_olitem *item = p->outlines.current;
  if (!item) {
    item = new_olitem(NULL, -1);
    p->outlines.first = item;
  } else if (item->dict) {
    // An add after a filled item moves to its next sibling, which the previous add created as a
    // placeholder; an empty current item is filled in place.
    item = item->next;
  }
  item->dict = dict;
  item->first = NULL;
  // A negative is_open leaves the choice to the level: with an open depth of 2, items on levels 1
  // and 2 start open and those on level 3 closed.
  item->is_open =
      is_open < 0 ? (p->outlines.current_depth > p->opt.outline_open_depth ? 0 : 1) : is_open;
  // Leaves a placeholder behind the new item, both as the target of the next add and as the end
  // mark for flush_bookmarks.
  item->next = new_olitem(item->parent, -1);
  p->outlines.current = item;
  // The item already owns the dictionary, so its destination is rewritten in place.
  pdf_doc_add_goto(dict);
  return 0;
}

/* ------------------------------------------------------- annotations */

void pdf_doc_add_annot(unsigned int page_no, const pdf_rect *rect, pdf_obj *annot_dict,
                       int new_annot) {
  // Attaches an annotation to a page that may be current, finished or still to come. The page gets
  // a reference; the caller keeps its own count of annot_dict.
  pdf_doc *p = &pdoc;
  pdf_page *page = doc_get_page_entry(p, page_no);
  if (!page->annots)
    page->annots = pdf_new_array();

  pdf_rect mediabox = (page->flags & USE_MY_MEDIABOX) ? page->cropbox : p->pages.mediabox;
  // Leaving the page box or having negative size brings warnings but does not stop the annotation
  // from being added.
  if (rect->llx < mediabox.llx || rect->urx > mediabox.urx || rect->lly < mediabox.lly ||
      rect->ury > mediabox.ury) {
    vdd_warning("Annotation out of page boundary.");
    vdd_warning("Current page's MediaBox: [%g %g %g %g]", mediabox.llx, mediabox.lly, mediabox.urx,
                mediabox.ury);
    vdd_warning("Annotation: [%g %g %g %g]", rect->llx, rect->lly, rect->urx, rect->ury);
    vdd_warning("Maybe incorrect paper size specified.");
  }
  if (rect->llx > rect->urx || rect->lly > rect->ury) {
    vdd_warning("Rectangle with negative width/height: [%g %g %g %g]", rect->llx, rect->lly,
                rect->urx, rect->ury);
  }
  pdf_add_dict(annot_dict, pdf_new_name("Rect"), rect_array(rect, 0.001));
  pdf_add_array(page->annots, pdf_ref_obj(annot_dict));
  // Rewriting twice would take the short name for a new destination and give it another short
  // name, so pieces copied from an earlier one pass 0.
  if (new_annot)
    pdf_doc_add_goto(annot_dict);
}

// Takes over dict; pdf_doc_end_annot or the break that places it gives it up.
void pdf_doc_begin_annot(pdf_obj *dict) {
  breaking_state.annot_dict = dict;
  breaking_state.broken = 0;
  reset_box();
}

// Grows the open box to the union of what it held and the new rectangle, and marks it as worth
// placing.
void pdf_doc_expand_box(const pdf_rect *rect) {
  breaking_state.rect.llx = fmin(breaking_state.rect.llx, rect->llx);
  breaking_state.rect.lly = fmin(breaking_state.rect.lly, rect->lly);
  breaking_state.rect.urx = fmax(breaking_state.rect.urx, rect->urx);
  breaking_state.rect.ury = fmax(breaking_state.rect.ury, rect->ury);
  breaking_state.dirty = 1;
}

void pdf_doc_break_annot(void) {
  // With no rectangle since the last break, or no annotation open, nothing is placed and the box
  // is just reset.
  if (breaking_state.dirty && breaking_state.annot_dict) {
    pdf_doc *p = &pdoc;
    pdf_obj *piece = breaking_state.annot_dict;
    pdf_rect rect = breaking_state.rect;
    // The margins go on a copy of the box: sides at 100 and 200 with a horizontal growth of 2
    // become 98 and 202.
    rect.llx -= p->opt.annot_grow_x;
    rect.urx += p->opt.annot_grow_x;
    rect.lly -= p->opt.annot_grow_y;
    rect.ury += p->opt.annot_grow_y;
    pdf_doc_add_annot((unsigned)pdf_doc_current_page_number(), &rect, piece,
                      !breaking_state.broken);
    /* The next piece copies this one only now, after the destination
     * rewriting, so every piece names a destination the Dests tree keeps. */
    pdf_obj *annot_dict = pdf_new_dict();
    pdf_merge_dict(annot_dict, piece);
    breaking_state.annot_dict = annot_dict;
    // The page's Annots array holds a reference to the piece, and its keys have been copied, so it
    // can be let go.
    pdf_release_obj(piece);
    breaking_state.broken = 1;
  }
  reset_box();
}

void pdf_doc_end_annot(void) {
  pdf_doc_break_annot();
  // After a break this is an unused copy that no page refers to. An annotation whose box stayed
  // empty throughout is dropped here without reaching a page.
  pdf_release_obj(breaking_state.annot_dict);
  breaking_state.annot_dict = NULL;
}

/* ------------------------------------------------------------- names */

void pdf_doc_init_names(pdf_doc *p, int check_gotos) {
  p->check_gotos = check_gotos;
  ht_init_table(&p->gotos, release_goto_value);
  // One row more than the categories leaves room for the null row that ends the table.
  p->names = NEW(NUM_NAME_CATEGORIES + 1, name_dict);
  for (int i = 0; i < NUM_NAME_CATEGORIES; i++) {
    p->names[i].category = name_categories[i];
    // Dests needs a table even if no destination is defined, because the close skips rows without
    // one and would then not report undefined destinations.
    p->names[i].data = i == 0 ? pdf_new_name_tree() : NULL;
  }
  p->names[NUM_NAME_CATEGORIES].category = NULL;
  p->names[NUM_NAME_CATEGORIES].data = NULL;
}

int pdf_doc_add_names(const char *category, const void *key, int keylen, pdf_obj *value) {
  pdf_doc *p = &pdoc;
  int i;
  for (i = 0; category && p->names && p->names[i].category; i++) {
    if (!strcmp(p->names[i].category, category))
      break;
  }
  // The search stops at the matching row or at the null row, so a null category here means the
  // name was not found; the caller gets -1.
  if (!category || !p->names || !p->names[i].category) {
    vdd_warning("Unknown name dictionary category \"%s\".", category ? category : "");
    return -1;
  }
  if (!p->names[i].data)
    p->names[i].data = pdf_new_name_tree();
  return pdf_names_add_object(p->names[i].data, key, keylen, value);
}

namespace {

void warn_undefined_destinations(pdf_doc *p, ht_table *dests) {
  ht_iter iter;
  // An empty table has nothing to iterate over.
  if (ht_set_iter(&p->gotos, &iter) < 0)
    return;
  do {
    int32_t keylen;
    char *key = ht_iter_getkey(&iter, &keylen);
    if (!pdf_names_lookup_object(dests, key, keylen)) {
      // Keys are bytes with a length, so a terminated copy is made for the message.
      char *name = NEW(keylen + 1, char);
      memcpy(name, key, (size_t)keylen);
      name[keylen] = '\0';
      vdd_warning("PDF destination \"%s\" not defined.", name);
      free(name);
    }
  } while (ht_iter_next(&iter) >= 0);
  ht_clear_iter(&iter);
}

} // namespace

void pdf_doc_close_names(pdf_doc *p) {
  for (int i = 0; p->names && p->names[i].category; i++) {
    ht_table *data = p->names[i].data;
    if (!data)
      continue;
    pdf_obj *name_tree;
    int count = 0;
    if (p->check_gotos && !strcmp(p->names[i].category, "Dests")) {
      // Passing gotos limits the tree to destinations that are in use and gives them their short
      // names; count receives how many were kept.
      name_tree = pdf_names_create_tree(data, &count, &p->gotos);
      int defined = ht_table_size(data);
      // For example, 5 defined and 4 wanted, of which 3 are defined, gives a count of 3: two
      // destinations are reported as removed, and since 3 is below 4 the missing one is looked up
      // and named.
      if (vdd_conf.verbose_level > 0 && count < defined)
        vdd_message("\nRemoved %d unused PDF destinations\n", defined - count);
      if (count < ht_table_size(&p->gotos))
        warn_undefined_destinations(p, data);
    } else {
      name_tree = pdf_names_create_tree(data, &count, NULL);
    }
    if (name_tree) {
      if (!p->root.names)
        p->root.names = pdf_new_dict();
      pdf_add_dict(p->root.names, pdf_new_name(p->names[i].category), pdf_ref_obj(name_tree));
      pdf_release_obj(name_tree);
    }
    pdf_delete_name_tree(&p->names[i].data);
  }

  if (p->root.names) {
    // A special may have put its own Names dictionary in the catalog. Its entries are merged into
    // the collected one, and the catalog then refers to the merged result.
    pdf_obj *tmp = pdf_lookup_dict(p->root.dict, "Names");
    if (!tmp) {
      pdf_add_dict(p->root.dict, pdf_new_name("Names"), pdf_ref_obj(p->root.names));
    } else if (pdf_obj_typeof(tmp) == PDF_DICT) {
      pdf_merge_dict(p->root.names, tmp);
      pdf_add_dict(p->root.dict, pdf_new_name("Names"), pdf_ref_obj(p->root.names));
    } else {
      // An entry that is not a dictionary cannot be merged, so the catalog keeps it as it is.
      vdd_warning("Could not modify Names dictionary.");
    }
    pdf_release_obj(p->root.names);
    p->root.names = NULL;
  }
  free(p->names);
  p->names = NULL;
  // Done after the trees are built, since both the filtering and the search for undefined
  // destinations read this table.
  ht_clear_table(&p->gotos);
}

/* ---------------------------------------------------------- articles */

void pdf_doc_init_articles(pdf_doc *p) {
  p->root.threads = NULL;
  p->articles.num_entries = 0;
  p->articles.max_entries = 0;
  p->articles.entries = NULL;
}

// Takes over article_info and copies the id. The id must not be empty, as beads use it to find the
// article; if two articles share an id, pdf_doc_add_bead finds the first.
void pdf_doc_begin_article(const char *article_id, pdf_obj *article_info) {
  pdf_doc *p = &pdoc;
  if (!article_id || article_id[0] == '\0')
    _ov_abort("Article thread without internal identifier.");
  if (p->articles.num_entries >= p->articles.max_entries) {
    p->articles.max_entries += 16;
    // The array may move when it grows, so article pointers must not be kept across calls.
    p->articles.entries = RENEW(p->articles.entries, p->articles.max_entries, pdf_article);
  }
  pdf_article *article = &p->articles.entries[p->articles.num_entries++];
  article->id = dup_text(article_id);
  article->info = article_info;
  article->num_beads = 0;
  article->max_beads = 0;
  article->beads = NULL;
}

void pdf_doc_add_bead(const char *article_id, const char *bead_id, int32_t page_no,
                      const pdf_rect *rect) {
  pdf_doc *p = &pdoc;
  if (!article_id)
    _ov_abort("No article identifier specified.");
  pdf_article *article = NULL;
  for (uint32_t i = 0; i < p->articles.num_entries; i++) {
    if (!strcmp(p->articles.entries[i].id, article_id)) {
      article = &p->articles.entries[i];
      break;
    }
  }
  if (!article)
    _ov_abort("Specified article thread that doesn't exist.");

  // A named bead that already exists gets the new page and rectangle and keeps its place in the
  // thread; a bead without a name is appended each time.
  if (bead_id) {
    for (uint32_t i = 0; i < article->num_beads; i++) {
      pdf_bead *b = &article->beads[i];
      if (b->id && !strcmp(b->id, bead_id)) {
        b->rect = *rect;
        b->page_no = page_no;
        return;
      }
    }
  }
  if (article->num_beads >= article->max_beads) {
    article->max_beads += 16;
    article->beads = RENEW(article->beads, article->max_beads, pdf_bead);
    // Fresh slots are marked unused, with no id and page -1, so that a slot can be told from a
    // real bead.
    for (uint32_t i = article->num_beads; i < article->max_beads; i++) {
      article->beads[i].id = NULL;
      article->beads[i].page_no = -1;
    }
  }
  pdf_bead *bead = &article->beads[article->num_beads++];
  bead->id = bead_id ? dup_text(bead_id) : NULL;
  bead->rect = *rect;
  bead->page_no = page_no;
}

namespace {

/* Links the beads of one article into a thread; its dictionary. */
pdf_obj *make_article(pdf_doc *p, pdf_article *article) {
  pdf_obj *art_dict = pdf_new_dict();
  pdf_obj *first = NULL, *prev = NULL;
  for (uint32_t i = 0; i < article->num_beads; i++) {
    pdf_bead *bead = &article->beads[i];
    // A bead with a negative page has no place in the document and is left out of the chain.
    if (bead->page_no < 0)
      continue;
    pdf_obj *this_bead = pdf_new_dict();
    if (!prev) {
      first = this_bead;
      // T ties the first bead to its thread dictionary; the others are reached through N and V.
      pdf_add_dict(this_bead, pdf_new_name("T"), pdf_ref_obj(art_dict));
    } else {
      pdf_add_dict(prev, pdf_new_name("N"), pdf_ref_obj(this_bead));
      pdf_add_dict(this_bead, pdf_new_name("V"), pdf_ref_obj(prev));
      // The previous bead now has both its links and can be released. The first one is kept,
      // because its backward link is known only after the last bead.
      if (prev != first)
        pdf_release_obj(prev);
    }
    pdf_obj *page_ref = pdf_doc_ref_page((unsigned)bead->page_no);
    // Fetched after pdf_doc_ref_page, which may enlarge the page array and move it.
    pdf_page *page = doc_get_page_entry(p, (unsigned)bead->page_no);
    if (!page->beads)
      page->beads = pdf_new_array();
    pdf_add_dict(this_bead, pdf_new_name("P"), page_ref);
    pdf_add_dict(this_bead, pdf_new_name("R"), rect_array(&bead->rect, 0.01));
    pdf_add_array(page->beads, pdf_ref_obj(this_bead));
    prev = this_bead;
  }
  if (first && prev) {
    // Closes the ring, as PDF threads require: the last bead leads to the first and back. With a
    // single bead both links point to itself, and it is released once.
    pdf_add_dict(prev, pdf_new_name("N"), pdf_ref_obj(first));
    pdf_add_dict(first, pdf_new_name("V"), pdf_ref_obj(prev));
    if (prev != first)
      pdf_release_obj(prev);
    pdf_add_dict(art_dict, pdf_new_name("F"), pdf_ref_obj(first));
    // The information dictionary is handed to the thread, and the null stops the close from
    // releasing it again.
    if (article->info) {
      pdf_add_dict(art_dict, pdf_new_name("I"), pdf_ref_obj(article->info));
      pdf_release_obj(article->info);
      article->info = NULL;
    }
    pdf_release_obj(first);
  }
  return art_dict;
}

} // namespace

void pdf_doc_close_articles(pdf_doc *p) {
  for (uint32_t i = 0; i < p->articles.num_entries; i++) {
    pdf_article *article = &p->articles.entries[i];
    // An article that got no beads makes no thread; its information and id are just released.
    if (article->beads) {
      pdf_obj *art_dict = make_article(p, article);
      if (!p->root.threads)
        p->root.threads = pdf_new_array();
      pdf_add_array(p->root.threads, pdf_ref_obj(art_dict));
      pdf_release_obj(art_dict);
      for (uint32_t j = 0; j < article->num_beads; j++)
        free(article->beads[j].id);
      free(article->beads);
      article->beads = NULL;
    }
    pdf_release_obj(article->info);
    article->info = NULL;
    free(article->id);
    article->id = NULL;
  }
  free(p->articles.entries);
  p->articles.entries = NULL;
  p->articles.num_entries = 0;
  p->articles.max_entries = 0;

  // Threads exists only if some article had beads, so a document without them gets no such key.
  if (p->root.threads) {
    pdf_add_dict(p->root.dict, pdf_new_name("Threads"), pdf_ref_obj(p->root.threads));
    pdf_release_obj(p->root.threads);
    p->root.threads = NULL;
  }
}

/* ------------------------------------------------------------- forms */

int pdf_doc_begin_grabbing(const char *ident, double ref_x, double ref_y, const pdf_rect *cropbox) {
  pdf_doc *p = &pdoc;
  // Opens a graphics state for the form, so what is drawn inside does not alter the state of the
  // page or form around it.
  pdf_dev_push_gstate();

  pdf_form_pending *fnode = NEW(1, pdf_form_pending);
  // Read after the push, so it is the depth belonging to the form itself; the end of the capture
  // restores back to it.
  fnode->cnt = pdf_dev_current_depth();
  pdf_ximage_init_form_info(&fnode->info);
  // The matrix shifts by minus the reference point and the box by plus the same amount, so
  // together they land on cropbox: with ref_x 100, a left edge at 0 is stored as 100 and mapped
  // back to 0.
  fnode->info.matrix = {1.0, 0.0, 0.0, 1.0, -ref_x, -ref_y};
  fnode->info.bbox.llx = cropbox->llx + ref_x;
  fnode->info.bbox.lly = cropbox->lly + ref_y;
  fnode->info.bbox.urx = cropbox->urx + ref_x;
  fnode->info.bbox.ury = cropbox->ury + ref_y;
  fnode->contents = pdf_new_stream(STREAM_COMPRESS);
  fnode->resources = pdf_new_dict();
  fnode->prev = p->pending_forms;

  xform_info info;
  pdf_ximage_init_form_info(&info);
  info.matrix = fnode->info.matrix;
  // The image store gets the box before the shift, as the caller gave it, and not the box written
  // to the form's dictionary.
  info.bbox = *cropbox;
  // Registering at the start gives the caller an id at once, while the stream is still being
  // filled; the extra link keeps the stream alive after this form releases its own count.
  int xobj_id =
      pdf_ximage_defineresource(ident, PDF_XOBJECT_TYPE_FORM, &info, pdf_link_obj(fnode->contents));
  // From here on page content and resources go to this form. prev remembers the outer capture, so
  // forms can nest.
  p->pending_forms = fnode;

  // The form has its own stream and resource dictionary, so the device must select fonts, colours
  // and graphics states anew and not rely on those set in the surrounding content.
  pdf_dev_reset_fonts(1);
  pdf_dev_reset_color(1);
  pdf_dev_reset_xgstate(1);
  return xobj_id;
}

void pdf_doc_end_grabbing(pdf_obj *attrib) {
  pdf_doc *p = &pdoc;
  pdf_form_pending *fnode = p->pending_forms;
  // attrib is owned by this method, so it is released even when there is no form to end.
  if (!fnode) {
    vdd_warning("Tried to close a nonexistent form XOject.");
    pdf_release_obj(attrib);
    return;
  }

  // Must run while the form is still pending, so that operators closing states left open inside it
  // land in the form's stream.
  pdf_dev_grestore_to(fnode->cnt);

  pdf_obj *procset = pdf_new_array();
  static const char *const procs[] = {"PDF", "Text", "ImageC", "ImageB", "ImageI"};
  for (const char *proc : procs)
    pdf_add_array(procset, pdf_new_name(proc));
  pdf_add_dict(fnode->resources, pdf_new_name("ProcSet"), procset);

  pdf_obj *xform_dict = pdf_stream_dict(fnode->contents);
  pdf_add_dict(xform_dict, pdf_new_name("Type"), pdf_new_name("XObject"));
  pdf_add_dict(xform_dict, pdf_new_name("Subtype"), pdf_new_name("Form"));
  pdf_add_dict(xform_dict, pdf_new_name("FormType"), pdf_new_number(1.0));
  pdf_add_dict(xform_dict, pdf_new_name("BBox"), rect_array(&fnode->info.bbox, 0.001));
  const pdf_tmatrix *M = &fnode->info.matrix;
  pdf_obj *matrix = pdf_new_array();
  // The scaling part keeps five decimals because small errors there grow with the distance from
  // the origin; the offsets need just three.
  pdf_add_array(matrix, pdf_new_number(round_at(M->a, 0.00001)));
  pdf_add_array(matrix, pdf_new_number(round_at(M->b, 0.00001)));
  pdf_add_array(matrix, pdf_new_number(round_at(M->c, 0.00001)));
  pdf_add_array(matrix, pdf_new_number(round_at(M->d, 0.00001)));
  pdf_add_array(matrix, pdf_new_number(round_at(M->e, 0.001)));
  pdf_add_array(matrix, pdf_new_number(round_at(M->f, 0.001)));
  pdf_add_dict(xform_dict, pdf_new_name("Matrix"), matrix);
  if (attrib)
    pdf_merge_dict(xform_dict, attrib);
  pdf_add_dict(xform_dict, pdf_new_name("Resources"), pdf_ref_obj(fnode->resources));

  pdf_release_obj(fnode->resources);
  // The image store still holds its link, so the form remains usable by its id.
  pdf_release_obj(fnode->contents);
  pdf_release_obj(attrib);
  // Content now goes to the outer form or the page again; the resets below make the device select
  // its fonts and states anew for that stream.
  p->pending_forms = fnode->prev;

  pdf_dev_pop_gstate();
  pdf_dev_reset_fonts(1);
  pdf_dev_reset_color(0);
  pdf_dev_reset_xgstate(1);
  free(fnode);
}
