/* The string pool: every text the interpreter keeps, as UTF-16 units named
 * by string numbers.  Numbers below 65536 stand for single characters and
 * are not stored. */
#include "xetex.h"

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

str_number search_string(str_number search)
{
    if (search < 65536)
        return 0;
    int32_t len = length(search);
    if (len == 0)
        return EMPTY_STRING;
    for (str_number s = search - 1; s >= 65536; s--) {
        if (length(s) == len && str_eq_str(s, search))
            return s;
    }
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
