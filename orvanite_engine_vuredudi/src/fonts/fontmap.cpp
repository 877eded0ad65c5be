/* Font map files and records. A map line tells, for one TeX font name, the
 * font file, the encoding and options. Two line syntaxes exist (dvips and
 * vuredudi); the first line of a file that is not neutral fixes which one the
 * file uses. Simple dvips lines of appended map files are kept as raw text
 * and parsed only when their font is first looked up, since a document uses
 * a handful of the tens of thousands of fonts those files list: such a line
 * costs a scan, and one entry of an index over the map file's text once the
 * table has been used for more than a few names; the text is read whole and
 * stays loaded until the maps are closed. */
#include "fonts/fontmap.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>

#include <string_view>
#include <vector>

#include "fonts/pdffont.h"
#include "orvanite/name_table.hpp"
#include "fonts/subfont.h"
#include "vdd_utils.h"

#define FONTMAP_BUCKETS 65537
#define MAP_LINE_MAX 1024
/* Far beyond any real map (the largest distribution's lists 45,000 fonts in
 * 5 MB), and within what one allocation here can ask for. */
#define MAP_TEXT_MAX ((size_t)1 << 30)

/* A table value: a parsed record, or the raw text of a line not parsed yet. */
struct fontmap_value {
  fontmap_record *rec;
  char *raw;
};

static ht_table *fontmap = nullptr;

/* Lines not parsed yet, by font name: the first simple line of each name
 * that the table did not hold when the line was read. A name is in the
 * table or here, never in both: every use of the table first moves the
 * name's line from here into it (as a raw value), so the table behaves as
 * if each line had been entered when it was read. */
static orvanite::NameTable<const char *> lazy_lines; /* the NUL-terminated line; null once moved */
/* Until the table has been used more than LAZY_SCANS_MAX times, the kept
 * lines are not indexed: they wait here in the order read, and each use
 * looks its name up by a scan. A conversion that uses the table for a few
 * names (a document of OpenType fonts) then never indexes the tens of
 * thousands of lines of a large map; past the limit they all go into
 * `lazy_lines`, in order. */
struct pending_line {
  std::string_view key;
  const char *line;
  bool moved; /* its name's line moved into the table after it was read */
};
static std::vector<pending_line> pending_lines;
static bool lazy_indexed = false;
static int lazy_scans = 0;
#define LAZY_SCANS_MAX 8
/* Two bits per waiting name in a filter of 2^21 bits, so that a use of the
 * table for a name no waiting line has (each eager line of a map, each
 * OpenType font) needs no scan: a clear bit rules the name out. */
static std::vector<uint64_t> pending_filter;
#define PENDING_FILTER_BITS ((uint64_t)1 << 21)

static void pending_filter_add(std::string_view key) {
  if (pending_filter.empty())
    pending_filter.assign(PENDING_FILTER_BITS / 64, 0);
  const uint64_t h = orvanite::name_hash(key);
  for (uint64_t bit : {h % PENDING_FILTER_BITS, (h >> 32) % PENDING_FILTER_BITS})
    pending_filter[bit / 64] |= (uint64_t)1 << (bit % 64);
}

static bool pending_filter_may_hold(std::string_view key) {
  if (pending_filter.empty())
    return false;
  const uint64_t h = orvanite::name_hash(key);
  for (uint64_t bit : {h % PENDING_FILTER_BITS, (h >> 32) % PENDING_FILTER_BITS})
    if (!(pending_filter[bit / 64] & ((uint64_t)1 << (bit % 64))))
      return false;
  return true;
}
/* The texts the lines lie in: map files read whole, and the pieces of
 * over-long lines. */
static std::vector<char *> lazy_texts;

static char *mstrdup(const char *s) {
  if (!s)
    return nullptr;
  char *r = NEW(strlen(s) + 1, char);
  strcpy(r, s);
  return r;
}

static char *mstrndup(const char *s, size_t n) {
  char *r = NEW(n + 1, char);
  memcpy(r, s, n);
  r[n] = '\0';
  return r;
}

void pdf_init_fontmap_record(fontmap_record *mrec) {
  mrec->map_name = nullptr;
  mrec->font_name = nullptr;
  mrec->enc_name = nullptr;
  mrec->charmap.sfd_name = nullptr;
  mrec->charmap.subfont_id = nullptr;
  mrec->opt.slant = 0.0;
  mrec->opt.extend = 1.0;
  mrec->opt.bold = 0.0;
  mrec->opt.code_map = -1;
  mrec->opt.flags = 0;
  mrec->opt.layout_options = nullptr;
  mrec->opt.tounicode = nullptr;
  mrec->opt.collection_text = nullptr;
  mrec->opt.index = 0;
  mrec->opt.style = 0;
  mrec->opt.stem_v = -1;
  mrec->opt.native = 0;
}

void pdf_clear_fontmap_record(fontmap_record *mrec) {
  free(mrec->map_name);
  free(mrec->enc_name);
  free(mrec->font_name);
  free(mrec->charmap.sfd_name);
  free(mrec->charmap.subfont_id);
  free(mrec->opt.layout_options);
  free(mrec->opt.tounicode);
  free(mrec->opt.collection_text);
  pdf_init_fontmap_record(mrec);
}

void pdf_copy_fontmap_record(fontmap_record *dst, const fontmap_record *src) {
  dst->map_name = mstrdup(src->map_name);
  dst->enc_name = mstrdup(src->enc_name);
  dst->font_name = mstrdup(src->font_name);
  dst->charmap.sfd_name = mstrdup(src->charmap.sfd_name);
  dst->charmap.subfont_id = mstrdup(src->charmap.subfont_id);
  dst->opt = src->opt;
  dst->opt.layout_options = mstrdup(src->opt.layout_options);
  dst->opt.tounicode = mstrdup(src->opt.tounicode);
  dst->opt.collection_text = mstrdup(src->opt.collection_text);
}

