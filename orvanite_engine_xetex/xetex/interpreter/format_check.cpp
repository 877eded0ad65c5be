/* The structural check of a loaded format. The loader reads whole arrays
 * and checks counts and single pointers as it goes; what it cannot see
 * item by item are the links the interpreter will follow later: token lists
 * and node lists in memory, glue specifications, sparse register trees,
 * hash chains, string starts and the indexes that character metrics make
 * into font_info. They are checked here once, in bulk, after the whole file
 * is in memory. Every cell reached is marked, so each is looked at once and
 * a list that runs into itself (or into a free block, or into another list)
 * is refused as a broken format instead of hanging or corrupting the run. */
#include "xetex.h"

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace {

/* Deeper nesting of boxes than this is refused rather than recursed into. */
constexpr int32_t max_list_depth = 1000;

/* A set of locations from one range, one bit each; a location outside the
 * range is never in the set. */
struct LocationSet {
    std::vector<uint64_t> bits;
    int32_t first = 0;
    uint32_t count = 0;

    void cover(int32_t from, int32_t to)
    {
        first = from;
        count = to >= from ? (uint32_t) ((int64_t) to - from + 1) : 0;
        bits.assign(((size_t) count + 63) / 64, 0);
    }
    bool has(int32_t p) const
    {
        uint32_t i = (uint32_t) ((int64_t) p - first);
        return (int64_t) p >= first && i < count && ((bits[i >> 6] >> (i & 63)) & 1);
    }
    void add(int32_t p)
    {
        uint32_t i = (uint32_t) ((int64_t) p - first);
        if ((int64_t) p >= first && i < count)
            bits[i >> 6] |= uint64_t(1) << (i & 63);
    }
    void remove(int32_t p)
    {
        uint32_t i = (uint32_t) ((int64_t) p - first);
        if ((int64_t) p >= first && i < count)
            bits[i >> 6] &= ~(uint64_t(1) << (i & 63));
    }
};

/* The lig/kern instructions already followed for the font being checked;
 * emptied again (only where set) before the next font. */
struct LigKernSeen {
    LocationSet set;
    std::vector<int32_t> added;
    bool has(int32_t k) const { return set.has(k); }
    void add(int32_t k)
    {
        set.add(k);
        added.push_back(k);
    }
    void clear()
    {
        for (int32_t k : added)
            set.remove(k);
        added.clear();
    }
};

struct FormatCheck {
    std::vector<uint64_t> used; /* mem words claimed by a structure */
    LocationSet token_heads;    /* checked token lists (in one-word memory) */
    LocationSet macro_heads;    /* ... of which macros */
    LocationSet glue_specs;     /* checked glue specifications */
    LocationSet sa_leaves;      /* leaves of the sparse register trees */
    std::unordered_set<uint64_t> primitive_meanings;

    bool marked(int32_t p) const { return (used[(uint32_t) p >> 6] >> (p & 63)) & 1; }
    void mark(int32_t p) { used[(uint32_t) p >> 6] |= uint64_t(1) << (p & 63); }

    static bool in_lo(int32_t p, int32_t size)
    {
        return p >= mem_bot && size > 0 && (int64_t) p + size - 1 <= lo_mem_max;
    }
    static bool in_hi(int32_t p) { return p >= hi_mem_min && p <= mem_top; }

    /* A node of `size` words that no other structure holds. */
    bool claim_lo(int32_t p, int32_t size)
    {
        if (!in_lo(p, size))
            return false;
        for (int32_t k = p; k < p + size; k++)
            if (marked(k))
                return false;
        for (int32_t k = p; k < p + size; k++)
            mark(k);
        return true;
    }
    bool claim_hi(int32_t p)
    {
        if (!in_hi(p) || marked(p))
            return false;
        mark(p);
        return true;
    }

    static bool ref_count_ok(int32_t c) { return c >= TEX_NULL && c < 0x7FFF0000; }
    static bool string_ok(int32_t s) { return s >= 0 && s < str_ptr; }
    static bool cs_ok(int32_t p)
    {
        return (p >= active_base && p <= undefined_control_sequence) || (p > eqtb_size && p <= eqtb_top);
    }
    static bool font_ok(int32_t f) { return f >= 0 && f <= font_ptr; }
    static bool char_ok(int32_t f, int32_t c) { return font_ok(f) && c >= font_bc[f] && c <= font_ec[f]; }

    bool glue_spec(int32_t p);
    bool token_list(int32_t ref, bool macro);
    bool node_list(int32_t p, int32_t depth);
    bool node(int32_t p, int32_t depth);
    bool sa_tree(int32_t q, int32_t t, int32_t level, int32_t parent);
    bool equivalent(int32_t p);
    bool fonts();
    bool lig_kern_program(int32_t f, int32_t k, LigKernSeen &seen);
    bool strings_and_hash();
    bool free_memory();
    bool hyphenation();
};

bool FormatCheck::glue_spec(int32_t p)
{
    if (p >= mem_bot && p <= fil_neg_glue && (p - mem_bot) % glue_spec_size == 0)
        return true; /* the fixed specifications, checked with the statics */
    if (glue_specs.has(p))
        return true; /* shared by reference count */
    if (!claim_lo(p, glue_spec_size))
        return false;
    if (!ref_count_ok(glue_ref_count(p)) || stretch_order(p) > filll || shrink_order(p) > filll)
        return false;
    glue_specs.add(p);
    return true;
}

/* A token list with its reference count. A macro has a parameter part
 * ending with end_match, and its body may name only the parameters that
 * part declares; no other list may hold parameter tokens at all. */
bool FormatCheck::token_list(int32_t ref, bool macro)
{
    if (token_heads.has(ref))
        return macro_heads.has(ref) == macro;
    if (!claim_hi(ref) || !ref_count_ok(token_ref_count(ref)))
        return false;
    token_heads.add(ref);
    if (macro)
        macro_heads.add(ref);
    int32_t params = 0;
    bool in_body = !macro;
    bool first = true;
    for (int32_t p = link(ref); p != TEX_NULL; p = link(p)) {
        if (!claim_hi(p))
            return false;
        int32_t t = info(p);
        bool was_first = first;
        first = false;
        if (t >= cs_token_flag) {
            if (!cs_ok(t - cs_token_flag))
                return false;
            continue;
        }
        if (t < 0)
            return false;
        int32_t cmd = (int32_t) ((uint32_t) t / max_char_val), chr = (int32_t) ((uint32_t) t % max_char_val);
        switch (cmd) {
        case left_brace:
        case right_brace:
        case math_shift:
        case tab_mark:
        case mac_param:
        case sup_mark:
        case sub_mark:
        case spacer:
        case letter:
        case other_char:
            if (chr > biggest_usv)
                return false;
            break;
        case match:
            if (in_body || ++params > 9 || chr > biggest_usv)
                return false;
            break;
        case end_match:
            if (in_body)
                return false;
            if (chr == 1) {
                if (!was_first) /* the mark of a protected macro leads it */
                    return false;
            } else if (chr == 0) {
                in_body = true;
            } else {
                return false;
            }
            break;
        case out_param:
            if (!macro || !in_body || chr < 1 || chr > params)
                return false;
            break;
        default: return false;
        }
    }
    return in_body;
}

bool FormatCheck::node_list(int32_t p, int32_t depth)
{
    if (depth > max_list_depth)
        return false;
    int32_t replaced = 0; /* nodes a discretionary still claims to replace */
    for (; p != TEX_NULL; p = link(p)) {
        if (!node(p, depth))
            return false;
        if (replaced > 0)
            replaced--;
        if (!(p >= hi_mem_min) && type(p) == disc_node) {
            if (replaced > 0)
                return false;
            replaced = replace_count(p);
        }
    }
    return replaced == 0;
}

bool FormatCheck::node(int32_t p, int32_t depth)
{
    if (p >= hi_mem_min) {
        /* a character */
        return claim_hi(p) && char_ok(font(p), character(p));
    }
    if (!in_lo(p, 1))
        return false;
    switch (type(p)) {
    case hlist_node:
    case vlist_node:
        return claim_lo(p, box_node_size) && glue_order(p) <= filll && glue_sign(p) <= shrinking &&
               node_list(list_ptr(p), depth + 1);
    case rule_node: return claim_lo(p, rule_node_size);
    case ins_node:
        return claim_lo(p, ins_node_size) && subtype(p) <= 254 && node_list(ins_ptr(p), depth + 1) &&
               glue_spec(split_top_ptr(p));
    case mark_node:
        return claim_lo(p, small_node_size) && mark_class(p) >= 0 && mark_class(p) <= max_reg_num_value &&
               mark_ptr(p) != TEX_NULL && token_list(mark_ptr(p), false);
    case adjust_node: return claim_lo(p, small_node_size) && node_list(adjust_ptr(p), depth + 1);
    case ligature_node: {
        if (!claim_lo(p, small_node_size) || !char_ok(font(lig_char(p)), character(lig_char(p))))
            return false;
        for (int32_t q = lig_ptr(p); q != TEX_NULL; q = link(q))
            if (q < hi_mem_min || !node(q, depth + 1))
                return false;
        return true;
    }
    case disc_node:
        return claim_lo(p, small_node_size) && node_list(pre_break(p), depth + 1) &&
               node_list(post_break(p), depth + 1);
    case whatsit_node:
        switch (subtype(p)) {
        case open_node:
            return claim_lo(p, open_node_size) && string_ok(open_name(p)) && string_ok(open_area(p)) &&
                   string_ok(open_ext(p));
        case write_node:
        case special_node:
            return claim_lo(p, write_node_size) && write_tokens(p) != TEX_NULL && token_list(write_tokens(p), false);
        case close_node:
        case language_node:
        case pdf_save_pos_node: return claim_lo(p, small_node_size);
        case pic_node:
        case pdf_node: return in_lo(p, pic_node_size) && claim_lo(p, pic_node_size_for(pic_path_length(p)));
        default:
            /* native words and glyphs carry host memory: never in a format */
            return false;
        }
    case glue_node:
        return claim_lo(p, medium_node_size) && glue_spec(glue_ptr(p)) && node_list(leader_ptr(p), depth + 1);
    case kern_node:
    case math_node:
    case penalty_node:
    case margin_kern_node: return claim_lo(p, medium_node_size);
    default:
        /* unset nodes and math lists exist only inside unfinished groups */
        return false;
    }
}

/* An index node of a sparse register tree at `level` (0 to 3), whose
 * children at level 3 are the leaves. The child counts and back links are
 * what freeing walks; they must be exact. */
bool FormatCheck::sa_tree(int32_t q, int32_t t, int32_t level, int32_t parent)
{
    if (!claim_lo(q, index_node_size) || link(q) != parent)
        return false;
    int32_t children = 0;
    for (int32_t i = 0; i < 64; i++) {
        int32_t c = (i & 1) ? link(q + (i / 2) + 1) : info(q + (i / 2) + 1);
        if (c == TEX_NULL)
            continue;
        children++;
        if (level < 3) {
            if (!in_lo(c, index_node_size) || sa_index(c) != i || !sa_tree(c, t, level + 1, q))
                return false;
            continue;
        }
        int32_t size = t <= dimen_val ? word_node_size : pointer_node_size;
        if (!claim_lo(c, size) || link(c) != q || sa_index(c) != 64 * t + i || !ref_count_ok(sa_ref(c)))
            return false;
        if (t == glue_val || t == mu_val) {
            if (!glue_spec(sa_ptr(c)))
                return false;
        } else if (t == box_val) {
            if (!node_list(sa_ptr(c), 1))
                return false;
        } else if (t > box_val) {
            if (sa_ptr(c) != TEX_NULL && !token_list(sa_ptr(c), false))
                return false;
        }
        sa_leaves.add(c);
    }
    return children == sa_used(q);
}

/* One entry of the equivalents table, by region. Control sequences may
 * mean only what the interpreter can make them mean: a primitive, a macro,
 * a character token, a font, or a shorthand for a register or a code; a
 * meaning whose modifier is not one of those could index anywhere. */
bool FormatCheck::equivalent(int32_t p)
{
    int32_t cmd = eq_type(p), chr = equiv(p);
    if (p <= undefined_control_sequence || p > eqtb_size) {
        switch (cmd) {
        case undefined_cs:
        case dont_expand: return true;
        case call:
        case long_call:
        case outer_call:
        case long_outer_call:
            if (chr == TEX_NULL)
                return p == end_write; /* the sentinel is never expanded */
            return token_list(chr, true);
        case end_template:
        case endv:
            if (chr == null_list)
                return true;
            break;
        case set_font: return font_ok(chr);
        case char_given: return chr >= 0 && chr <= biggest_usv;
        case math_given: return chr >= 0 && chr <= 0x8000;
        case XeTeX_math_given: return true;
        case assign_int: return chr >= int_base && chr < del_code_base;
        case assign_dimen: return chr >= dimen_base && chr <= eqtb_size;
        case assign_glue:
        case assign_mu_glue: return chr >= glue_base && chr < local_base;
        case assign_toks: return chr >= output_routine_loc && chr < etex_pen_base;
        case register_cmd:
        case toks_register:
            if (chr >= mem_bot && chr <= lo_mem_stat_max)
                break;
            if (!sa_leaves.has(chr))
                return false;
            return cmd == toks_register ? sa_index(chr) / 64 == tok_val : sa_index(chr) / 64 <= mu_val;
        case left_brace:
        case right_brace:
        case math_shift:
        case tab_mark:
        case mac_param:
        case sup_mark:
        case sub_mark:
        case spacer:
        case letter:
        case other_char:
            if (chr >= 0 && chr <= biggest_usv)
                return true; /* \let to a character token */
            break;
        default: break;
        }
        if (p == frozen_primitive && cmd == ignore_spaces && chr == 1)
            return true;
        return primitive_meanings.count((uint64_t) cmd << 32 | (uint32_t) chr) != 0;
    }
    if (p < local_base)
        return cmd == glue_ref && glue_spec(chr);
    if (p == par_shape_loc || (p >= etex_pen_base && p < etex_pens)) {
        if (chr == TEX_NULL)
            return cmd == shape_ref || cmd == undefined_cs; /* never set, or empty */
        if (cmd != shape_ref)
            return false;
        if (!in_lo(chr, 2))
            return false;
        int32_t n = info(chr);
        if (n < 1 || n > (mem_top - 1) / 2 || !claim_lo(chr, 2 * n + 1))
            return false;
        /* penalty arrays keep their length in the second word */
        return p == par_shape_loc || (mem[chr + 1].b32.s1 >= 0 && mem[chr + 1].b32.s1 <= 2 * n - 1);
    }
    if (p < toks_base + 256) {
        if (cmd == undefined_cs)
            return chr == TEX_NULL;
        return cmd == call && token_list(chr, false);
    }
    if (p < cur_font_loc)
        return cmd == box_ref && (chr == TEX_NULL || node_list(chr, 1));
    if (p < cat_code_base)
        return font_ok(chr); /* the current font and the math families */
    if (p < lc_code_base)
        return chr >= 0 && chr <= max_char_code;
    if (p < sf_code_base)
        return chr >= 0 && chr <= biggest_usv; /* lc and uc codes are characters */
    return true;                               /* numbers of any value */
}

/* The lig/kern program from instruction k: every instruction, kern and
 * ligature character it can reach lies inside the font. */
bool FormatCheck::lig_kern_program(int32_t f, int32_t k, LigKernSeen &seen)
{
    for (bool first = true;; first = false) {
        if (k < 0 || k >= fmem_ptr)
            return false;
        memory_cell i = font_info[k];
        if (first && skip_byte(i) > stop_flag) {
            k = lig_kern_base[f] + 256 * op_byte(i) + rem_byte(i);
            continue;
        }
        /* an instruction already checked for this font checks the rest */
        if (seen.has(k))
            return true;
        seen.add(k);
        if (op_byte(i) >= kern_flag) {
            /* kern_base is stored offset so that the operation byte itself
             * (128 and up) addresses the kern */
            int64_t kern = (int64_t) kern_base[f] + 256 * op_byte(i) + rem_byte(i);
            if (kern < 0 || kern >= fmem_ptr)
                return false;
        } else if (!char_ok(f, rem_byte(i))) {
            return false;
        }
        if (skip_byte(i) >= stop_flag)
            return true;
        k = k + skip_byte(i) + 1;
    }
}

bool FormatCheck::fonts()
{
    LigKernSeen seen;
    seen.set.cover(0, fmem_ptr - 1);
    for (int32_t f = 0; f <= font_ptr; f++) {
        seen.clear();
        if (is_native_font(f) || !string_ok(font_name[f]) || !string_ok(font_area[f]))
            return false;
        if (font_glue[f] != TEX_NULL && !glue_spec(font_glue[f]))
            return false;
        auto in_info = [](int64_t k) { return k >= 0 && k < fmem_ptr; };
        for (int32_t c = font_bc[f]; c <= font_ec[f]; c++) {
            memory_cell i = char_info(f, c);
            if (!char_exists(i))
                continue;
            if (!in_info((int64_t) width_base[f] + i.b16.s3) || !in_info((int64_t) height_base[f] + i.b16.s2 / 16) ||
                !in_info((int64_t) depth_base[f] + i.b16.s2 % 16) || !in_info((int64_t) italic_base[f] + i.b16.s1 / 4))
                return false;
            switch (char_tag(i)) {
            case 1: /* ligatures and kerns */
                if (!lig_kern_program(f, lig_kern_base[f] + rem_byte(i), seen))
                    return false;
                break;
            case 2: /* the next larger character */
                if (!char_ok(f, rem_byte(i)))
                    return false;
                break;
            case 3: { /* an extensible recipe: top, middle, bottom, repeated */
                int64_t e = (int64_t) exten_base[f] + rem_byte(i);
                if (!in_info(e))
                    return false;
                memory_cell r = font_info[e];
                for (int32_t part : {(int32_t) r.b16.s3, (int32_t) r.b16.s2, (int32_t) r.b16.s1})
                    if (part != 0 && !char_ok(f, part))
                        return false;
                if (!char_ok(f, r.b16.s0))
                    return false;
                break;
            }
            default: break;
            }
        }
        if (bchar_label[f] != 0 && !lig_kern_program(f, bchar_label[f], seen))
            return false;
    }
    return true;
}

bool FormatCheck::strings_and_hash()
{
    /* String k ends where k + 1 starts: the starts never decrease. */
    for (int32_t k = 1; k <= str_ptr - 65536; k++)
        if (str_start[k] < str_start[k - 1])
            return false;

    auto hash_loc_ok = [](int32_t p) {
        return (p >= hash_base && p < undefined_control_sequence) || (p > eqtb_size && p <= eqtb_top);
    };
    /* The extra region beyond the `hash_high` entries of the file is still
     * as the loader cleared it. */
    const int32_t last = eqtb_size + hash_high;
    for (int32_t p = hash_base; p <= last; p = (p == undefined_control_sequence - 1) ? eqtb_size + 1 : p + 1) {
        if (!string_ok(text(p)) || (next(p) != 0 && !hash_loc_ok(next(p))))
            return false;
    }
    /* Lookups walk a chain from its bucket to a next link of 0: no chain
     * may run into itself or into another. */
    const size_t low_slots = (size_t) (undefined_control_sequence - hash_base);
    std::vector<bool> on_chain(low_slots + (size_t) (eqtb_top - eqtb_size), false);
    auto slot = [=](int32_t p) {
        return p < undefined_control_sequence ? (size_t) (p - hash_base) : low_slots + (size_t) (p - eqtb_size - 1);
    };
    for (int32_t h = 0; h < hash_prime; h++) {
        for (int32_t p = hash_base + h; p != 0; p = next(p)) {
            if (on_chain[slot(p)])
                return false;
            on_chain[slot(p)] = true;
        }
    }

    /* The primitive table: texts are string numbers plus one, links stay
     * inside the table and chains end. */
    std::vector<bool> prim_on_chain((size_t) prim_size + 1, false);
    for (int32_t p = 0; p <= prim_size; p++) {
        if (prim_text(p) < 0 || prim_text(p) > str_ptr || prim_next(p) < 0 || prim_next(p) > prim_size)
            return false;
    }
    for (int32_t h = 0; h < prim_prime; h++) {
        for (int32_t p = h + 1; p != 0; p = prim_next(p)) {
            if (prim_on_chain[(size_t) p])
                return false;
            prim_on_chain[(size_t) p] = true;
        }
    }
    return true;
}

/* The free lists: one-word cells from `avail`, and the ring of free blocks
 * of variable-size memory, which must not overlap anything in use, must be
 * linked both ways, and must be the only words marked empty where the
 * allocator looks for a neighbour to merge. */
bool FormatCheck::free_memory()
{
    for (int32_t p = avail; p != TEX_NULL; p = link(p))
        if (!claim_hi(p))
            return false;
    std::unordered_set<int32_t> blocks;
    int32_t q = rover;
    do {
        if (!in_lo(q, 2) || blocks.count(q) || !is_empty(q) || node_size(q) < 2 || !claim_lo(q, node_size(q)) ||
            !in_lo(rlink(q), 2) || llink(rlink(q)) != q)
            return false;
        blocks.insert(q);
        q = rlink(q);
    } while (q != rover);
    for (int32_t b : blocks) {
        int32_t t = b + node_size(b);
        if (t <= lo_mem_max && is_empty(t) && !blocks.count(t))
            return false;
    }
    return true;
}

bool FormatCheck::hyphenation()
{
    /* Exception chains (link k + 1 names slot k) end, and their lists of
     * positions are one-word cells. */
    std::vector<uint8_t> state((size_t) hyph_size + 1, 0); /* 1: on the path being walked, 2: done */
    std::vector<int32_t> path;
    for (int32_t k = 0; k <= hyph_size; k++) {
        if (hyph_word[k] != 0 && !string_ok(hyph_word[k]))
            return false;
        for (int32_t p = hyph_list[k]; p != TEX_NULL; p = link(p))
            if (!claim_hi(p))
                return false;
        path.clear();
        int32_t h = k;
        while (state[(size_t) h] == 0) {
            state[(size_t) h] = 1;
            path.push_back(h);
            if (hyph_link[h] == 0)
                break;
            h = hyph_link[h] - 1;
            if (h < 0 || h > hyph_size)
                return false;
            if (state[(size_t) h] == 1)
                return false;
        }
        for (int32_t v : path)
            state[(size_t) v] = 2;
    }
    return true;
}

/* Every value of a code region lies in lo..hi; one pass without branches,
 * since these regions hold millions of entries. */
bool values_within(int32_t from, int32_t to, int32_t lo, int32_t hi)
{
    const uint32_t span = (uint32_t) hi - (uint32_t) lo;
    uint32_t bad = 0;
    for (int32_t p = from; p <= to; p++)
        bad |= (uint32_t) ((uint32_t) equiv(p) - (uint32_t) lo > span);
    return bad == 0;
}

} // namespace

