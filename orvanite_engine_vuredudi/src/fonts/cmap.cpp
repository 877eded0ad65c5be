/* The CMap record, its building operations with their consistency checks,
 * the decoder and the cache. Values live in a pool of 4,096-byte blocks;
 * the mapping tree has one 256-entry node per input byte. */
#include "fonts/cmap.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fonts/cmap_read.h"
#include "vdd_utils.h"

// Builds CMaps from codespace ranges and code mappings, then decodes byte strings through them.
// Codespace ranges must come first, because the mapping calls reject codes outside them. Accepted
// codes become paths in the node tree, with their output bytes stored in the pool. The decoder
// walks that tree and falls back along the useCMap link when a code has no entry. The cache owns
// the CMaps placed in it and hands them out by index, with the two identity CMaps in front.
static int __silent = 0;

// Mutes just the redefinition warnings of the CID and notdef ranges; the other warnings still
// appear.
void CMap_set_silent(int value) { __silent = value ? 1 : 0; }

enum { MEM_ALLOC_SIZE = 4096 };

CMap *CMap_new(void) {
  CMap *cmap = NEW(1, CMap);
  memset(cmap, 0, sizeof *cmap);
  cmap->type = CMAP_TYPE_CODE_TO_CID;
  cmap->codespace.max = 10;
  cmap->codespace.ranges = NEW(10, rangeDef);
  cmap->mapData = NEW(1, map_block);
  cmap->mapData->prev = nullptr;
  cmap->mapData->pos = 0;
  cmap->mapData->data = NEW(MEM_ALLOC_SIZE, unsigned char);
  // The minimum starts high and the maximum at zero, so the first accepted range or mapping sets
  // both.
  cmap->profile.minBytesIn = 0xFFFF;
  cmap->profile.maxBytesIn = 0;
  cmap->profile.minBytesOut = 0xFFFF;
  cmap->profile.maxBytesOut = 0;
  return cmap;
}

// Follows child nodes through the continue flag, so recursion goes as deep as the longest code.
// The code pointers are not freed here, since they point into the pool.
static void mapDef_release(mapDef *t) {
  if (!t)
    return;
  for (int c = 0; c < 256; c++)
    if (t[c].flag & MAP_LOOKUP_CONTINUE)
      mapDef_release(t[c].next);
  free(t);
}

static mapDef *mapDef_new(void) {
  mapDef *t = NEW(256, mapDef);
  for (int c = 0; c < 256; c++) {
    t[c].flag = MAP_IS_UNDEF;
    t[c].len = 0;
    t[c].code = nullptr;
    t[c].next = nullptr;
  }
  return t;
}

static void release_csi(CIDSysInfo *csi) {
  if (!csi)
    return;
  free(csi->registry);
  free(csi->ordering);
  free(csi);
}

// The CMap behind useCMap is left alone because it is borrowed. Freeing it here would release it
// twice when the cache closes.
void CMap_release(CMap *cmap) {
  if (!cmap)
    return;
  free(cmap->name);
  release_csi(cmap->CSI);
  free(cmap->codespace.ranges);
  mapDef_release(cmap->mapTbl);
  map_block *map = cmap->mapData;
  while (map) {
    map_block *prev = map->prev;
    free(map->data);
    free(map);
    map = prev;
  }
  free(cmap);
}

// The old copy is freed before the new one is made, so name must not point at the CMap's current
// name.
void CMap_set_name(CMap *cmap, const char *name) {
  free(cmap->name);
  cmap->name = xstrdup(name);
}
void CMap_set_type(CMap *cmap, int type) { cmap->type = type; }
void CMap_set_wmode(CMap *cmap, int wmode) { cmap->wmode = wmode; }
int CMap_get_wmode(CMap *cmap) { return cmap->wmode; }
char *CMap_get_name(CMap *cmap) { return cmap->name; }
int CMap_get_type(CMap *cmap) { return cmap->type; }
CIDSysInfo *CMap_get_CIDSysInfo(CMap *cmap) { return cmap->CSI; }

// Keeps its own copies of the strings. A null or incomplete csi clears the stored value and gives
// a warning.
void CMap_set_CIDSysInfo(CMap *cmap, const CIDSysInfo *csi) {
  release_csi(cmap->CSI);
  cmap->CSI = nullptr;
  if (csi && csi->registry && csi->ordering) {
    cmap->CSI = NEW(1, CIDSysInfo);
    cmap->CSI->registry = xstrdup(csi->registry);
    cmap->CSI->ordering = xstrdup(csi->ordering);
    cmap->CSI->supplement = csi->supplement;
  } else {
    vdd_warning("Invalid CIDSystemInfo.");
  }
}