static void release_value(void *v) {
  fontmap_value *value = (fontmap_value *)v;
  if (!value)
    return;
  if (value->rec) {
    pdf_clear_fontmap_record(value->rec);
    free(value->rec);
  }
  free(value->raw);
  free(value);
}

void pdf_init_fontmaps(void) {
  if (fontmap)
    pdf_close_fontmaps();
  fontmap = NEW(1, ht_table);
  ht_init_table_sized(fontmap, release_value, FONTMAP_BUCKETS);
}

static void clear_lazy_lines(void) {
  lazy_lines.clear();
  pending_lines.clear();
  pending_lines.shrink_to_fit();
  pending_filter.clear();
  pending_filter.shrink_to_fit();
  lazy_indexed = false;
  lazy_scans = 0;
  for (char *text : lazy_texts)
    free(text);
  lazy_texts.clear();
  lazy_texts.shrink_to_fit();
}

void pdf_close_fontmaps(void) {
  if (fontmap) {
    ht_clear_table(fontmap);
    free(fontmap);
  }
  fontmap = nullptr;
  clear_lazy_lines();
  release_sfd_record();
}

/* ---------------------------------------------------------- subfont keys */

/* "prefix@sfd@suffix": answers prefix+suffix and the SFD name, else none. */
static char *chop_sfd_name(const char *tex_name, char **sfd_name) {
  *sfd_name = nullptr;
  const char *p = strchr(tex_name, '@');
  if (!p || p == tex_name || p[1] == '\0')
    return nullptr;
  const char *q = strchr(p + 1, '@');
  if (!q || q == p + 1)
    return nullptr;
  size_t prefix = (size_t)(p - tex_name);
  size_t suffix = strlen(q + 1);
  char *fontname = NEW(prefix + suffix + 1, char);
  memcpy(fontname, tex_name, prefix);
  memcpy(fontname + prefix, q + 1, suffix + 1);
  *sfd_name = mstrndup(p + 1, (size_t)(q - p - 1));
  return fontname;
}

static char *make_subfont_name(const char *map_name, const char *sfd_name, const char *sub_id) {
  const char *p = strchr(map_name, '@');
  if (!p)
    return nullptr;
  const char *q = strchr(p + 1, '@');
  if (!q || (size_t)(q - p - 1) != strlen(sfd_name))
    return nullptr;
  size_t prefix = (size_t)(p - map_name);
  size_t n = prefix + strlen(sub_id) + strlen(q + 1) + 1;
  char *tfm = NEW(n, char);
  memcpy(tfm, map_name, prefix);
  snprintf(tfm + prefix, n - prefix, "%s%s", sub_id, q + 1);
  return tfm;
}

/* --------------------------------------------------------------- values */

static inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
static inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

static void skip_blank(const char **pp, const char *endptr) {
  while (*pp < endptr && is_blank(**pp))
    (*pp)++;
}

static char *parse_string_value(const char **pp, const char *endptr) {
  const char *p = *pp;
  if (p >= endptr)
    return nullptr;
  char *q;
  if (*p == '"') {
    q = parse_c_string(&p, endptr);
  } else {
    const char *start = p;
    while (p < endptr && !is_space(*p))
      p++;
    if (p == start)
      return nullptr;
    q = mstrndup(start, (size_t)(p - start));
  }
  *pp = p;
  return q;
}

/* Optional sign, then digits of the base; base 0 picks it from the prefix. */
static char *parse_integer_value(const char **pp, const char *endptr, int base) {
  const char *p = *pp;
  int has_sign = 0, has_prefix = 0;
  if (p < endptr && (*p == '+' || *p == '-')) {
    has_sign = 1;
    p++;
  }
  if ((base == 0 || base == 16) && p + 2 <= endptr && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
    has_prefix = 1;
  }
  if (base == 0) {
    if (p < endptr && *p == '0')
      base = 8;
    else
      base = 10;
  }
  int n = 0;
  while (p < endptr) {
    char c = *p;
    bool ok = (base <= 10) ? (c >= '0' && c < '0' + base)
                           : (isdigit((unsigned char)c) || (c >= 'a' && c < 'a' + base - 10) ||
                              (c >= 'A' && c < 'A' + base - 10));
    if (!ok)
      break;
    p++;
    n++;
  }
  if (n == 0)
    return nullptr;
  (void)has_sign;
  (void)has_prefix;
  char *q = mstrndup(*pp, (size_t)(p - *pp));
  *pp = p;
  return q;
}

/* ----------------------------------------------------- font name options */

