/* GSUB reading and application. The whole GSUB table is read into memory
 * and every offset, count and array is checked against it; a subtable that
 * does not fit is skipped with the Part's warning. */
#include "fonts/tt_gsub.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fonts/cid.h"
#include "fonts/cmap.h"
#include "fonts/otl_opt.h"
#include "fonts/unicode.h"
#include "vdd_utils.h"

// Loads glyph substitution rules from a font's GSUB table and applies them to glyph ids. An
// otl_gsub holds up to 32 entries, each a script, language and feature pattern with the subtables
// it matched. Loading walks scripts, then features, then lookups, and copies what it needs, so the
// raw table is freed before any rule is applied. Single, alternate and ligature calls work on the
// selected entry, while a chain applies several loaded entries in turn and ignores the selection.
// Entries must therefore be loaded before they are selected or chained. The ToUnicode pass runs
// the same rules over whole coverages to give substituted glyphs text.
enum { GSUB_LIST_MAX = 32 };
enum { LOOKUP_SINGLE = 1, LOOKUP_ALTERNATE = 3, LOOKUP_LIGATURE = 4, LOOKUP_EXTENSION = 7 };

// Both ends are inclusive. The glyph at start has index start_coverage_index, and later glyphs in
// the range count up from there.
struct clt_range {
  uint16_t start, end, start_coverage_index;
};
// A coverage turns a glyph id into an index into the subtable's parallel array. Format 1 fills
// list and format 2 fills ranges; the other pointer stays null, and count is the length of the one
// in use.
struct clt_coverage {
  uint16_t format, count;
  uint16_t *list;
  clt_range *ranges;
};
// Format 1 adds delta to each covered glyph and leaves substitutes null. Format 2 looks up
// substitutes by coverage index, so that index must be checked against glyph_count first.
struct gsub_single {
  int16_t delta;        /* format 1 */
  uint16_t glyph_count; /* format 2 */
  uint16_t *substitutes;
  clt_coverage coverage;
};
struct alt_set {
  uint16_t count;
  uint16_t *alternates;
};
// The coverage index of the input glyph picks the element of sets. Coverage and set_count are read
// independently, so users compare the index with set_count before indexing.
struct gsub_alternate {
  uint16_t set_count;
  alt_set *sets;
  clt_coverage coverage;
};
// comp_count includes the first glyph, but components does not, since the coverage already names
// it. A ligature of three glyphs has comp_count 3 and two stored components.
struct ligature {
  uint16_t glyph, comp_count;
  uint16_t *components;
};
struct lig_set {
  uint16_t count;
  ligature *ligatures;
};
struct gsub_ligature {
  uint16_t set_count;
  lig_set *sets;
  clt_coverage coverage;
};
// lookup_type decides what table points to, and every cast in this code relies on it. An extension
// lookup is stored under the type it wraps, never as LOOKUP_EXTENSION.
struct gsub_subtable {
  int16_t lookup_type;
  int16_t subst_format;
  void *table;
};
// Owns its three strings, the subtable array and whatever each subtable points to. Subtables stay
// in the order they were read, which is also the order in which they are tried.
struct gsub_entry {
  char *script, *language, *feature;
  int num_subtables;
  gsub_subtable *subtables;
};
// Refers to an entry by its index in gsubs, so freeing a link leaves the entry loaded.
struct gsub_chain {
  int idx;
  gsub_chain *next;
};
struct otl_gsub {
  int num_gsubs;
  // Index of the entry used by the apply calls other than the chain, or -1 when none is selected.
  int select;
  gsub_chain *first;
  gsub_entry gsubs[GSUB_LIST_MAX];
};

/* ---------------------------------------------------------------- readers */

static bool read_coverage(clt_coverage *cov, sfnt_buf *b, uint32_t pos) {
  // Zeroing first leaves both pointers null, so release_coverage can be called after a failure at
  // any later point.
  memset(cov, 0, sizeof *cov);
  if (!sfnt_buf_seek(b, pos))
    return false;
  cov->format = sfnt_buf_u16(b);
  cov->count = sfnt_buf_u16(b);
  if (cov->format == 1) {
    if (!sfnt_buf_has(b, 2u * cov->count))
      return false;
    // One spare element keeps the allocation size above zero when count is 0.
    cov->list = NEW(cov->count + 1, uint16_t);
    for (unsigned i = 0; i < cov->count; i++)
      cov->list[i] = sfnt_buf_u16(b);
  } else if (cov->format == 2) {
    if (!sfnt_buf_has(b, 6u * cov->count))
      return false;
    cov->ranges = NEW(cov->count + 1, clt_range);
    for (unsigned i = 0; i < cov->count; i++) {
      cov->ranges[i].start = sfnt_buf_u16(b);
      cov->ranges[i].end = sfnt_buf_u16(b);
      cov->ranges[i].start_coverage_index = sfnt_buf_u16(b);
    }
  } else {
    _ov_abort("Unknown coverage format");
  }
  return !b->bad;
}

// Frees only the arrays. The clt_coverage itself is embedded in a subtable struct and goes with
// it.
static void release_coverage(clt_coverage *cov) {
  free(cov->list);
  free(cov->ranges);
}

