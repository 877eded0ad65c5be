/* Glyph names to Unicode. The glyph-list files are loaded into one table at
 * the start of a document; a name is resolved through its uni/u form, the
 * table, or the table entry of its normalised base name (small capitals,
 * old-style figures and the other variant suffixes). */
#include "fonts/agl.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fonts/unicode.h"
#include "vdd_utils.h"

// Resolves glyph names through one static hash table, filled from list files, whose values are
// chains of agl_name records linked by alternate. A conversion drops everything from the first
// dot, splits the rest at underscores and resolves each component alone, by decoding its hex
// digits or by table lookup with a fallback to the normalised name. agl_get_unicodes gives up at
// the first failure, while agl_sput_UTF16BE counts failures and writes what it can. Lookups return
// null until agl_init_map or agl_load_listfile has set up the table, and the records they return
// belong to it, so none may be used after agl_close_map.
static ht_table aglmap;
// Is 1 exactly while aglmap is initialised; lookups and clearing test it first, so a second
// agl_close_map does nothing.
static int aglmap_ready = 0;

// Copies exactly n bytes without stopping at a NUL, so s must hold at least n bytes. The caller
// frees the result.
static char *mstrndup(const char *s, size_t n) {
  char *r = NEW(n + 1, char);
  memcpy(r, s, n);
  r[n] = '\0';
  return r;
}

// code_points is left unset, so it may be read only up to code_point_count, which starts at 0.
static agl_name *agl_new_name(void) {
  agl_name *agln = NEW(1, agl_name);
  agln->name = nullptr;
  agln->suffix = nullptr;
  agln->code_point_count = 0;
  agln->alternate = nullptr;
  agln->from_pdf_glyph_list = 0;
  return agln;
}

// Frees the whole alternate chain, reading each link before its record goes. Do not pass a record
// obtained from agl_lookup_list, because the table still owns it.
void agl_release_name(agl_name *agln) {
  while (agln) {
    agl_name *next = agln->alternate;
    free(agln->name);
    free(agln->suffix);
    free(agln);
    agln = next;
  }
}

// Splits at the first dot: "a.sc" gives "a" and "sc", "a." gives "a" and a null suffix, and
// ".notdef" gives a null name with the suffix "notdef". The caller frees both strings.
char *agl_chop_suffix(const char *glyphname, char **suffix) {
  char *name = nullptr;
  const char *p = strchr(glyphname, '.');
  if (p) {
    size_t len = strlen(glyphname) - strlen(p);
    if (len < 1) {
      name = nullptr;
      *suffix = mstrndup(glyphname + 1, strlen(glyphname) - 1);
    } else {
      p++;
      name = mstrndup(glyphname, len);
      *suffix = strlen(p) == 0 ? nullptr : mstrndup(p, strlen(p));
    }
  } else {
    name = mstrndup(glyphname, strlen(glyphname));
    *suffix = nullptr;
  }
  return name;
}

static const char *const modifiers[] = {
    "acute", "breve",        "caron",  "cedilla",    "circumflex", "dieresis",     "dotaccent",
    "grave", "hungarumlaut", "macron", "ogonek",     "ring",       "tilde",        "commaaccent",
    "slash", "ampersand",    "exclam", "exclamdown", "question",   "questiondown", nullptr};

// s is a slice inside a longer name and need not end after len bytes, so the lengths are compared
// before the bytes.
static int is_modifier(const char *s, size_t len) {
  for (int i = 0; modifiers[i]; i++) {
    if (strlen(modifiers[i]) == len && !memcmp(s, modifiers[i], len))
      return 1;
  }
  return 0;
}

