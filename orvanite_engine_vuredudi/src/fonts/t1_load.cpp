/* The Type 1 (PFB) loader. The cleartext part gives the font name, the Top
 * DICT values and the built-in encoding; the eexec-encrypted part gives the
 * Private DICT values, the subroutines and the charstrings with their glyph
 * names. Everything lands in a CFF font record so that the writers treat a
 * Type 1 font like a CFF font; the charstrings stay (decrypted) Type 1 ones.
 *
 * A PFB file is outside input: segment lengths are checked against the size
 * of the file, every count and length against fixed limits and against the
 * bytes left in the part, and the token reader never runs past the part. */
#include "fonts/t1_load.h"

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>
#include <unordered_map>

#include "fonts/cff.h"
#include "fonts/pst.h"
#include "fonts/type1_tables.h"
#include "vdd_utils.h"

// Starting key for the eexec layer, used once over the whole binary part; T1_CHARKEY is the one
// each encrypted charstring or subroutine starts from.
#define T1_EEKEY 55665u
#define T1_CHARKEY 4330u
// Longest charstring accepted, counted with its encrypted lead bytes. The limit is tested before
// the length is used to move the cursor.
#define MAX_CHARSTRING_LEN 65536
#define MAX_CHARSTRINGS 65000
// Longest number array taken from the font; the argv buffers of both part parsers are sized from
// it.
#define MAX_ARRAY_VALUES 127
// Counted without the closing NUL, so a name buffer needs 128 bytes.
#define FONTNAME_MAX 127

/* -------------------------------------------------------------- basics */

const char *strstartswith(const char *s, const char *prefix) {
  // Gives the text after the prefix, so "abcdef" with "abc" yields "def", and null when the prefix
  // is absent. strncmp stops at a NUL, so an s shorter than the prefix is not overrun.
  if (!s || !prefix)
    return nullptr;
  size_t n = strlen(prefix);
  return strncmp(s, prefix, n) == 0 ? s + n : nullptr;
}

const char *t1_get_standard_glyph(int code) {
  if (code < 0 || code > 255)
    return ".notdef";
  return t1_StandardEncoding[code];
}

// Both Type 1 layers use this cipher: each byte is XORed with the high byte of a 16-bit key, and
// the key then advances by the encrypted byte. With key 55665 (0xD971) the first byte is XORed
// with 0xD9. len counts the skipped bytes too and must not be less than skip, since the skip loop
// reads src without looking at len.
void t1_decrypt(unsigned short key, unsigned char *dst, const unsigned char *src, int skip,
                int len) {
  len -= skip;
  // The lead bytes yield no output but must still run through the key, or the bytes after them
  // would decrypt wrongly.
  while (skip-- > 0) {
    key = (unsigned short)((key + *src) * 52845u + 22719u);
    src++;
  }
  while (len-- > 0) {
    // The encrypted byte is saved before the write because the key update needs it. This is what
    // lets t1_load_font decrypt a buffer onto itself.
    unsigned char c = *src++;
    *dst++ = (unsigned char)(c ^ (key >> 8));
    key = (unsigned short)((key + c) * 52845u + 22719u);
  }
}

// Operators such as "dup", "array" or "ND" come back from the reader as unknown tokens. A null
// token gives false, so callers can test the result of next_token without checking it first.
static bool is_unknown(pst_obj *tok, const char *text) {
  return tok && PST_UNKNOWNTYPE(tok) && pst_data_ptr(tok) &&
         !strcmp((const char *)pst_data_ptr(tok), text);
}

/* Tokens until none; an empty unknown token that does not move the cursor
 * ends the text, so a stray delimiter cannot stall a loop. */
static pst_obj *next_token(unsigned char **start, unsigned char *end) {
  unsigned char *before = *start;
  pst_obj *tok = pst_get_token(start, end);
  // The cursor did not move, so one byte is stepped over and the read is tried once more. That
  // second result is returned as it is, even if it is empty.
  if (tok && *start == before) {
    pst_release_obj(tok);
    if (*start < end)
      (*start)++;
    return pst_get_token(start, end);
  }
  return tok;
}

// Reads and drops tokens up to and including op, leaving the cursor just behind it. On -1 the text
// before the end has been used up, so a caller cannot go back and look for something else.
int seek_operator(unsigned char **start, unsigned char *end, const char *op) {
  while (*start < end) {
    pst_obj *tok = next_token(start, end);
    if (!tok)
      return -1;
    bool found = is_unknown(tok, op);
    pst_release_obj(tok);
    if (found)
      return 0;
  }
  return -1;
}

// Takes one name or string token. On 1 the text in *value belongs to the caller, who frees it; any
// other type of token is consumed all the same and gives -1.
int parse_svalue(unsigned char **start, unsigned char *end, char **value) {
  pst_obj *tok = next_token(start, end);
  if (!tok)
    return -1;
  int result = -1;
  if (PST_NAMETYPE(tok) || PST_STRINGTYPE(tok)) {
    *value = (char *)pst_getSV(tok);
    result = *value ? 1 : -1;
  }
  pst_release_obj(tok);
  return result;
}

int parse_bvalue(unsigned char **start, unsigned char *end, double *value) {
  pst_obj *tok = next_token(start, end);
  if (!tok)
    return -1;
  int result = -1;
  if (PST_BOOLEANTYPE(tok)) {
    *value = pst_getIV(tok) ? 1.0 : 0.0;
    result = 1;
  }
  pst_release_obj(tok);
  return result;
}

