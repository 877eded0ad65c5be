/* Hyphenating words while a paragraph is broken: finding the word after a
 * glue node, deciding whether it may be hyphenated, computing its hyphen
 * positions from the exception dictionary and the pattern trie, and
 * rebuilding its nodes with discretionaries (the ligature and kern
 * reconstitution that lets a font join letters differently across a
 * hyphen). */
#include "xetex.h"

#include <stdlib.h>

// Modulus of the exception hash. Words must be entered in `hyph_word` with the same value, or the
// lookup in `find_hyphen_positions` will miss them.
static const int32_t hyph_prime = 607;

// The word's characters start at index 1. Slot 0 holds the character in front of the word, or
// `non_char` for a left boundary, and a slot may briefly hold a hyphen or a boundary while
// `rebuild_hyphenated_word` works.
int32_t hu[4100];
// This and the next five variables hand the word from the functions that find it to those that
// compute positions and rebuild nodes. They hold for one word at a time.
static int32_t word_length;
static int32_t hf;
static int32_t word_hyphen_char;
// The node in front of the first letter, not the letter itself; it may have to be rebuilt too if
// it joins with the word.
static int32_t word_first_node;
static int32_t word_last_node;
// The character the last letter meets on its right, or `non_char` if there is none to take into
// account.
static int32_t word_right_boundary;

/* reconstitution state */
static int32_t cur_l, cur_r;
// The node after which the parts of a ligature being formed are collected.
static int32_t cur_q;
// Characters that ligature steps have put to the right of the cursor and that still have to be
// read, before any more of `hu`.
static int32_t lig_stack;
// First hyphen position that the last `reconstitute` call found to matter inside its result; 0
// means there was none.
static int32_t hyphen_passed;
// Characters of the node in front of the word, replayed when `reconstitute` starts at position 0.
// The two flags below tell whether they formed a ligature and whether it involved the left
// boundary.
static int32_t init_list;
static bool init_lig;
static bool init_lft;

/* ---------------------------------------------------------------- TFM access */

static inline bool tfm_char_ok(int32_t f, int32_t c) { return c >= font_bc[f] && c <= font_ec[f]; }
static inline memory_cell tfm_char_info(int32_t f, int32_t c) { return font_info[char_base[f] + c]; }

/* ---------------------------------------------------------------- reconstitution */

static int32_t append_charnode(int32_t t, int32_t c)
{
    int32_t n = get_avail();
    link(t) = n;
    font(n) = (uint16_t) hf;
    character(n) = (uint16_t) c;
    return n;
}

/* Builds at hold_head the nodes for hu[j..] up to at most position n;
 * returns the last position consumed. */