bool CMap_is_Identity(CMap *cmap) {
  return cmap->name &&
         (strcmp(cmap->name, "Identity-H") == 0 || strcmp(cmap->name, "Identity-V") == 0);
}

// An identity CMap needs no mapping tree, but other types do, so one that merely links to another
// CMap without mappings of its own is invalid. The type test relies on the enum running from
// identity to CID-to-code.
bool CMap_is_valid(CMap *cmap) {
  if (!cmap || !cmap->name || cmap->type < CMAP_TYPE_IDENTITY ||
      cmap->type > CMAP_TYPE_CID_TO_CODE || cmap->codespace.num < 1 ||
      (cmap->type != CMAP_TYPE_IDENTITY && !cmap->mapTbl))
    return false;
  if (cmap->useCMap) {
    CIDSysInfo *csi1 = cmap->CSI, *csi2 = cmap->useCMap->CSI;
    // Registry and ordering must agree when both sides have them; a differing supplement is
    // accepted.
    if (csi1 && csi2 &&
        (strcmp(csi1->registry, csi2->registry) || strcmp(csi1->ordering, csi2->ordering))) {
      vdd_warning("CIDSystemInfo mismatched %s <--> %s", cmap->name, cmap->useCMap->name);
      return false;
    }
  }
  return true;
}

int CMap_get_profile(CMap *cmap, int type) {
  switch (type) {
  case CMAP_PROF_TYPE_INBYTES_MIN: return (int)cmap->profile.minBytesIn;
  case CMAP_PROF_TYPE_INBYTES_MAX: return (int)cmap->profile.maxBytesIn;
  case CMAP_PROF_TYPE_OUTBYTES_MIN: return (int)cmap->profile.minBytesOut;
  case CMAP_PROF_TYPE_OUTBYTES_MAX: return (int)cmap->profile.maxBytesOut;
  default: _ov_abort("%s: Unrecognized profile type %d.", "CMap", type);
  }
}

// Hands out bytes from the newest block and never moves older ones, so returned pointers stay
// valid until the CMap is released. Single pieces cannot be freed.
static unsigned char *get_mem(CMap *cmap, size_t size) {
  map_block *map = cmap->mapData;
  /* Larger requests than a block (long values of a bfrange) get a block of
   * their own size. */
  if (map->pos + size >= MEM_ALLOC_SIZE) {
    map_block *prev = map;
    map = NEW(1, map_block);
    // A 5000-byte value gets a block of 5001 bytes. Its position then stands at 5000, so the next
    // request starts a fresh block.
    size_t block = size + 1 > (size_t)MEM_ALLOC_SIZE ? size + 1 : (size_t)MEM_ALLOC_SIZE;
    map->data = NEW(block, unsigned char);
    map->prev = prev;
    map->pos = 0;
    cmap->mapData = map;
  }
  unsigned char *p = map->data + map->pos;
  map->pos += (int32_t)size;
  return p;
}

// Returns -1 for an empty or overlapping range and leaves the CMap unchanged. The bounds are
// copied, so the caller may reuse its buffers.
int CMap_add_codespacerange(CMap *cmap, const unsigned char *codelo, const unsigned char *codehi,
                            size_t dim) {
  if (dim < 1)
    return -1;
  for (int i = 0; i < cmap->codespace.num; i++) {
    rangeDef *csr = &cmap->codespace.ranges[i];
    bool overlap = true;
    // Ranges of different length are compared on their shared leading bytes. One byte position
    // where both new bounds lie outside the old range separates them: <8140>-<9FFC> is apart from
    // <00>-<80> because 81 and 9F both exceed 80.
    for (size_t j = 0; j < (dim < csr->dim ? dim : csr->dim) && overlap; j++) {
      if ((codelo[j] < csr->codeLo[j] || codelo[j] > csr->codeHi[j]) &&
          (codehi[j] < csr->codeLo[j] || codehi[j] > csr->codeHi[j]))
        overlap = false;
    }
    if (overlap) {
      vdd_warning("Overlapping codespace found. (ingored)");
      return -1;
    }
  }
  if (dim < cmap->profile.minBytesIn)
    cmap->profile.minBytesIn = dim;
  if (dim > cmap->profile.maxBytesIn)
    cmap->profile.maxBytesIn = dim;
  if (cmap->codespace.num + 1 > cmap->codespace.max) {
    cmap->codespace.max += 10;
    cmap->codespace.ranges = RENEW(cmap->codespace.ranges, cmap->codespace.max, rangeDef);
  }
  // Taken after the possible RENEW, which can move the array and leave earlier element pointers
  // dangling.
  rangeDef *csr = &cmap->codespace.ranges[cmap->codespace.num];
  csr->dim = dim;
  csr->codeHi = get_mem(cmap, dim);
  csr->codeLo = get_mem(cmap, dim);
  memcpy(csr->codeHi, codehi, dim);
  memcpy(csr->codeLo, codelo, dim);
  cmap->codespace.num++;
  return 0;
}