// Reads a single number or a bracketed array and returns how many values were stored. An empty
// array or a token of another type gives 0; a non-number inside the array, a missing close or more
// than max values gives -1. With max 1, "[5 6]" therefore fails at the 6 instead of being cut
// short.
int parse_nvalue(unsigned char **start, unsigned char *end, double *value, int max) {
  pst_obj *tok = next_token(start, end);
  if (!tok)
    return -1;
  int argn = 0;
  if (PST_NUMBERTYPE(tok)) {
    if (max < 1) {
      pst_release_obj(tok);
      return -1;
    }
    value[0] = pst_getRV(tok);
    argn = 1;
  } else if (PST_MARKTYPE(tok)) {
    pst_release_obj(tok);
    for (;;) {
      tok = next_token(start, end);
      if (!tok)
        return -1;
      // The closing bracket is still held when the loop ends, so the release after the branches
      // serves both it and the single number.
      if (is_unknown(tok, "]") || is_unknown(tok, "}"))
        break;
      if (!PST_NUMBERTYPE(tok) || argn >= max) {
        pst_release_obj(tok);
        return -1;
      }
      value[argn++] = pst_getRV(tok);
      pst_release_obj(tok);
    }
  }
  pst_release_obj(tok);
  return argn;
}

/* ----------------------------------------------------------------- PFB */

int is_pfb(ov_input_handle handle) {
  // Fourteen signature bytes and a NUL, the latter so the text can be printed in the warning
  // below.
  unsigned char sig[15];
  ovstub_input_seek(handle, 0, 0);
  int ch;
  // A segment header is the byte 128, a type byte and a four-byte length. The length is read past
  // here, not checked; get_pfb_segment does that when the font is loaded.
  if ((ch = ovstub_input_getc(handle)) != 128 || (ch = ovstub_input_getc(handle)) < 0 || ch > 3)
    return 0;
  for (int i = 0; i < 4; i++) {
    if (ovstub_input_getc(handle) < 0)
      return 0;
  }
  for (int i = 0; i < 14; i++) {
    ch = ovstub_input_getc(handle);
    if (ch < 0)
      return 0;
    sig[i] = (unsigned char)ch;
  }
  sig[14] = '\0';
  if (!memcmp(sig, "%!PS-AdobeFont", 14) || !memcmp(sig, "%!FontType1", 11))
    return 1;
  // A bare "%!PS" is accepted with a warning. The unprintable bytes are replaced first because the
  // signature goes into the message.
  if (!memcmp(sig, "%!PS", 4)) {
    for (int i = 0; i < 14; i++) {
      if (sig[i] < 0x20 || sig[i] > 0x7e)
        sig[i] = '?';
    }
    vdd_warning("Ambiguous PostScript resource type: %s", (char *)sig);
    return 1;
  }
  vdd_warning("Not a PFB font file?");
  return 0;
}

// Joins all consecutive segments of the expected type, starting at the current file position, into
// one buffer that the caller frees. A NUL is put behind the data and is not counted in *length. A
// truncated or oversized segment gives null.
unsigned char *get_pfb_segment(ov_input_handle handle, int expected_type, int *length) {
  unsigned char *buffer = nullptr;
  size_t bytesread = 0;
  size_t fsize = ovstub_input_get_size(handle);
  for (;;) {
    int ch = ovstub_input_getc(handle);
    if (ch < 0)
      break;
    if (ch != 128) {
      free(buffer);
      _ov_abort("Not a pfb file?");
    }
    ch = ovstub_input_getc(handle);
    if (ch < 0 || ch != expected_type) {
      // The marker and type of the next segment have been read already, so the file is moved back
      // two bytes, or one if it ended after the marker. The next call, made for the other type,
      // then starts on a full header.
      ovstub_input_seek(handle, ch < 0 ? -1 : -2, 1);
      break;
    }
    uint32_t slen = 0;
    for (int i = 0; i < 4; i++) {
      ch = ovstub_input_getc(handle);
      if (ch < 0) {
        free(buffer);
        return nullptr;
      }
      // The length is stored low byte first: 10 02 00 00 in hex gives 0x10 + 0x200 = 528.
      slen |= (uint32_t)ch << (8 * i);
    }
    /* A segment cannot be longer than what the file has left. */
    size_t pos = ovstub_input_seek(handle, 0, 1);
    // The sign test refuses lengths of 2^31 and more, and pos is compared first so that fsize -
    // pos cannot wrap around.
    if ((int32_t)slen < 0 || pos > fsize || slen > fsize - pos) {
      free(buffer);
      return nullptr;
    }
    // The extra byte leaves room for the closing NUL, and for the one t1_load_font writes at the
    // end of the decrypted part.
    buffer = RENEW(buffer, bytesread + slen + 1, unsigned char);
    if (slen > 0 && ovstub_input_read(handle, buffer + bytesread, slen) != (ssize_t)slen) {
      free(buffer);
      return nullptr;
    }
    bytesread += slen;
  }
  if (bytesread == 0) {
    free(buffer);
    _ov_abort("PFB segment length zero?");
  }
  buffer[bytesread] = 0;
  if (length)
    *length = (int)bytesread;
  return buffer;
}

// Scans the cleartext part alone, without building a font record. The caller's buffer must hold
// 128 bytes. A font with no readable FontName still gives 0 and leaves the buffer untouched, so a
// caller who needs to tell should set it beforehand.
int t1_get_fontname(ov_input_handle handle, char *fontname) {
  int length = 0;
  ovstub_input_seek(handle, 0, 0);
  unsigned char *buffer = get_pfb_segment(handle, 1, &length);
  if (!buffer || length == 0)
    _ov_abort("Reading PFB (ASCII part) file failed.");
  unsigned char *start = buffer, *end = buffer + length;
  if (seek_operator(&start, end, "begin") < 0) {
    free(buffer);
    return -1;
  }
  while (start < end) {
    pst_obj *tok = next_token(&start, end);
    if (!tok)
      break;
    if (PST_NAMETYPE(tok) && !strcmp((char *)pst_data_ptr(tok), "FontName")) {
      char *strval = nullptr;
      if (parse_svalue(&start, end, &strval) == 1) {
        size_t n = strlen(strval);
        if (n > FONTNAME_MAX) {
          vdd_warning("FontName \"%s\" too long. (%zu bytes)", strval, n);
          // strval is a private copy, so it can be cut in place; the strcpy below then writes at
          // most 127 bytes and the NUL.
          strval[FONTNAME_MAX] = '\0';
        }
        strcpy(fontname, strval);
        free(strval);
        pst_release_obj(tok);
        break;
      }
      free(strval);
    }
    pst_release_obj(tok);
  }
  free(buffer);
  return 0;
}

