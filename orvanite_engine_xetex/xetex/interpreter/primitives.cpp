/* The primitive table: the 500 primitives that an INITEX run enters into the
 * hash and the equivalents table, in the order that fixes their string
 * numbers and hash positions (a format file records the result).  The rows
 * come from primitives.def, which print_cmd_chr reads too. */
#include "xetex.h"

#include <cstring>

// Builds the primitive table and loads it into TeX's lookup tables. For each row
// initialize_primitives finds the hash location, stores command and operand there, and repeats
// them in a separate table of primitives; some rows also set a global location or fill a frozen
// entry. Frozen entries that have no row follow, and the string marks are taken last.
const primitive_def primitives[] = {
#define PRIMITIVE(name, cmd, chr, frozen) {name, cmd, chr, frozen},
#include "primitives.def"
#undef PRIMITIVE
    {nullptr, 0, 0, 0},
};

static_assert(sizeof(primitives) / sizeof(primitives[0]) == 501, "500 primitives and a terminator");

/* Name a frozen control sequence with a new string. */
static void name_frozen(int32_t loc, const char *name) { text(loc) = maketexstring(name); }

void initialize_primitives(void)
{
    first = 0;
    for (const primitive_def *row = primitives; row->name != nullptr; row++) {
        int32_t len = (int32_t) strlen(row->name);
        str_number s;
        int32_t loc;
        // A one-character name uses its character code as string number, so no string is made and
        // the location is computed directly.
        if (len == 1) {
            s = (unsigned char) row->name[0];
            loc = single_base + s;
        } else {
            s = maketexstring(row->name);
            if (first + len > buf_size + 1)
                overflow("buffer size", buf_size);
            for (int32_t i = 0; i < len; i++)
                buffer[first + i] = (unsigned char) row->name[i];
            loc = id_lookup(first, len);
            // id_lookup makes its own string for a new name; flush_string drops that newest string
            // and text(loc) is set to s instead. This relies on the name not being in the hash
            // already.
            flush_string();
            text(loc) = s;
        }
        // The second entry keeps the original meaning available after a user redefines the name.
        int32_t p = prim_lookup(s);
        eq_level(loc) = level_one;
        eq_type(loc) = row->cmd;
        equiv(loc) = row->chr;
        eq_level(prim_eqtb_base + p) = level_one;
        eq_type(prim_eqtb_base + p) = row->cmd;
        equiv(prim_eqtb_base + p) = row->chr;
        if (row->frozen == prim_sets_par_loc) {
            par_loc = loc;
            par_token = cs_token_flag + par_loc;
        } else if (row->frozen == prim_sets_write_loc) {
            write_loc = loc;
        } else if (row->frozen != 0) {
            name_frozen(row->frozen, row->name);
            // Copies the whole entry, so the three assignments to loc must come first.
            eqtb[row->frozen] = eqtb[loc];
        }
    }

    name_frozen(frozen_end_template, "endtemplate");
    eq_level(frozen_end_template) = level_one;
    eq_type(frozen_end_template) = end_template;
    equiv(frozen_end_template) = null_list;

    name_frozen(frozen_endv, "endtemplate");
    eq_level(frozen_endv) = level_one;
    eq_type(frozen_endv) = endv;
    equiv(frozen_endv) = null_list;

    name_frozen(frozen_dont_expand, "notexpanded:");
    eq_type(frozen_dont_expand) = dont_expand;

    name_frozen(frozen_primitive, "primitive");
    eq_level(frozen_primitive) = level_one;
    eq_type(frozen_primitive) = ignore_spaces;
    equiv(frozen_primitive) = 1;

    name_frozen(frozen_protection, "inaccessible");

    name_frozen(end_write, "endwrite");
    eq_level(end_write) = level_one;
    eq_type(end_write) = outer_call;
    equiv(end_write) = TEX_NULL;

    no_new_control_sequence = true;
    // Both marks must follow the last name_frozen call, so that the strings made here lie below
    // them.
    init_str_ptr = str_ptr;
    init_pool_ptr = pool_ptr;
}
