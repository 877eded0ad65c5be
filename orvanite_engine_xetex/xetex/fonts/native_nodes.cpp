/* Native word nodes: runs of UTF-16 text in one native font, shaped into
 * glyphs with positions (direction runs through ICU's bidi analysis), with
 * letter spacing, and height and depth from the font or from the glyphs'
 * boxes (cached for the process, so a later pass asks no font again); the
 * shaping of words and word pieces is kept for the run. Also glyph nodes,
 * justification of a word to a stored width, and the per-node questions of
 * the other stages. */
#include "xetex.h"

#include <stdlib.h>
#include <string.h>

#include <sanitizer/asan_interface.h> /* its poisoning is a no-op unless the address checker is built in */
#include <unicode/ubidi.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "native_internal.h"
#include "run_texts.h"

/* The glyph information block: count positions (x, y as 16.16), then count
 * glyph numbers. */
static inline FixedPoint *glyph_positions(void *info) { return (FixedPoint *) info; }
static inline uint16_t *glyph_ids(void *info, int32_t count) { return (uint16_t *) ((char *) info + count * 8); }

/* Glyph information blocks of the usual sizes are cut from large pieces,
 * which the run gives back whole at its end: a run that ends without freeing
 * its nodes still gives all of them back. A freed block waits on its size's
 * own list for the next block of that size. Every page's output copies and
 * frees a page of words (LaTeX's marks unpack a copy of the page): the
 * general allocator cost more than the copying, and so did a list of every
 * live block, whose unlinking wrote to two other blocks, on pages a copy
 * forked from a snapshot still shared with it. Freeing writes to the block
 * alone. Larger blocks are allocated alone, on a list. */
struct glyph_info_head {
    glyph_info_head *prev; /* large blocks: their list */
    glyph_info_head *next; /* large blocks: their list; a freed block: the next of its size */
    size_t size_class;     /* 0: a large block */
    size_t refs;           /* the word nodes that hold the block */
};
static_assert(sizeof(glyph_info_head) % alignof(std::max_align_t) == 0, "the block after the head stays aligned");

static constexpr size_t glyph_info_step = 16;
static constexpr size_t glyph_info_classes = 257; /* up to 4 KiB: 409 glyphs */
/* Below the general allocator's threshold for a mapping of its own: a
 * mapping per piece would give every snapshot's fork more to copy. */
static constexpr size_t glyph_info_piece = 64 * 1024;

static glyph_info_head large_glyph_infos = {&large_glyph_infos, &large_glyph_infos, 0, 1};
static glyph_info_head *free_glyph_infos[glyph_info_classes];
static std::vector<void *> glyph_info_pieces;
static char *piece_next = nullptr;
static size_t piece_left = 0;

void *alloc_glyph_info(size_t bytes)
{
    size_t c = (bytes + glyph_info_step - 1) / glyph_info_step;
    if (c == 0)
        c = 1;
    glyph_info_head *h;
    if (c >= glyph_info_classes) {
        h = (glyph_info_head *) xmalloc(sizeof(glyph_info_head) + bytes);
        h->size_class = 0;
        h->refs = 1;
        h->prev = &large_glyph_infos;
        h->next = large_glyph_infos.next;
        large_glyph_infos.next->prev = h;
        large_glyph_infos.next = h;
        return h + 1;
    }
    if (free_glyph_infos[c] != nullptr) {
        h = free_glyph_infos[c];
        free_glyph_infos[c] = h->next;
        ASAN_UNPOISON_MEMORY_REGION(h + 1, c * glyph_info_step);
        h->refs = 1;
        return h + 1;
    }
    size_t need = sizeof(glyph_info_head) + c * glyph_info_step;
    if (piece_left < need) {
        piece_next = (char *) xmalloc(glyph_info_piece);
        piece_left = glyph_info_piece;
        glyph_info_pieces.push_back(piece_next);
    }
    h = (glyph_info_head *) piece_next;
    piece_next += need;
    piece_left -= need;
    h->size_class = c;
    h->refs = 1;
    return h + 1;
}

/* A word's glyphs do not change once it is measured (measuring again, or
 * justifying the glyphs to a stored width, puts a new block in the node), so
 * a copy of the word holds the same block. */
static void *share_glyph_info(void *info)
{
    ((glyph_info_head *) info - 1)->refs++;
    return info;
}

void free_glyph_info(void *info)
{
    if (info == nullptr)
        return;
    glyph_info_head *h = (glyph_info_head *) info - 1;
    if (--h->refs > 0)
        return;
    if (h->size_class == 0) {
        h->prev->next = h->next;
        h->next->prev = h->prev;
        free(h);
        return;
    }
    /* A block waiting for reuse reads as freed to the address checker. */
    ASAN_POISON_MEMORY_REGION(h + 1, h->size_class * glyph_info_step);
    h->next = free_glyph_infos[h->size_class];
    free_glyph_infos[h->size_class] = h;
}