// Returns the coverage index of gid, or -1 if it is not covered. The scan stops at the first entry
// beyond gid, so it depends on ascending order. With a range 10 to 14 whose start index is 3,
// glyph 12 gives 12 - 10 + 3 = 5. The result is not limited to the size of the caller's array.
static int lookup_coverage(const clt_coverage *cov, uint16_t gid) {
  if (cov->format == 1) {
    for (unsigned i = 0; i < cov->count; i++) {
      if (cov->list[i] > gid)
        break;
      if (cov->list[i] == gid)
        return (int)i;
    }
  } else if (cov->format == 2) {
    for (unsigned i = 0; i < cov->count; i++) {
      if (cov->ranges[i].start > gid)
        break;
      if (gid <= cov->ranges[i].end)
        return gid - cov->ranges[i].start + cov->ranges[i].start_coverage_index;
    }
  } else {
    _ov_abort("Unknown coverage format");
  }
  return -1;
}

// Frees a subtable whether complete or half built. Readers set lookup_type before allocating table
// and zero their structs, so the switch takes the right branch and pointers not yet filled are
// null.
static void release_subtable(gsub_subtable *st) {
  switch (st->lookup_type) {
  case LOOKUP_SINGLE: {
    gsub_single *s = (gsub_single *)st->table;
    if (s) {
      free(s->substitutes);
      release_coverage(&s->coverage);
    }
    break;
  }
  case LOOKUP_ALTERNATE: {
    gsub_alternate *a = (gsub_alternate *)st->table;
    if (a) {
      for (unsigned i = 0; i < a->set_count; i++)
        free(a->sets[i].alternates);
      free(a->sets);
      release_coverage(&a->coverage);
    }
    break;
  }
  case LOOKUP_LIGATURE: {
    gsub_ligature *l = (gsub_ligature *)st->table;
    if (l) {
      for (unsigned i = 0; i < l->set_count; i++) {
        for (unsigned j = 0; j < l->sets[i].count; j++)
          free(l->sets[i].ligatures[j].components);
        free(l->sets[i].ligatures);
      }
      free(l->sets);
      release_coverage(&l->coverage);
    }
    break;
  }
  default: _ov_abort("???");
  }
  free(st->table);
  st->table = nullptr;
}

/* Each reader fills st and answers false (after freeing) when the data does
 * not fit the table. */
static bool read_single(gsub_subtable *st, sfnt_buf *b, uint32_t base) {
  // All offsets inside the subtable count from base, not from the start of GSUB.
  if (!sfnt_buf_seek(b, base))
    return false;
  st->lookup_type = LOOKUP_SINGLE;
  st->subst_format = (int16_t)sfnt_buf_u16(b);
  gsub_single *s = NEW(1, gsub_single);
  memset(s, 0, sizeof *s);
  st->table = s;
  // The coverage offset is kept for later because reading the coverage moves the cursor away from
  // the fields that follow here.
  uint16_t cov_off = sfnt_buf_u16(b);
  if (st->subst_format == 1) {
    s->delta = sfnt_buf_i16(b);
  } else if (st->subst_format == 2) {
    s->glyph_count = sfnt_buf_u16(b);
    // The byte check comes before the allocation, so a count larger than the remaining data never
    // leads to a read past it.
    if (!sfnt_buf_has(b, 2u * s->glyph_count)) {
      release_subtable(st);
      return false;
    }
    s->substitutes = NEW(s->glyph_count + 1, uint16_t);
    for (unsigned i = 0; i < s->glyph_count; i++)
      s->substitutes[i] = sfnt_buf_u16(b);
  } else {
    _ov_abort("unexpected SubstFormat");
  }
  if (b->bad || !read_coverage(&s->coverage, b, base + cov_off)) {
    release_subtable(st);
    return false;
  }
  return true;
}

static bool read_alternate(gsub_subtable *st, sfnt_buf *b, uint32_t base) {
  if (!sfnt_buf_seek(b, base))
    return false;
  st->lookup_type = LOOKUP_ALTERNATE;
  st->subst_format = (int16_t)sfnt_buf_u16(b);
  // Nothing has been allocated yet, so this exit has nothing to release.
  if (st->subst_format != 1) {
    vdd_warning("Unknown GSUB SubstFormat for Alternate: %u", (unsigned)st->subst_format);
    return false;
  }
  gsub_alternate *a = NEW(1, gsub_alternate);
  memset(a, 0, sizeof *a);
  st->table = a;
  uint16_t cov_off = sfnt_buf_u16(b);
  uint16_t count = sfnt_buf_u16(b);
  if (!sfnt_buf_has(b, 2u * count)) {
    release_subtable(st);
    return false;
  }
  // Each set lies elsewhere in the table, so the loop returns to this offset array for every i.
  uint32_t list = b->pos;
  a->sets = NEW(count + 1, alt_set);
  // Zeroed sets have a null array and a count of 0, which lets release_subtable walk all set_count
  // elements even if the loop stops early.
  memset(a->sets, 0, sizeof(alt_set) * (count + 1u));
  a->set_count = count;
  for (unsigned i = 0; i < count; i++) {
    sfnt_buf_seek(b, list + 2 * i);
    uint16_t off = sfnt_buf_u16(b);
    if (!sfnt_buf_seek(b, base + off))
      break;
    uint16_t n = sfnt_buf_u16(b);
    if (!sfnt_buf_has(b, 2u * n)) {
      // Marking the buffer bad sends this case through the common exit below, which frees the sets
      // read so far.
      b->bad = true;
      break;
    }
    a->sets[i].count = n;
    a->sets[i].alternates = NEW(n + 1, uint16_t);
    for (unsigned j = 0; j < n; j++)
      a->sets[i].alternates[j] = sfnt_buf_u16(b);
  }
  if (b->bad || !read_coverage(&a->coverage, b, base + cov_off)) {
    release_subtable(st);
    return false;
  }
  return true;
}

