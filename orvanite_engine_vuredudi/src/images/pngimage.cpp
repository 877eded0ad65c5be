/* PNG inclusion through libpng. libpng reads through the host's input
 * handle; its limits are set before the header is read so that a hostile
 * file cannot ask for more memory than a page image needs. A decoding error
 * comes back here through libpng's jump buffer and fails the inclusion. */
#include "images/pngimage.h"

#include <math.h>

#include <initializer_list>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device/pdfcolor.h"
#include "images/pdfximage.h"
#include "pdf/pdfobj.h"
#include "vdd_utils.h"

/* Largest image accepted, in pixels per side and decoded bytes. */
enum : uint32_t { PNG_MAX_SIDE = 1000000, PNG_MAX_CHUNK = 8 * 1024 * 1024 };
// A limit of 2^30 bytes also keeps the later casts of byte counts to int and uint32_t from
// overflowing.
static const size_t PNG_MAX_BYTES = (size_t)1 << 30;

// How transparency reaches the PDF: binary becomes a colour key array under Mask, alpha becomes a
// separate greyscale image under SMask.
enum { PDF_TRANS_TYPE_NONE = 0, PDF_TRANS_TYPE_BINARY = 1, PDF_TRANS_TYPE_ALPHA = 2 };

// Serves both as the gamma assumed when a file has cHRM but no gAMA, and as the target when libpng
// corrects the samples itself.
static const double PNG_DEFAULT_GAMMA = 2.2;
// Converts pixels per metre to points per pixel by division: 11811 pixels per metre, which is 300
// per inch, gives 0.24.
static const double POINTS_PER_METER = 72.0 / 0.0254;

// Rounds to five decimals to keep the calibration numbers short in the PDF: 0.950456 becomes
// 0.95046.
static double round_cal(double v) { return floor(v / 0.00001 + 0.5) * 0.00001; }

// A short read ends the run through _ov_abort instead of taking libpng's jump back. The handle
// travels through libpng's io pointer as an integer of pointer size, as set by png_set_read_fn.
static void read_callback(png_structp png_ptr, png_bytep outbytes, png_size_t n) {
  ov_input_handle handle = (ov_input_handle)(uintptr_t)png_get_io_ptr(png_ptr);
  if (ovstub_input_read(handle, outbytes, n) != (ssize_t)n)
    _ov_abort("error reading PNG");
}

// An empty handler keeps libpng from printing its warnings to standard error, which it does when
// no handler is given.
static void warning_callback(png_structp, png_const_charp) {}

// libpng requires that an error handler does not return. The jump lands at the setjmp of
// png_include_image or png_get_bbox, so both must have set it before they start reading.
static void error_callback(png_structp png_ptr, png_const_charp msg) {
  vdd_warning("%s: %s", "PNG", msg ? msg : "decoding error");
  png_longjmp(png_ptr, 1);
}

// A file shorter than the eight signature bytes is not a PNG. The position is left behind the
// signature, so both readers rewind before libpng reads it again.
int check_for_png(ov_input_handle handle) {
  unsigned char sigbytes[8];
  ovstub_input_seek(handle, 0, SEEK_SET);
  if (vdd_read_upto(handle, sigbytes, sizeof sigbytes) != (ssize_t)sizeof sigbytes)
    return 0;
  return png_sig_cmp(sigbytes, 0, sizeof sigbytes) == 0;
}

// Creates both libpng structures or neither: if the info structure fails, the read structure is
// destroyed again. The caller destroys them after success and has to call setjmp before reading.
static bool create_structs(png_structp *png, png_infop *info, const char *what) {
  *png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, error_callback, warning_callback);
  if (!*png) {
    vdd_warning("%s: Creating Libpng read%s struct failed.", "PNG", what);
    return false;
  }
  *info = png_create_info_struct(*png);
  if (!*info) {
    vdd_warning("%s: Creating Libpng info struct failed.", "PNG");
    png_destroy_read_struct(png, nullptr, nullptr);
    return false;
  }
  // Larger headers make libpng raise an error while reading, which the callers turn into a result
  // of -1. These limits have to be in place before png_read_info.
  png_set_user_limits(*png, PNG_MAX_SIDE, PNG_MAX_SIDE);
  png_set_chunk_cache_max(*png, 1000);
  png_set_chunk_malloc_max(*png, PNG_MAX_CHUNK);
#if defined(PNG_MAXIMUM_INFLATE_WINDOW) && defined(PNG_OPTION_ON)
  // Decompresses with the largest window, so that files whose zlib header states too small a
  // window can still be read.
  png_set_option(*png, PNG_MAXIMUM_INFLATE_WINDOW, PNG_OPTION_ON);
