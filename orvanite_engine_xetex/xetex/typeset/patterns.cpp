/* The two hyphenation dictionaries: \patterns builds a linked trie (INITEX
 * only) that init_trie packs into the compact table kept in the format, and
 * \hyphenation fills the exception hash table at any time. The lookups made
 * while breaking paragraphs are in hyphenate.cpp. */
#include "xetex.h"

#include <stdlib.h>

// Collects hyphenation patterns in a linked trie, packs that trie into a table indexed by base
// plus character, and keeps a hash table of exception words. new_patterns reads the patterns and
// enter_pattern stores them, with their digits turned into operation chains by new_trie_op.
// init_trie then renumbers the operations, merges equal subtrees, places the families with
// first_fit and writes them with trie_fix; after that no more patterns are accepted. During this
// several arrays change their meaning, so the order of its steps matters. new_hyph_exceptions
// works before and after packing, and uses the language's stored lowercase codes once they are
// packed.
static const int32_t hyph_prime = 607;
static const int32_t trie_op_size = 35111;
// The numbers of a language's operations are kept in 16 bits, which sets this limit.
static const int32_t max_trie_op = 65535;

/* Operation hash (-trie_op_size..trie_op_size), reused by init_trie as the
 * renumbering permutation. */
static int32_t trie_op_hash_store[2 * trie_op_size + 1];
// Shifts the signed index so that -trie_op_size falls on element 0.
static inline int32_t &trie_op_hash(int32_t k) { return trie_op_hash_store[k + trie_op_size]; }
static uint8_t trie_op_lang[trie_op_size + 1];
// The operation's number within its own language. The trie stores this number, and op_start
// converts it to an index in the hyf_ arrays.
static uint16_t trie_op_val[trie_op_size + 1];
static int32_t max_op_used;
static int32_t trie_ptr;
// For each character code, the first free slot above it; first_fit starts its search there.
static int32_t *trie_min; /* 65536 entries, allocated while packing */

int32_t hc[4100];
uint8_t hyf[4100];
// Base of the current language's stored lowercase codes in the packed table, or 0 when \lccode is
// to be used.
int32_t hyph_index;
int32_t l_hyf, r_hyf;

/* The packed entry accessors. */
static inline int32_t &trie_link(int32_t p) { return trie_trl[p]; }
static inline uint16_t &trie_char(int32_t p) { return trie_trc[p]; }
static inline int32_t &trie_op(int32_t p) { return trie_tro[p]; }
/* While packing, trie_hash is reused as the family base of each node and
 * trie_tro/trie_trl of unused positions as a doubly linked free chain. */
static inline int32_t &trie_ref(int32_t p) { return trie_hash[p]; }
static inline int32_t &trie_back(int32_t p) { return trie_tro[p]; }

static void print_patterns_cmd(void) { print_esc_cstr("patterns"); }

// Values outside 1 to 255 count as language 0.
static int32_t current_language(void)
{
    int32_t l = int_par(language_code);
    if (l <= 0 || l > 255)
        return 0;
    return l;
}

/* ---------------------------------------------------------------- pattern entry */

static uint16_t new_trie_op(int32_t d, int32_t n, uint16_t v)
{
    // Gives -35111 to 35110. Probing goes down and wraps to the top; it ends because at most half
    // of the slots can be filled.
    int32_t h = abs(n + 313 * d + 361 * v + 1009 * cur_lang) % (trie_op_size + trie_op_size) - trie_op_size;
    for (;;) {
        int32_t l = trie_op_hash(h);
        if (l == 0) {
            // Both limits are checked before anything is changed.
            if (trie_op_ptr == trie_op_size)
                overflow("pattern memory ops", trie_op_size);
            uint16_t u = trie_used[cur_lang];
            if (u == max_trie_op)
                overflow("pattern memory ops per language", max_trie_op);
            trie_op_ptr++;
            u++;
            trie_used[cur_lang] = u;
            if (u > max_op_used)
                max_op_used = u;
            hyf_distance[trie_op_ptr] = (uint16_t) d;
            hyf_num[trie_op_ptr] = (uint16_t) n;
            hyf_next[trie_op_ptr] = v;
            trie_op_lang[trie_op_ptr] = (uint8_t) cur_lang;
            trie_op_hash(h) = trie_op_ptr;
            trie_op_val[trie_op_ptr] = u;
            return u;
        }
        if (hyf_distance[l] == d && hyf_num[l] == n && hyf_next[l] == v && trie_op_lang[l] == cur_lang)
            return trie_op_val[l];
        if (h > -trie_op_size)
            h--;
        else
            h = trie_op_size;
    }
}

