/* TrueType glyph subsetting. The glyf and loca tables are read whole; every
 * glyph's extent must lie inside glyf, every composite record inside its
 * glyph, and a component is added at most once, so a composite that refers
 * to itself (directly or through glyph 0) cannot grow the set without end. */
#include "fonts/tt_glyf.h"

#include <stdlib.h>
#include <string.h>

#include "fonts/tt_table.h"
#include "vdd_utils.h"

// Collects the glyphs wanted from a font and rebuilds the font's tables around them. A set starts
// in tt_build_init, grows through tt_add_glyph, and is released by tt_build_finish; entries pair a
// source glyph id with its id in the output. tt_build_tables measures and copies the outlines,
// adds the components of composites to the same set as it goes, sorts by new id and stores new
// tables in the sfnt object. tt_get_metrics stops after the measuring and leaves the font's tables
// as they are. Bad glyph data aborts.
enum { NUM_GLYPH_LIMIT = 65534, TABLE_DATA_ALLOC_SIZE = 40960, GLYPH_ARRAY_ALLOC_SIZE = 256 };

static inline bool slot_used(const glyph_set *g, uint16_t id) {
  // One bit per new id, highest bit first: id 10 is byte 1, mask 0x20. The 8192 bytes allocated in
  // tt_build_init cover the whole 16-bit range.
  return (g->slots[id / 8] & (1 << (7 - id % 8))) != 0;
}
static inline void slot_use(glyph_set *g, uint16_t id) {
  g->slots[id / 8] |= (unsigned char)(1 << (7 - id % 8));
}

glyph_set *tt_build_init(void) {
  glyph_set *g = NEW(1, glyph_set);
  memset(g, 0, sizeof *g);
  g->units_per_em = 1;
  g->slots = NEW(8192, unsigned char);
  memset(g->slots, 0, 8192);
  // Glyph 0 takes slot 0 before the caller can add anything, so after sorting the first entry has
  // new id 0; the table writer depends on that.
  tt_add_glyph(g, 0, 0);
  return g;
}

void tt_build_finish(glyph_set *g) {
  if (!g)
    return;
  if (g->entries) {
    for (unsigned i = 0; i < g->count; i++)
      free(g->entries[i].data);
    free(g->entries);
  }
  free(g->slots);
  free(g);
}

// Maps source glyph gid to new_gid. If the slot is taken, the earlier mapping stays, a warning is
// given and new_gid is still returned, so the return value does not show whether an entry was
// added.
uint16_t tt_add_glyph(glyph_set *g, uint16_t gid, uint16_t new_gid) {
  if (slot_used(g, new_gid)) {
    vdd_warning("Slot %u already used.", new_gid);
  } else {
    if (g->count + 1 >= NUM_GLYPH_LIMIT)
      _ov_abort("Too many glyphs.");
    if (g->count >= g->capacity) {
      g->capacity = (uint16_t)(g->capacity + GLYPH_ARRAY_ALLOC_SIZE);
      g->entries = RENEW(g->entries, g->capacity, glyph_entry);
    }
    // Taken after the array has grown, because RENEW may move the entries.
    glyph_entry *e = &g->entries[g->count];
    memset(e, 0, sizeof *e);
    e->source_id = gid;
    e->new_id = new_gid;
    slot_use(g, new_gid);
    g->count++;
  }
  if (new_gid > g->last_new_id)
    g->last_new_id = new_gid;
  return new_gid;
}

// Returns 0 both for a glyph that is not in the set and for one that maps to new id 0; callers
// cannot tell these apart.
uint16_t tt_find_glyph(glyph_set *g, uint16_t gid) {
  for (unsigned i = 0; i < g->count; i++)
    if (g->entries[i].source_id == gid)
      return g->entries[i].new_id;
  return 0;
}

// Here gid is a new id and the result is a position in entries. tt_build_tables sorts that array,
// so positions obtained earlier do not hold afterwards. 0 is also the answer for an unknown id.
uint16_t tt_get_index(glyph_set *g, uint16_t gid) {
  for (unsigned idx = 0; idx < g->count; idx++)
    if (g->entries[idx].new_id == gid)
      return (uint16_t)idx;
  return 0;
}