static int32_t reconstitute(int32_t j, int32_t n, int32_t bchar, int32_t hchar)
{
    hyphen_passed = 0;
    int32_t t = hold_head;
    int32_t w = 0;
    link(hold_head) = TEX_NULL;
    cur_l = hu[j];
    cur_q = t;
    // The characters of the preceding node are copied, not moved, so `init_list` remains to be
    // freed once at the end of the rebuild.
    if (j == 0) {
        ligature_present = init_lig;
        int32_t p = init_list;
        if (ligature_present)
            lft_hit = init_lft;
        while (p != TEX_NULL) {
            t = append_charnode(t, character(p));
            p = link(p);
        }
    } else if (cur_l < non_char) {
        t = append_charnode(t, cur_l);
    }
    lig_stack = TEX_NULL;
    int32_t cur_rh;
    // Looks one position ahead. After position n the right neighbour is bchar, and where `hyf[j]`
    // is odd the hyphen is set up as a second neighbour to be tried before the real one.
    auto set_cur_r = [&]() {
        cur_r = (j < n) ? hu[j + 1] : bchar;
        cur_rh = (hyf[j] & 1) ? hchar : non_char;
    };
    // Ends a pending ligature: the nodes collected after `cur_q` become its components and one
    // ligature node takes their place. The subtype gets 2 for a left boundary and 1 more for a
    // right one.
    auto wrap_lig = [&](bool rt) {
        if (ligature_present) {
            int32_t p = new_ligature(hf, (uint16_t) cur_l, link(cur_q));
            if (lft_hit) {
                subtype(p) = 2;
                lft_hit = false;
            }
            if (rt && lig_stack == TEX_NULL) {
                subtype(p)++;
                rt_hit = false;
            }
            link(cur_q) = p;
            t = p;
            ligature_present = false;
        }
    };
    auto pop_lig_stack = [&]() {
        // An item with a `lig_ptr` stands for a real letter of the word, so that letter joins the
        // components and j advances. An item without one was inserted by the font and uses up no
        // position.
        if (lig_ptr(lig_stack) != TEX_NULL) {
            link(t) = lig_ptr(lig_stack);
            t = link(t);
            j++;
        }
        int32_t p = lig_stack;
        lig_stack = link(p);
        free_node(p, small_node_size);
        if (lig_stack == TEX_NULL)
            set_cur_r();
        else
            cur_r = character(lig_stack);
    };
    set_cur_r();

    /* a cyclic ligature program in a damaged font must not hang the run */
    int32_t budget = 1000000;
    for (;;) {
        /* lig/kern step at the cursor */
        bool restart = false;
        int32_t k;
        memory_cell q;
        // At a left boundary there is no character to look up, so the font's separate boundary
        // program is used if it has one.
        if (cur_l == non_char) {
            k = bchar_label[hf];
            if (k == 0 || k >= fmem_ptr)
                goto done;
            q = font_info[k];
        } else {
            if (!tfm_char_ok(hf, cur_l))
                goto done;
            q = tfm_char_info(hf, cur_l);
            if (char_tag(q) != lig_tag)
                goto done;
            k = lig_kern_start(hf, q);
            if (k < 0 || k >= fmem_ptr)
                goto done;
            q = font_info[k];
            // Such a first instruction is not a step itself but tells where the program really
            // starts.
            if (skip_byte(q) > stop_flag) {
                k = lig_kern_restart(hf, q);
                if (k < 0 || k >= fmem_ptr)
                    goto done;
                q = font_info[k];
            }
        }
        {
            // The hyphen is tried first, so that a font which joins the left letter to a hyphen is
            // noticed before the normal pair is handled.
            int32_t test_char = (cur_rh < non_char) ? cur_rh : cur_r;
            for (;;) {
                if (--budget <= 0)
                    goto done;
                if (next_char(q) == test_char && skip_byte(q) <= stop_flag) {
                    // The pair with the hyphen is not carried out here. Its existence makes
                    // position j a place where broken and unbroken text differ, so j is recorded
                    // and the program runs again with the real neighbour.
                    if (cur_rh < non_char) {
                        hyphen_passed = j;
                        hchar = non_char;
                        cur_rh = non_char;
                        restart = true;
                        break;
                    }
                    // A ligature or kern across a permitted position also makes the two texts
                    // differ. Clearing hchar keeps the first such position of the call from being
                    // replaced by a later one.
                    if (hchar < non_char && (hyf[j] & 1)) {
                        hyphen_passed = j;
                        hchar = non_char;
                    }
                    if (op_byte(q) < kern_flag) {
                        /* a ligature replacement */
                        if (cur_l == non_char)
                            lft_hit = true;
                        if (j == n && lig_stack == TEX_NULL)
                            rt_hit = true;
                        // Codes 1 and 5 replace the left character, 2 and 6 the right one; 3, 7
                        // and 11 insert a character and keep both; the default replaces the pair
                        // by one character.
                        switch (op_byte(q)) {
                        case 1:
                        case 5:
                            cur_l = rem_byte(q);
                            ligature_present = true;
                            break;
                        case 2:
                        case 6:
                            cur_r = rem_byte(q);
                            if (lig_stack != TEX_NULL) {
                                character(lig_stack) = (uint16_t) cur_r;
                            } else {
                                lig_stack = new_lig_item((uint16_t) cur_r);
                                // At the end of the word the replaced neighbour was the boundary,
                                // which is now used up. Elsewhere the original letter is kept in
                                // `lig_ptr`, so that it still becomes a component and is counted.
                                if (j == n) {
                                    bchar = non_char;
                                } else {
                                    int32_t p = get_avail();
                                    lig_ptr(lig_stack) = p;
                                    character(p) = (uint16_t) hu[j + 1];
                                    font(p) = (uint16_t) hf;
                                }
                            }
                            break;
                        case 3: {
                            cur_r = rem_byte(q);
                            int32_t p = lig_stack;
                            lig_stack = new_lig_item((uint16_t) cur_r);
                            link(lig_stack) = p;
                            break;
                        }
                        case 7:
                        case 11:
                            // The cursor moves past the left character, so a ligature pending
                            // there is finished before the inserted character becomes the new left
                            // one.
                            wrap_lig(false);
                            cur_q = t;
                            cur_l = rem_byte(q);
                            ligature_present = true;
                            break;
                        default:
                            cur_l = rem_byte(q);
                            ligature_present = true;
                            // The right character is swallowed. If it came from the stack it is
                            // popped, otherwise it is the next letter of the word and is appended
                            // as a component while j advances.
                            if (lig_stack != TEX_NULL) {
                                pop_lig_stack();
                            } else if (j == n) {
                                goto done;
                            } else {
                                t = append_charnode(t, cur_r);
                                j++;
                                set_cur_r();
                            }
                            break;
                        }
                        // Codes 5, 6 and 11 end the work at this cursor position; 0, 1, 2, 3 and 7
                        // look for another step with the new pair.
                        if (op_byte(q) > 4 && op_byte(q) != 7)
                            goto done;
                        restart = true;
                        break;
                    }
                    w = char_kern(hf, q);
                    goto done;
                }
                // The program has no more steps. If the hyphen was being tested, it is run once
                // more for the real neighbour.
                if (skip_byte(q) >= stop_flag) {
                    if (cur_rh == non_char)
                        goto done;
                    cur_rh = non_char;
                    restart = true;
                    break;
                }
                // A `skip_byte` of 0 leads to the next instruction, and 2 passes over two
                // instructions.
                k += skip_byte(q) + 1;
                if (k >= fmem_ptr)
                    goto done;
                q = font_info[k];
            }
        }
        if (restart)
            continue;
    done:
        // The ligature must be closed before the kern is added, because `wrap_lig` moves t to the
        // ligature node and the kern belongs after it.
        wrap_lig(rt_hit);
        if (w != 0) {
            link(t) = new_kern(w);
            t = link(t);
            w = 0;
            sync_tag(t, medium_node_size) = 0;
        }
        // Characters left on the stack came from a ligature step, so the next one starts as a
        // ligature even if no further step applies to it.
        if (lig_stack != TEX_NULL) {
            cur_q = t;
            cur_l = character(lig_stack);
            ligature_present = true;
            pop_lig_stack();
            if (budget > 0)
                continue;
            /* give up the remaining stack of a looping program */
            while (lig_stack != TEX_NULL) {
                int32_t p = lig_stack;
                lig_stack = link(p);
                if (lig_ptr(p) != TEX_NULL)
                    free_avail(lig_ptr(p));
                free_node(p, small_node_size);
            }
            ligature_present = false;
        }
        break;
    }
    return j;
}

