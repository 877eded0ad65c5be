/* JPEG images.
 *
 * The scan walks the marker segments up to the frame header and keeps what
 * the PDF side needs: the frame size, the resolution (JFIF, else Exif), the
 * pieces of an embedded ICC profile, XMP packets and the Adobe marker. The
 * embedding copies the file unchanged except for the segments marked in the
 * scan's skip bits (those that become PDF objects of their own, or that a
 * PDF reader has no use for). Numbers in JPEG segments are big-endian.
 *
 * The end of the file inside a segment makes the scan fail like any other
 * malformed file: a warning and -1, never the end of the run. */

#include "images/jpegimage.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device/pdfcolor.h"
#include "pdf/pdfobj.h"
#include "images/pdfximage.h"
#include "vdd_utils.h"

namespace {

enum {
  JM_SOF0 = 0xc0,
  JM_SOF1 = 0xc1,
  JM_SOF2 = 0xc2,
  JM_SOF3 = 0xc3,
  JM_SOF5 = 0xc5,
  JM_SOF6 = 0xc6,
  JM_SOF7 = 0xc7,
  JM_SOF9 = 0xc9,
  JM_SOF10 = 0xca,
  JM_SOF11 = 0xcb,
  JM_SOF13 = 0xcd,
  JM_SOF14 = 0xce,
  JM_SOF15 = 0xcf,
  JM_RST0 = 0xd0,
  JM_SOI = 0xd8,
  JM_APP0 = 0xe0,
  JM_APP1 = 0xe1,
  JM_APP2 = 0xe2,
  JM_APP14 = 0xee,
  JM_APP15 = 0xef
};

enum {
  HAVE_APPn_JFIF = 0x01,
  HAVE_APPn_ADOBE = 0x02,
  HAVE_APPn_ICC = 0x04,
  HAVE_APPn_Exif = 0x08,
  HAVE_APPn_XMP = 0x10
};

enum { JS_APPn_JFIF, JS_APPn_ADOBE, JS_APPn_ICC, JS_APPn_XMP };

constexpr int MAX_COUNT = 1024;
constexpr const char XMP_NAMESPACE[29] = "http://ns.adobe.com/xap/1.0/";
constexpr const char ICC_SIGNATURE[12] = "ICC_PROFILE";

struct JPEG_APPn_JFIF {
  uint16_t version;
  uint8_t units; /* 0 aspect ratio only, 1 per inch, 2 per centimetre */
  uint16_t Xdensity, Ydensity;
  uint8_t Xthumbnail, Ythumbnail;
  unsigned char *thumbnail;
};

struct JPEG_APPn_ICC {
  uint8_t seq_id;
  uint8_t num_chunks;
  unsigned char *chunk;
  uint32_t length;
};

struct JPEG_APPn_Adobe {
  uint16_t version, flag0, flag1;
  uint8_t transform;
};

struct JPEG_APPn_XMP {
  unsigned char *packet;
  uint32_t length;
};

struct JPEG_ext {
  int marker;
  int app_sig;
  void *app_data;
};

struct jpeg_scan_info {
  uint16_t height, width;
  uint8_t bits_per_component, num_components;
  double xdpi, ydpi;
  int flags;
  int num_appn, max_appn;
  JPEG_ext *appn;
  unsigned char skipbits[MAX_COUNT / 8 + 1];
};

/* Byte source over an input handle; the end of the file sets a flag that the
 * segment code checks instead of ending the run. */
struct jpeg_input {
  ov_input_handle handle;
  int eof;
};

int jin_byte(jpeg_input *in) {
  int c = ovstub_input_getc(in->handle);
  if (c < 0) {
    in->eof = 1;
    return 0;
  }
  return c;
}

unsigned jin_pair(jpeg_input *in) {
  unsigned hi = (unsigned)jin_byte(in);
  return (hi << 8) | (unsigned)jin_byte(in);
}

size_t jin_read(jpeg_input *in, void *buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t got = ovstub_input_read(in->handle, (char *)buffer + done, count - done);
    if (got <= 0) {
      in->eof = 1;
      break;
    }
    done += (size_t)got;
  }
  return done;
}

size_t jin_tell(jpeg_input *in) { return ovstub_input_seek(in->handle, 0, SEEK_CUR); }

