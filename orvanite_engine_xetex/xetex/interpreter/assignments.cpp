/* Assignment commands: `prefixed_command` reads the prefixes \global, \long,
 * \outer and \protected, applies \globaldefs and performs one assignment
 * (definitions, \let, shorthand definitions, parameters, registers, code
 * tables, families, token lists, shapes, box registers, hyphenation data,
 * interaction modes), then re-inserts the token saved by \afterassignment. */
#include "xetex.h"

// Zero means that no token is waiting; prefixed_command puts a waiting token back into the input
// once and then clears this.
int32_t after_token;
// Lowered by do_assignments around its calls, so that the set_box case reports an error instead of
// starting a box there.
bool set_box_allowed;

// Prefix values add up in a: 4 is \global, and the lower two bits are \long and \outer.
// prefixed_command takes off the 8 for \protected before it dispatches, so a >= 4 means global and
// nothing else.
static inline bool is_global(int32_t a) { return a >= 4; }

static inline void define(int32_t a, int32_t p, uint16_t t, int32_t e)
{
    if (is_global(a))
        geq_define(p, t, e);
    else
        eq_define(p, t, e);
}

// For entries that hold a bare integer or dimension in the whole word, where define stores a type
// and a value.
static inline void word_define(int32_t a, int32_t p, int32_t w)
{
    if (is_global(a))
        geq_word_define(p, w);
    else
        eq_word_define(p, w);
}

/* A token variable: a sparse element (e set) or an equivalents entry. */
static inline void sa_define(int32_t a, bool e, int32_t p, uint16_t t, int32_t v)
{
    // Sparse elements go through their own save routines, which take no type, so t matters only
    // for the equivalents entry.
    if (e) {
        if (is_global(a))
            gsa_def(p, v);
        else
            sa_def(p, v);
    } else {
        define(a, p, t, v);
    }
}

// A packed math code has the character in the low 21 bits, then the class, then the family. Class
// 3, family 2 and character 0x41 give 0x600000 + 0x2000000 + 0x41 = 0x2600041.
static inline int32_t set_class(int32_t c) { return c * 0x200000; }
static inline int32_t set_family(int32_t f) { return f * 0x1000000; }

// Reads on until cur_cs is a control sequence that may be redefined, and leaves it there for the
// caller to save before further scanning overwrites it.
void get_r_token(void)
{
restart:
    do {
        get_token();
    } while (cur_tok == space_token);

    // Zero means the token was a character. The range from just above frozen_control_sequence up
    // to eqtb_size holds entries that must not be redefined, while those beyond it, up to
    // eqtb_top, are acceptable names.
    if (cur_cs == 0 || cur_cs > eqtb_top || (cur_cs > frozen_control_sequence && cur_cs <= eqtb_size)) {
        error_here_with_diagnostic("Missing control sequence inserted");
        capture_to_diagnostic(NULL);
        help_lines(5, "Please don't say `\\def cs{...}', say `\\def\\cs{...}'.",
                   "I've inserted an inaccessible control sequence so that your",
                   "definition will be completed without mixing me up too badly.",
                   "You can recover graciously from this error, if you're",
                   "careful; see exercise 27.2 in The TeXbook.");
        // A character goes back to be read again after the definition, whereas an unacceptable
        // control sequence is dropped. The inserted token is then picked up by the restart as the
        // name to define.
        if (cur_cs == 0)
            back_input();
        cur_tok = cs_token_flag + frozen_protection;
        ins_error();
        goto restart;
    }
}

void trap_zero_glue(void)
{
    if (width(cur_val) == 0 && stretch(cur_val) == 0 && shrink(cur_val) == 0) {
        // The reference to zero_glue is added before the old one is dropped. If cur_val already is
        // zero_glue, the other order could bring its count to nothing in between.
        add_glue_ref(zero_glue);
        delete_glue_ref(cur_val);
        cur_val = zero_glue;
    }
}

// Performs assignments until some other command turns up, and leaves that command in cur_cmd and
// cur_chr for the caller to act on.
void do_assignments(void)
{
    while (true) {
        do {
            get_x_token();
        } while (cur_cmd == spacer || cur_cmd == relax);
        if (cur_cmd <= max_non_prefixed_command)
            return;
        set_box_allowed = false;
        prefixed_command();
        set_box_allowed = true;
    }
}

