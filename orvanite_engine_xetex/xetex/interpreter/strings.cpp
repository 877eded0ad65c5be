/* The string pool: every text the interpreter keeps, as UTF-16 units named
 * by string numbers.  Numbers below 65536 stand for single characters and
 * are not stored. */
#include "xetex.h"

#include <vector>

uint16_t *str_pool;
int32_t *str_start;
int32_t str_ptr;
int32_t pool_ptr;
int32_t init_str_ptr;
int32_t init_pool_ptr;

static const char first_pool_string[] = "this marks the start of the stringpool";

int32_t load_pool_strings(int32_t spare)
{
    int32_t len = (int32_t) (sizeof(first_pool_string) - 1);
    if (spare < len + 1)
        return 0;
    for (int32_t i = 0; i < len; i++)
        append_char((uint16_t) first_pool_string[i]);
    make_string();
    return make_string(); /* the empty string */
}

str_number make_string(void)
{
    if (str_ptr == max_strings)
        overflow("number of strings", max_strings - init_str_ptr);
    str_ptr++;
    str_start[str_ptr - 65536] = pool_ptr;
    return str_ptr - 1;
}

void str_room(int32_t n)
{
    if (pool_ptr + n > pool_size)
        overflow("pool size", pool_size - init_pool_ptr);
}

int32_t length(str_number s)
{
    if (s >= 65536)
        return str_start[s + 1 - 65536] - str_start[s - 65536];
    if (s >= 32 && s < 127)
        return 1;
    if (s <= 127)
        return 3;
    if (s < 256)
        return 4;
    return 8;
}

void append_str(str_number s)
{
    int32_t i = length(s);
    str_room(i);
    int32_t j = str_start[s - 65536];
    while (i > 0) {
        append_char(str_pool[j]);
        j++;
        i--;
    }
}

bool str_eq_buf(str_number s, int32_t k)
{
    int32_t j = str_start[s - 65536];
    int32_t end = str_start[s + 1 - 65536];
    while (j < end) {
        int32_t c = buffer[k];
        if (c >= 0x10000) {
            if (str_pool[j] != 0xD800 + ((c - 0x10000) >> 10))
                return false;
            j++;
            if (j >= end || str_pool[j] != (0xDC00 | (c & 0x3FF)))
                return false;
        } else if (str_pool[j] != c) {
            return false;
        }
        j++;
        k++;
    }
    return true;
}

/* The one unit of a string of length 1: a character number is its own code. */
static int32_t single_unit(str_number s) { return s < 65536 ? s : str_pool[str_start[s - 65536]]; }

bool str_eq_str(str_number s, str_number t)
{
    int32_t ls = length(s), lt = length(t);
    if (ls != lt)
        return false;
    if (ls == 1)
        return single_unit(s) == single_unit(t);
    if (s < 65536 || t < 65536)
        return false; /* single characters print longer than one unit but have no stored text */
    int32_t j = str_start[s - 65536];
    int32_t k = str_start[t - 65536];
    int32_t end = str_start[s + 1 - 65536];
    while (j < end) {
        if (str_pool[j] != str_pool[k])
            return false;
        j++;
        k++;
    }
    return true;
}

/* Equal strings are found by their contents rather than by a scan of the
 * whole pool: a file name looks up three strings, and in a freshly forked
 * copy a scan over a hundred thousand string starts missed the cache at
 * nearly every one. The index holds every string below
 * strings_indexed_to, chained per bucket from the newest; it grows up to
 * the string searched for, and a string taken back below it leaves it
 * (strings are only ever taken back from the top). */
int32_t strings_indexed_to = 65536;
static std::vector<str_number> index_heads; /* bucket: its newest string, or 0 */
static std::vector<str_number> index_older; /* string - 65536: the next older one in its bucket */

static size_t string_bucket(str_number s)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    for (int32_t j = str_start[s - 65536], end = str_start[s + 1 - 65536]; j < end; j++)
        h = (h ^ str_pool[j]) * 0x100000001b3ULL;
    return (size_t) (h ^ (h >> 29)) & (index_heads.size() - 1);
}

static void index_string(str_number s)
{
    size_t b = string_bucket(s);
    if (index_older.size() <= (size_t) (s - 65536))
        index_older.resize((size_t) (s - 65536) * 2 + 1024);
    index_older[s - 65536] = index_heads[b];
    index_heads[b] = s;
}

void reset_string_index(void)
{
    index_heads.clear();
    index_older.clear();
    strings_indexed_to = 65536;
}

void forget_indexed_string(str_number s)
{
    /* The string's units and its end are still in place. */
    size_t b = string_bucket(s);
    if (index_heads[b] == s)
        index_heads[b] = index_older[s - 65536];
    strings_indexed_to = s;
}

/* Indexes every string below `upto`, with buckets for `room` strings. */
static void grow_index(str_number upto, size_t room)
{
    size_t wanted = 4096;
    while (wanted < room * 2)
        wanted *= 2;
    if (index_heads.size() < wanted) {
        /* Rebuilt at a larger size, oldest first so that chains run from
         * the newest. */
        int32_t indexed = strings_indexed_to;
        index_heads.assign(wanted, 0);
        for (str_number s = 65536; s < indexed; s++)
            index_string(s);
    }
    for (; strings_indexed_to < upto; strings_indexed_to++)
        index_string(strings_indexed_to);
}

void index_strings_for_copies(void)
{
    /* A copy then indexes only the strings it makes itself, into buckets
     * that need no rebuilding: what it writes of the index its parent
     * shares is copied page by page. */
    if (str_ptr > 65536)
        grow_index(str_ptr, (size_t) (str_ptr - 65536) + 8192);
}

str_number search_string(str_number search)
{
    if (search < 65536)
        return 0;
    int32_t len = length(search);
    if (len == 0)
        return EMPTY_STRING;
    grow_index(search, (size_t) (search - 65536));
    for (str_number s = index_heads[string_bucket(search)]; s != 0; s = index_older[s - 65536])
        if (s < search && length(s) == len && str_eq_str(s, search))
            return s;
    return 0;
}

str_number slow_make_string(void)
{
    str_number s = make_string();
    str_number t = search_string(s);
    if (t > 0) {
        flush_string();
        return t;
    }
    return s;
}