void jin_seek(jpeg_input *in, size_t pos) { ovstub_input_seek(in->handle, (ssize_t)pos, SEEK_SET); }

void JPEG_info_init(jpeg_scan_info *j_info) { memset(j_info, 0, sizeof(*j_info)); }

void JPEG_release_APPn_data(int app_sig, void *app_data) {
  switch (app_sig) {
  case JS_APPn_JFIF: free(((JPEG_APPn_JFIF *)app_data)->thumbnail); break;
  case JS_APPn_ICC: free(((JPEG_APPn_ICC *)app_data)->chunk); break;
  case JS_APPn_XMP: free(((JPEG_APPn_XMP *)app_data)->packet); break;
  default: break;
  }
  free(app_data);
}

void JPEG_info_clear(jpeg_scan_info *j_info) {
  for (int i = 0; i < j_info->num_appn; i++)
    JPEG_release_APPn_data(j_info->appn[i].app_sig, j_info->appn[i].app_data);
  free(j_info->appn);
  j_info->appn = NULL;
  j_info->num_appn = 0;
  j_info->max_appn = 0;
  j_info->flags = 0;
}

void add_APPn_marker(jpeg_scan_info *j_info, int marker, int app_sig, void *app_data) {
  if (j_info->num_appn >= j_info->max_appn) {
    j_info->max_appn += 16;
    j_info->appn =
        (JPEG_ext *)vdd_renew(j_info->appn, (uint32_t)(j_info->max_appn * sizeof(JPEG_ext)));
  }
  JPEG_ext *e = &j_info->appn[j_info->num_appn++];
  e->marker = marker;
  e->app_sig = app_sig;
  e->app_data = app_data;
}

void mark_skip(jpeg_scan_info *j_info, int count) {
  if (count < MAX_COUNT)
    j_info->skipbits[count / 8] |= (unsigned char)(1 << (7 - count % 8));
}

int is_skipped(const jpeg_scan_info *j_info, int count) {
  return count < MAX_COUNT && (j_info->skipbits[count / 8] & (1 << (7 - count % 8)));
}

/* -1 when no marker starts here or the file ends. */
int JPEG_get_marker(jpeg_input *in) {
  int c = ovstub_input_getc(in->handle);
  if (c != 0xff)
    return -1;
  for (;;) {
    c = ovstub_input_getc(in->handle);
    if (c < 0)
      return -1;
    if (c != 0x00 && c != 0xff)
      return c;
  }
}

int is_frame_header(int marker) {
  switch (marker) {
  case JM_SOF0:
  case JM_SOF1:
  case JM_SOF2:
  case JM_SOF3:
  case JM_SOF5:
  case JM_SOF6:
  case JM_SOF7:
  case JM_SOF9:
  case JM_SOF10:
  case JM_SOF11:
  case JM_SOF13:
  case JM_SOF14:
  case JM_SOF15: return 1;
  default: return 0;
  }
}

/* JFIF: version, units, densities and the thumbnail, within rem bytes. */
void read_APP0_JFIF(jpeg_scan_info *j_info, jpeg_input *in, size_t rem) {
  JPEG_APPn_JFIF *app_data = (JPEG_APPn_JFIF *)vdd_new(sizeof(JPEG_APPn_JFIF));
  memset(app_data, 0, sizeof(*app_data));
  if (rem >= 9) {
    app_data->version = (uint16_t)jin_pair(in);
    app_data->units = (uint8_t)jin_byte(in);
    app_data->Xdensity = (uint16_t)jin_pair(in);
    app_data->Ydensity = (uint16_t)jin_pair(in);
    app_data->Xthumbnail = (uint8_t)jin_byte(in);
    app_data->Ythumbnail = (uint8_t)jin_byte(in);
    size_t thumb_size = (size_t)app_data->Xthumbnail * app_data->Ythumbnail * 3;
    if (thumb_size > 0 && thumb_size <= rem - 9) {
      app_data->thumbnail = (unsigned char *)vdd_new((uint32_t)thumb_size);
      jin_read(in, app_data->thumbnail, thumb_size);
    }
  }
  add_APPn_marker(j_info, JM_APP0, JS_APPn_JFIF, app_data);

  switch (app_data->units) {
  case 1:
    j_info->xdpi = app_data->Xdensity;
    j_info->ydpi = app_data->Ydensity;
    break;
  case 2: /* per centimetre */
    j_info->xdpi = app_data->Xdensity * 2.54;
    j_info->ydpi = app_data->Ydensity * 2.54;
    break;
  default: /* the densities give the aspect ratio only */
    j_info->xdpi = 72.0;
    j_info->ydpi = 72.0;
    break;
  }
}