// Orders by new id for qsort. The slot bitmap keeps new ids unique, so no two entries of a set
// compare equal.
int glyf_cmp(const void *v1, const void *v2) {
  const glyph_entry *a = (const glyph_entry *)v1, *b = (const glyph_entry *)v2;
  return a->new_id == b->new_id ? 0 : (a->new_id < b->new_id ? -1 : 1);
}

/* The new id of a component: the entry with that source id if there is one
 * (glyph 0 included), else a new entry in the lowest free slot. */
static uint16_t component_new_id(glyph_set *g, uint16_t cgid) {
  // tt_find_glyph cannot serve here: its 0 may mean not found, and a component that maps to glyph
  // 0 would then get a second entry.
  for (unsigned i = 0; i < g->count; i++)
    if (g->entries[i].source_id == cgid)
      return g->entries[i].new_id;
  uint16_t new_gid = 0;
  while (new_gid < NUM_GLYPH_LIMIT && slot_used(g, new_gid))
    new_gid++;
  if (new_gid == NUM_GLYPH_LIMIT)
    _ov_abort("No empty glyph slot available.");
  return tt_add_glyph(g, cgid, new_gid);
}

// Source tables held during one tt_build_tables or tt_get_metrics call and freed by
// release_metrics. vmtx is null when the font lacks vertical metrics.
struct font_metrics {
  head_record *head;
  hhea_record *hhea;
  maxp_record *maxp;
  tt_longMetrics *hmtx, *vmtx;
  uint32_t *location; /* numGlyphs + 1 offsets into glyf */
  unsigned char *glyf;
  uint32_t glyf_len;
};

static void release_metrics(font_metrics *m) {
  free(m->head);
  free(m->hhea);
  free(m->maxp);
  free(m->hmtx);
  free(m->vmtx);
  free(m->location);
  free(m->glyf);
}

/* Common preparation; with want_glyf the glyf table is read too. */
static void read_font_metrics(sfnt *sfont, glyph_set *g, font_metrics *m) {
  memset(m, 0, sizeof *m);
  if (!sfont || !sfont->handle)
    _ov_abort("File not opened.");
  if (sfont->type != SFNT_TYPE_TRUETYPE && sfont->type != SFNT_TYPE_TTC &&
      sfont->type != SFNT_TYPE_DFONT)
    _ov_abort("Invalid font type");
  m->head = tt_read_head_table(sfont);
  m->hhea = tt_read_hhea_table(sfont);
  m->maxp = tt_read_maxp_table(sfont);
  g->units_per_em = m->head->unitsPerEm;
  uint16_t num_glyphs = m->maxp->numGlyphs;

  // tt_read_longMetrics is given no table name, so the position set here must still be current
  // when it runs.
  sfnt_locate_table(sfont, "hmtx");
  m->hmtx = tt_read_longMetrics(sfont, num_glyphs, m->hhea->numberOfHMetrics,
                                m->hhea->numOfExSideBearings);
  os2_record *os2 = tt_read_os2__table(sfont);
  // With a typographic ascender of 880 and descender of -120 the default height is 1000 and the
  // default bearing value 120.
  g->default_advance_height = (uint16_t)(os2->sTypoAscender - os2->sTypoDescender);
  g->default_top_bearing = (int16_t)(-os2->sTypoDescender);
  free(os2);
  if (sfnt_find_table_pos(sfont, "vmtx") != 0 && sfnt_find_table_pos(sfont, "vhea") != 0) {
    vhea_record *vhea = tt_read_vhea_table(sfont);
    sfnt_locate_table(sfont, "vmtx");
    m->vmtx = tt_read_longMetrics(sfont, num_glyphs, vhea->numOfLongVerMetrics,
                                  vhea->numOfExSideBearings);
    free(vhea);
  }

  uint32_t loca_len = 0;
  unsigned char *loca = sfnt_read_table(sfont, "loca", &loca_len);
  if (sfnt_find_table_pos(sfont, "loca") == 0)
    _ov_abort("sfnt: table not found...");
  if (!loca)
    _ov_abort("File ended prematurely\n");
  // The extra offset marks the end of the last glyph, since a glyph's extent runs from its own
  // offset to the next one.
  m->location = NEW((uint32_t)num_glyphs + 1, uint32_t);
  sfnt_buf b;
  sfnt_buf_init(&b, loca, loca_len);
  for (unsigned i = 0; i <= num_glyphs; i++) {
    // The short format stores half the byte offset, so 100 stands for 200.
    if (m->head->indexToLocFormat == 0)
      m->location[i] = 2u * sfnt_buf_u16(&b);
    else if (m->head->indexToLocFormat == 1)
      m->location[i] = sfnt_buf_u32(&b);
    else
      _ov_abort("Unknown IndexToLocFormat.");
  }
  free(loca);
  if (b.bad)
    _ov_abort("File ended prematurely\n");
  if (sfnt_find_table_pos(sfont, "glyf") == 0)
    _ov_abort("sfnt: table not found...");
  m->glyf = sfnt_read_table(sfont, "glyf", &m->glyf_len);
  if (!m->glyf)
    _ov_abort("File ended prematurely\n");
}