/* Replaces the word's nodes by a sequence with a discretionary at each
 * permitted hyphen position. */
static void rebuild_hyphenated_word(int32_t cursor)
{
    int32_t ha = word_first_node;
    int32_t hb = word_last_node;
    int32_t hn = word_length;
    // The word is cut out on both sides: r becomes a list of its old nodes, and q keeps the rest
    // of the paragraph for the final link.
    int32_t q = link(hb);
    link(hb) = TEX_NULL;
    int32_t r = link(ha);
    link(ha) = TEX_NULL;
    int32_t bchar = word_right_boundary;
    int32_t s;
    int32_t j;
    bool left_boundary = false;
    if (is_char_node(ha)) {
        // A character of another font cannot join with the word, so it stays in place and the word
        // begins at a left boundary.
        if (font(ha) != hf) {
            left_boundary = true;
        } else {
            init_list = ha;
            init_lig = false;
            hu[0] = character(ha);
        }
    } else if (type(ha) == ligature_node) {
        if (font(lig_char(ha)) != hf) {
            left_boundary = true;
        } else {
            // The ligature node is freed but its components live on as `init_list`, from which
            // position 0 is built again.
            init_list = lig_ptr(ha);
            init_lig = true;
            init_lft = subtype(ha) > 1;
            hu[0] = character(lig_char(ha));
            // A ligature made from the boundary alone has no letters to replay, so the boundary
            // itself is put back and the font may form the ligature anew.
            if (init_list == TEX_NULL && init_lft) {
                hu[0] = non_char;
                init_lig = false;
            }
            free_node(ha, small_node_size);
        }
    } else {
        if (!is_char_node(r) && type(r) == ligature_node && subtype(r) > 1) {
            left_boundary = true;
        } else {
            // The node in front is not a character and the word does not begin with a boundary
            // ligature, so building starts at the first letter with no left context.
            j = 1;
            s = ha;
            init_list = TEX_NULL;
            goto common_ending;
        }
    }
    if (left_boundary) {
        s = ha;
        j = 0;
        hu[0] = non_char;
        init_lig = false;
        init_list = TEX_NULL;
    } else {
        // The node in front will be rebuilt together with the word, so the new nodes are attached
        // to its predecessor, searched for from the cursor.
        s = cursor;
        while (link(s) != ha)
            s = link(s);
        j = 0;
    }
common_ending:
    // The old nodes can go now, since `hu` holds their letters.
    flush_node_list(r);
    do {
        int32_t l = j;
        j = reconstitute(j, hn, bchar, word_hyphen_char) + 1;
        if (hyphen_passed == 0) {
            link(s) = link(hold_head);
            while (link(s) != TEX_NULL)
                s = link(s);
            // The piece ended exactly at a permitted position with nothing joined across it. The
            // nodes are already linked in, so the discretionary starts with an empty replacement
            // text.
            if (hyf[j - 1] & 1) {
                l = j;
                hyphen_passed = j - 1;
                link(hold_head) = TEX_NULL;
            }
        }
        // Example: in "difficult" with a hyphen allowed after position 3, the font joins positions
        // 3 to 5 into one "ffi" ligature. The discretionary then gets "f-" before the break, an
        // "fi" ligature after it, and replaces the one "ffi" node.
        if (hyphen_passed > 0) {
            do {
                r = get_node(small_node_size);
                link(r) = link(hold_head);
                type(r) = disc_node;
                subtype(r) = 0;
                pre_break(r) = TEX_NULL;
                post_break(r) = TEX_NULL;
                int32_t major_tail = r;
                int32_t r_count = 0;
                while (link(major_tail) != TEX_NULL) {
                    major_tail = link(major_tail);
                    r_count++;
                }
                int32_t i = hyphen_passed;
                hyf[i] = 0;

                /* pre-break text: hu[l..i] and the hyphen */
                int32_t minor_tail = TEX_NULL;
                // The node just tests whether the font has the hyphen, and is freed again. The
                // character itself goes into `hu` after the last letter, so that it can kern or
                // join with that letter; without it the text before the break has no hyphen.
                int32_t hyf_node = new_character(hf, word_hyphen_char);
                int32_t c = 0;
                if (hyf_node != TEX_NULL) {
                    i++;
                    c = hu[i];
                    hu[i] = word_hyphen_char;
                    free_avail(hyf_node);
                }
                while (l <= i) {
                    l = reconstitute(l, i, font_bchar[hf], non_char) + 1;
                    if (link(hold_head) != TEX_NULL) {
                        if (minor_tail == TEX_NULL)
                            pre_break(r) = link(hold_head);
                        else
                            link(minor_tail) = link(hold_head);
                        minor_tail = link(hold_head);
                        while (link(minor_tail) != TEX_NULL)
                            minor_tail = link(minor_tail);
                    }
                }
                // Puts the borrowed letter back and makes it the first one after the break.
                if (hyf_node != TEX_NULL) {
                    hu[i] = c;
                    l = i;
                    i--;
                }

                /* post-break text, until both branches agree again */
                minor_tail = TEX_NULL;
                int32_t c_loc = 0;
                // If the font has a left boundary program, the text after the break starts one
                // slot earlier with `non_char`, as a new line would. The letter hidden there is
                // restored after the first `reconstitute` call.
                if (bchar_label[hf] != 0) {
                    l--;
                    c = hu[l];
                    c_loc = l;
                    hu[l] = non_char;
                }
                // l is the next position for the text after the break, j for the unbroken text.
                // Whichever is behind is extended until both are equal; from there on the nodes
                // are the same for both and can be shared.
                while (l < j) {
                    do {
                        l = reconstitute(l, hn, bchar, non_char) + 1;
                        if (c_loc > 0) {
                            hu[c_loc] = c;
                            c_loc = 0;
                        }
                        if (link(hold_head) != TEX_NULL) {
                            if (minor_tail == TEX_NULL)
                                post_break(r) = link(hold_head);
                            else
                                link(minor_tail) = link(hold_head);
                            minor_tail = link(hold_head);
                            while (link(minor_tail) != TEX_NULL)
                                minor_tail = link(minor_tail);
                        }
                    } while (l < j);
                    while (l > j) {
                        j = reconstitute(j, hn, bchar, non_char) + 1;
                        link(major_tail) = link(hold_head);
                        while (link(major_tail) != TEX_NULL) {
                            major_tail = link(major_tail);
                            r_count++;
                        }
                    }
                }
                if (c_loc > 0)
                    hu[c_loc] = c;

                // With more than 127 nodes to replace the discretionary is given up: the unbroken
                // nodes stay in the paragraph, and the node is freed with the two texts around the
                // break.
                if (r_count > 127) {
                    link(s) = link(r);
                    link(r) = TEX_NULL;
                    flush_node_list(r);
                } else {
                    link(s) = r;
                    replace_count(r) = (uint16_t) r_count;
                }
                s = major_tail;
                // The shared point may itself be a permitted position, in which case the loop adds
                // another discretionary straight away with an empty `hold_head`.
                hyphen_passed = j - 1;
                link(hold_head) = TEX_NULL;
            } while (hyf[j - 1] & 1);
        }
    } while (j <= hn);
    // Joins the new nodes to the rest of the paragraph that was cut off at the start.
    link(s) = q;
    flush_list(init_list);
    init_list = TEX_NULL;
}

