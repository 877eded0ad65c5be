/* The PostScript tokenizer shared by the CMap parser and the Type 1 loader:
 * it cuts text into tokens, each a small tagged object. There is no
 * interpreter; operators come back as tokens of kind unknown holding their
 * text. Every reader stops at the given end, where the text holds a NUL. */
#pragma once

#include <stdint.h>

enum {
  PST_TYPE_UNKNOWN = -1,
  PST_TYPE_NULL = 0,
  PST_TYPE_BOOLEAN = 1,
  PST_TYPE_INTEGER = 2,
  PST_TYPE_REAL = 3,
  PST_TYPE_STRING = 5,
  PST_TYPE_NAME = 6,
  PST_TYPE_MARK = 7,
};

struct pst_obj {
  int32_t type;
  void *data;
};

#define PST_NULLTYPE(o) (pst_type_of(o) == PST_TYPE_NULL)
#define PST_BOOLEANTYPE(o) (pst_type_of(o) == PST_TYPE_BOOLEAN)
#define PST_INTEGERTYPE(o) (pst_type_of(o) == PST_TYPE_INTEGER)
#define PST_REALTYPE(o) (pst_type_of(o) == PST_TYPE_REAL)
#define PST_NUMBERTYPE(o) (PST_INTEGERTYPE(o) || PST_REALTYPE(o))
#define PST_STRINGTYPE(o) (pst_type_of(o) == PST_TYPE_STRING)
#define PST_NAMETYPE(o) (pst_type_of(o) == PST_TYPE_NAME)
#define PST_MARKTYPE(o) (pst_type_of(o) == PST_TYPE_MARK)
#define PST_UNKNOWNTYPE(o) (pst_type_of(o) == PST_TYPE_UNKNOWN)

pst_obj *pst_get_token(unsigned char **inbuf, unsigned char *inbufend);
pst_obj *pst_parse_name(unsigned char **inbuf, unsigned char *inbufend);
pst_obj *pst_parse_number(unsigned char **inbuf, unsigned char *inbufend);
pst_obj *pst_parse_boolean(unsigned char **inbuf, unsigned char *inbufend);
pst_obj *pst_parse_null(unsigned char **inbuf, unsigned char *inbufend);
pst_obj *pst_parse_string(unsigned char **inbuf, unsigned char *inbufend);

pst_obj *pst_new_obj(int32_t type, void *data);
pst_obj *pst_new_mark(void);
void pst_release_obj(pst_obj *obj);

int32_t pst_type_of(pst_obj *obj);
int32_t pst_length_of(pst_obj *obj);
int32_t pst_getIV(pst_obj *obj);
double pst_getRV(pst_obj *obj);
unsigned char *pst_getSV(pst_obj *obj);
void *pst_data_ptr(pst_obj *obj);