void read_APP0_JFXX(jpeg_input *in, size_t length) {
  if (length > 0)
    jin_byte(in); /* extension code; the thumbnail itself is not used */
}

void read_APP1_XMP(jpeg_scan_info *j_info, jpeg_input *in, size_t length) {
  JPEG_APPn_XMP *app_data = (JPEG_APPn_XMP *)vdd_new(sizeof(JPEG_APPn_XMP));
  app_data->length = (uint32_t)length;
  app_data->packet = (unsigned char *)vdd_new((uint32_t)(length ? length : 1));
  app_data->length = (uint32_t)jin_read(in, app_data->packet, length);
  add_APPn_marker(j_info, JM_APP1, JS_APPn_XMP, app_data);
}

/* Numbers of the Exif TIFF structure in the byte order its header gives. */
struct exif_reader {
  const unsigned char *p;
  size_t len;
  int big_endian;
};

int exif_u16(const exif_reader *r, size_t pos, uint32_t *out) {
  if (pos > r->len || r->len - pos < 2)
    return -1;
  const unsigned char *q = r->p + pos;
  *out = r->big_endian ? (uint32_t)((q[0] << 8) | q[1]) : (uint32_t)((q[1] << 8) | q[0]);
  return 0;
}

int exif_u32(const exif_reader *r, size_t pos, uint32_t *out) {
  if (pos > r->len || r->len - pos < 4)
    return -1;
  const unsigned char *q = r->p + pos;
  if (r->big_endian)
    *out = ((uint32_t)q[0] << 24) | ((uint32_t)q[1] << 16) | ((uint32_t)q[2] << 8) | q[3];
  else
    *out = ((uint32_t)q[3] << 24) | ((uint32_t)q[2] << 16) | ((uint32_t)q[1] << 8) | q[0];
  return 0;
}

/* Resolution in the Exif data (after "Exif" and its NUL): merges into the
 * scan's resolution as JFIF allows. */