// Accepts names ending in "small" whose front part is a modifier, a capital, or a capital plus a
// modifier: "acutesmall", "Asmall" and "Aacutesmall" pass, while "small" and "asmall" do not.
static int is_smallcap(const char *glyphname) {
  size_t len = strlen(glyphname);
  if (len <= 5 || strcmp(glyphname + len - 5, "small"))
    return 0;
  size_t xlen = len - 5;
  const char *x = glyphname;
  if (is_modifier(x, xlen))
    return 1;
  size_t cap = 0;
  // Multi-letter capitals must be tried before the single-letter case; otherwise "AEsmall" would
  // be read as "A" followed by "E", which is no modifier, and be refused.
  if (xlen >= 2 && (!memcmp(x, "AE", 2) || !memcmp(x, "OE", 2)))
    cap = 2;
  else if (xlen >= 3 && !memcmp(x, "Eth", 3))
    cap = 3;
  else if (xlen >= 5 && !memcmp(x, "Thorn", 5))
    cap = 5;
  else if (x[0] >= 'A' && x[0] <= 'Z')
    cap = 1;
  if (cap == 0)
    return 0;
  if (cap == xlen)
    return 1;
  if (is_modifier(x + cap, xlen - cap))
    return 1;
  /* "AE" and "OE" may also be a capital followed by a modifier-free rest. */
  if (cap == 2 && is_modifier(x + 1, xlen - 1))
    return 1;
  return 0;
}

#define SUFFIX_LIST_MAX 16
// key is the ending looked for in a glyph name, otl_tag is null where the variant has no tag, and
// suffixes lists further aliases up to a null entry.
struct var_list_row {
  const char *key;
  const char *otl_tag;
  const char *suffixes[SUFFIX_LIST_MAX];
};

// "small" must stay in row 0, because agl_normalized_name leaves that row to is_smallcap and
// starts its own search at row 1.
static const var_list_row var_list[] = {
    {"small", "smcp", {"sc", nullptr}}, {"swash", "swsh", {nullptr}},
    {"superior", "sups", {nullptr}},    {"inferior", "sinf", {nullptr}},
    {"numerator", "numr", {nullptr}},   {"denominator", "dnom", {nullptr}},
    {"oldstyle", "onum", {nullptr}},    {"display", nullptr, {nullptr}},
    {"text", nullptr, {nullptr}},       {"big", nullptr, {nullptr}},
    {"bigg", nullptr, {nullptr}},       {"Big", nullptr, {nullptr}},
    {"Bigg", nullptr, {nullptr}},
};
#define VAR_LIST_ROWS ((int)(sizeof var_list / sizeof var_list[0]))

// The key, the tag and the aliases are all accepted, so "small", "smcp" and "sc" each give "smcp".
// Null comes back both for an unknown suffix and for a known one without a tag, such as "display".
const char *agl_suffix_to_otltag(const char *suffix) {
  if (!suffix)
    return nullptr;
  for (int i = 0; i < VAR_LIST_ROWS; i++) {
    bool match = !strcmp(suffix, var_list[i].key) ||
                 (var_list[i].otl_tag && !strcmp(suffix, var_list[i].otl_tag));
    for (int j = 0; !match && var_list[i].suffixes[j]; j++)
      match = !strcmp(suffix, var_list[i].suffixes[j]);
    if (match)
      return var_list[i].otl_tag;
  }
  return nullptr;
}

// Tries a dot first, then small capitals, then the other endings: "a.sc" gives "a" and "sc",
// "Aacutesmall" gives "aacute" and "sc", and "oneoldstyle" gives "one" and "oldstyle". A leading
// dot gives an empty name, not null as in agl_chop_suffix. The caller owns the record, which has
// no code points yet.
agl_name *agl_normalized_name(const char *glyphname) {
  if (!glyphname)
    return nullptr;
  agl_name *agln = agl_new_name();
  const char *dot = strchr(glyphname, '.');
  if (dot) {
    agln->name = mstrndup(glyphname, (size_t)(dot - glyphname));
    agln->suffix = dot[1] ? mstrndup(dot + 1, strlen(dot + 1)) : nullptr;
  } else if (is_smallcap(glyphname)) {
    size_t n = strlen(glyphname) - 5;
    agln->name = mstrndup(glyphname, n);
    // A small capital is looked up as its lower-case letter, so "Asmall" must end up as "a".
    for (size_t i = 0; i < n; i++)
      agln->name[i] = (char)tolower((unsigned char)agln->name[i]);
    agln->suffix = mstrndup("sc", 2);
  } else {
    size_t len = strlen(glyphname);
    for (int i = 1; i < VAR_LIST_ROWS; i++) {
      size_t klen = strlen(var_list[i].key);
      // Requiring len > klen keeps at least one character of base name, so a glyph called just
      // "text" is left whole.
      if (len > klen && !strcmp(glyphname + len - klen, var_list[i].key)) {
        agln->name = mstrndup(glyphname, len - klen);
        agln->suffix = mstrndup(var_list[i].key, klen);
        return agln;
      }
    }
    agln->name = mstrndup(glyphname, len);
  }
  return agln;
}

