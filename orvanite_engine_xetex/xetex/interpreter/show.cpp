/* Printing commands by their command code and modifier (\meaning, \show,
 * tracing, error messages), the names of parameters, and the \show family:
 * the semantic nest (\showlists), the open groups (\showgroups) and the open
 * conditionals (\showifs). */
#include "xetex.h"

#include <algorithm>
#include <array>
#include <iterator>

/* ---------------------------------------------------------------- names of primitives */

namespace {

// The pair (cmd, chr) is the key; the name is stored without its escape character, which
// print_esc_cstr adds.
struct cmd_chr_name {
    uint16_t cmd;
    int32_t chr;
    const char *name;
};

/* Every name print_cmd_chr shows for a (command, modifier) pair: the
 * primitive table, and two meanings that no primitive of the table has, the
 * frozen \primitive and \charsubdef's code. */
constexpr cmd_chr_name table_names[] = {
#define PRIMITIVE(name, cmd, chr, frozen) {cmd, chr, name},
#include "primitives.def"
#undef PRIMITIVE
    {ignore_spaces, 1, "primitive"},
    {shorthand_def, 7, "charsubdef"},
};

// A strict order that ignores the name: two synonyms compare false both ways, which is what keeps
// the sort below stable.
constexpr bool name_before(const cmd_chr_name &a, const cmd_chr_name &b)
{
    return a.cmd != b.cmd ? a.cmd < b.cmd : a.chr < b.chr;
}

/* The names sorted by command and modifier; synonyms keep their table
 * order, so the first of them is the one found. */
constexpr auto sorted_names = [] {
    std::array<cmd_chr_name, std::size(table_names)> a{};
    // Insertion sort run at compile time. The element is read from table_names, not from a, so
    // shifting cannot overwrite it, and the strict comparison stops at an equal key, leaving
    // synonyms in table order.
    for (size_t i = 0; i < a.size(); i++) {
        size_t j = i;
        while (j > 0 && name_before(table_names[i], a[j - 1])) {
            a[j] = a[j - 1];
            j--;
        }
        a[j] = table_names[i];
    }
    return a;
}();

// A key without a name; the name is looked up in the sorted table when it is needed.
struct cmd_chr {
    uint16_t cmd;
    int32_t chr;
};

/* What print_cmd_chr shows for a modifier that no name above has: the name
 * of this modifier of the same command.  A command with a single name shows
 * it whatever the modifier; one with several and no row here shows nothing. */
constexpr cmd_chr unknown_modifier_names[] = {
    {car_ret, cr_cr_code},
    {stop, end_code},
    {delim_num, 0},
    {math_char_num, 0},
    {xray, show_code},
    {make_box, vtop_code + hmode},
    {hmove, 0},
    {vmove, 0},
    {un_hbox, 0},
    {un_vbox, 0},
    {remove_item, penalty_node},
    {hskip, fil_neg_code},
    {vskip, fil_neg_code},
    {leader_ship, a_leaders - 1},
    {valign, R_code + end_M_code},
    {ignore_spaces, 1},
    {start_par, 1},
    {math_accent, 0},
    {discretionary, 0},
    {eq_no, 0},
    {left_right, right_noad},
    {math_comp, over_noad},
    {limit_switch, normal},
    {above, above_code},
    {case_shift, uc_code_base},
    {message, err_message_code},
    {in_stream, 1},
    {radical, 0},
    {last_item, badness_code},
    {assign_toks, err_help_loc},
    {set_aux, hmode},
    {set_page_dimen, 7},
    {set_page_int, insert_penalties_code},
    {set_box_dimen, depth_offset},
    {def_code, del_code_base},
    {XeTeX_def_code, del_code_base + 1},
    {tex_register, mu_val},
    {prefix, global_prefix},
    {let, 1},
    {shorthand_def, toks_def_code},
    {read_to_cs, readline_code},
    {def, xdef_code},
    {hyph_data, 0},
    {set_interaction, error_stop_mode},
    {expand_after, 1},
    {no_expand, 1},
    {input, endinput_code},
    {if_test, if_char_code},
    {fi_or_else, else_code},
    {convert, job_name_code},
    {the, detokenize_code},
};

// A row whose pair has no name would make the fallback lookup return null and print nothing; this
// turns such a row into a build error. It does not look for two rows of one command, of which the
// first would win.
constexpr bool every_default_has_a_name = [] {
    for (const auto &d : unknown_modifier_names) {
        bool found = false;
        for (const auto &n : table_names)
            found = found || (n.cmd == d.cmd && n.chr == d.chr);
        if (!found)
            return false;
    }
    return true;
}();
static_assert(every_default_has_a_name, "an unknown modifier falls back to a name of its command");

// Half-open range of sorted_names holding the names of one command; first equals last when the
// command has none.
struct name_range {
    const cmd_chr_name *first, *last;
};

// Works on the command alone, so the result is still ordered by modifier, as name_in needs for its
// own binary search.
name_range names_of(uint16_t cmd)
{
    auto lo = std::lower_bound(sorted_names.begin(), sorted_names.end(), cmd,
                               [](const cmd_chr_name &n, uint16_t c) { return n.cmd < c; });
    auto hi =
        std::upper_bound(lo, sorted_names.end(), cmd, [](uint16_t c, const cmd_chr_name &n) { return c < n.cmd; });
    return {lo, hi};
}

// Compares modifiers only, so r must cover a single command. Among synonyms lower_bound lands on
// the first one; a modifier without a name gives null.
const char *name_in(name_range r, int32_t chr)
{
    auto it = std::lower_bound(r.first, r.last, chr, [](const cmd_chr_name &n, int32_t c) { return n.chr < c; });
    return it != r.last && it->chr == chr ? it->name : nullptr;
}

} // namespace