/* Strips ":index:", "!", "/collection" and ",Style" from the font name. */
static void fontmap_parse_mapdef_fontname(fontmap_record *mrec) {
  char *whole = mrec->font_name;
  if (!whole)
    return;
  const char *p = whole;
  if (p[0] == ':' && isdigit((unsigned char)p[1])) {
    const char *q = p + 1;
    long idx = strtol(q, (char **)&q, 10);
    if (*q == ':') {
      mrec->opt.index = (int32_t)idx;
      p = q + 1;
    } else {
      mrec->opt.index = 0;
      p = whole;
    }
  }
  if (p[0] == '!') {
    p++;
    if (p[0] == '\0')
      _ov_abort("Invalid map record: %s (--> %s)", whole, p);
    mrec->opt.flags |= FONTMAP_FLAG_NO_EMBED;
  }
  const char *slash = strchr(p, '/');
  const char *comma = strchr(p, ',');
  if (slash && comma && comma < slash)
    slash = nullptr; /* a "/" inside the style part is not a collection */
  if (slash == p)
    _ov_abort("Invalid map record: %s (--> %s)", whole, p);
  if (comma == p)
    _ov_abort("Invalid map record: %s (--> %s)", whole, p);
  const char *name_end = slash ? slash : (comma ? comma : p + strlen(p));
  if (slash) {
    const char *ct = slash + 1;
    const char *ct_end = comma ? comma : ct + strlen(ct);
    if (ct_end == ct) {
      if (!comma)
        _ov_abort("Invalid map record: %s.", whole);
    } else {
      free(mrec->opt.collection_text);
      mrec->opt.collection_text = mstrndup(ct, (size_t)(ct_end - ct));
    }
  }
  if (comma) {
    const char *st = comma + 1;
    if (!strncmp(st, "BoldItalic", 10)) {
      if (st[10])
        _ov_abort("Invalid map record: %s (--> %s)", whole, st);
      mrec->opt.style = 3;
    } else if (!strncmp(st, "Bold", 4)) {
      if (st[4])
        _ov_abort("Invalid map record: %s (--> %s)", whole, st);
      mrec->opt.style = 1;
    } else if (!strncmp(st, "Italic", 6)) {
      if (st[6])
        _ov_abort("Invalid map record: %s (--> %s)", whole, st);
      mrec->opt.style = 2;
    }
  }
  mrec->font_name = mstrndup(p, (size_t)(name_end - p));
  free(whole);
}

/* ------------------------------------------------------- option parsing */

static int fontmap_parse_mapdef_dpm(fontmap_record *mrec, const char *mapdef, const char *endptr) {
  const char *p = mapdef;
  skip_blank(&p, endptr);
  if (p < endptr && *p != '-') {
    mrec->enc_name = parse_string_value(&p, endptr);
    skip_blank(&p, endptr);
  }
  if (p < endptr && *p != '-') {
    mrec->font_name = parse_string_value(&p, endptr);
    skip_blank(&p, endptr);
  }
  if (mrec->font_name)
    fontmap_parse_mapdef_fontname(mrec);

  skip_blank(&p, endptr);
  while (p + 1 < endptr && *p != '\r' && *p != '\n' && *p == '-') {
    char option = p[1];
    p += 2;
    skip_blank(&p, endptr);
    switch (option) {
    case 'r': break;
    case 'e':
    case 'b':
    case 's': {
      char *q = parse_float_decimal(&p, endptr);
      if (!q) {
        vdd_warning("Missing a number value for '%c' option.", option);
        return -1;
      }
      double v = atof(q);
      if (option == 'e') {
        if (v <= 0.0) {
          vdd_warning("Invalid value for 'e' option: %s", q);
          free(q);
          return -1;
        }
        mrec->opt.extend = v;
      } else if (option == 'b') {
        if (v <= 0.0) {
          vdd_warning("Invalid value for 'b' option: %s", q);
          free(q);
          return -1;
        }
        mrec->opt.bold = v;
      } else {
        mrec->opt.slant = v;
      }
      free(q);
      break;
    }
    case 'i': {
      char *q = parse_integer_value(&p, endptr, 10);
      if (!q) {
        vdd_warning("Missing TTC index number...");
        return -1;
      }
      mrec->opt.index = atoi(q);
      free(q);
      break;
    }
    case 'p': {
      char *q = parse_integer_value(&p, endptr, 0);
      if (!q) {
        vdd_warning("Missing a number for 'p' option.");
        return -1;
      }
      long v = strtol(q, nullptr, 0);
      if (v < 0 || v > 16)
        vdd_warning("Invalid value for option 'p': %s", q);
      else
        mrec->opt.code_map = (int32_t)(v << 16);
      free(q);
      break;
    }
    case 'l': {
      char *q = parse_string_value(&p, endptr);
      if (!q) {
        vdd_warning("Missing string value for option 'l'.");
        return -1;
      }
      free(mrec->opt.layout_options);
      mrec->opt.layout_options = q;
      break;
    }
    case 'u': {
      char *q = parse_string_value(&p, endptr);
      if (!q) {
        vdd_warning("Missing string value for option 'u'.");
        return -1;
      }
      free(mrec->opt.tounicode);
      mrec->opt.tounicode = q;
      break;
    }
    case 'v': {
      char *q = parse_integer_value(&p, endptr, 10);
      if (!q) {
        vdd_warning("Missing a number for 'v' option.");
        return -1;
      }
      mrec->opt.stem_v = (int32_t)strtol(q, nullptr, 0);
      free(q);
      break;
    }
    case 'm': {
      if (p >= endptr || is_space(*p)) {
        vdd_warning("Missing value for option 'm'.");
        return -1;
      }
      if (*p == '<') {
        if (p + 4 <= endptr && p[3] == '>' && xtoi(p[1]) >= 0 && xtoi(p[2]) >= 0) {
          int v = xtoi(p[1]) * 16 + xtoi(p[2]);
          mrec->opt.code_map = (v & 0xff) << 8;
          p += 4;
        } else {
          vdd_warning("Invalid value for option 'm': %s", p);
          return -1;
        }
      } else if (p + 4 <= endptr && !memcmp(p, "sfd:", 4)) {
        p += 4;
        skip_blank(&p, endptr);
        char *q = parse_string_value(&p, endptr);
        char *r = q ? strchr(q, ',') : nullptr;
        if (!r) {
          vdd_warning("Invalid value for option 'm': %s", q ? q : "");
          free(q);
          return -1;
        }
        *r = '\0';
        const char *id = r + 1;
        while (is_blank(*id))
          id++;
        if (!*id) {
          vdd_warning("Invalid value for option 'm': %s,", q);
          free(q);
          return -1;
        }
        free(mrec->charmap.sfd_name);
        free(mrec->charmap.subfont_id);
        mrec->charmap.sfd_name = mstrdup(q);
        mrec->charmap.subfont_id = mstrdup(id);
        free(q);
      } else if (p + 4 <= endptr && !memcmp(p, "pad:", 4)) {
        p += 4;
        skip_blank(&p, endptr);
        char *q = parse_integer_value(&p, endptr, 16);
        if (!q) {
          vdd_warning("Invalid value for option 'm'.");
          return -1;
        }
        if (p < endptr && !is_space(*p)) {
          vdd_warning("Invalid value for option 'm': %s", q);
          free(q);
          return -1;
        }
        long v = strtol(q, nullptr, 16);
        mrec->opt.code_map = (int32_t)((v & 0xff) << 8);
        free(q);
      } else {
        vdd_warning("Invalid value for option 'm'.");
        return -1;
      }
      break;
    }
    case 'w': {
      char *q = parse_integer_value(&p, endptr, 10);
      if (!q) {
        vdd_warning("Missing wmode value...");
        return -1;
      }
      if (!mrec->enc_name || strcmp(mrec->enc_name, "unicode")) {
        vdd_warning("Fontmap option 'w' meaningless for encoding other than \"unicode\".");
        free(q);
        return -1;
      }
      int v = atoi(q);
      if (v == 1)
        mrec->opt.flags |= FONTMAP_FLAG_VERTICAL;
      else if (v == 0)
        mrec->opt.flags &= ~FONTMAP_FLAG_VERTICAL;
      else
        vdd_warning("Invalid value for option 'w': %s", q);
      free(q);
      break;
    }
    default: vdd_warning("Unrecognized font map option: '%c'", option); return -1;
    }
    skip_blank(&p, endptr);
  }
  if (p < endptr && *p != '\r' && *p != '\n') {
    vdd_warning("Invalid char in fontmap line: %c", *p);
    return -1;
  }
  return 0;
}

