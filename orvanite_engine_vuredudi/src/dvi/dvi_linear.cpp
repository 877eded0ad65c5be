/* The reader's linear mode, for an XDV file that is still growing: only the
 * preamble is read at the start, and pages are taken one after the other
 * from the input as they arrive, until the postamble shows up where a page
 * would begin. */
#include "dvi/dvi.h"

#include <string.h>

#include "dvi/dvi_internal.h"
#include "vdd_utils.h"

double dvi_init_linear(const char *dvi_filename, double mag) {
  dvi_rd.handle = ovstub_input_open(dvi_filename, OV_INPUT_FORMAT_PROGRAM_DATA, 0);
  if (!dvi_rd.handle)
    _ov_abort("cannot open \"%s\"", dvi_filename);
  dvi_rd.streaming = true;
  /* A streamed XDV may come from a resumed engine that gives a font number
   * to another font than the stream it replaces did, and the driver feeds
   * a snapshot the definitions of the page it will read next: the latest
   * definition of a number must be the one drawn with. */
  dvi_rd.linear_fonts = 1;

  unsigned char pre[15];
  if (ovstub_input_read(dvi_rd.handle, pre, sizeof pre) != (ssize_t)sizeof pre || pre[0] != PRE ||
      (pre[1] != DVI_ID && pre[1] != XDV_ID_OLD && pre[1] != XDV_ID))
    _ov_abort("Something is wrong. Are you sure this is a DVI file?");
  dvi_rd.pre_id_byte = pre[1];
  vdd_conf.compat_mode = 0;
  if (pre[1] == XDV_ID || pre[1] == XDV_ID_OLD) {
    vdd_conf.compat_mode = 2;
    pdf_input_xdv_mode = 1;
  }
  auto quad = [&](int at) {
    return (uint32_t)pre[at] << 24 | (uint32_t)pre[at + 1] << 16 | (uint32_t)pre[at + 2] << 8 |
           pre[at + 3];
  };
  dvi_rd.unit_num = quad(2);
  dvi_rd.unit_den = quad(6);
  dvi_rd.mag = quad(10);
  int length = pre[14];
  if (length > 0 && ovstub_input_read(dvi_rd.handle, dvi_rd.comment, (size_t)length) != length)
    _ov_abort("Something is wrong. Are you sure this is a DVI file?");
  dvi_rd.comment[length] = '\0';
  if (dvi_rd.unit_den == 0)
    _ov_abort("Something is wrong. Are you sure this is a DVI file?");

  dvi_rd.mag_factor = mag * dvi_rd.mag / 1000.0;
  dvi_rd.dvi2pts = (double)dvi_rd.unit_num / (double)dvi_rd.unit_den * 72.0 / 254000.0;
  dvi_rd.num_pages = 0x7FFFFFF;
  dvi_interp_init();
  dvi_rd.page_buf_size = DVI_PAGE_BUF_CHUNK;
  dvi_rd.page_buffer = NEW(dvi_rd.page_buf_size, unsigned char);
  dvi_rd.page_buf_len = 0;
  return dvi_rd.dvi2pts;
}

void dvi_linear_pages(void) { dvi_rd.last_page_scanned = -1; }