// Exact lookup without fallback: callers such as print_param rely on null to detect a pair that
// has no name.
const char *primitive_name(uint16_t cmd, int32_t chr) { return name_in(names_of(cmd), chr); }

/* The name of a pair whose modifier may be one no primitive has (see
 * unknown_modifier_names); null when the command shows nothing for it. */
static const char *cmd_chr_name_or_default(uint16_t cmd, int32_t chr)
{
    // Three steps in order: the exact pair, then the sole name of the command, then its row of
    // defaults. For example, ignore_spaces with a modifier that has no name shows `primitive`.
    name_range r = names_of(cmd);
    if (const char *s = name_in(r, chr))
        return s;
    if (r.last - r.first == 1)
        return r.first->name;
    for (const auto &d : unknown_modifier_names)
        if (d.cmd == cmd)
            return name_in(r, d.chr);
    return nullptr;
}

/* The name of a primitive this file prints by its meaning. */
static void print_prim(uint16_t cmd, int32_t chr) { print_esc_cstr(primitive_name(cmd, chr)); }

void print_param(int32_t n)
{
    // n is an offset from int_base. The range check comes first, so an offset outside the
    // parameters gets the unknown text without a lookup.
    const char *s = n >= 0 && n < int_pars ? primitive_name(assign_int, int_base + n) : nullptr;
    if (s != nullptr)
        print_esc_cstr(s);
    else
        print_cstr("[unknown int32_t parameter!]");
}

void print_length_param(int32_t n)
{
    const char *s = n >= 0 && n < dimen_pars ? primitive_name(assign_dimen, dimen_base + n) : nullptr;
    if (s != nullptr)
        print_esc_cstr(s);
    else
        print_cstr("[unknown dimen parameter!]");
}

void print_skip_param(int32_t n)
{
    const char *s = nullptr;
    if (n >= 0 && n < glue_pars) {
        s = primitive_name(assign_glue, glue_base + n);
        // Glue and mu-glue parameters share one numbering from glue_base but belong to two
        // commands, so an offset not found under the first is tried under the second.
        if (s == nullptr)
            s = primitive_name(assign_mu_glue, glue_base + n);
    }
    if (s != nullptr)
        print_esc_cstr(s);
    else
        print_cstr("[unknown glue parameter!]");
}

static void chr_cmd(const char *s, int32_t chr_code)
{
    print_cstr(s);
    // print takes string numbers, and those from 65536 up index the string pool. The character
    // 0x1F600, which is 128512, would be taken for pool entry 62976, so such codes go to
    // print_char.
    if (chr_code > 0xFFFF)
        print_char(chr_code);
    else
        print(chr_code);
}