// Each byte is tested against its own bounds, not the code as one number. With <8140>-<9FFC>, the
// code <8230> fails because 30 is below 40, although its number lies between the ends.
static bool in_codespace(CMap *cmap, const unsigned char *code, size_t dim) {
  for (int i = 0; i < cmap->codespace.num; i++) {
    rangeDef *csr = &cmap->codespace.ranges[i];
    if (csr->dim != dim)
      continue;
    size_t pos = 0;
    for (; pos < dim; pos++)
      if (code[pos] < csr->codeLo[pos] || code[pos] > csr->codeHi[pos])
        break;
    if (pos == dim)
      return true;
  }
  return false;
}

// Gatekeeper for the mapping calls: the ends may differ in the last byte alone, so one tree node
// can hold the whole range. <8140>-<817E> passes this test, <8140>-<8240> does not. On success it
// also widens the input and output length profile.
static int check_range(CMap *cmap, const unsigned char *srclo, const unsigned char *srchi,
                       size_t srcdim, const unsigned char *dst, size_t dstdim) {
  if (!srclo || !srchi || !dst || srcdim < 1 || dstdim < 1 ||
      memcmp(srclo, srchi, srcdim - 1) != 0 || srclo[srcdim - 1] > srchi[srcdim - 1] ||
      !in_codespace(cmap, srclo, srcdim) || !in_codespace(cmap, srchi, srcdim)) {
    vdd_warning("Invalid CMap mapping entry. (ignored)");
    return -1;
  }
  if (srcdim < cmap->profile.minBytesIn)
    cmap->profile.minBytesIn = srcdim;
  if (srcdim > cmap->profile.maxBytesIn)
    cmap->profile.maxBytesIn = srcdim;
  if (dstdim < cmap->profile.minBytesOut)
    cmap->profile.minBytesOut = dstdim;
  if (dstdim > cmap->profile.maxBytesOut)
    cmap->profile.maxBytesOut = dstdim;
  return 0;
}

/* The node holding the last byte of a code; none when a prefix is mapped. */
static mapDef *locate_tbl(CMap *cmap, const unsigned char *code, size_t len) {
  if (!cmap->mapTbl)
    cmap->mapTbl = mapDef_new();
  // For <8140> this steps through slot 81 of the root and returns the child node, where the caller
  // fills slot 40. A one-byte code returns the root itself.
  mapDef *t = cmap->mapTbl;
  for (size_t i = 0; i + 1 < len; i++) {
    unsigned c = code[i];
    // A mapped prefix would end decoding early, so longer codes below it could never be reached.
    if (t[c].flag & MAP_DEFINED) {
      vdd_warning("Ambiguous CMap entry.");
      return nullptr;
    }
    if (!t[c].next)
      t[c].next = mapDef_new();
    // Both the decoder and mapDef_release descend by this flag, so a child without it would be
    // unreachable and leaked.
    t[c].flag |= MAP_LOOKUP_CONTINUE;
    t = t[c].next;
  }
  return t;
}