void read_exif_bytes(jpeg_scan_info *j_info, const unsigned char *data, size_t length) {
  size_t pos = 0;
  while (pos < length && data[pos] == 0)
    pos++;
  if (length - pos < 9)
    return;
  exif_reader r = {data + pos, length - pos, 0};
  if (r.p[0] == 'I' && r.p[1] == 'I' && r.p[2] == 42 && r.p[3] == 0) {
    r.big_endian = 0;
  } else if (r.p[0] == 'M' && r.p[1] == 'M' && r.p[2] == 0 && r.p[3] == 42) {
    r.big_endian = 1;
  } else {
    vdd_warning("JPEG: Invalid value in Exif TIFF header.");
    return;
  }

  double xres = 0.0, yres = 0.0, res_unit = 1.0;
  uint32_t xppu = 0, yppu = 0;
  double res_unit_ms = 0.0;

  uint32_t offset, num_fields;
  if (exif_u32(&r, 4, &offset) == 0 && exif_u16(&r, offset, &num_fields) == 0) {
    size_t p = (size_t)offset + 2;
    for (uint32_t i = 0; i < num_fields; i++, p += 12) {
      uint32_t tag, type, count, value = 0;
      if (exif_u16(&r, p, &tag) || exif_u16(&r, p + 2, &type) || exif_u32(&r, p + 4, &count))
        break;
      uint32_t num = 0, den = 0;
      switch (type) {
      case 1:
      case 7:
        if (p + 8 >= r.len)
          goto done;
        value = r.p[p + 8];
        break;
      case 3:
        if (exif_u16(&r, p + 8, &value))
          goto done;
        break;
      case 4:
      case 9:
        if (exif_u32(&r, p + 8, &value))
          goto done;
        break;
      case 5:
      case 10: {
        uint32_t voff;
        if (exif_u32(&r, p + 8, &voff) || exif_u32(&r, voff, &num) ||
            exif_u32(&r, (size_t)voff + 4, &den))
          goto done;
        if (type == 10)
          value = den ? (uint32_t)((int32_t)num / (int32_t)den) : 0;
        else
          value = den ? num / den : 0;
        break;
      }
      default: break;
      }
      switch (tag) {
      case 282:
        if (den != 0)
          xres = value;
        break;
      case 283:
        if (den != 0)
          yres = value;
        break;
      case 296:
        if (value == 3)
          res_unit = 2.54;
        else if (value == 2)
          res_unit = 1.0;
        break;
      case 0x5110:
        if (type != 1 || count != 1) {
          vdd_warning("%s: Invalid data for ResolutionUnit in Exif chunk.", "JPEG");
          goto done;
        }
        res_unit_ms = value == 1 ? 0.0254 : 0.0;
        break;
      case 0x5111:
        if (type != 4 || count != 1) {
          vdd_warning("%s: Invalid data for PixelPerUnitX in Exif chunk.", "JPEG");
          goto done;
        }
        xppu = value;
        break;
      case 0x5112:
        if (type != 4 || count != 1) {
          vdd_warning("%s: Invalid data for PixelPerUnitY in Exif chunk.", "JPEG");
          goto done;
        }
        yppu = value;
        break;
      default: break;
      }
    }
  }
done:;
  double exif_xdpi, exif_ydpi;
  if (xres > 0.0 && yres > 0.0) {
    exif_xdpi = xres * res_unit;
    exif_ydpi = yres * res_unit;
  } else if (xppu > 0 && yppu > 0 && res_unit_ms > 0.0) {
    exif_xdpi = xppu * 0.0254;
    exif_ydpi = yppu * 0.0254;
  } else {
    exif_xdpi = 72.0 * res_unit;
    exif_ydpi = 72.0 * res_unit;
  }

  if (j_info->xdpi < 0.1 && j_info->ydpi < 0.1) {
    j_info->xdpi = exif_xdpi;
    j_info->ydpi = exif_ydpi;
  } else if (floor(exif_xdpi + 0.5) != floor(j_info->xdpi + 0.5) ||
             floor(exif_ydpi + 0.5) != floor(j_info->ydpi + 0.5)) {
    vdd_warning("JPEG: Inconsistent resolution may have been specified in Exif and JFIF: "
                "%gx%g - %gx%g",
                exif_xdpi, exif_ydpi, j_info->xdpi, j_info->ydpi);
  }
}

void read_APP1_Exif(jpeg_scan_info *j_info, jpeg_input *in, size_t length) {
  unsigned char *buffer = (unsigned char *)vdd_new((uint32_t)(length ? length : 1));
  size_t got = jin_read(in, buffer, length);
  if (got == length)
    read_exif_bytes(j_info, buffer, length);
  free(buffer);
}

void read_APP2_ICC(jpeg_scan_info *j_info, jpeg_input *in, size_t length) {
  JPEG_APPn_ICC *app_data = (JPEG_APPn_ICC *)vdd_new(sizeof(JPEG_APPn_ICC));
  app_data->seq_id = (uint8_t)jin_byte(in);
  app_data->num_chunks = (uint8_t)jin_byte(in);
  app_data->length = (uint32_t)length;
  app_data->chunk = (unsigned char *)vdd_new((uint32_t)(length ? length : 1));
  app_data->length = (uint32_t)jin_read(in, app_data->chunk, length);
  add_APPn_marker(j_info, JM_APP2, JS_APPn_ICC, app_data);
}

void read_APP14_Adobe(jpeg_scan_info *j_info, jpeg_input *in) {
  JPEG_APPn_Adobe *app_data = (JPEG_APPn_Adobe *)vdd_new(sizeof(JPEG_APPn_Adobe));
  app_data->version = (uint16_t)jin_pair(in);
  app_data->flag0 = (uint16_t)jin_pair(in);
  app_data->flag1 = (uint16_t)jin_pair(in);
  app_data->transform = (uint8_t)jin_byte(in);
  add_APPn_marker(j_info, JM_APP14, JS_APPn_ADOBE, app_data);
}