static void print_quoted_font_name(int32_t f)
{
    str_number s = font_name[f];
    int32_t quote_char = '"';
    // Numbers below 65536 have no entry in the pool, so there is no text to search. One double
    // quote inside the name is enough to switch both delimiters to single quotes.
    if (s >= 65536 && s < str_ptr) {
        for (int32_t j = str_start[s - 65536]; j < str_start[s + 1 - 65536]; j++)
            if (str_pool[j] == '"')
                quote_char = '\'';
    }
    print_char(quote_char);
    print(s);
    print_char(quote_char);
}

/* Primitives print as their names (primitives.def); characters, registers,
 * parameters, fonts, macros and the given quantities print what they hold. */
void print_cmd_chr(uint16_t cmd, int32_t chr_code)
{
    switch (cmd) {
    case left_brace: chr_cmd("begin-group character ", chr_code); break;
    case right_brace: chr_cmd("end-group character ", chr_code); break;
    case math_shift: chr_cmd("math shift character ", chr_code); break;
    case tab_mark:
        // span_code shares the command of the alignment tab but is no character, so it prints as a
        // primitive name.
        if (chr_code == span_code)
            print_prim(tab_mark, span_code);
        else
            chr_cmd("alignment tab character ", chr_code);
        break;
    case mac_param: chr_cmd("macro parameter character ", chr_code); break;
    case sup_mark: chr_cmd("superscript character ", chr_code); break;
    case sub_mark: chr_cmd("subscript character ", chr_code); break;
    case endv: print_cstr("end of alignment template"); break;
    case spacer: chr_cmd("blank space ", chr_code); break;
    case letter: chr_cmd("the letter ", chr_code); break;
    case other_char: chr_cmd("the character ", chr_code); break;
    case mark:
        print_prim(mark, 0);
        // A positive modifier means the plural form, made by adding an s to the name of modifier
        // 0.
        if (chr_code > 0)
            print_char('s');
        break;
    case math_style: print_style(chr_code); break;
    case extension: {
        const char *s = primitive_name(extension, chr_code);
        if (s != nullptr)
            print_esc_cstr(s);
        else
            print_cstr("[unknown extension!]");
        break;
    }
    case char_given:
        print_prim(char_num, 0);
        print_hex(chr_code);
        break;
    case math_given:
        print_prim(math_char_num, 0);
        print_hex(chr_code);
        break;
    case XeTeX_math_given:
        // The value packs three fields: character in the low 21 bits, class in the next 3, family
        // in the top 8. 0x3200041 prints 1, 3 and 41 in hexadecimal. The unsigned cast keeps a
        // family of 128 or more from coming out negative.
        print_prim(math_char_num, 2);
        print_hex((chr_code / 0x200000) % 8);
        print_hex((int32_t) ((uint32_t) chr_code / 0x1000000));
        print_hex(chr_code % 0x200000);
        break;
    case toks_register:
        print_prim(toks_register, 0);
        // A nonzero modifier refers to a sparse-array register, whose number print_sa_num finds;
        // zero is the bare primitive.
        if (chr_code != 0)
            print_sa_num(chr_code);
        break;
    case assign_toks:
        // Registers start at toks_base and the named parameters lie below it, so toks_base + 5
        // prints as register 5. The integer, dimension and glue cases split their ranges the same
        // way.
        if (chr_code >= toks_base) {
            print_prim(toks_register, 0);
            print_int(chr_code - toks_base);
        } else {
            print_esc_cstr(cmd_chr_name_or_default(assign_toks, chr_code));
        }
        break;
    case assign_int:
        if (chr_code < count_base) {
            print_param(chr_code - int_base);
        } else {
            print_prim(tex_register, int_val);
            print_int(chr_code - count_base);
        }
        break;
    case assign_dimen:
        if (chr_code < scaled_base) {
            print_length_param(chr_code - dimen_base);
        } else {
            print_prim(tex_register, dimen_val);
            print_int(chr_code - scaled_base);
        }
        break;
    case assign_glue:
    case assign_mu_glue:
        // The address alone decides among parameter, skip register and muskip register, so both
        // commands can share this code; the tests rely on glue_base < skip_base < mu_skip_base.
        if (chr_code < skip_base) {
            print_skip_param(chr_code - glue_base);
        } else if (chr_code < mu_skip_base) {
            print_prim(tex_register, glue_val);
            print_int(chr_code - skip_base);
        } else {
            print_prim(tex_register, mu_val);
            print_int(chr_code - mu_skip_base);
        }
        break;
    case def_family: print_size(chr_code - math_font_base); break;
    case set_font:
        print_cstr("select font ");
        if (font_area[chr_code] == aat_font_flag || font_area[chr_code] == otgr_font_flag)
            print_quoted_font_name(chr_code);
        else
            print(font_name[chr_code]);
        // The size is shown only when the font is not loaded at its design size.
        if (font_size[chr_code] != font_dsize[chr_code]) {
            print_cstr(" at ");
            print_scaled(font_size[chr_code]);
            print_cstr("pt");
        }
        break;
    case tex_register: {
        int32_t k;
        int32_t leaf = TEX_NULL;
        // 0 to 19 are register kinds given directly. Other values point to a sparse-array element
        // whose index holds the kind in units of 64: index 130 gives kind 2. The element's number
        // is then printed after the name.
        if (chr_code < 0 || chr_code > 19) {
            k = sa_index(chr_code) / 64;
            leaf = chr_code;
        } else {
            k = chr_code;
        }
        print_esc_cstr(cmd_chr_name_or_default(tex_register, k));
        if (leaf != TEX_NULL)
            print_sa_num(leaf);
        break;
    }
    case undefined_cs: print_cstr("undefined"); break;
    case if_test:
        // A negated test carries unless_code on top of its own code; the prefix is printed first,
        // and the remainder below selects the name.
        if (chr_code >= unless_code)
            print_prim(expand_after, 1);
        print_esc_cstr(cmd_chr_name_or_default(if_test, chr_code % unless_code));
        break;
    case top_bot_mark:
        // The doubled remainder stays in 0..marks_code - 1 even for a negative modifier. Codes
        // from marks_code up are the plural forms: marks_code + 1 prints the name of 1 followed by
        // s.
        print_prim(top_bot_mark, ((chr_code % marks_code) + marks_code) % marks_code);
        if (chr_code >= marks_code)
            print_char('s');
        break;
    case call:
    case long_call:
    case outer_call:
    case long_outer_call: {
        // The four call commands must stay consecutive: bit 0 of n is long, bit 1 is outer, and 4
        // is added for protected. A protected long_outer_call gives 3 + 4 = 7 and prints all three
        // prefixes before `macro`.
        int32_t n = cmd - call;
        // The protected mark, if present, is the first token after the reference-count node, so
        // both links are tested before it is read.
        if (chr_code != TEX_NULL && link(chr_code) != TEX_NULL && info(link(chr_code)) == protected_token)
            n += 4;
        if ((n / 4) & 1)
            print_prim(prefix, protected_prefix);
        if (n & 1)
            print_prim(prefix, long_prefix);
        if ((n / 2) & 1)
            print_prim(prefix, outer_prefix);
        if (n > 0)
            print_char(' ');
        print_cstr("macro");
        break;
    }
    case end_template: print_esc_cstr("outer endtemplate"); break;
    default: {
        name_range r = names_of(cmd);
        // A command without names gets this message, whereas one with several names and no default
        // row prints nothing at all.
        if (r.first == r.last) {
            print_cstr("[unknown command code!]");
            break;
        }
        const char *s = cmd_chr_name_or_default(cmd, chr_code);
        if (s != nullptr)
            print_esc_cstr(s);
        break;
    }
    }
}

