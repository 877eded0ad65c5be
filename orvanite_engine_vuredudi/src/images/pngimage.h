/* PNG images: recognised, measured, and decoded with libpng into image
 * XObjects, with transparency as a colour-key /Mask or a soft mask /SMask,
 * calibrated or ICC-based colour spaces from the colour chunks, and XMP
 * metadata, each within what the output PDF version can express. */
#pragma once

#include <orvanite/bridge.h>

struct pdf_ximage;

/* True when the input starts with the 8-byte PNG signature. */
int check_for_png(ov_input_handle handle);

/* -1 when libpng cannot be set up or the file cannot be decoded; the
 * XObject store then ends the run naming the file. */
int png_include_image(pdf_ximage *ximage, ov_input_handle handle);

int png_get_bbox(ov_input_handle handle, uint32_t *width, uint32_t *height, double *xdensity,
                 double *ydensity);
