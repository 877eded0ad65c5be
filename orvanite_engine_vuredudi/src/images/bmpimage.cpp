/* Windows bitmap (BMP) images.
 *
 * Reads the file header and the info header in its core (12-byte) and
 * Windows (40, 64, 108, 124-byte) forms, the palette, and the raster either
 * uncompressed or run-length encoded (RLE8, RLE4), and builds a Flate
 * compressed image stream with rows top to bottom. Every number in a BMP
 * file is little-endian. All problems are warnings with the result -1: the
 * image store decides what a missing image means for the run. */

#include "images/bmpimage.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pdf/pdfobj.h"
#include "images/pdfximage.h"
#include "vdd_utils.h"

namespace {

constexpr int DIB_FILE_HEADER_SIZE = 14;
constexpr int DIB_CORE_HEADER_SIZE = 12;
constexpr int DIB_INFO_HEADER_SIZE = 40;
constexpr int DIB_INFO_HEADER_SIZE2 = 64;
constexpr int DIB_INFO_HEADER_SIZE4 = 108;
constexpr int DIB_INFO_HEADER_SIZE5 = 124;

constexpr int DIB_COMPRESS_NONE = 0;
constexpr int DIB_COMPRESS_RLE8 = 1;
constexpr int DIB_COMPRESS_RLE4 = 2;

/* A 24-bit image taller than this gets the PNG predictor: small images do
 * not gain enough to pay for the predictor bytes. */
constexpr uint32_t BMP_PREDICTOR_MIN_ROWS = 64;

/* Largest raster decoded (64 MiB, e.g. 4,700 x 4,700 pixels in colour, far
 * beyond a full page at print resolution). A run-length file of a few bytes
 * can declare any size and still be complete, so the declared size alone
 * must be bounded. */
constexpr uint64_t BMP_RASTER_MAX = (uint64_t)1 << 26;
/* The most a run-length raster may expand its data (twice what runs alone
 * give), beyond a first allowance for small pictures that end early. */
constexpr uint64_t BMP_RLE_EXPANSION_MAX = 256;
constexpr uint64_t BMP_RLE_BASE = (uint64_t)1 << 16;

struct hdr_info {
  uint32_t offset; /* of the pixel data from the start of the file */
  uint32_t hsize;  /* of the info header */
  uint32_t width;
  int32_t height; /* negative: rows stored top to bottom */
  int32_t compression;
  uint16_t bit_count;
  int psize; /* bytes per palette entry */
  uint32_t x_pix_per_meter;
  uint32_t y_pix_per_meter;
};

uint16_t le16(const unsigned char *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

uint32_t le32(const unsigned char *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

/* Reads up to count bytes; the host may hand back fewer than asked per call. */
size_t read_full(ov_input_handle handle, void *buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t got = ovstub_input_read(handle, (char *)buffer + done, count - done);
    if (got <= 0)
      break;
    done += (size_t)got;
  }
  return done;
}

void rewind_input(ov_input_handle handle) { ovstub_input_seek(handle, 0, SEEK_SET); }

uint32_t abs_height(int32_t height) {
  return height < 0 ? (uint32_t)0 - (uint32_t)height : (uint32_t)height;
}

int read_header(ov_input_handle handle, hdr_info *hdr) {
  unsigned char buf[DIB_INFO_HEADER_SIZE5];

  if (read_full(handle, buf, DIB_FILE_HEADER_SIZE + 4) != DIB_FILE_HEADER_SIZE + 4) {
    vdd_warning("Could not read BMP file header...");
    return -1;
  }
  if (buf[0] != 'B' || buf[1] != 'M') {
    vdd_warning("File not starting with 'B' 'M'... Not a BMP file?");
    return -1;
  }
  if (le32(buf + 6) != 0) {
    vdd_warning("Not a BMP file???");
    return -1;
  }
  hdr->offset = le32(buf + 10);
  hdr->hsize = le32(buf + 14);
  switch (hdr->hsize) {
  case DIB_CORE_HEADER_SIZE:
  case DIB_INFO_HEADER_SIZE:
  case DIB_INFO_HEADER_SIZE2:
  case DIB_INFO_HEADER_SIZE4:
  case DIB_INFO_HEADER_SIZE5: break;
  default: vdd_warning("Unknown BMP header type."); return -1;
  }
  size_t rest = hdr->hsize - 4;
  if (read_full(handle, buf, rest) != rest) {
    vdd_warning("Could not read BMP file header...");
    return -1;
  }
  if (hdr->hsize == DIB_CORE_HEADER_SIZE) {
    hdr->width = le16(buf);
    hdr->height = le16(buf + 2);
    hdr->x_pix_per_meter = 0;
    hdr->y_pix_per_meter = 0;
    if (le16(buf + 4) != 1) {
      vdd_warning("Unknown bcPlanes value in BMP COREHEADER.");
      return -1;
    }
    hdr->bit_count = le16(buf + 6);
    hdr->compression = DIB_COMPRESS_NONE;
    hdr->psize = 3;
  } else {
    hdr->width = le32(buf);
    hdr->height = (int32_t)le32(buf + 4);
    if (le16(buf + 8) != 1) {
      vdd_warning("Unknown biPlanes value in BMP INFOHEADER.");
      return -1;
    }
    hdr->bit_count = le16(buf + 10);
    hdr->compression = (int32_t)le32(buf + 12);
    hdr->x_pix_per_meter = le32(buf + 20);
    hdr->y_pix_per_meter = le32(buf + 24);
    hdr->psize = 4;
  }
  return 0;
}

void get_density(double *xdensity, double *ydensity, const hdr_info *hdr) {
  if (hdr->x_pix_per_meter > 0 && hdr->y_pix_per_meter > 0) {
    *xdensity = 72.0 / (hdr->x_pix_per_meter * 0.0254);
    *ydensity = 72.0 / (hdr->y_pix_per_meter * 0.0254);
  } else {
    *xdensity = 1.0;
    *ydensity = 1.0;
  }
}

/* Byte reader over the raster data: the end of the file is a decoding
 * failure, reported by the caller like any other broken raster. */
struct rle_input {
  ov_input_handle handle;
  int failed;
};

int rle_getc(rle_input *in) {
  int c = ovstub_input_getc(in->handle);
  if (c < 0) {
    in->failed = 1;
    return 0;
  }
  return c;
}

int rle_fail(const char *message) {
  vdd_warning("%s", message);
  return -1;
}

/* RLE8: one byte per pixel; rowlen bytes per row. */
int read_raster_rle8(unsigned char *data, uint32_t rowlen, uint32_t height,
                     ov_input_handle handle) {
  rle_input in = {handle, 0};
  int eoi = 0;
  uint32_t v = 0;
  for (; v < height && !eoi; v++) {
    uint32_t h = 0;
    int eol = 0;
    while (h < rowlen && !eol) {
      int b0 = rle_getc(&in), b1 = rle_getc(&in);
      if (in.failed)
        return -1;
      if (b0 != 0) {
        if (h + (uint32_t)b0 > rowlen)
          return rle_fail("RLE decode failed...");
        memset(data + (size_t)v * rowlen + h, b1, (size_t)b0);
        h += (uint32_t)b0;
        continue;
      }
      switch (b1) {
      case 0: /* end of line */ eol = 1; break;
      case 1: /* end of bitmap: the current row is still finished first */ eoi = 1; break;
      case 2: {
        uint32_t dx = (uint32_t)rle_getc(&in), dy = (uint32_t)rle_getc(&in);
        if (in.failed)
          return -1;
        if (h + dx > rowlen || v + dy >= height)
          return rle_fail("RLE decode failed...");
        h += dx;
        v += dy;
        break;
      }
      default: {
        uint32_t n = (uint32_t)b1;
        if (h + n > rowlen)
          return rle_fail("RLE decode failed...");
        if (read_full(handle, data + (size_t)v * rowlen + h, n) != n)
          return -1;
        h += n;
        if (n % 2)
          rle_getc(&in);
        if (in.failed)
          return -1;
        break;
      }
      }
    }
    /* A row filled exactly must be followed by an end of line or bitmap. */
    if (!eol && !eoi) {
      int b0 = rle_getc(&in), b1 = rle_getc(&in);
      if (in.failed)
        return -1;
      if (b0 != 0 || (b1 != 0 && b1 != 1))
        return rle_fail("RLE decode failed...");
      if (b1 == 1)
        eoi = 1;
    }
  }
  return 0;
}

void put_nibble(unsigned char *row, uint32_t h, int pixel) {
  unsigned char *p = row + h / 2;
  if (h % 2)
    *p = (unsigned char)((*p & 0xf0) | (pixel & 0x0f));
  else
    *p = (unsigned char)((pixel & 0x0f) << 4); /* clears the low half */
}

/* RLE4: two pixels per byte, high half first; width pixels per row. */
int read_raster_rle4(unsigned char *data, uint32_t rowlen, uint32_t width, uint32_t height,
                     ov_input_handle handle) {
  rle_input in = {handle, 0};
  int eoi = 0;
  uint32_t v = 0;
  for (; v < height && !eoi; v++) {
    uint32_t h = 0;
    int eol = 0;
    while (h < width && !eol) {
      int b0 = rle_getc(&in), b1 = rle_getc(&in);
      if (in.failed)
        return -1;
      if (b0 != 0) {
        uint32_t n = (uint32_t)b0;
        if (h + n > width)
          return rle_fail("RLE decode failed...");
        unsigned char *row = data + (size_t)v * rowlen;
        for (uint32_t i = 0; i < n; i++, h++)
          put_nibble(row, h, (i % 2) ? (b1 & 0x0f) : (b1 >> 4));
        continue;
      }
      switch (b1) {
      case 0: eol = 1; break;
      case 1: eoi = 1; break;
      case 2: {
        uint32_t dx = (uint32_t)rle_getc(&in), dy = (uint32_t)rle_getc(&in);
        if (in.failed)
          return -1;
        if (h + dx > width || v + dy >= height)
          return rle_fail("RLE decode failed...");
        h += dx;
        v += dy;
        break;
      }
      default: {
        uint32_t n = (uint32_t)b1;
        if (h + n > width)
          return rle_fail("RLE decode failed...");
        uint32_t nbytes = (n + 1) / 2;
        unsigned char *row = data + (size_t)v * rowlen;
        int b = 0;
        for (uint32_t i = 0; i < n; i++, h++) {
          if (i % 2 == 0)
            b = rle_getc(&in);
          put_nibble(row, h, (i % 2) ? (b & 0x0f) : (b >> 4));
        }
        if (nbytes % 2)
          rle_getc(&in);
        if (in.failed)
          return -1;
        break;
      }
      }
    }
    if (!eol && !eoi) {
      int b0 = rle_getc(&in), b1 = rle_getc(&in);
      if (in.failed)
        return -1;
      if (b0 != 0 || (b1 != 0 && b1 != 1))
        return rle_fail("No EOL/EOI marker. RLE decode failed...");
      if (b1 == 1)
        eoi = 1;
    }
  }
  return 0;
}

} // namespace

int check_for_bmp(ov_input_handle handle) {
  unsigned char sigbytes[2];
  if (!handle)
    return 0;
  rewind_input(handle);
  if (read_full(handle, sigbytes, 2) != 2)
    return 0;
  return sigbytes[0] == 'B' && sigbytes[1] == 'M';
}

int bmp_get_bbox(ov_input_handle handle, unsigned int *width, unsigned int *height,
                 double *xdensity, double *ydensity) {
  hdr_info hdr;
  rewind_input(handle);
  if (read_header(handle, &hdr) < 0)
    return -1;
  get_density(xdensity, ydensity, &hdr);
  *width = hdr.width;
  *height = abs_height(hdr.height);
  return 0;
}

int bmp_include_image(pdf_ximage *ximage, ov_input_handle handle) {
  hdr_info hdr;
  ximage_info info;

  pdf_ximage_init_image_info(&info);
  rewind_input(handle);
  if (read_header(handle, &hdr) < 0)
    return -1;
  get_density(&info.xdensity, &info.ydensity, &hdr);

  uint32_t width = hdr.width;
  uint32_t height = abs_height(hdr.height);
  int flip = hdr.height >= 0; /* bottom-up rows are reversed */
  int64_t num_palette;

  if (hdr.bit_count == 24) {
    info.bits_per_component = 8;
    info.num_components = 3;
    num_palette = 1;
  } else if (hdr.bit_count == 1 || hdr.bit_count == 4 || hdr.bit_count == 8) {
    info.bits_per_component = hdr.bit_count;
    info.num_components = 1;
    num_palette = ((int64_t)hdr.offset - (int64_t)hdr.hsize - DIB_FILE_HEADER_SIZE) / hdr.psize;
  } else if (hdr.bit_count > 23) {
    vdd_warning("Unkown/Unsupported BMP bitCount value: %hu", hdr.bit_count);
    return -1;
  } else {
    vdd_warning("Unsupported palette size: %hu", hdr.bit_count);
    return -1;
  }

  uint64_t rowlen = ((uint64_t)width * hdr.bit_count + 7) / 8;
  if (width == 0 || height == 0 || num_palette < 1 || rowlen * (uint64_t)height > BMP_RASTER_MAX ||
      num_palette > 0x7fffffff / 4) {
    vdd_warning("Invalid BMP file: width=%u, height=%d, #palette=%d", width, (int)height,
                (int)(num_palette > 0x7fffffff ? 0x7fffffff : num_palette));
    return -1;
  }
  info.width = (int)width;
  info.height = (int)height;

  size_t file_size = ovstub_input_get_size(handle);
  pdf_obj *stream = pdf_new_stream(STREAM_COMPRESS);
  pdf_obj *stream_dict = pdf_stream_dict(stream);

  if (hdr.bit_count < 24) {
    /* The palette lies between the headers and the pixel data; a palette
     * longer than the file is a short read, found before allocating it. */
    uint64_t palette_bytes = (uint64_t)num_palette * (uint64_t)hdr.psize;
    unsigned char *palette = NULL;
    unsigned char *lookup = NULL;
    if (palette_bytes <= file_size) {
      palette = (unsigned char *)vdd_new((uint32_t)palette_bytes);
      lookup = (unsigned char *)vdd_new((uint32_t)(num_palette * 3));
    }
    if (!palette || read_full(handle, palette, (size_t)palette_bytes) != palette_bytes) {
      vdd_warning("Reading file failed...");
      free(palette);
      free(lookup);
      pdf_release_obj(stream);
      return -1;
    }
    for (int64_t i = 0; i < num_palette; i++) {
      const unsigned char *bgr = palette + i * hdr.psize;
      lookup[i * 3] = bgr[2];
      lookup[i * 3 + 1] = bgr[1];
      lookup[i * 3 + 2] = bgr[0];
    }
    pdf_obj *colorspace = pdf_new_array();
    pdf_add_array(colorspace, pdf_new_name("Indexed"));
    pdf_add_array(colorspace, pdf_new_name("DeviceRGB"));
    pdf_add_array(colorspace, pdf_new_number((double)(num_palette - 1)));
    pdf_add_array(colorspace, pdf_new_string(lookup, (size_t)(num_palette * 3)));
    pdf_add_dict(stream_dict, pdf_new_name("ColorSpace"), colorspace);
    free(palette);
    free(lookup);
  } else {
    pdf_add_dict(stream_dict, pdf_new_name("ColorSpace"), pdf_new_name("DeviceRGB"));
  }

  ovstub_input_seek(handle, (ssize_t)hdr.offset, SEEK_SET);

  unsigned char *raster = NULL;
  size_t raster_len = (size_t)(rowlen * height);
  if (hdr.compression == DIB_COMPRESS_NONE) {
    uint64_t padded = ((rowlen + 3) / 4) * 4;
    /* Every row is stored in full; a raster longer than the file cannot be
     * read and is refused before its buffer is allocated. */
    if (padded * height > file_size) {
      vdd_warning("Reading BMP raster data failed...");
      pdf_release_obj(stream);
      return -1;
    }
    raster = (unsigned char *)vdd_new((uint32_t)(padded * height));
    for (uint32_t n = 0; n < height; n++) {
      unsigned char *p = raster + (size_t)n * rowlen;
      if (read_full(handle, p, (size_t)rowlen) != rowlen ||
          (padded > rowlen && read_full(handle, raster + (size_t)height * rowlen,
                                        (size_t)(padded - rowlen)) != padded - rowlen)) {
        vdd_warning("Reading BMP raster data failed...");
        free(raster);
        pdf_release_obj(stream);
        return -1;
      }
    }
  } else if (hdr.compression == DIB_COMPRESS_RLE8 || hdr.compression == DIB_COMPRESS_RLE4) {
    /* Two bytes of runs give at most 255 pixels; a raster far larger than
     * its bytes could give in runs leans on skips and an early end, as a
     * crafted file does, and is refused before its buffer is allocated. */
    uint64_t data_bytes = file_size > hdr.offset ? file_size - hdr.offset : 0;
    if (raster_len > BMP_RLE_BASE + data_bytes * BMP_RLE_EXPANSION_MAX) {
      vdd_warning("BMP raster of %zu bytes from %zu bytes of run-length data refused", raster_len,
                  (size_t)data_bytes);
      pdf_release_obj(stream);
      return -1;
    }
    raster = (unsigned char *)vdd_new((uint32_t)raster_len);
    memset(raster, 0, raster_len);
    int r;
    if (hdr.compression == DIB_COMPRESS_RLE8) {
      r = read_raster_rle8(raster, (uint32_t)rowlen, height, handle);
    } else {
      uint32_t pixels = hdr.bit_count == 4 ? width : (uint32_t)rowlen * 2;
      r = read_raster_rle4(raster, (uint32_t)rowlen, pixels, height, handle);
    }
    if (r < 0) {
      vdd_warning("Reading BMP raster data failed...");
      free(raster);
      pdf_release_obj(stream);
      return -1;
    }
  } else {
    vdd_warning("Unknown/Unsupported compression type for BMP image: %d", hdr.compression);
    pdf_release_obj(stream);
    return -1;
  }

  if (hdr.bit_count == 24) {
    for (size_t n = 0; n + 2 < raster_len; n += 3) {
      unsigned char blue = raster[n];
      raster[n] = raster[n + 2];
      raster[n + 2] = blue;
    }
  }

  /* The rows go to the stream in one piece, top row first. */
  if (flip) {
    unsigned char *swap = (unsigned char *)vdd_new((uint32_t)rowlen);
    for (uint32_t top = 0, bottom = height - 1; top < bottom; top++, bottom--) {
      unsigned char *a = raster + (size_t)top * rowlen, *b = raster + (size_t)bottom * rowlen;
      memcpy(swap, a, (size_t)rowlen);
      memcpy(a, b, (size_t)rowlen);
      memcpy(b, swap, (size_t)rowlen);
    }
    free(swap);
  }
  pdf_add_stream(stream, raster, (int)raster_len);
  free(raster);

  if (hdr.bit_count == 24 && height > BMP_PREDICTOR_MIN_ROWS)
    pdf_stream_set_predictor(stream, 15, (int)width, 8, 3);

  pdf_ximage_set_image(ximage, &info, stream);
  return 0;
}
