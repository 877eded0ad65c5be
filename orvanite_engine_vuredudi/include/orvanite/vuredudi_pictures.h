/* What the TeX engine asks the converter about a picture before it places
 * it: the pixel size and resolution of a bitmap (JPEG, PNG or BMP), and the
 * page count and page box of a PDF file.  The converter later embeds the
 * same files, so measuring them with its own readers keeps the two sides in
 * agreement.  Every call reads through an input handle the caller opened and
 * still owns. */
#pragma once

#include <stdint.h>

#include "orvanite/bridge.h"

/* The page boxes a PDF page may declare, numbered as the engine's picture
 * nodes and the XDV picture records number them. */
enum vuredudi_pdf_box {
  vuredudi_box_crop = 1,
  vuredudi_box_media = 2,
  vuredudi_box_bleed = 3,
  vuredudi_box_trim = 4,
  vuredudi_box_art = 5,
};

/* A page box after the page's rotation, in PDF points (1/72 inch). */
struct vuredudi_page_extent {
  double xmin, ymin, xmax, ymax;
};

/* Pixel width and height of a JPEG, PNG or BMP picture with its horizontal
 * and vertical scale (72 over the resolution in dots per inch; 1 when the
 * file names none): 0 on success, non-zero when the file is none of these
 * formats or is damaged. */
int vuredudi_bitmap_size(ov_input_handle handle, unsigned int *width, unsigned int *height,
                         double *xdensity, double *ydensity);

/* The number of pages of a PDF file (`name` is used in messages): 0 when it
 * cannot be read as PDF. */
int32_t vuredudi_pdf_page_count(const char *name, ov_input_handle handle);

/* The extent of one box of one page of a PDF file.  A page number past the
 * last page means the last page; a negative one counts from the end (-1 is
 * the last page); anything still before the first page means the first
 * page.  0 on success, -1 when the file or the page cannot be read. */
int vuredudi_pdf_page_extent(const char *name, ov_input_handle handle, int32_t page,
                             vuredudi_pdf_box box, vuredudi_page_extent *extent);