int CMap_add_cidrange(CMap *cmap, const unsigned char *srclo, const unsigned char *srchi,
                      size_t srcdim, uint16_t base) {
  // Stands in for a destination so that check_range can run; its length of 2 records that CIDs are
  // written as two bytes.
  unsigned char dummy[2] = {0, 0};
  if (check_range(cmap, srclo, srchi, srcdim, dummy, 2) < 0)
    return -1;
  mapDef *cur = locate_tbl(cmap, srclo, srcdim);
  if (!cur)
    return -1;
  unsigned lo = srclo[srcdim - 1], hi = srchi[srcdim - 1];
  for (unsigned c = lo; c <= hi; c++) {
    // The first entry wins, and a slot that leads to longer codes counts as taken too.
    if (cur[c].flag != 0) {
      if (!__silent)
        vdd_warning("Trying to redefine already defined CID mapping. (ignored)");
    } else {
      cur[c].flag = MAP_IS_CID;
      cur[c].len = 2;
      cur[c].code = get_mem(cmap, 2);
      cur[c].code[0] = (unsigned char)(base >> 8);
      cur[c].code[1] = (unsigned char)(base & 0xff);
    }
    if (base == 0xFFFF)
      vdd_warning("CID number too large.");
    // Advances for skipped slots as well, which keeps later codes aligned. With <20>-<22> from CID
    // 100 and 21 already taken, 22 still gets 102.
    base = (uint16_t)(base + 1);
  }
  return 0;
}

int CMap_add_cidchar(CMap *cmap, const unsigned char *src, size_t srcdim, uint16_t dst) {
  return CMap_add_cidrange(cmap, src, src, srcdim, dst);
}

int CMap_add_notdefrange(CMap *cmap, const unsigned char *srclo, const unsigned char *srchi,
                         size_t srcdim, uint16_t dst) {
  unsigned char dummy[2] = {0, 0};
  if (check_range(cmap, srclo, srchi, srcdim, dummy, 2) < 0)
    return -1;
  mapDef *cur = locate_tbl(cmap, srclo, srcdim);
  if (!cur)
    return -1;
  // Every free code in the range gets the same dst, with no counting up as in CMap_add_cidrange.
  for (unsigned c = srclo[srcdim - 1]; c <= srchi[srcdim - 1]; c++) {
    if (cur[c].flag & MAP_DEFINED) {
      if (!__silent)
        vdd_warning("Trying to redefine already defined code mapping. (ignored)");
    } else {
      // Keeps the continue flag, so a child node hanging from this slot is still found and freed.
      cur[c].flag = (cur[c].flag & MAP_LOOKUP_CONTINUE) | MAP_IS_NOTDEF;
      cur[c].code = get_mem(cmap, 2);
      cur[c].len = 2;
      cur[c].code[0] = (unsigned char)(dst >> 8);
      cur[c].code[1] = (unsigned char)(dst & 0xff);
    }
  }
  return 0;
}

int CMap_add_notdefchar(CMap *cmap, const unsigned char *src, size_t srcdim, uint16_t dst) {
  return CMap_add_notdefrange(cmap, src, src, srcdim, dst);
}

// Unlike the CID and notdef calls, a later mapping replaces an earlier one. The value grows by one
// for each code after srclo.
int CMap_add_bfrange(CMap *cmap, const unsigned char *srclo, const unsigned char *srchi,
                     size_t srcdim, const unsigned char *dest, size_t destdim) {
  if (check_range(cmap, srclo, srchi, srcdim, dest, destdim) < 0)
    return -1;
  mapDef *cur = locate_tbl(cmap, srclo, srcdim);
  if (!cur)
    return -1;
  unsigned lo = srclo[srcdim - 1], hi = srchi[srcdim - 1];
  for (unsigned c = lo; c <= hi; c++) {
    // The old storage is reused when the new value fits. Otherwise fresh pool bytes are taken and
    // the old ones stay there until release.
    if ((cur[c].flag & MAP_DEFINED) && cur[c].len >= destdim) {
      /* overwrite in place, keeping the kind */
    } else {
      cur[c].flag = (cur[c].flag & MAP_LOOKUP_CONTINUE) | MAP_IS_CODE;
      cur[c].code = get_mem(cmap, destdim);
    }
    // Starts again from dest for each code, so a carry made for the previous code does not add up.
    memcpy(cur[c].code, dest, destdim);
    unsigned last = dest[destdim - 1] + (c - lo);
    cur[c].code[destdim - 1] = (unsigned char)(last & 0xff);
    // Carries into the higher bytes. With dest <00FE>, the fourth code gives FE + 3 = 101 hex, so
    // the last byte becomes 01 and the byte before it rises to 01, giving <0101>.
    if (last > 255) {
      for (size_t j = destdim - 1; j > 0; j--) {
        cur[c].code[j - 1] = (unsigned char)(cur[c].code[j - 1] + 1);
        if (cur[c].code[j - 1] != 0)
          break;
      }
    }
    // Set last, because the reuse test above needs the length of the old value.
    cur[c].len = destdim;
  }
  return 0;
}

