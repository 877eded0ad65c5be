/* The XObject store: one process-wide table of the document's image and form
 * XObjects. Loading a file detects its format and hands it to its loader
 * (PDF page, JPEG, BMP); the loaders call back pdf_ximage_set_image or
 * pdf_ximage_set_form. Placement computes the matrix from the XObject's own
 * space to the requested size and the box to clip to. */
#include "images/pdfximage.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "images/bmpimage.h"
#include "images/jpegimage.h"
#include "images/pngimage.h"
#include "device/pdfdraw.h"
#include "pdf/pdfnames.h"
#include "pdf/pdfobj.h"
#include "specials/specials.h"
#include "vdd_utils.h"

/* Defined in pdfpage_include.cpp. */
int pdf_include_page(pdf_ximage *ximage, ov_input_handle handle, const char *ident,
                     load_options options);

// The undefined subtype is -1 because 0 already stands for a form XObject. The table grows by 16
// entries at a time.
enum { XOBJ_UNDEFINED = -1, XIMAGE_ALLOC_STEP = 16 };

// One XObject of the document. The entry owns ident, filename, attr_dict and reference, and
// clean_entry gives them up together.
struct pdf_ximage {
  char *ident;
  char res_name[16];
  int subtype;
  int width, height;
  double xdensity, ydensity;
  // For a form set through pdf_ximage_set_form this is the box after the form matrix has been
  // applied. Scaling a form without a user box relies on it.
  pdf_rect bbox;
  int page_no;
  int page_box;
  char *filename;
  pdf_obj *attr_dict;
  // Holder of the reference that pages use. It stays null until pdf_ximage_reserve or one of the
  // setters fills it in.
  pdf_obj *reference;
  // Nonzero from pdf_ximage_reserve until name_entry attaches the real object. While it is set,
  // reserved_or_new_entry may hand this entry out for the same identifier.
  int reserved;
};

// Growing the array may move it, so a pdf_ximage pointer is good only until the next new_entry
// call. The index stays the same and serves as the id to keep.
static struct {
  int count;
  int capacity;
  pdf_ximage *ximages;
} ximages;

static char *distiller_template;

static char *copy_text(const char *s) {
  if (!s)
    return nullptr;
  char *r = NEW(strlen(s) + 1, char);
  strcpy(r, s);
  return r;
}

// The subtype has to be set after the memset, since a zeroed subtype would read as a form. Page 1
// and a density of 1.0 are the other defaults that differ from zero.
static void init_entry(pdf_ximage *I) {
  memset(I, 0, sizeof *I);
  I->subtype = XOBJ_UNDEFINED;
  I->xdensity = I->ydensity = 1.0;
  I->page_no = 1;
}

// Releases what the entry owns and resets it, so a second call finds nothing left to free. The
// slot stays in the table and later ids do not shift, while the null ident and filename keep it
// out of name and file lookups.
static void clean_entry(pdf_ximage *I) {
  free(I->ident);
  free(I->filename);
  pdf_release_obj(I->reference);
  pdf_release_obj(I->attr_dict);
  init_entry(I);
}

// Appends an entry and copies the identifier, which may be null. With 16 entries in use and a
// capacity of 16, the next call grows the table to 32 and may move it, leaving earlier entry
// pointers stale.
static pdf_ximage *new_entry(const char *ident) {
  if (ximages.count >= ximages.capacity) {
    ximages.capacity += XIMAGE_ALLOC_STEP;
    ximages.ximages = RENEW(ximages.ximages, ximages.capacity, pdf_ximage);
  }
  pdf_ximage *I = &ximages.ximages[ximages.count++];
  init_entry(I);
  I->ident = copy_text(ident);
  return I;
}

// Turns an id back into a pointer and ends the run on an id outside 0 to count - 1. Call it again
// after anything that might have added entries.
static pdf_ximage *get_entry(int id) {
  if (id < 0 || id >= ximages.count)
    _ov_abort("Invalid XObject ID: %d", id);
  return &ximages.ximages[id];
}