// Follows two levels of offsets: set offsets count from base, and ligature offsets count from the
// start of their own set. Any failure ends both loops through b->bad, and the partly filled
// structure is released at the end.
static bool read_ligature(gsub_subtable *st, sfnt_buf *b, uint32_t base) {
  if (!sfnt_buf_seek(b, base))
    return false;
  st->lookup_type = LOOKUP_LIGATURE;
  st->subst_format = (int16_t)sfnt_buf_u16(b);
  if (st->subst_format != 1) {
    vdd_warning("Unknown GSUB SubstFormat for Ligature: %u", (unsigned)st->subst_format);
    return false;
  }
  gsub_ligature *l = NEW(1, gsub_ligature);
  memset(l, 0, sizeof *l);
  st->table = l;
  uint16_t cov_off = sfnt_buf_u16(b);
  uint16_t count = sfnt_buf_u16(b);
  if (!sfnt_buf_has(b, 2u * count)) {
    release_subtable(st);
    return false;
  }
  uint32_t list = b->pos;
  l->sets = NEW(count + 1, lig_set);
  memset(l->sets, 0, sizeof(lig_set) * (count + 1u));
  l->set_count = count;
  for (unsigned i = 0; i < count && !b->bad; i++) {
    sfnt_buf_seek(b, list + 2 * i);
    uint32_t set_base = base + sfnt_buf_u16(b);
    if (!sfnt_buf_seek(b, set_base))
      break;
    uint16_t n = sfnt_buf_u16(b);
    if (!sfnt_buf_has(b, 2u * n)) {
      b->bad = true;
      break;
    }
    lig_set *set = &l->sets[i];
    set->ligatures = NEW(n + 1, ligature);
    // A ligature that is never filled keeps comp_count 0, which matches no input when applied and
    // yields no text in the ToUnicode pass.
    memset(set->ligatures, 0, sizeof(ligature) * (n + 1u));
    set->count = n;
    for (unsigned j = 0; j < n && !b->bad; j++) {
      sfnt_buf_seek(b, set_base + 2 + 2 * j);
      uint16_t off = sfnt_buf_u16(b);
      if (!sfnt_buf_seek(b, set_base + off))
        break;
      ligature *lig = &set->ligatures[j];
      lig->glyph = sfnt_buf_u16(b);
      uint16_t comp = sfnt_buf_u16(b);
      // Zero is refused before the subtraction, because comp - 1u would wrap to a huge value. A
      // count of 3 needs 4 more bytes, for the second and third glyphs.
      if (comp == 0 || !sfnt_buf_has(b, 2u * (comp - 1u))) {
        b->bad = true;
        break;
      }
      lig->comp_count = comp;
      // Allocates one element more than the loop fills, so a one-glyph ligature still gets a
      // non-empty allocation.
      lig->components = NEW(comp, uint16_t);
      for (unsigned k = 0; k + 1 < comp; k++)
        lig->components[k] = sfnt_buf_u16(b);
    }
  }
  if (b->bad || !read_coverage(&l->coverage, b, base + cov_off)) {
    release_subtable(st);
    return false;
  }
  return true;
}

// Copies the struct and so hands ownership of st->table to the entry; the caller must not release
// it afterwards. Growth may move the array, so pointers to earlier elements must not be held
// across calls.
static void add_subtable(gsub_entry *e, int *max, const gsub_subtable *st) {
  if (e->num_subtables >= *max) {
    *max += 16;
    e->subtables = RENEW(e->subtables, *max, gsub_subtable);
  }
  e->subtables[e->num_subtables++] = *st;
}

// Marks in feat_bits the feature indices one language system lists. The bits accumulate over
// calls, so several matching scripts and languages form a union. Index 10 sets mask 0x20 in byte
// 1.
static bool read_langsys(sfnt_buf *b, uint32_t pos, bool dflt, otl_opt *feat_opt,
                         unsigned char *feat_bits) {
  if (!sfnt_buf_seek(b, pos))
    return false;
  sfnt_buf_u16(b); /* LookupOrder */
  uint16_t req = sfnt_buf_u16(b);
  uint16_t count = sfnt_buf_u16(b);
  if (b->bad)
    return false;
  // 0xFFFF means there is no required feature. For a named language the required feature is marked
  // at once; for the default one only if the feature option matches "____". Its tag must still
  // pass the feature filter later.
  if (req != 0xFFFF && (otl_match_optrule(feat_opt, "____") || !dflt))
    feat_bits[req / 8] |= (unsigned char)(1 << (7 - req % 8));
  for (unsigned i = 0; i < count && !b->bad; i++) {
    uint16_t idx = sfnt_buf_u16(b);
    feat_bits[idx / 8] |= (unsigned char)(1 << (7 - idx % 8));
  }
  return !b->bad;
}

