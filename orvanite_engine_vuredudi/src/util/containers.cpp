/* The converter's containers: a chained hash table keyed by byte strings,
 * which keeps insertion order within a chain, and a stack of pointers. */
#include "vdd_utils.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

/* ------------------------------------------------------------ content key */

static uint64_t mix64(uint64_t h) {
    // Each step can be undone, as the multipliers are odd, so different inputs give different
    // outputs.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

void vdd_content_key(const unsigned char *data, size_t len, uint64_t salt, uint64_t key[2]) {
    // The length seeds one lane of each pair and the salt the other, so equal bytes under another
    // salt give another key.
    uint64_t a = 0x9e3779b97f4a7c15ULL ^ len, b = 0x6a09e667f3bcc909ULL ^ salt;
    /* A resident converter keys whole font files at every close. Each lane
     * is a chain of multiplies, so a second pair of lanes over the odd
     * words runs beside the first instead of after it. */
    uint64_t c = 0xbb67ae8584caa73bULL ^ len, d = 0x3c6ef372fe94f82bULL ^ salt;
    size_t i = 0;
    for (; i + 16 <= len; i += 16) {
        uint64_t w, v;
        // memcpy allows unaligned data and reads words in the machine's byte order, so keys are
        // comparable between machines of the same byte order.
        memcpy(&w, data + i, 8);
        memcpy(&v, data + i + 8, 8);
        a = (a ^ w) * 0x100000001b3ULL;
        a ^= a >> 29;
        b = (b + w) * 0xbf58476d1ce4e5b9ULL;
        b ^= b >> 31;
        c = (c ^ v) * 0x100000001b3ULL;
        c ^= c >> 29;
        d = (d + v) * 0xbf58476d1ce4e5b9ULL;
        d ^= d >> 31;
    }
    // The second pair of lanes is folded in before the rest is read. For 29 bytes the loop above
    // takes 16, the next one 8, and the tail holds 5.
    a ^= mix64(c);
    b += mix64(d);
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, data + i, 8);
        a = (a ^ w) * 0x100000001b3ULL;
        a ^= a >> 29;
        b = (b + w) * 0xbf58476d1ce4e5b9ULL;
        b ^= b >> 31;
    }
    // The tail is padded with zeros; the length in the seeds is what tells a short input from one
    // that ends in real zero bytes.
    uint64_t tail = 0;
    if (len > i)
        memcpy(&tail, data + i, len - i);
    key[0] = mix64(a ^ tail);
    key[1] = mix64(b + tail + 0x94d049bb133111ebULL);
}

namespace {
// Keys of contents held in memory for good, by their place: a forked copy
// finds the key its parent made when the font was first loaded, instead
// of hashing the whole font file again at every close.
struct HeldKey {
    // Compared as an address and not by content, which relies on the held bytes staying in place
    // unchanged.
    const uint8_t *bytes;
    size_t size;
    uint64_t salt;
    uint64_t key[2];
};
std::vector<HeldKey> held_keys;
} // namespace

bool vdd_input_content_key(ov_input_handle handle, uint64_t salt, uint64_t key[2], size_t *size) {
    if (const uint8_t *held = ovstub_input_held_contents(handle, size)) {
        for (const HeldKey &k : held_keys)
            if (k.bytes == held && k.size == *size && k.salt == salt) {
                key[0] = k.key[0];
                key[1] = k.key[1];
                return true;
            }
        vdd_content_key(held, *size, salt, key);
        held_keys.push_back(HeldKey{held, *size, salt, {key[0], key[1]}});
        return true;
    }
    *size = ovstub_input_get_size(handle);
    // At least one byte is asked for, so an empty input does not become a request for zero bytes.
    unsigned char *bytes = NEW(*size > 0 ? *size : 1, unsigned char);
    // The caller's read position is noted here and put back after the whole input has been read
    // from its start.
    size_t at = ovstub_input_seek(handle, 0, SEEK_CUR);
    ovstub_input_seek(handle, 0, SEEK_SET);
    bool whole = ovstub_input_read(handle, bytes, *size) == (ssize_t)*size;
    ovstub_input_seek(handle, (ssize_t)at, SEEK_SET);
    // After a short read the key is left unwritten and the result is false, though the size has
    // already been set.
    if (whole)
        vdd_content_key(bytes, *size, salt, key);
    free(bytes);
    return whole;
}

bool vdd_font_file_key(ov_input_handle handle, uint64_t key[2], size_t *size) {
    // Uses salt 0, so it shares held keys with other callers of vdd_input_content_key that pass 0.
    return vdd_input_content_key(handle, 0, key, size);
}

namespace {
// Keys of inputs opened by name whose contents are held for good, so that
// a name keeps its contents: a copy that finds one opens nothing.
struct NamedKey {
    std::string name;
    // Part of the match, because the same name may lead to different contents through another
    // opener.
    vdd_opener open;
    uint64_t salt;
    size_t size;
    uint64_t key[2];
};
std::vector<NamedKey> named_keys;
} // namespace