static int32_t new_trie_node(void)
{
    if (trie_ptr == trie_size)
        overflow("pattern memory", trie_size);
    trie_ptr++;
    trie_l[trie_ptr] = 0;
    trie_r[trie_ptr] = 0;
    trie_o[trie_ptr] = min_quarterword;
    trie_c[trie_ptr] = 0;
    return trie_ptr;
}

// Stores the pattern whose letters are in hc[1..k] and whose digits are in hyf[0..k].
static void enter_pattern(int32_t k)
{
    // A 0 in hc marks a word edge, and a digit on the outer side of that edge has no place in a
    // word.
    if (hc[1] == 0)
        hyf[0] = 0;
    if (hc[k] == 0)
        hyf[k] = 0;
    uint16_t v = min_quarterword;
    // Going from right to left links each operation to those on its right. For 1a2b, the 2 gives
    // (1, 2, none) first, then the 1 gives (2, 1, that operation), and v ends as the head of the
    // chain.
    for (int32_t l = k; l >= 0; l--) {
        if (hyf[l] != 0)
            v = new_trie_op(k - l, hyf[l], v);
    }
    int32_t q = 0;
    // The language acts as the first letter, so each language has its own subtree under node 0.
    hc[0] = cur_lang;
    for (int32_t l = 0; l <= k; l++) {
        int32_t c = hc[l];
        int32_t p = trie_l[q];
        bool first_child = true;
        // Siblings are kept in increasing order of character, so the search can stop at the first
        // one that is not smaller.
        while (p > 0 && c > trie_c[p]) {
            q = p;
            p = trie_r[q];
            first_child = false;
        }
        if (p == 0 || c < trie_c[p]) {
            p = new_trie_node();
            // A new smallest child is hooked to the parent's trie_l; otherwise q is the preceding
            // sibling and the node goes behind it.
            if (first_child) {
                trie_r[p] = trie_l[q];
                trie_l[q] = p;
            } else {
                trie_r[p] = trie_r[q];
                trie_r[q] = p;
            }
            trie_c[p] = (uint16_t) c;
            trie_o[p] = min_quarterword;
            trie_l[p] = 0;
        }
        q = p;
    }
    if (trie_o[q] != min_quarterword) {
        error_here_with_diagnostic("Duplicate pattern");
        capture_to_diagnostic(NULL);
        help_lines(1, "(See Appendix H.)");
        error();
    }
    // After a duplicate has been reported, the new pattern replaces the old one.
    trie_o[q] = v;
}

/* The lowercase codes of the current language, kept under the saved-codes
 * root (the right chain of node 0) when \savinghyphcodes is positive. */
static void store_hyph_codes(void)
{
    int32_t c = cur_lang;
    int32_t q = 0;
    int32_t p = trie_r[0];
    bool first_child = false; /* q is node 0 and p its right chain */
    while (p > 0 && c > trie_c[p]) {
        q = p;
        p = trie_r[q];
    }
    if (p == 0 || c < trie_c[p]) {
        p = new_trie_node();
        trie_r[p] = trie_r[q];
        trie_r[q] = p;
        trie_c[p] = (uint16_t) c;
        trie_o[p] = min_quarterword;
        trie_l[p] = 0;
    }
    (void) first_child;
    q = p;
    /* q is the language's node; its children are the (character, code) pairs */
    p = trie_l[q];
    bool first = true;
    for (c = 0; c <= 255; c++) {
        // If no character has a code, 255 is stored with code 0, so the language's family is never
        // empty.
        if (lc_code(c) > 0 || (c == 255 && first)) {
            // Nodes from an earlier call for this language are overwritten in order, and new ones
            // are made only when they run out.
            if (p == 0) {
                p = new_trie_node();
                trie_o[p] = min_quarterword;
                if (first)
                    trie_l[q] = p;
                else
                    trie_r[q] = p;
            }
            trie_c[p] = (uint16_t) c;
            trie_o[p] = (uint16_t) lc_code(c);
            trie_l[p] = 0;
            q = p;
            p = trie_r[q];
            first = false;
        }
    }
    /* cut the chain after the last node written */
    trie_r[q] = 0;
}