/* The token-list variable named by the current command, for reading:
 * null when it is empty or does not exist. */
static int32_t token_variable_value(void)
{
    if (cur_cmd == toks_register) {
        // mem_bot marks a plain \toks, whose number still has to be read. Other values already
        // point to a sparse element, as stored by \toksdef for a register above 255.
        if (cur_chr == mem_bot) {
            scan_register_num();
            if (cur_val < 256)
                return toks(cur_val);
            // Passing false looks the element up without creating it, so reading an unset register
            // allocates nothing and yields null.
            find_sa_element(tok_val, cur_val, false);
            return (cur_ptr == TEX_NULL) ? TEX_NULL : sa_ptr(cur_ptr);
        }
        return sa_ptr(cur_chr);
    }
    if (cur_chr == XeTeX_inter_char_loc) {
        scan_char_class_not_ignored();
        cur_ptr = cur_val;
        scan_char_class_not_ignored();
        // The two classes form one index in base 4096: classes 1 and 2 give 4098.
        find_sa_element(inter_char_val, cur_ptr * 4096 + cur_val, false);
        return (cur_ptr == TEX_NULL) ? TEX_NULL : sa_ptr(cur_ptr);
    }
    return equiv(cur_chr);
}

static void assign_token_list(int32_t a)
{
    // Kept because the scanning below overwrites cur_cs; it is put back before scan_toks, which
    // uses it to name the command in a runaway message.
    int32_t q = cur_cs;
    bool e = false;
    int32_t p;

    if (cur_cmd == toks_register) {
        if (cur_chr == mem_bot) {
            scan_register_num();
            if (cur_val > 255) {
                // Passing true creates the element if needed, since it is about to receive a
                // value.
                find_sa_element(tok_val, cur_val, true);
                cur_chr = cur_ptr;
                e = true;
            } else {
                cur_chr = toks_base + cur_val;
            }
        } else {
            e = true;
        }
    } else if (cur_chr == XeTeX_inter_char_loc) {
        scan_char_class_not_ignored();
        cur_ptr = cur_val;
        scan_char_class_not_ignored();
        find_sa_element(inter_char_val, cur_ptr * 4096 + cur_val, true);
        cur_chr = cur_ptr;
        e = true;
    }
    // The target must be saved now, because looking at the right-hand side changes cur_chr and may
    // change cur_ptr too.
    p = cur_chr;

    scan_optional_equals();
    do {
        get_x_token();
    } while (cur_cmd == spacer || cur_cmd == relax);

    // A token variable on the right is not copied: both variables share one list, and
    // add_token_ref accounts for the second owner. An empty source is stored as null with type
    // undefined_cs.
    if (cur_cmd != left_brace && (cur_cmd == toks_register || cur_cmd == assign_toks)) {
        int32_t v = token_variable_value();
        if (v == TEX_NULL) {
            sa_define(a, e, p, undefined_cs, TEX_NULL);
        } else {
            add_token_ref(v);
            sa_define(a, e, p, call, v);
        }
        return;
    }

    back_input();
    cur_cs = q;
    q = scan_toks(false, false);
    // With nothing linked after it, def_ref is just the list's reference-count node. It is freed,
    // and the empty value is stored as null rather than as an empty list.
    if (link(def_ref) == TEX_NULL) {
        sa_define(a, e, p, undefined_cs, TEX_NULL);
        free_avail(def_ref);
    } else {
        // The output routine is stored inside its own pair of braces, so a body `ab` becomes
        // `{ab}`. q is the tail from scan_toks, and the left brace goes in right after the head
        // node. Testing e avoids mistaking a sparse pointer for this location.
        if (p == output_routine_loc && !e) {
            link(q) = get_avail();
            q = link(q);
            info(q) = right_brace_token + '}';
            q = get_avail();
            info(q) = left_brace_token + '{';
            link(q) = link(def_ref);
            link(def_ref) = q;
        }
        sa_define(a, e, p, call, def_ref);
    }
}

