/* The document being written: catalog, information dictionary, one entry per
 * output page with its dictionary, contents and resources, the contents shown
 * before and after every page, the background colour, and at the end the
 * balanced page tree.
 *
 * The document state is one process-wide record, `pdoc`, valid between
 * pdf_open_document and pdf_close_document. The outline, annotation, article,
 * name and form operations (pdfdoc_nav.cpp) keep their state in the
 * same record; the hooks declared at the end of this header are their share
 * of opening and closing the document. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "device/pdfcolor.h"
#include "device/pdfdraw.h"
#include "vdd_utils.h"

struct pdf_obj;
struct pdf_olitem;  /* outline item, owned by the outline code */
struct pdf_article; /* article thread, owned by the article code */
struct name_dict;   /* name category row, owned by the names code */

/* Settings of one document, filled by the converter entry. */
struct doc_settings {
  int32_t ver_major;
  int32_t ver_minor;
  double media_width;
  double media_height;
  double annot_grow_x;
  double annot_grow_y;
  int32_t outline_open_depth;
  int32_t check_gotos;
  int32_t enable_encrypt;
  int32_t key_bits;
  int32_t permission;
  const char *uplain; /* user password, NUL-terminated */
  const char *oplain; /* owner password, NUL-terminated */
  double dvi2pts;
  int32_t precision;
  int32_t ignore_colors;
  int32_t enable_objstm;
  int32_t enable_predictor;
  int32_t compression_level;
};

/* Indices of pdf_page.content_refs. */
enum {
  PDF_PAGE_CONTENT_BOP = 0,
  PDF_PAGE_CONTENT_BG = 1,
  PDF_PAGE_CONTENT_BODY = 2,
  PDF_PAGE_CONTENT_EOP = 3
};

/* Bit of pdf_page.flags: the page has a media box of its own. */
enum { USE_MY_MEDIABOX = 1 << 0 };

/* One output page; index = page number - 1. */
struct pdf_page {
  pdf_obj *page_obj; /* page dictionary (owned) */
  pdf_obj *page_ref; /* reference to it */
  int flags;
  pdf_rect cropbox; /* own media box, valid with USE_MY_MEDIABOX */
  pdf_obj *resources;
  pdf_obj *background;
  pdf_obj *contents;
  pdf_obj *content_refs[4];
  pdf_obj *annots;
  pdf_obj *beads;
};

/* Form description of the image store: box and matrix of a form XObject. */
struct xform_info {
  int flags;
  pdf_rect bbox;
  pdf_tmatrix matrix;
};

/* A form XObject being captured from page drawing; a stack through prev. */
struct pdf_form_pending {
  int cnt;         /* graphics-state depth when capture began */
  xform_info info; /* matrix and box of the form */
  pdf_obj *resources;
  pdf_obj *contents;
  pdf_form_pending *prev;
};

struct pdf_doc {
  struct {
    pdf_obj *dict; /* catalog */
    pdf_obj *viewerpref;
    pdf_obj *pagelabels;
    pdf_obj *pages;   /* root of the page tree */
    pdf_obj *names;   /* Names dictionary, made on demand */
    pdf_obj *threads; /* Threads array, made at close */
  } root;
  pdf_obj *info;

  struct {
    pdf_rect mediabox;    /* default media box */
    pdf_obj *bop, *eop;   /* document beginning/end-of-page streams */
    uint32_t num_entries; /* finished pages */
    uint32_t max_entries; /* allocated entries */
    pdf_page *entries;
  } pages;

  struct {
    pdf_olitem *first;
    pdf_olitem *current;
    int current_depth;
  } outlines;

  struct {
    uint32_t num_entries;
    uint32_t max_entries;
    pdf_article *entries;
  } articles;

  name_dict *names; /* name categories */

  int check_gotos;
  ht_table gotos;

  struct {
    int outline_open_depth;
    double annot_grow_x;
    double annot_grow_y;
  } opt;

  pdf_form_pending *pending_forms; /* innermost form being captured */
};

extern pdf_doc pdoc;

/* ------------------------------------------------------------ document */

void pdf_open_document(const char *filename, const char *creator, const unsigned char *id1,
                       const unsigned char *id2, doc_settings settings);
void pdf_close_document(void);

/* Frees what a run that ended through the abort path left in the document,
 * the image store and the resource registry. Call after the writer has
 * forgotten that run's output (pdf_obj_reset_global_state), so that
 * releasing its objects writes nothing. */
void pdf_doc_release_leftovers(void);

/* ------------------------------------------------------------------ pages */

void pdf_doc_begin_page(double scale, double x_origin, double y_origin);
void pdf_doc_end_page(void);
int pdf_doc_current_page_number(void);

void pdf_doc_add_page_content(const char *buffer, unsigned int length);
pdf_obj *pdf_doc_current_page_resources(void);
/* Takes over resource_ref. */
void pdf_doc_add_page_resource(const char *category, const char *resource_name,
                               pdf_obj *resource_ref);

void pdf_doc_set_bop_content(const char *content, unsigned int length);
void pdf_doc_set_eop_content(const char *content, unsigned int length);
void pdf_doc_set_mediabox(unsigned int page_no, const pdf_rect *mediabox);
/* Null sets white. The document keeps a spot colour's name of its own. */
void pdf_doc_set_bgcolor(const pdf_color *color);

pdf_obj *pdf_doc_get_dictionary(const char *category);
/* The caller owns one count of the result. */
pdf_obj *pdf_doc_ref_page(unsigned int page_no);
pdf_obj *pdf_doc_get_reference(const char *category);

/* The entry of a page (1-based), growing the array as needed; fatal above
 * 65,535 and at 0. */
pdf_page *doc_get_page_entry(pdf_doc *p, unsigned int page_no);

/* ------------------------------------------------------------------------
 * Outlines, annotations, articles, names and forms. */

int pdf_doc_bookmarks_add(pdf_obj *dict, int is_open);
int pdf_doc_bookmarks_down(void);
int pdf_doc_bookmarks_up(void);
int pdf_doc_bookmarks_depth(void);

void pdf_doc_add_annot(unsigned int page_no, const pdf_rect *rect, pdf_obj *annot_dict,
                       int new_annot);
void pdf_doc_begin_annot(pdf_obj *dict);
void pdf_doc_expand_box(const pdf_rect *rect);
void pdf_doc_break_annot(void);
void pdf_doc_end_annot(void);

int pdf_doc_add_names(const char *category, const void *key, int keylen, pdf_obj *value);

void pdf_doc_begin_article(const char *article_id, pdf_obj *article_info);
void pdf_doc_add_bead(const char *article_id, const char *bead_id, int32_t page_no,
                      const pdf_rect *rect);

int pdf_doc_begin_grabbing(const char *ident, double ref_x, double ref_y, const pdf_rect *cropbox);
void pdf_doc_end_grabbing(pdf_obj *attrib);

/* Their share of opening the document (called from pdf_open_document in
 * this order: bookmarks, articles, names) and of closing it (articles into
 * Threads, names into Names with the goto check, then outlines). */
void pdf_doc_init_bookmarks(pdf_doc *p, int option);
void pdf_doc_init_articles(pdf_doc *p);
void pdf_doc_init_names(pdf_doc *p, int check_gotos);
void pdf_doc_close_articles(pdf_doc *p);
void pdf_doc_close_names(pdf_doc *p);
void pdf_doc_close_bookmarks(pdf_doc *p);