void new_patterns(void)
{
    if (!trie_not_ready) {
        error_here_with_diagnostic("Too late for ");
        print_patterns_cmd();
        capture_to_diagnostic(NULL);
        help_lines(1, "All patterns must be given before typesetting begins.");
        error();
        // The braced argument is read and thrown away, so that its contents are not typeset.
        link(garbage) = scan_toks(false, false);
        flush_list(def_ref);
        return;
    }
    cur_lang = current_language();
    scan_left_brace();
    int32_t k = 0;
    hyf[0] = 0;
    bool digit_sensed = false;
    // From here on k never exceeds this; further letters and digits of a longer pattern are
    // dropped.
    int32_t limit = max_hyphenatable_length();
    if (limit < 0)
        limit = 0;
    for (;;) {
        get_x_token();
        switch (cur_cmd) {
        case letter:
        case other_char:
            // A digit is a hyphenation value unless one was just read at this position; a second
            // digit in a row is taken as a letter and needs a lowercase code.
            if (digit_sensed || cur_chr < '0' || cur_chr > '9') {
                if (cur_chr == '.') {
                    // A dot stands for the edge of a word and is entered as 0.
                    cur_chr = 0;
                } else {
                    cur_chr = lc_code(cur_chr);
                    if (cur_chr == 0) {
                        error_here_with_diagnostic("Nonletter");
                        capture_to_diagnostic(NULL);
                        help_lines(1, "(See Appendix H.)");
                        error();
                    } else if (cur_chr > biggest_char) {
                        /* pattern letters are 16-bit; a code beyond that is no letter of a pattern */
                        error_here_with_diagnostic("Nonletter");
                        capture_to_diagnostic(NULL);
                        help_lines(1, "(See Appendix H.)");
                        error();
                        cur_chr = 0;
                    }
                }
                // init_trie adds one to this, and first_fit uses it as the span of slots to
                // provide above each base.
                if (cur_chr > max_hyph_char)
                    max_hyph_char = cur_chr;
                if (k < limit) {
                    k++;
                    hc[k] = cur_chr;
                    hyf[k] = 0;
                    digit_sensed = false;
                }
            } else if (k < limit) {
                // The value belongs to the gap after letter k; for k = 0 that is the gap before
                // the first letter.
                hyf[k] = (uint8_t) (cur_chr - '0');
                digit_sensed = true;
            }
            break;
        case spacer:
        case right_brace:
            // Several spaces in a row leave k at 0 and enter nothing.
            if (k > 0)
                enter_pattern(k);
            if (cur_cmd == right_brace) {
                if (int_par(saving_hyph_codes_code) > 0)
                    store_hyph_codes();
                return;
            }
            k = 0;
            hyf[0] = 0;
            digit_sensed = false;
            break;
        default:
            error_here_with_diagnostic("Bad ");
            print_patterns_cmd();
            capture_to_diagnostic(NULL);
            help_lines(1, "(See Appendix H.)");
            error();
            break;
        }
    }
}

/* ---------------------------------------------------------------- packing */

static int32_t trie_node(int32_t p)
{
    /* the hash is taken in wrapping 32-bit arithmetic */
    uint32_t u = (uint32_t) trie_c[p] + 1009u * trie_o[p] + 2718u * (uint32_t) trie_l[p] + 3142u * (uint32_t) trie_r[p];
    // Widened to 64 bits because the most negative 32-bit value has no positive counterpart.
    int64_t sh = (int32_t) u;
    int32_t h = (int32_t) ((sh < 0 ? -sh : sh) % trie_size);
    for (;;) {
        int32_t q = trie_hash[h];
        if (q == 0) {
            trie_hash[h] = p;
            return p;
        }
        if (trie_c[q] == trie_c[p] && trie_o[q] == trie_o[p] && trie_r[q] == trie_r[p] && trie_l[q] == trie_l[p])
            return q;
        if (h > 0)
            h--;
        else
            h = trie_size;
    }
}

/* Children recurse (depth bounded by the pattern length, at most 4095);
 * sibling chains, which may hold thousands of letters, are walked in a loop:
 * reversed first, so that each node is hashed after the siblings that
 * follow it. */
static int32_t compress_trie(int32_t p)
{
    int32_t prev = 0;
    while (p != 0) {
        int32_t n = trie_r[p];
        trie_r[p] = prev;
        prev = p;
        p = n;
    }
    int32_t next = 0;
    for (int32_t q = prev; q != 0;) {
        // trie_r holds the backward link at this point and is about to get its final value, so the
        // backward link is read first.
        int32_t back = trie_r[q];
        // The children must be settled before the node is hashed, since the hash and the
        // comparison read trie_l.
        trie_l[q] = compress_trie(trie_l[q]);
        trie_r[q] = next;
        next = trie_node(q);
        q = back;
    }
    return next;
}