/* ---------------------------------------------------------- the record */

static cff_font *t1_new_font(void) {
  // Builds the empty record both parsers fill: one name, one Private DICT and one slot for local
  // subroutines, as in a CFF font that is not CID-keyed. The slot stays null until parse_subrs
  // finds a non-empty array.
  cff_font *cff = NEW(1, cff_font);
  memset(cff, 0, sizeof *cff);
  cff->major = 1;
  cff->minor = 0;
  cff->header_size = 4;
  cff->offset_size = 4;
  cff->name_index = cff_new_index(1);
  // INDEX offsets count from 1, so an end offset of 1 makes the single name empty until
  // parse_part1 sets it.
  cff->name_index->offsets[1] = 1;
  cff->top_dict = cff_new_dict();
  cff->global_subrs = cff_new_index(0);
  cff->fd_count = 1;
  cff->private_dicts = NEW(1, cff_dict *);
  cff->private_dicts[0] = cff_new_dict();
  cff->local_subrs = NEW(1, cff_index *);
  cff->local_subrs[0] = nullptr;
  cff->flags = CFF_KIND_NAMED;
  return cff;
}

// Gives the string's SID, reusing one the font can already name and adding the string otherwise.
static s_SID string_id(cff_font *cff, const char *s) {
  int sid = cff_get_seac_sid(cff, s);
  if (sid >= 0)
    return (s_SID)sid;
  return cff_add_string(cff, s, 0);
}

/* Per-entry data collected before an INDEX is built in index order. */
struct t1_pieces {
  // Entries are appended here in the order the font lists them, which need not be index order;
  // pieces_to_index sorts them out afterwards.
  unsigned char *data;
  int size, used;
  // Position and length in data for each index. Positions are offsets rather than pointers because
  // data may move when it grows.
  int *start, *len;
  int count;
};

static void pieces_init(t1_pieces *pc, int count) {
  pc->size = 65536;
  pc->used = 0;
  pc->data = NEW(pc->size, unsigned char);
  pc->count = count;
  pc->start = NEW(count > 0 ? count : 1, int);
  pc->len = NEW(count > 0 ? count : 1, int);
  // An index the font never fills keeps length 0 and becomes an empty INDEX entry.
  for (int i = 0; i < count; i++)
    pc->start[i] = pc->len[i] = 0;
}

static void pieces_free(t1_pieces *pc) {
  free(pc->data);
  free(pc->start);
  free(pc->len);
  pc->data = nullptr;
  pc->start = pc->len = nullptr;
}

/* A number of the font truncated to an int; values beyond the int range
 * take its nearest end, where a plain conversion would be undefined. */
static int truncated_int(double v) {
  if (isnan(v))
    return 0;
  if (v >= (double)INT_MAX)
    return INT_MAX;
  if (v <= (double)INT_MIN)
    return INT_MIN;
  return (int)v;
}

// Stores entry i, decrypting it on the way. If the same i comes twice the later one counts; the
// earlier bytes stay in data but are no longer referred to and do not reach the INDEX.
static void pieces_put(t1_pieces *pc, int i, const unsigned char *src, int len, int lenIV) {
  // lenIV is the number of lead bytes to drop: with 4, ten bytes leave six, and three bytes leave
  // none. A negative lenIV means the charstrings are not encrypted and are copied as they are.
  int out = lenIV >= 0 ? (len > lenIV ? len - lenIV : 0) : len;
  // Growth is by at least out bytes, so used stays below size after every call.
  if (pc->used + out >= pc->size) {
    pc->size += out > 65536 ? out : 65536;
    pc->data = RENEW(pc->data, pc->size, unsigned char);
  }
  if (lenIV >= 0) {
    if (len > lenIV)
      t1_decrypt(T1_CHARKEY, pc->data + pc->used, src, lenIV, len);
  } else {
    memcpy(pc->data + pc->used, src, (size_t)len);
  }
  pc->start[i] = pc->used;
  pc->len[i] = out;
  pc->used += out;
}

// Copies the pieces out in index order. Lengths 3, 0 and 5 give the offsets 1, 4, 4 and 9: entry i
// runs from its own offset up to the next, and an empty entry repeats one. The cast is lossless
// since both callers limit the count below 65536.
static cff_index *pieces_to_index(t1_pieces *pc) {
  cff_index *idx = cff_new_index((card16)pc->count);
  if (pc->count == 0)
    return idx;
  size_t total = 0;
  for (int i = 0; i < pc->count; i++)
    total += (size_t)pc->len[i];
  idx->data = NEW(total > 0 ? total : 1, uint8_t);
  l_offset off = 1;
  for (int i = 0; i < pc->count; i++) {
    // Offsets are one-based while data is zero-based, hence the off - 1 in the copy.
    idx->offsets[i] = off;
    if (pc->len[i] > 0)
      memcpy(idx->data + off - 1, pc->data + pc->start[i], (size_t)pc->len[i]);
    off += (l_offset)pc->len[i];
  }
  idx->offsets[pc->count] = off;
  return idx;
}

/* Reads "len RD <space> data" after an index or glyph name: the data start
 * and length, or -1. */
