/* The CMap file parser: a sliding window over the file, read token by token
 * through the PostScript tokenizer. It recognises the keys and operators a
 * CMap file uses and skips everything else. The window always ends in a NUL
 * and every code is copied only after its length was checked. */
#include "fonts/cmap_read.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fonts/cmap.h"
#include "fonts/pst.h"
#include "vdd_utils.h"

// Fills a CMap from its PostScript text in one pass. CMap_parse takes tokens from an ifreader,
// remembers the last integer and hands it as the entry count to a helper when a begin operator
// arrives. The helpers add entries straight to the CMap and then insist on the matching end
// operator, so a failed parse can leave a partly filled CMap. next_token never refills the window,
// so ifreader_read has to load enough text beforehand.
enum { IFREADER_MAX = 4095, TOKEN_LEN_MAX = 127 };

// The text not yet consumed runs from cursor to endptr inside buf. buf is allocated one byte
// larger than max so that the closing NUL has room, and unread counts the bytes of the file still
// to be loaded.
struct ifreader {
  unsigned char *cursor;
  unsigned char *endptr;
  unsigned char *buf;
  size_t max;
  ov_input_handle handle;
  size_t unread;
};

static ifreader *ifreader_create(ov_input_handle handle, size_t size, size_t bufsize) {
  ifreader *reader = NEW(1, ifreader);
  reader->buf = NEW(bufsize + 1, unsigned char);
  reader->max = bufsize;
  reader->handle = handle;
  reader->unread = size;
  reader->cursor = reader->endptr = reader->buf;
  *reader->endptr = 0;
  return reader;
}

static void ifreader_destroy(ifreader *reader) {
  free(reader->buf);
  free(reader);
}

// Tries to make size bytes available from cursor and returns how many there are, which is less
// near the end of the file and 0 once it is used up. A load fills the whole window, not just size
// bytes: with max 4095, 100 bytes left and plenty unread, a request for 381 moves the 100 bytes to
// the front and reads 3995 more.
static size_t ifreader_read(ifreader *reader, size_t size) {
  size_t bytesrem = (size_t)(reader->endptr - reader->cursor);
  if (size > reader->max) {
    // RENEW may move the block, so the cursor is kept as an offset and both pointers are rebuilt
    // from it.
    size_t offset = (size_t)(reader->cursor - reader->buf);
    reader->buf = RENEW(reader->buf, size + 1, unsigned char);
    reader->max = size;
    reader->cursor = reader->buf + offset;
    reader->endptr = reader->cursor + bytesrem;
  }
  if (reader->unread > 0 && bytesrem < size) {
    size_t bytesread =
        reader->max - bytesrem < reader->unread ? reader->max - bytesrem : reader->unread;
    // The unconsumed tail has to reach the front before the read, since the new bytes are appended
    // right behind it. The two regions may overlap, hence memmove.
    memmove(reader->buf, reader->cursor, bytesrem);
    reader->cursor = reader->buf;
    reader->endptr = reader->buf + bytesrem;
    if (ovstub_input_read(reader->handle, reader->endptr, bytesread) != (ssize_t)bytesread)
      _ov_abort("Reading file failed.");
    reader->endptr += bytesread;
    reader->unread -= bytesread;
  }
  *reader->endptr = 0;
  return (size_t)(reader->endptr - reader->cursor);
}

static pst_obj *next_token(ifreader *input) { return pst_get_token(&input->cursor, input->endptr); }

static int check_next_token(ifreader *input, const char *key) {
  if (ifreader_read(input, strlen(key)) == 0)
    return -1;
  pst_obj *token = next_token(input);
  if (!token)
    return -1;
  char *str = (char *)pst_getSV(token);
  int cmp = (str && strcmp(str, key) == 0) ? 0 : -1;
  free(str);
  pst_release_obj(token);
  return cmp;
}