int CMap_add_bfchar(CMap *cmap, const unsigned char *src, size_t srcdim, const unsigned char *dest,
                    size_t destdim) {
  return CMap_add_bfrange(cmap, src, src, srcdim, dest, destdim);
}

// Links ucmap as the fallback for codes that cmap lacks. It is not copied, so it must outlive
// cmap. Set cmap's name and CIDSystemInfo first if they are to be checked here.
void CMap_set_usecmap(CMap *cmap, CMap *ucmap) {
  if (cmap == ucmap)
    _ov_abort("%s: Identical CMap object cannot be used for usecmap CMap: 0x%p=0x%p", "CMap",
              (void *)cmap, (void *)ucmap);
  if (!CMap_is_valid(ucmap))
    _ov_abort("%s: Invalid CMap.", "CMap");
  if (cmap->name && strcmp(cmap->name, ucmap->name) == 0)
    _ov_abort("%s: CMap refering itself not allowed: CMap %s --> %s", "CMap", cmap->name,
              ucmap->name);
  if (cmap->CSI && cmap->CSI->registry && cmap->CSI->ordering && ucmap->CSI) {
    if (strcmp(cmap->CSI->registry, ucmap->CSI->registry) ||
        strcmp(cmap->CSI->ordering, ucmap->CSI->ordering))
      _ov_abort("%s: CMap %s required by %s have different CSI.", "CMap", cmap->name, ucmap->name);
  }
  // The ranges are copied, though mappings are reached by the link, because check_range and
  // handle_undefined look at a CMap's own ranges alone. A range that overlaps an existing one is
  // left out with a warning.
  for (int i = 0; i < ucmap->codespace.num; i++) {
    rangeDef *csr = &ucmap->codespace.ranges[i];
    CMap_add_codespacerange(cmap, csr->codeLo, csr->codeHi, csr->dim);
  }
  cmap->useCMap = ucmap;
}

// Writes a two-byte substitute, CID 0 or U+FFFD for the two usual types, then skips the input
// bytes of the unmapped code.
static void handle_undefined(CMap *cmap, const unsigned char **inbuf, size_t *inbytesleft,
                             unsigned char **outbuf, size_t *outbytesleft) {
  if (*outbytesleft < 2)
    _ov_abort("%s: Buffer overflow.", "CMap");
  switch (cmap->type) {
  case CMAP_TYPE_CODE_TO_CID: memcpy(*outbuf, "\0\0", 2); break;
  case CMAP_TYPE_TO_UNICODE: memcpy(*outbuf, "\xff\xfd", 2); break;
  default:
    vdd_warning("Cannot handle undefined mapping for this type of CMap mapping: %d", cmap->type);
    vdd_warning("<0000> is used for .notdef char.");
    memset(*outbuf, 0, 2);
  }
  *outbuf += 2;
  *outbytesleft -= 2;
  size_t len = 0;
  for (int i = 0; i < cmap->codespace.num; i++) {
    rangeDef *csr = &cmap->codespace.ranges[i];
    // A range longer than the remaining input is passed over, since comparing it would read past
    // the end.
    if (csr->dim > *inbytesleft)
      continue;
    size_t j = 0;
    for (; j < csr->dim; j++)
      if ((*inbuf)[j] < csr->codeLo[j] || (*inbuf)[j] > csr->codeHi[j])
        break;
    if (j == csr->dim) {
      len = csr->dim;
      break;
    }
  }
  // No range matches, so the shortest known code length is skipped, cut to what is left: with a
  // minimum of 2 and one byte remaining, one byte goes.
  if (len == 0) {
    len = cmap->profile.minBytesIn;
    if (len > *inbytesleft)
      len = *inbytesleft;
    if (len == 0) /* never stall: at least one byte goes */
      len = 1;
  }
  *inbuf += len;
  *inbytesleft -= len;
}