static int read_charstring_data(unsigned char **start, unsigned char *end, unsigned char **data,
                                int *len) {
  pst_obj *tok = next_token(start, end);
  if (!tok || !PST_INTEGERTYPE(tok) || pst_getIV(tok) < 0 || pst_getIV(tok) > MAX_CHARSTRING_LEN) {
    pst_release_obj(tok);
    return -1;
  }
  *len = pst_getIV(tok);
  pst_release_obj(tok);
  tok = next_token(start, end);
  // Fonts name the reading procedure "RD" or "-|". For any other spelling the tokens are followed
  // up to "readstring", the operator such a procedure is built on.
  bool rd = is_unknown(tok, "RD") || is_unknown(tok, "-|");
  pst_release_obj(tok);
  if (!rd && seek_operator(start, end, "readstring") < 0)
    return -1;
  (*start)++; /* the single space before the data */
  // The data is binary and must be skipped by its length, never by tokens. The first test comes
  // first so that the subtraction is not negative.
  if (*start > end || *len > end - *start)
    return -1;
  *data = *start;
  *start += *len;
  return 0;
}

// Reads "count array" and then entries of the form "dup index len RD data". In names-only mode the
// entries are still walked, so that the cursor passes the binary data, but nothing is stored and
// pc stays uninitialized; this is why each use of pc depends on full.
static int parse_subrs(cff_font *font, unsigned char **start, unsigned char *end, int lenIV,
                       int mode) {
  pst_obj *tok = next_token(start, end);
  if (!tok || !PST_INTEGERTYPE(tok) || pst_getIV(tok) < 0 || pst_getIV(tok) > 0xFFFF) {
    vdd_warning("Parsing Subrs failed.");
    pst_release_obj(tok);
    return -1;
  }
  int count = pst_getIV(tok);
  pst_release_obj(tok);
  if (count == 0)
    return 0;
  tok = next_token(start, end);
  bool is_array = is_unknown(tok, "array");
  pst_release_obj(tok);
  if (!is_array)
    return -1;

  t1_pieces pc;
  bool full = mode != T1_LOAD_NAMES_ONLY;
  if (full)
    pieces_init(&pc, count);
  int read = 0;
  while (*start < end && read < count) {
    tok = next_token(start, end);
    if (!tok)
      break;
    // One of these closes the array, which may hold fewer entries than it declared; the indexes
    // left out become empty subroutines.
    if (is_unknown(tok, "ND") || is_unknown(tok, "|-") || is_unknown(tok, "def")) {
      pst_release_obj(tok);
      break;
    }
    // Whatever ends an entry, such as "NP", "|" or "noaccess put", is passed over here until the
    // next "dup".
    if (!is_unknown(tok, "dup")) {
      pst_release_obj(tok);
      continue;
    }
    pst_release_obj(tok);
    tok = next_token(start, end);
    // The index addresses the arrays in pc, so it has to lie below the declared count.
    if (!tok || !PST_INTEGERTYPE(tok) || pst_getIV(tok) < 0 || pst_getIV(tok) >= count) {
      pst_release_obj(tok);
      if (full)
        pieces_free(&pc);
      return -1;
    }
    int idx = pst_getIV(tok);
    pst_release_obj(tok);
    unsigned char *data;
    int len;
    if (read_charstring_data(start, end, &data, &len) < 0) {
      if (full)
        pieces_free(&pc);
      return -1;
    }
    if (full)
      pieces_put(&pc, idx, data, len, lenIV);
    read++;
  }
  if (full) {
    // The first Subrs array wins. A later one is still parsed in full, as the cursor must get past
    // it, and then dropped.
    if (font->local_subrs[0]) {
      vdd_warning("Already found /Subrs; ignores the other /Subrs dicts.");
    } else {
      font->local_subrs[0] = pieces_to_index(&pc);
    }
    pieces_free(&pc);
  }
  return 0;
}

// Reads "/name len RD data ND" entries and gives each a glyph id, with .notdef placed at 0
// wherever the font lists it. Unlike Subrs, a later CharStrings dictionary replaces the charset
// and the charstrings of an earlier one.
static int parse_charstrings(cff_font *font, unsigned char **start, unsigned char *end, int lenIV,
                             int mode) {
  pst_obj *tok = next_token(start, end);
  if (!tok || !PST_INTEGERTYPE(tok) || pst_getIV(tok) < 0 || pst_getIV(tok) >= MAX_CHARSTRINGS) {
    // CharStrings without a usable count is taken for some other use of the name, so parsing goes
    // on and 0 is returned.
    unsigned char *sv = tok ? pst_getSV(tok) : nullptr;
    vdd_warning("Ignores non dict \"/CharStrings %s ...\"", sv ? (char *)sv : "");
    free(sv);
    pst_release_obj(tok);
    return 0;
  }
  int count = pst_getIV(tok);
  pst_release_obj(tok);

  bool full = mode != T1_LOAD_NAMES_ONLY;
  t1_pieces pc;
  if (full)
    pieces_init(&pc, count);
  cff_release_charsets(font->charsets);
  cff_charsets *charset = NEW(1, cff_charsets);
  memset(charset, 0, sizeof *charset);
  charset->format = 0;
  // A CFF charset leaves out glyph 0, so it has one entry less than the font has glyphs and glyph
  // gid is found at gid - 1.
  charset->count = (card16)(count > 0 ? count - 1 : 0);
  charset->glyphs = NEW(count > 1 ? count - 1 : 1, s_SID);
  for (int i = 0; i < count - 1; i++)
    charset->glyphs[i] = 0;
  font->charsets = charset;

  if (seek_operator(start, end, "begin") < 0) {
    if (full)
      pieces_free(&pc);
    return -1;
  }
  bool have_notdef = false;
  for (int p = 0; p < count; p++) {
    tok = next_token(start, end);
    // The dictionary may close before the declared count is reached. The glyph count stays as
    // declared; the ids left over have SID 0 and an empty charstring.
    if (is_unknown(tok, "end")) {
      pst_release_obj(tok);
      break;
    }
    if (!tok || !PST_NAMETYPE(tok)) {
      pst_release_obj(tok);
      if (full)
        pieces_free(&pc);
      return -1;
    }
    char *glyph_name = (char *)pst_getSV(tok);
    pst_release_obj(tok);
    if (!glyph_name) {
      if (full)
        pieces_free(&pc);
      return -1;
    }
    if (p == 0 && strcmp(glyph_name, ".notdef"))
      font->notdef_not_first = 1;
    int gid;
    bool second_notdef = false;
    // Until .notdef turns up each glyph moves up by one to keep id 0 free; afterwards position and
    // id agree. For A, B, .notdef, C the ids are 1, 2, 0 and 3.
    if (!strcmp(glyph_name, ".notdef")) {
      gid = 0;
      second_notdef = have_notdef;
      have_notdef = true;
    } else if (!have_notdef) {
      // Without any .notdef the last glyph would get the id count, one past the end of both the
      // charset and the pieces, so the font is refused.
      if (p == count - 1) {
        vdd_warning("No .notdef glyph???");
        free(glyph_name);
        if (full)
          pieces_free(&pc);
        return -1;
      }
      gid = p + 1;
    } else {
      gid = p;
    }
    if (gid > 0)
      charset->glyphs[gid - 1] = cff_add_string(font, glyph_name, 0);
    free(glyph_name);

    unsigned char *data;
    int len;
    if (read_charstring_data(start, end, &data, &len) < 0) {
      if (full)
        pieces_free(&pc);
      return -1;
    }
    /* A second .notdef would shadow the first: its data is dropped. */
    if (full && !second_notdef)
      pieces_put(&pc, gid, data, len, lenIV);
    // The definition has to end in "ND" or "|-". Anything else suggests that the length did not
    // match the data, and the parse fails rather than reading on out of step.
    tok = next_token(start, end);
    bool nd = is_unknown(tok, "ND") || is_unknown(tok, "|-");
    pst_release_obj(tok);
    if (!nd) {
      if (full)
        pieces_free(&pc);
      return -1;
    }
  }
  if (full) {
    cff_release_index(font->charstrings);
    font->charstrings = pieces_to_index(&pc);
    pieces_free(&pc);
  }
  font->glyph_count = (card16)count;
  return 0;
}

