/* State that outlives one engine run: the font keys under which the native
 * font layer caches glyph boxes and protrusion codes (optionally carried
 * from the previous pass, so the caches stay valid when fonts load in
 * another order), the two pass fingerprints that tell a host whether a pass
 * changed those caches, and the equivalents-table block kept between format
 * runs. Created on first use; lives as long as the process. */
#include "xetex.h"

#include "orvanite/xetex_layout.h"

#include <stdlib.h>
#include <string.h>

int32_t font_key_pass = 1;
bool carry_keys = false;
bool carry_keys_next = false;
uint64_t font_fingerprint = 0;
uint64_t cp_fingerprint = 0;
bool reuse_eqtb = false;

static const int32_t font_key_slots = 9001;     /* font_max + 1 */
static const int32_t carried_key_offset = 9000; /* font_max */

static int32_t *font_key_cache = nullptr;
static int32_t *font_key_stamp = nullptr;

struct font_identity {
    char *name; /* owned UTF-8 */
    int32_t size;
    int32_t kind; /* 0xFFFE / 0xFFFF for native fonts, else 0 */
};

static font_identity *identities = nullptr;
static int32_t font_identity_count = 0;
static int32_t font_identity_capacity = 0;
static int32_t keys_capacity = 0;
static int32_t *prev_pass_keys = nullptr;
static int32_t *cur_pass_keys = nullptr;
static void *saved_eqtb = nullptr;

/* Process-lifetime tables must survive a run's abort and its allocator, so
 * they use plain malloc and report exhaustion through the run's abort. */
static void *grow(void *p, size_t bytes)
{
    void *q = realloc(p, bytes ? bytes : 1);
    if (q == nullptr)
        _ov_abort("out of memory growing the font key tables");
    return q;
}

void cross_pass_run_start(void)
{
    font_key_pass += 1;
    int32_t *t = prev_pass_keys;
    prev_pass_keys = cur_pass_keys;
    cur_pass_keys = t;
    for (int32_t i = 0; i < keys_capacity; i++)
        cur_pass_keys[i] = -1;
    carry_keys = carry_keys_next;
    carry_keys_next = false;
    /* Keys that are font numbers name other fonts from run to run: a font
     * loaded earlier or later than in the last run takes a number under which
     * that run cached another font's glyph boxes (the \LaTeX logo's "A" then
     * stood on the height of a larger one) and protrusion codes. Carried keys
     * name one font for good, so their caches stay. */
    if (!carry_keys)
        ovxl_forget_keyed_caches();
    cp_fingerprint = 0;
    font_fingerprint = 0;
}

int32_t font_cache_key(int32_t f)
{
    if (f < 0 || f >= font_key_slots)
        return f;
    if (font_key_cache == nullptr) {
        font_key_cache = (int32_t *) calloc(font_key_slots, sizeof(int32_t));
        font_key_stamp = (int32_t *) calloc(font_key_slots, sizeof(int32_t));
        if (font_key_cache == nullptr || font_key_stamp == nullptr)
            _ov_abort("out of memory creating the font key tables");
    }
    if (font_key_stamp[f] == font_key_pass)
        return font_key_cache[f];

    char *name = gettexstring(font_name[f]);
    int32_t area = font_area[f];
    int32_t kind = (area == 0xFFFE || area == 0xFFFF) ? area : 0;
    int32_t size = font_size[f];

    int32_t i = 0;
    for (; i < font_identity_count; i++) {
        if (identities[i].size == size && identities[i].kind == kind && strcmp(identities[i].name, name) == 0)
            break;
    }
    if (i < font_identity_count) {
        free(name);
    } else {
        if (font_identity_count == font_identity_capacity) {
            font_identity_capacity = font_identity_capacity == 0 ? 256 : 2 * font_identity_capacity;
            identities = (font_identity *) grow(identities, sizeof(font_identity) * (size_t) font_identity_capacity);
        }
        /* The table outlives the run's allocator: keep a malloc'd copy. */
        size_t len = strlen(name);
        char *own = (char *) malloc(len + 1);
        if (own == nullptr)
            _ov_abort("out of memory storing a font identity");
        memcpy(own, name, len + 1);
        free(name);
        identities[i].name = own;
        identities[i].size = size;
        identities[i].kind = kind;
        font_identity_count++;
    }

    if (i >= keys_capacity) {
        int32_t cap = 2 * font_identity_count + 256;
        prev_pass_keys = (int32_t *) grow(prev_pass_keys, sizeof(int32_t) * (size_t) cap);
        cur_pass_keys = (int32_t *) grow(cur_pass_keys, sizeof(int32_t) * (size_t) cap);
        for (int32_t k = keys_capacity; k < cap; k++)
            prev_pass_keys[k] = cur_pass_keys[k] = -1;
        keys_capacity = cap;
    }

    int32_t key;
    if (!carry_keys)
        key = f;
    else if (prev_pass_keys[i] >= 0)
        key = prev_pass_keys[i];
    else
        key = i + carried_key_offset;

    uint64_t h = (uint64_t) i + 0x9E3779B97F4A7C15ull;
    h ^= h >> 31;
    h = h * 0xBF58476D1CE4E5B9ull + (uint64_t) (uint32_t) key;
    h ^= h >> 29;
    h = h * 0x94D049BB133111EBull;
    h ^= h >> 32;
    font_fingerprint += h;

    cur_pass_keys[i] = key;
    font_key_cache[f] = key;
    font_key_stamp[f] = font_key_pass;
    return key;
}

void cross_pass_note_cp_code(int32_t key, int32_t c, int32_t side, int32_t value)
{
    uint64_t x = ((uint64_t) (uint32_t) key << 32) | (uint64_t) (uint32_t) c;
    uint64_t h = cp_fingerprint * 0x9E3779B97F4A7C15ull + x;
    h ^= h >> 31;
    h = h * 0xBF58476D1CE4E5B9ull + (uint64_t) (int64_t) side;
    h ^= h >> 29;
    h = h * 0x94D049BB133111EBull + (uint64_t) (uint32_t) value;
    h ^= h >> 32;
    cp_fingerprint = h;
}

/* The resident engine carries font keys from one pass to the next when its
 * driver asks for an early pass, and reports the pass's fingerprint. */
extern "C" unsigned swiftleaf_next_pass_early(unsigned flag)
{
    carry_keys_next = flag != 0;
    return flag != 0 ? 1u : 0u;
}

extern "C" uint64_t swiftleaf_pass_carried(void) { return font_fingerprint ^ cp_fingerprint; }

extern "C" void swiftleaf_before_fork(void)
{
    index_strings_for_copies();
    break_paragraph_ahead();
}

void swiftleaf_reuse_eqtb(int flag)
{
    reuse_eqtb = flag != 0;
    if (!reuse_eqtb) {
        free(saved_eqtb);
        saved_eqtb = nullptr;
    }
}

bool cross_pass_keep_eqtb(void *eqtb_block, bool initex_run)
{
    if (!reuse_eqtb || initex_run || eqtb_block == nullptr)
        return false;
    if (saved_eqtb != nullptr && saved_eqtb != eqtb_block)
        free(saved_eqtb);
    saved_eqtb = eqtb_block;
    return true;
}

void *cross_pass_take_eqtb(size_t cells, size_t cell_size, bool *kept)
{
    void *block = saved_eqtb;
    saved_eqtb = nullptr;
    *kept = block != nullptr;
    return xrealloc(block, cells * cell_size);
}