static void hval_free(void *hval) { agl_release_name((agl_name *)hval); }

void agl_init_map(void) {
  if (aglmap_ready)
    agl_close_map();
  ht_init_table(&aglmap, hval_free);
  aglmap_ready = 1;
  // Lookups return the first record stored for a name, so this load order gives texglyphlist.txt
  // precedence over the two lists after it. It may be absent without a warning.
  agl_load_listfile("texglyphlist.txt", 0);
  if (agl_load_listfile("pdfglyphlist.txt", 1) < 0)
    vdd_warning("Failed to load AGL file \"%s\"...", "pdfglyphlist.txt");
  if (agl_load_listfile("glyphlist.txt", 0) < 0)
    vdd_warning("Failed to load AGL file \"%s\"...", "glyphlist.txt");
}

void agl_close_map(void) {
  if (aglmap_ready)
    ht_clear_table(&aglmap);
  aglmap_ready = 0;
}

#define WBUF_SIZE 1024

static bool is_ident_char(char c) {
  return c && !isspace((unsigned char)c) && c != ';' && !strchr("()<>[]{}/%", c);
}

// Adds the entries of one list to the table and returns how many were stored, duplicates included,
// or -1 if the file cannot be opened. An entry is a name, a semicolon and one or more hex values,
// such as "Aacute;00C1"; malformed lines are skipped with a warning.
int agl_load_listfile(const char *filename, int is_predef) {
  if (!filename)
    return -1;
  ov_input_handle handle = vdd_ov_open(filename, ".txt", OV_INPUT_FORMAT_FONTMAP);
  if (!handle)
    return -1;
  if (vdd_conf.verbose_level)
    vdd_message("<AGL:%s", filename);
  // Lets a list be loaded without agl_init_map; when the table already exists, the entries are
  // added to it.
  if (!aglmap_ready) {
    ht_init_table(&aglmap, hval_free);
    aglmap_ready = 1;
  }
  char wbuf[WBUF_SIZE];
  int count = 0;
  while (ov_mfgets(wbuf, WBUF_SIZE, handle) != nullptr) {
    const char *p = wbuf, *endptr = wbuf + strlen(wbuf);
    skip_white_spaces(&p, endptr);
    if (p >= endptr || *p == '%' || *p == '#')
      continue;
    const char *semi = strchr(p, ';');
    if (!semi || semi == p)
      continue;
    const char *nstart = p;
    while (p < endptr && is_ident_char(*p))
      p++;
    size_t nlen = (size_t)(p - nstart);
    skip_white_spaces(&p, endptr);
    // The scan has to stop right at the semicolon, so a name with a space or bracket inside is
    // refused.
    if (nlen == 0 || p != semi) {
      vdd_warning("Invalid AGL entry: %s", wbuf);
      continue;
    }
    char *name = mstrndup(nstart, nlen);
    p++;
    skip_white_spaces(&p, endptr);
    if (p >= endptr) {
      vdd_warning("AGL entry ignored (no mapping): %s", wbuf);
      free(name);
      continue;
    }
    int32_t unicodes[AGL_MAX_UNICODES];
    int n_unicodes = 0;
    // A value must start with a digit or A to F, which guarantees that strtol advances, and the
    // loop ends at anything else: in "A;0041;LATIN" it stops at the second semicolon with one
    // value.
    while (p < endptr && (isdigit((unsigned char)*p) || (*p >= 'A' && *p <= 'F'))) {
      if (n_unicodes >= AGL_MAX_UNICODES) {
        vdd_warning("Too many Unicode values");
        break;
      }
      char *q;
      unicodes[n_unicodes++] = (int32_t)strtol(p, &q, 16);
      p = q;
      skip_white_spaces(&p, endptr);
    }
    if (n_unicodes == 0) {
      vdd_warning("AGL entry ignored (no mapping): %s", wbuf);
      free(name);
      continue;
    }
    // The key is the name as written, while the record carries the split form: "Asmall" is stored
    // under "Asmall" with name "a" and suffix "sc".
    agl_name *agln = agl_normalized_name(name);
    agln->from_pdf_glyph_list = is_predef;
    agln->code_point_count = n_unicodes;
    for (int i = 0; i < n_unicodes; i++)
      agln->code_points[i] = unicodes[i];

    agl_name *duplicate = (agl_name *)ht_lookup_table(&aglmap, name, (int32_t)strlen(name));
    if (!duplicate) {
      ht_append_table(&aglmap, name, (int32_t)strlen(name), agln);
    } else {
      // Appending at the tail keeps the earliest record at the head of the chain, where lookups
      // find it.
      while (duplicate->alternate)
        duplicate = duplicate->alternate;
      duplicate->alternate = agln;
    }
    if (vdd_conf.verbose_level > 5) {
      if (agln->suffix)
        vdd_message("agl: %s [%s.%s] -->", name, agln->name, agln->suffix);
      else
        vdd_message("agl: %s [%s] -->", name, agln->name);
      for (int i = 0; i < agln->code_point_count; i++) {
        if (agln->code_points[i] > 0xffff)
          vdd_message(" U+%06X", (unsigned)agln->code_points[i]);
        else
          vdd_message(" U+%04X", (unsigned)agln->code_points[i]);
      }
      vdd_message("\n");
    }
    free(name);
    count++;
  }
  ovstub_input_close(handle);
  if (vdd_conf.verbose_level)
    vdd_message(">");
  return count;
}

