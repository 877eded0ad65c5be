/* Math codes and math fields. Math characters travel in one 32-bit form
 * (character in bits 0-20, class in 21-23, family in 24-31) that holds any
 * Unicode scalar value; the classic 15-bit math codes and 27-bit delimiter
 * codes are converted into it. `scan_math` fills one noad field, and
 * `set_math_char` appends a character noad or expands a math-active one. */
#include "xetex.h"

// Multiplying by 0x200000 puts the class at bit 21. Class 7 gives 0xE00000, which is as far as the
// class can go without running into the family bits.
static inline int32_t set_class(int32_t c) { return c * 0x200000; }
static inline int32_t set_family(int32_t f) { return f * 0x1000000; }
// The mask drops the family bits above the class. In `math_fam` it also drops the sign bits that
// the shift copies down when the family is 128 or more.
static inline int32_t math_class(int32_t c) { return (c >> 21) & 0x7; }
static inline int32_t math_fam(int32_t c) { return (c >> 24) & 0xFF; }
static inline int32_t math_char_field(int32_t c) { return c & 0x1FFFFF; }
static const int32_t var_fam_class = 7;

// The family must fit in eight bits because the node's `fam` field keeps the character's plane
// above them. With a current family outside 0 to 255, callers keep the family held in the code.
static inline bool fam_in_range(void) { return int_par(cur_fam_code) >= 0 && int_par(cur_fam_code) < 256; }

/* The classic 15-bit math code v in the extended form. */
static inline int32_t from_classic(int32_t v)
{
    // For example, 0x7161 splits into class 7, family 1 and character 0x61, giving 0x1E00061. The
    // class stays within its three bits only for v up to 0x7FFF.
    return set_class(v / 0x1000) + set_family((v % 0x1000) / 0x100) + (v % 0x100);
}

/* Class, family and character read as separate values. */
static int32_t scan_separate_math_code(void)
{
    scan_math_class_int();
    // Each scan overwrites `cur_val`, so a value is folded into c before the next one is read.
    int32_t c = set_class(cur_val);
    scan_math_fam_int();
    c += set_family(cur_val);
    scan_usv_num();
    return c + cur_val;
}

void scan_xetex_math_char_int(void)
{
    scan_int();
    // This test comes first because the active marker, 0x1FFFFF, is itself above the largest
    // character and would otherwise be turned into zero.
    if (math_char_field(cur_val) == active_math_char) {
        if (cur_val != active_math_char) {
            scan_range_error("Bad active XeTeX math code", cur_val,
                             "Since I ignore class and family for active math chars,",
                             "I changed this one to \"1FFFFF.");
            cur_val = active_math_char;
        }
    } else if (math_char_field(cur_val) > biggest_usv) {
        scan_range_error("Bad XeTeX math character code", cur_val,
                         "Since I expected a character number between 0 and \"10FFFF,", "I changed this one to zero.");
        cur_val = 0;
    }
}

/* The active character's meaning, expanded as far as it goes, is put back
 * to be read again. */
static void back_active_meaning(void)
{
    // Relies on `cur_chr` still holding the active character, which is then replaced by that
    // character's meaning.
    cur_cs = cur_chr + active_base;
    cur_cmd = (unsigned char) eq_type(cur_cs);
    cur_chr = equiv(cur_cs);
    x_token();
    back_input();
}

// Either fills field p at once from a single character, or opens a group and returns with p still
// unfilled.
void scan_math(int32_t p)
{
    int32_t c;
restart:
    do {
        get_x_token();
    } while (cur_cmd == spacer || cur_cmd == relax);

reswitch:
    switch (cur_cmd) {
    case letter:
    case other_char:
    case char_given:
        c = math_code(cur_chr);
        if (c == active_math_char) {
            back_active_meaning();
            goto restart;
        }
        break;
    case char_num:
        scan_char_num();
        // The number read is handled as if the character itself had been given, so its math code
        // is looked up and may prove active.
        cur_chr = cur_val;
        cur_cmd = char_given;
        goto reswitch;
    case math_char_num:
        if (cur_chr == 2) {
            c = scan_separate_math_code();
        } else if (cur_chr == 1) {
            scan_xetex_math_char_int();
            c = cur_val;
        } else {
            scan_fifteen_bit_int();
            c = from_classic(cur_val);
        }
        break;
    case math_given: c = from_classic(cur_chr); break;
    case XeTeX_math_given: c = cur_chr; break;
    case delim_num:
        if (cur_chr == 1) {
            c = scan_separate_math_code();
        } else {
            scan_delimiter_int();
            // Dropping the low 12 bits, the large variant, leaves a 15-bit math code: 0x4266308
            // becomes 0x4266.
            c = from_classic(cur_val / 0x1000);
        }
        break;
    default:
        back_input();
        scan_left_brace();
        // The field's address goes on the save stack before `push_math` opens the group's own
        // level, so it lies beneath that level for when the group ends.
        saved(0) = p;
        save_ptr++;
        push_math(math_group);
        return;
    }

    math_type(p) = math_char;
    character(p) = (uint16_t) (math_char_field(c) % 0x10000);
    if (math_class(c) == var_fam_class && fam_in_range())
        fam(p) = (uint16_t) int_par(cur_fam_code);
    else
        fam(p) = (uint16_t) math_fam(c);
    // The plane is added after the family is chosen, since that assignment replaces the whole
    // field. Character 0x1D434 in family 1 is stored as character 0xD434 and fam 0x101.
    fam(p) = (uint16_t) (fam(p) + (math_char_field(c) / 0x10000) * 0x100);
}

// For an active code c carries no character, so `cur_chr` must still hold it. Nothing is appended
// then.
void set_math_char(int32_t c)
{
    if (math_char_field(c) == active_math_char) {
        back_active_meaning();
        return;
    }
    int32_t p = new_noad();
    int32_t ch = math_char_field(c);
    math_type(nucleus(p)) = math_char;
    character(nucleus(p)) = (uint16_t) (ch % 0x10000);
    fam(nucleus(p)) = (uint16_t) math_fam(c);
    if (math_class(c) == var_fam_class) {
        if (fam_in_range())
            fam(nucleus(p)) = (uint16_t) int_par(cur_fam_code);
        // A variable-family code always makes an ordinary noad. Adding its class 7 to `ord_noad`,
        // as below, would give another noad type.
        type(p) = ord_noad;
    } else {
        type(p) = (uint16_t) (ord_noad + math_class(c));
    }
    fam(nucleus(p)) = (uint16_t) (fam(nucleus(p)) + (ch / 0x10000) * 0x100);
    link(cur_list.tail) = p;
    cur_list.tail = p;
}

int32_t new_noad(void)
{
    int32_t p = get_node(noad_size);
    type(p) = ord_noad;
    subtype(p) = normal;
    // Words 1 to 3 are the nucleus, superscript and subscript. Marked empty, they own no list, so
    // `flush_node_list` can free a noad that was never filled.
    for (int32_t k = 1; k <= 3; k++) {
        mem[p + k].b32.s1 = empty;
        mem[p + k].b32.s0 = TEX_NULL;
    }
    return p;
}

void push_math(int32_t c)
{
    push_nest();
    // These fields are set after `push_nest` has saved the enclosing list's state, which they
    // would otherwise overwrite.
    cur_list.mode = -mmode;
    incompleat_noad() = TEX_NULL;
    new_save_level((unsigned char) c);
}
