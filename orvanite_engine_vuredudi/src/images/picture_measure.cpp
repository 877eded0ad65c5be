/* The converter's answers to the TeX engine about a picture it is about to
 * place (see orvanite/vuredudi_pictures.h): the bitmap probes of the image
 * readers and the page tree of the PDF reader, without loading anything into
 * a document. */
#include "orvanite/vuredudi_pictures.h"

#include "device/pdfdraw.h"
#include "images/bmpimage.h"
#include "images/jpegimage.h"
#include "images/pngimage.h"
#include "pdf/pdfobj.h"
#include "vdd_utils.h"

// Probes in the same order as source_image_type, so a bitmap is measured as the format it will be
// loaded as. An unrecognised file gives 1, which differs from the 0 and -1 of png_get_bbox.
int vuredudi_bitmap_size(ov_input_handle handle, unsigned int *width, unsigned int *height,
                         double *xdensity, double *ydensity) {
  if (check_for_jpeg(handle))
    return jpeg_get_bbox(handle, width, height, xdensity, ydensity);
  if (check_for_png(handle))
    return png_get_bbox(handle, width, height, xdensity, ydensity);
  if (check_for_bmp(handle))
    return bmp_get_bbox(handle, width, height, xdensity, ydensity);
  return 1;
}

// A file that cannot be opened as PDF counts as having 0 pages.
int32_t vuredudi_pdf_page_count(const char *name, ov_input_handle handle) {
  pdf_file *pf = pdf_open(name, handle);
  if (pf == nullptr)
    return 0;
  int32_t pages = pdf_doc_get_page_count(pf);
  pdf_close(pf);
  return pages;
}

int vuredudi_pdf_page_extent(const char *name, ov_input_handle handle, int32_t page,
                             vuredudi_pdf_box box, vuredudi_page_extent *extent) {
  pdf_file *pf = pdf_open(name, handle);
  if (pf == nullptr)
    return -1;
  int32_t n = pdf_doc_get_page_count(pf);
  // Clamps too large numbers first, then counts negative ones from the end. With 10 pages, 12
  // becomes 10, -1 becomes 10, and both 0 and -11 end up as 1.
  if (page > n)
    page = n;
  if (page < 0)
    page = n + 1 + page;
  if (page < 1)
    page = 1;
  int option;
  switch (box) {
  case vuredudi_box_media: option = PDF_BOX_MEDIA; break;
  case vuredudi_box_bleed: option = PDF_BOX_BLEED; break;
  case vuredudi_box_trim: option = PDF_BOX_TRIM; break;
  case vuredudi_box_art: option = PDF_BOX_ART; break;
  default: option = PDF_BOX_CROP; break;
  }
  pdf_rect bbox{0, 0, 0, 0};
  pdf_tmatrix matrix{1, 0, 0, 1, 0, 0};
  pdf_obj *page_obj = pdf_doc_get_page(pf, page, option, &bbox, &matrix, nullptr);
  // Closed before the result is checked, so both outcomes leave the file closed. The page object
  // has its own holder, released below, as just the box and matrix are needed.
  pdf_close(pf);
  if (page_obj == nullptr)
    return -1;
  pdf_release_obj(page_obj);
  // The extent must hold the box after the page matrix. If that matrix contains a quarter turn, a
  // 612 by 792 box measures 792 by 612.
  pdf_coord p1{bbox.llx, bbox.lly}, p2{bbox.urx, bbox.lly}, p3{bbox.urx, bbox.ury},
      p4{bbox.llx, bbox.ury};
  pdf_dev_transform(&p1, &matrix);
  pdf_dev_transform(&p2, &matrix);
  pdf_dev_transform(&p3, &matrix);
  pdf_dev_transform(&p4, &matrix);
  extent->xmin = min4(p1.x, p2.x, p3.x, p4.x);
  extent->xmax = max4(p1.x, p2.x, p3.x, p4.x);
  extent->ymin = min4(p1.y, p2.y, p3.y, p4.y);
  extent->ymax = max4(p1.y, p2.y, p3.y, p4.y);
  return 0;
}