// Reads the low and high code of a range. Both must be strings of one length, from 1 to maxlen
// bytes; that check is what lets the copies go into the callers' fixed arrays. On -1 the output
// arguments are untouched and the tokens are released.
static int get_coderange(ifreader *input, unsigned char *codeLo, unsigned char *codeHi, int *dim,
                         int maxlen) {
  pst_obj *tok1 = next_token(input);
  if (!tok1)
    return -1;
  pst_obj *tok2 = next_token(input);
  if (!tok2) {
    pst_release_obj(tok1);
    return -1;
  }
  if (!PST_STRINGTYPE(tok1) || !PST_STRINGTYPE(tok2)) {
    pst_release_obj(tok1);
    pst_release_obj(tok2);
    return -1;
  }
  int dim1 = pst_length_of(tok1), dim2 = pst_length_of(tok2);
  if (dim1 != dim2 || dim1 < 1 || dim1 > maxlen) {
    pst_release_obj(tok1);
    pst_release_obj(tok2);
    return -1;
  }
  memcpy(codeLo, pst_data_ptr(tok1), (size_t)dim1);
  memcpy(codeHi, pst_data_ptr(tok2), (size_t)dim2);
  pst_release_obj(tok1);
  pst_release_obj(tok2);
  *dim = dim1;
  return 0;
}

static int do_codespacerange(CMap *cmap, ifreader *input, int count) {
  unsigned char codeLo[TOKEN_LEN_MAX], codeHi[TOKEN_LEN_MAX];
  int dim;
  // A count of zero or below reads no entries and goes directly to the end operator; CMap_parse
  // passes -1 when no integer came before the begin operator.
  while (count-- > 0) {
    if (get_coderange(input, codeLo, codeHi, &dim, TOKEN_LEN_MAX) < 0)
      return -1;
    CMap_add_codespacerange(cmap, codeLo, codeHi, (size_t)dim);
  }
  return check_next_token(input, "endcodespacerange");
}

/* Ranges and chars mapped to an integer (cidrange, notdefrange and the
 * single-code forms). */
static int do_int_mappings(CMap *cmap, ifreader *input, int count, bool range, bool notdef,
                           const char *endkey) {
  unsigned char codeLo[TOKEN_LEN_MAX], codeHi[TOKEN_LEN_MAX];
  int dim;
  while (count-- > 0) {
    if (ifreader_read(input, range ? 381 : 254) == 0)
      return -1;
    if (range) {
      if (get_coderange(input, codeLo, codeHi, &dim, TOKEN_LEN_MAX) < 0)
        return -1;
    } else {
      pst_obj *tok = next_token(input);
      if (!tok)
        return -1;
      if (!PST_STRINGTYPE(tok) || pst_length_of(tok) < 1 || pst_length_of(tok) > TOKEN_LEN_MAX) {
        /* a code that is no string: the entry is malformed */
        pst_release_obj(tok);
        // The destination is dropped along with the bad code, so that the next round starts on a
        // code again.
        pst_obj *skip = next_token(input);
        if (!skip)
          return -1;
        pst_release_obj(skip);
        vdd_warning("%s: Invalid CMap mapping record. (ignored)", "CMap_parse:");
        continue;
      }
      dim = pst_length_of(tok);
      memcpy(codeLo, pst_data_ptr(tok), (size_t)dim);
      // A single code is stored as a range with equal ends, so both forms share the add calls
      // below.
      memcpy(codeHi, codeLo, (size_t)dim);
      pst_release_obj(tok);
    }
    pst_obj *tok = next_token(input);
    if (!tok)
      return -1;
    if (PST_INTEGERTYPE(tok)) {
      int32_t v = pst_getIV(tok);
      // The destination is passed on as uint16_t, so a value outside 0 to 65535 is dropped,
      // without a warning, instead of being truncated to some other CID.
      if (v >= 0 && v <= 65535) {
        if (notdef)
          CMap_add_notdefrange(cmap, codeLo, codeHi, (size_t)dim, (uint16_t)v);
        else
          CMap_add_cidrange(cmap, codeLo, codeHi, (size_t)dim, (uint16_t)v);
      }
    } else {
      vdd_warning("%s: Invalid CMap mapping record. (ignored)", "CMap_parse:");
    }
    pst_release_obj(tok);
  }
  return check_next_token(input, endkey);
}