/* ---------------------------------------------------------------- hyphen positions */

/* Fills hyf[0..word_length]; returns false when the word gets no hyphen. */
static bool find_hyphen_positions(void)
{
    int32_t hn = word_length;
    for (int32_t j = 0; j <= hn; j++)
        hyf[j] = 0;
    bool found = false;

    /* the exception dictionary, keyed by the letters and the language */
    hn++;
    // The language goes in as one more letter, so the same word in two languages gives two
    // separate entries, and the stored length includes it.
    hc[hn] = cur_lang;
    int32_t h = hc[1] % hyph_prime;
    for (int32_t j = 2; j <= hn; j++)
        h = (h + h + hc[j]) % hyph_prime;
    for (;;) {
        int32_t k = hyph_word[h];
        if (k == 0)
            break;
        if (length(k) == hn) {
            int32_t j = 1;
            int32_t u = str_start_of(k);
            while (j <= hn && str_pool[u] == hc[j]) {
                j++;
                u++;
            }
            if (j > hn) {
                for (int32_t s = hyph_list[h]; s != TEX_NULL; s = link(s)) {
                    if (info(s) >= 0 && info(s) < (int32_t) sizeof hyf)
                        hyf[info(s)] = 1;
                }
                found = true;
                break;
            }
        }
        // Links are stored one too high so that 0 can mean the end of the chain; the value is
        // lowered by one before use.
        h = hyph_link[h];
        if (h == 0)
            break;
        h--;
    }
    hn--;

    if (!found) {
        // The language's root must be present in the trie. If it is not, there are no patterns for
        // this language and the word gets no hyphen.
        if (cur_lang + 1 > trie_max || trie_trc[cur_lang + 1] != cur_lang)
            return false;
        // Zeros mark the two edges of the word, so that patterns can be tied to its start or end.
        // The value after them stops a match from running on.
        hc[0] = 0;
        hc[hn + 1] = 0;
        hc[hn + 2] = max_hyph_char;
        int32_t base = trie_trl[cur_lang + 1];
        int32_t lang_ops = op_start[cur_lang];
        for (int32_t j = 0; j <= hn - r_hyf + 1; j++) {
            int32_t z = base + hc[j];
            int32_t l = j;
            // Each pass follows the trie from letter j as long as the entry at z belongs to the
            // current letter, so every pattern starting at j is met on the way.
            while (z >= 0 && z <= trie_max && hc[l] == trie_trc[z]) {
                if (trie_tro[z] != min_quarterword) {
                    int32_t v = trie_tro[z];
                    int32_t guard = trie_op_ptr + 1;
                    do {
                        // Operation numbers are relative to the language and are shifted into the
                        // shared tables. The guard limits the length of the chain.
                        v += lang_ops;
                        if (v < 1 || v > trie_op_ptr)
                            break;
                        int32_t i = l - hyf_distance[v];
                        // Overlapping patterns compete and the highest value wins. If one gives 1
                        // and another 2 for the same position, 2 remains, and being even it
                        // forbids the hyphen.
                        if (i >= 0 && hyf_num[v] > hyf[i])
                            hyf[i] = (uint8_t) hyf_num[v];
                        v = hyf_next[v];
                    } while (v != min_quarterword && --guard > 0);
                }
                l++;
                if (l > hn + 2)
                    break;
                z = trie_trl[z] + hc[l];
            }
        }
    }
    // Applies to dictionary words as well. With 9 letters, `l_hyf` 2 and `r_hyf` 3, positions 0,
    // 1, 7, 8 and 9 are cleared and 2 to 6 can keep a hyphen.
    for (int32_t j = 0; j <= l_hyf - 1 && j <= hn; j++)
        hyf[j] = 0;
    for (int32_t j = 0; j <= r_hyf - 1 && j <= hn; j++)
        hyf[hn - j] = 0;
    for (int32_t j = l_hyf; j <= hn - r_hyf; j++) {
        if (hyf[j] & 1)
            return true;
    }
    return false;
}

