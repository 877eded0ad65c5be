/* Conversion commands (\number, \romannumeral, \string, \meaning,
 * \fontname, \jobname, \strcmp, \Uchar, \Ucharcat, the file queries, the
 * random deviates, margin kerns and the XeTeX font names): each scans its
 * argument, prints its result into a new pool string and inserts the
 * characters as tokens. \expanded inserts its expanded list directly. */
#include "xetex.h"

// conv_toks() switches twice on the same command code: first to scan the argument, then to print
// the result with selector set to new_string. The characters added to the pool from position b on
// become a token list that is pushed back as input. Scanning has to finish before the selector
// changes, since tokens_to_string() refuses to run while output already goes to a new string.
// Where an argument scan may create strings, protect_pending() seals a half-built one first and
// unprotect_pending() reopens it at the end.
static const int32_t font_aat = 0xFFFF;
static const int32_t font_otgr = 0xFFFE;

static inline bool font_is_native(int32_t f) { return font_area[f] == font_aat || font_area[f] == font_otgr; }

/* A string being built must survive an argument scan that makes strings:
 * make it a string for the time being (undone by `unprotect_pending`). */
static int32_t protect_pending(void)
{
    // Characters beyond the start of the next string number mean that a string is under
    // construction. A result of 0 tells the caller that there is nothing to undo.
    if (str_start_of(str_ptr) < pool_ptr)
        return make_string();
    return 0;
}

static void unprotect_pending(int32_t u)
{
    // unmake_string() takes no argument and reopens the newest string, so strings made since the
    // matching protect_pending() must be gone by now.
    if (u != 0)
        unmake_string();
}

/* An expanded general text, with the scanner state around it kept. */
static void scan_expanded_text(void)
{
    // scan_toks() changes these three, and this call may happen while another token list is being
    // absorbed, for instance in an \edef.
    unsigned char save_scanner_status = scanner_status;
    int32_t save_warning_index = warning_index;
    int32_t save_def_ref = def_ref;
    scan_toks(false, true);
    // Picked up before def_ref gets its old value back; the caller receives the list in cur_val
    // and must release it.
    int32_t list = def_ref;
    warning_index = save_warning_index;
    scanner_status = save_scanner_status;
    def_ref = save_def_ref;
    cur_val = list;
}

/* Print list (with its reference-count node) into a new string; the list
 * loses its reference. */
static int32_t tokens_to_string(int32_t list)
{
    if (selector == new_string)
        pdf_error("tokens", "tokens_to_string() called while selector = new_string");
    int32_t old = selector;
    selector = new_string;
    // The room left in the pool serves as the length limit, and link() skips the reference-count
    // node.
    show_token_list(link(list), TEX_NULL, pool_size - pool_ptr);
    selector = old;
    int32_t s = make_string();
    delete_token_ref(list);
    return s;
}

// Tells which nodes at a line's edge may be stepped over in the search for a margin kern: those
// with no visible extent, plus normal kerns, penalties, and the \leftskip or \rightskip glue of
// the side in question.
static bool margin_skippable(int32_t q, int32_t side)
{
    switch (type(q)) {
    case ins_node:
    case mark_node:
    case adjust_node:
    case penalty_node: return true;
    case disc_node: return pre_break(q) == TEX_NULL && post_break(q) == TEX_NULL && replace_count(q) == 0;
    case math_node: return width(q) == 0;
    case kern_node: return width(q) == 0 || subtype(q) == normal;
    case glue_node:
        // Glue made from a parameter stores the parameter's code plus one in its subtype, because
        // 0 marks ordinary glue.
        return glue_ptr(q) == zero_glue || subtype(q) == (side == left_side ? left_skip_code + 1 : right_skip_code + 1);
    case hlist_node: return width(q) == 0 && depth(q) == 0 && height(q) == 0 && list_ptr(q) == TEX_NULL;
    default: return false;
    }
}

static void print_margin_kern(int32_t box, int32_t side)
{
    int32_t q = list_ptr(box);
    if (side == left_side) {
        while (q != TEX_NULL && !is_char_node(q) && margin_skippable(q, side))
            q = link(q);
    } else if (q != TEX_NULL) {
        // The list is linked forwards only, so the right side walks to the last node and then
        // steps back with prev_rightmost(), which searches from the head.
        while (link(q) != TEX_NULL)
            q = link(q);
        while (q != TEX_NULL && !is_char_node(q) && margin_skippable(q, side))
            q = prev_rightmost(list_ptr(box), q);
    }
    // Running off the list or stopping at another kind of node gives "0pt", so the result can
    // always be read as a dimension.
    if (q != TEX_NULL && !is_char_node(q) && type(q) == margin_kern_node && subtype(q) == side) {
        print_scaled(width(q));
        print_cstr("pt");
    } else {
        print_cstr("0pt");
    }
}