// Sets one entry of a character code table. The comparisons of p rely on the table order, with the
// space factor codes last before the math codes, and the delimiter codes after those.
static void assign_code(int32_t a)
{
    int32_t n, p;
    if (cur_chr == cat_code_base)
        n = max_char_code;
    else if (cur_chr == math_code_base)
        n = 0x8000;
    else if (cur_chr == sf_code_base)
        n = 0x7FFF;
    else if (cur_chr == del_code_base)
        n = 0xFFFFFF;
    else
        n = biggest_usv;

    p = cur_chr;
    scan_usv_num();
    p += cur_val;
    scan_optional_equals();
    scan_int();

    // Negative values are accepted for delimiter codes and for no other table.
    if ((cur_val < 0 && p < del_code_base) || cur_val > n) {
        error_here_with_diagnostic("Invalid code (");
        print_int(cur_val);
        if (p < del_code_base)
            print_cstr("), should be in the range 0..");
        else
            print_cstr("), should be at most ");
        print_int(n);
        capture_to_diagnostic(NULL);
        help_lines(1, "I'm going to use 0 instead of that illegal code value.");
        error();
        cur_val = 0;
    }

    if (p < math_code_base) {
        if (p >= sf_code_base) {
            // The entry holds the character class above the low 16 bits and the space factor in
            // them. The class must survive: class 1 with factor 1000 is stored as 65536 + 1000 =
            // 66536.
            n = equiv(p) / 0x10000;
            define(a, p, data, n * 0x10000 + cur_val);
        } else {
            define(a, p, data, cur_val);
        }
    } else if (p < del_code_base) {
        // 0x8000 marks an active character and has no class or family. Other values are repacked
        // from the 15-bit form: 0x7161 has class 7, family 1 and character 0x61, giving 0x1E00061.
        if (cur_val == 0x8000)
            cur_val = active_math_char;
        else
            cur_val = set_class(cur_val / 0x1000) + set_family((cur_val % 0x1000) / 0x100) + (cur_val % 0x100);
        define(a, p, data, cur_val);
    } else {
        word_define(a, p, cur_val);
    }
}

static void assign_xetex_code(int32_t a)
{
    int32_t n, p;
    if (cur_chr == sf_code_base) {
        p = cur_chr;
        scan_usv_num();
        p += cur_val;
        // The counterpart of the space factor case in assign_code: here the low half is kept and
        // the class replaced. It must be read before scan_char_class overwrites cur_val.
        n = sf_code(cur_val) % 0x10000;
        scan_optional_equals();
        scan_char_class();
        define(a, p, data, cur_val * 0x10000 + n);
    } else if (cur_chr == math_code_base) {
        p = cur_chr;
        scan_usv_num();
        p += cur_val;
        scan_optional_equals();
        scan_xetex_math_char_int();
        define(a, p, data, cur_val);
    } else if (cur_chr == math_code_base + 1) {
        // The extra 1 is a marker for the form that reads class, family and character as separate
        // numbers; subtracting it gives back the table base.
        p = cur_chr - 1;
        scan_usv_num();
        p += cur_val;
        scan_optional_equals();
        scan_math_class_int();
        n = set_class(cur_val);
        scan_math_fam_int();
        n += set_family(cur_val);
        scan_usv_num();
        n += cur_val;
        define(a, p, data, n);
    } else if (cur_chr == del_code_base) {
        p = cur_chr;
        scan_usv_num();
        p += cur_val;
        scan_optional_equals();
        scan_int();
        word_define(a, p, cur_val);
    } else {
        p = cur_chr - 1;
        scan_usv_num();
        p += cur_val;
        scan_optional_equals();
        // This bit distinguishes the extended delimiter form, with the family stored above 21
        // character bits. Family 2 and character 0x28 give 0x40400028.
        n = 0x40000000;
        scan_math_fam_int();
        n += cur_val * 0x200000;
        scan_usv_num();
        n += cur_val;
        word_define(a, p, n);
    }
}