/* --------------------------------------------------------------- parts */

static void add_number(cff_dict *dict, const char *key, double v) {
  cff_dict_add(dict, key, 1);
  cff_dict_set(dict, key, 0, v);
}

// Fills enc_vec, 256 heap-allocated names owned by the caller, where null stands for .notdef. Old
// entries are freed on replacement, so each must be null or a heap pointer on entry. A null
// enc_vec means the caller does not want the encoding; the tokens are still consumed so that
// parse_part1 carries on behind them.
static int parse_encoding(char **enc_vec, unsigned char **start, unsigned char *end) {
  pst_obj *tok = next_token(start, end);
  if (is_unknown(tok, "StandardEncoding") || is_unknown(tok, "ISOLatin1Encoding")) {
    const char *const *table =
        is_unknown(tok, "StandardEncoding") ? t1_StandardEncoding : t1_ISOLatin1Encoding;
    pst_release_obj(tok);
    if (enc_vec) {
      for (int code = 0; code < 256; code++) {
        free(enc_vec[code]);
        enc_vec[code] = nullptr;
        if (strcmp(table[code], ".notdef")) {
          enc_vec[code] = NEW(strlen(table[code]) + 1, char);
          strcpy(enc_vec[code], table[code]);
        }
      }
    }
    return 0;
  }
  if (is_unknown(tok, "ExpertEncoding")) {
    pst_release_obj(tok);
    // An expert encoding is an error when the font's own encoding was asked for, and is passed
    // over otherwise.
    if (enc_vec) {
      vdd_warning("ExpertEncoding not supported.");
      return -1;
    }
    return 0;
  }
  pst_release_obj(tok);
  if (seek_operator(start, end, "array") < 0)
    return 0;
  while (*start < end) {
    tok = next_token(start, end);
    if (!tok)
      break;
    if (is_unknown(tok, "def") || is_unknown(tok, "readonly")) {
      pst_release_obj(tok);
      break;
    }
    // This also skips the usual loop that first sets all codes to .notdef, as it contains no
    // "dup".
    if (!is_unknown(tok, "dup")) {
      pst_release_obj(tok);
      continue;
    }
    pst_release_obj(tok);
    tok = next_token(start, end);
    if (!tok)
      break;
    // The plain form, "dup 65 /A put", sets code 65 to A.
    if (PST_INTEGERTYPE(tok)) {
      int code = pst_getIV(tok);
      pst_release_obj(tok);
      if (code < 0 || code > 255)
        continue;
      tok = next_token(start, end);
      if (!tok || !PST_NAMETYPE(tok)) {
        pst_release_obj(tok);
        continue;
      }
      char *name = (char *)pst_getSV(tok);
      pst_release_obj(tok);
      tok = next_token(start, end);
      bool put = is_unknown(tok, "put");
      pst_release_obj(tok);
      // The name changes hands here: it goes into the vector, or is freed when "put" is missing or
      // no vector was given.
      if (enc_vec) {
        free(enc_vec[code]);
        enc_vec[code] = put ? name : nullptr;
        if (!put)
          free(name);
      } else {
        free(name);
      }
    } else if (is_unknown(tok, "dup")) {
      pst_release_obj(tok);
      pst_obj *a = next_token(start, end);
      pst_obj *b = next_token(start, end);
      if (!a || !b || !PST_INTEGERTYPE(a)) {
        pst_release_obj(a);
        pst_release_obj(b);
        continue;
      }
      int code = pst_getIV(a);
      // One code: "dup dup 65 exch 97 get put" gives code 65 the name held by code 97.
      if (is_unknown(b, "exch")) {
        pst_obj *c = next_token(start, end);
        pst_obj *d = next_token(start, end);
        pst_obj *e = next_token(start, end);
        bool ok = c && PST_INTEGERTYPE(c) && is_unknown(d, "get") && is_unknown(e, "put");
        int from = ok ? pst_getIV(c) : -1;
        if (!enc_vec) {
          vdd_warning("This kind of type1 fonts are not supported as native fonts.\n"
                      "                   They are supported if used with tfm fonts.\n");
        } else if (ok && code >= 0 && code <= 255 && from >= 0 && from <= 255 && code != from) {
          free(enc_vec[code]);
          enc_vec[code] = nullptr;
          if (enc_vec[from]) {
            enc_vec[code] = NEW(strlen(enc_vec[from]) + 1, char);
            strcpy(enc_vec[code], enc_vec[from]);
          }
        }
        pst_release_obj(c);
        pst_release_obj(d);
        pst_release_obj(e);
      } else if (PST_INTEGERTYPE(b)) {
        // A range: "dup dup 161 10 getinterval 0 exch putinterval" copies the names of codes 161
        // to 170 to codes 0 to 9. Here code is the start of the source, n the length and m the
        // start of the target.
        int n = pst_getIV(b);
        pst_obj *c = next_token(start, end);
        pst_obj *d = next_token(start, end);
        pst_obj *e = next_token(start, end);
        pst_obj *f = next_token(start, end);
        bool ok = is_unknown(c, "getinterval") && d && PST_INTEGERTYPE(d) &&
                  is_unknown(e, "exch") && is_unknown(f, "putinterval");
        int m = ok ? pst_getIV(d) : -1;
        if (!enc_vec) {
          vdd_warning("This kind of type1 fonts are not supported as native fonts.\n"
                      "                   They are supported if used with tfm fonts.\n");
        } else if (ok && code >= 0 && code <= 255 && n >= 0 && m >= 0 && code + n <= 255 &&
                   m + n <= 255) {
          // When source and target start at the same code nothing is copied, because freeing the
          // target would free the source as well.
          for (int i = 0; i < n; i++) {
            if (enc_vec[code + i] && code + i != m + i) {
              free(enc_vec[m + i]);
              enc_vec[m + i] = NEW(strlen(enc_vec[code + i]) + 1, char);
              strcpy(enc_vec[m + i], enc_vec[code + i]);
            }
          }
        }
        pst_release_obj(c);
        pst_release_obj(d);
        pst_release_obj(e);
        pst_release_obj(f);
      }
      pst_release_obj(a);
      pst_release_obj(b);
    } else {
      pst_release_obj(tok);
    }
  }
  return 0;
}

