/* The XObject store: every image and form XObject of the document has an id
 * (its index in one process-wide table), a resource name ("Im%d" or "Fm%d")
 * and a reference to its stream. Image loaders (PDF pages, JPEG, BMP) fill an
 * entry through pdf_ximage_set_image / pdf_ximage_set_form; the device places
 * entries with the matrix and clip box that pdf_ximage_scale_image computes. */
#pragma once

#include <stdint.h>

#include "device/pdfdev.h"
#include "document/pdfdoc.h"

struct pdf_obj;
struct pdf_ximage;

/* What an image loader learnt of a raster image. */
struct ximage_info {
  int width; /* pixels */
  int height;
  int bits_per_component; /* 0 or less: no BitsPerComponent entry */
  int num_components;
  double xdensity; /* points per pixel */
  double ydensity;
};

/* How a file is to be loaded: page of a PDF file, its box, extra entries of
 * the stream dictionary (taken over by the store). */
struct load_options {
  int page_no;
  int bbox_type;
  pdf_obj *dict;
};

enum { PDF_XOBJECT_TYPE_FORM = 0, PDF_XOBJECT_TYPE_IMAGE = 1 };

void pdf_init_images(void);
void pdf_close_images(void);

void pdf_ximage_init_form_info(xform_info *info);
void pdf_ximage_init_image_info(ximage_info *info);

/* Finds or loads an image file (PDF page, JPEG, PNG, BMP); every failure ends the
 * run, so the result is a valid id. */
int pdf_ximage_load_image(const char *ident, const char *filename, load_options options);
int pdf_ximage_findresource(const char *ident);
/* A form entry for a name that is defined later; -1 (with a warning) when
 * the name is taken. */
int pdf_ximage_reserve(const char *ident);
void pdf_ximage_set_attr(int id, int width, int height, double xdensity, double ydensity,
                         double llx, double lly, double urx, double ury);
/* info points to an xform_info (forms) or ximage_info (images); the store
 * takes over the caller's holder of resource. */
int pdf_ximage_defineresource(const char *ident, int subtype, void *info, pdf_obj *resource);

/* Loader side; both take over the caller's holder of the object. */
void pdf_ximage_set_image(pdf_ximage *ximage, const ximage_info *info, pdf_obj *resource);
void pdf_ximage_set_form(pdf_ximage *ximage, const xform_info *info, pdf_obj *resource);
/* Page number the loader is asked for (PDF pages). */
int pdf_ximage_get_page(pdf_ximage *ximage);

pdf_obj *pdf_ximage_get_reference(int id);
char *pdf_ximage_get_resname(int id);
int pdf_ximage_get_subtype(int id);
int pdf_ximage_scale_image(int id, pdf_tmatrix *M, pdf_rect *r, transform_info *p);

void set_distiller_template(const char *s);