/* Reads the entry's subtables; -1 when the font gives nothing for it. */
static int otl_gsub_read_feat(gsub_entry *e, sfnt *sfont) {
  if (!sfont || sfnt_find_table_pos(sfont, "GSUB") == 0)
    return -1;
  uint32_t len = 0;
  unsigned char *tab = sfnt_read_table(sfont, "GSUB", &len);
  if (!tab)
    return -1;
  otl_opt *script = otl_new_opt(), *language = otl_new_opt(), *feature = otl_new_opt();
  otl_parse_optstring(script, e->script);
  otl_parse_optstring(language, e->language);
  otl_parse_optstring(feature, e->feature);
  // 8192 bytes give 65,536 bits, one for every possible 16-bit feature index, so marking needs no
  // range check.
  unsigned char *feat_bits = NEW(8192, unsigned char);
  memset(feat_bits, 0, 8192);
  sfnt_buf b;
  sfnt_buf_init(&b, tab, len);
  sfnt_buf_u32(&b); /* version */
  uint16_t script_list = sfnt_buf_u16(&b);
  uint16_t feature_list = sfnt_buf_u16(&b);
  uint16_t lookup_list = sfnt_buf_u16(&b);
  int num_read = 0, max = 0;
  bool found_lookup = false;
  if (!b.bad && sfnt_buf_seek(&b, script_list)) {
    uint16_t nscripts = sfnt_buf_u16(&b);
    for (unsigned i = 0; i < nscripts; i++) {
      // A script record is 6 bytes, a 4-byte tag and a 2-byte offset, after the 2-byte count.
      // Seeking on every pass is needed because handling a script moves the cursor.
      if (!sfnt_buf_seek(&b, script_list + 2u + 6u * i))
        break;
      char tag[5] = {0};
      for (int k = 0; k < 4; k++)
        tag[k] = (char)sfnt_buf_u8(&b);
      uint32_t spos = script_list + sfnt_buf_u16(&b);
      if (b.bad)
        break;
      if (!otl_match_optrule(script, tag))
        continue;
      if (!sfnt_buf_seek(&b, spos))
        continue;
      uint16_t def_off = sfnt_buf_u16(&b);
      uint16_t nlang = sfnt_buf_u16(&b);
      if (b.bad)
        continue;
      if (otl_match_optrule(language, "dflt") && def_off != 0) {
        if (vdd_conf.verbose_level > 2)
          vdd_message("otl_gsub>> OTL script-language enabled: %c%c%c%c.dflt\n", tag[0], tag[1],
                      tag[2], tag[3]);
        read_langsys(&b, spos + def_off, true, feature, feat_bits);
      }
      for (unsigned j = 0; j < nlang; j++) {
        if (!sfnt_buf_seek(&b, spos + 4u + 6u * j))
          break;
        char ltag[5] = {0};
        for (int k = 0; k < 4; k++)
          ltag[k] = (char)sfnt_buf_u8(&b);
        uint16_t loff = sfnt_buf_u16(&b);
        if (b.bad)
          break;
        if (!otl_match_optrule(language, ltag))
          continue;
        if (vdd_conf.verbose_level > 2)
          vdd_message("otl_gsub>> OTL script-language enabled: %c%c%c%c.%c%c%c%c\n", tag[0], tag[1],
                      tag[2], tag[3], ltag[0], ltag[1], ltag[2], ltag[3]);
        read_langsys(&b, spos + loff, false, feature, feat_bits);
      }
    }
  }
  // A damaged script must not block the rest: the flag is cleared so that features marked up to
  // here can still be read.
  b.bad = false;
  uint16_t nfeatures = 0, nlookups = 0;
  if (sfnt_buf_seek(&b, feature_list))
    nfeatures = sfnt_buf_u16(&b);
  if (sfnt_buf_seek(&b, lookup_list))
    nlookups = sfnt_buf_u16(&b);
  b.bad = false;
  if (vdd_conf.verbose_level > 2)
    vdd_message("otl_gsub>> Reading OTL feature(s):");
  for (unsigned i = 0; i < nfeatures; i++) {
    // Marks come from the chosen scripts and languages. The tag test below is a second filter, so
    // a feature must pass both.
    if (!(feat_bits[i / 8] & (1 << (7 - i % 8))))
      continue;
    if (!sfnt_buf_seek(&b, feature_list + 2u + 6u * i))
      break;
    char tag[5] = {0};
    for (int k = 0; k < 4; k++)
      tag[k] = (char)sfnt_buf_u8(&b);
    uint32_t fpos = feature_list + sfnt_buf_u16(&b);
    if (b.bad)
      break;
    if (!otl_match_optrule(feature, tag))
      continue;
    if (vdd_conf.verbose_level > 2)
      vdd_message(" %c%c%c%c", tag[0], tag[1], tag[2], tag[3]);
    if (!sfnt_buf_seek(&b, fpos + 2))
      continue;
    uint16_t nidx = sfnt_buf_u16(&b);
    for (unsigned j = 0; j < nidx; j++) {
      if (!sfnt_buf_seek(&b, fpos + 4u + 2u * j))
        break;
      uint16_t lidx = sfnt_buf_u16(&b);
      if (b.bad)
        break;
      if (lidx >= nlookups)
        _ov_abort("invalid Lookup index.");
      if (!sfnt_buf_seek(&b, lookup_list + 2u + 2u * lidx))
        break;
      uint32_t lpos = lookup_list + sfnt_buf_u16(&b);
      if (!sfnt_buf_seek(&b, lpos))
        continue;
      uint16_t type = sfnt_buf_u16(&b);
      sfnt_buf_u16(&b); /* flag */
      uint16_t nsub = sfnt_buf_u16(&b);
      if (b.bad)
        continue;
      if (type != LOOKUP_SINGLE && type != LOOKUP_ALTERNATE && type != LOOKUP_LIGATURE &&
          type != LOOKUP_EXTENSION) {
        if (vdd_conf.verbose_level > 2)
          vdd_warning("Skipping unsupported GSUB subtable: LookupType=%d", type);
        continue;
      }
      // Records that a supported lookup lists subtables, even if reading them fails later. This
      // flag, not num_read, decides the return value.
      if (nsub > 0)
        found_lookup = true;
      for (unsigned k = 0; k < nsub; k++) {
        if (!sfnt_buf_seek(&b, lpos + 6u + 2u * k))
          break;
        uint32_t st_pos = lpos + sfnt_buf_u16(&b);
        if (b.bad)
          break;
        uint16_t st_type = type;
        const char *what = type == LOOKUP_SINGLE      ? "single"
                           : type == LOOKUP_ALTERNATE ? "alternate"
                                                      : "ligature";
        // An extension subtable wraps another one and holds its real type and a 32-bit offset
        // counted from the wrapper. Both are resolved here so the readers see an ordinary
        // subtable.
        if (type == LOOKUP_EXTENSION) {
          if (!sfnt_buf_seek(&b, st_pos) || sfnt_buf_u16(&b) != 1)
            continue;
          st_type = sfnt_buf_u16(&b);
          uint32_t ext = sfnt_buf_u32(&b);
          // Written as a subtraction so the sum cannot overflow. With len 1000, ext 900 and st_pos
          // 200, 200 exceeds 100 and the subtable is skipped.
          if (b.bad || ext > len || st_pos > len - ext)
            continue;
          st_pos += ext;
          if (st_type == LOOKUP_LIGATURE)
            what = "ext:ligature";
          else if (st_type == LOOKUP_ALTERNATE)
            what = "alternate";
          else if (st_type == LOOKUP_SINGLE)
            what = "ext:single";
          else
            continue;
        }
        gsub_subtable st;
        memset(&st, 0, sizeof st);
        bool ok = st_type == LOOKUP_SINGLE      ? read_single(&st, &b, st_pos)
                  : st_type == LOOKUP_ALTERNATE ? read_alternate(&st, &b, st_pos)
                                                : read_ligature(&st, &b, st_pos);
        // Clears the failure of one subtable so that the next can be read; the reader has already
        // freed its own data.
        b.bad = false;
        if (ok) {
          add_subtable(e, &max, &st);
          num_read++;
          if (vdd_conf.verbose_level > 2)
            vdd_message("(%s)", what);
        } else {
          vdd_warning("Reading GSUB subtable (%s) failed...", what);
        }
      }
    }
  }
  if (vdd_conf.verbose_level > 2) {
    vdd_message("\n");
    vdd_message("otl_gsub>> %d subtable(s) read.\n", num_read);
  }
  free(feat_bits);
  free(tab);
  otl_release_opt(script);
  otl_release_opt(language);
  otl_release_opt(feature);
  return found_lookup ? 0 : -1;
}