// Walks the cleartext part for names it knows and skips all other tokens. Nesting is not tracked,
// so keys inside FontInfo are found just like those of the font dictionary itself. A known key
// with a malformed value fails the whole part.
static int parse_part1(cff_font *font, char **enc_vec, unsigned char **start, unsigned char *end) {
  // Names before the first "begin" do not belong to the font dictionary.
  if (seek_operator(start, end, "begin") < 0)
    return -1;
  double argv[MAX_ARRAY_VALUES + 1];
  while (*start < end) {
    pst_obj *tok = next_token(start, end);
    if (!tok)
      break;
    if (!PST_NAMETYPE(tok)) {
      pst_release_obj(tok);
      continue;
    }
    char *key = (char *)pst_getSV(tok);
    pst_release_obj(tok);
    int argn;
    if (!strcmp(key, "Encoding")) {
      if (parse_encoding(enc_vec, start, end) < 0) {
        free(key);
        return -1;
      }
    } else if (!strcmp(key, "FontName")) {
      char *strval = nullptr;
      if (parse_svalue(start, end, &strval) < 0) {
        free(key);
        return -1;
      }
      size_t n = strlen(strval);
      if (n > FONTNAME_MAX) {
        vdd_warning("FontName too long: %s (%zu bytes)", strval, n);
        strval[FONTNAME_MAX] = '\0';
      }
      cff_set_name(font, strval);
      free(strval);
    } else if (!strcmp(key, "FontType")) {
      argn = parse_nvalue(start, end, argv, 1);
      if (argn != 1) {
        vdd_warning("%d values expected but only %d read.", 1, argn);
        free(key);
        return -1;
      }
      if (argv[0] != 1.0) {
        vdd_warning("FontType %d not supported.", truncated_int(argv[0]));
        free(key);
        return -1;
      }
    } else if (!strcmp(key, "ItalicAngle") || !strcmp(key, "StrokeWidth") ||
               !strcmp(key, "PaintType")) {
      argn = parse_nvalue(start, end, argv, 1);
      if (argn != 1) {
        vdd_warning("%d values expected but only %d read.", 1, argn);
        free(key);
        return -1;
      }
      // Zero is the CFF default for these three keys, so it need not be written.
      if (argv[0] != 0.0)
        add_number(font->top_dict, key, argv[0]);
    } else if (!strcmp(key, "UnderlinePosition") || !strcmp(key, "UnderlineThickness") ||
               !strcmp(key, "UnderLinePosition") || !strcmp(key, "UnderLineThickness")) {
      argn = parse_nvalue(start, end, argv, 1);
      if (argn != 1) {
        vdd_warning("%d values expected but only %d read.", 1, argn);
        free(key);
        return -1;
      }
      /* Fonts spell the key with a lower-case "line", as the DICT does. */
      add_number(font->top_dict,
                 strstr(key, "Position") ? "UnderlinePosition" : "UnderlineThickness", argv[0]);
    } else if (!strcmp(key, "FontBBox")) {
      argn = parse_nvalue(start, end, argv, 4);
      if (argn != 4) {
        vdd_warning("%d values expected but only %d read.", 4, argn);
        free(key);
        return -1;
      }
      cff_dict_add(font->top_dict, key, 4);
      for (int i = 0; i < 4; i++)
        cff_dict_set(font->top_dict, key, i, argv[i]);
    } else if (!strcmp(key, "FontMatrix")) {
      argn = parse_nvalue(start, end, argv, 6);
      if (argn != 6) {
        vdd_warning("%d values expected but only %d read.", 6, argn);
        free(key);
        return -1;
      }
      // This matrix, 1000 units to the em, is the CFF default; another one has to be stated in the
      // Top DICT.
      if (argv[0] != 0.001 || argv[1] != 0.0 || argv[2] != 0.0 || argv[3] != 0.001 ||
          argv[4] != 0.0 || argv[5] != 0.0) {
        cff_dict_add(font->top_dict, key, 6);
        for (int i = 0; i < 6; i++)
          cff_dict_set(font->top_dict, key, i, argv[i]);
      }
    } else if (!strcmp(key, "version") || !strcmp(key, "Notice") || !strcmp(key, "FullName") ||
               !strcmp(key, "FamilyName") || !strcmp(key, "Weight") || !strcmp(key, "Copyright")) {
      char *strval = nullptr;
      if (parse_svalue(start, end, &strval) < 0) {
        free(key);
        return -1;
      }
      // The DICT holds the number of the string, not its text.
      add_number(font->top_dict, key, string_id(font, strval));
      free(strval);
    } else if (!strcmp(key, "IsFixedPitch")) {
      if (parse_bvalue(start, end, argv) < 0) {
        free(key);
        return -1;
      }
      if (argv[0] != 0.0)
        add_number(font->private_dicts[0], key, 1);
    }
    free(key);
  }
  return 0;
}