#endif
  return true;
}

/* ------------------------------------------------------ colour spaces */

static pdf_obj *make_param_Cal(png_byte color_type, double G, double xw, double yw, double xr,
                               double yr, double xg, double yg, double xb, double yb) {
  // Chromaticities add up to 1, so z follows from x and y. The white point is scaled to Y = 1: for
  // 0.3127 and 0.329 this gives Xw = 0.95046 and Zw = 1.08906.
  double zw = 1 - xw - yw;
  double zr = 1 - xr - yr, zg = 1 - xg - yg, zb = 1 - xb - yb;
  double Xw = xw / yw, Yw = 1.0, Zw = zw / yw;
  double det = xr * (yg * zb - zg * yb) - xg * (yr * zb - zr * yb) + xb * (yr * zg - zr * yg);
  // The determinant vanishes when the three primaries lie on one line, and then no mixture of them
  // can be solved for the white point.
  if (fabs(det) < 1.0e-10) {
    vdd_warning("Non invertible matrix: Maybe invalid value(s) specified in cHRM chunk.");
    return nullptr;
  }
  // Cramer's rule finds the weights with which the three primaries add up to the white point. Each
  // numerator is the determinant with one primary's column replaced by (Xw, 1, Zw). The scaled
  // primaries then form the Matrix entry.
  double fr = (Xw * (yg * zb - zg * yb) - xg * (zb - Zw * yb) + xb * (zg - Zw * yg)) / det;
  double fg = (xr * (zb - Zw * yb) - Xw * (yr * zb - zr * yb) + xb * (yr * Zw - zr)) / det;
  double fb = (xr * (yg * Zw - zg) - xg * (yr * Zw - zr) + Xw * (yr * zg - zr * yg)) / det;
  double Xr = fr * xr, Yr = fr * yr, Zr = fr * zr;
  double Xg = fg * xg, Yg = fg * yg, Zg = fg * zg;
  double Xb = fb * xb, Yb = fb * yb, Zb = fb * zb;
  // Checked before the dictionary is created, so this return has nothing to release.
  if (G < 1.0e-2) {
    vdd_warning("Unusual Gamma specified: 1.0 / %g", G);
    return nullptr;
  }
  pdf_obj *cal_param = pdf_new_dict();
  pdf_obj *white_point = pdf_new_array();
  pdf_add_array(white_point, pdf_new_number(round_cal(Xw)));
  pdf_add_array(white_point, pdf_new_number(round_cal(Yw)));
  pdf_add_array(white_point, pdf_new_number(round_cal(Zw)));
  pdf_add_dict(cal_param, pdf_new_name("WhitePoint"), white_point);
  if (color_type & PNG_COLOR_MASK_COLOR) {
    // A gamma of 1 is the PDF default and is left out. CalRGB takes one value per component,
    // whereas CalGray below takes a single number.
    if (G != 1.0) {
      pdf_obj *dev_gamma = pdf_new_array();
      for (int i = 0; i < 3; i++)
        pdf_add_array(dev_gamma, pdf_new_number(round_cal(G)));
      pdf_add_dict(cal_param, pdf_new_name("Gamma"), dev_gamma);
    }
    pdf_obj *matrix = pdf_new_array();
    for (double v : {Xr, Yr, Zr, Xg, Yg, Zg, Xb, Yb, Zb})
      pdf_add_array(matrix, pdf_new_number(round_cal(v)));
    pdf_add_dict(cal_param, pdf_new_name("Matrix"), matrix);
  } else if (G != 1.0) {
    pdf_add_dict(cal_param, pdf_new_name("Gamma"), pdf_new_number(round_cal(G)));
  }
  return cal_param;
}

// Passes a null parameter dictionary on as null, so callers can nest the calls and go on to their
// next fallback. Otherwise the dictionary becomes part of the new array.
static pdf_obj *cal_space(png_byte color_type, pdf_obj *cal_param) {
  if (!cal_param)
    return nullptr;
  pdf_obj *colorspace = pdf_new_array();
  bool rgb = (color_type & PNG_COLOR_MASK_COLOR) || color_type == PNG_COLOR_TYPE_PALETTE;
  pdf_add_array(colorspace, pdf_new_name(rgb ? "CalRGB" : "CalGray"));
  pdf_add_array(colorspace, cal_param);
  return colorspace;
}

