/* The CMap stream writer: the PostScript CMap resource text, with runs of
 * consecutive codes compacted into bfrange lines. */
#include "fonts/cmap_write.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fonts/cmap.h"
#include "pdf/pdfobj.h"
#include "vdd_utils.h"

// Turns a CMap into a PDF stream object holding its PostScript text. CMap_create_stream writes the
// header, the codespace ranges and the trailer, and write_map walks the mapping tree in between.
// Text collects in an sbuf and moves to the stream in pieces, while block headers and end lines go
// to the stream directly, so buffered text that belongs before them must be flushed first. Single
// entries wait in the buffer as bfchar lines, and their number travels through write_map as count.
enum { WBUF_SIZE = 40960 };

struct sbuf {
  char *buf;
  char *curptr;
  char *limptr;
};

static const char hexdigits[] = "0123456789ABCDEF";

static void put_hex(sbuf *wbuf, const unsigned char *bytes, size_t len) {
  for (size_t i = 0; i < len; i++) {
    if (wbuf->curptr + 2 > wbuf->limptr)
      _ov_abort("Buffer overflow.");
    *wbuf->curptr++ = hexdigits[(bytes[i] >> 4) & 0x0f];
    *wbuf->curptr++ = hexdigits[bytes[i] & 0x0f];
  }
}

static void put_text(sbuf *wbuf, const char *text) {
  size_t len = strlen(text);
  if (wbuf->curptr + len > wbuf->limptr)
    _ov_abort("Buffer overflow.");
  memcpy(wbuf->curptr, text, len);
  wbuf->curptr += len;
}

static void flush_text(pdf_obj *stream, sbuf *wbuf) {
  pdf_add_stream(stream, wbuf->buf, (int)(wbuf->curptr - wbuf->buf));
  wbuf->curptr = wbuf->buf;
}

struct run {
  int start;
  int count; /* following codes */
};

// Sends the waiting lines with their number in front, which is why they are held back until that
// number is known. The caller has to rewind curptr afterwards.
static void write_bfchar_block(pdf_obj *stream, sbuf *wbuf, size_t count, const char *lines,
                               size_t lines_len) {
  char fmt_buf[64];
  snprintf(fmt_buf, sizeof fmt_buf, "%zu beginbfchar\n", count);
  pdf_add_stream(stream, fmt_buf, (int)strlen(fmt_buf));
  pdf_add_stream(stream, lines, (int)lines_len);
  pdf_add_stream(stream, "endbfchar\n", 10);
  (void)wbuf;
}