// Codes and destinations are passed directly from the tokens, which therefore are released only
// after the add call. A glyph name as destination ends the conversion, while other wrong types
// only cost the entry.
static int do_bfchar(CMap *cmap, ifreader *input, int count) {
  while (count-- > 0) {
    if (ifreader_read(input, 254) == 0)
      return -1;
    pst_obj *tok1 = next_token(input);
    if (!tok1)
      return -1;
    pst_obj *tok2 = next_token(input);
    if (!tok2) {
      pst_release_obj(tok1);
      return -1;
    }
    if (PST_STRINGTYPE(tok1) && PST_STRINGTYPE(tok2)) {
      CMap_add_bfchar(cmap, (const unsigned char *)pst_data_ptr(tok1), (size_t)pst_length_of(tok1),
                      (const unsigned char *)pst_data_ptr(tok2), (size_t)pst_length_of(tok2));
    } else if (PST_NAMETYPE(tok2)) {
      _ov_abort("%s: Mapping to charName not supported.", "CMap_parse:");
    } else {
      vdd_warning("%s: Invalid CMap mapping record. (ignored)", "CMap_parse:");
    }
    pst_release_obj(tok1);
    pst_release_obj(tok2);
  }
  return check_next_token(input, "endbfchar");
}

// Maps consecutive codes to the listed strings by raising the last byte of codeLo in place, so the
// caller's array is changed. For <0041> <0043> the count is 3 and the elements go to 0041, 0042
// and 0043. No carry into the byte before is needed, because do_bfrange derives count from the
// last bytes alone.
static int handle_bfrange_array(CMap *cmap, ifreader *input, unsigned char *codeLo, int dim,
                                int count) {
  if (dim < 1)
    _ov_abort("Invalid code range.");
  for (int i = 0; i < count; i++) {
    pst_obj *tok = next_token(input);
    if (!tok)
      return -1;
    if (PST_STRINGTYPE(tok)) {
      CMap_add_bfchar(cmap, codeLo, (size_t)dim, (const unsigned char *)pst_data_ptr(tok),
                      (size_t)pst_length_of(tok));
    } else if (PST_NAMETYPE(tok)) {
      _ov_abort("%s: Mapping to charName not supported.", "CMap_parse:");
    } else {
      _ov_abort("%s: Invalid CMap mapping record.", "CMap_parse:");
    }
    pst_release_obj(tok);
    codeLo[dim - 1] = (unsigned char)(codeLo[dim - 1] + 1);
  }
  return check_next_token(input, "]");
}

static int do_bfrange(CMap *cmap, ifreader *input, int count) {
  unsigned char codeLo[TOKEN_LEN_MAX], codeHi[TOKEN_LEN_MAX];
  int srcdim;
  while (count-- > 0) {
    if (ifreader_read(input, 381) == 0)
      return -1;
    if (get_coderange(input, codeLo, codeHi, &srcdim, TOKEN_LEN_MAX) < 0)
      return -1;
    pst_obj *tok = next_token(input);
    if (!tok)
      return -1;
    if (PST_STRINGTYPE(tok)) {
      CMap_add_bfrange(cmap, codeLo, codeHi, (size_t)srcdim,
                       (const unsigned char *)pst_data_ptr(tok), (size_t)pst_length_of(tok));
    } else if (PST_MARKTYPE(tok)) {
      if (codeHi[srcdim - 1] >= codeLo[srcdim - 1] &&
          handle_bfrange_array(cmap, input, codeLo, srcdim,
                               codeHi[srcdim - 1] - codeLo[srcdim - 1] + 1) < 0) {
        pst_release_obj(tok);
        return -1;
      }
    } else {
      vdd_warning("%s: Invalid CMap mapping record. (ignored)", "CMap_parse:");
    }
    pst_release_obj(tok);
  }
  return check_next_token(input, "endbfrange");
}

/* Skips tokens up to the dictionary mark or "begin"; 1 for the dictionary
 * form, 0 for the begin form. */