static pdf_obj *create_cspace_sRGB(png_byte color_type) {
  /* Palette images use the colour form of the calibration. */
  png_byte ct = color_type == PNG_COLOR_TYPE_PALETTE ? (png_byte)PNG_COLOR_TYPE_RGB : color_type;
  return cal_space(color_type,
                   make_param_Cal(ct, 2.2, 0.3127, 0.329, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06));
}

// Null means that there is no usable profile, and the caller then tries another colour space. The
// image is not refused because of its profile.
static pdf_obj *create_cspace_ICCBased(png_structp png, png_infop info, png_byte color_type) {
  png_charp name;
  int compression_type;
  png_bytep profile;
  png_uint_32 proflen;
  if (!png_get_valid(png, info, PNG_INFO_iCCP) ||
      !png_get_iCCP(png, info, &name, &compression_type, &profile, &proflen))
    return nullptr;
  bool rgb = (color_type & PNG_COLOR_MASK_COLOR) || color_type == PNG_COLOR_TYPE_PALETTE;
  // The length must fit an int for the calls below. The profile must also suit the samples: RGB
  // for colour and palette images, grey for the rest.
  if (proflen > 0x7FFFFFFF ||
      iccp_check_colorspace(rgb ? PDF_COLORSPACE_TYPE_RGB : PDF_COLORSPACE_TYPE_GRAY, profile,
                            (int)proflen) < 0)
    return nullptr;
  int csp_id = iccp_load_profile(name, profile, (int)proflen);
  if (csp_id < 0)
    return nullptr;
  return pdf_get_colorspace_reference(csp_id);
}

// Builds a calibrated space from cHRM, with the exponent from gAMA when there is one. Despite the
// name, greyscale images get a CalGray space from cal_space.
static pdf_obj *create_cspace_CalRGB(png_structp png, png_infop info, png_byte color_type) {
  double xw, yw, xr, yr, xg, yg, xb, yb;
  if (!png_get_valid(png, info, PNG_INFO_cHRM) ||
      !png_get_cHRM(png, info, &xw, &yw, &xr, &yr, &xg, &yg, &xb, &yb))
    return nullptr;
  // The white point's y is a divisor in make_param_Cal, so it must be clearly above zero.
  if (xw <= 0.0 || yw < 1.0e-10 || xr < 0.0 || yr < 0.0 || xg < 0.0 || yg < 0.0 || xb < 0.0 ||
      yb < 0.0) {
    vdd_warning("%s: Invalid cHRM chunk parameters found.", "PNG");
    return nullptr;
  }
  double G;
  if (png_get_valid(png, info, PNG_INFO_gAMA) && png_get_gAMA(png, info, &G)) {
    if (G < 1.0e-2) {
      vdd_warning("%s: Unusual Gamma value: 1.0 / %g", "PNG", G);
      return nullptr;
    }
    // gAMA holds the encoding exponent, while PDF wants the decoding one: 0.45455 becomes 2.2. The
    // check above rules out a division by zero.
    G = 1.0 / G;
  } else {
    G = PNG_DEFAULT_GAMMA;
  }
  png_byte ct = color_type == PNG_COLOR_TYPE_PALETTE ? (png_byte)PNG_COLOR_TYPE_RGB : color_type;
  return cal_space(color_type, make_param_Cal(ct, G, xw, yw, xr, yr, xg, yg, xb, yb));
}

/* ---------------------------------------------------------------- masks */

static pdf_obj *create_ckey_mask(png_structp png, png_infop info) {
  png_bytep trans;
  int num_trans;
  png_color_16p colors;
  if (!png_get_valid(png, info, PNG_INFO_tRNS) ||
      !png_get_tRNS(png, info, &trans, &num_trans, &colors)) {
    vdd_warning("%s: PNG does not have valid tRNS chunk!", "PNG");
    return nullptr;
  }
  // A colour key lists a lowest and a highest value per component. Each value is written twice, so
  // the range matches just that value: pure 8-bit red gives 255 255 0 0 0 0.
  pdf_obj *colorkeys = pdf_new_array();
  switch (png_get_color_type(png, info)) {
  case PNG_COLOR_TYPE_PALETTE:
    for (int i = 0; i < num_trans; i++) {
      // Only entries with an alpha of 0 are taken. png_include_image_body selects the colour key
      // for a palette just when no entry is partly transparent.
      if (trans[i] == 0x00) {
        pdf_add_array(colorkeys, pdf_new_number(i));
        pdf_add_array(colorkeys, pdf_new_number(i));
      }
    }
    break;
  case PNG_COLOR_TYPE_RGB:
    for (double v : {(double)colors->red, (double)colors->green, (double)colors->blue}) {
      pdf_add_array(colorkeys, pdf_new_number(v));
      pdf_add_array(colorkeys, pdf_new_number(v));
    }
    break;
  case PNG_COLOR_TYPE_GRAY:
    pdf_add_array(colorkeys, pdf_new_number(colors->gray));
    pdf_add_array(colorkeys, pdf_new_number(colors->gray));
    break;
  default: pdf_release_obj(colorkeys); return nullptr;
  }
  return colorkeys;
}