// Reads a big-endian word as unsigned; signed fields need the cast to int16_t, which turns 0xFF38
// into -200.
static inline uint16_t rd16(const unsigned char *p) { return (uint16_t)((p[0] << 8) | p[1]); }

/* Metrics of entry i and, with copy, its outline bytes and components. */
static void measure_glyph(glyph_set *g, font_metrics *m, unsigned i, uint32_t *w_stat, bool copy) {
  uint16_t num_glyphs = m->maxp->numGlyphs;
  glyph_entry *e = &g->entries[i];
  uint16_t gid = e->source_id;
  // Guards the metric lookups and also location[gid + 1], which exists for gid up to num_glyphs -
  // 1.
  if (gid >= num_glyphs)
    _ov_abort("Invalid glyph index (gid %u)", gid);
  e->advance_width = m->hmtx[gid].advance;
  e->left_bearing = m->hmtx[gid].sideBearing;
  if (m->vmtx) {
    e->advance_height = m->vmtx[gid].advance;
    e->top_bearing = m->vmtx[gid].sideBearing;
  } else {
    e->advance_height = g->default_advance_height;
  }
  // Counts widths for choose_default_width. Those above the em share one extra bucket: at 1000
  // units per em, a width of 1200 is counted at index 1001.
  w_stat[e->advance_width > g->units_per_em ? g->units_per_em + 1 : e->advance_width]++;
  uint32_t loc = m->location[gid], end = m->location[gid + 1];
  if (end < loc || end > m->glyf_len)
    _ov_abort("Invalid TrueType glyph data (gid %u).", gid);
  uint32_t len = end - loc;
  e->length = len;
  e->data = nullptr;
  // An empty extent is valid, as for a space: the metrics stand and there is no outline.
  if (len == 0)
    return;
  // The contour count and the four bounding box values take 10 bytes.
  if (len < 10)
    _ov_abort("Invalid TrueType glyph data (gid %u).", gid);
  const unsigned char *src = m->glyf + loc;
  int16_t number_of_contours = (int16_t)rd16(src);
  e->x_min = (int16_t)rd16(src + 2);
  e->y_min = (int16_t)rd16(src + 4);
  e->x_max = (int16_t)rd16(src + 6);
  e->y_max = (int16_t)rd16(src + 8);
  if (!m->vmtx)
    e->top_bearing = (int16_t)(g->default_advance_height - g->default_top_bearing - e->y_max);
  if (!copy)
    return;
  unsigned char *p = NEW(len, unsigned char);
  memcpy(p, src, len);
  g->entries[i].data = p;
  if (number_of_contours >= 0)
    return;
  /* Composite: renumber the components. */
  unsigned char *q = p + 10, *endptr = p + len;
  uint16_t flags;
  do {
    if (endptr - q < 4)
      _ov_abort("Invalid TrueType glyph data (gid %u): %u bytes", gid, len);
    flags = rd16(q);
    q += 2;
    uint16_t cgid = rd16(q);
    if (cgid >= num_glyphs)
      _ov_abort("Invalid gid (%u > %u) in composite glyph %u.", cgid, num_glyphs, gid);
    // A component not yet in the set is appended, and the loop in tt_build_tables reaches it
    // later, which resolves nested composites without recursion.
    uint16_t new_gid = component_new_id(g, cgid);
    /* tt_add_glyph may have moved the entries; p stays valid (its own block). */
    put_big_endian(q, new_gid, 2);
    q += 2;
    // The bytes after the glyph id depend on the flags: two offsets as words or bytes, then no
    // scale, one scale, an x and y pair, or a 2x2 matrix. Flags 0x0029 give 4 + 2 = 6 bytes and
    // announce another component.
    unsigned skip = (flags & 0x0001) ? 4 : 2;
    if (flags & 0x0008)
      skip += 2;
    else if (flags & 0x0040)
      skip += 4;
    else if (flags & 0x0080)
      skip += 8;
    if ((unsigned)(endptr - q) < skip)
      _ov_abort("Invalid TrueType glyph data (gid %u): %u bytes", gid, len);
    q += skip;
  } while (flags & 0x0020);
}