// Starts with no entries, an empty chain and no selection. The apply calls that need a selection
// abort until one is made.
otl_gsub *otl_gsub_new(void) {
  otl_gsub *g = NEW(1, otl_gsub);
  memset(g, 0, sizeof *g);
  g->select = -1;
  return g;
}

static void clear_chain(otl_gsub *g) {
  gsub_chain *c = g->first;
  while (c) {
    gsub_chain *next = c->next;
    free(c);
    c = next;
  }
  g->first = nullptr;
}

// Frees every entry with its subtables, then the chain and g itself. Null is accepted.
void otl_gsub_release(otl_gsub *g) {
  if (!g)
    return;
  for (int i = 0; i < g->num_gsubs; i++) {
    gsub_entry *e = &g->gsubs[i];
    free(e->script);
    free(e->language);
    free(e->feature);
    for (int j = 0; j < e->num_subtables; j++)
      release_subtable(&e->subtables[j]);
    free(e->subtables);
  }
  clear_chain(g);
  free(g);
}

// Compares the patterns as plain strings, without wildcard matching: "*" finds only an entry that
// was added as "*".
static int find_entry(otl_gsub *g, const char *script, const char *language, const char *feature) {
  if (!script || !language || !feature)
    return -1;
  for (int i = 0; i < g->num_gsubs; i++)
    if (strcmp(g->gsubs[i].script, script) == 0 && strcmp(g->gsubs[i].language, language) == 0 &&
        strcmp(g->gsubs[i].feature, feature) == 0)
      return i;
  return -1;
}