static int fontmap_parse_mapdef_dps(fontmap_record *mrec, const char *mapdef, const char *endptr) {
  const char *p = mapdef;
  skip_blank(&p, endptr);
  /* The PostScript font name matters only for a line that names no font
   * file: a standard PDF font is then used by name (see the end). */
  char *ps_name = nullptr;
  if (p < endptr && *p != '"' && *p != '<') {
    ps_name = parse_string_value(&p, endptr);
    if (!ps_name) {
      vdd_warning("Missing a PostScript font name.");
      return -1;
    }
  } else if (p >= endptr) {
    vdd_warning("Missing a PostScript font name.");
    return -1;
  }
  skip_blank(&p, endptr);
  while (p < endptr && *p != '\r' && *p != '\n') {
    if (*p == '<') {
      p++;
      if (p < endptr && (*p == '[' || *p == '<'))
        p++;
      skip_blank(&p, endptr);
      char *q = parse_string_value(&p, endptr);
      if (q) {
        size_t n = strlen(q);
        if (n > 4 && !strcmp(q + n - 4, ".enc")) {
          free(mrec->enc_name);
          mrec->enc_name = q;
        } else {
          free(mrec->font_name);
          mrec->font_name = q;
        }
      }
    } else if (*p == '"') {
      const char *start = ++p;
      while (p < endptr && *p != '"')
        p++;
      const char *stop = p;
      if (p < endptr)
        p++;
      /* Tokens in the instructions; only SlantFont and ExtendFont matter. */
      const char *t = start;
      char *last_number = nullptr;
      while (t < stop) {
        while (t < stop && is_space(*t))
          t++;
        if (t >= stop)
          break;
        const char *tok = t;
        while (t < stop && !is_space(*t))
          t++;
        size_t n = (size_t)(t - tok);
        if (n == 9 && !memcmp(tok, "SlantFont", 9) && last_number) {
          mrec->opt.slant = atof(last_number);
        } else if (n == 10 && !memcmp(tok, "ExtendFont", 10) && last_number) {
          mrec->opt.extend = atof(last_number);
        }
        free(last_number);
        last_number = nullptr;
        const char *np = tok;
        char *num = parse_float_decimal(&np, tok + n);
        if (num && np == tok + n)
          last_number = num;
        else
          free(num);
      }
      free(last_number);
    } else if (isdigit((unsigned char)*p)) {
      /* The font flags field of dvips map lines: not used here. */
      while (p < endptr && isdigit((unsigned char)*p))
        p++;
      if (p < endptr && !is_space(*p)) {
        vdd_warning("Invalid char in fontmap line: %c", *p);
        free(ps_name);
        return -1;
      }
    } else {
      vdd_warning("Invalid char in fontmap line: %c", *p);
      free(ps_name);
      return -1;
    }
    skip_blank(&p, endptr);
  }
  /* "ptmr8r Times-Roman <8r.enc": no file, since every PDF reader has the
   * font. Any other line without a file keeps the map key as file name. */
  if (!mrec->font_name && pdf_font_is_standard_name(ps_name)) {
    mrec->font_name = ps_name;
    ps_name = nullptr;
  }
  free(ps_name);
  return 0;
}