// Visits one table of 256 entries and recurses for longer codes; codestr holds the bytes chosen so
// far, with this level's byte at depth. count is the number of bfchar lines waiting in wbuf,
// possibly from parent tables, and the return value is the new number, so count and buffer must
// change together.
static size_t write_map(mapDef *mtab, size_t count, unsigned char *codestr, size_t depth,
                        sbuf *wbuf, pdf_obj *stream) {
  // A stored run covers at least three codes, so 256 codes yield at most 85 runs and the 87 slots
  // suffice.
  run blocks[256 / 3 + 2];
  int num_blocks = 0;
  for (int c = 0; c < 256; c++) {
    codestr[depth] = (unsigned char)c;
    if (mtab[c].flag & MAP_LOOKUP_CONTINUE) {
      count = write_map(mtab[c].next, count, codestr, depth + 1, wbuf, stream);
    } else {
      switch (mtab[c].flag & MAP_DEFINED) {
      case MAP_IS_UNDEF:
      case MAP_IS_NOTDEF: break;
      case MAP_IS_CID:
      case MAP_IS_CODE: {
        // Counts how many following entries continue the run: same length, same leading bytes and
        // a last byte one higher. A last byte of 255 ends the run, since the next value would need
        // a carry into the byte before.
        int block_length = 0;
        if (c != 255) {
          for (int i = c + 1; i < 256; i++) {
            mapDef *prev = &mtab[i - 1], *cur = &mtab[i];
            if ((cur->flag & MAP_LOOKUP_CONTINUE) ||
                !((cur->flag & MAP_DEFINED) == MAP_IS_CID ||
                  (cur->flag & MAP_DEFINED) == MAP_IS_CODE) ||
                cur->len != prev->len || prev->len == 0 ||
                memcmp(cur->code, prev->code, prev->len - 1) != 0 ||
                prev->code[prev->len - 1] == 255 ||
                cur->code[cur->len - 1] != prev->code[prev->len - 1] + 1)
              break;
            block_length++;
          }
        }
        // Codes 41, 42 and 43 mapped to 0061, 0062 and 0063 give block_length 2 and later the one
        // line <41> <43> <0061>. Just two codes in a row stay separate bfchar lines.
        if (block_length >= 2) {
          blocks[num_blocks].start = c;
          blocks[num_blocks].count = block_length;
          num_blocks++;
          // The loop's own increment then steps past the last code of the run.
          c += block_length;
        } else {
          put_text(wbuf, "<");
          put_hex(wbuf, codestr, depth + 1);
          put_text(wbuf, "> <");
          put_hex(wbuf, mtab[c].code, mtab[c].len);
          put_text(wbuf, ">\n");
          count++;
        }
        break;
      }
      case MAP_IS_NAME: _ov_abort("%s: Unexpected error...", "CMap");
      default: _ov_abort("%s: Unknown mapping type: %d", "CMap", mtab[c].flag & MAP_DEFINED);
      }
    }
    // A block is closed at 100 entries. count rises by at most one between checks, so a higher
    // value means the bookkeeping has gone wrong.
    if (count >= 100 || wbuf->curptr >= wbuf->limptr) {
      if (count > 100)
        _ov_abort("Unexpected error....: %zu", count);
      write_bfchar_block(stream, wbuf, count, wbuf->buf, (size_t)(wbuf->curptr - wbuf->buf));
      wbuf->curptr = wbuf->buf;
      count = 0;
    }
  }
  if (num_blocks > 0) {
    // Waiting bfchar lines go out first, because the range lines reuse the same buffer and need a
    // block of their own.
    if (count > 0) {
      write_bfchar_block(stream, wbuf, count, wbuf->buf, (size_t)(wbuf->curptr - wbuf->buf));
      wbuf->curptr = wbuf->buf;
      count = 0;
    }
    char fmt_buf[64];
    snprintf(fmt_buf, sizeof fmt_buf, "%d beginbfrange\n", num_blocks);
    pdf_add_stream(stream, fmt_buf, (int)strlen(fmt_buf));
    for (int i = 0; i < num_blocks; i++) {
      int c = blocks[i].start;
      put_text(wbuf, "<");
      put_hex(wbuf, codestr, depth);
      unsigned char b = (unsigned char)c;
      put_hex(wbuf, &b, 1);
      put_text(wbuf, "> <");
      put_hex(wbuf, codestr, depth);
      b = (unsigned char)(c + blocks[i].count);
      put_hex(wbuf, &b, 1);
      put_text(wbuf, "> <");
      put_hex(wbuf, mtab[c].code, mtab[c].len);
      put_text(wbuf, ">\n");
      if (wbuf->curptr > wbuf->buf + WBUF_SIZE / 2)
        flush_text(stream, wbuf);
    }
    flush_text(stream, wbuf);
    pdf_add_stream(stream, "endbfrange\n", 11);
  }
  return count;
}

/* PDF name bytes: delimiters, blanks and non-ASCII as #XX. */
static void put_name(sbuf *wbuf, const char *name) {
  for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
    // A blank turns A B into A#20B, for example. The loop ends before the closing NUL, which
    // strchr would otherwise report as a match.
    if (*p <= 0x20 || *p >= 0x7f || strchr("#%()/<>[]{}", *p)) {
      if (wbuf->curptr + 3 > wbuf->limptr)
        _ov_abort("Buffer overflow.");
      *wbuf->curptr++ = '#';
      put_hex(wbuf, p, 1);
    } else {
      if (wbuf->curptr + 1 > wbuf->limptr)
        _ov_abort("Buffer overflow.");
      *wbuf->curptr++ = (char)*p;
    }
  }
}

/* PostScript string contents. */
static void put_ps_string(sbuf *wbuf, const char *s) {
  for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
    // The longest form is a backslash with three octal digits, such as \351 for byte 233, so 8
    // bytes suffice.
    char tmp[8];
    if (*p == '(' || *p == ')' || *p == '\\')
      snprintf(tmp, sizeof tmp, "\\%c", *p);
    else if (*p < 0x20 || *p > 0x7e)
      snprintf(tmp, sizeof tmp, "\\%03o", *p);
    else
      snprintf(tmp, sizeof tmp, "%c", *p);
    put_text(wbuf, tmp);
  }
}