static void print_font_name_with_size(int32_t f)
{
    if (font_is_native(f)) {
        uint16_t quote = '"';
        int32_t s = font_name[f];
        // String numbers below 65536 stand for single characters and have no text range to search.
        // A name that contains a double quote is wrapped in single quotes instead.
        if (s >= 65536) {
            for (int32_t k = str_start_of(s); k < str_start_of(s + 1); k++)
                if (str_pool[k] == '"')
                    quote = '\'';
        }
        print_char(quote);
        print(s);
        print_char(quote);
    } else {
        print(font_name[f]);
    }
    // The size appears only when it differs from the design size: a 10pt font loaded at 12pt
    // prints its name followed by " at 12.0pt".
    if (font_size[f] != font_dsize[f]) {
        print_cstr(" at ");
        print_scaled(font_size[f]);
        print_cstr("pt");
    }
}

static int32_t scan_nonnegative(const char *msg, const char *help0)
{
    scan_int();
    if (cur_val < 0) {
        // The offending value is kept for int_error(), since the error routines may disturb
        // cur_val.
        int32_t v = cur_val;
        error_here_with_diagnostic(msg);
        capture_to_diagnostic(nullptr);
        help_lines(2, help0, "I changed this one to zero.");
        int_error(v);
        return 0;
    }
    return cur_val;
}