// Converts one code and advances both buffers and their counts. Needs at least one input byte,
// which CMap_decode ensures. Truncated input or a full output buffer aborts.
void CMap_decode_char(CMap *cmap, const unsigned char **inbuf, size_t *inbytesleft,
                      unsigned char **outbuf, size_t *outbytesleft) {
  /* The use chain is walked iteratively; a CMap never uses itself, and the
   * cache only links earlier CMaps, so the chain ends. */
  for (;;) {
    if (cmap->type == CMAP_TYPE_IDENTITY) {
      // The whole remaining length is tested, so an odd string aborts at its first character
      // rather than at its last.
      if (*inbytesleft % 2)
        _ov_abort("%s: Invalid/truncated input string.", "CMap");
      if (*outbytesleft < 2)
        _ov_abort("%s: Buffer overflow.", "CMap");
      memcpy(*outbuf, *inbuf, 2);
      *inbuf += 2;
      *outbuf += 2;
      *outbytesleft -= 2;
      *inbytesleft -= 2;
      return;
    }
    if (!cmap->mapTbl) {
      if (cmap->useCMap) {
        cmap = cmap->useCMap;
        continue;
      }
      vdd_warning("No mapping available for this character.");
      handle_undefined(cmap, inbuf, inbytesleft, outbuf, outbytesleft);
      return;
    }
    // The lookup moves a local pointer and leaves *inbuf alone until a mapping is found, so the
    // used CMap can start again from the same first byte.
    const unsigned char *p = *inbuf, *save = *inbuf;
    size_t count = 0;
    mapDef *t = cmap->mapTbl;
    unsigned c = 0;
    for (;;) {
      c = *p++;
      count++;
      if (!(t[c].flag & MAP_LOOKUP_CONTINUE))
        break;
      // The slot needs a further byte but none is left, as when the input ends after the 81 of
      // <8140>.
      if (count >= *inbytesleft)
        _ov_abort("%s: Premature end of input string.", "CMap");
      t = t[c].next;
    }
    if (!(t[c].flag & MAP_DEFINED)) {
      if (cmap->useCMap) {
        cmap = cmap->useCMap;
        continue;
      }
      // By now cmap is the last one in the chain, so its name is reported, and its type and
      // codespace decide the substitute and the skip.
      vdd_warning("No character mapping available.");
      vdd_message(" CMap name: %s\n", cmap->name ? cmap->name : "");
      vdd_message(" input str: ");
      vdd_message("<");
      for (const unsigned char *q = save; q < p; q++)
        vdd_message("%02x", *q);
      vdd_message(">\n");
      handle_undefined(cmap, inbuf, inbytesleft, outbuf, outbytesleft);
      return;
    }
    switch (t[c].flag & MAP_DEFINED) {
    case MAP_IS_CID:
    case MAP_IS_CODE: break;
    // Just warns; the value stored for the notdef range is still written below.
    case MAP_IS_NOTDEF: vdd_warning("Character mapped to .notdef found."); break;
    case MAP_IS_NAME: _ov_abort("%s: CharName mapping not supported.", "CMap");
    default: _ov_abort("%s: Unknown mapping type.", "CMap");
    }
    if (*outbytesleft < t[c].len)
      _ov_abort("%s: Buffer overflow.", "CMap");
    memcpy(*outbuf, t[c].code, t[c].len);
    *outbuf += t[c].len;
    *outbytesleft -= t[c].len;
    *inbytesleft -= count;
    *inbuf = p;
    return;
  }
}

// Returns the number of characters converted, not bytes. It stops when either buffer is used up,
// but a value too long for the room still left aborts.
size_t CMap_decode(CMap *cmap, const unsigned char **inbuf, size_t *inbytesleft,
                   unsigned char **outbuf, size_t *outbytesleft) {
  if (!cmap || !inbuf || !inbytesleft || !outbuf || !outbytesleft)
    _ov_abort("%s: Invalid CMap.", "CMap");
  size_t count = 0;
  while (*inbytesleft > 0 && *outbytesleft > 0) {
    CMap_decode_char(cmap, inbuf, inbytesleft, outbuf, outbytesleft);
    count++;
  }
  return count;
}

/* ------------------------------------------------------------------ cache */

static struct {
  int num;
  int max;
  // An ID is an index into this array. Entries are not moved to other slots or removed singly, so
  // an ID holds until the cache closes.
  CMap **cmaps;
} *__cache = nullptr;

enum { CMAP_CACHE_ALLOC_SIZE = 16 };