static void fill_in_defaults(fontmap_record *mrec, const char *tex_name) {
  if (mrec->enc_name && (!strcmp(mrec->enc_name, "default") || !strcmp(mrec->enc_name, "none"))) {
    free(mrec->enc_name);
    mrec->enc_name = nullptr;
  }
  if (mrec->font_name &&
      (!strcmp(mrec->font_name, "default") || !strcmp(mrec->font_name, "none"))) {
    free(mrec->font_name);
    mrec->font_name = nullptr;
  }
  if (!mrec->font_name)
    mrec->font_name = mstrdup(tex_name);
  free(mrec->map_name);
  mrec->map_name = mstrdup(tex_name);
  if (mrec->charmap.sfd_name && mrec->enc_name && !mrec->opt.collection_text) {
    if ((!strcmp(mrec->enc_name, "Identity-H") || !strcmp(mrec->enc_name, "Identity-V")) &&
        (strstr(mrec->charmap.sfd_name, "Uni") || strstr(mrec->charmap.sfd_name, "UBig") ||
         strstr(mrec->charmap.sfd_name, "UBg") || strstr(mrec->charmap.sfd_name, "UGB") ||
         strstr(mrec->charmap.sfd_name, "UKS") || strstr(mrec->charmap.sfd_name, "UJIS"))) {
      mrec->opt.collection_text = mstrdup("UCS");
    }
  }
}

int pdf_read_fontmap_line(fontmap_record *mrec, const char *mline, int mline_len, int format) {
  const char *p = mline, *endptr = mline + mline_len;
  skip_blank(&p, endptr);
  if (p >= endptr)
    return -1;
  char *tex_name = parse_string_value(&p, endptr);
  if (!tex_name)
    return -1;
  int error = format > 0 ? fontmap_parse_mapdef_dpm(mrec, p, endptr)
                         : fontmap_parse_mapdef_dps(mrec, p, endptr);
  if (!error) {
    char *sfd_name = nullptr;
    char *fnt_name = chop_sfd_name(tex_name, &sfd_name);
    if (fnt_name && sfd_name) {
      if (!mrec->font_name)
        mrec->font_name = fnt_name;
      else
        free(fnt_name);
      free(mrec->charmap.sfd_name);
      mrec->charmap.sfd_name = sfd_name;
    } else {
      free(fnt_name);
      free(sfd_name);
    }
    fill_in_defaults(mrec, tex_name);
  }
  free(tex_name);
  return error;
}

/* --------------------------------------------------------- classification */

int is_pdfm_mapline(const char *mline) {
  if (strchr(mline, '"'))
    return -1;
  const char *lt = strchr(mline, '<');
  if (lt) {
    const char *q = lt;
    while (q > mline && is_blank(q[-1]))
      q--;
    if (q - mline >= 3 && q[-1] == 'm' && q[-2] == '-' && is_blank(q[-3]) && xtoi(lt[1]) >= 0 &&
        xtoi(lt[2]) >= 0 && lt[3] == '>')
      return 1;
    return -1;
  }
  const char *p = mline, *endptr = mline + strlen(mline);
  int n = 0;
  bool third_is_number = false;
  skip_blank(&p, endptr);
  while (p < endptr) {
    if (*p == '-')
      return 1;
    const char *tok = p;
    while (p < endptr && !is_blank(*p))
      p++;
    n++;
    if (n == 3) {
      third_is_number = true;
      for (const char *q = tok; q < p; q++)
        third_is_number = third_is_number && isdigit((unsigned char)*q);
    }
    skip_blank(&p, endptr);
  }
  /* "name PSname flags": the dvips flags field. */
  if (n == 3 && third_is_number)
    return -1;
  if (n == 0)
    return 1;
  return n == 2 ? 0 : 1;
}

/* ---------------------------------------------------------- the table */

static fontmap_value *new_value(fontmap_record *rec, char *raw) {
  fontmap_value *v = NEW(1, fontmap_value);
  v->rec = rec;
  v->raw = raw;
  return v;
}

static fontmap_record *copy_record(const fontmap_record *src) {
  fontmap_record *r = NEW(1, fontmap_record);
  pdf_init_fontmap_record(r);
  pdf_copy_fontmap_record(r, src);
  return r;
}

static int32_t keylen(const char *kp) { return (int32_t)strlen(kp); }

/* Keeps `line` for `key`, which the table does not hold; both last until
 * the maps are closed. A name whose line moved into the table and was
 * removed from it since takes the new line. */
static void lazy_add(std::string_view key, const char *line) {
  if (!lazy_indexed) {
    pending_lines.push_back({key, line, false});
    pending_filter_add(key);
    return;
  }
  auto [kept, added] = lazy_lines.emplace(key, line);
  if (!added && !*kept)
    *kept = line;
}

/* Indexes the lines waiting in `pending_lines`, as if each had been added
 * when it was read. A line whose name moved into the table since it was
 * read was answered by that move (the first of its name) or by another
 * line before it; what was read after the move is indexed as ever. */
static void index_pending_lines(void) {
  lazy_lines = orvanite::NameTable<const char *>(pending_lines.size());
  for (const pending_line &p : pending_lines)
    if (!p.moved)
      lazy_lines.emplace(p.key, p.line);
  pending_lines.clear();
  pending_lines.shrink_to_fit();
  pending_filter.clear();
  pending_filter.shrink_to_fit();
  lazy_indexed = true;
}