static int do_cidsysteminfo(CMap *cmap, ifreader *input) {
  // The supplement starts at -1 to mark it as missing; the collection is set at the end only if
  // all three entries were found.
  CIDSysInfo csi = {nullptr, nullptr, -1};
  // simpledict selects the closing token, >> or end, and whether each value must be followed by
  // def. The function's result is error: 0, or -1 for a bad value or a missing def.
  int simpledict = 0, error = 0;
  ifreader_read(input, 254);
  pst_obj *tok;
  while ((tok = next_token(input)) != nullptr) {
    if (PST_MARKTYPE(tok)) {
      simpledict = 1;
      pst_release_obj(tok);
      break;
    }
    if (PST_UNKNOWNTYPE(tok) && pst_length_of(tok) == 5 &&
        memcmp(pst_data_ptr(tok), "begin", 5) == 0) {
      simpledict = 0;
      pst_release_obj(tok);
      break;
    }
    pst_release_obj(tok);
  }
  while (!error && (tok = next_token(input)) != nullptr) {
    if (PST_UNKNOWNTYPE(tok) && simpledict && pst_length_of(tok) == 2 &&
        memcmp(pst_data_ptr(tok), ">>", 2) == 0) {
      pst_release_obj(tok);
      break;
    }
    if (PST_UNKNOWNTYPE(tok) && !simpledict && pst_length_of(tok) == 3 &&
        memcmp(pst_data_ptr(tok), "end", 3) == 0) {
      pst_release_obj(tok);
      break;
    }
    if (PST_NAMETYPE(tok)) {
      const char *key = (const char *)pst_data_ptr(tok);
      bool reg = strcmp(key, "Registry") == 0, ord = strcmp(key, "Ordering") == 0;
      bool sup = strcmp(key, "Supplement") == 0;
      if (reg || ord || sup) {
        pst_obj *val = next_token(input);
        if (!val || (sup ? !PST_INTEGERTYPE(val) : !PST_STRINGTYPE(val))) {
          error = -1;
        } else if (sup) {
          csi.supplement = pst_getIV(val);
        } else {
          char *text = (char *)pst_getSV(val);
          if (reg) {
            free(csi.registry);
            csi.registry = text;
          } else {
            free(csi.ordering);
            csi.ordering = text;
          }
        }
        if (val)
          pst_release_obj(val);
        if (!error && !simpledict && check_next_token(input, "def") < 0)
          error = -1;
      }
    }
    pst_release_obj(tok);
  }
  if (!error && check_next_token(input, "def") < 0)
    error = -1;
  if (!error && csi.registry && csi.ordering && csi.supplement >= 0)
    CMap_set_CIDSysInfo(cmap, &csi);
  free(csi.registry);
  free(csi.ordering);
  return error;
}

// Accepts a file whose first 64 bytes begin with %!PS and contain Resource-CMap further on;
// anything shorter than 64 bytes is refused. The handle is rewound before and after the test, so a
// parse that follows starts at the beginning.
int CMap_parse_check_sig(ov_input_handle handle) {
  if (!handle)
    return -1;
  char sig[65];
  int result = -1;
  ovstub_input_seek(handle, 0, SEEK_SET);
  if (vdd_read_upto(handle, sig, 64) == 64) {
    sig[64] = 0;
    if (strncmp(sig, "%!PS", 4) == 0 && strstr(sig + 4, "Resource-CMap"))
      result = 0;
  }
  ovstub_input_seek(handle, 0, SEEK_SET);
  return result;
}

/* A name followed by a value token and "def". */
static int read_def(ifreader *input, pst_obj **value, bool want_int) {
  // Ownership of the token passes to the caller only on success. On failure it is released here
  // and *value keeps its old content, which in CMap_parse is null, so the release there is
  // skipped.
  pst_obj *tok = next_token(input);
  if (!tok)
    return -1;
  bool ok = want_int ? PST_INTEGERTYPE(tok) : (PST_NAMETYPE(tok) || PST_STRINGTYPE(tok));
  if (!ok || check_next_token(input, "def") < 0) {
    pst_release_obj(tok);
    return -1;
  }
  *value = tok;
  return 0;
}