// Finds a base h for the family that starts at p such that slot h + c is free for every member's
// character c, then claims those slots. Bases start at 1, so a trie_ref of 0 can mean that a
// family is not placed yet.
static void first_fit(int32_t p)
{
    int32_t c = trie_c[p];
    int32_t z = trie_min[c];
    int32_t h;
    for (;;) {
        h = z - c;
        // Extends the table as far as this base may reach and appends the new slots to the free
        // chain.
        if (trie_max < h + max_hyph_char) {
            if (trie_size <= h + max_hyph_char)
                overflow("pattern memory", trie_size);
            do {
                trie_max++;
                trie_taken[trie_max] = false;
                trie_link(trie_max) = trie_max + 1;
                trie_back(trie_max) = trie_max - 1;
            } while (trie_max != h + max_hyph_char);
        }
        // Two families must not share a base, even if their slots do not collide: a lookup finds a
        // member by base and character, and would take one family's entry for the other's.
        bool fits = !trie_taken[h];
        if (fits) {
            for (int32_t q = trie_r[p]; q > 0; q = trie_r[q]) {
                // A link of 0 marks a claimed slot, since free slots always link to a later one.
                if (trie_link(h + trie_c[q]) == 0) {
                    fits = false;
                    break;
                }
            }
        }
        if (fits)
            break;
        z = trie_link(z);
    }
    trie_taken[h] = true;
    trie_ref(p) = h;
    int32_t q = p;
    // Takes each member's slot out of the free chain, so that later families pass over it.
    do {
        z = h + trie_c[q];
        int32_t l = trie_back(z);
        int32_t r = trie_link(z);
        trie_back(r) = l;
        trie_link(l) = r;
        trie_link(z) = 0;
        // Characters whose first free slot was z now start at r. If z = 5 is taken and its free
        // neighbours are 3 and 9, trie_min[3] and trie_min[4] become 9.
        if (l < max_hyph_char) {
            int32_t ll = (z < max_hyph_char) ? z : max_hyph_char;
            do {
                trie_min[l] = r;
                l++;
            } while (l != ll);
        }
        q = trie_r[q];
    } while (q != 0);
}

// Places the families below p and its siblings, each parent before its descendants.
static void trie_pack(int32_t p)
{
    do {
        int32_t q = trie_l[p];
        // Compression lets several parents share one family; a nonzero base shows that it was
        // placed already.
        if (q > 0 && trie_ref(q) == 0) {
            first_fit(q);
            trie_pack(q);
        }
        p = trie_r[p];
    } while (p != 0);
}

// Writes the final entries for a family and everything below it. It must wait until all families
// are placed, because it overwrites the fields that formed the free chain.
static void trie_fix(int32_t p)
{
    int32_t z = trie_ref(p);
    do {
        int32_t q = trie_l[p];
        int32_t c = trie_c[p];
        // For a node without children q is 0, and trie_ref(0) stays 0, so a link of 0 ends a
        // lookup.
        trie_link(z + c) = trie_ref(q);
        trie_char(z + c) = (uint16_t) c;
        trie_op(z + c) = trie_o[p];
        if (q > 0)
            trie_fix(q);
        p = trie_r[p];
    } while (p != 0);
}