/* Moves the line kept for the name into the table, as a raw value. */
static void lazy_move(const char *kp, int32_t len) {
  if (!lazy_indexed) {
    const std::string_view key(kp, (size_t)len);
    if (pending_lines.empty() || !pending_filter_may_hold(key))
      return;
    if (lazy_scans < LAZY_SCANS_MAX) {
      lazy_scans++;
      const char *first = nullptr;
      for (pending_line &p : pending_lines)
        if (!p.moved && p.key == key) {
          if (!first)
            first = p.line;
          p.moved = true;
        }
      if (first)
        ht_insert_table(fontmap, kp, len, new_value(nullptr, mstrdup(first)));
      return;
    }
    index_pending_lines();
  }
  if (lazy_lines.size() == 0)
    return;
  const char **line = lazy_lines.find(std::string_view(kp, (size_t)len));
  if (!line || !*line)
    return;
  ht_insert_table(fontmap, kp, len, new_value(nullptr, mstrdup(*line)));
  *line = nullptr;
}

/* The table as if every kept line were in it. */
static void *fontmap_lookup(const char *kp, int32_t len) {
  lazy_move(kp, len);
  return ht_lookup_table(fontmap, kp, len);
}

static void fontmap_insert(const char *kp, int32_t len, fontmap_value *value) {
  lazy_move(kp, len);
  ht_insert_table(fontmap, kp, len, value);
}

static void fontmap_remove(const char *kp, int32_t len) {
  lazy_move(kp, len);
  ht_remove_table(fontmap, kp, len);
}

static int expand_subfonts(const char *kp, int append, int for_insert) {
  char *sfd_name = nullptr;
  char *fnt_name = chop_sfd_name(kp, &sfd_name);
  if (!fnt_name || !sfd_name) {
    free(fnt_name);
    free(sfd_name);
    return 0;
  }
  int n = 0;
  char **subfont_ids = sfd_get_subfont_ids(sfd_name, &n);
  if (!subfont_ids) {
    if (for_insert)
      vdd_warning("Could not open SFD file: %s", sfd_name);
    free(fnt_name);
    free(sfd_name);
    return -1;
  }
  if (vdd_conf.verbose_level > 3 && !append)
    vdd_message("\nfontmap>> Expand @%s@:", sfd_name);
  while (n-- > 0) {
    char *tfm_name = make_subfont_name(kp, sfd_name, subfont_ids[n]);
    if (!tfm_name)
      continue;
    if (append && fontmap_lookup(tfm_name, keylen(tfm_name))) {
      free(tfm_name);
      continue;
    }
    if (vdd_conf.verbose_level > 3 && !append)
      vdd_message(" %s", tfm_name);
    fontmap_record *mrec = NEW(1, fontmap_record);
    pdf_init_fontmap_record(mrec);
    mrec->map_name = mstrdup(kp);
    mrec->charmap.sfd_name = mstrdup(sfd_name);
    mrec->charmap.subfont_id = mstrdup(subfont_ids[n]);
    fontmap_insert(tfm_name, keylen(tfm_name), new_value(mrec, nullptr));
    free(tfm_name);
  }
  free(fnt_name);
  free(sfd_name);
  return 0;
}

fontmap_record *pdf_insert_fontmap_record(const char *kp, const fontmap_record *vp) {
  if (!kp || !vp || !vp->map_name || !vp->font_name) {
    vdd_warning("Invalid fontmap record...");
    return nullptr;
  }
  if (vdd_conf.verbose_level > 3)
    vdd_message("fontmap>> insert key=\"%s\"...", kp);
  if (expand_subfonts(kp, 0, 1) < 0)
    return nullptr;
  fontmap_record *mrec = copy_record(vp);
  if (mrec->map_name && !strcmp(kp, mrec->map_name)) {
    free(mrec->map_name);
    mrec->map_name = nullptr;
  }
  fontmap_insert(kp, keylen(kp), new_value(mrec, nullptr));
  if (vdd_conf.verbose_level > 3)
    vdd_message("\n");
  return mrec;
}

int pdf_append_fontmap_record(const char *kp, const fontmap_record *vp) {
  if (!kp || !vp || !vp->map_name || !vp->font_name) {
    vdd_warning("Invalid fontmap record...");
    return -1;
  }
  if (vdd_conf.verbose_level > 3)
    vdd_message("fontmap>> append key=\"%s\"...", kp);
  if (expand_subfonts(kp, 1, 0) < 0)
    return -1;
  if (!fontmap_lookup(kp, keylen(kp))) {
    fontmap_record *mrec = copy_record(vp);
    if (mrec->map_name && !strcmp(kp, mrec->map_name)) {
      free(mrec->map_name);
      mrec->map_name = nullptr;
    }
    fontmap_insert(kp, keylen(kp), new_value(mrec, nullptr));
  }
  if (vdd_conf.verbose_level > 3)
    vdd_message("\n");
  return 0;
}

int pdf_remove_fontmap_record(const char *kp) {
  if (!kp)
    return -1;
  if (vdd_conf.verbose_level > 3)
    vdd_message("fontmap>> remove key=\"%s\"...", kp);
  char *sfd_name = nullptr;
  char *fnt_name = chop_sfd_name(kp, &sfd_name);
  if (fnt_name && sfd_name) {
    int n = 0;
    char **subfont_ids = sfd_get_subfont_ids(sfd_name, &n);
    if (!subfont_ids) {
      free(fnt_name);
      free(sfd_name);
      return -1;
    }
    if (vdd_conf.verbose_level > 3)
      vdd_message("\nfontmap>> Expand @%s@:", sfd_name);
    while (n-- > 0) {
      char *tfm_name = make_subfont_name(kp, sfd_name, subfont_ids[n]);
      if (!tfm_name)
        continue;
      if (vdd_conf.verbose_level > 3)
        vdd_message(" %s", tfm_name);
      fontmap_remove(tfm_name, keylen(tfm_name));
      free(tfm_name);
    }
  }
  free(fnt_name);
  free(sfd_name);
  fontmap_remove(kp, keylen(kp));
  if (vdd_conf.verbose_level > 3)
    vdd_message("\n");
  return 0;
}