int JPEG_scan_file_body(jpeg_scan_info *j_info, jpeg_input *in) {
  char app_sig[128];
  int count = 0;

  ovstub_input_seek(in->handle, 0, SEEK_SET);
  for (;; count++) {
    int marker = JPEG_get_marker(in);
    if (marker < 0)
      return -1;
    if (marker >= JM_RST0 && marker <= JM_SOI)
      continue;
    unsigned length = jin_pair(in);
    if (in->eof || length < 2)
      return -1;
    size_t body = length - 2;
    size_t seg_end = jin_tell(in) + body;

    if (is_frame_header(marker)) {
      j_info->bits_per_component = (uint8_t)jin_byte(in);
      j_info->height = (uint16_t)jin_pair(in);
      j_info->width = (uint16_t)jin_pair(in);
      j_info->num_components = (uint8_t)jin_byte(in);
      return in->eof ? -1 : 0;
    }

    switch (marker) {
    case JM_APP0:
      if (length < 8) {
        mark_skip(j_info, count);
        break;
      }
      jin_read(in, app_sig, 5);
      if (!memcmp(app_sig, "JFIF\000", 5)) {
        j_info->flags |= HAVE_APPn_JFIF;
        read_APP0_JFIF(j_info, in, length - 7);
      } else if (!memcmp(app_sig, "JFXX\000", 5)) {
        read_APP0_JFXX(in, length - 7);
        mark_skip(j_info, count);
      } else {
        mark_skip(j_info, count);
      }
      break;
    case JM_APP1:
      if (length < 8) {
        mark_skip(j_info, count);
        break;
      }
      jin_read(in, app_sig, 5);
      if (!memcmp(app_sig, "Exif\000", 5)) {
        j_info->flags |= HAVE_APPn_Exif;
        read_APP1_Exif(j_info, in, length - 7);
      } else if (!memcmp(app_sig, "http:", 5) && length > 31) {
        jin_read(in, app_sig + 5, 24);
        if (!memcmp(app_sig, XMP_NAMESPACE, sizeof XMP_NAMESPACE)) {
          j_info->flags |= HAVE_APPn_XMP;
          read_APP1_XMP(j_info, in, length - 31);
        }
        mark_skip(j_info, count);
      }
      break;
    case JM_APP2:
      if (length > 15) {
        jin_read(in, app_sig, 12);
        if (!memcmp(app_sig, ICC_SIGNATURE, sizeof ICC_SIGNATURE)) {
          j_info->flags |= HAVE_APPn_ICC;
          read_APP2_ICC(j_info, in, length - 16);
        }
      }
      mark_skip(j_info, count);
      break;
    case JM_APP14:
      if (length > 7) {
        jin_read(in, app_sig, 5);
        if (!memcmp(app_sig, "Adobe", 5)) {
          j_info->flags |= HAVE_APPn_ADOBE;
          read_APP14_Adobe(j_info, in);
        } else {
          mark_skip(j_info, count);
        }
      } else {
        mark_skip(j_info, count);
      }
      break;
    default:
      if (marker > JM_APP0 && marker <= JM_APP15)
        mark_skip(j_info, count);
      break;
    }
    if (in->eof)
      return -1;
    jin_seek(in, seg_end);
  }
}

int JPEG_scan_file(jpeg_scan_info *j_info, ov_input_handle handle) {
  jpeg_input in = {handle, 0};
  int r = JPEG_scan_file_body(j_info, &in);
  if (j_info->xdpi < 0.1 && j_info->ydpi < 0.1) {
    j_info->xdpi = 72.0;
    j_info->ydpi = 72.0;
  }
  return r;
}

/* Joins the profile's chunks in file order; null when they are out of order. */
unsigned char *JPEG_get_iccp(const jpeg_scan_info *j_info, size_t *length) {
  unsigned char *data = NULL;
  size_t total = 0;
  int prev_id = 0, num_icc_seg = -1;

  for (int i = 0; i < j_info->num_appn; i++) {
    if (j_info->appn[i].marker != JM_APP2 || j_info->appn[i].app_sig != JS_APPn_ICC)
      continue;
    const JPEG_APPn_ICC *icc = (const JPEG_APPn_ICC *)j_info->appn[i].app_data;
    if (num_icc_seg == -1) {
      num_icc_seg = icc->num_chunks;
    } else if (icc->seq_id != prev_id + 1 || num_icc_seg != icc->num_chunks ||
               icc->seq_id > icc->num_chunks) {
      vdd_warning("Invalid JPEG ICC chunk: %d (p:%d, n:%d)", icc->seq_id, prev_id, icc->num_chunks);
      free(data);
      return NULL;
    }
    data = (unsigned char *)vdd_renew(data, (uint32_t)(total + icc->length + 1));
    memcpy(data + total, icc->chunk, icc->length);
    total += icc->length;
    prev_id = icc->seq_id;
  }
  *length = total;
  return data;
}