void CMap_cache_init(void) {
  static const unsigned char range_min[2] = {0x00, 0x00};
  static const unsigned char range_max[2] = {0xff, 0xff};
  if (__cache)
    _ov_abort("%s: Already initialized.", "CMap");
  __cache = (decltype(__cache))vdd_new(sizeof *__cache);
  __cache->max = CMAP_CACHE_ALLOC_SIZE;
  __cache->cmaps = NEW(__cache->max, CMap *);
  __cache->num = 0;
  // Fixes Identity-H as ID 0 and Identity-V as ID 1, matching their writing modes 0 and 1.
  for (int wmode = 0; wmode < 2; wmode++) {
    CMap *cmap = CMap_new();
    CMap_set_name(cmap, wmode ? "Identity-V" : "Identity-H");
    CMap_set_type(cmap, CMAP_TYPE_IDENTITY);
    CMap_set_wmode(cmap, wmode);
    CMap_set_CIDSysInfo(cmap, &CSI_IDENTITY);
    CMap_add_codespacerange(cmap, range_min, range_max, 2);
    __cache->cmaps[__cache->num++] = cmap;
  }
}

// The pointer survives later growth of the cache, since just the array of pointers is reallocated,
// not the CMaps.
CMap *CMap_cache_get(int id) {
  if (!__cache)
    _ov_abort("%s: CMap cache not initialized.", "CMap");
  if (id < 0 || id >= __cache->num)
    _ov_abort("Invalid CMap ID %d", id);
  return __cache->cmaps[id];
}

// Must run before a write at index num; it adds 16 slots when the array is full.
static void cache_grow(void) {
  if (__cache->num >= __cache->max) {
    __cache->max += CMAP_CACHE_ALLOC_SIZE;
    __cache->cmaps = RENEW(__cache->cmaps, __cache->max, CMap *);
  }
}

// Looks among loaded CMaps without opening a file, and creates the cache on first use.
int CMap_cache_find_made(const char *cmap_name) {
  if (!__cache)
    CMap_cache_init();
  for (int id = 0; id < __cache->num; id++) {
    const char *name = __cache->cmaps[id]->name;
    // A CMap fresh from CMap_new has no name yet, so an entry still being parsed may have none.
    if (name && strcmp(cmap_name, name) == 0)
      return id;
  }
  return -1;
}

// Loads the CMap on a miss. A missing file or a bad signature returns -1 before a slot is taken,
// while a parse failure aborts.
int CMap_cache_find(const char *cmap_name) {
  if (int id = CMap_cache_find_made(cmap_name); id >= 0)
    return id;
  ov_input_handle handle = ovstub_input_open(cmap_name, OV_INPUT_FORMAT_CMAP, 0);
  if (!handle)
    return -1;
  if (CMap_parse_check_sig(handle) < 0) {
    ovstub_input_close(handle);
    return -1;
  }
  if (vdd_conf.verbose_level > 0)
    vdd_message("(CMap:%s", cmap_name);
  cache_grow();
  // The slot is claimed before parsing, so a CMap that the parser might load through the cache
  // gets another index and cannot overwrite this one.
  int id = __cache->num;
  __cache->num++;
  __cache->cmaps[id] = CMap_new();
  if (CMap_parse(__cache->cmaps[id], handle) < 0)
    _ov_abort("%s: Parsing CMap file failed.", "CMap");
  ovstub_input_close(handle);
  if (vdd_conf.verbose_level > 0)
    vdd_message(")");
  return id;
}

// Takes ownership: the CMap is freed when the cache closes. Unlike the find calls it does not
// create the cache, and a name already present aborts.
int CMap_cache_add(CMap *cmap) {
  if (!CMap_is_valid(cmap))
    _ov_abort("%s: Invalid CMap.", "CMap");
  if (!__cache)
    _ov_abort("%s: CMap cache not initialized.", "CMap");
  for (int id = 0; id < __cache->num; id++) {
    const char *name = __cache->cmaps[id]->name;
    if (name && strcmp(cmap->name, name) == 0)
      _ov_abort("%s: CMap \"%s\" already defined.", "CMap", cmap->name);
  }
  cache_grow();
  int id = __cache->num;
  __cache->cmaps[id] = cmap;
  __cache->num++;
  return id;
}

void CMap_cache_close(void) {
  if (!__cache)
    return;
  for (int id = 0; id < __cache->num; id++)
    CMap_release(__cache->cmaps[id]);
  free(__cache->cmaps);
  free(__cache);
  // Lets CMap_cache_init run again, which would otherwise abort.
  __cache = nullptr;
}

// Invalidates all IDs and pointers obtained from the cache, and turns the muted warnings back on.
void CMap_cache_reset_global_state(void) {
  CMap_cache_close();
  __silent = 0;
}