// Describes whatever cur_group, cur_level and save_ptr currently point at, which lets
// show_save_groups reuse it for outer groups by moving those globals. The flag e only selects the
// wording before the line number.
void print_group(bool e)
{
    switch (cur_group) {
    case bottom_level: print_cstr("bottom level"); return;
    case simple_group:
    case semi_simple_group:
        if (cur_group == semi_simple_group)
            print_cstr("semi ");
        print_cstr("simple");
        break;
    case hbox_group:
    case adjusted_hbox_group:
        if (cur_group == adjusted_hbox_group)
            print_cstr("adjusted ");
        print_cstr("hbox");
        break;
    case vbox_group: print_cstr("vbox"); break;
    case vtop_group: print_cstr("vtop"); break;
    case align_group:
    case no_align_group:
        if (cur_group == no_align_group)
            print_cstr("no ");
        print_cstr("align");
        break;
    case output_group: print_cstr("output"); break;
    case disc_group: print_cstr("disc"); break;
    case insert_group: print_cstr("insert"); break;
    case vcenter_group: print_cstr("vcenter"); break;
    case math_group:
    case math_choice_group:
    case math_shift_group:
    case math_left_group:
        print_cstr("math");
        if (cur_group == math_choice_group)
            print_cstr(" choice");
        else if (cur_group == math_shift_group)
            print_cstr(" shift");
        else if (cur_group == math_left_group)
            print_cstr(" left");
        break;
    default: break;
    }
    print_cstr(" group (level ");
    print_int(cur_level);
    print_char(')');
    // The entry below the group's boundary holds the line where the group began; zero leaves the
    // line out.
    if (saved(-1) != 0) {
        print_cstr(e ? " entered at line " : " at line ");
        print_int(saved(-1));
    }
}