// Keys whose arrays a Private DICT stores as differences between neighbours; the keys in
// number_keys take a single value.
static const char *const delta_keys[] = {
    "BlueValues", "OtherBlues", "FamilyBlues", "FamilyOtherBlues",
    "StemSnapH",  "StemSnapV",  nullptr};
static const char *const number_keys[] = {"StdHW",           "StdVW",    "BlueScale",
                                          "BlueShift",       "BlueFuzz", "LanguageGroup",
                                          "ExpansionFactor", nullptr};

static bool in_list(const char *key, const char *const *list) {
  for (int i = 0; list[i]; i++) {
    if (!strcmp(key, list[i]))
      return true;
  }
  return false;
}

// Reads the decrypted part. lenIV is handed to Subrs and CharStrings as they are met, so it takes
// effect for those that follow it; 4 is the Type 1 default when the font does not give one.
static int parse_part2(cff_font *font, unsigned char **start, unsigned char *end, int mode) {
  int lenIV = 4;
  double argv[MAX_ARRAY_VALUES + 1];
  while (*start < end) {
    pst_obj *tok = next_token(start, end);
    if (!tok)
      break;
    if (!PST_NAMETYPE(tok)) {
      pst_release_obj(tok);
      continue;
    }
    char *key = (char *)pst_getSV(tok);
    pst_release_obj(tok);
    int argn;
    // Failures are collected here instead of returning at once, so that key is freed in one place.
    int error = 0;
    if (!strcmp(key, "Subrs")) {
      error = parse_subrs(font, start, end, lenIV, mode);
    } else if (!strcmp(key, "CharStrings")) {
      error = parse_charstrings(font, start, end, lenIV, mode);
    } else if (!strcmp(key, "lenIV")) {
      argn = parse_nvalue(start, end, argv, 1);
      if (argn != 1) {
        vdd_warning("%d values expected but only %d read.", 1, argn);
        error = -1;
      } else {
        lenIV = truncated_int(argv[0]);
      }
    } else if (in_list(key, delta_keys)) {
      argn = parse_nvalue(start, end, argv, MAX_ARRAY_VALUES);
      if (argn < 0) {
        vdd_warning("%d values expected but only %d read.", 0, argn);
        error = -1;
      } else {
        cff_dict_add(font->private_dicts[0], key, argn);
        // Runs from the top down so that each value subtracts a neighbour not yet changed: -20 0
        // 450 470 becomes -20 20 450 20.
        for (int i = argn - 1; i > 0; i--)
          argv[i] -= argv[i - 1];
        for (int i = 0; i < argn; i++)
          cff_dict_set(font->private_dicts[0], key, i, argv[i]);
      }
    } else if (in_list(key, number_keys)) {
      argn = parse_nvalue(start, end, argv, 1);
      if (argn != 1) {
        vdd_warning("%d values expected but only %d read.", 1, argn);
        error = -1;
      } else {
        add_number(font->private_dicts[0], key, argv[0]);
      }
    } else if (!strcmp(key, "ForceBold")) {
      // False is the default for ForceBold, so just a true value is written.
      if (parse_bvalue(start, end, argv) < 0)
        error = -1;
      else if (argv[0] != 0.0)
        add_number(font->private_dicts[0], key, 1);
    }
    free(key);
    if (error < 0)
      return -1;
  }
  return 0;
}

// Loads the ASCII part and then the binary part. The second segment read relies on the file
// position left by the first, so nothing may seek between the two. With a null enc_vec the
// built-in encoding is not returned. A part that cannot be read or parsed ends in _ov_abort
// instead of a null result.
cff_font *t1_load_font(char **enc_vec, int mode, ov_input_handle handle) {
  int length = 0;
  ovstub_input_seek(handle, 0, 0);
  unsigned char *buffer = get_pfb_segment(handle, 1, &length);
  if (!buffer || length == 0)
    _ov_abort("Reading PFB (ASCII part) file failed.");
  cff_font *cff = t1_new_font();
  unsigned char *start = buffer, *end = buffer + length;
  if (parse_part1(cff, enc_vec, &start, end) < 0) {
    cff_close(cff);
    free(buffer);
    _ov_abort("Reading PFB (ASCII part) file failed.");
  }
  free(buffer);

  buffer = get_pfb_segment(handle, 2, &length);
  if (!buffer || length == 0) {
    cff_close(cff);
    free(buffer);
    _ov_abort("Reading PFB (BINARY part) file failed.");
  }
  t1_decrypt(T1_EEKEY, buffer, buffer, 0, length);
  // The first four decrypted bytes are random filler. With nothing behind them the font has no
  // Private DICT values or glyphs, and the record is returned with what the cleartext part gave.
  if (length < 5) {
    free(buffer);
    cff_update_string(cff);
    return cff;
  }
  start = buffer + 4;
  end = buffer + length;
  *end = 0; /* the token reader wants the text ended by a NUL */
  if (parse_part2(cff, &start, end, mode) < 0) {
    cff_close(cff);
    free(buffer);
    _ov_abort("Reading PFB (BINARY part) file failed.");
  }
  free(buffer);
  cff_update_string(cff);
  return cff;
}