static void shorthand_definition(int32_t a)
{
    int32_t n = cur_chr;
    int32_t p, j;
    get_r_token();
    p = cur_cs;
    // The name means \relax while its value is being read, so in `\chardef\x=65\x` the second \x
    // ends the number instead of expanding an old meaning or being undefined.
    define(a, p, relax, too_big_char);
    scan_optional_equals();

    switch (n) {
    case char_def_code:
        scan_usv_num();
        define(a, p, char_given, cur_val);
        break;
    case math_char_def_code:
        scan_fifteen_bit_int();
        define(a, p, math_given, cur_val);
        break;
    case XeTeX_math_char_num_def_code:
        scan_xetex_math_char_int();
        define(a, p, XeTeX_math_given, cur_val);
        break;
    case XeTeX_math_char_def_code:
        scan_math_class_int();
        n = set_class(cur_val);
        scan_math_fam_int();
        n += set_family(cur_val);
        scan_usv_num();
        n += cur_val;
        define(a, p, XeTeX_math_given, n);
        break;
    default:
        scan_register_num();
        if (cur_val > 255) {
            // The difference from count_def_code gives the register type for counts, dimens, skips
            // and muskips. Anything past mu_val stands for token registers, whose command code
            // does not line up with tok_val.
            j = n - count_def_code;
            if (j > mu_val)
                j = tok_val;
            find_sa_element((small_number) j, cur_val, true);
            // The new meaning holds a pointer to the sparse element, so it must be counted as an
            // owner or the element could be freed while still in use.
            add_sa_ref(cur_ptr);
            define(a, p, (j == tok_val) ? toks_register : register_cmd, cur_ptr);
        } else {
            // Registers up to 255 have fixed places, so the name simply becomes an alias:
            // `\countdef\x=5` makes \x an assign_int command for count_base + 5.
            switch (n) {
            case count_def_code: define(a, p, assign_int, count_base + cur_val); break;
            case dimen_def_code: define(a, p, assign_dimen, scaled_base + cur_val); break;
            case skip_def_code: define(a, p, assign_glue, skip_base + cur_val); break;
            case mu_skip_def_code: define(a, p, assign_mu_glue, mu_skip_base + cur_val); break;
            default: define(a, p, assign_toks, toks_base + cur_val); break;
            }
        }
        break;
    }
}

static void assign_shape(int32_t a)
{
    int32_t q = cur_chr, n, p, j;
    scan_optional_equals();
    scan_int();
    n = cur_val;
    /* A count that cannot fit in node memory would overflow the node size
     * itself; it is the same capacity error as running out of memory. */
    if (n > (mem_top - 1) / 2)
        overflow("main memory size", main_memory_size);
    // A count of zero or less cancels the shape.
    if (n <= 0) {
        p = TEX_NULL;
    } else if (q > par_shape_loc) {
        // Locations past par_shape_loc hold plain integer lists: the count in the first word after
        // the header, then the values. Three values need n = 2 and 5 words. Four need n = 3 and 7
        // words, the last of which is padding set to 0.
        n = (cur_val / 2) + 1;
        p = get_node(2 * n + 1);
        info(p) = n;
        n = cur_val;
        mem[p + 1].b32.s1 = n;
        for (j = p + 2; j <= p + n + 1; j++) {
            scan_int();
            mem[j].b32.s1 = cur_val;
        }
        if (!(n & 1))
            mem[p + n + 2].b32.s1 = 0;
    } else {
        p = get_node(2 * n + 1);
        info(p) = n;
        // A paragraph shape stores two dimensions per line, the indentation at p + 2j - 1 and the
        // width at p + 2j.
        for (j = 1; j <= n; j++) {
            scan_dimen(false, false, false);
            mem[p + 2 * j - 1].b32.s1 = cur_val;
            scan_dimen(false, false, false);
            mem[p + 2 * j].b32.s1 = cur_val;
        }
    }
    define(a, q, shape_ref, p);
}