void print_totals(void)
{
    // Entry 1 is the natural height, 2 to 5 the stretch by order of infinity, 6 the shrink. With
    // 100pt in entry 1 and 2pt in entry 3, orders[1] gives `100.0 plus 2.0fil`.
    print_scaled(page_so_far[1]);
    static const char *const orders[4] = {"", "fil", "fill", "filll"};
    for (int i = 2; i <= 5; i++) {
        if (page_so_far[i] != 0) {
            print_cstr(" plus ");
            print_scaled(page_so_far[i]);
            print_cstr(orders[i - 2]);
        }
    }
    if (page_so_far[6] != 0) {
        print_cstr(" minus ");
        print_scaled(page_so_far[6]);
    }
}

static void show_page_status(void)
{
    if (page_head == page_tail)
        return;
    print_nl_cstr("### current page:");
    if (output_active)
        print_cstr(" (held over for next output)");
    show_box(link(page_head));
    if (page_contents > 0) {
        print_nl_cstr("total height ");
        print_totals();
        print_nl_cstr(" goal height ");
        print_scaled(page_so_far[0]);
        int32_t r = link(page_ins_head);
        // The insertion records form a ring through page_ins_head, so the walk ends on coming back
        // to it, not on null.
        while (r != page_ins_head) {
            print_ln();
            print_esc_cstr("insert");
            int32_t t = subtype(r);
            print_int(t);
            print_cstr(" adds ");
            // t changes from register number to amount. A factor of 1000 gives the height exactly;
            // otherwise the division comes first and drops a remainder: 655360sp at factor 500
            // gives 655 * 500 = 327500sp.
            if (count(t) == 1000)
                t = height(r);
            else
                t = (int32_t) ((int64_t) x_over_n(height(r), 1000) * count(t));
            print_scaled(t);
            // For a record that may split, this counts the insertions of its class from the start
            // of the page through the node stored at r + 1, giving the ordinal of the one that
            // might split. The null test ends the walk if that node is not reached.
            if (type(r) == 1) {
                int32_t q = page_head;
                t = 0;
                do {
                    q = link(q);
                    if (type(q) == ins_node && subtype(q) == subtype(r))
                        t++;
                } while (q != info(r + 1) && q != TEX_NULL);
                print_cstr(", #");
                print_int(t);
                print_cstr(" might split");
            }
            r = link(r);
        }
    }
}

void show_activities(void)
{
    // The current level lives in cur_list, outside the array, so its slot must be refreshed before
    // the loop reads it. Levels print from the innermost down to 0.
    nest[nest_ptr] = cur_list;
    print_nl_cstr("");
    print_ln();
    for (int32_t p = nest_ptr; p >= 0; p--) {
        int32_t m = nest[p].mode;
        memory_cell a = nest[p].aux;
        print_nl_cstr("### ");
        print_mode(m);
        print_cstr(" entered at line ");
        // The sign of ml is a flag for the output routine and the magnitude is the line number.
        print_int(nest[p].ml < 0 ? -nest[p].ml : nest[p].ml);
        // In horizontal mode pg packs the language in the low 16 bits, the right hyphenation
        // minimum in the next 6 and the left one above. 0x830000 unpacks to language 0 with minima
        // 2 and 3, and is not worth printing.
        if (m == hmode && nest[p].pg != 0x830000) {
            print_cstr(" (language");
            print_int(nest[p].pg % 65536);
            print_cstr(":hyphenmin");
            print_int(nest[p].pg / 0x400000);
            print_char(',');
            print_int((nest[p].pg / 65536) % 64);
            print_char(')');
        }
        if (nest[p].ml < 0)
            print_cstr(" (\\output routine)");
        // The bottom level also owns the page under construction, so that is shown before the
        // material still waiting to be contributed.
        if (p == 0) {
            show_page_status();
            if (link(contrib_head) != TEX_NULL)
                print_nl_cstr("### recent contributions:");
        }
        show_box(link(nest[p].head));
        // Modes are spaced max_command + 1 apart and their sign marks the inner variants, so the
        // quotient is 0 for vertical, 1 for horizontal and 2 for math. It decides how aux and pg
        // are read.
        switch ((m < 0 ? -m : m) / (max_command + 1)) {
        case 0:
            print_nl_cstr("prevdepth ");
            if (a.b32.s1 <= ignore_depth)
                print_cstr("ignored");
            else
                print_scaled(a.b32.s1);
            if (nest[p].pg != 0) {
                print_cstr(", prevgraf ");
                print_int(nest[p].pg);
                print_cstr(nest[p].pg != 1 ? " lines" : " line");
            }
            break;
        case 1:
            print_nl_cstr("spacefactor ");
            print_int(a.b32.s0);
            if (m > 0 && a.b32.s1 > 0) {
                print_cstr(", current language ");
                print_int(a.b32.s1);
            }
            break;
        case 2:
            // In math mode aux holds the numerator of an unfinished fraction, or null when there
            // is none.
            if (a.b32.s1 != TEX_NULL) {
                print_cstr("this will begin denominator of:");
                show_box(a.b32.s1);
            }
            break;
        }
    }
}