bool vdd_named_content_key(const char *name, vdd_opener open, uint64_t salt, size_t most,
                           uint64_t key[2], size_t *size) {
    for (const NamedKey &k : named_keys)
        if (k.open == open && k.salt == salt && k.name == name) {
            key[0] = k.key[0];
            key[1] = k.key[1];
            *size = k.size;
            // A remembered input over the limit returns false although key and size have been
            // filled in, so callers must go by the result.
            return k.size <= most;
        }
    ov_input_handle handle = open(name);
    if (!handle)
        return false;
    size_t held_size = 0;
    bool held = ovstub_input_held_contents(handle, &held_size) != nullptr;
    // The limit is tested before hashing, so an input that is too large costs no read of its
    // contents.
    if ((held ? held_size : ovstub_input_get_size(handle)) > most) {
        ovstub_input_close(handle);
        return false;
    }
    bool ok = vdd_input_content_key(handle, salt, key, size);
    ovstub_input_close(handle);
    // Inputs that are not held are left out, since their contents could change under the same
    // name.
    if (ok && held)
        named_keys.push_back(NamedKey{name, open, salt, *size, {key[0], key[1]}});
    return ok;
}

/* ------------------------------------------------------------ hash table */

static unsigned int get_hash(const void *key, int32_t keylen) {
    unsigned int hkey = 0;
    // Multiplies by 33 and adds the byte: "ab" gives 97 * 33 + 98 = 3299. The cast to signed char
    // makes bytes from 0x80 up count as negative on each platform, whatever the sign of plain
    // char.
    for (int32_t i = 0; i < keylen; i++)
        hkey = (hkey << 5) + hkey + (unsigned int)(int)((const signed char *)key)[i];
    return hkey;
}

void ht_init_table_sized(ht_table *ht, hval_free_func hval_free_fn, int32_t size) {
    ht->count = 0;
    ht->hval_free_fn = hval_free_fn;
    // At least one bucket, because the hash is taken modulo the size.
    ht->size = size > 0 ? size : 1;
    ht->table = NEW(ht->size, ht_entry *);
    for (int32_t i = 0; i < ht->size; i++)
        ht->table[i] = NULL;
}

void ht_init_table(ht_table *ht, hval_free_func hval_free_fn) {
    ht_init_table_sized(ht, hval_free_fn, HASH_TABLE_SIZE);
}

void ht_clear_table(ht_table *ht) {
    for (int32_t i = 0; i < ht->size; i++) {
        ht_entry *hent = ht->table[i];
        while (hent) {
            // Without a free function the values remain the caller's to release.
            if (hent->value && ht->hval_free_fn)
                ht->hval_free_fn(hent->value);
            hent->value = NULL;
            ht_entry *next = hent->next;
            free(hent);
            hent = next;
        }
        ht->table[i] = NULL;
    }
    free(ht->table);
    ht->table = NULL;
    // With size 0 a look-up finds nothing and a removal does nothing, but the table must be
    // initialised again before an insertion, which divides by the size.
    ht->size = 0;
    ht->count = 0;
    ht->hval_free_fn = NULL;
}

// Returns the number of entries, not of buckets.
int32_t ht_table_size(ht_table *ht) { return ht->count; }

ht_entry *ht_lookup_entry(ht_table *ht, const void *key, int32_t keylen) {
    if (!ht->size)
        return NULL;
    unsigned int hkey = get_hash(key, keylen) % (unsigned int)ht->size;
    for (ht_entry *hent = ht->table[hkey]; hent; hent = hent->next) {
        // The oldest match in the chain wins, so of several entries appended under one key the
        // first is found.
        if (hent->keylen == keylen && memcmp(hent->key, key, (size_t)keylen) == 0)
            return hent;
    }
    return NULL;
}

void *ht_lookup_table(ht_table *ht, const void *key, int32_t keylen) {
    ht_entry *hent = ht_lookup_entry(ht, key, keylen);
    // NULL can mean a missing key or an entry without a value; ht_lookup_entry tells them apart.
    return hent ? hent->value : NULL;
}

static ht_entry *ht_new_entry(const void *key, int32_t keylen, int32_t storedlen) {
    // Entry and key share one block. storedlen may exceed keylen to carry extra bytes behind the
    // compared part; it must not be smaller, since look-ups compare keylen bytes. The added zero
    // lets text keys be used as C strings.
    ht_entry *hent =
        (ht_entry *)vdd_new((uint32_t)(offsetof(ht_entry, key) + (size_t)storedlen + 1));
    hent->keylen = keylen;
    hent->value = NULL;
    hent->next = NULL;
    memcpy(hent->key, key, (size_t)storedlen);
    hent->key[storedlen] = '\0';
    return hent;
}

