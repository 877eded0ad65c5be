/* Fixed-point decimal formatting of every number written into PDF content
 * and objects: shortest form rounded to a number of decimals, no exponent,
 * no trailing zeros, no zero before the point.
 *
 * Each routine writes its text and a NUL into the caller's buffer and returns
 * the number of characters (without the NUL). The device precision and the
 * points-per-DVI-unit factor are set by the device when it starts
 * (pdf_numbers_set_device_units). */
#pragma once

#include <stdint.h>

#include "pdf/pdfobj.h"

/* Largest magnitude written; larger values (and non-finite ones, written as
 * 0) are clamped, so one number never takes more than PDF_NUMBER_MAX_CHARS
 * characters (sign, 15 digits, point, 8 decimals) plus the NUL. */
#define PDF_NUMBER_MAX_MAGNITUDE 999999999999999.0
#define PDF_NUMBER_MAX_CHARS 25

/* Device precision (0..8 decimals, default 2) and points per DVI unit. */
void pdf_numbers_set_device_units(double dvi2pts, int precision);
int pdf_numbers_get_precision(void);
double pdf_numbers_get_dvi2pts(void);

/* The value with `prec` decimals (0..8); the building block of the rest. */
int p_dtoa(double value, int prec, char *buf);

int pdf_sprint_number(char *buf, double value);
int pdf_sprint_length(char *buf, double value);
int pdf_sprint_coord(char *buf, const pdf_coord *p);
int pdf_sprint_rect(char *buf, const pdf_rect *rect);
int pdf_sprint_matrix(char *buf, const pdf_tmatrix *M);
int pdf_dev_sprint_matrix(char *buf, const pdf_tmatrix *M);
/* value × dvi2pts; when `error` is given it receives the dropped part in DVI
 * units. */
int dev_sprint_bp(char *buf, int32_t value, int32_t *error);
/* "width w x0 y0 m x1 y1 l S", all DVI units. */
int dev_sprint_line(char *buf, int32_t width, int32_t p0_x, int32_t p0_y, int32_t p1_x,
                    int32_t p1_y);