// Sets up an empty greyscale image of the same pixel size as the picture. The caller adds the
// samples and holds the stream.
static pdf_obj *new_mask_stream(uint32_t width, uint32_t height, int bpc) {
  pdf_obj *smask = pdf_new_stream(STREAM_COMPRESS);
  pdf_obj *dict = pdf_stream_dict(smask);
  pdf_add_dict(dict, pdf_new_name("Type"), pdf_new_name("XObject"));
  pdf_add_dict(dict, pdf_new_name("Subtype"), pdf_new_name("Image"));
  pdf_add_dict(dict, pdf_new_name("Width"), pdf_new_number(width));
  pdf_add_dict(dict, pdf_new_name("Height"), pdf_new_number(height));
  pdf_add_dict(dict, pdf_new_name("ColorSpace"), pdf_new_name("DeviceGray"));
  pdf_add_dict(dict, pdf_new_name("BitsPerComponent"), pdf_new_number(bpc));
  return smask;
}

// Builds the mask for a palette image by looking up the alpha of each pixel's index. It needs one
// byte per pixel in image_data, which the caller checks through rowbytes.
static pdf_obj *create_soft_mask(png_structp png, png_infop info, const png_byte *image_data,
                                 uint32_t width, uint32_t height) {
  png_bytep trans;
  int num_trans;
  if (!png_get_valid(png, info, PNG_INFO_tRNS) ||
      !png_get_tRNS(png, info, &trans, &num_trans, nullptr)) {
    vdd_warning("%s: PNG does not have valid tRNS chunk but tRNS is requested.", "PNG");
    return nullptr;
  }
  pdf_obj *smask = new_mask_stream(width, height, 8);
  size_t n = (size_t)width * height;
  png_bytep smask_data = (png_bytep)vdd_new((uint32_t)(n ? n : 1));
  for (size_t i = 0; i < n; i++) {
    png_byte idx = image_data[i];
    // tRNS may be shorter than the palette, and the remaining entries are opaque. With the alphas
    // 0 and 128, index 0 gives 0, index 1 gives 128 and index 5 gives 255.
    smask_data[i] = idx < num_trans ? trans[idx] : 0xff;
  }
  pdf_add_stream(smask, smask_data, (int)n);
  free(smask_data);
  return smask;
}

/* Moves the alpha samples out of the decoded rows into a mask stream and
 * compacts the colour samples in place. */
static pdf_obj *strip_soft_mask(png_byte color_type, int bpc, png_bytep image_data,
                                png_size_t *rowbytes_ptr, uint32_t width, uint32_t height) {
  // Sizes are in bytes: 16-bit samples take two, and everything else has been brought to 8 bits
  // before. Colour and alpha must have the same depth.
  int bps = bpc == 16 ? 2 : 1;
  int ncolors = color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 1 : 3;
  // The loop below walks the buffer without row padding, so the row length must match exactly: 100
  // pixels of 8-bit RGBA need 400 bytes.
  if (*rowbytes_ptr != (png_size_t)width * (ncolors + 1) * bps) {
    vdd_warning("%s: Inconsistent rowbytes value.", "PNG");
    return nullptr;
  }
  pdf_obj *smask = new_mask_stream(width, height, bpc);
  size_t npixels = (size_t)width * height;
  png_bytep smask_data = (png_bytep)vdd_new((uint32_t)(npixels * bps > 0 ? npixels * bps : 1));
  size_t csize = (size_t)ncolors * bps;
  png_bytep src = image_data, dst = image_data, m = smask_data;
  for (size_t i = 0; i < npixels; i++) {
    // memmove is needed because source and target may overlap. For the second 8-bit RGBA pixel,
    // three bytes go from offset 4 to offset 3. The target does not overtake the source, so no
    // unread sample is overwritten.
    memmove(dst, src, csize);
    dst += csize;
    src += csize;
    memcpy(m, src, (size_t)bps);
    m += bps;
    src += bps;
  }
  pdf_add_stream(smask, smask_data, (int)(npixels * bps));
  free(smask_data);
  *rowbytes_ptr = (png_size_t)width * csize;
  // By now the caller's rowbytes has shrunk to the colour samples alone, from 400 to 300 for 100
  // pixels of 8-bit RGBA. The caller uses it for the length of the image data.
  return smask;
}

