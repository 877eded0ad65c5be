/* The spine of the special families: the page interpreter hands every DVI
 * special to spc_exec_special, which asks each family module in turn whether
 * it claims the bytes, lets the winner's setup pick a handler and runs it.
 *
 * Shared by all families: the per-special environment (position, page,
 * magnification, what was drawn) and argument cursor, the failure report,
 * the document/page/form hooks, the named-object table ("@name"), the stack
 * of coordinate origins that content blocks push, and the annotation box
 * tracking and link modes of the page interpreter. */
#pragma once

#include <stdint.h>

#include "device/pdfdev.h"
#include "device/pdfdraw.h"
#include "vdd_utils.h"

struct pdf_obj;
struct ht_table;

/* One special's placement and outputs. */
struct spc_env {
  double x_user, y_user; /* position of the special, points, y upward */
  double mag;            /* DVI magnification */
  int pg;                /* current page number */
  int drawable;          /* output: a handler drew something measurable */
  pdf_rect drawn_box;    /* output: its extent */
};
typedef spc_env spc_environment;

/* The bytes of one special and the cursor of its readers. */
struct spc_arg {
  const char *curptr;  /* next unread byte */
  const char *endptr;  /* one past the last byte */
  const char *base;    /* first byte; never moves */
  const char *command; /* keyword the setup matched, for the failure report */
};
typedef spc_arg spc_args;

typedef int (*spc_handler_fn_ptr)(spc_env *spe, spc_arg *ap);

struct spc_handler {
  const char *key;
  spc_handler_fn_ptr exec;
};

/* Entry points of the page interpreter and the converter entry. */
int spc_exec_special(const char *buffer, int32_t size, double x_user, double y_user, double mag,
                     int *is_drawable, pdf_rect *rect);
int spc_exec_at_begin_document(void);
int spc_exec_at_end_document(void);
int spc_exec_at_begin_page(void);
int spc_exec_at_end_page(void);
void tpic_set_fill_mode(int mode);

/* The document's table of objects named by specials; made when the document
 * opens, deleted when it closes. */
extern ht_table *global_names;

void spc_warn(spc_env *spe, const char *fmt, ...) OV_PRINTF_LIKE(2, 3);

int spc_begin_form(spc_env *spe, const char *ident, double ref_x, double ref_y,
                   const pdf_rect *cropbox);
int spc_end_form(spc_env *spe, pdf_obj *attrib);

int spc_begin_annot(spc_env *spe, pdf_obj *annot_dict);
int spc_end_annot(spc_env *spe);
int spc_resume_annot(spc_env *spe);
int spc_suspend_annot(spc_env *spe);
bool spc_is_tracking_boxes(spc_env *spe);
void spc_set_linkmode(spc_env *spe, int mode);
void spc_set_phantom(spc_env *spe, double height, double depth);

/* "@name" look-ups; name is given without the "@". */
pdf_obj *spc_lookup_reference(const char *name);
pdf_obj *spc_lookup_object(const char *name);
void spc_push_object(spc_env *spe, const char *key, pdf_obj *value);
void spc_flush_object(spc_env *spe, const char *key);
void spc_clear_objects(spc_env *spe);

void spc_get_coord(spc_env *spe, double *x, double *y);
void spc_push_coord(spc_env *spe, double x, double y);
void spc_pop_coord(spc_env *spe);
void spc_get_current_point(spc_env *spe, pdf_coord *cp);
void spc_put_image(spc_env *spe, int res_id, transform_info *ti, double xpos, double ypos);

int spc_handler_unknown(spc_env *spe, spc_arg *args);