// Runs once, as it turns the linked trie into the packed table and reuses the work arrays on the
// way.
void init_trie(void)
{
    max_hyph_char++;
    /* renumber the operations so that each language's are contiguous */
    op_start[0] = -min_quarterword;
    // If language 0 has 3 operations and language 1 has 2, op_start[1] is 3, so operation 2 of
    // language 1 moves to index 5.
    for (int32_t j = 1; j <= 255; j++)
        op_start[j] = op_start[j - 1] + trie_used[j - 1];
    // The hash is no longer needed; entry j now tells where operation j has to go.
    for (int32_t j = 1; j <= trie_op_ptr; j++)
        trie_op_hash(j) = op_start[trie_op_lang[j]] + trie_op_val[j];
    for (int32_t j = 1; j <= trie_op_ptr; j++) {
        // Sorts in place by following cycles. Each swap brings one operation to its final index k,
        // and j then holds the one that was there, until j's own arrives.
        while (trie_op_hash(j) > j) {
            int32_t k = trie_op_hash(j);
            uint16_t t = hyf_distance[k];
            hyf_distance[k] = hyf_distance[j];
            hyf_distance[j] = t;
            t = hyf_num[k];
            hyf_num[k] = hyf_num[j];
            hyf_num[j] = t;
            t = hyf_next[k];
            hyf_next[k] = hyf_next[j];
            hyf_next[j] = t;
            trie_op_hash(j) = trie_op_hash(k);
            trie_op_hash(k) = k;
        }
    }
    // trie_node treats 0 as an empty slot, so the table must be cleared first.
    for (int32_t p = 0; p <= trie_size; p++)
        trie_hash[p] = 0;
    trie_r[0] = compress_trie(trie_r[0]);
    trie_l[0] = compress_trie(trie_l[0]);
    // The same array now serves as trie_ref, where 0 means not placed.
    for (int32_t p = 0; p <= trie_ptr; p++)
        trie_ref(p) = 0;
    trie_min = (int32_t *) xmalloc(65536 * sizeof(int32_t));
    for (int32_t p = 0; p <= biggest_char; p++)
        trie_min[p] = p + 1;
    trie_link(0) = 1;
    trie_max = 0;
    if (trie_l[0] != 0) {
        // The pattern root is placed first in an empty table and so gets base 1.
        first_fit(trie_l[0]);
        trie_pack(trie_l[0]);
    }
    if (trie_r[0] != 0) {
        if (trie_l[0] == 0) {
            // Without patterns base 1 is left unused: starting one slot higher gives the code
            // family base 2.
            for (int32_t p = 0; p <= 255; p++)
                trie_min[p] = p + 2;
        }
        first_fit(trie_r[0]);
        trie_pack(trie_r[0]);
        // Base of the family of languages with stored codes; set_hyph_index adds the language
        // number to it.
        hyph_start = trie_ref(trie_r[0]);
    }
    free(trie_min);
    trie_min = nullptr;
    if (trie_max == 0) {
        // Nothing was packed, so a blank table is made in which every link is 0.
        for (int32_t r = 0; r <= max_hyph_char; r++) {
            trie_link(r) = 0;
            trie_op(r) = min_quarterword;
            trie_char(r) = 0;
        }
        trie_max = max_hyph_char;
    } else {
        // Both roots are written only now, after all placing is done.
        if (trie_r[0] > 0)
            trie_fix(trie_r[0]);
        if (trie_l[0] > 0)
            trie_fix(trie_l[0]);
        int32_t r = 0;
        // Follows the remaining free chain and blanks its slots. The last one links to trie_max +
        // 1, which ends the loop.
        do {
            int32_t s = trie_link(r);
            trie_link(r) = 0;
            trie_op(r) = min_quarterword;
            trie_char(r) = 0;
            r = s;
        } while (r <= trie_max);
    }
    // A link of 0 looks like base 0, and character 0 would match a blank slot 0. A nonzero
    // character there makes that lookup fail.
    trie_char(0) = '?';
    trie_not_ready = false;
}

/* The state of an INITEX run before any pattern: an empty linked table. */
void reset_pattern_state(void)
{
    for (int32_t k = -trie_op_size; k <= trie_op_size; k++)
        trie_op_hash(k) = 0;
    max_op_used = 0;
    trie_ptr = 0;
    // The linked arrays need not exist at this point.
    if (trie_l != nullptr) {
        trie_l[0] = 0;
        trie_c[0] = 0;
        trie_r[0] = 0;
        trie_o[0] = 0;
    }
    hyph_index = 0;
}

/* ---------------------------------------------------------------- exceptions */

/* The code under which character c takes part in a word: the language's
 * stored lowercase codes when it has them, else \lccode. */
int32_t hyph_lc_code(int32_t c)
{
    // Codes are stored for characters 0 to 255 only; higher ones use \lccode.
    if (hyph_index == 0 || c > 255)
        return lc_code(c);
    int32_t k = hyph_index + c;
    // If the slot belongs to another family, this character had no stored code and is not a letter
    // in this language.
    if (k < 0 || k > trie_max || trie_char(k) != c)
        return 0;
    return trie_op(k);
}

// Needs cur_lang to be set. A language without stored codes, or a trie not yet packed, selects
// \lccode.
void set_hyph_index(void)
{
    if (trie_not_ready || hyph_start + cur_lang > trie_max || trie_char(hyph_start + cur_lang) != cur_lang)
        hyph_index = 0;
    else
        hyph_index = trie_link(hyph_start + cur_lang);
}