// Loads one pattern and selects it. A pattern already present is only selected, without reading
// the font again. On failure it returns -1 and leaves the count and the selection as they were.
int otl_gsub_add_feat(otl_gsub *g, const char *script, const char *language, const char *feature,
                      sfnt *sfont) {
  if (g->num_gsubs >= GSUB_LIST_MAX)
    _ov_abort("Too many GSUB features...");
  int i = find_entry(g, script, language, feature);
  if (i >= 0) {
    g->select = i;
    return 0;
  }
  // The slot is filled before num_gsubs grows, so a failed load never becomes a visible entry.
  gsub_entry *e = &g->gsubs[g->num_gsubs];
  memset(e, 0, sizeof *e);
  e->script = xstrdup(script);
  e->language = xstrdup(language);
  e->feature = xstrdup(feature);
  if (vdd_conf.verbose_level > 2) {
    vdd_message("\n");
    vdd_message("otl_gsub>> Reading \"%s.%s.%s\"...\n", script, language, feature);
  }
  if (otl_gsub_read_feat(e, sfont) < 0) {
    if (vdd_conf.verbose_level > 2)
      vdd_message("otl_gsub>> Failed\n");
    // A failed read can still have stored subtables in the entry, so they are released along with
    // the strings.
    for (int j = 0; j < e->num_subtables; j++)
      release_subtable(&e->subtables[j]);
    free(e->subtables);
    free(e->script);
    free(e->language);
    free(e->feature);
    memset(e, 0, sizeof *e);
    return -1;
  }
  g->select = g->num_gsubs++;
  return 0;
}

// Returns the entry's index. An unknown pattern gives -1 and also drops the previous selection.
int otl_gsub_select(otl_gsub *g, const char *script, const char *language, const char *feature) {
  g->select = find_entry(g, script, language, feature);
  return g->select;
}

static gsub_entry *selected(otl_gsub *g) {
  if (g->select < 0 || g->select >= g->num_gsubs)
    _ov_abort("GSUB not selected...");
  return &g->gsubs[g->select];
}

// Replaces the glyph in place and returns 0, or returns -1 with it unchanged.
static int apply_single(gsub_subtable *st, uint16_t *gid) {
  gsub_single *s = (gsub_single *)st->table;
  int idx = lookup_coverage(&s->coverage, *gid);
  if (idx < 0)
    return -1;
  // The sum is cut to 16 bits, so it wraps modulo 65,536: glyph 65535 with delta 2 becomes 1.
  if (st->subst_format == 1) {
    *gid = (uint16_t)(*gid + s->delta);
    return 0;
  }
  if (st->subst_format == 2) {
    if (idx < s->glyph_count) {
      *gid = s->substitutes[idx];
      return 0;
    }
    return -1;
  }
  _ov_abort("Unknown format for single substitution");
}

// Stops at the first single subtable that covers the glyph, so the output is not fed into later
// subtables of the same entry.
int otl_gsub_apply(otl_gsub *g, uint16_t *gid) {
  if (!g || !gid)
    return -1;
  gsub_entry *e = selected(g);
  for (int j = 0; j < e->num_subtables; j++)
    if (e->subtables[j].lookup_type == LOOKUP_SINGLE && apply_single(&e->subtables[j], gid) == 0)
      return 0;
  return -1;
}

// alt_idx counts from 0. If the matching set has too few alternates, the search goes on with later
// subtables; -1 leaves the glyph unchanged.
int otl_gsub_apply_alt(otl_gsub *g, uint16_t alt_idx, uint16_t *gid) {
  if (!g || !gid)
    return -1;
  gsub_entry *e = selected(g);
  for (int j = 0; j < e->num_subtables; j++) {
    gsub_subtable *st = &e->subtables[j];
    if (st->lookup_type != LOOKUP_ALTERNATE || st->subst_format != 1)
      continue;
    gsub_alternate *a = (gsub_alternate *)st->table;
    int idx = lookup_coverage(&a->coverage, *gid);
    if (idx < 0 || idx >= a->set_count)
      continue;
    if (alt_idx < a->sets[idx].count) {
      *gid = a->sets[idx].alternates[alt_idx];
      return 0;
    }
  }
  return -1;
}

// Looks for a ligature made of exactly num_gids glyphs; it does not search for a shorter prefix.
// For input 10, 20, 30 the coverage must contain 10, comp_count must be 3 and the components must
// be 20 and 30. The first match in table order wins.
int otl_gsub_apply_lig(otl_gsub *g, const uint16_t *gid_in, uint16_t num_gids, uint16_t *gid_out) {
  if (!g || !gid_out || !gid_in || num_gids == 0)
    return -1;
  gsub_entry *e = selected(g);
  for (int j = 0; j < e->num_subtables; j++) {
    gsub_subtable *st = &e->subtables[j];
    if (st->lookup_type != LOOKUP_LIGATURE || st->subst_format != 1)
      continue;
    gsub_ligature *l = (gsub_ligature *)st->table;
    int idx = lookup_coverage(&l->coverage, gid_in[0]);
    if (idx < 0 || idx >= l->set_count || l->sets[idx].count == 0)
      continue;
    lig_set *set = &l->sets[idx];
    for (unsigned k = 0; k < set->count; k++) {
      ligature *lig = &set->ligatures[k];
      if (lig->comp_count != num_gids)
        continue;
      bool match = true;
      for (unsigned m = 0; m + 1 < num_gids && match; m++)
        match = lig->components[m] == gid_in[m + 1];
      if (match) {
        *gid_out = lig->glyph;
        return 0;
      }
    }
  }
  return -1;
}

