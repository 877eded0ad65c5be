/* Fixed-point decimal formatting for PDF content and objects. Digits are
 * built by integer division into the caller's buffer; no allocation, no
 * locale. */
#include "device/numbers.h"

#include <math.h>
#include <stdio.h>

// Indexed by a number of decimals. Precision is held to 0..8 before it is used here, so a scaled
// fraction is at most 100000000 and fits an int32_t.
static const int32_t ten_pow[10] = {1,      10,      100,      1000,      10000,
                                    100000, 1000000, 10000000, 100000000, 1000000000};
static const double ten_pow_inv[10] = {1.0, 0.1, 0.01, 0.001, 0.0001, 1e-5, 1e-6, 1e-7, 1e-8, 1e-9};

static int dev_precision = 2;
static double dev_dvi2pts = 1.0;

// The clamp to 0..8 matters beyond formatting: dev_sprint_bp indexes ten_pow_inv with the stored
// precision directly.
void pdf_numbers_set_device_units(double dvi2pts, int precision) {
  dev_dvi2pts = dvi2pts;
  dev_precision = precision < 0 ? 0 : (precision > 8 ? 8 : precision);
}

int pdf_numbers_get_precision(void) { return dev_precision; }

double pdf_numbers_get_dvi2pts(void) { return dev_dvi2pts; }

// buf needs PDF_NUMBER_MAX_CHARS + 1 bytes. The fraction is scaled to an integer g, rounded half
// up, and written backwards from its last digit.
int p_dtoa(double value, int prec, char *buf) {
  if (prec < 0)
    prec = 0;
  if (prec > 8)
    prec = 8;
  int n = 0;
  char *c = buf;
  /* Callers format into small fixed buffers; values a PDF reader could not
     use anyway are kept to 15 integer digits so the text stays short. */
  if (!isfinite(value))
    value = 0.0;
  else if (value > PDF_NUMBER_MAX_MAGNITUDE)
    value = PDF_NUMBER_MAX_MAGNITUDE;
  else if (value < -PDF_NUMBER_MAX_MAGNITUDE)
    value = -PDF_NUMBER_MAX_MAGNITUDE;
  if (value < 0) {
    value = -value;
    *c++ = '-';
    n = 1;
  }
  double i;
  double f = modf(value, &i);
  int32_t g = (int32_t)(f * ten_pow[prec] + 0.5);
  // Rounding can carry into the integer part: 1.999 with 2 decimals gives g = 100, so it becomes 2
  // with no fraction.
  if (g == ten_pow[prec]) {
    g = 0;
    i += 1;
  }
  if (i != 0.0) {
    /* Whole numbers of any size, digit by digit, without exponent. */
    int m = snprintf(c, 20, "%.0f", i);
    c += m;
    n += m;
  } else if (g == 0) {
    // Overwrites a minus sign already stored, so -0.001 with 2 decimals comes out as "0" and not
    // "-0".
    buf[0] = '0';
    buf[1] = '\0';
    return 1;
  }
  if (g) {
    int32_t j = prec;
    *c++ = '.';
    n++;
    char *start = c;
    // Filling all prec places keeps leading zeros: g = 5 with 2 decimals gives "05", as in 3.05.
    while (j-- > 0) {
      start[j] = (char)('0' + g % 10);
      g /= 10;
    }
    // g is not 0 here, so at least one digit survives the stripping: .50 becomes .5.
    int digits = prec;
    while (digits > 0 && start[digits - 1] == '0')
      digits--;
    c = start + digits;
    n += digits;
  }
  *c = '\0';
  (void)ten_pow_inv;
  return n;
}

int pdf_sprint_number(char *buf, double value) { return p_dtoa(value, 8, buf); }

int pdf_sprint_length(char *buf, double value) { return p_dtoa(value, dev_precision, buf); }

// The separator overwrites the NUL that p_dtoa left, and the next number supplies a new one.
int pdf_sprint_coord(char *buf, const pdf_coord *p) {
  int len = p_dtoa(p->x, dev_precision, buf);
  buf[len++] = ' ';
  len += p_dtoa(p->y, dev_precision, buf + len);
  return len;
}

int pdf_sprint_rect(char *buf, const pdf_rect *rect) {
  int len = p_dtoa(rect->llx, dev_precision, buf);
  buf[len++] = ' ';
  len += p_dtoa(rect->lly, dev_precision, buf + len);
  buf[len++] = ' ';
  len += p_dtoa(rect->urx, dev_precision, buf + len);
  buf[len++] = ' ';
  len += p_dtoa(rect->ury, dev_precision, buf + len);
  return len;
}

// a to d get two more decimals than lengths because their rounding error is multiplied by the
// coordinates they transform; e and f get at least 2. With precision 2 that is 4 and 2 decimals.
int pdf_dev_sprint_matrix(char *buf, const pdf_tmatrix *M) {
  int prec2 = dev_precision + 2 < 8 ? dev_precision + 2 : 8;
  int prec0 = dev_precision > 2 ? dev_precision : 2;
  int len = p_dtoa(M->a, prec2, buf);
  buf[len++] = ' ';
  len += p_dtoa(M->b, prec2, buf + len);
  buf[len++] = ' ';
  len += p_dtoa(M->c, prec2, buf + len);
  buf[len++] = ' ';
  len += p_dtoa(M->d, prec2, buf + len);
  buf[len++] = ' ';
  len += p_dtoa(M->e, prec0, buf + len);
  buf[len++] = ' ';
  len += p_dtoa(M->f, prec0, buf + len);
  return len;
}

int pdf_sprint_matrix(char *buf, const pdf_tmatrix *M) { return pdf_dev_sprint_matrix(buf, M); }

int dev_sprint_bp(char *buf, int32_t value, int32_t *error) {
  double value_in_bp = value * dev_dvi2pts;
  if (error) {
    double error_in_bp = value_in_bp - floor(value_in_bp / ten_pow_inv[dev_precision] + 0.5) *
                                           ten_pow_inv[dev_precision];
    *error = (int32_t)lround(error_in_bp / dev_dvi2pts);
  }
  return p_dtoa(value_in_bp, dev_precision, buf);
}

int dev_sprint_line(char *buf, int32_t width, int32_t p0_x, int32_t p0_y, int32_t p1_x,
                    int32_t p1_y) {
  // The width gets one more decimal than the coordinates, so a thin line is less likely to round
  // to 0.
  int wprec = dev_precision + 1 < 8 ? dev_precision + 1 : 8;
  int len = p_dtoa(width * dev_dvi2pts, wprec, buf);
  len += sprintf(buf + len, " w ");
  len += p_dtoa(p0_x * dev_dvi2pts, dev_precision, buf + len);
  buf[len++] = ' ';
  len += p_dtoa(p0_y * dev_dvi2pts, dev_precision, buf + len);
  len += sprintf(buf + len, " m ");
  len += p_dtoa(p1_x * dev_dvi2pts, dev_precision, buf + len);
  buf[len++] = ' ';
  len += p_dtoa(p1_y * dev_dvi2pts, dev_precision, buf + len);
  len += sprintf(buf + len, " l S");
  return len;
}