static void choose_default_width(glyph_set *g, const uint32_t *w_stat) {
  uint32_t max_count = 0;
  g->default_width = 0;
  // Stops before the bucket for widths above the em, so those cannot become the default. On a tie
  // the smaller width wins.
  for (unsigned i = 0; i <= g->units_per_em; i++) {
    if (w_stat[i] > max_count) {
      max_count = w_stat[i];
      g->default_width = (uint16_t)i;
    }
  }
}

// Replaces hmtx, loca, glyf, maxp, hhea and head in sfont with versions for the subset. The set
// may come back larger, because components are added, and sorted by new id. The result is 0 on
// return; failures abort.
int tt_build_tables(sfnt *sfont, glyph_set *g) {
  font_metrics m;
  read_font_metrics(sfont, g, &m);
  uint32_t *w_stat = NEW((uint32_t)g->units_per_em + 2, uint32_t);
  memset(w_stat, 0, sizeof(uint32_t) * ((uint32_t)g->units_per_em + 2));
  // count is read again on each pass because measure_glyph can append entries.
  for (unsigned i = 0; i < g->count && i < NUM_GLYPH_LIMIT; i++)
    measure_glyph(g, &m, i, w_stat, true);
  choose_default_width(g, w_stat);
  free(w_stat);

  // loca and hmtx are written in glyph order, so sorting has to wait until no more components can
  // be added.
  qsort(g->entries, g->count, sizeof(glyph_entry), glyf_cmp);
  uint16_t num_hm_known = 0;
  uint16_t last_advw = g->entries[g->count - 1].advance_width;
  for (int i = g->count - 1; i >= 0; i--) {
    if (g->entries[i].advance_width != last_advw) {
      // Trailing glyphs with the same advance can share one full hmtx record. For advances 500,
      // 600, 700, 700, 700 the last different one is id 1, so 3 full records are kept and ids 3
      // and 4 store a bearing alone.
      num_hm_known = (uint16_t)(g->entries[i].new_id + 2);
      break;
    }
  }
  if (num_hm_known == 0)
    num_hm_known = 1;
  uint16_t last = g->last_new_id;

  uint64_t glyf_size = 0;
  for (unsigned i = 0; i < g->count; i++)
    glyf_size += (g->entries[i].length + 3) & ~3u;
  if (glyf_size > 0xFFFFFFFFu)
    _ov_abort("Invalid TrueType glyph data (gid %u).", 0u);
  // Short loca entries hold offset / 2 in 16 bits; 0x20000 would need 65536 and no longer fit.
  int16_t loc_format = glyf_size >= 0x20000 ? 1 : 0;

  // Full records take 4 bytes and the others 2. With 3 full records and a last id of 4 that is (3
  // + 4) * 2 + 2 = 16, or 12 + 4.
  uint32_t hmtx_len = ((uint32_t)num_hm_known + last) * 2 + 2;
  // One offset per id from 0 to last, plus the closing one.
  uint32_t loca_len = ((uint32_t)last + 2) * (loc_format ? 4 : 2);
  unsigned char *hmtx = NEW(hmtx_len, unsigned char);
  unsigned char *loca = NEW(loca_len, unsigned char);
  unsigned char *glyf = NEW(glyf_size + 1, unsigned char);
  unsigned char *hp = hmtx, *lp = loca;
  uint32_t offset = 0;
  unsigned prev = 0;
  auto put_loca = [&](uint32_t off) {
    // Halving for the short format loses nothing, because padding keeps the offsets multiples of
    // four.
    lp += loc_format ? put_big_endian(lp, (int32_t)off, 4)
                     : put_big_endian(lp, (int32_t)(off / 2), 2);
  };
  for (unsigned i = 0; i < g->count; i++) {
    glyph_entry *e = &g->entries[i];
    uint16_t gid = e->new_id;
    if (gid != prev + 1 && i > 0) {
      // Unused ids between two entries still need their places in both tables. They get a zero
      // bearing and an empty extent, made by repeating the current offset.
      for (unsigned k = prev + 1; k < gid; k++) {
        if (k < num_hm_known)
          hp += put_big_endian(hp, k + 1 == num_hm_known ? last_advw : 0, 2);
        hp += put_big_endian(hp, 0, 2);
        put_loca(offset);
      }
    }
    if (gid < num_hm_known)
      hp += put_big_endian(hp, e->advance_width, 2);
    hp += put_big_endian(hp, e->left_bearing, 2);
    put_loca(offset);
    if (e->length > 0) {
      memcpy(glyf + offset, e->data, e->length);
      uint32_t padded = (e->length + 3) & ~3u;
      memset(glyf + offset + e->length, 0, padded - e->length);
      offset += padded;
    }
    free(e->data);
    e->data = nullptr;
    prev = gid;
  }
  // Closes the extent of the last glyph.
  put_loca(offset);
  // The new buffers pass to sfont and are not freed here.
  sfnt_set_table(sfont, "hmtx", hmtx, (uint32_t)(hp - hmtx));
  sfnt_set_table(sfont, "loca", loca, (uint32_t)(lp - loca));
  sfnt_set_table(sfont, "glyf", glyf, offset);

  // The stored adjustment was computed for the source font's bytes and does not fit the new
  // tables.
  m.head->checkSumAdjustment = 0;
  // Unused ids below last count as glyphs too, matching the loca and hmtx entries written for
  // them.
  m.maxp->numGlyphs = (uint16_t)(last + 1);
  m.hhea->numberOfHMetrics = num_hm_known;
  m.head->indexToLocFormat = loc_format;
  sfnt_set_table(sfont, "maxp", tt_pack_maxp_table(m.maxp), TT_MAXP_TABLE_SIZE);
  sfnt_set_table(sfont, "hhea", tt_pack_hhea_table(m.hhea), TT_HHEA_TABLE_SIZE);
  sfnt_set_table(sfont, "head", tt_pack_head_table(m.head), TT_HEAD_TABLE_SIZE);
  // Must follow the pack calls, which read these records.
  release_metrics(&m);
  return 0;
}

// Fills in the metrics and the default width for the entries already present. Since no outlines
// are copied, composites add no components, and the entries keep their order.
int tt_get_metrics(sfnt *sfont, glyph_set *g) {
  font_metrics m;
  read_font_metrics(sfont, g, &m);
  uint32_t *w_stat = NEW((uint32_t)g->units_per_em + 2, uint32_t);
  memset(w_stat, 0, sizeof(uint32_t) * ((uint32_t)g->units_per_em + 2));
  for (unsigned i = 0; i < g->count; i++)
    measure_glyph(g, &m, i, w_stat, false);
  choose_default_width(g, w_stat);
  free(w_stat);
  release_metrics(&m);
  return 0;
}