// Splits one item into script, language and feature, each buffer holding at least 5 chars. Short
// parts are padded with spaces: "latn.DEU.liga" gives "latn", "DEU " and "liga". "latn.liga"
// leaves the language as four spaces, while plain "liga" sets script and language to "*". The text
// need not end at endptr with a null byte.
int scan_otl_tag(const char *otl_tags, const char *endptr, char *script, char *language,
                 char *feature) {
  memset(script, ' ', 4);
  memset(language, ' ', 4);
  memset(feature, ' ', 4);
  script[4] = language[4] = feature[4] = 0;
  const char *p = otl_tags;
  const char *period = (const char *)memchr(p, '.', (size_t)(endptr - p));
  if (period) {
    if (period - p > 4) {
      vdd_warning("Invalid OTL script tag found: %.*s", (int)(endptr - p), p);
      return -1;
    }
    memcpy(script, p, (size_t)(period - p));
    p = period + 1;
    period = (const char *)memchr(p, '.', (size_t)(endptr - p));
    if (period) {
      if (period - p > 4) {
        vdd_warning("Invalid OTL lanuage tag found: %.*s", (int)(endptr - p), p);
        return -1;
      }
      memcpy(language, p, (size_t)(period - p));
      p = period + 1;
    }
  } else {
    strcpy(script, "*");
    strcpy(language, "*");
  }
  // A feature shorter than four characters is refused, which also keeps the fixed four-byte copy
  // inside the item.
  if (endptr - p < 4) {
    vdd_warning("No valid OTL feature tag specified.");
    return -1;
  }
  /* Longer feature parts are cut to the four-character tag. */
  memcpy(feature, p, 4);
  return 0;
}

// Calls f for each colon-separated item that parses; a malformed or empty one is skipped and the
// rest still run. The buffers are local to each pass, so f must copy any string it wants to keep.
template <typename F> static void for_each_item(const char *list, F f) {
  const char *p = list, *end = list + strlen(list);
  while (p < end) {
    const char *next = (const char *)memchr(p, ':', (size_t)(end - p));
    const char *item_end = next ? next : end;
    char script[5], language[5], feature[5];
    if (scan_otl_tag(p, item_end, script, language, feature) >= 0)
      f(script, language, feature);
    p = next ? next + 1 : end;
  }
}

// Loads every listed pattern that is not loaded yet. The chain is emptied and not rebuilt, so
// otl_gsub_set_chain has to follow before otl_gsub_apply_chain can do anything. The result is 0
// even if some features could not be loaded, and each new load changes the selection.
int otl_gsub_add_feat_list(otl_gsub *g, const char *otl_tags, sfnt *sfont) {
  if (!g || !otl_tags || !sfont)
    return -1;
  clear_chain(g);
  for_each_item(otl_tags, [&](const char *s, const char *l, const char *f) {
    if (find_entry(g, s, l, f) < 0)
      otl_gsub_add_feat(g, s, l, f, sfont);
  });
  return 0;
}

// Rebuilds the chain in list order from entries already loaded; patterns that are not loaded are
// left out without a message. A pattern listed twice is applied twice.
int otl_gsub_set_chain(otl_gsub *g, const char *otl_tags) {
  clear_chain(g);
  // Points at the link to fill next, so appending keeps the list order without walking the chain.
  gsub_chain **tail = &g->first;
  for_each_item(otl_tags, [&](const char *s, const char *l, const char *f) {
    int idx = find_entry(g, s, l, f);
    if (idx >= 0) {
      gsub_chain *c = NEW(1, gsub_chain);
      c->idx = idx;
      c->next = nullptr;
      *tail = c;
      tail = &c->next;
    }
  });
  return 0;
}

// Runs the glyph through each link, the output of one being the input of the next. Within a link
// the first matching single subtable ends the search. The return value is that of the last link
// run, and an empty chain gives -1.
int otl_gsub_apply_chain(otl_gsub *g, uint16_t *gid) {
  if (!g || !gid)
    return -1;
  int retval = -1;
  for (gsub_chain *c = g->first; c; c = c->next) {
    if (c->idx < 0 || c->idx >= g->num_gsubs)
      continue;
    gsub_entry *e = &g->gsubs[c->idx];
    retval = -1;
    for (int j = 0; j < e->num_subtables; j++)
      if (e->subtables[j].lookup_type == LOOKUP_SINGLE &&
          apply_single(&e->subtables[j], gid) == 0) {
        retval = 0;
        break;
      }
  }
  return retval;
}

/* ------------------------------------------------- ToUnicode through GSUB */

static uint32_t unicode_of(const uint32_t *base, const uint32_t *alt, uint16_t gid) {
  // The base map wins and alt is used only when base has no valid character. The alt value is
  // returned unchecked, so callers test it; gid must lie within both arrays.
  return UC_is_valid((int32_t)base[gid]) ? base[gid] : alt[gid];
}

// Finds the CID for a glyph, the glyph id itself when there is no map, and tells whether it still
// needs text. The mark stays set; callers clear it after a mapping has been added.
static bool take_cid(char *used, const uint16_t *gid_to_cid, uint16_t gid, uint16_t *cid) {
  *cid = gid_to_cid ? gid_to_cid[gid] : gid;
  return cid_is_used(used, *cid);
}

// The code is written as two bytes, high byte first: CID 0x1234 becomes 0x12, 0x34.
static void add_mapping(CMap *cmap, uint16_t cid, const unsigned char *text, size_t len) {
  unsigned char src[2] = {(unsigned char)(cid >> 8), (unsigned char)(cid & 0xff)};
  CMap_add_bfchar(cmap, src, 2, text, len);
}

// Returns the number of bytes written: 2 for a character up to U+FFFF and 4 for one that needs a
// surrogate pair.
static size_t utf16(uint32_t uc, unsigned char *p, unsigned char *end) {
  unsigned char *q = p;
  UC_UTF16BE_encode_char((int32_t)uc, &q, end);
  return (size_t)(q - p);
}