void release_glyph_infos(void)
{
    glyph_info_head *h = large_glyph_infos.next;
    while (h != &large_glyph_infos) {
        glyph_info_head *n = h->next;
        free(h);
        h = n;
    }
    large_glyph_infos.prev = large_glyph_infos.next = &large_glyph_infos;
    for (void *piece : glyph_info_pieces) {
        ASAN_UNPOISON_MEMORY_REGION(piece, glyph_info_piece);
        free(piece);
    }
    glyph_info_pieces.clear();
    piece_next = nullptr;
    piece_left = 0;
    for (glyph_info_head *&head : free_glyph_infos)
        head = nullptr;
}

int32_t copy_native_word(int32_t p)
{
    int32_t words = native_size(p);
    int32_t r = get_node(words);
    while (words > 0) {
        words--;
        mem[r + words] = mem[p + words];
    }
    native_glyph_info_ptr(r) = nullptr;
    native_glyph_count(r) = 0;
    int32_t g = native_glyph_count(p);
    if (native_glyph_info_ptr(p) != nullptr && g > 0) {
        native_glyph_info_ptr(r) = share_glyph_info(native_glyph_info_ptr(p));
        native_glyph_count(r) = (uint16_t) g;
    }
    return r;
}

int32_t new_native_word_node(int32_t f, int32_t n)
{
    int32_t size = native_node_size + (2 * n + 7) / 8;
    int32_t q = get_node(size);
    type(q) = whatsit_node;
    subtype(q) = int_par(XeTeX_generate_actual_text_code) > 0 ? native_word_node_AT : native_word_node;
    native_size(q) = (uint16_t) size;
    native_font(q) = (uint16_t) f;
    native_length(q) = (uint16_t) n;
    native_glyph_count(q) = 0;
    native_glyph_info_ptr(q) = nullptr;
    return q;
}

int32_t new_native_character(int32_t f, int32_t c)
{
    int32_t p;
    if (font_mapping[f] != nullptr) {
        str_room(2);
        if (c > 0xFFFF) {
            append_char((uint16_t) ((c >> 10) + 0xD7C0));
            append_char((uint16_t) ((c & 0x3FF) + 0xDC00));
        } else {
            append_char((uint16_t) c);
        }
        int32_t len = apply_mapping(f, &str_pool[str_start_of(str_ptr)], cur_length());
        pool_ptr = str_start_of(str_ptr);
        for (int32_t i = 0; i < len; i++) {
            int32_t ch = mapped_text[i];
            if (ch >= 0xD800 && ch < 0xDC00 && i + 1 < len) {
                ch = 0x10000 + (ch - 0xD800) * 0x400 + (mapped_text[i + 1] - 0xDC00);
                i++;
            }
            if (map_char_to_glyph(f, ch) == 0)
                char_warning(f, ch);
        }
        p = new_native_word_node(f, len);
        for (int32_t i = 0; i < len; i++)
            native_node_text(p)[i] = mapped_text[i];
    } else {
        if (int_par(tracing_lost_chars_code) > 0 && map_char_to_glyph(f, c) == 0)
            char_warning(f, c);
        p = get_node(native_node_size + 1);
        type(p) = whatsit_node;
        subtype(p) = native_word_node;
        native_size(p) = native_node_size + 1;
        native_glyph_count(p) = 0;
        native_glyph_info_ptr(p) = nullptr;
        native_font(p) = (uint16_t) f;
        if (c > 0xFFFF) {
            native_length(p) = 2;
            native_node_text(p)[0] = (uint16_t) ((c >> 10) + 0xD7C0);
            native_node_text(p)[1] = (uint16_t) ((c & 0x3FF) + 0xDC00);
        } else {
            native_length(p) = 1;
            native_node_text(p)[0] = (uint16_t) c;
        }
    }
    measure_native_node(p, int_par(XeTeX_use_glyph_metrics_code) > 0);
    return p;
}

/* Shapes one run and appends its glyphs, positions (moved by the pen) and
 * advances. */
static void shape_run(XeTeXLayoutEngine engine, uint16_t *text, int32_t start, int32_t len, int32_t total, bool rtl,
                      std::vector<uint32_t> &glyphs, std::vector<FloatPoint> &positions, std::vector<float> &advances,
                      float *pen_x, float *pen_y)
{
    int n = layoutChars(engine, text, start, len, total, rtl);
    std::vector<uint32_t> g((size_t) n);
    std::vector<float> a((size_t) n);
    std::vector<FloatPoint> pos((size_t) n + 1);
    getGlyphs(engine, g.data());
    getGlyphAdvances(engine, a.data());
    getGlyphPositions(engine, pos.data());
    for (int i = 0; i < n; i++) {
        glyphs.push_back(g[(size_t) i]);
        positions.push_back({pos[(size_t) i].x + *pen_x, pos[(size_t) i].y + *pen_y});
        advances.push_back(a[(size_t) i]);
    }
    *pen_x += pos[(size_t) n].x;
    *pen_y += pos[(size_t) n].y;
}