agl_name *agl_lookup_list(const char *glyphname) {
  if (!glyphname || !aglmap_ready)
    return nullptr;
  return (agl_name *)ht_lookup_table(&aglmap, glyphname, (int32_t)strlen(glyphname));
}

static bool is_hex_upper(char c) { return isdigit((unsigned char)c) || (c >= 'A' && c <= 'F'); }

/* Form of the part before the first ".": 1 uni, 2 u, 0 neither. */
static int unicode_form(const char *glyphname, size_t len) {
  // The length must be the prefix plus whole groups of four digits, as in "uni0041" (7) or
  // "uni00410042" (11).
  if (len >= 7 && (len - 3) % 4 == 0 && !strncmp(glyphname, "uni", 3) && is_hex_upper(glyphname[3]))
    return 1;
  // Lengths 5 to 7 allow four to six digits after the "u", as in "u1F600".
  if (len >= 5 && len <= 7 && glyphname[0] == 'u') {
    for (size_t i = 1; i < len - 1; i++) {
      if (!is_hex_upper(glyphname[i]))
        return 0;
    }
    return 2;
  }
  return 0;
}

static size_t base_length(const char *glyphname) {
  const char *dot = strchr(glyphname, '.');
  return dot ? (size_t)(dot - glyphname) : strlen(glyphname);
}

int agl_name_is_unicode(const char *glyphname) {
  if (!glyphname)
    return 0;
  return unicode_form(glyphname, base_length(glyphname)) ? 1 : 0;
}