// Returns null for an invalid CMap, with a warning, and for an identity CMap without one, so
// callers must handle a missing stream.
pdf_obj *CMap_create_stream(CMap *cmap) {
  if (!cmap || !CMap_is_valid(cmap)) {
    vdd_warning("Invalid CMap");
    return nullptr;
  }
  if (cmap->type == CMAP_TYPE_IDENTITY)
    return nullptr;
  if (cmap->useCMap)
    _ov_abort("UseCMap found (not supported yet)...");

  pdf_obj *stream = pdf_new_stream(STREAM_COMPRESS);
  pdf_obj *stream_dict = pdf_stream_dict(stream);
  const CIDSysInfo *csi = cmap->CSI;
  // The collection is written into the text below in any case, so a CMap without one gets a
  // default chosen by its type.
  if (!csi)
    csi = cmap->type == CMAP_TYPE_TO_UNICODE ? &CSI_UNICODE : &CSI_IDENTITY;
  if (cmap->type != CMAP_TYPE_TO_UNICODE) {
    pdf_add_dict(stream_dict, pdf_new_name("Type"), pdf_new_name("CMap"));
    pdf_add_dict(stream_dict, pdf_new_name("CMapName"), pdf_new_name(cmap->name ? cmap->name : ""));
    pdf_obj *csi_dict = pdf_new_dict();
    pdf_add_dict(csi_dict, pdf_new_name("Registry"),
                 pdf_new_string(csi->registry, strlen(csi->registry)));
    pdf_add_dict(csi_dict, pdf_new_name("Ordering"),
                 pdf_new_string(csi->ordering, strlen(csi->ordering)));
    pdf_add_dict(csi_dict, pdf_new_name("Supplement"), pdf_new_number(csi->supplement));
    pdf_add_dict(stream_dict, pdf_new_name("CIDSystemInfo"), csi_dict);
    if (cmap->wmode != 0)
      pdf_add_dict(stream_dict, pdf_new_name("WMode"), pdf_new_number(cmap->wmode));
  }

  sbuf wbuf;
  wbuf.buf = NEW(WBUF_SIZE, char);
  wbuf.curptr = wbuf.buf;
  // The limit drops below WBUF_SIZE only for long codes. With 2 bytes in and 2 out it is 40976 - 8
  // = 40968, capped to 40960; with 4 in and 10 out it is 40976 - 28 = 40948.
  size_t lim = 40976 - 2 * (cmap->profile.maxBytesIn + cmap->profile.maxBytesOut);
  wbuf.limptr = wbuf.buf + (lim < (size_t)WBUF_SIZE ? lim : (size_t)WBUF_SIZE);

  char fmt_buf[128];
  put_text(&wbuf, "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n");
  put_text(&wbuf, "/CMapName /");
  if (cmap->name)
    put_name(&wbuf, cmap->name);
  put_text(&wbuf, " def\n");
  snprintf(fmt_buf, sizeof fmt_buf, "/CMapType %d def\n", cmap->type);
  put_text(&wbuf, fmt_buf);
  if (cmap->wmode != 0 && cmap->type != CMAP_TYPE_TO_UNICODE) {
    snprintf(fmt_buf, sizeof fmt_buf, "/WMode %d def\n", cmap->wmode);
    put_text(&wbuf, fmt_buf);
  }
  put_text(&wbuf, "/CIDSystemInfo <<\n  /Registry (");
  put_ps_string(&wbuf, csi->registry);
  put_text(&wbuf, ")\n  /Ordering (");
  put_ps_string(&wbuf, csi->ordering);
  snprintf(fmt_buf, sizeof fmt_buf, ")\n  /Supplement %d\n>> def\n", csi->supplement);
  put_text(&wbuf, fmt_buf);
  flush_text(stream, &wbuf);

  snprintf(fmt_buf, sizeof fmt_buf, "%d begincodespacerange\n", cmap->codespace.num);
  put_text(&wbuf, fmt_buf);
  for (int i = 0; i < cmap->codespace.num; i++) {
    rangeDef *r = &cmap->codespace.ranges[i];
    put_text(&wbuf, "<");
    put_hex(&wbuf, r->codeLo, r->dim);
    put_text(&wbuf, "> <");
    put_hex(&wbuf, r->codeHi, r->dim);
    put_text(&wbuf, ">\n");
    if (wbuf.curptr > wbuf.buf + WBUF_SIZE / 2)
      flush_text(stream, &wbuf);
  }
  put_text(&wbuf, "endcodespacerange\n");
  flush_text(stream, &wbuf);

  if (cmap->mapTbl) {
    unsigned char *codestr = NEW(cmap->profile.maxBytesIn + 1, unsigned char);
    memset(codestr, 0, cmap->profile.maxBytesIn + 1);
    size_t count = write_map(cmap->mapTbl, 0, codestr, 0, &wbuf, stream);
    // Lines left over from the last tables still need their block before the trailer enters the
    // buffer.
    if (count > 0) {
      write_bfchar_block(stream, &wbuf, count, wbuf.buf, (size_t)(wbuf.curptr - wbuf.buf));
      wbuf.curptr = wbuf.buf;
    }
    free(codestr);
  }
  put_text(&wbuf, "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n");
  flush_text(stream, &wbuf);
  free(wbuf.buf);
  return stream;
}
