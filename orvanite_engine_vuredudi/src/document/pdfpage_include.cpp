/* A page of another PDF file as a form XObject of the output: the page's
 * content streams become one stream whose dictionary says Form, with the
 * page's box, the matrix that undoes its rotation, and its resources copied
 * into the output. Failures are warnings and a result of -1; the image store
 * decides what follows. */
#include <string.h>
#include <stdlib.h>

#include "document/pdfdoc.h"
#include "pdf/pdfobj.h"
#include "images/pdfximage.h"
#include "vdd_utils.h"

/* One stream holding the page's whole content, decoded; null when the page
 * has none or it cannot be read. */
static pdf_obj *get_page_content(pdf_obj *page) {
  pdf_obj *raw_contents = pdf_lookup_dict(page, "Contents");
  /* A page without contents is a blank page: an empty form. */
  if (!raw_contents)
    return pdf_new_stream(0);
  pdf_obj *contents = pdf_deref_obj(raw_contents);
  if (!contents)
    return pdf_new_stream(0);
  pdf_obj *content_new = nullptr;
  switch (pdf_obj_typeof(contents)) {
  case PDF_NULL: content_new = pdf_new_stream(0); break;
  case PDF_ARRAY: {
    content_new = pdf_new_stream(STREAM_COMPRESS);
    unsigned n = pdf_array_length(contents);
    for (unsigned i = 0; i < n; i++) {
      pdf_obj *piece = pdf_deref_obj(pdf_get_array(contents, (int)i));
      if (!piece) {
        /* A null element dereferences to nothing, as does a missing one. */
        pdf_obj *raw = pdf_get_array(contents, (int)i);
        if (pdf_obj_typeof(raw) == PDF_NULL)
          continue;
        vdd_warning("Could not read page content stream.");
        pdf_release_obj(content_new);
        content_new = nullptr;
        break;
      }
      if (pdf_obj_typeof(piece) == PDF_STREAM) {
        pdf_concat_stream(content_new, piece);
      } else if (pdf_obj_typeof(piece) != PDF_NULL) {
        vdd_warning("Page content not a stream object. Broken PDF file?");
        pdf_release_obj(piece);
        pdf_release_obj(content_new);
        content_new = nullptr;
        break;
      }
      pdf_release_obj(piece);
    }
    break;
  }
  case PDF_STREAM:
    content_new = pdf_new_stream(STREAM_COMPRESS);
    pdf_concat_stream(content_new, contents);
    break;
  default: vdd_warning("Page content not a stream object. Broken PDF file?"); break;
  }
  pdf_release_obj(contents);
  return content_new;
}

static pdf_obj *number_array(const double *v, int n) {
  pdf_obj *a = pdf_new_array();
  for (int i = 0; i < n; i++)
    pdf_add_array(a, pdf_new_number(v[i]));
  return a;
}

int pdf_include_page(pdf_ximage *ximage, ov_input_handle handle, const char *ident,
                     load_options options) {
  pdf_file *pf = pdf_open(ident, handle);
  if (!pf)
    return -1;

  xform_info info;
  pdf_ximage_init_form_info(&info);
  int page_no = options.page_no < 2 ? 1 : options.page_no;
  pdf_obj *resources = nullptr;
  pdf_obj *page =
      pdf_doc_get_page(pf, page_no, options.bbox_type, &info.bbox, &info.matrix, &resources);
  if (!page) {
    pdf_release_obj(resources);
    pdf_close(pf);
    return -1;
  }

  pdf_obj *markinfo = pdf_deref_obj(pdf_lookup_dict(pdf_file_get_catalog(pf), "MarkInfo"));
  if (markinfo) {
    pdf_obj *marked = pdf_obj_typeof(markinfo) == PDF_DICT
                          ? pdf_deref_obj(pdf_lookup_dict(markinfo, "Marked"))
                          : nullptr;
    pdf_release_obj(markinfo);
    if (!marked || pdf_obj_typeof(marked) != PDF_BOOLEAN) {
      vdd_warning("Cannot parse document. Broken PDF file?");
      pdf_release_obj(marked);
      pdf_release_obj(resources);
      pdf_release_obj(page);
      pdf_close(pf);
      return -1;
    }
    if (pdf_boolean_value(marked))
      vdd_warning("PDF file is tagged... Ignoring tags.");
    pdf_release_obj(marked);
  }

  pdf_obj *contents = get_page_content(page);
  pdf_release_obj(page);
  if (!contents) {
    /* Nothing to draw from: the page cannot become a form. */
    pdf_release_obj(resources);
    pdf_close(pf);
    return -1;
  }

  pdf_obj *dict = pdf_stream_dict(contents);
  pdf_add_dict(dict, pdf_new_name("Type"), pdf_new_name("XObject"));
  pdf_add_dict(dict, pdf_new_name("Subtype"), pdf_new_name("Form"));
  pdf_add_dict(dict, pdf_new_name("FormType"), pdf_new_number(1.0));
  double box[4] = {info.bbox.llx, info.bbox.lly, info.bbox.urx, info.bbox.ury};
  pdf_add_dict(dict, pdf_new_name("BBox"), number_array(box, 4));
  double m[6] = {info.matrix.a, info.matrix.b, info.matrix.c,
                 info.matrix.d, info.matrix.e, info.matrix.f};
  pdf_add_dict(dict, pdf_new_name("Matrix"), number_array(m, 6));
  pdf_add_dict(dict, pdf_new_name("Resources"), pdf_import_object(resources));
  pdf_release_obj(resources);
  pdf_close(pf);

  pdf_ximage_set_form(ximage, &info, contents);
  return 0;
}
