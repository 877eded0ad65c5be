/* CMaps: codespace ranges and a byte-indexed mapping tree from input codes
 * to CIDs, Unicode text or byte codes; the decoder; and the process-wide
 * CMap cache that gives every CMap an integer id (0 "Identity-H",
 * 1 "Identity-V"). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fonts/cid.h"

enum {
  CMAP_TYPE_IDENTITY = 0,
  CMAP_TYPE_CODE_TO_CID = 1,
  CMAP_TYPE_TO_UNICODE = 2,
  CMAP_TYPE_CID_TO_CODE = 3,
};

enum {
  CMAP_PROF_TYPE_INBYTES_MIN = 0,
  CMAP_PROF_TYPE_INBYTES_MAX = 1,
  CMAP_PROF_TYPE_OUTBYTES_MIN = 2,
  CMAP_PROF_TYPE_OUTBYTES_MAX = 3,
};

/* Kinds of mapping held by a tree entry (bits 0 to 3 of its flag). */
enum {
  MAP_IS_UNDEF = 0,
  MAP_IS_CID = 1 << 0,
  MAP_IS_NAME = 1 << 1,
  MAP_IS_CODE = 1 << 2,
  MAP_IS_NOTDEF = 1 << 3,
  MAP_DEFINED = 0x0f,
  MAP_LOOKUP_CONTINUE = 1 << 4,
};

struct rangeDef {
  size_t dim;
  unsigned char *codeLo;
  unsigned char *codeHi;
};

struct mapDef {
  int32_t flag;
  size_t len;
  unsigned char *code; /* into the CMap's value pool */
  mapDef *next;        /* with MAP_LOOKUP_CONTINUE */
};

struct map_block {
  unsigned char *data;
  map_block *prev;
  int32_t pos;
};

struct CMap {
  char *name;
  int32_t type;
  int32_t wmode;
  CIDSysInfo *CSI;
  CMap *useCMap;
  struct {
    int32_t num;
    int32_t max;
    rangeDef *ranges;
  } codespace;
  mapDef *mapTbl;
  map_block *mapData;
  int32_t flags;
  struct {
    size_t minBytesIn, maxBytesIn, minBytesOut, maxBytesOut;
  } profile;
};

CMap *CMap_new(void);
void CMap_release(CMap *cmap);
void CMap_set_name(CMap *cmap, const char *name);
void CMap_set_type(CMap *cmap, int type);
void CMap_set_wmode(CMap *cmap, int wmode);
int CMap_get_wmode(CMap *cmap);
char *CMap_get_name(CMap *cmap);
int CMap_get_type(CMap *cmap);
void CMap_set_CIDSysInfo(CMap *cmap, const CIDSysInfo *csi);
CIDSysInfo *CMap_get_CIDSysInfo(CMap *cmap);
bool CMap_is_Identity(CMap *cmap);
bool CMap_is_valid(CMap *cmap);
int CMap_get_profile(CMap *cmap, int type);
void CMap_set_silent(int value);

int CMap_add_codespacerange(CMap *cmap, const unsigned char *codelo, const unsigned char *codehi,
                            size_t dim);
int CMap_add_cidrange(CMap *cmap, const unsigned char *srclo, const unsigned char *srchi,
                      size_t srcdim, uint16_t base);
int CMap_add_cidchar(CMap *cmap, const unsigned char *src, size_t srcdim, uint16_t dst);
int CMap_add_notdefrange(CMap *cmap, const unsigned char *srclo, const unsigned char *srchi,
                         size_t srcdim, uint16_t dst);
int CMap_add_notdefchar(CMap *cmap, const unsigned char *src, size_t srcdim, uint16_t dst);
int CMap_add_bfrange(CMap *cmap, const unsigned char *srclo, const unsigned char *srchi,
                     size_t srcdim, const unsigned char *dest, size_t destdim);
int CMap_add_bfchar(CMap *cmap, const unsigned char *src, size_t srcdim, const unsigned char *dest,
                    size_t destdim);
void CMap_set_usecmap(CMap *cmap, CMap *ucmap);

void CMap_decode_char(CMap *cmap, const unsigned char **inbuf, size_t *inbytesleft,
                      unsigned char **outbuf, size_t *outbytesleft);
size_t CMap_decode(CMap *cmap, const unsigned char **inbuf, size_t *inbytesleft,
                   unsigned char **outbuf, size_t *outbytesleft);

void CMap_cache_init(void);
CMap *CMap_cache_get(int id);
int CMap_cache_find(const char *cmap_name);
/* A CMap already in the cache, or -1; no file is looked for. */
int CMap_cache_find_made(const char *cmap_name);
void CMap_cache_close(void);
/* Drops a cache that a conversion ended by a fatal error left behind. */
void CMap_cache_reset_global_state(void);
int CMap_cache_add(CMap *cmap);