/* ---------------------------------------------------------------- the word after a glue node */

/* ---------------------------------------------------------------- native words */

/* The code point at position l of a native word's text, and its length in
 * UTF-16 units. */
static int32_t native_code_point(int32_t p, int32_t l, int32_t *units)
{
    uint16_t *t = native_node_text(p);
    int32_t c = t[l];
    *units = 1;
    // A high unit followed by a low one makes one code point: 0xD83D and 0xDE00 give 0x1F600 and 2
    // units. A half without its partner is returned as it is, with length 1.
    if (c >= 0xD800 && c < 0xDC00 && l + 1 < native_length(p)) {
        int32_t low = t[l + 1];
        if (low >= 0xDC00 && low < 0xE000) {
            c = 0x10000 + (c - 0xD800) * 0x400 + (low - 0xDC00);
            *units = 2;
        }
    }
    return c;
}

/* The first character of a native word whose \lccode is not zero, or -1. */
static int32_t first_native_letter(int32_t p)
{
    for (int32_t l = 0; l < native_length(p);) {
        int32_t units;
        int32_t c = native_code_point(p, l, &units);
        if (c < 0x110000 && lc_code(c) != 0)
            return c;
        l += units;
    }
    return -1;
}

/* A measured native word of font f holding units [from, to) of p's text. */
static int32_t native_piece(int32_t p, int32_t from, int32_t to)
{
    int32_t q = new_native_word_node(native_font(p), to - from);
    subtype(q) = subtype(p);
    for (int32_t i = from; i < to; i++)
        native_node_text(q)[i - from] = native_node_text(p)[i];
    measure_native_node(q, int_par(XeTeX_use_glyph_metrics_code) > 0);
    return q;
}