// Handles names that stand for a single code point, ignoring any suffix: "uni0041.sc" gives 0x41.
// Names of neither form, multi-character names such as "uni00410042" and invalid values give -1.
int32_t agl_name_convert_unicode(const char *glyphname) {
  if (!agl_name_is_unicode(glyphname))
    return -1;
  size_t len = base_length(glyphname);
  const char *p;
  if (glyphname[1] == 'n' && unicode_form(glyphname, len) == 1) {
    if (len > 7) {
      vdd_warning("Mapping to multiple Unicode characters not supported.");
      return -1;
    }
    p = glyphname + 3;
  } else {
    p = glyphname + 1;
  }
  int32_t ucv = 0;
  while (*p != '\0' && *p != '.') {
    if (!isdigit((unsigned char)*p) && (*p < 'A' || *p > 'F')) {
      vdd_warning("Invalid char %c in Unicode glyph name %s.", *p, glyphname);
      return -1;
    }
    ucv = (ucv << 4) + (isdigit((unsigned char)*p) ? *p - '0' : *p - 'A' + 10);
    if (ucv > 0x10FFFF * 16) {
      vdd_warning("Invalid Unicode code value U+%06X.", (unsigned)ucv);
      return -1;
    }
    p++;
  }
  if (!UC_is_valid(ucv)) {
    if (ucv < 0x10000)
      vdd_warning("Invalid Unicode code value U+%04X.", (unsigned)ucv);
    else
      vdd_warning("Invalid Unicode code value U+%06X.", (unsigned)ucv);
    return -1;
  }
  return ucv;
}

// Reads len upper-case hex digits, "00C1" giving 0xC1, and returns -1 at any other character.
static int32_t xtol(const char *start, int len) {
  int32_t v = 0;
  while (len-- > 0) {
    v <<= 4;
    if (isdigit((unsigned char)*start))
      v += *start - '0';
    else if (*start >= 'A' && *start <= 'F')
      v += *start - 'A' + 10;
    else
      return -1;
    start++;
  }
  return v;
}

/* Code points of one component (the uni/u forms); count or 0 when the
 * component has neither form. */
static int component_unicodes(const char *name, size_t len, int32_t *out, int room) {
  int form = unicode_form(name, len);
  if (form == 1) {
    int n = 0;
    for (size_t i = 3; i + 4 <= len; i += 4) {
      // Writes only what fits but keeps counting, so the caller can detect an overflow by
      // comparing the returned count with its room.
      if (n < room)
        out[n] = xtol(name + i, 4);
      n++;
    }
    return n;
  }
  if (form == 2) {
    if (room > 0)
      out[0] = xtol(name + 1, (int)len - 1);
    return 1;
  }
  return 0;
}

// Covers the private use area of the basic plane and planes 15 and 16, leaving out the last two
// code points of each plane, which are noncharacters.
static bool is_private_use(int32_t c) {
  return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) ||
         (c >= 0x100000 && c <= 0x10FFFD);
}

/* The table entry for a component that has no uni/u form. */
static agl_name *lookup_component(const char *name) {
  agl_name *agln = agl_lookup_list(name);
  // A lone private-use code point does not identify a character outside its font, so the base name
  // is tried before settling for it.
  if (agln && (agln->code_point_count > 1 || !is_private_use(agln->code_points[0])))
    return agln;
  agl_name *norm = agl_normalized_name(name);
  agl_name *found = nullptr;
  if (norm) {
    if (vdd_conf.verbose_level > 1 && norm->suffix)
      vdd_warning("agl: fix %s --> %s.%s", name, norm->name, norm->suffix);
    // A name with nothing to strip normalises to itself, so its private-use entry is still found
    // here. The result belongs to the table and is unaffected by releasing norm.
    found = agl_lookup_list(norm->name);
    agl_release_name(norm);
  }
  return found;
}

