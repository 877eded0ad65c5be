/* Control-sequence lookup: the chained hash over the hash region of eqtb
 * (with the extra region above eqtb_size), and the primitive lookup table
 * that keeps every primitive's name so that \primitive and \ifprimitive can
 * reach it after a redefinition. */
#include "xetex.h"

// Finds names by hashing them to a home slot and walking a chain of next links; a missing name is
// added at the chain's end unless no_new_control_sequence is set. id_lookup takes characters from
// buffer and makes a pool string for a new name, while prim_lookup takes a string number and
// stores it plus one. Free slots are handed out downwards from hash_used and prim_used and upwards
// from hash_high, so these counters must be set before the first insertion.
memory_cell *hash;
memory_cell *prim;
int32_t hash_used;
int32_t hash_high;
bool no_new_control_sequence;
int32_t cs_count;
int32_t prim_used;
int32_t eqtb_top;
int32_t hash_top;

int32_t id_lookup(int32_t j, int32_t l)
{
    int32_t h = 0;
    for (int32_t k = j; k <= j + l - 1; k++) {
        // A code point can be much larger than hash_prime, so one subtraction may not be enough
        // and the reduction loops. For "ab" h is 97, then 97 + 97 + 98 = 292, if hash_prime is
        // larger.
        h = h + h + buffer[k];
        while (h >= hash_prime)
            h = h - hash_prime;
    }
    int32_t p = h + hash_base;
    // Pool strings hold UTF-16 units, so a code point from 0x10000 up counts twice in ll; a
    // comparison with l would miss such names.
    int32_t ll = l;
    for (int32_t d = 0; d <= l - 1; d++)
        if (buffer[j + d] >= 0x10000)
            ll++;

    for (;;) {
        if (text(p) > 0 && length(text(p)) == ll && str_eq_buf(text(p), j))
            return p;
        if (next(p) == 0) {
            if (no_new_control_sequence)
                return undefined_control_sequence;
            // An empty home slot is used as it is. A taken one needs a free slot linked to the
            // chain's end, from the extra region first, then downwards from hash_used.
            if (text(p) > 0) {
                if (hash_high < hash_extra) {
                    hash_high++;
                    next(p) = hash_high + eqtb_size;
                    p = hash_high + eqtb_size;
                } else {
                    do {
                        if (hash_used == hash_base)
                            overflow("hash size", hash_size + hash_extra);
                        hash_used--;
                    } while (text(hash_used) != 0);
                    next(p) = hash_used;
                    p = hash_used;
                }
            }
            str_room(ll);
            int32_t d = cur_length();
            // An unfinished string may sit at the top of the pool. It moves up by ll units so that
            // the new name fits below it, and pool_ptr += d takes it back in afterwards.
            while (pool_ptr > str_start[str_ptr - 65536]) {
                pool_ptr--;
                str_pool[pool_ptr + ll] = str_pool[pool_ptr];
            }
            for (int32_t k = j; k <= j + l - 1; k++) {
                int32_t c = buffer[k];
                if (c < 0x10000) {
                    append_char((uint16_t) c);
                } else {
                    append_char((uint16_t) (0xD800 + ((c - 0x10000) >> 10)));
                    append_char((uint16_t) (0xDC00 | (c & 0x3FF)));
                }
            }
            text(p) = make_string();
            pool_ptr += d;
            cs_count++;
            return p;
        }
        p = next(p);
    }
}

int32_t prim_lookup(str_number s)
{
    int32_t h, l;
    if (s < 0)
        return 0;
    if (s <= biggest_char) {
        h = s % prim_prime;
        l = 0;
    } else {
        int32_t j = str_start[s - 65536];
        if (s == str_ptr)
            l = cur_length();
        else
            l = length(s);
        h = str_pool[j];
        for (int32_t k = j + 1; k <= j + l - 1; k++) {
            h = h + h + str_pool[k];
            while (h >= prim_prime)
                h = h - prim_prime;
        }
    }
    // Slot 0 stays unused, so 0 can mean both end of chain and not found.
    int32_t p = h + 1;
    for (;;) {
        int32_t t = prim_text(p);
        if (t > 65536) {
            if (s >= 65536 && length(t - 1) == l) {
                /* compare with s, which may be the string being built */
                int32_t a = str_start[t - 1 - 65536];
                int32_t b = str_start[s - 65536];
                bool same = true;
                for (int32_t k = 0; k < l; k++) {
                    if (str_pool[a + k] != str_pool[b + k]) {
                        same = false;
                        break;
                    }
                }
                if (same)
                    return p;
            }
        } else if (t == s + 1) {
            return p;
        }
        if (prim_next(p) == 0) {
            if (no_new_control_sequence)
                return 0;
            if (prim_text(p) > 0) {
                do {
                    if (prim_used == 1)
                        overflow("primitive size", prim_size);
                    prim_used--;
                } while (prim_text(prim_used) != 0);
                prim_next(p) = prim_used;
                p = prim_used;
            }
            // Adding one keeps string 0 apart from a free slot, whose prim_text is 0.
            prim_text(p) = s + 1;
            return p;
        }
        p = prim_next(p);
    }
}