static void show_box_packaging(void)
{
    // Shows the size request kept below the group's boundary: 50pt with a zero in saved(-3) prints
    // ` to50.0pt`. A zero amount prints nothing.
    if (saved(-2) != 0) {
        print_char(' ');
        print_cstr(saved(-3) == 0 ? "to" : "spread");
        print_scaled(saved(-2));
        print_cstr("pt");
    }
}

// Decodes what will happen to the finished box from one number: zero means nothing, values below
// box_flag are shifts in scaled points, the next range is a \setbox, and the rest are leaders or
// \shipout. p is the enclosing nest level.
static void show_box_context(int32_t p)
{
    constexpr int32_t box_flag = 0x40000000;
    constexpr int32_t global_box_flag = 0x40008000;
    constexpr int32_t ship_out_flag_ctx = 0x40010000;
    constexpr int32_t leader_flag = 0x40010001;
    int32_t i = saved(-4);
    if (i == 0)
        return;
    if (i < box_flag) {
        int32_t m = nest[p].mode;
        // A box moves sideways in vertical mode and up or down otherwise; the sign of the shift
        // picks the primitive of the pair.
        uint16_t j = ((m < 0 ? -m : m) == vmode) ? hmove : vmove;
        print_cmd_chr(j, i > 0 ? 0 : 1);
        print_scaled(i < 0 ? -i : i);
        print_cstr("pt");
    } else if (i < ship_out_flag_ctx) {
        // Global assignments sit 0x8000 above local ones: 0x40008005 prints \global, drops to
        // 0x40000005 and then prints \setbox5=.
        if (i >= global_box_flag) {
            print_esc_cstr("global");
            i -= global_box_flag - box_flag;
        }
        print_esc_cstr("setbox");
        print_int(i - box_flag);
        print_char('=');
    } else {
        // 0x40010001 maps to a_leaders and 0x40010000 to a_leaders - 1, the modifier just below
        // it.
        print_cmd_chr(leader_ship, i - (leader_flag - a_leaders));
    }
}