bool format_structure_is_sound(void)
{
    FormatCheck c;
    c.used.assign(((size_t) mem_top + 2 + 63) / 64, 0);
    c.token_heads.cover(hi_mem_min, mem_top);
    c.macro_heads.cover(hi_mem_min, mem_top);
    c.glue_specs.cover(mem_bot, lo_mem_max);
    c.sa_leaves.cover(mem_bot, lo_mem_max);
    for (const primitive_def *row = primitives; row->name != nullptr; row++)
        c.primitive_meanings.insert((uint64_t) row->cmd << 32 | (uint32_t) row->chr);

    /* the fixed glue specifications and the list heads the interpreter
     * follows without filling them first */
    for (int32_t p = mem_bot; p <= fil_neg_glue; p += glue_spec_size) {
        if (!c.claim_lo(p, glue_spec_size) || !FormatCheck::ref_count_ok(glue_ref_count(p)) ||
            stretch_order(p) > filll || shrink_order(p) > filll)
            return false;
    }
    for (int32_t p = hi_mem_stat_min; p <= mem_top; p++)
        c.mark(p);
    if (link(contrib_head) != TEX_NULL || link(page_head) != TEX_NULL || link(page_ins_head) != page_ins_head ||
        link(omit_template) != TEX_NULL || info(omit_template) != cs_token_flag + frozen_end_template ||
        link(null_list) != TEX_NULL)
        return false;

    if (!c.strings_and_hash() || !c.fonts())
        return false;
    for (int32_t t = int_val; t <= inter_char_val; t++)
        if (sa_root[t] != TEX_NULL && !c.sa_tree(sa_root[t], t, 0, TEX_NULL))
            return false;
    /* Control sequences (most of them undefined), the regions of pointers
     * and fonts, then the character codes in bulk. From the sf codes on the
     * table holds plain numbers of any value. */
    auto meanings_ok = [&c](int32_t from, int32_t to) {
        for (int32_t p = from; p <= to; p++)
            if (eq_type(p) != undefined_cs && !c.equivalent(p))
                return false;
        return true;
    };
    if (!meanings_ok(active_base, undefined_control_sequence))
        return false;
    for (int32_t p = glue_base; p < cat_code_base; p++)
        if (!c.equivalent(p))
            return false;
    if (!values_within(cat_code_base, lc_code_base - 1, 0, max_char_code) ||
        !values_within(lc_code_base, sf_code_base - 1, 0, biggest_usv))
        return false;
    if (!meanings_ok(eqtb_size + 1, eqtb_size + hash_high)) /* the rest the loader made undefined */
        return false;
    return c.hyphenation() && c.free_memory();
}