/* ------------------------------------------------------------ metadata */

static pdf_obj *get_xmp_metadata(png_structp png, png_infop info) {
  png_textp text_ptr;
  int num_text = png_get_text(png, info, &text_ptr, nullptr);
  pdf_obj *XMP_stream = nullptr;
  for (int i = 0; i < num_text; i++) {
    if (strncmp(text_ptr[i].key, "XML:com.adobe.xmp", 17))
      continue;
    // Takes just uncompressed iTXt text with a length that fits an int. Other entries under this
    // key are skipped with a warning, and the image is still included.
    if (text_ptr[i].compression == PNG_ITXT_COMPRESSION_NONE && text_ptr[i].itxt_length > 0 &&
        text_ptr[i].itxt_length < 0x7FFFFFFF) {
      // The first packet wins, and later ones only cause a warning.
      if (!XMP_stream) {
        XMP_stream = pdf_new_stream(STREAM_COMPRESS);
        pdf_obj *dict = pdf_stream_dict(XMP_stream);
        pdf_add_dict(dict, pdf_new_name("Type"), pdf_new_name("Metadata"));
        pdf_add_dict(dict, pdf_new_name("Subtype"), pdf_new_name("XML"));
        pdf_add_stream(XMP_stream, text_ptr[i].text, (int)text_ptr[i].itxt_length);
      } else {
        vdd_warning("%s: Multiple XMP Metadata. Don't know how to treat it.", "PNG");
      }
    } else {
      vdd_warning("%s: Invalid value(s) in iTXt chunk for XMP Metadata.", "PNG");
    }
  }
  return XMP_stream;
}

/* ----------------------------------------------------------- inclusion */

/* What the jump back from libpng must release; kept outside the frame that
 * calls setjmp so the values survive the jump. */
struct png_job {
  png_structp png;
  png_infop info;
  png_bytep image_data;
  png_bytepp rows;
  // The image stream, held here until it is handed to pdf_ximage_set_image.
  pdf_obj *stream;
  // Either a colour key array or a soft mask stream; trans_type in the body tells which.
  pdf_obj *mask;
  pdf_obj *colorspace;
};

// Frees whatever the job still holds. Members that were handed over or freed earlier have been set
// to null, so this works after success, after a refusal and after a jump from any point of the
// decoding.
static void png_job_release(png_job *job) {
  free(job->rows);
  free(job->image_data);
  pdf_release_obj(job->stream);
  pdf_release_obj(job->mask);
  pdf_release_obj(job->colorspace);
  if (job->png)
    png_destroy_read_struct(&job->png, &job->info, nullptr);
  memset(job, 0, sizeof *job);
}