// Walks the save stack from the inside out, pairing each group with its level in the nest through
// p. It moves save_ptr, cur_level and cur_group so that print_group and saved() see the group in
// hand, so the loop must reach the restoring lines at its end.
void show_save_groups(void)
{
    int32_t p = nest_ptr;
    nest[p] = cur_list;
    int32_t v = save_ptr;
    uint16_t l = cur_level;
    unsigned char c = cur_group;
    // From the boundary, saved(-1) and its neighbours read the entries stored for the innermost
    // group.
    save_ptr = cur_boundary;
    cur_level--;
    // State for alignments: 1 means the next align_group is an entry, -1 that it follows a
    // \noalign, and 0 that it is the alignment itself.
    int32_t a = 1;
    print_nl_cstr("");
    print_ln();
    for (;;) {
        print_nl_cstr("### ");
        print_group(true);
        if (cur_group == bottom_level)
            break;
        int32_t m;
        // Paragraphs occupy a nest level without a group of their own, so hmode levels are
        // skipped. Afterwards m is the mode of the group's level and p the level around it; at the
        // bottom m is forced to vmode so that the loop ends.
        do {
            m = nest[p].mode;
            if (p > 0)
                p--;
            else
                m = vmode;
        } while (m == hmode);
        print_cstr(" (");
        const char *s = nullptr;
        // Names the stage at which printing starts: box context, then name and size, then the
        // opening brace. Each stage falls into the next, and found prints just the closing
        // parenthesis.
        enum { box_ctx, found1, found2, found } next_step = found;
        switch (cur_group) {
        case simple_group:
            // This kind of group opens no nest level, so the step down taken above is undone;
            // \noalign and \begingroup do the same.
            p++;
            next_step = found2;
            break;
        case hbox_group:
        case adjusted_hbox_group:
            s = "hbox";
            next_step = box_ctx;
            break;
        case vbox_group:
            s = "vbox";
            next_step = box_ctx;
            break;
        case vtop_group:
            s = "vtop";
            next_step = box_ctx;
            break;
        case align_group:
            // An alignment shows up as two nested align groups. The inner one prints as an entry
            // or \cr and sets a to 0; the outer one then takes this branch, prints \halign or
            // \valign and sets a back to 1.
            if (a == 0) {
                s = (m == -vmode) ? "halign" : "valign";
                a = 1;
                next_step = found1;
            } else {
                if (a == 1)
                    print_cstr("align entry");
                else
                    print_esc_cstr("cr");
                // Subtracting a steps one level further out for an entry and one level back in
                // after a \noalign, where a is -1.
                if (p >= a)
                    p -= a;
                a = 0;
                next_step = found;
            }
            break;
        case no_align_group:
            p++;
            a = -1;
            print_esc_cstr("noalign");
            next_step = found2;
            break;
        case output_group:
            print_esc_cstr("output");
            next_step = found;
            break;
        case math_group: next_step = found2; break;
        case disc_group:
        case math_choice_group:
            print_esc_cstr(cur_group == disc_group ? "discretionary" : "mathchoice");
            // One empty pair stands for each part already finished: with 2 in saved(-2) the line
            // reads {}{} and then the brace of the part in progress.
            for (int32_t i = 1; i <= 3; i++)
                if (i <= saved(-2))
                    print_cstr("{}");
            next_step = found2;
            break;
        case insert_group:
            if (saved(-2) == 255) {
                print_esc_cstr("vadjust");
            } else {
                print_esc_cstr("insert");
                print_int(saved(-2));
            }
            next_step = found2;
            break;
        case vcenter_group:
            s = "vcenter";
            next_step = found1;
            break;
        case semi_simple_group:
            p++;
            print_esc_cstr("begingroup");
            next_step = found;
            break;
        case math_shift_group:
            // Display math prints two dollar signs, one here and one below. Inside an enclosing
            // display the group is an equation number, shown by its primitive; otherwise a single
            // dollar sign is left.
            if (m == mmode) {
                print_char('$');
            } else if (nest[p].mode == mmode) {
                print_cmd_chr(eq_no, saved(-2));
                next_step = found;
                break;
            }
            print_char('$');
            next_step = found;
            break;
        case math_left_group:
            // p has already moved outward, so p + 1 is the group's own level.
            if (nest[p + 1].eTeX_aux != TEX_NULL && type(nest[p + 1].eTeX_aux) == left_noad)
                print_esc_cstr("left");
            else
                print_esc_cstr("middle");
            next_step = found;
            break;
        default: break;
        }
        if (next_step == box_ctx) {
            show_box_context(p);
            next_step = found1;
        }
        if (next_step == found1) {
            print_esc_cstr(s);
            show_box_packaging();
            next_step = found2;
        }
        if (next_step == found2)
            print_char('{');
        print_char(')');
        cur_level--;
        // The boundary entry at save_ptr holds the kind and the boundary position of the next
        // outer group; the kind must be read before save_ptr is overwritten.
        cur_group = (unsigned char) save_level(save_ptr);
        save_ptr = save_index(save_ptr);
    }
    save_ptr = v;
    cur_level = l;
    cur_group = c;
}