/* Cuts p at position l: the rest becomes a new node linked after p. */
static int32_t split_native(int32_t p, int32_t l)
{
    // The rest is copied out before p is shortened, because the copy is bounded by p's old length.
    // Both nodes are then measured, since cutting changes the shapes at the edge.
    int32_t q = native_piece(p, l, native_length(p));
    link(q) = link(p);
    link(p) = q;
    native_length(p) = (uint16_t) l;
    measure_native_node(p, int_par(XeTeX_use_glyph_metrics_code) > 0);
    return q;
}

/* A native word is cut into fragments joined by discretionaries whose
 * pre-break text is the font's hyphen character. */
static void hyphenate_native_word(int32_t cursor, int32_t p)
{
    word_hyphen_char = hyphen_char[hf];
    if (word_hyphen_char < 0 || word_hyphen_char > biggest_char)
        return;
    int32_t limit = max_hyphenatable_length();
    if (l_hyf + r_hyf > limit)
        return;
    /* the nodes after the word must permit hyphenation */
    for (int32_t s = link(p);; s = link(s)) {
        if (s == TEX_NULL)
            return;
        if (is_char_node(s))
            continue;
        int t = type(s);
        if (t == ligature_node || (t == kern_node && subtype(s) == normal))
            continue;
        if (t == kern_node || t == whatsit_node || t == glue_node || t == penalty_node || t == ins_node ||
            t == adjust_node || t == mark_node)
            break;
        return;
    }
    // Counts UTF-16 units, not letters, so that an index in `hu`, `hc` and `hyf` is also an offset
    // in p's text.
    int32_t hn = 0;
    for (int32_t l = 0; l < native_length(p);) {
        int32_t units;
        int32_t c = native_code_point(p, l, &units);
        int32_t code = c < 0x110000 ? hyph_lc_code(c) : 0;
        if (code == 0) {
            // The first unit after the letters that is no letter ends the word and is split off
            // with all that follows it. If no hyphen is found later the words stay split, and
            // `hpack` joins them again.
            if (hn > 0) {
                split_native(p, l);
                break;
            }
            l += units;
            continue;
        }
        // Leading punctuation is split off, so that the letters begin at offset 0 of the new p and
        // the offsets agree with the hyphen positions.
        if (hn == 0 && l > 0) {
            p = split_native(p, l);
            l = 0;
            continue;
        }
        // Units beyond the limit stay in p; the last fragment carries them along.
        if (hn + units > limit)
            break;
        if (units == 1) {
            hn++;
            hu[hn] = c;
            hc[hn] = code;
        } else {
            // Both halves of a pair get a slot of their own, which keeps the indices equal to unit
            // offsets.
            hu[hn + 1] = native_node_text(p)[l];
            hu[hn + 2] = native_node_text(p)[l + 1];
            hc[hn + 1] = hu[hn + 1];
            hc[hn + 2] = hu[hn + 2];
            hn += 2;
        }
        l += units;
    }
    word_right_boundary = non_char;
    if (hn < l_hyf + r_hyf)
        return;
    word_length = hn;
    if (!find_hyphen_positions())
        return;

    int32_t prev = cursor;
    while (link(prev) != p)
        prev = link(prev);
    int32_t next = link(p);
    int32_t passed = 0;
    // A hyphen at j falls after j units. With 11 units and odd values at 2 and 6, the fragments
    // hold units 0-1, 2-5 and 6-10.
    for (int32_t j = l_hyf; j <= hn - r_hyf; j++) {
        if (!(hyf[j] & 1))
            continue;
        int32_t piece = native_piece(p, passed, j);
        link(prev) = piece;
        int32_t d = new_disc();
        pre_break(d) = new_native_character(hf, word_hyphen_char);
        link(piece) = d;
        prev = d;
        passed = j;
    }
    int32_t last = native_piece(p, passed, native_length(p));
    link(prev) = last;
    link(last) = next;
    // p is cut loose so that freeing it does not take the rest of the paragraph with it.
    link(p) = TEX_NULL;
    flush_node_list(p);
}