/* A text shaped in one font: its glyphs with their 16.16 positions and
 * advances, and the pen's final x, before letter spacing (which moves glyphs
 * only across); and, once asked for, the height and depth its glyphs' boxes
 * give. */
struct shaped_text {
    std::vector<uint16_t> ids;
    std::vector<FixedPoint> positions;
    std::vector<scaled> advances;
    scaled width = 0;
    bool has_glyph_extent = false;
    scaled glyph_height = 0, glyph_depth = 0;
};

static void shape_text(XeTeXLayoutEngine engine, uint16_t *text, int32_t len, shaped_text &out)
{
    std::vector<uint32_t> glyphs;
    std::vector<FloatPoint> positions;
    std::vector<float> advances;
    float pen_x = 0, pen_y = 0;

    UErrorCode err = U_ZERO_ERROR;
    UBiDi *bidi = ubidi_open();
    ubidi_setPara(bidi, (const UChar *) text, len, (UBiDiLevel) getDefaultDirection(engine), nullptr, &err);
    UBiDiDirection dir = U_SUCCESS(err) ? ubidi_getDirection(bidi) : UBIDI_LTR;
    if (dir == UBIDI_MIXED) {
        int32_t runs = ubidi_countRuns(bidi, &err);
        for (int32_t r = 0; r < runs && U_SUCCESS(err); r++) {
            int32_t start, length;
            UBiDiDirection d = ubidi_getVisualRun(bidi, r, &start, &length);
            shape_run(engine, text, start, length, len, d == UBIDI_RTL, glyphs, positions, advances, &pen_x, &pen_y);
        }
    } else {
        shape_run(engine, text, 0, len, len, dir == UBIDI_RTL, glyphs, positions, advances, &pen_x, &pen_y);
    }
    ubidi_close(bidi);

    size_t count = glyphs.size();
    out.ids.resize(count);
    out.positions.resize(count);
    out.advances.resize(count);
    for (size_t i = 0; i < count; i++) {
        out.ids[i] = (uint16_t) glyphs[i];
        out.positions[i] = {D2Fix(positions[i].x), D2Fix(positions[i].y)};
        out.advances[i] = D2Fix(advances[i]);
    }
    out.width = count > 0 ? D2Fix(pen_x) : 0;
}

/* Shaped texts of this run: a font's layout engine never changes once
 * loaded, so shaping a text again gives what it gave before. */
static run_texts<shaped_text> shaped_texts;

void forget_shaped_texts(void)
{
    shaped_texts.forget();
}

/* The shaping of `text` in font f, from the table when it is there. */
static shaped_text &shaped(int32_t f, uint16_t *text, int32_t len, shaped_text &scratch)
{
    if (shaped_text *kept = shaped_texts.find(f, text, len))
        return *kept;
    shape_text(native_engine(f), text, len, scratch);
    shaped_text *kept = shaped_texts.put(f, text, len, scratch);
    return kept ? *kept : scratch;
}

void measure_native_node(int32_t node, bool use_glyph_metrics)
{
    int32_t f = native_font(node);
    if (font_area[f] != otgr_font_flag)
        bad_native_font_flag("measure_native_node");
    XeTeXLayoutEngine engine = native_engine(f);
    shaped_text scratch;
    shaped_text &s = shaped(f, native_node_text(node), native_length(node), scratch);

    int32_t count = (int32_t) s.ids.size();
    free_glyph_info(native_glyph_info_ptr(node));
    native_glyph_info_ptr(node) = nullptr;
    native_glyph_count(node) = 0;
    width(node) = 0;
    if (count > 0) {
        void *info = alloc_glyph_info((size_t) count * 10);
        FixedPoint *pos = glyph_positions(info);
        uint16_t *ids = glyph_ids(info, count);
        memcpy(ids, s.ids.data(), (size_t) count * sizeof(uint16_t));
        memcpy(pos, s.positions.data(), (size_t) count * sizeof(FixedPoint));
        native_glyph_info_ptr(node) = info;
        native_glyph_count(node) = (uint16_t) std::min<int32_t>(count, 65535);
        width(node) = s.width;

        scaled L = font_letter_space[f];
        if (L != 0) {
            scaled delta = 0;
            for (int32_t i = 0; i < count; i++) {
                if (s.advances[(size_t) i] == 0 && delta != 0)
                    delta -= L;
                pos[i].x += delta;
                delta += L;
            }
            if (delta != 0)
                width(node) += delta - L;
        }
    }

    if (!use_glyph_metrics || native_glyph_count(node) == 0) {
        height(node) = height_base[f];
        depth(node) = depth_base[f];
    } else if (s.has_glyph_extent) {
        height(node) = s.glyph_height;
        depth(node) = s.glyph_depth;
    } else {
        float y_min = 65536.0f, y_max = -65536.0f;
        FixedPoint *pos = glyph_positions(native_glyph_info_ptr(node));
        uint16_t *ids = glyph_ids(native_glyph_info_ptr(node), native_glyph_count(node));
        uint16_t key = (uint16_t) (font_cache_key(f) & 0xFFFF);
        for (int32_t i = 0; i < native_glyph_count(node); i++) {
            GlyphBBox box;
            if (getCachedGlyphBBox(key, ids[i], &box) == 0) {
                getGlyphBounds(engine, ids[i], &box);
                cacheGlyphBBox(key, ids[i], &box);
            }
            float y = (float) Fix2D(-pos[i].y);
            y_min = std::min(y_min, y + box.yMin);
            y_max = std::max(y_max, y + box.yMax);
        }
        height(node) = D2Fix(y_max);
        depth(node) = -D2Fix(y_min);
        /* a glyph's box never changes within a run */
        s.has_glyph_extent = true;
        s.glyph_height = height(node);
        s.glyph_depth = depth(node);
    }
}