// Stores the word in hc[1..n] with its hyphen positions p, and takes over the list p.
static void enter_exception(int32_t n, int32_t p)
{
    n++;
    // The language is appended as a last character, so the same word can have different hyphens in
    // different languages.
    hc[n] = cur_lang;
    str_room(n);
    int32_t h = 0;
    for (int32_t j = 1; j <= n; j++) {
        h = (h + h + hc[j]) % hyph_prime;
        append_char((uint16_t) hc[j]);
    }
    str_number s = make_string();
    // hyph_next is one more than the index of the next cell to use. Once the cells above
    // hyph_prime are used up, free cells are sought downwards in the hashed part, and 0 means that
    // none is left.
    if (hyph_next <= hyph_prime) {
        while (hyph_next > 0 && hyph_word[hyph_next - 1] > 0)
            hyph_next--;
    }
    if (hyph_count == hyph_size || hyph_next == 0)
        overflow("exception dictionary", hyph_size);
    hyph_count++;
    while (hyph_word[h] != 0) {
        int32_t k = hyph_word[h];
        if (length(k) == length(s) && str_eq_str(k, s)) {
            // The word is known, so the new copy of the string is dropped and the count taken
            // back.
            flush_string();
            s = hyph_word[h];
            hyph_count--;
            /* the word's old positions give way to the new ones */
            flush_list(hyph_list[h]);
            hyph_list[h] = TEX_NULL;
            break;
        }
        // End of the chain: the next free cell is linked on. Links are stored one too high, so 0
        // can mean that there is no link.
        if (hyph_link[h] == 0) {
            hyph_link[h] = (uint16_t) hyph_next;
            if (hyph_next >= hyph_size)
                hyph_next = hyph_prime;
            if (hyph_next > hyph_prime)
                hyph_next++;
        }
        h = hyph_link[h] - 1;
    }
    hyph_word[h] = s;
    hyph_list[h] = p;
    hyph_exception_changes++;
}

void new_hyph_exceptions(void)
{
    scan_left_brace();
    cur_lang = current_language();
    // Must follow the choice of cur_lang, since hyph_lc_code reads the index that is set here.
    set_hyph_index();
    int32_t limit = max_hyphenatable_length();
    int32_t n = 0;
    int32_t p = TEX_NULL;
    for (;;) {
        get_x_token();
    reswitch:
        switch (cur_cmd) {
        case letter:
        case other_char:
        case char_given:
            // Records how many letters precede the hyphen, so ta-ble gives 2. Positions are added
            // in front, so the list runs from last to first.
            if (cur_chr == '-') {
                if (n < limit) {
                    int32_t q = get_avail();
                    link(q) = p;
                    info(q) = n;
                    p = q;
                }
            } else {
                hc[0] = hyph_lc_code(cur_chr);
                if (hc[0] == 0) {
                    error_here_with_diagnostic("Not a letter");
                    capture_to_diagnostic(NULL);
                    help_lines(2, "Letters in \\hyphenation words must have \\lccode>0.",
                               "Proceed; I'll ignore the character I just read.");
                    error();
                } else if (n < limit) {
                    n++;
                    if (hc[0] < 65536) {
                        hc[n] = hc[0];
                    } else {
                        /* supplementary letters are kept as a surrogate pair */
                        hc[n] = (hc[0] - 65536) / 1024 + 0xD800;
                        if (n < limit) {
                            n++;
                            hc[n] = hc[0] % 1024 + 0xDC00;
                        }
                    }
                }
            }
            break;
        case char_num:
            scan_char_num();
            // The number is handled again as a given character, so it passes the same letter test.
            cur_chr = cur_val;
            cur_cmd = char_given;
            goto reswitch;
        case spacer:
        case right_brace:
            // A word needs at least two characters to be hyphenated; for shorter ones the
            // positions are freed.
            if (n > 1)
                enter_exception(n, p);
            else
                flush_list(p);
            if (cur_cmd == right_brace)
                return;
            n = 0;
            p = TEX_NULL;
            break;
        default:
            error_here_with_diagnostic("Improper ");
            print_esc_cstr("hyphenation");
            print_cstr(" will be flushed");
            capture_to_diagnostic(NULL);
            help_lines(2, "Hyphenation exceptions must contain only letters",
                       "and hyphens. But continue; I'll forgive and forget.");
            error();
            break;
        }
    }
}