// Works on the first word after cursor, which must come before that word in the same list. Nodes
// may be replaced up to the word's end, so a caller should not keep pointers to them across the
// call.
void hyphenate_following_word(int32_t cursor)
{
    int32_t prev_s = cursor;
    int32_t s = link(prev_s);
    if (s == TEX_NULL)
        return;
    int32_t c;
    /* find the first letter */
    for (;;) {
        if (s == TEX_NULL)
            return;
        bool skip = false;
        if (is_char_node(s)) {
            c = character(s);
            hf = font(s);
        } else if (type(s) == ligature_node) {
            // A ligature without components came from a boundary alone and holds no letter to
            // judge.
            if (lig_ptr(s) == TEX_NULL) {
                skip = true;
            } else {
                int32_t q = lig_ptr(s);
                c = character(q);
                hf = font(q);
            }
        } else if (type(s) == kern_node && subtype(s) == normal) {
            skip = true;
        } else if (type(s) == math_node && subtype(s) >= L_code) {
            skip = true;
        } else if (type(s) == whatsit_node) {
            if (subtype(s) == native_word_node || subtype(s) == native_word_node_AT) {
                int32_t first = first_native_letter(s);
                if (first >= 0) {
                    hf = native_font(s);
                    if (lc_code(first) == first || int_par(uc_hyph_code) > 0) {
                        hyphenate_native_word(cursor, s);
                        return;
                    }
                    return;
                }
                // No letter in this native word, so the search goes on behind it.
                prev_s = s;
                s = link(prev_s);
                continue;
            }
            if (subtype(s) == language_node) {
                // A language change in front of the word takes effect at once, and the limits it
                // carries are used in the length tests below.
                cur_lang = what_lang(s);
                l_hyf = what_lhm(s);
                r_hyf = what_rhm(s);
                set_hyph_index();
            }
            skip = true;
        } else {
            return;
        }
        if (!skip) {
            hc[0] = hyph_lc_code(c);
            // Characters with a zero code, such as an opening quote, are passed over; the first
            // real letter decides.
            if (hc[0] != 0) {
                if (hc[0] == c || int_par(uc_hyph_code) > 0)
                    break;
                return;
            }
        }
        prev_s = s;
        s = link(prev_s);
    }
    word_hyphen_char = hyphen_char[hf];
    if (word_hyphen_char < 0 || word_hyphen_char > biggest_char)
        return;
    word_first_node = prev_s;
    int32_t limit = max_hyphenatable_length();
    if (l_hyf + r_hyf > limit)
        return;

    /* collect the letters */
    int32_t hn = 0;
    int32_t hb = TEX_NULL;
    word_right_boundary = non_char;
    for (;;) {
        if (s == TEX_NULL)
            return;
        if (is_char_node(s)) {
            if (font(s) != hf)
                break;
            // Set before the letter is accepted: if the word ends here, this character is its
            // right neighbour. If it is accepted, the value is reset below.
            word_right_boundary = character(s);
            c = character(s);
            hc[0] = hyph_lc_code(c);
            if (hc[0] == 0 || hc[0] > max_hyph_char || hn == limit)
                break;
            hb = s;
            hn++;
            hu[hn] = c;
            hc[hn] = hc[0];
            word_right_boundary = non_char;
        } else if (type(s) == ligature_node) {
            if (font(lig_char(s)) != hf)
                break;
            // The components are counted in j and taken over into hn when all of them qualify,
            // because a ligature cannot lie half inside the word.
            int32_t j = hn;
            int32_t q = lig_ptr(s);
            if (q != TEX_NULL)
                word_right_boundary = character(q);
            bool stop = false;
            while (q != TEX_NULL) {
                c = character(q);
                hc[0] = hyph_lc_code(c);
                if (hc[0] == 0 || hc[0] > max_hyph_char || j == limit) {
                    stop = true;
                    break;
                }
                j++;
                hu[j] = c;
                hc[j] = hc[0];
                q = link(q);
            }
            if (stop)
                break;
            hb = s;
            hn = j;
            word_right_boundary = (subtype(s) & 1) ? font_bchar[hf] : non_char;
        } else if (type(s) == kern_node && subtype(s) == normal) {
            // Kerns from the font belong to the word and are made again with it, so the last node
            // moves past them.
            hb = s;
            word_right_boundary = font_bchar[hf];
        } else {
            break;
        }
        s = link(s);
    }

    /* the nodes after the word must permit hyphenation */
    if (hn < l_hyf + r_hyf || hb == TEX_NULL)
        return;
    // Further characters, ligatures and font kerns are passed over until a node decides. Glue,
    // penalties and the like allow the hyphenation, while plain math, a box or the end of the list
    // forbids it.
    for (;;) {
        if (s == TEX_NULL)
            return;
        if (!is_char_node(s)) {
            bool ok = false;
            switch (type(s)) {
            case ligature_node: break;
            case kern_node:
                if (subtype(s) != normal)
                    ok = true;
                break;
            case whatsit_node:
            case glue_node:
            case penalty_node:
            case ins_node:
            case adjust_node:
            case mark_node: ok = true; break;
            case math_node:
                if (subtype(s) >= L_code)
                    ok = true;
                else
                    return;
                break;
            default: return;
            }
            if (ok)
                break;
        }
        s = link(s);
    }
    word_length = hn;
    word_last_node = hb;
    if (!find_hyphen_positions())
        return;
    rebuild_hyphenated_word(cursor);
}