fontmap_record *pdf_lookup_fontmap_record(const char *kp) {
  if (!fontmap || !kp)
    return nullptr;
  fontmap_value *v = (fontmap_value *)fontmap_lookup(kp, keylen(kp));
  if (!v)
    return nullptr;
  if (!v->rec && v->raw) {
    fontmap_record *mrec = NEW(1, fontmap_record);
    pdf_init_fontmap_record(mrec);
    if (pdf_read_fontmap_line(mrec, v->raw, (int)strlen(v->raw), -1) < 0) {
      pdf_clear_fontmap_record(mrec);
      free(mrec);
      fontmap_remove(kp, keylen(kp));
      return nullptr;
    }
    free(mrec->map_name);
    mrec->map_name = nullptr;
    free(v->raw);
    v->raw = nullptr;
    v->rec = mrec;
  }
  return v->rec;
}

/* -------------------------------------------------------------- files */

/* What ends a name of the simple shape; every byte of every map line is
 * tested, so this is a table rather than a search of the set. */
struct lazy_stops {
  bool stop[256] = {};
  constexpr lazy_stops() {
    for (unsigned char c : {' ', '\t', '\f', '\v', '@', '<', '"', '\\', '\0'})
      stop[c] = true;
  }
};
static constexpr lazy_stops lazy_stop_table;

static inline bool ends_lazy_token(char c) { return lazy_stop_table.stop[(unsigned char)c]; }

static bool lazy_token(const char **pp, const char *endptr) {
  const char *p = *pp;
  while (p < endptr && !ends_lazy_token(*p))
    p++;
  if (p == *pp)
    return false;
  *pp = p;
  return true;
}

/* The simple dvips shape: "name psname [\"...\"] <[file [<[file]" with
 * exactly one space between the parts. */
static bool is_lazy_line(const char *line, const char *endptr) {
  const char *p = line;
  if (!lazy_token(&p, endptr) || p >= endptr || *p++ != ' ')
    return false;
  if (!lazy_token(&p, endptr) || p >= endptr || *p++ != ' ')
    return false;
  if (p < endptr && *p == '"') {
    p++;
    const char *close = (const char *)memchr(p, '"', (size_t)(endptr - p));
    if (!close || memchr(p, '\\', (size_t)(close - p)))
      return false;
    p = close;
    p++;
    if (p >= endptr || *p++ != ' ')
      return false;
  }
  if (p >= endptr || *p++ != '<')
    return false;
  if (p < endptr && (*p == '[' || *p == '<'))
    p++;
  if (!lazy_token(&p, endptr))
    return false;
  if (p == endptr)
    return true;
  if (endptr - p < 2 || p[0] != ' ' || p[1] != '<')
    return false;
  p += 2;
  if (p < endptr && (*p == '[' || *p == '<'))
    p++;
  if (!lazy_token(&p, endptr))
    return false;
  return p == endptr;
}

static std::string_view first_token(const char *line, const char *endptr) {
  const char *p = line;
  lazy_token(&p, endptr);
  return std::string_view(line, (size_t)(p - line));
}

/* `line` is NUL-terminated and may be changed; with `lasting` it stays
 * where it is until the maps are closed, so a kept line need not be
 * copied. */
static void handle_map_line(const char *filename, char *line, bool lasting, int lpos, int mode,
                            int *format, int *error) {
  char *pct = strchr(line, '%');
  if (pct)
    *pct = '\0';
  const char *p = line;
  bool leading_blank = is_blank(*p);
  while (is_blank(*p))
    p++;
  const char *endptr = p + strlen(p);
  if (p >= endptr)
    return;
  int m = is_pdfm_mapline(p);
  if (*format * m < 0) {
    vdd_warning("Found a mismatched fontmap line %d from %s.", lpos, filename);
    vdd_warning("-- Ignore the current input buffer: %s", p);
    return;
  }
  *format += m;

  if (mode == '+' && vdd_conf.verbose_level == 0 && *format < 0 && !leading_blank &&
      is_lazy_line(p, endptr)) {
    std::string_view key = first_token(p, endptr);
    /* The first line of a name wins; lazy_add keeps an earlier one. */
    if (ht_lookup_table(fontmap, key.data(), (int32_t)key.size()))
      return;
    if (!lasting) {
      char *copy = mstrdup(p);
      lazy_texts.push_back(copy);
      key = std::string_view(copy, key.size());
      p = copy;
    }
    lazy_add(key, p);
    return;
  }

  fontmap_record *mrec = NEW(1, fontmap_record);
  pdf_init_fontmap_record(mrec);
  if (pdf_read_fontmap_line(mrec, p, (int)(endptr - p), *format) < 0) {
    vdd_warning("Invalid map record in fontmap line %d from %s.", lpos, filename);
    vdd_warning("-- Ignore the current input buffer: %s", p);
    *error = -1;
  } else {
    switch (mode) {
    case 0: pdf_insert_fontmap_record(mrec->map_name, mrec); break;
    case '+': pdf_append_fontmap_record(mrec->map_name, mrec); break;
    case '-': pdf_remove_fontmap_record(mrec->map_name); break;
    default: break;
    }
  }
  pdf_clear_fontmap_record(mrec);
  free(mrec);
}