pdf_obj *JPEG_get_XMP(const jpeg_scan_info *j_info) {
  pdf_obj *XMP_stream = pdf_new_stream(STREAM_COMPRESS);
  pdf_obj *stream_dict = pdf_stream_dict(XMP_stream);
  int count = 0;
  pdf_add_dict(stream_dict, pdf_new_name("Type"), pdf_new_name("Metadata"));
  pdf_add_dict(stream_dict, pdf_new_name("Subtype"), pdf_new_name("XML"));
  for (int i = 0; i < j_info->num_appn; i++) {
    if (j_info->appn[i].marker != JM_APP1 || j_info->appn[i].app_sig != JS_APPn_XMP)
      continue;
    const JPEG_APPn_XMP *xmp = (const JPEG_APPn_XMP *)j_info->appn[i].app_data;
    pdf_add_stream(XMP_stream, xmp->packet, (int)xmp->length);
    count++;
  }
  if (count > 1)
    vdd_warning("%s: Multiple XMP segments found in JPEG file. (untested)", "JPEG");
  return XMP_stream;
}

void copy_rest(pdf_obj *stream, ov_input_handle handle) {
  unsigned char buffer[1024];
  for (;;) {
    ssize_t got = ovstub_input_read_partial(handle, buffer, sizeof buffer);
    if (got <= 0)
      break;
    pdf_add_stream(stream, buffer, (int)got);
  }
}

int copy_bytes(pdf_obj *stream, jpeg_input *in, size_t count) {
  unsigned char buffer[1024];
  while (count > 0) {
    size_t n = count < sizeof buffer ? count : sizeof buffer;
    size_t got = jin_read(in, buffer, n);
    if (got > 0)
      pdf_add_stream(stream, buffer, (int)got);
    if (got < n)
      return -1;
    count -= n;
  }
  return 0;
}

void JPEG_copy_stream(const jpeg_scan_info *j_info, pdf_obj *stream, ov_input_handle handle) {
  jpeg_input in = {handle, 0};
  int found_SOFn = 0;

  ovstub_input_seek(handle, 0, SEEK_SET);
  for (int count = 0; !found_SOFn && count < MAX_COUNT; count++) {
    int marker = JPEG_get_marker(&in);
    if (marker < 0)
      break;
    unsigned char head[4] = {0xff, (unsigned char)marker, 0, 0};
    if (marker >= JM_RST0 && marker <= JM_SOI) {
      pdf_add_stream(stream, head, 2);
      continue;
    }
    unsigned length = jin_pair(&in);
    if (in.eof || length < 2)
      break;
    head[2] = (unsigned char)(length >> 8);
    head[3] = (unsigned char)(length & 0xff);
    if (is_frame_header(marker)) {
      pdf_add_stream(stream, head, 4);
      if (copy_bytes(stream, &in, length - 2) < 0)
        break;
      found_SOFn = 1;
    } else if (is_skipped(j_info, count)) {
      ovstub_input_seek(handle, (ssize_t)(length - 2), SEEK_CUR);
    } else {
      pdf_add_stream(stream, head, 4);
      if (copy_bytes(stream, &in, length - 2) < 0)
        break;
    }
  }
  copy_rest(stream, handle);
}

} // namespace

int check_for_jpeg(ov_input_handle handle) {
  unsigned char jpeg_sig[2];
  if (!handle)
    return 0;
  ovstub_input_seek(handle, 0, SEEK_SET);
  jpeg_input in = {handle, 0};
  if (jin_read(&in, jpeg_sig, 2) != 2)
    return 0;
  return jpeg_sig[0] == 0xff && jpeg_sig[1] == JM_SOI;
}