// Decodes the image and builds its stream, mask and colour space. Everything that needs releasing
// is stored in the job as soon as it exists, because a libpng error leaves this function without
// running its remaining lines. Returning -1 leaves the clean-up to png_include_image.
static int png_include_image_body(png_job *job, pdf_ximage *ximage, ov_input_handle handle) {
  png_structp png = job->png;
  png_infop info = job->info;
  ximage_info info_out;
  pdf_ximage_init_image_info(&info_out);

  png_set_read_fn(png, (png_voidp)(uintptr_t)handle, read_callback);
  png_read_info(png, info);
  png_byte color_type = png_get_color_type(png, info);
  uint32_t width = png_get_image_width(png, info);
  uint32_t height = png_get_image_height(png, info);
  int bpc = png_get_bit_depth(png, info);

  // 16-bit samples need PDF 1.5. For older versions libpng drops the low byte of each sample.
  if (bpc > 8) {
    if (pdf_check_version(1, 5) < 0) {
      vdd_warning("%s: 16-bpc PNG requires PDF version 1.5.", "PNG");
      png_set_strip_16(png);
      bpc = 8;
    }
  } else if (bpc < 8) {
    // Palette indices are just spread to one byte each, since scaling would make them point at
    // other colours. Grey samples are scaled to the full range, so a 4-bit 15 becomes 255.
    if (color_type == PNG_COLOR_TYPE_PALETTE)
      png_set_packing(png);
    else
      png_set_expand_gray_1_2_4_to_8(png);
    bpc = 8;
  }

  // With gAMA as the only colour information no calibrated space can be built, because
  // create_cspace_CalRGB needs cHRM. The samples themselves are therefore converted to the default
  // gamma. A missing or non-positive value is replaced by 1.0.
  if (!png_get_valid(png, info, PNG_INFO_iCCP) && !png_get_valid(png, info, PNG_INFO_sRGB) &&
      !png_get_valid(png, info, PNG_INFO_cHRM) && png_get_valid(png, info, PNG_INFO_gAMA)) {
    double G = 1.0;
    if (!png_get_gAMA(png, info, &G) || !(G > 0.0))
      G = 1.0;
    png_set_gamma(png, PNG_DEFAULT_GAMMA, G);
  }

  int trans_type = PDF_TRANS_TYPE_NONE;
  if (color_type == PNG_COLOR_TYPE_GRAY_ALPHA || color_type == PNG_COLOR_TYPE_RGB_ALPHA) {
    trans_type = PDF_TRANS_TYPE_ALPHA;
  } else {
    png_bytep trans;
    int num_trans;
    png_color_16p colors;
    if (png_get_valid(png, info, PNG_INFO_tRNS) &&
        png_get_tRNS(png, info, &trans, &num_trans, &colors)) {
      if (color_type == PNG_COLOR_TYPE_GRAY || color_type == PNG_COLOR_TYPE_RGB) {
        trans_type = PDF_TRANS_TYPE_BINARY;
      } else if (color_type == PNG_COLOR_TYPE_PALETTE) {
        // A palette counts as binary until an entry is neither fully transparent nor opaque: the
        // alphas 0 and 255 stay binary, while 0 and 128 need a soft mask.
        trans_type = PDF_TRANS_TYPE_BINARY;
        for (int i = 0; i < num_trans; i++) {
          if (trans[i] != 0x00 && trans[i] != 0xff) {
            trans_type = PDF_TRANS_TYPE_ALPHA;
            break;
          }
        }
      }
    }
  }
  // Colour keys need PDF 1.3 and soft masks need 1.4. Below that, libpng blends the image with the
  // background colour and delivers no alpha samples. trans_type is reset so that no mask is looked
  // for later.
  if (trans_type != PDF_TRANS_TYPE_NONE &&
      (pdf_check_version(1, 3) < 0 ||
       (trans_type == PDF_TRANS_TYPE_ALPHA && pdf_check_version(1, 4) < 0))) {
    png_color_16 bg;
    bg.red = bg.green = bg.blue = bg.gray = 255;
    bg.index = 0;
    png_set_background(png, &bg, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
    vdd_warning("%s: Transparency will be ignored. (no support in PDF ver. < 1.3)", "PNG");
    if (pdf_check_version(1, 3) < 0)
      vdd_warning("%s: Please use -V 3 option to enable binary transparency support.", "PNG");
    if (pdf_check_version(1, 4) < 0)
      vdd_warning("%s: Please use -V 4 option to enable full alpha channel support.", "PNG");
    trans_type = PDF_TRANS_TYPE_NONE;
  }

  png_set_interlace_handling(png);
  // Makes the info structure describe the rows after the transformations requested above. Those
  // requests must come before this call, and rowbytes must be read after it.
  png_read_update_info(png, info);
  png_size_t rowbytes = png_get_rowbytes(png, info);
  // Dividing the limit avoids an overflow in the product, and the test for a zero height has to
  // come first. For 1000 rows up to 1073741 bytes per row are accepted.
  if (width == 0 || height == 0 || rowbytes == 0 || rowbytes > PNG_MAX_BYTES / height) {
    vdd_warning("%s: Image too large or empty.", "PNG");
    return -1;
  }
  info_out.width = (int)width;
  info_out.height = (int)height;
  info_out.bits_per_component = bpc;
  png_uint_32 xppm = png_get_x_pixels_per_meter(png, info);
  png_uint_32 yppm = png_get_y_pixels_per_meter(png, info);
  // libpng reports 0 when the file gives no resolution in metres, and the density then stays at
  // 1.0. The two axes are handled separately, so pixels need not be square.
  if (xppm > 0)
    info_out.xdensity = POINTS_PER_METER / xppm;
  if (yppm > 0)
    info_out.ydensity = POINTS_PER_METER / yppm;

  job->stream = pdf_new_stream(STREAM_COMPRESS);
  pdf_obj *stream_dict = pdf_stream_dict(job->stream);
  job->image_data = (png_bytep)vdd_new((uint32_t)(rowbytes * height));
  job->rows = (png_bytepp)vdd_new((uint32_t)(sizeof(png_bytep) * height));
  // All row pointers lead into one block, which lets the data go to the stream in a single call.
  for (uint32_t i = 0; i < height; i++)
    job->rows[i] = job->image_data + rowbytes * i;
  // Reads all passes of an interlaced image. An error here jumps back to png_include_image, which
  // finds both buffers through the job.
  png_read_image(png, job->rows);
  free(job->rows);
  job->rows = nullptr;

  bool srgb_tagged = false;
  int intent;
  if (png_get_valid(png, info, PNG_INFO_sRGB) && png_get_sRGB(png, info, &intent)) {
    // The order is that of the PNG rendering intent values, so intent 1 selects
    // RelativeColorimetric.
    static const char *const intents[] = {"Perceptual", "RelativeColorimetric", "Saturation",
                                          "AbsoluteColorimetric"};
    if (intent >= 0 && intent <= 3) {
      pdf_add_dict(stream_dict, pdf_new_name("Intent"), pdf_new_name(intents[intent]));
      srgb_tagged = true;
    } else {
      vdd_warning("%s: Invalid value in PNG sRGB chunk: %d", "PNG", intent);
    }
  }

  switch (color_type) {
  case PNG_COLOR_TYPE_PALETTE: {
    png_colorp plte;
    int num_plte;
    if (!png_get_PLTE(png, info, &plte, &num_plte) || num_plte < 1 || num_plte > 256) {
      vdd_warning("%s: Palette image without a usable palette.", "PNG");
      return -1;
    }
    // Colour information is tried from the most to the least specific: embedded profile, sRGB tag,
    // cHRM and finally the plain device space. The result is the base space that the palette
    // colours are given in.
    pdf_obj *base = create_cspace_ICCBased(png, info, color_type);
    if (!base && png_get_valid(png, info, PNG_INFO_sRGB))
      base = create_cspace_sRGB(color_type);
    if (!base)
      base = create_cspace_CalRGB(png, info, color_type);
    if (!base)
      base = pdf_new_name("DeviceRGB");
    unsigned char lookup[3 * 256];
    for (int i = 0; i < num_plte; i++) {
      lookup[3 * i] = plte[i].red;
      lookup[3 * i + 1] = plte[i].green;
      lookup[3 * i + 2] = plte[i].blue;
    }
    job->colorspace = pdf_new_array();
    pdf_add_array(job->colorspace, pdf_new_name("Indexed"));
    pdf_add_array(job->colorspace, base);
    // The Indexed space wants the highest valid index, not the number of colours: 16 entries give
    // 15. The lookup string holds three bytes per entry, 48 in that case.
    pdf_add_array(job->colorspace, pdf_new_number(num_plte - 1));
    pdf_add_array(job->colorspace, pdf_new_string(lookup, (size_t)num_plte * 3));
    info_out.num_components = 1;
    if (trans_type == PDF_TRANS_TYPE_ALPHA) {
      /* Indices are one byte per pixel after unpacking. */
      if (rowbytes == width)
        job->mask = create_soft_mask(png, info, job->image_data, width, height);
    } else if (trans_type == PDF_TRANS_TYPE_BINARY) {
      job->mask = create_ckey_mask(png, info);
    }
    break;
  }
  case PNG_COLOR_TYPE_RGB:
  case PNG_COLOR_TYPE_RGB_ALPHA:
  case PNG_COLOR_TYPE_GRAY:
  case PNG_COLOR_TYPE_GRAY_ALPHA: {
    bool rgb = color_type & PNG_COLOR_MASK_COLOR;
    job->colorspace = create_cspace_ICCBased(png, info, color_type);
    // A calibrated space that cannot be built is null, so the device space below is the last
    // resort and the image is still included.
    if (!job->colorspace)
      job->colorspace = srgb_tagged ? create_cspace_sRGB(color_type)
                                    : create_cspace_CalRGB(png, info, color_type);
    if (!job->colorspace)
      job->colorspace = pdf_new_name(rgb ? "DeviceRGB" : "DeviceGray");
    info_out.num_components = rgb ? 3 : 1;
    // This must run before the image data is added to the stream, since it removes the alpha
    // samples from the buffer and reduces rowbytes to match.
    if (trans_type == PDF_TRANS_TYPE_ALPHA)
      job->mask = strip_soft_mask(color_type, bpc, job->image_data, &rowbytes, width, height);
    else if (trans_type == PDF_TRANS_TYPE_BINARY)
      job->mask = create_ckey_mask(png, info);
    break;
  }
  default: vdd_warning("%s: Unknown PNG colortype %d.", "PNG", color_type); return -1;
  }
  pdf_add_dict(stream_dict, pdf_new_name("ColorSpace"), job->colorspace);
  // The dictionary now holds the colour space. Clearing the member keeps png_job_release from
  // releasing it a second time; the buffer and the mask below follow the same pattern.
  job->colorspace = nullptr;
  pdf_add_stream(job->stream, job->image_data, (int)(rowbytes * height));
  free(job->image_data);
  job->image_data = nullptr;

  if (job->mask) {
    // A colour key is a plain array and goes straight into the dictionary. A soft mask is a
    // stream, which PDF allows only as an indirect object, so the dictionary gets a reference and
    // the job's holder is released.
    if (trans_type == PDF_TRANS_TYPE_BINARY) {
      pdf_add_dict(stream_dict, pdf_new_name("Mask"), job->mask);
    } else {
      if (bpc >= 8 && width > 64)
        pdf_stream_set_predictor(job->mask, 2, (int32_t)width, bpc, 1);
      pdf_add_dict(stream_dict, pdf_new_name("SMask"), pdf_ref_obj(job->mask));
      pdf_release_obj(job->mask);
    }
    job->mask = nullptr;
  }

  if (pdf_check_version(1, 4) >= 0) {
    // Sees just the text chunks that come before the image data, because the rest of the file has
    // not been read yet.
    pdf_obj *XMP_stream = get_xmp_metadata(png, info);
    if (XMP_stream) {
      pdf_add_dict(stream_dict, pdf_new_name("Metadata"), pdf_ref_obj(XMP_stream));
      pdf_release_obj(XMP_stream);
    }
  }

  // Reads the chunks after the image data without storing them. An error here still jumps back and
  // fails the inclusion, which is why the stream remains in the job until later.
  png_read_end(png, nullptr);
  // Sets the job's pointers to null as well, so png_job_release does not destroy the structures
  // again.
  png_destroy_read_struct(&job->png, &job->info, nullptr);

  // Palette images are left out, because neighbouring indices are just numbers and their
  // differences say nothing about the colours. The component count excludes alpha, which is no
  // longer in the data.
  if (color_type != PNG_COLOR_TYPE_PALETTE && bpc >= 8 && height > 64)
    pdf_stream_set_predictor(job->stream, 15, (int32_t)width, bpc, info_out.num_components);

  // The store takes over this holder, so it is removed from the job first. Otherwise the release
  // that follows would drop it again.
  pdf_obj *stream = job->stream;
  job->stream = nullptr;
  pdf_ximage_set_image(ximage, &info_out, stream);
  return 0;
}

// Static storage keeps its values across the longjmp, unlike locals changed after setjmp. It also
// means that one PNG can be included at a time.
static png_job current_job;

int png_include_image(pdf_ximage *ximage, ov_input_handle handle) {
  png_job *job = &current_job;
  memset(job, 0, sizeof *job);
  ovstub_input_seek(handle, 0, SEEK_SET);
  if (!create_structs(&job->png, &job->info, ""))
    return -1;
  // setjmp returns 0 at first and 1 when error_callback jumps back. In the second case everything
  // allocated so far is reached through the job.
  if (setjmp(png_jmpbuf(job->png))) {
    png_job_release(job);
    return -1;
  }
  int r = png_include_image_body(job, ximage, handle);
  // After a success there is normally nothing left to free; after a -1 from the body this is the
  // clean-up.
  png_job_release(job);
  return r;
}

// Reads the header without decoding any image data. On failure the result is -1 and the output
// values are left unset. The densities are computed as in png_include_image_body, so the measured
// size agrees with the placed one.
int png_get_bbox(ov_input_handle handle, uint32_t *width, uint32_t *height, double *xdensity,
                 double *ydensity) {
  png_structp png;
  png_infop info;
  ovstub_input_seek(handle, 0, SEEK_SET);
  if (!create_structs(&png, &info, "/info")) {
    return -1;
  }
  // Static copies of the pointers, which still hold their values after a jump back from libpng.
  static png_structp volatile_png;
  static png_infop volatile_info;
  volatile_png = png;
  volatile_info = info;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&volatile_png, &volatile_info, nullptr);
    return -1;
  }
  png_set_read_fn(png, (png_voidp)(uintptr_t)handle, read_callback);
  png_read_info(png, info);
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  png_uint_32 xppm = png_get_x_pixels_per_meter(png, info);
  png_uint_32 yppm = png_get_y_pixels_per_meter(png, info);
  *xdensity = xppm ? POINTS_PER_METER / xppm : 1.0;
  *ydensity = yppm ? POINTS_PER_METER / yppm : 1.0;
  png_destroy_read_struct(&png, &info, nullptr);
  return 0;
}