void conv_toks(void)
{
    int32_t c = cur_chr;
    int32_t cat = 0;
    int32_t saved_chr = 0;
    int32_t fnt = 0, arg1 = 0, arg2 = 0;
    int32_t u = 0;
    int32_t s = 0;
    int32_t box = TEX_NULL;
    bool file_flag = false;

    switch (c) {
    case number_code:
    case roman_numeral_code:
    case uniform_deviate_code: scan_int(); break;
    case string_code:
    case meaning_code: {
        unsigned char save_scanner_status = scanner_status;
        // With normal status the token may be an \outer macro, which would otherwise be reported
        // as an error inside a definition or argument.
        scanner_status = normal;
        get_token();
        scanner_status = save_scanner_status;
        break;
    }
    case font_name_code: scan_font_ident(); break;
    case eTeX_revision_code:
    case XeTeX_revision_code:
    case normal_deviate_code:
    case pdf_creation_date_code: break;
    case expanded_code: {
        u = protect_pending();
        scan_expanded_text();
        int32_t list = cur_val;
        // Input takes over the list after its reference-count node; that head node alone is then
        // freed.
        begin_token_list(link(list), inserted);
        free_avail(list);
        unprotect_pending(u);
        return;
    }
    case pdf_strcmp_code:
        u = protect_pending();
        compare_strings();
        unprotect_pending(u);
        // Cleared because the string has already been reopened; otherwise the call at the end
        // would reopen a second one.
        u = 0;
        break;
    case pdf_mdfive_sum_code:
        u = protect_pending();
        file_flag = scan_keyword("file");
        scan_expanded_text();
        s = tokens_to_string(cur_val);
        break;
    case pdf_file_mod_date_code:
    case pdf_file_size_code:
        u = protect_pending();
        scan_expanded_text();
        s = tokens_to_string(cur_val);
        break;
    case pdf_file_dump_code:
        u = protect_pending();
        // The keywords are accepted in this order only, and a missing one leaves its value at 0.
        if (scan_keyword("offset"))
            arg1 = scan_nonnegative("Bad file offset", "A file offset must be between 0 and 2^_31_-1,");
        if (scan_keyword("length"))
            arg2 = scan_nonnegative("Bad dump length", "A dump length must be between 0 and 2^_31_-1,");
        scan_expanded_text();
        s = tokens_to_string(cur_val);
        break;
    case left_margin_kern_code:
    case right_margin_kern_code:
        scan_register_num();
        if (cur_val < 256) {
            box = box_reg(cur_val);
        } else {
            find_sa_element(box_val, cur_val, false);
            box = cur_ptr == TEX_NULL ? TEX_NULL : sa_ptr(cur_ptr);
        }
        if (box == TEX_NULL || type(box) != hlist_node)
            pdf_error("marginkern", "a non-empty hbox expected");
        break;
    case XeTeX_variation_name_code:
        scan_font_ident();
        fnt = cur_val;
        if (font_area[fnt] == font_aat) {
            scan_int();
            arg1 = cur_val;
            arg2 = 0;
        } else {
            not_aat_font_error(convert, c, fnt);
        }
        break;
    case XeTeX_feature_name_code:
    case XeTeX_selector_name_code:
        scan_font_ident();
        fnt = cur_val;
        // Selector names need two numbers, feature names only the first. Among OpenType-engine
        // fonts only those using Graphite qualify.
        if (font_area[fnt] == font_aat || (font_area[fnt] == font_otgr && usingGraphite(font_layout_engine[fnt]))) {
            scan_int();
            arg1 = cur_val;
            if (c == XeTeX_selector_name_code) {
                scan_int();
                arg2 = cur_val;
            }
        } else {
            not_aat_gr_font_error(convert, c, fnt);
        }
        break;
    case XeTeX_glyph_name_code:
        scan_font_ident();
        fnt = cur_val;
        if (font_is_native(fnt)) {
            scan_int();
            arg1 = cur_val;
        } else {
            not_native_font_error(convert, c, fnt);
        }
        break;
    case XeTeX_Uchar_code: scan_usv_num(); break;
    case XeTeX_Ucharcat_code:
        scan_usv_num();
        saved_chr = cur_val;
        scan_int();
        // The range 1 to 13 is accepted except 5 and 9, which TeX never attaches to a character
        // token.
        if (cur_val < left_brace || cur_val > active_char || cur_val == out_param || cur_val == ignore) {
            int32_t n = cur_val;
            error_here_with_diagnostic("Invalid code (");
            print_int(n);
            print_cstr("), should be in the ranges 1..4, 6..8, 10..13");
            capture_to_diagnostic(nullptr);
            help_lines(1, "I'm going to use 12 instead of that illegal code value.");
            error();
            cat = other_char;
        } else {
            cat = cur_val;
        }
        // scan_int() replaced the character code by the category, and the printing switch expects
        // the character in cur_val.
        cur_val = saved_chr;
        break;
    case job_name_code:
        // The job name may not be settled yet; opening the log file fixes it.
        if (job_name == 0)
            open_log_file();
        break;
    default: confusion("convert");
    }

    int32_t old = selector;
    selector = new_string;
    int32_t b = pool_ptr;
    switch (c) {
    case number_code:
    case pdf_strcmp_code: print_int(cur_val); break;
    case roman_numeral_code: print_roman_int(cur_val); break;
    case string_code:
        // A zero cur_cs means a plain character token, which has no name to print.
        if (cur_cs != 0)
            sprint_cs(cur_cs);
        else
            print_char(cur_chr);
        break;
    case meaning_code: print_meaning(); break;
    case font_name_code: print_font_name_with_size(cur_val); break;
    case eTeX_revision_code: print_cstr(".6"); break;
    case XeTeX_revision_code: print_cstr(".999994"); break;
    case pdf_creation_date_code: getcreationdate(); break;
    case pdf_file_mod_date_code: getfilemoddate(s); break;
    case pdf_file_size_code: getfilesize(s); break;
    case pdf_mdfive_sum_code: getmd5sum(s, file_flag); break;
    case pdf_file_dump_code: getfiledump(s, arg1, arg2); break;
    case uniform_deviate_code: print_int(unif_rand(cur_val)); break;
    case normal_deviate_code: print_int(norm_rand()); break;
    case left_margin_kern_code: print_margin_kern(box, left_side); break;
    case right_margin_kern_code: print_margin_kern(box, right_side); break;
    case XeTeX_variation_name_code:
        /* Platform fonts name only features and selectors: no characters. */
        break;
    case XeTeX_feature_name_code:
    case XeTeX_selector_name_code:
        // The font checks are repeated because a wrong font was only reported above; it then
        // prints nothing and the command expands to no tokens.
        if (font_area[fnt] == font_aat)
            aat_print_font_name(c, font_layout_engine[fnt], arg1, arg2);
        else if (font_area[fnt] == font_otgr && usingGraphite(font_layout_engine[fnt]))
            gr_print_font_name(c, font_layout_engine[fnt], arg1, arg2);
        break;
    case XeTeX_glyph_name_code:
        if (font_is_native(fnt))
            print_glyph_name(fnt, arg1);
        break;
    case XeTeX_Uchar_code:
    case XeTeX_Ucharcat_code: print_char(cur_val); break;
    case job_name_code: print_file_name(job_name, 0, 0); break;
    default: break;
    }
    selector = old;
    // cat is nonzero only for \Ucharcat, whose character must get the requested category.
    str_toks_cat(b, cat);
    begin_token_list(link(temp_head), inserted);

    // The argument string goes first, and only if it is still the newest, so that the pending
    // string is on top again when it is reopened.
    if (s != 0 && s == str_ptr - 1)
        flush_string();
    unprotect_pending(u);
}