// Collects prefixes into a, settles whether the assignment is global, dispatches on the command
// and finally releases the \afterassignment token. Cases copy cur_chr or cur_cs before scanning,
// because the scanners overwrite both.
void prefixed_command(void)
{
    int32_t a = 0;
    int32_t j, n, p, q, f;

    while (cur_cmd == prefix) {
        // The division tests whether this prefix's bit is already present, so \global\global
        // leaves a at 4 instead of turning it into 8, which would mean \protected.
        if (!((a / cur_chr) & 1))
            a += cur_chr;
        do {
            get_x_token();
        } while (cur_cmd == spacer || cur_cmd == relax);
        if (cur_cmd <= max_non_prefixed_command) {
            error_here_with_diagnostic("You can't use a prefix with `");
            print_cmd_chr(cur_cmd, cur_chr);
            print_char('\'');
            capture_to_diagnostic(NULL);
            help_lines(1, "I'll pretend you didn't say \\long or \\outer or \\global or \\protected.");
            back_error();
            return;
        }
        if (int_par(tracing_commands_code) > 2)
            show_cur_cmd_chr();
    }

    // \protected does not stay in a; it becomes a marker token that the def case places at the
    // front of the macro's list.
    if (a >= 8) {
        j = protected_token;
        a -= 8;
    } else {
        j = 0;
    }

    // This is a warning, not a stop: the assignment goes on, and the leftover low bits do no harm
    // because the def case alone looks at a % 4.
    if (cur_cmd != def && ((a % 4) != 0 || j != 0)) {
        error_here_with_diagnostic("You can't use `");
        print_esc_cstr("long");
        print_cstr("' or `");
        print_esc_cstr("outer");
        print_cstr("' or `");
        print_esc_cstr("protected");
        print_cstr("' with `");
        print_cmd_chr(cur_cmd, cur_chr);
        print_char('\'');
        capture_to_diagnostic(NULL);
        help_lines(1, "I'll pretend you didn't say \\long or \\outer or \\protected here.");
        error();
    }

    // Read before the assignment is carried out, so a change to \globaldefs itself still follows
    // the old value. Positive forces global, negative forces local.
    if (int_par(global_defs_code) != 0) {
        if (int_par(global_defs_code) < 0) {
            if (is_global(a))
                a -= 4;
        } else if (!is_global(a)) {
            a += 4;
        }
    }

    switch (cur_cmd) {
    case set_font: define(a, cur_font_loc, data, cur_chr); break;

    case def: {
        // Odd codes are the forms that are global by themselves, like \gdef, but a negative
        // \globaldefs still makes them local. Codes from 2 up expand the body while it is read.
        if ((cur_chr & 1) && !is_global(a) && int_par(global_defs_code) >= 0)
            a += 4;
        bool e = (cur_chr >= 2);
        get_r_token();
        p = cur_cs;
        scan_toks(true, e);
        if (j != 0) {
            q = get_avail();
            info(q) = j;
            link(q) = link(def_ref);
            link(def_ref) = q;
        }
        // The low two bits select the \long and \outer variants, which directly follow call.
        define(a, p, (uint16_t) (call + (a % 4)), def_ref);
        break;
    }

    case let:
        n = cur_chr;
        get_r_token();
        p = cur_cs;
        // For \let, spaces, one optional equals sign and one space after it are skipped, so
        // `\let\x= =` gives \x the meaning of the second sign.
        if (n == 0) {
            do {
                get_token();
            } while (cur_cmd == spacer);
            if (cur_tok == other_token + '=') {
                get_token();
                if (cur_cmd == spacer)
                    get_token();
            }
        } else {
            // For \futurelet, both tokens go back in their original order while cur_cmd and
            // cur_chr still describe the second. After `\futurelet\x\a b`, \x means the letter b
            // and \a b is read again.
            get_token();
            q = cur_tok;
            get_token();
            back_input();
            cur_tok = q;
            back_input();
        }
        // Copying a meaning that points to shared storage adds an owner. For registers, a cur_chr
        // within static memory is just a type marker; outside it, it points to a sparse element
        // that needs its count raised.
        if (cur_cmd >= call)
            add_token_ref(cur_chr);
        else if ((cur_cmd == register_cmd || cur_cmd == toks_register) &&
                 (cur_chr < mem_bot || cur_chr > lo_mem_stat_max))
            add_sa_ref(cur_chr);
        define(a, p, cur_cmd, cur_chr);
        break;

    case shorthand_def: shorthand_definition(a); break;

    case read_to_cs:
        j = cur_chr;
        scan_int();
        n = cur_val;
        if (!scan_keyword("to")) {
            error_here_with_diagnostic("Missing `to' inserted");
            capture_to_diagnostic(NULL);
            help_lines(2, "You should have said `\\read<number> to \\cs'.", "I'm going to look for the \\cs now.");
            error();
        }
        get_r_token();
        p = cur_cs;
        read_toks(n, p, j);
        define(a, p, call, cur_val);
        break;

    case toks_register:
    case assign_toks: assign_token_list(a); break;

    case assign_int:
        p = cur_chr;
        scan_optional_equals();
        scan_int();
        word_define(a, p, cur_val);
        break;

    case assign_dimen:
        p = cur_chr;
        scan_optional_equals();
        scan_dimen(false, false, false);
        word_define(a, p, cur_val);
        break;

    case assign_glue:
    case assign_mu_glue:
        p = cur_chr;
        // Saved because scanning changes cur_cmd, which decides between mu glue and ordinary glue.
        n = cur_cmd;
        scan_optional_equals();
        if (n == assign_mu_glue)
            scan_glue(mu_val);
        else
            scan_glue(glue_val);
        trap_zero_glue();
        define(a, p, glue_ref, cur_val);
        break;

    case def_code: assign_code(a); break;

    case XeTeX_def_code: assign_xetex_code(a); break;

    case def_family:
        p = cur_chr;
        scan_math_fam_int();
        p += cur_val;
        scan_optional_equals();
        scan_font_ident();
        define(a, p, data, cur_val);
        break;

    case register_cmd:
    case advance:
    case multiply:
    case divide: do_register_command(a); break;

    case set_box:
        scan_register_num();
        // The box may be finished long after this call returns, so the register number and the
        // global choice travel together in one context value.
        n = is_global(a) ? global_box_flag + cur_val : box_flag + cur_val;
        scan_optional_equals();
        if (set_box_allowed) {
            scan_box(n);
        } else {
            error_here_with_diagnostic("Improper ");
            print_esc_cstr("setbox");
            capture_to_diagnostic(NULL);
            help_lines(2, "Sorry, \\setbox is not allowed after \\halign in a display,",
                       "or between \\accent and an accented character.");
            error();
        }
        break;

    // This and the next four cases do not receive a, so \global makes no difference to them.
    case set_aux: alter_aux(); break;
    case set_prev_graf: alter_prev_graf(); break;
    case set_page_dimen: alter_page_so_far(); break;
    case set_page_int: alter_integer(); break;
    case set_box_dimen: alter_box_dimen(); break;

    case set_shape: assign_shape(a); break;

    case hyph_data:
        if (cur_chr == 1) {
            if (in_initex_mode) {
                new_patterns();
                break;
            }
            error_here_with_diagnostic("Patterns can be loaded only by INITEX");
            capture_to_diagnostic(NULL);
            help_ptr = 0;
            error();
            // Discards the pattern text up to its closing brace so that it is not typeset. The
            // return below leaves a waiting \afterassignment token pending.
            do {
                get_token();
            } while (cur_cmd != right_brace);
            return;
        }
        new_hyph_exceptions();
        break;

    case assign_font_dimen:
        find_font_dimen(true);
        // cur_val is an index into font_info and must be saved before the dimension is scanned.
        // The value is written directly, without the save stack, so the end of a group does not
        // undo it.
        q = cur_val;
        scan_optional_equals();
        scan_dimen(false, false, false);
        font_info[q].b32.s1 = cur_val;
        break;

    case assign_font_int:
        n = cur_chr;
        scan_font_ident();
        f = cur_val;
        // Codes 0 and 1 set a font's hyphen or skew character; higher ones set a margin code for
        // one character, 2 for the left side and others for the right.
        if (n < 2) {
            scan_optional_equals();
            scan_int();
            if (n == 0)
                hyphen_char[f] = cur_val;
            else
                skew_char[f] = cur_val;
        } else {
            // Native fonts identify the character by glyph number, other fonts by character code.
            if (is_native_font(f))
                scan_glyph_number(f);
            else
                scan_char_num();
            p = cur_val;
            scan_optional_equals();
            scan_int();
            int32_t side = (n == 2) ? left_side : right_side;
            int32_t key = font_cache_key(f);
            cross_pass_note_cp_code(key, p, side, cur_val);
            set_cp_code(key, (uint32_t) p, side, cur_val);
        }
        break;

    case def_font: new_font(a); break;

    case set_interaction: new_interaction(); break;

    default: confusion("prefix");
    }

    // Reached after the assignment is done, so the token is the next thing read. Clearing the
    // variable makes it fire once.
    if (after_token != 0) {
        cur_tok = after_token;
        back_input();
        after_token = 0;
    }
}
