/* Graphics state of the PDF output: the stack of graphics states that mirrors q/Q in the content
 * being written, path construction and painting, line parameters, and the
 * ExtGState stack used by the specials.
 *
 * Paths are kept in user space of the current matrix and written only when
 * they are painted or used for clipping; parameter operators are written only
 * when a value really changes. */
#pragma once

#include <stdint.h>

/* The geometry records pdf_coord, pdf_rect and pdf_tmatrix live beside the
 * object model, which every module includes. */
#include "pdf/pdfobj.h"

struct pdf_color;

/* Masks of pdf_dev_set_color: which of the two colours is set. */
enum { PDF_COLOR_MASK_STROKE = 0, PDF_COLOR_MASK_FILL = 0x20 };

/* Fill rules of pdf_dev_flushpath. */
enum { PDF_FILL_RULE_NONZERO = 0, PDF_FILL_RULE_EVENODD = 1 };

void pdf_dev_init_gstates(void);
void pdf_dev_clear_gstates(void);

int pdf_dev_gsave(void);
int pdf_dev_grestore(void);
int pdf_dev_push_gstate(void);
int pdf_dev_pop_gstate(void);
int pdf_dev_current_depth(void);
void pdf_dev_grestore_to(int depth);

int pdf_dev_currentpoint(pdf_coord *p);
int pdf_dev_currentmatrix(pdf_tmatrix *M);
int pdf_dev_concat(const pdf_tmatrix *M);

/* With M null the current transformation matrix is used. */
void pdf_dev_transform(pdf_coord *p, const pdf_tmatrix *M);
void pdf_dev_dtransform(pdf_coord *p, const pdf_tmatrix *M);
void pdf_dev_idtransform(pdf_coord *p, const pdf_tmatrix *M);

int pdf_dev_set_color(const pdf_color *color, int mask, int force);

int pdf_dev_setlinewidth(double width);
int pdf_dev_setmiterlimit(double mlimit);
int pdf_dev_setlinecap(int style);
int pdf_dev_setlinejoin(int style);
int pdf_dev_setdash(int count, const double *pattern, double offset);

int pdf_dev_newpath(void);
int pdf_dev_moveto(double x, double y);
int pdf_dev_rmoveto(double x, double y);
int pdf_dev_lineto(double x, double y);
int pdf_dev_rlineto(double x, double y);
int pdf_dev_curveto(double x0, double y0, double x1, double y1, double x2, double y2);
int pdf_dev_rcurveto(double x0, double y0, double x1, double y1, double x2, double y2);
int pdf_dev_bspline(double x0, double y0, double x1, double y1, double x2, double y2);
int pdf_dev_closepath(void);
int pdf_dev_arc(double c_x, double c_y, double r, double a_0, double a_1);
int pdf_dev_arcn(double c_x, double c_y, double r, double a_0, double a_1);
int pdf_dev_arcx(double c_x, double c_y, double r_x, double r_y, double a_0, double a_1, int a_d,
                 double xar);

/* opchr is one of B F S W b f s; rule is PDF_FILL_RULE_*. */
int pdf_dev_flushpath(char opchr, int rule);
int pdf_dev_clip(void);
int pdf_dev_eoclip(void);

int pdf_dev_rectfill(double x, double y, double w, double h);
int pdf_dev_rectclip(double x, double y, double w, double h);

void pdf_dev_reset_xgstate(int force);
void pdf_dev_set_xgstate(pdf_obj *diff, pdf_obj *full);
void pdf_dev_xgstate_push(pdf_obj *object);
void pdf_dev_xgstate_pop(void);