// Returns 1 for a valid CMap, 0 when the text was read through but CMap_is_valid rejects the
// result, and -1 when a definition or mapping block was malformed or a base CMap was not found.
int CMap_parse(CMap *cmap, ov_input_handle handle) {
  if (!cmap || !handle)
    _ov_abort("CMap_parse: no CMap or input");
  size_t size = ovstub_input_get_size(handle);
  ovstub_input_seek(handle, 0, SEEK_SET);
  ifreader *input = ifreader_create(handle, size, IFREADER_MAX);
  int status = 0, tmpint = -1;
  pst_obj *tok;
  while (status >= 0) {
    // Looks ahead well past one token, because read_def and get_coderange take tokens without a
    // load of their own.
    ifreader_read(input, 2048);
    tok = next_token(input);
    if (!tok)
      break;
    if (PST_NAMETYPE(tok)) {
      const char *key = (const char *)pst_data_ptr(tok);
      pst_obj *val = nullptr;
      if (strcmp(key, "CMapName") == 0) {
        if (read_def(input, &val, false) < 0) {
          status = -1;
        } else {
          char *name = (char *)pst_getSV(val);
          if (name)
            CMap_set_name(cmap, name);
          free(name);
        }
      } else if (strcmp(key, "CMapType") == 0) {
        if (read_def(input, &val, true) < 0)
          status = -1;
        else
          CMap_set_type(cmap, pst_getIV(val));
      } else if (strcmp(key, "WMode") == 0) {
        if (read_def(input, &val, true) < 0)
          status = -1;
        else
          CMap_set_wmode(cmap, pst_getIV(val));
      } else if (strcmp(key, "CIDSystemInfo") == 0) {
        status = do_cidsysteminfo(cmap, input);
      } else if (strcmp(key, "Version") == 0 || strcmp(key, "UIDOffset") == 0 ||
                 strcmp(key, "XUID") == 0) {
        /* skipped */
      } else {
        // Another name may be the base CMap of a usecmap, which only the token after it can tell.
        // That token is consumed either way, so an integer found here does not become tmpint. key
        // points into tok, which is released only at the end of the round and so is still valid
        // for the cache lookup.
        pst_obj *next = next_token(input);
        if (next) {
          if (PST_UNKNOWNTYPE(next) && pst_length_of(next) == 7 &&
              memcmp(pst_data_ptr(next), "usecmap", 7) == 0) {
            int id = CMap_cache_find(key);
            if (id < 0)
              status = -1;
            else
              CMap_set_usecmap(cmap, CMap_cache_get(id));
          }
          pst_release_obj(next);
        }
      }
      if (val)
        pst_release_obj(val);
    } else if (PST_UNKNOWNTYPE(tok)) {
      const char *word = (const char *)pst_data_ptr(tok);
      if (strcmp(word, "begincodespacerange") == 0)
        status = do_codespacerange(cmap, input, tmpint);
      else if (strcmp(word, "beginnotdefrange") == 0)
        status = do_int_mappings(cmap, input, tmpint, true, true, "endnotdefrange");
      else if (strcmp(word, "beginnotdefchar") == 0)
        status = do_int_mappings(cmap, input, tmpint, false, true, "endnotdefchar");
      else if (strcmp(word, "beginbfrange") == 0)
        status = do_bfrange(cmap, input, tmpint);
      else if (strcmp(word, "beginbfchar") == 0)
        status = do_bfchar(cmap, input, tmpint);
      else if (strcmp(word, "begincidrange") == 0)
        status = do_int_mappings(cmap, input, tmpint, true, false, "endcidrange");
      else if (strcmp(word, "begincidchar") == 0)
        status = do_int_mappings(cmap, input, tmpint, false, false, "endcidchar");
    } else if (PST_INTEGERTYPE(tok)) {
      // PostScript puts the count in front of the operator, as in 2 begincidrange, so the latest
      // integer is held until a begin operator uses it.
      tmpint = pst_getIV(tok);
    }
    pst_release_obj(tok);
  }
  ifreader_destroy(input);
  return status < 0 ? -1 : CMap_is_valid(cmap) ? 1 : 0;
}