// Gives text to used CIDs by tracing substitutions back to their input glyphs. Marks in used are
// cleared as CIDs are mapped, so the first rule to reach a CID supplies its text and the caller
// can see which remain. Returns the number of mappings added, or 0 if the font offers no usable
// lookups.
int otl_gsub_add_ToUnicode(CMap *cmap, char *used, const uint32_t *map_base,
                           const uint32_t *map_sub, uint16_t num_glyphs, const uint16_t *gid_to_cid,
                           sfnt *sfont) {
  otl_gsub *g = otl_gsub_new();
  int count = 0;
  if (otl_gsub_add_feat(g, "*", "*", "*", sfont) < 0) {
    otl_gsub_release(g);
    return 0;
  }
  // The set is new and has had one successful add, so its entry is at index 0.
  gsub_entry *e = &g->gsubs[0];
  /* Every input glyph the coverage names, below num_glyphs. */
  auto covered = [&](const clt_coverage *cov, auto fn) {
    if (cov->format == 1) {
      for (unsigned i = 0; i < cov->count; i++)
        if (cov->list[i] < num_glyphs)
          fn(cov->list[i], (int)i);
    } else {
      /* Ranges must ascend without overlap, so the walk visits each glyph
       * at most once whatever the table claims. */
      int64_t prev_end = -1;
      for (unsigned i = 0; i < cov->count; i++) {
        if ((int64_t)cov->ranges[i].start <= prev_end)
          continue;
        prev_end = cov->ranges[i].end;
        for (uint32_t gg = cov->ranges[i].start; gg <= cov->ranges[i].end && gg < num_glyphs; gg++)
          fn((uint16_t)gg, (int)(gg - cov->ranges[i].start + cov->ranges[i].start_coverage_index));
      }
    }
  };
  // Gives the output glyph's CID the character of the input glyph. If glyph 5 is U+0061 and is
  // replaced by glyph 90, the CID of 90 maps to U+0061. When the input has no character, the mark
  // stays so that a later rule may still supply one.
  auto map_one = [&](uint16_t in, uint32_t out) {
    uint16_t cid;
    if (out >= num_glyphs || !take_cid(used, gid_to_cid, (uint16_t)out, &cid))
      return;
    uint32_t uc = unicode_of(map_base, map_sub, in);
    if (!UC_is_valid((int32_t)uc))
      return;
    unsigned char buf[8];
    size_t len = utf16(uc, buf, buf + sizeof buf);
    if (len == 0)
      return;
    add_mapping(cmap, cid, buf, len);
    cid_clear_used(used, cid);
    count++;
  };
  for (int j = 0; j < e->num_subtables; j++) {
    gsub_subtable *st = &e->subtables[j];
    if (st->lookup_type == LOOKUP_SINGLE) {
      gsub_single *s = (gsub_single *)st->table;
      covered(&s->coverage, [&](uint16_t gid, int idx) {
        if (st->subst_format == 1)
          map_one(gid, (uint16_t)(gid + s->delta));
        else if (idx >= 0 && idx < s->glyph_count)
          map_one(gid, s->substitutes[idx]);
      });
    } else if (st->lookup_type == LOOKUP_ALTERNATE) {
      gsub_alternate *a = (gsub_alternate *)st->table;
      covered(&a->coverage, [&](uint16_t gid, int idx) {
        if (idx < 0 || idx >= a->set_count)
          return;
        // Every alternate of a glyph stands for the same character, so each one still marked gets
        // the same text.
        for (unsigned k = 0; k < a->sets[idx].count; k++)
          map_one(gid, a->sets[idx].alternates[k]);
      });
    } else if (st->lookup_type == LOOKUP_LIGATURE && st->subst_format == 1) {
      gsub_ligature *l = (gsub_ligature *)st->table;
      covered(&l->coverage, [&](uint16_t gid, int idx) {
        if (idx < 0 || idx >= l->set_count)
          return;
        for (unsigned k = 0; k < l->sets[idx].count; k++) {
          ligature *lig = &l->sets[idx].ligatures[k];
          uint16_t cid;
          if (lig->glyph >= num_glyphs || !take_cid(used, gid_to_cid, lig->glyph, &cid))
            continue;
          unsigned char buf[256];
          size_t len = 0;
          bool ok = true;
          for (unsigned m = 0; m < lig->comp_count && ok; m++) {
            // The first glyph comes from the coverage and the others from components, hence the
            // shift by one. An f and i ligature thus gets the text U+0066 U+0069.
            uint16_t comp = m == 0 ? gid : lig->components[m - 1];
            // Component ids come straight from the font, so they are checked against num_glyphs
            // before they index the maps.
            uint32_t uc = comp < num_glyphs ? unicode_of(map_base, map_sub, comp) : 0xFFFFFFFFu;
            // Keeps room for the longest encoding, 4 bytes. A ligature with an unmapped component
            // or too much text is dropped whole, so no partial text is ever added.
            if (!UC_is_valid((int32_t)uc) || len + 4 > sizeof buf) {
              ok = false;
              break;
            }
            len += utf16(uc, buf + len, buf + sizeof buf);
          }
          if (ok && len > 0) {
            add_mapping(cmap, cid, buf, len);
            cid_clear_used(used, cid);
            count++;
          }
        }
      });
    }
  }
  otl_gsub_release(g);
  return count;
}