static void ht_link_at_end(ht_table *ht, ht_entry *hent) {
    unsigned int hkey = get_hash(hent->key, hent->keylen) % (unsigned int)ht->size;
    // Walking the links themselves, not the entries, makes an empty bucket and a chain's end the
    // same case.
    ht_entry **slot = &ht->table[hkey];
    while (*slot)
        slot = &(*slot)->next;
    *slot = hent;
    ht->count++;
}

ht_entry *ht_ensure_entry(ht_table *ht, const void *key, int32_t keylen, int32_t storedlen) {
    ht_entry *hent = ht_lookup_entry(ht, key, keylen);
    if (hent)
        return hent;
    // A new entry starts with a null value for the caller to fill; for an existing one storedlen
    // has no effect.
    hent = ht_new_entry(key, keylen, storedlen);
    ht_link_at_end(ht, hent);
    return hent;
}

void ht_insert_table(ht_table *ht, const void *key, int32_t keylen, void *value) {
    ht_entry *hent = ht_ensure_entry(ht, key, keylen, keylen);
    // The old value is freed before the new one is stored, so with a free function the pointer
    // already held must not be passed again.
    if (hent->value && ht->hval_free_fn)
        ht->hval_free_fn(hent->value);
    hent->value = value;
}

void ht_append_table(ht_table *ht, const void *key, int32_t keylen, void *value) {
    // Skips the look-up, so a key can occur more than once and no earlier value is freed.
    ht_entry *hent = ht_new_entry(key, keylen, keylen);
    hent->value = value;
    ht_link_at_end(ht, hent);
}

int ht_remove_table(ht_table *ht, const void *key, int32_t keylen) {
    if (!ht->size)
        return 0;
    unsigned int hkey = get_hash(key, keylen) % (unsigned int)ht->size;
    // slot points at the link leading to the entry, so the first entry of a chain is unlinked like
    // the others. One match is removed per call.
    for (ht_entry **slot = &ht->table[hkey]; *slot; slot = &(*slot)->next) {
        ht_entry *hent = *slot;
        if (hent->keylen == keylen && memcmp(hent->key, key, (size_t)keylen) == 0) {
            *slot = hent->next;
            if (hent->value && ht->hval_free_fn)
                ht->hval_free_fn(hent->value);
            free(hent);
            ht->count--;
            return 1;
        }
    }
    return 0;
}

int ht_set_iter(ht_table *ht, ht_iter *iter) {
    for (int32_t i = 0; i < ht->size; i++) {
        if (ht->table[i]) {
            iter->index = i;
            iter->curr = ht->table[i];
            iter->hash = ht;
            return 0;
        }
    }
    // An empty table leaves the iterator untouched, so the caller must not use it after -1.
    return -1;
}

void ht_clear_iter(ht_iter *iter) {
    iter->index = -1;
    iter->curr = NULL;
    iter->hash = NULL;
}

char *ht_iter_getkey(ht_iter *iter, int32_t *keylen) {
    ht_entry *hent = iter->curr;
    if (hent) {
        *keylen = hent->keylen;
        // Points into the entry itself, so it is valid as long as the entry exists and must not be
        // freed.
        return hent->key;
    }
    *keylen = 0;
    return NULL;
}

void *ht_iter_getval(ht_iter *iter) { return iter->curr ? iter->curr->value : NULL; }

int ht_iter_next(ht_iter *iter) {
    ht_table *ht = iter->hash;
    if (!ht || !iter->curr)
        return -1;
    // The step reads the current entry's link, so that entry must not be removed before moving on.
    ht_entry *hent = iter->curr->next;
    // The index advances only when a chain runs out. Entries thus come bucket by bucket, in
    // insertion order within each.
    while (!hent && ++iter->index < ht->size)
        hent = ht->table[iter->index];
    iter->curr = hent;
    return hent ? 0 : -1;
}

/* ---------------------------------------------------------- pointer stack */

void vdd_stack_init(vdd_stack *stack) {
    stack->size = 0;
    stack->top = NULL;
    stack->bottom = NULL;
}

void vdd_stack_push(vdd_stack *stack, void *data) {
    vdd_stack_elem *elem = NEW(1, vdd_stack_elem);
    elem->prev = stack->top;
    elem->data = data;
    stack->top = elem;
    // The first element is both top and bottom; later pushes leave bottom alone.
    if (stack->size == 0)
        stack->bottom = elem;
    stack->size++;
}

void *vdd_stack_pop(vdd_stack *stack) {
    vdd_stack_elem *top = stack->top;
    if (!top)
        return NULL;
    // The stack frees its element but not the data, which goes back to the caller to release.
    void *data = top->data;
    stack->top = top->prev;
    if (stack->size == 1)
        stack->bottom = NULL;
    free(top);
    stack->size--;
    return data;
}

// A null result can also be a stored null pointer; vdd_stack_depth tells whether the stack is
// empty.
void *vdd_stack_top(vdd_stack *stack) { return stack->top ? stack->top->data : NULL; }

int32_t vdd_stack_depth(vdd_stack *stack) { return stack->size; }