/* ------------------------------------------------------ kept parses */

/* Parsed fonts kept while vdd_keep_parsed_type1 is on, told apart by name,
 * by whether the font's own encoding is read, and by the file's contents. */
struct t1_kept {
  // A private copy of the name, made when the entry is added.
  char *ident;
  bool own_encoding;
  size_t size;
  uint64_t key[2];
  cff_font *font;
  // Private copies of the names of the built-in encoding; all null when it was not asked for.
  char *encoding[256];
  /* Glyph names to ids, made with the parse; empty when the lookup must
   * ask the font. */
  std::unordered_map<std::string, card16> gids;
  bool have_gids;
};
/* Kept for the life of the process: never destroyed, so the parses stay
 * reachable to the very end, each at its place. */
static std::deque<t1_kept> &parsed_fonts = *new std::deque<t1_kept>;

// Folds the size and the encoding choice into the content key, so that two parses of the same
// bytes, one with the font's own encoding and one without, get different keys.
void t1_kept_key(const t1_kept *kept, uint64_t key[2]) {
  key[0] = kept->key[0] ^ kept->size;
  key[1] = kept->key[1] ^ (kept->own_encoding ? 1 : 0);
}

card16 t1_kept_glyph(const t1_kept *kept, cff_font *cff, const char *name) {
  // Without a name table, and for .notdef or a null name, the font itself is asked. With the
  // table, a name it does not hold gives 0, the id of .notdef.
  if (!kept || !kept->have_gids || !name || !strcmp(name, ".notdef"))
    return cff_glyph_lookup(cff, name);
  auto it = kept->gids.find(name);
  return it == kept->gids.end() ? 0 : it->second;
}

// For a font got with share_glyphs, whose glyph data may be shared with the kept parse. A null
// kept, as set when parses are not kept, makes this do nothing.
void t1_kept_unshare(const t1_kept *kept, cff_font *cff) {
  if (kept)
    cff_unshare_glyphs(cff, kept->font);
}

// Like t1_load_font in full mode, but a font seen before is cloned from its kept parse. The caller
// closes the returned font as usual, while *kept stays owned here. That pointer remains valid when
// more fonts are added, since appending to a deque does not move its elements.
cff_font *t1_load_font_kept(const char *ident, char **enc_vec, ov_input_handle handle,
                            const t1_kept **kept, bool share_glyphs) {
  if (kept)
    *kept = nullptr;
  if (!vdd_keep_parsed_type1)
    return t1_load_font(enc_vec, T1_LOAD_FULL, handle);
  size_t size = 0;
  uint64_t key[2];
  // Without a content key the parse could not be recognised later, so it is loaded plainly and
  // *kept stays null.
  if (!vdd_input_content_key(handle, enc_vec ? 1 : 0, key, &size))
    return t1_load_font(enc_vec, T1_LOAD_FULL, handle);
  for (const t1_kept &p : parsed_fonts) {
    // The encoding choice has to match as well: a parse made without enc_vec has no encoding to
    // hand out.
    if (p.own_encoding != (enc_vec != nullptr) || p.size != size || p.key[0] != key[0] ||
        p.key[1] != key[1] || strcmp(p.ident, ident))
      continue;
    // The caller gets copies to free. Entries held before are written over without being freed, so
    // the vector must come in empty, as t1_keep_font passes it.
    if (enc_vec)
      for (int code = 0; code < 256; code++)
        enc_vec[code] = p.encoding[code] ? xstrdup(p.encoding[code]) : nullptr;
    if (kept)
      *kept = &p;
    return cff_clone_font(p.font, share_glyphs);
  }
  cff_font *cffont = t1_load_font(enc_vec, T1_LOAD_FULL, handle);
  if (!cffont)
    return nullptr;
  t1_kept &p = parsed_fonts.emplace_back();
  p.ident = xstrdup(ident);
  p.own_encoding = enc_vec != nullptr;
  p.size = size;
  p.key[0] = key[0];
  p.key[1] = key[1];
  // The clone is kept and the original goes to the caller, who is then free to change or close it.
  p.font = cff_clone_font(cffont);
  for (int code = 0; code < 256; code++)
    p.encoding[code] = enc_vec && enc_vec[code] ? xstrdup(enc_vec[code]) : nullptr;
  // The table is made from the kept clone. If it cannot be made, have_gids is false and
  // t1_kept_glyph falls back to the font.
  p.have_gids = cff_glyph_names(p.font, p.gids);
  if (kept)
    *kept = &p;
  return cffont;
}

// Loads a font ahead of its use: the result is closed at once, and what remains is the entry
// t1_load_font_kept has added. own_encoding must be chosen as the later load will choose it, or
// that load will not find the entry.
void t1_keep_font(const char *ident, ov_input_handle handle, int own_encoding) {
  char *enc_vec[256];
  for (int code = 0; code < 256; code++)
    enc_vec[code] = nullptr;
  cff_close(t1_load_font_kept(ident, own_encoding ? enc_vec : nullptr, handle));
  // These are the caller's copies of the names; the kept entry has its own.
  for (int code = 0; code < 256; code++)
    free(enc_vec[code]);
}
