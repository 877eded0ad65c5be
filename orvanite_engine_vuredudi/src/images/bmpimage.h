/* Windows bitmap (BMP) images: recognised, measured for the TeX engine's
 * picture sizing, and turned into image XObjects for the converter's image
 * store. Problems are warnings with a result of -1; nothing here ends a run. */
#pragma once

#include <orvanite/bridge.h>

struct pdf_ximage;

/* True when the file starts with "BM"; false for no handle or a short file. */
int check_for_bmp(ov_input_handle handle);

/* Pixel size of the image and the size of one pixel in points per axis. */
int bmp_get_bbox(ov_input_handle handle, unsigned int *width, unsigned int *height,
                 double *xdensity, double *ydensity);

int bmp_include_image(pdf_ximage *ximage, ov_input_handle handle);