// Dispatches on cur_chr. Box, list, group and conditional displays run as diagnostics and end with
// an `OK` message, while a meaning or a value prints directly and jumps to common_ending; both
// routes finish in error().
void show_whatever(void)
{
    int32_t p;
    diagnostic_begin_capture_warning_here();
    switch (cur_chr) {
    case show_lists:
        begin_diagnostic();
        show_activities();
        break;
    case show_box_code:
        scan_register_num();
        // Registers below 256 are in the fixed table; higher ones are looked up in the sparse
        // array without creating an entry, so a missing one shows as void.
        if (cur_val < 256) {
            p = box_reg(cur_val);
        } else {
            find_sa_element(box_val, cur_val, false);
            p = (cur_ptr == TEX_NULL) ? TEX_NULL : sa_ptr(cur_ptr);
        }
        begin_diagnostic();
        print_nl_cstr("> \\box");
        print_int(cur_val);
        print_char('=');
        if (p == TEX_NULL)
            print_cstr("void");
        else
            show_box(p);
        break;
    case show_code: {
        // With the flag cleared, a name not seen before can be entered and shown as undefined. The
        // old value is put back right after the single token is read.
        bool saved_no_new = no_new_control_sequence;
        no_new_control_sequence = false;
        get_token();
        no_new_control_sequence = saved_no_new;
        print_nl_cstr("> ");
        if (cur_cs != 0) {
            sprint_cs(cur_cs);
            print_char('=');
        }
        print_meaning();
        goto common_ending;
    }
    case show_groups:
        begin_diagnostic();
        show_save_groups();
        break;
    case show_ifs:
        begin_diagnostic();
        print_nl_cstr("");
        print_ln();
        if (cond_ptr == TEX_NULL) {
            print_nl_cstr("### ");
            print_cstr("no active conditionals");
        } else {
            // Counting first lets the innermost conditional carry the highest number: three open
            // ones print as levels 3, 2 and 1.
            p = cond_ptr;
            int32_t n = 0;
            do {
                n++;
                p = link(p);
            } while (p != TEX_NULL);
            p = cond_ptr;
            // The globals describe the innermost conditional, while each stack node keeps the
            // saved state of the one outside it. So a line is printed from t, l and m before they
            // are loaded from p.
            int32_t t = cur_if;
            int32_t l = if_line;
            int32_t m = if_limit;
            do {
                print_nl_cstr("### level ");
                print_int(n);
                print_cstr(": ");
                print_cmd_chr(if_test, t);
                // A limit of fi_code means that the \else of this conditional has already been
                // passed.
                if (m == fi_code)
                    print_esc_cstr("else");
                if (l != 0) {
                    print_cstr(" entered on line ");
                    print_int(l);
                }
                n--;
                t = subtype(p);
                l = mem[p + 1].b32.s1;
                m = type(p);
                p = link(p);
            } while (p != TEX_NULL);
        }
        break;
    default:
        // The value arrives as a token list hung on temp_head; it is freed after printing, since
        // nothing else takes it over.
        the_toks();
        print_nl_cstr("> ");
        token_show(temp_head);
        flush_list(link(temp_head));
        goto common_ending;
    }

    capture_to_diagnostic(nullptr);
    end_diagnostic(true);
    if (file_line_error_style_p)
        print_file_line();
    else
        print_nl_cstr("! ");
    print_cstr("OK");
    // The box or list went to the transcript alone when online tracing is off, so the hint is sent
    // to the terminal alone and the selector is then restored.
    if (selector == term_and_log && int_par(tracing_online_code) <= 0) {
        selector = term_only;
        print_cstr(" (see the transcript file)");
        selector = term_and_log;
    }

common_ending:
    capture_to_diagnostic(nullptr);
    if (interaction < error_stop_mode) {
        help_ptr = 0;
        // error() below counts one more error; taking one off beforehand keeps displays from
        // adding up to the error limit.
        error_count--;
    } else if (int_par(tracing_online_code) > 0) {
        help_lines(3, "This isn't an error message; I'm just \\showing something.",
                   "Type `I\\show...' to show more (e.g., \\show\\cs,",
                   "\\showthe\\count10, \\showbox255, \\showlists).");
    } else {
        help_lines(5, "This isn't an error message; I'm just \\showing something.",
                   "Type `I\\show...' to show more (e.g., \\show\\cs,",
                   "\\showthe\\count10, \\showbox255, \\showlists).",
                   "And type `I\\tracingonline=1\\show...' to show boxes and",
                   "lists on your terminal as well as in the transcript file.");
    }
    error();
}