// Returns the number of code points, so "f_i.alt" gives 2 when "f" and "i" are both listed, and
// ".notdef" gives 0 because its base is empty. On -1 the array may already hold values from
// earlier components.
int32_t agl_get_unicodes(const char *glyphstr, int32_t *unicodes, int max_unicodes) {
  size_t blen = base_length(glyphstr);
  char *name = mstrndup(glyphstr, blen);
  int count = 0;
  const char *p = name, *endptr = name + blen;
  while (p < endptr) {
    const char *delim = strchr(p, '_');
    // True for a leading or doubled underscore, which would make an empty component.
    if (delim == p) {
      vdd_warning("Invalid glyph name component in \"%s\".", glyphstr);
      free(name);
      return -1;
    }
    if (!delim || delim > endptr)
      delim = endptr;
    size_t sub_len = (size_t)(delim - p);
    char *comp = mstrndup(p, sub_len);
    if (unicode_form(comp, sub_len)) {
      int n = component_unicodes(comp, sub_len, unicodes + count, max_unicodes - count);
      if (count + n > max_unicodes) {
        free(comp);
        free(name);
        return -1;
      }
      count += n;
    } else {
      agl_name *agln = lookup_component(comp);
      if (!agln) {
        if (vdd_conf.verbose_level > 1)
          vdd_warning("No Unicode mapping for glyph name \"%s\" found.", comp);
        free(comp);
        free(name);
        return -1;
      }
      if (count + agln->code_point_count > max_unicodes) {
        free(comp);
        free(name);
        return -1;
      }
      for (int i = 0; i < agln->code_point_count; i++)
        unicodes[count++] = agln->code_points[i];
    }
    free(comp);
    p = delim + 1;
    // The last component ends at endptr, which puts p beyond the terminator, so the loop has to
    // end here; the check below is only for a real underscore at the end.
    if (delim == endptr)
      break;
    if (p >= endptr) { /* a trailing "_" leaves an empty component */
      vdd_warning("Invalid glyph name component in \"%s\".", glyphstr);
      free(name);
      return -1;
    }
  }
  free(name);
  return count;
}

// Returns the sum of the lengths reported by the encoder. An unknown component only raises the
// failure count, so in "A_foo_B" the "B" is still written when "foo" is not listed; a misplaced
// underscore ends the conversion but keeps the earlier output.
int32_t agl_sput_UTF16BE(const char *glyphstr, unsigned char **dstpp, unsigned char *limptr,
                         int *fail_count) {
  size_t blen = base_length(glyphstr);
  char *name = mstrndup(glyphstr, blen);
  int32_t len = 0;
  int fails = 0;
  const char *p = name, *endptr = name + blen;
  while (p < endptr) {
    const char *delim = strchr(p, '_');
    if (delim == p) {
      vdd_warning("Invalid glyph name component in \"%s\".", glyphstr);
      fails++;
      break;
    }
    if (!delim || delim > endptr)
      delim = endptr;
    size_t sub_len = (size_t)(delim - p);
    char *comp = mstrndup(p, sub_len);
    if (unicode_form(comp, sub_len)) {
      int32_t vals[AGL_MAX_UNICODES * 4];
      int n = component_unicodes(comp, sub_len, vals, AGL_MAX_UNICODES * 4);
      // n can exceed the size of vals, because component_unicodes counts values it had no room to
      // store, so both limits are needed.
      for (int i = 0; i < n && i < AGL_MAX_UNICODES * 4; i++) {
        int32_t v = vals[i];
        // A bad digit, as in "uni00G1", arrives as -1 from xtol and is written as U+FFFD, the
        // replacement character, without counting as a failure.
        if (v < 0 || v > 0x10FFFF)
          v = 0xFFFD;
        int w = UC_UTF16BE_encode_char(v, dstpp, limptr);
        if (w == 0)
          fails++;
        len += w;
      }
    } else {
      agl_name *agln = lookup_component(comp);
      if (!agln) {
        if (vdd_conf.verbose_level > 0)
          vdd_warning("No Unicode mapping for glyph name \"%s\" found.", comp);
        fails++;
      } else {
        for (int i = 0; i < agln->code_point_count; i++) {
          int w = UC_UTF16BE_encode_char(agln->code_points[i], dstpp, limptr);
          if (w == 0)
            fails++;
          len += w;
        }
      }
    }
    free(comp);
    p = delim + 1;
    if (delim == endptr)
      break;
    if (p >= endptr) {
      vdd_warning("Invalid glyph name component in \"%s\".", glyphstr);
      fails++;
      break;
    }
  }
  free(name);
  if (fail_count)
    *fail_count = fails;
  return len;
}
