/* JPEG images: recognised, measured (frame size and resolution from JFIF or
 * Exif) and embedded unchanged as DCTDecode image XObjects, with an embedded
 * ICC profile and XMP metadata turned into PDF objects of their own.
 * Problems are warnings with a result of -1; nothing here ends a run. */
#pragma once

#include <orvanite/bridge.h>

struct pdf_ximage;

/* True when the file starts with the start-of-image marker FF D8. */
int check_for_jpeg(ov_input_handle handle);

int jpeg_get_bbox(ov_input_handle handle, unsigned int *width, unsigned int *height,
                  double *xdensity, double *ydensity);

int jpeg_include_image(pdf_ximage *ximage, ov_input_handle handle);