// The id is the distance from the start of the array, so the pointer must come from the table's
// current position. Take the id before calling code that can grow the table.
static int entry_id(const pdf_ximage *I) { return (int)(I - ximages.ximages); }

void pdf_init_images(void) {
  /* Leftovers of a run that ended through the abort path. */
  pdf_close_images();
}

// Also resets count and capacity to zero, so the next new_entry starts from an empty table and ids
// begin at 0 again. All ids and resource name pointers handed out earlier are invalid afterwards.
void pdf_close_images(void) {
  for (int i = 0; i < ximages.count; i++)
    clean_entry(&ximages.ximages[i]);
  free(ximages.ximages);
  ximages.ximages = nullptr;
  ximages.count = ximages.capacity = 0;
  set_distiller_template(nullptr);
}

// Stores a private copy. A null or empty string clears the setting, which is also how
// pdf_close_images frees it.
void set_distiller_template(const char *s) {
  free(distiller_template);
  distiller_template = (s && s[0]) ? copy_text(s) : nullptr;
}

// Starts from an empty box and the identity matrix, so a loader that sets just the box gets it
// through pdf_ximage_set_form unchanged.
void pdf_ximage_init_form_info(xform_info *info) {
  info->flags = 0;
  info->bbox.llx = info->bbox.lly = info->bbox.urx = info->bbox.ury = 0.0;
  info->matrix = {1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
}

// Zero bits per component makes pdf_ximage_set_image leave out the BitsPerComponent entry. The
// density of 1.0 means one point per pixel for files that state no resolution.
void pdf_ximage_init_image_info(ximage_info *info) {
  info->width = info->height = 0;
  info->bits_per_component = 0;
  info->num_components = 0;
  info->xdensity = info->ydensity = 1.0;
}

int pdf_ximage_get_page(pdf_ximage *I) { return I->page_no; }

/* The common tail of both setters: the entry's reference, through the
 * global names when it has an identifier. */
static void name_entry(pdf_ximage *I, pdf_obj *object) {
  // A reserved entry already has a reference. It is set aside here and released at the end, once
  // the new one is in place.
  pdf_obj *old_ref = I->reference;
  I->reference = nullptr;
  if (I->ident && global_names) {
    int keylen = (int)strlen(I->ident);
    // The name table gets a holder of its own through pdf_link_obj. The caller's holder is still
    // needed for the fallback below and is released on the last line.
    if (pdf_names_add_object(global_names, I->ident, keylen, pdf_link_obj(object)) >= 0) {
      I->reference = pdf_names_lookup_reference(global_names, I->ident, keylen);
      pdf_names_close_object(global_names, I->ident, keylen);
    } else {
      // The name table refused the object, so the entry refers to it directly instead of through
      // the name.
      I->reference = pdf_ref_obj(object);
    }
  } else {
    I->reference = pdf_ref_obj(object);
  }
  pdf_release_obj(old_ref);
  I->reserved = 0;
  pdf_release_obj(object);
}

// Takes over the caller's holder of resource, which name_entry releases. The loader must not touch
// the stream through that holder afterwards.
void pdf_ximage_set_image(pdf_ximage *I, const ximage_info *info, pdf_obj *resource) {
  if (pdf_obj_typeof(resource) != PDF_STREAM)
    _ov_abort("Image XObject must be of stream type.");
  I->subtype = PDF_XOBJECT_TYPE_IMAGE;
  I->width = info->width;
  I->height = info->height;
  I->xdensity = info->xdensity;
  I->ydensity = info->ydensity;
  pdf_obj *dict = pdf_stream_dict(resource);
  pdf_add_dict(dict, pdf_new_name("Type"), pdf_new_name("XObject"));
  pdf_add_dict(dict, pdf_new_name("Subtype"), pdf_new_name("Image"));
  pdf_add_dict(dict, pdf_new_name("Width"), pdf_new_number(info->width));
  pdf_add_dict(dict, pdf_new_name("Height"), pdf_new_number(info->height));
  if (info->bits_per_component > 0)
    pdf_add_dict(dict, pdf_new_name("BitsPerComponent"), pdf_new_number(info->bits_per_component));
  // The user's extra entries are merged after the standard ones have been written. The entry keeps
  // its own attr_dict, because later loads of the same file are compared with it.
  if (I->attr_dict)
    pdf_merge_dict(dict, I->attr_dict);
  name_entry(I, resource);
}

void pdf_ximage_set_form(pdf_ximage *I, const xform_info *info, pdf_obj *resource) {
  I->subtype = PDF_XOBJECT_TYPE_FORM;
  // All four corners are transformed, because two opposite ones do not bound a rotated box. With
  // the matrix 0 1 -1 0 0 0, a box from (0,0) to (100,200) has corners at (0,0), (0,100),
  // (-200,100) and (-200,0), so the stored box runs from (-200,0) to (0,100).
  pdf_coord p[4] = {{info->bbox.llx, info->bbox.lly},
                    {info->bbox.urx, info->bbox.lly},
                    {info->bbox.urx, info->bbox.ury},
                    {info->bbox.llx, info->bbox.ury}};
  for (int i = 0; i < 4; i++)
    pdf_dev_transform(&p[i], &info->matrix);
  I->bbox.llx = min4(p[0].x, p[1].x, p[2].x, p[3].x);
  I->bbox.lly = min4(p[0].y, p[1].y, p[2].y, p[3].y);
  I->bbox.urx = max4(p[0].x, p[1].x, p[2].x, p[3].x);
  I->bbox.ury = max4(p[0].y, p[1].y, p[2].y, p[3].y);
  name_entry(I, resource);
}

// Reuses an entry just when it is still waiting for its definition. An identifier that is already
// defined, or a null one, leads to a new entry, and in that case the table may move.
static pdf_ximage *reserved_or_new_entry(const char *ident) {
  if (ident) {
    for (int i = 0; i < ximages.count; i++) {
      pdf_ximage *I = &ximages.ximages[i];
      if (I->reserved && I->ident && !strcmp(I->ident, ident))
        return I;
    }
  }
  return new_entry(ident);
}

int pdf_ximage_defineresource(const char *ident, int subtype, void *info, pdf_obj *resource) {
  pdf_ximage *I = reserved_or_new_entry(ident);
  int id = entry_id(I);
  switch (subtype) {
  case PDF_XOBJECT_TYPE_IMAGE:
    pdf_ximage_set_image(I, (const ximage_info *)info, resource);
    // Sixteen bytes are enough: two letters, at most ten digits for a non-negative int and the
    // terminator make 13.
    snprintf(get_entry(id)->res_name, 16, "Im%d", id);
    break;
  case PDF_XOBJECT_TYPE_FORM:
    pdf_ximage_set_form(I, (const xform_info *)info, resource);
    snprintf(get_entry(id)->res_name, 16, "Fm%d", id);
    break;
  default: _ov_abort("Unknown XObject subtype: %d", subtype);
  }
  return id;
}

// Promises a form under this name so that it can be referred to before it exists. Any entry with
// the same identifier blocks the reservation, whether it is defined or still pending.
int pdf_ximage_reserve(const char *ident) {
  if (!ident)
    return -1;
  for (int i = 0; i < ximages.count; i++) {
    if (ximages.ximages[i].ident && !strcmp(ximages.ximages[i].ident, ident)) {
      vdd_warning("XObject ID \"%s\" already used!", ident);
      return -1;
    }
  }
  pdf_ximage *I = new_entry(ident);
  int id = entry_id(I);
  // The reference comes from the name table at once, and pages can use it before the object is
  // there. name_entry later replaces it and clears the reserved mark.
  I->reference = pdf_names_reserve(global_names, ident, (int)strlen(ident));
  snprintf(I->res_name, 16, "Fm%d", id);
  I->reserved = 1;
  return id;
}

// Overwrites size, density and box together, so the caller has to supply every value, including
// those it does not want to change. The subtype is left as it is.
void pdf_ximage_set_attr(int id, int width, int height, double xdensity, double ydensity,
                         double llx, double lly, double urx, double ury) {
  pdf_ximage *I = get_entry(id);
  I->width = width;
  I->height = height;
  I->xdensity = xdensity;
  I->ydensity = ydensity;
  I->bbox = {llx, lly, urx, ury};
}

// A linear search that returns the lowest matching id, or -1 when no entry has the name. Entries
// without an identifier are skipped.
int pdf_ximage_findresource(const char *ident) {
  for (int i = 0; i < ximages.count; i++) {
    if (ximages.ximages[i].ident && !strcmp(ximages.ximages[i].ident, ident))
      return i;
  }
  return -1;
}

// Looks for the two characters "%!" at the start of the first line. It overwrites the shared
// work_buffer, so nothing kept there survives the call.
static int check_for_ps(ov_input_handle handle) {
  ovstub_input_seek(handle, 0, SEEK_SET);
  if (!ov_mfgets(work_buffer, WORK_BUFFER_SIZE, handle))
    return 0;
  return strncmp(work_buffer, "%!", 2) == 0;
}

enum {
  IMAGE_TYPE_UNKNOWN = -1,
  IMAGE_TYPE_PDF = 0,
  IMAGE_TYPE_JPEG,
  IMAGE_TYPE_PNG,
  IMAGE_TYPE_BMP,
  IMAGE_TYPE_EPS
};

// Probes in the order JPEG, PNG, BMP, PDF, PostScript, and the first match wins. Each probe moves
// the file position, hence the rewind before each one and the last rewind for the loader.
static int source_image_type(ov_input_handle handle) {
  int format = IMAGE_TYPE_UNKNOWN;
  ovstub_input_seek(handle, 0, SEEK_SET);
  if (check_for_jpeg(handle)) {
    format = IMAGE_TYPE_JPEG;
  } else if (ovstub_input_seek(handle, 0, SEEK_SET), check_for_png(handle)) {
    format = IMAGE_TYPE_PNG;
  } else {
    ovstub_input_seek(handle, 0, SEEK_SET);
    if (check_for_bmp(handle)) {
      format = IMAGE_TYPE_BMP;
    } else {
      ovstub_input_seek(handle, 0, SEEK_SET);
      if (check_for_pdf(handle))
        format = IMAGE_TYPE_PDF;
      else if (check_for_ps(handle))
        format = IMAGE_TYPE_EPS;
    }
  }
  if (format == IMAGE_TYPE_UNKNOWN)
    vdd_warning("Orvanite was unable to detect an image's format");
  ovstub_input_seek(handle, 0, SEEK_SET);
  return format;
}

// Returns the id of an equal earlier load or creates an entry and fills it. The steps are lookup,
// open, format detection, entry, loader and clean-up, and a failure ends the run after the entry
// and the handle have been released.
int pdf_ximage_load_image(const char *ident, const char *filename, load_options options) {
  if (filename && ximages.count > 0) {
    for (int i = 0; i < ximages.count; i++) {
      pdf_ximage *I = &ximages.ximages[i];
      if (!I->filename || strcmp(I->filename, filename))
        continue;
      // An earlier load counts as the same when page, page box and extra dictionary entries all
      // agree. Page 2 of a file is a different XObject from page 1.
      if (I->page_no == options.page_no && I->page_box == options.bbox_type &&
          pdf_compare_object(I->attr_dict, options.dict) == 0)
        return i;
      // The first entry with this filename decides. If it differs, the search stops and the file
      // is loaded into an entry of its own.
      break;
    }
  }
  ov_input_handle handle = ovstub_input_open(filename, OV_INPUT_FORMAT_PICT, 0);
  if (!handle)
    _ov_abort("Image inclusion failed for \"%s\".", filename);
  if (vdd_conf.verbose_level > 0)
    vdd_message("(Image:%s", filename);
  int format = source_image_type(handle);

  pdf_ximage *I = reserved_or_new_entry(ident);
  int id = entry_id(I);
  I->filename = copy_text(filename);
  I->page_no = options.page_no;
  I->page_box = options.bbox_type;
  // From here on the entry holds the dictionary, and clean_entry releases it.
  I->attr_dict = options.dict;

  int result = -1;
  switch (format) {
  case IMAGE_TYPE_PDF:
    if (vdd_conf.verbose_level > 0)
      vdd_message("[PDF]");
    result = pdf_include_page(I, handle, filename, options);
    I = get_entry(id);
    // The PDF loader reports success with exactly 0, so any other value is turned into -1 for the
    // common checks below. The raster loaders count every non-negative result as success.
    if (result == 0) {
      if (vdd_conf.verbose_level > 0)
        vdd_message(",Page:%d", I->page_no);
      I->subtype = PDF_XOBJECT_TYPE_FORM;
      snprintf(I->res_name, 16, "Fm%d", id);
    } else {
      result = -1;
    }
    break;
  case IMAGE_TYPE_JPEG:
  case IMAGE_TYPE_PNG:
  case IMAGE_TYPE_BMP:
    if (vdd_conf.verbose_level > 0)
      vdd_message(format == IMAGE_TYPE_JPEG  ? "[JPEG]"
                  : format == IMAGE_TYPE_PNG ? "[PNG]"
                                             : "[BMP]");
    result = format == IMAGE_TYPE_JPEG  ? jpeg_include_image(I, handle)
             : format == IMAGE_TYPE_PNG ? png_include_image(I, handle)
                                        : bmp_include_image(I, handle);
    I = get_entry(id);
    if (result >= 0) {
      I->subtype = PDF_XOBJECT_TYPE_IMAGE;
      snprintf(I->res_name, 16, "Im%d", id);
    }
    break;
  case IMAGE_TYPE_EPS:
    if (vdd_conf.verbose_level > 0)
      vdd_message("[EPS]");
    vdd_warning("sorry, PostScript images are not supported by Orvanite");
    vdd_warning("for details, please see the section on images in the README");
    break;
  default:
    if (vdd_conf.verbose_level > 0)
      vdd_message("[UNKNOWN]");
    break;
  }
  // The entry and the handle are released before the abort further down, because _ov_abort does
  // not come back to this function.
  if (result < 0)
    clean_entry(get_entry(id));
  ovstub_input_close(handle);
  if (vdd_conf.verbose_level > 0)
    vdd_message(")");
  if (result < 0) {
    if (format == IMAGE_TYPE_PDF || format == IMAGE_TYPE_EPS)
      _ov_abort("pdf: image inclusion failed for \"%s\" (page=%d).", filename, options.page_no);
    _ov_abort("pdf: image inclusion failed for \"%s\".", filename);
  }
  return id;
}

// Hands out an additional holder that the caller has to release. The entry keeps its own.
pdf_obj *pdf_ximage_get_reference(int id) {
  pdf_ximage *I = get_entry(id);
  return pdf_link_obj(I->reference);
}

// The name lives inside the table entry, so the pointer must not be kept across calls that may add
// entries.
char *pdf_ximage_get_resname(int id) { return get_entry(id)->res_name; }

int pdf_ximage_get_subtype(int id) { return get_entry(id)->subtype; }

// Computes the matrix M and the clip box r, both in the XObject's own space: the unit square for
// an image, the form's coordinates for a form. The result is 0 for every subtype.
int pdf_ximage_scale_image(int id, pdf_tmatrix *M, pdf_rect *r, transform_info *p) {
  pdf_ximage *I = get_entry(id);
  *M = {1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
  const bool user_bbox = p->flags & INFO_HAS_USER_BBOX;
  const bool has_w = p->flags & INFO_HAS_WIDTH;
  const bool has_h = p->flags & INFO_HAS_HEIGHT;
  switch (I->subtype) {
  case PDF_XOBJECT_TYPE_IMAGE: {
    // Natural size in points. An image of 200 by 100 pixels at 0.72 points per pixel is 144 by 72.
    double nw = I->width * I->xdensity, nh = I->height * I->ydensity;
    double w = nw, h = nh, sx = 1.0, sy = 1.0, ox = 0.0, oy = 0.0;
    // A user box selects a part of the image, and sx and sy tell how many times larger the whole
    // image is. For the 144 by 72 image and a box from (0,0) to (72,72), sx is 2 and sy is 1. A
    // requested width of 100 then gives xscale 200, which makes the selected half 100 wide.
    if (user_bbox) {
      w = p->bbox.urx - p->bbox.llx;
      h = p->bbox.ury - p->bbox.lly;
      // A zero size is replaced by 1 because the divisions below use it.
      if (w == 0.0) {
        vdd_warning("Image width=0.0!");
        w = 1.0;
      }
      if (h == 0.0) {
        vdd_warning("Image height=0.0!");
        h = 1.0;
      }
      sx = nw / w;
      sy = nh / h;
      ox = -p->bbox.llx / w;
      oy = -p->bbox.lly / h;
    } else {
      if (w == 0.0) {
        vdd_warning("Image width=0.0!");
        w = 1.0;
      }
      if (h == 0.0) {
        vdd_warning("Image height=0.0!");
        h = 1.0;
      }
    }
    double xscale, yscale, dy;
    // Height and depth together are the full vertical extent, and the image is moved down by the
    // depth. Without a user box, height 60 and depth 12 give yscale 72 and a vertical offset of
    // -12.
    if (has_w && has_h) {
      xscale = p->width * sx;
      yscale = (p->height + p->depth) * sy;
      dy = p->depth * sy;
    } else if (has_w) {
      xscale = p->width * sx;
      // The missing dimension follows from the pixel counts: 200 by 100 pixels at xscale 288 get
      // yscale 144. An image without pixels in the divisor falls back to equal scales.
      yscale = I->width ? xscale * I->height / I->width : xscale;
      dy = 0.0;
    } else if (has_h) {
      yscale = (p->height + p->depth) * sy;
      xscale = I->height ? yscale * I->width / I->height : yscale;
      dy = p->depth * sy;
    } else {
      xscale = w;
      yscale = h;
      dy = 0.0;
    }
    *M = {
        xscale, 0.0, 0.0, yscale, sx ? xscale * ox / sx : 0.0, (sy ? yscale * oy / sy : 0.0) - dy};
    // The clip box is given as fractions of the image, because an image fills the unit square. A
    // box from (0,0) to (72,72) on a 144 by 72 image becomes (0,0) to (0.5,1).
    if (user_bbox && nw != 0.0 && nh != 0.0)
      *r = {p->bbox.llx / nw, p->bbox.lly / nh, p->bbox.urx / nw, p->bbox.ury / nh};
    else
      *r = {0.0, 0.0, 1.0, 1.0};
    break;
  }
  case PDF_XOBJECT_TYPE_FORM: {
    const pdf_rect &box = user_bbox ? p->bbox : I->bbox;
    double w = box.urx - box.llx, h = box.ury - box.lly;
    // A user box has its lower left corner moved to the origin, while a form without one keeps its
    // own origin. With llx 20 and a scale of 2 the horizontal offset is -40.
    double tx = user_bbox ? -p->bbox.llx : 0.0, ty = user_bbox ? -p->bbox.lly : 0.0;
    if (w == 0.0) {
      vdd_warning("Image width=0.0!");
      w = 1.0;
    }
    if (h == 0.0) {
      vdd_warning("Image height=0.0!");
      h = 1.0;
    }
    double xscale = 1.0, yscale = 1.0, dy = 0.0;
    // One given dimension scales both axes alike, and two given dimensions scale them separately.
    // A box 50 high with height 80 and depth 20 gets a scale of 2 and is moved down by 20.
    if (has_w && has_h) {
      xscale = p->width / w;
      yscale = (p->height + p->depth) / h;
      dy = p->depth;
    } else if (has_w) {
      xscale = yscale = p->width / w;
    } else if (has_h) {
      xscale = yscale = (p->height + p->depth) / h;
      dy = p->depth;
    }
    *M = {xscale, 0.0, 0.0, yscale, xscale * tx, yscale * ty - dy};
    *r = box;
    break;
  }
  // An entry without a known subtype keeps the identity matrix set at the top.
  default: *r = user_bbox ? p->bbox : pdf_rect{0.0, 0.0, 1.0, 1.0}; break;
  }
  return 0;
}