int jpeg_get_bbox(ov_input_handle handle, unsigned int *width, unsigned int *height,
                  double *xdensity, double *ydensity) {
  jpeg_scan_info j_info;
  JPEG_info_init(&j_info);
  if (JPEG_scan_file(&j_info, handle) < 0) {
    vdd_warning("%s: Not a JPEG file?", "JPEG");
    JPEG_info_clear(&j_info);
    return -1;
  }
  *width = j_info.width;
  *height = j_info.height;
  if (j_info.xdpi < 0.1 && j_info.ydpi < 0.1) {
    *xdensity = *ydensity = 1.0;
  } else {
    *xdensity = 72.0 / j_info.xdpi;
    *ydensity = 72.0 / j_info.ydpi;
  }
  JPEG_info_clear(&j_info);
  return 0;
}

int jpeg_include_image(pdf_ximage *ximage, ov_input_handle handle) {
  jpeg_scan_info j_info;
  ximage_info info;
  int colortype;
  const char *colorspace_name;

  JPEG_info_init(&j_info);
  if (!check_for_jpeg(handle) || JPEG_scan_file(&j_info, handle) < 0) {
    vdd_warning("%s: Not a JPEG file?", "JPEG");
    JPEG_info_clear(&j_info);
    return -1;
  }

  switch (j_info.num_components) {
  case 1:
    colortype = PDF_COLORSPACE_TYPE_GRAY;
    colorspace_name = "DeviceGray";
    break;
  case 3:
    colortype = PDF_COLORSPACE_TYPE_RGB;
    colorspace_name = "DeviceRGB";
    break;
  case 4:
    colortype = PDF_COLORSPACE_TYPE_CMYK;
    colorspace_name = "DeviceCMYK";
    break;
  default:
    vdd_warning("%s: Unknown color space (num components: %d)", "JPEG", j_info.num_components);
    JPEG_info_clear(&j_info);
    return -1;
  }

  pdf_obj *stream = pdf_new_stream(0);
  pdf_obj *stream_dict = pdf_stream_dict(stream);
  pdf_add_dict(stream_dict, pdf_new_name("Filter"), pdf_new_name("DCTDecode"));

  if ((j_info.flags & HAVE_APPn_XMP) && pdf_check_version(1, 4) >= 0) {
    pdf_obj *XMP_stream = JPEG_get_XMP(&j_info);
    pdf_add_dict(stream_dict, pdf_new_name("Metadata"), pdf_ref_obj(XMP_stream));
    pdf_release_obj(XMP_stream);
  }

  pdf_obj *colorspace = NULL;
  if (j_info.flags & HAVE_APPn_ICC) {
    size_t icc_len = 0;
    unsigned char *icc = JPEG_get_iccp(&j_info, &icc_len);
    if (icc && icc_len <= 0x7fffffff && iccp_check_colorspace(colortype, icc, (int)icc_len) == 0) {
      int cspc_id = iccp_load_profile(NULL, icc, (int)icc_len);
      if (cspc_id >= 0) {
        colorspace = pdf_get_colorspace_reference(cspc_id);
        pdf_obj *intent = iccp_get_rendering_intent(icc, (int)icc_len);
        if (intent)
          pdf_add_dict(stream_dict, pdf_new_name("Intent"), intent);
      }
    }
    free(icc);
  }
  if (!colorspace)
    colorspace = pdf_new_name(colorspace_name);
  pdf_add_dict(stream_dict, pdf_new_name("ColorSpace"), colorspace);

  if ((j_info.flags & HAVE_APPn_ADOBE) && j_info.num_components == 4) {
    vdd_warning("Adobe CMYK JPEG: Inverted color assumed.");
    pdf_obj *decode = pdf_new_array();
    for (int i = 0; i < 4; i++) {
      pdf_add_array(decode, pdf_new_number(1.0));
      pdf_add_array(decode, pdf_new_number(0.0));
    }
    pdf_add_dict(stream_dict, pdf_new_name("Decode"), decode);
  }

  JPEG_copy_stream(&j_info, stream, handle);

  pdf_ximage_init_image_info(&info);
  info.width = j_info.width;
  info.height = j_info.height;
  info.bits_per_component = j_info.bits_per_component;
  info.num_components = j_info.num_components;
  if (j_info.xdpi < 0.1 && j_info.ydpi < 0.1) {
    info.xdensity = info.ydensity = 1.0;
  } else {
    info.xdensity = 72.0 / j_info.xdpi;
    info.ydensity = 72.0 / j_info.ydpi;
  }
  JPEG_info_clear(&j_info);
  pdf_ximage_set_image(ximage, &info, stream);
  return 0;
}