static int load_fontmap_file(const char *filename, int mode, bool optional) {
  if (!fontmap)
    pdf_init_fontmaps();
  if (vdd_conf.verbose_level)
    vdd_message("<FONTMAP:");
  ov_input_handle handle = vdd_ov_open(filename, ".map", OV_INPUT_FORMAT_FONTMAP);
  if (!handle) {
    if (!optional)
      vdd_warning("Couldn't open font map file \"%s\".", filename);
    return -1;
  }
  /* Read whole into a text that lasts as long as the maps, so that kept
   * lines are slices of it; it is owned by the list before anything else
   * runs, so an abort leaves nothing unowned. */
  size_t hint = ovstub_input_get_size(handle);
  size_t cap = (hint < MAP_TEXT_MAX ? hint : MAP_TEXT_MAX) + 1;
  size_t size = 0;
  char *text = NEW(cap + 1, char);
  lazy_texts.push_back(text);
  for (;;) {
    if (size == cap) {
      if (cap >= MAP_TEXT_MAX) {
        vdd_warning("Font map file \"%s\" is longer than %u bytes; the rest is not read.", filename,
                    (unsigned)MAP_TEXT_MAX);
        break;
      }
      cap = cap < MAP_TEXT_MAX / 2 ? cap * 2 : MAP_TEXT_MAX;
      text = RENEW(text, cap + 1, char);
      lazy_texts.back() = text;
    }
    ssize_t n = ovstub_input_read_partial(handle, text + size, cap - size);
    if (n <= 0)
      break;
    size += (size_t)n;
  }
  text[size] = '\0';
  /* Lines end at a line feed, a carriage return or both; a line of more
   * than MAP_LINE_MAX - 1 bytes is cut, and the rest reads as the next
   * line. Cut pieces are copied; whole lines are ended in place. */
  char line[MAP_LINE_MAX];
  int lpos = 0, format = 0, error = 0;
  size_t pos = 0;
  while (pos < size) {
    const char *lf = (const char *)memchr(text + pos, '\n', size - pos);
    size_t end = lf ? (size_t)(lf - text) : size;
    if (const char *cr = (const char *)memchr(text + pos, '\r', end - pos))
      end = (size_t)(cr - text);
    size_t next = end;
    if (next < size)
      next += text[next] == '\r' && next + 1 < size && text[next + 1] == '\n' ? 2 : 1;
    size_t start = pos;
    while (end - start > MAP_LINE_MAX - 1) {
      memcpy(line, text + start, MAP_LINE_MAX - 1);
      line[MAP_LINE_MAX - 1] = '\0';
      lpos++;
      handle_map_line(filename, line, false, lpos, mode, &format, &error);
      start += MAP_LINE_MAX - 1;
    }
    text[end] = '\0';
    lpos++;
    handle_map_line(filename, text + start, true, lpos, mode, &format, &error);
    pos = next;
  }
  /* Only appended maps keep lines. */
  if (mode != '+') {
    free(text);
    lazy_texts.pop_back();
  }
  ovstub_input_close(handle);
  if (vdd_conf.verbose_level)
    vdd_message(">");
  return error;
}

int pdf_load_fontmap_file(const char *filename, int mode) {
  return load_fontmap_file(filename, mode, false);
}

/* The maps every conversion starts with, appended in this order. pdftex.map
 * names the TeX fonts of every ordinary document; the Japanese and Chinese
 * maps only matter to bundles that carry those fonts, so a bundle without
 * them is no reason for a warning. */
static const struct {
  const char *name;
  bool optional;
} startup_fontmaps[] = {
    {"pdftex.map", false},
    {"kanjix.map", true},
    {"ckx.map", true},
};

void pdf_load_startup_fontmaps(void) {
  for (const auto &map : startup_fontmaps)
    load_fontmap_file(map.name, '+', map.optional);
}

/* --------------------------------------------------------- native fonts */

fontmap_record *pdf_insert_native_fontmap_record(const char *path, uint32_t index, int layout_dir,
                                                 int extend, int slant, int embolden) {
  if (!fontmap)
    pdf_init_fontmaps();
  size_t n = strlen(path) + 64;
  char *fontmap_key = NEW(n, char);
  snprintf(fontmap_key, n, "%s/%d/%c/%d/%d/%d", path, (int)index, layout_dir == 0 ? 'H' : 'V',
           extend, slant, embolden);
  if (vdd_conf.verbose_level)
    vdd_message("<NATIVE-FONTMAP:%s", fontmap_key);
  fontmap_record *mrec = NEW(1, fontmap_record);
  pdf_init_fontmap_record(mrec);
  mrec->map_name = mstrdup(fontmap_key);
  mrec->enc_name = mstrdup(layout_dir == 0 ? "Identity-H" : "Identity-V");
  mrec->font_name = mstrdup(path);
  mrec->opt.index = (int32_t)index;
  if (layout_dir != 0)
    mrec->opt.flags |= FONTMAP_FLAG_VERTICAL;
  fill_in_defaults(mrec, fontmap_key);
  free(mrec->font_name);
  mrec->font_name = mstrdup(path);
  mrec->opt.extend = extend / 65536.0;
  mrec->opt.slant = slant / 65536.0;
  mrec->opt.bold = embolden / 65536.0;
  mrec->opt.native = 1;
  fontmap_record *stored = pdf_insert_fontmap_record(mrec->map_name, mrec);
  pdf_clear_fontmap_record(mrec);
  free(mrec);
  free(fontmap_key);
  if (vdd_conf.verbose_level)
    vdd_message(">");
  return stored;
}