void store_justified_native_glyphs(int32_t node)
{
    int32_t f = native_font(node);
    scaled saved_width = width(node);
    measure_native_node(node, false);
    if (width(node) == saved_width)
        return;
    double amount = Fix2D(saved_width - width(node));
    int32_t count = native_glyph_count(node);
    if (count > 0) {
        uint32_t space = (uint32_t) map_char_to_glyph(f, ' ');
        FixedPoint *pos = glyph_positions(native_glyph_info_ptr(node));
        uint16_t *ids = glyph_ids(native_glyph_info_ptr(node), count);
        int32_t spaces = 0;
        for (int32_t i = 0; i < count; i++)
            if (ids[i] == space)
                spaces++;
        if (spaces > 0) {
            double adjustment = 0;
            int32_t seen = 0;
            for (int32_t i = 0; i < count; i++) {
                pos[i].x = D2Fix(Fix2D(pos[i].x) + adjustment);
                if (ids[i] == space) {
                    seen++;
                    adjustment = amount * seen / spaces;
                }
            }
        } else {
            for (int32_t i = 1; i < count; i++)
                pos[i].x = D2Fix(Fix2D(pos[i].x) + amount * i / (count - 1));
        }
    }
    width(node) = saved_width;
}

void measure_native_glyph(int32_t p, bool use_glyph_metrics)
{
    uint16_t gid = native_glyph(p);
    int32_t f = native_font(p);
    if (font_area[f] != otgr_font_flag)
        bad_native_font_flag("measure_native_glyph");
    XeTeXLayoutEngine engine = native_engine(f);
    width(p) = D2Fix(getGlyphWidth(getFont(engine), gid));
    if (use_glyph_metrics) {
        float ht = 0, dp = 0;
        getGlyphHeightDepth(engine, gid, &ht, &dp);
        height(p) = D2Fix(ht);
        depth(p) = D2Fix(dp);
    } else {
        height(p) = height_base[f];
        depth(p) = depth_base[f];
    }
}

int32_t real_get_native_glyph(int32_t p, uint32_t index)
{
    if (index >= native_glyph_count(p))
        return 0;
    return glyph_ids(native_glyph_info_ptr(p), native_glyph_count(p))[index];
}

scaled real_get_native_italic_correction(int32_t p)
{
    int32_t f = native_font(p);
    int32_t n = native_glyph_count(p);
    if (n == 0 || font_area[f] != otgr_font_flag)
        return 0;
    uint16_t gid = glyph_ids(native_glyph_info_ptr(p), n)[n - 1];
    return D2Fix(getGlyphItalCorr(native_engine(f), gid)) + font_letter_space[f];
}

scaled real_get_native_glyph_italic_correction(int32_t p)
{
    int32_t f = native_font(p);
    if (font_area[f] != otgr_font_flag)
        return 0;
    return D2Fix(getGlyphItalCorr(native_engine(f), native_glyph(p)));
}

int32_t real_get_native_word_cp(int32_t p, int32_t side)
{
    int32_t n = native_glyph_count(p);
    if (n == 0)
        return 0;
    uint16_t *ids = glyph_ids(native_glyph_info_ptr(p), n);
    switch (side) {
    case 0: return get_cp_code(font_cache_key(native_font(p)), ids[0], 0);
    case 1: return get_cp_code(font_cache_key(native_font(p)), ids[n - 1], 1);
    default: abort();
    }
}
