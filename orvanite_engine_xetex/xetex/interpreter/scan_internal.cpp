/* Internal quantities: `scan_something_internal` fetches any value the
 * document can read back (parameters, registers, code tables, font data, the
 * state of lists, pages, groups and conditionals, the e-TeX and XeTeX
 * queries) and coerces it to the level the caller asked for. Also here: the
 * token list of a value (\the, \unexpanded, \detokenize), absorbed text,
 * strings turned into tokens, \strcmp, font identifiers and \fontdimen. */
#include "xetex.h"

#include <stdlib.h>

// Turns the command in cur_cmd and cur_chr into a value left in the globals cur_val and
// cur_val_level, so the caller must have fetched that token first. scan_something_internal
// dispatches on the command, hands large groups of queries to three fetch helpers, then lowers the
// result to the requested level and negates it if asked. the_toks builds on it and renders the
// result as tokens chained from temp_head, returning the tail so that the caller can splice the
// list. Nested scans overwrite cur_val, which is why font numbers and earlier arguments are copied
// to locals before the next scan.
int32_t random_seed;

// Reports the error through back_error, which puts the offending token back into the input so that
// it is read again after the recovery. The caller still has to set cur_val and cur_val_level
// itself.
static void missing_number_error(void)
{
    error_here_with_diagnostic("Missing number, treated as zero");
    capture_to_diagnostic(NULL);
    help_lines(3, "A number should have been here; I inserted `0'.",
               "(If you can't figure out why I needed to see a number,",
               "look up `weird error' in the index to The TeXbook.)");
    back_error();
}

static inline bool is_aat(int32_t f) { return font_area[f] == aat_font_flag; }
// OpenType and Graphite fonts share otgr_font_flag, so the layout engine has to be asked which of
// the two it is. The flag is tested first because font_layout_engine[f] is meaningful here only
// for such a font.
static inline bool is_ot(int32_t f) { return font_area[f] == otgr_font_flag && usingOpenType(font_layout_engine[f]); }
static inline bool is_gr(int32_t f) { return font_area[f] == otgr_font_flag && usingGraphite(font_layout_engine[f]); }

/* The TFM character accessors (char_info, char_width...) come with the font loader. */

/* The \lastpenalty family: the last node of the current list, or of the
 * page when the list has just been moved there. */
static void fetch_last_node(int32_t m)
{
    // tx is the node to inspect. It starts as the tail of the current list and may be moved back
    // one node below.
    int32_t tx = cur_list.tail;
    // An end_M_code math node is a marker rather than real content, so the query has to look at
    // the node before it. Links run forward only, hence the walk from the head: when r reaches tx,
    // q is its predecessor.
    if (!is_char_node(tx) && type(tx) == math_node && subtype(tx) == end_M_code) {
        int32_t r = cur_list.head, q;
        do {
            q = r;
            r = link(q);
        } while (r != tx);
        tx = q;
    }

    // Defaults are stored first and stand if nothing below matches. For the node type, -1 means an
    // empty list or no mode at all, while 0 is what remains when the last node is a character.
    if (m == last_node_type_code) {
        cur_val_level = int_val;
        cur_val = (tx == cur_list.head || cur_list.mode == 0) ? -1 : 0;
    } else {
        // For the other queries the modifier doubles as the level of the result, so a list that
        // does not end in a penalty, kern or glue still yields a zero of the right kind. For glue
        // that zero must be a real specification, zero_glue, because later code reads its width.
        cur_val_level = (uint8_t) m;
        cur_val = (m == glue_val) ? zero_glue : 0;
    }

    // List heads are one-word cells, which is_char_node counts as characters. An empty list
    // therefore fails this test and can reach the vertical-mode branch below.
    if (!is_char_node(tx) && cur_list.mode != 0) {
        switch (m) {
        case int_val:
            if (type(tx) == penalty_node)
                cur_val = penalty(tx);
            break;
        case dimen_val:
            if (type(tx) == kern_node)
                cur_val = width(tx);
            break;
        case glue_val:
            if (type(tx) == glue_node) {
                cur_val = glue_ptr(tx);
                // Math glue is reported one level higher, so that a caller wanting ordinary glue
                // or a dimension passes through mu_error during coercion.
                if (subtype(tx) == mu_glue)
                    cur_val_level = mu_val;
            }
            break;
        case last_node_type_code:
            // Types are shifted up by one, since 0 is already taken by characters. Whatever lies
            // above unset_node shares the single value unset_node + 2.
            if (type(tx) <= unset_node)
                cur_val = type(tx) + 1;
            else
                cur_val = unset_node + 2;
            break;
        }
    } else if (cur_list.mode == vmode && tx == cur_list.head) {
        // An empty contribution list in vertical mode does not mean that nothing came before: its
        // nodes may have moved to the page. The page builder's last_ variables remember what the
        // final one was.
        switch (m) {
        case int_val: cur_val = last_penalty; break;
        case dimen_val: cur_val = last_kern; break;
        case glue_val:
            // max_halfword marks that no glue was last on the page. It is not a pointer, so
            // zero_glue from above is kept in that case.
            if (last_glue != max_halfword)
                cur_val = last_glue;
            break;
        case last_node_type_code: cur_val = last_node_type; break;
        }
    }
}

/* Integer-valued e-TeX and XeTeX queries (modifiers 4 to 54). */
static void fetch_int_item(int32_t m)
{
    int32_t n, k, q, a, b;
    // The font queries pass q on as the selector that tells the generic getter functions which
    // property is wanted. This ties the order of the modifier codes to the numbering those
    // functions expect.
    q = m - XeTeX_int;
    cur_val_level = int_val;

    switch (m) {
    case input_line_no_code: cur_val = line; break;
    case badness_code: cur_val = last_badness; break;
    case pdf_last_x_pos_code: cur_val = pdf_last_x_pos; break;
    case pdf_last_y_pos_code: cur_val = pdf_last_y_pos; break;
    case elapsed_time_code: cur_val = get_microinterval(); break;
    case pdf_shell_escape_code: cur_val = shell_escape_enabled ? 1 : 0; break;
    case random_seed_code: cur_val = random_seed; break;
    case eTeX_version_code: cur_val = 2; break;
    case current_group_level_code: cur_val = cur_level - level_one; break;
    case current_group_type_code: cur_val = cur_group; break;
    case current_if_level_code: {
        // cond_ptr heads a linked stack of the enclosing conditionals, so the nesting depth is the
        // number of links followed. An empty stack gives 0.
        int32_t p = cond_ptr;
        cur_val = 0;
        while (p != TEX_NULL) {
            cur_val++;
            p = link(p);
        }
        break;
    }
    case current_if_type_code:
        if (cond_ptr == TEX_NULL)
            cur_val = 0;
        else if (cur_if < unless_code)
            cur_val = cur_if + 1;
        else
            cur_val = -(cur_if - unless_code + 1);
        break;
    case current_if_branch_code:
        // if_limit tells which delimiter may legally come next. While \or or \else is still
        // allowed, the first part or a case is being read, giving 1; when only \fi is left, the
        // \else part is being read, giving -1. Anything else, such as a test still being
        // evaluated, gives 0.
        if (if_limit == or_code || if_limit == else_code)
            cur_val = 1;
        else if (if_limit == fi_code)
            cur_val = -1;
        else
            cur_val = 0;
        break;
    case glue_stretch_order_code:
    case glue_shrink_order_code:
        scan_glue(glue_val);
        n = cur_val;
        cur_val = (m == glue_stretch_order_code) ? stretch_order(n) : shrink_order(n);
        // scan_glue hands over a counted reference. The order is read from the specification
        // first, because dropping the reference may free it.
        delete_glue_ref(n);
        // The glue scan works through the same globals, so the level has to be set back to integer
        // after it.
        cur_val_level = int_val;
        break;
    case XeTeX_version_code: cur_val = 0; break;
    case XeTeX_count_glyphs_code:
        scan_font_ident();
        n = cur_val;
        // The AAT getter and the one for OpenType and Graphite take different engine objects, so
        // the engine pointer must go to the function that matches font_area. A TFM font has no
        // such engine and reports 0.
        if (is_aat(n))
            cur_val = aat_font_get(q, font_layout_engine[n]);
        else if (font_area[n] == otgr_font_flag)
            cur_val = ot_font_get(q, font_layout_engine[n]);
        else
            cur_val = 0;
        break;
    case XeTeX_count_variations_code:
    case XeTeX_variation_code:
    case XeTeX_variation_min_code:
    case XeTeX_variation_max_code:
    case XeTeX_variation_default_code:
        scan_font_ident();
        cur_val = 0;
        break;
    case XeTeX_find_variation_by_name_code:
        scan_font_ident();
        n = cur_val;
        if (is_aat(n)) {
            // The name is left in global storage by the scan, which is why the lookup that follows
            // takes no name argument. Nothing may scan another name between the two calls.
            scan_and_pack_name();
            cur_val = aat_font_get_named(q, font_layout_engine[n]);
        } else {
            not_aat_font_error(last_item, m, n);
            cur_val = -1;
        }
        break;
    case XeTeX_count_features_code:
        scan_font_ident();
        n = cur_val;
        if (is_aat(n))
            cur_val = aat_font_get(q, font_layout_engine[n]);
        else if (is_gr(n))
            cur_val = ot_font_get(q, font_layout_engine[n]);
        else
            cur_val = 0;
        break;
    case XeTeX_feature_code_code:
    case XeTeX_is_exclusive_feature_code:
    case XeTeX_count_selectors_code:
        scan_font_ident();
        n = cur_val;
        if (is_aat(n)) {
            scan_int();
            cur_val = aat_font_get_1(q, font_layout_engine[n], cur_val);
        } else if (is_gr(n)) {
            scan_int();
            cur_val = ot_font_get_1(q, font_layout_engine[n], cur_val);
        } else {
            // On an unsuitable font the numeric arguments are not scanned, so they stay in the
            // input. The answer -1 can be told apart from a valid count or code of 0.
            not_aat_gr_font_error(last_item, m, n);
            cur_val = -1;
        }
        break;
    case XeTeX_find_feature_by_name_code:
        scan_font_ident();
        n = cur_val;
        if (is_aat(n)) {
            scan_and_pack_name();
            cur_val = aat_font_get_named(q, font_layout_engine[n]);
        } else if (is_gr(n)) {
            scan_and_pack_name();
            cur_val = gr_font_get_named(q, font_layout_engine[n]);
        } else {
            not_aat_gr_font_error(last_item, m, n);
            cur_val = -1;
        }
        break;
    case XeTeX_selector_code_code:
    case XeTeX_is_default_selector_code:
        scan_font_ident();
        n = cur_val;
        if (is_aat(n)) {
            scan_int();
            // The feature is saved in k because scanning the selector overwrites cur_val.
            // Arguments are read in the order font, feature, selector.
            k = cur_val;
            scan_int();
            cur_val = aat_font_get_2(q, font_layout_engine[n], k, cur_val);
        } else if (is_gr(n)) {
            scan_int();
            k = cur_val;
            scan_int();
            cur_val = ot_font_get_2(q, font_layout_engine[n], k, cur_val);
        } else {
            not_aat_gr_font_error(last_item, m, n);
            cur_val = -1;
        }
        break;
    case XeTeX_find_selector_by_name_code:
        scan_font_ident();
        n = cur_val;
        if (is_aat(n)) {
            scan_int();
            k = cur_val;
            scan_and_pack_name();
            cur_val = aat_font_get_named_1(q, font_layout_engine[n], k);
        } else if (is_gr(n)) {
            scan_int();
            k = cur_val;
            scan_and_pack_name();
            cur_val = gr_font_get_named_1(q, font_layout_engine[n], k);
        } else {
            not_aat_gr_font_error(last_item, m, n);
            cur_val = -1;
        }
        break;
    case XeTeX_OT_count_scripts_code:
        scan_font_ident();
        n = cur_val;
        cur_val = is_ot(n) ? ot_font_get(q, font_layout_engine[n]) : 0;
        break;
    case XeTeX_OT_count_languages_code:
    case XeTeX_OT_script_code:
        scan_font_ident();
        n = cur_val;
        if (is_ot(n)) {
            scan_int();
            cur_val = ot_font_get_1(q, font_layout_engine[n], cur_val);
        } else {
            not_ot_font_error(last_item, m, n);
            cur_val = -1;
        }
        break;
    case XeTeX_OT_count_features_code:
    case XeTeX_OT_language_code:
        scan_font_ident();
        n = cur_val;
        if (is_ot(n)) {
            scan_int();
            // k keeps the first index while the second is scanned into cur_val; both are then
            // passed on in the order in which they were written.
            k = cur_val;
            scan_int();
            cur_val = ot_font_get_2(q, font_layout_engine[n], k, cur_val);
        } else {
            not_ot_font_error(last_item, m, n);
            cur_val = -1;
        }
        break;
    case XeTeX_OT_feature_code:
        scan_font_ident();
        n = cur_val;
        if (is_ot(n)) {
            scan_int();
            a = cur_val;
            scan_int();
            b = cur_val;
            scan_int();
            cur_val = ot_font_get_3(21, font_layout_engine[n], a, b, cur_val);
        } else {
            not_ot_font_error(last_item, m, n);
            cur_val = -1;
        }
        break;
    case XeTeX_map_char_to_glyph_code:
        // This query and the glyph index lookup act on the current font and scan no font
        // identifier. Only native fonts have the glyph mapping needed; others raise an error and
        // give 0.
        if (is_native_font(cur_font())) {
            scan_int();
            n = cur_val;
            cur_val = map_char_to_glyph(cur_font(), n);
        } else {
            not_native_font_error(last_item, m, cur_font());
            cur_val = 0;
        }
        break;
    case XeTeX_glyph_index_code:
        if (is_native_font(cur_font())) {
            scan_and_pack_name();
            cur_val = map_glyph_to_index(cur_font());
        } else {
            not_native_font_error(last_item, m, cur_font());
            cur_val = 0;
        }
        break;
    case XeTeX_font_type_code:
        scan_font_ident();
        n = cur_val;
        if (is_aat(n))
            cur_val = 1;
        else if (is_ot(n))
            cur_val = 2;
        else if (is_gr(n))
            cur_val = 3;
        else
            cur_val = 0;
        break;
    case XeTeX_first_char_code:
    case XeTeX_last_char_code:
        scan_font_ident();
        n = cur_val;
        // Native fonts have no font_bc and font_ec range to consult, so the layout engine is asked
        // instead. The boolean picks the first or the last character.
        if (is_native_font(n))
            cur_val = get_font_char_range(n, m == XeTeX_first_char_code);
        else if (m == XeTeX_first_char_code)
            cur_val = font_bc[n];
        else
            cur_val = font_ec[n];
        break;
    case XeTeX_pdf_page_count_code:
        scan_and_pack_name();
        cur_val = count_pdf_file_pages();
        break;
    default: cur_val = 0; break;
    }
}

/* Dimension-valued queries (modifiers 55 to 64). */
static void fetch_dimen_item(int32_t m)
{
    int32_t n, q;
    switch (m) {
    case XeTeX_glyph_bounds_code:
        if (is_native_font(cur_font())) {
            scan_int();
            n = cur_val;
            // Edges are numbered 1 to 4. For any other number the error is reported and the second
            // argument is left unread in the input.
            if (n < 1 || n > 4) {
                error_here_with_diagnostic("\\XeTeXglyphbounds requires an edge index from 1 to 4;");
                print_nl_cstr("I don't know anything about edge ");
                print_int(n);
                capture_to_diagnostic(NULL);
                help_ptr = 0;
                error();
                cur_val = 0;
            } else {
                scan_int();
                cur_val = get_glyph_bounds(cur_font(), n, cur_val);
            }
        } else {
            not_native_font_error(last_item, m, cur_font());
            cur_val = 0;
        }
        break;
    case font_char_wd_code:
    case font_char_ht_code:
    case font_char_dp_code:
    case font_char_ic_code:
        scan_font_ident();
        // The font is kept in q because the character scan replaces cur_val, which from then on
        // holds the character code until it is overwritten by the metric.
        q = cur_val;
        scan_usv_num();
        if (is_native_font(q)) {
            switch (m) {
            case font_char_wd_code: cur_val = getnativecharwd(q, cur_val); break;
            case font_char_ht_code: cur_val = getnativecharht(q, cur_val); break;
            case font_char_dp_code: cur_val = getnativechardp(q, cur_val); break;
            default: cur_val = getnativecharic(q, cur_val); break;
            }
        } else if (font_bc[q] <= cur_val && font_ec[q] >= cur_val) {
            // char_info indexes the font's tables directly, so the range test above must come
            // first. A character outside font_bc to font_ec gives 0 without touching the tables.
            memory_cell i = char_info(q, effective_char(true, q, cur_val));
            switch (m) {
            case font_char_wd_code: cur_val = char_width(q, i); break;
            case font_char_ht_code: cur_val = char_height(q, i); break;
            case font_char_dp_code: cur_val = char_depth(q, i); break;
            default: cur_val = char_italic(q, i); break;
            }
        } else {
            cur_val = 0;
        }
        break;
    case par_shape_length_code:
    case par_shape_indent_code:
    case par_shape_dimen_code:
        // q becomes 0 for the length, 1 for the indent and 2 for the dimen query. It serves below
        // as the distance back from the length word of a line.
        q = m - par_shape_length_code;
        scan_int();
        if (par_shape_ptr() == TEX_NULL || cur_val <= 0) {
            cur_val = 0;
        } else {
            if (q == 2) {
                q = cur_val % 2;
                cur_val = (cur_val + q) / 2;
            }
            // Lines past the end of the shape repeat its last entry, as they do in a paragraph, so
            // the line number is capped at the stored count.
            if (cur_val > info(par_shape_ptr()))
                cur_val = info(par_shape_ptr());
            cur_val = mem[par_shape_ptr() + 2 * cur_val - q].b32.s1;
        }
        break;
    case glue_stretch_code:
    case glue_shrink_code:
        scan_glue(glue_val);
        q = cur_val;
        cur_val = (m == glue_stretch_code) ? stretch(q) : shrink(q);
        delete_glue_ref(q);
        break;
    }
    // The level is set after the switch because the scans above may have changed it.
    cur_val_level = dimen_val;
}

// Expects the command already in cur_cmd and cur_chr. Levels are ordered integer, dimension, glue,
// math glue, then identifiers and token lists, and a result may come back at a lower level than
// requested but not at a higher one. A glue result carries a reference that the caller must
// release, as the_toks does.
void scan_something_internal(int32_t level, bool negative)
{
    int32_t m, n, q;

restart:
    m = cur_chr;
    switch (cur_cmd) {
    case ignore_spaces:
        // Modifier 1 marks \primitive rather than \ignorespaces. Resolving it replaces the current
        // command, and if that is now an internal quantity the whole dispatch is repeated so that
        // m is read afresh.
        if (m == 1) {
            resolve_primitive_marker();
            if (cur_cmd >= min_internal && cur_cmd <= max_internal)
                goto restart;
        }
        goto cant_use;

    case def_code:
        scan_usv_num();
        if (m == math_code_base) {
            cur_val1 = math_code(cur_val);
            // XeTeX keeps the character in bits 0 to 20, the class in bits 21 to 23 and the family
            // from bit 24. An active character has no such parts and is reported in the classic
            // form, 0x8000.
            if ((cur_val1 & 0x1FFFFF) == active_math_char) {
                cur_val1 = 0x8000;
            } else {
                int32_t cls = (cur_val1 >> 21) & 0x7;
                int32_t famv = (cur_val1 >> 24) & 0xFF;
                int32_t ch = cur_val1 & 0x1FFFFF;
                // The classic number has four bits for the family and eight for the character.
                // Anything larger would spill into neighbouring fields, so it is reported and read
                // as zero.
                if (famv > 15 || ch > 255) {
                    scan_range_error("Extended mathchar used as mathchar", cur_val1,
                                     "A mathchar number must be between 0 and \"7FFF.", "I changed this one to zero.");
                    cur_val1 = 0;
                } else {
                    // Class 7, family 1 and character 0x61 become 0x7000 + 0x100 + 0x61 = 0x7161.
                    cur_val1 = cls * 0x1000 + famv * 0x100 + ch;
                }
            }
            cur_val = cur_val1;
        } else if (m == del_code_base) {
            cur_val1 = del_code(cur_val);
            // Values from 0x40000000 up use the extended delimiter form, which the classic number
            // cannot express. They are available through \Udelcodenum.
            if (cur_val1 >= 0x40000000) {
                error_here_with_diagnostic("Extended delcode used as delcode");
                capture_to_diagnostic(NULL);
                help_lines(2, "I can only go up to 2147483647='17777777777=\"7FFFFFFF,", "I changed this one to zero.");
                error();
                cur_val = 0;
            } else {
                cur_val = cur_val1;
            }
        } else if (m == sf_code_base) {
            // One word holds two values: the space factor in the low 16 bits and the character
            // class above them. A stored 0x103E8 gives the space factor 1000 here and the class 1
            // in the XeTeX_def_code case.
            cur_val = sf_code(cur_val) % 0x10000;
        } else {
            cur_val = equiv(m + cur_val);
        }
        cur_val_level = int_val;
        break;

    case XeTeX_def_code:
        scan_usv_num();
        if (m == sf_code_base) {
            cur_val = sf_code(cur_val) / 0x10000;
        } else if (m == math_code_base) {
            cur_val = math_code(cur_val);
        } else if (m == math_code_base + 1) {
            error_here_with_diagnostic("Can't use \\Umathcode as a number (try \\Umathcodenum)");
            capture_to_diagnostic(NULL);
            help_lines(2, "\\Umathcode is for setting a mathcode from separate values;",
                       "use \\Umathcodenum to access them as single values.");
            error();
            cur_val = 0;
        } else if (m == del_code_base) {
            cur_val = del_code(cur_val);
        } else {
            error_here_with_diagnostic("Can't use \\Udelcode as a number (try \\Udelcodenum)");
            capture_to_diagnostic(NULL);
            help_lines(2, "\\Udelcode is for setting a delcode from separate values;",
                       "use \\Udelcodenum to access them as single values.");
            error();
            cur_val = 0;
        }
        cur_val_level = int_val;
        break;

    case toks_register:
    case assign_toks:
    case def_family:
    case set_font:
    case def_font:
        // Token lists and fonts cannot be coerced to numbers, so they are accepted only when the
        // caller allows tok_val, as \the does. Otherwise the token goes back to the input and zero
        // is used.
        if (level != tok_val) {
            missing_number_error();
            cur_val = 0;
            cur_val_level = dimen_val;
        } else if (cur_cmd <= assign_toks) {
            if (cur_cmd < assign_toks) {
                // A zero modifier means that a register number follows. Any other value is itself
                // a pointer to a sparse array element, as happens when \toksdef names a register
                // above 255.
                if (m == 0) {
                    scan_register_num();
                    if (cur_val < 256) {
                        cur_val = toks(cur_val);
                    } else {
                        // Registers from 256 up live in a sparse array. Passing false looks the
                        // element up without creating it, so merely reading an unused register
                        // allocates nothing and yields the empty list.
                        find_sa_element(tok_val, cur_val, false);
                        cur_val = (cur_ptr == TEX_NULL) ? TEX_NULL : sa_ptr(cur_ptr);
                    }
                } else {
                    cur_val = sa_ptr(m);
                }
            } else if (cur_chr == XeTeX_inter_char_loc) {
                scan_char_class_not_ignored();
                cur_ptr = cur_val;
                scan_char_class_not_ignored();
                // The two classes are packed into one index of 4096 per left class: classes 1 and
                // 2 give 4098.
                find_sa_element(inter_char_val, cur_ptr * 4096 + cur_val, false);
                cur_val = (cur_ptr == TEX_NULL) ? TEX_NULL : sa_ptr(cur_ptr);
            } else {
                cur_val = equiv(m);
            }
            cur_val_level = tok_val;
        } else {
            // scan_font_ident reads its own first token, so the current one has to be put back.
            // The result is the control sequence that identifies the font, not the font number.
            back_input();
            scan_font_ident();
            cur_val = font_id_base + cur_val;
            cur_val_level = ident_val;
        }
        break;

    case assign_int:
        cur_val = eqtb[m].b32.s1;
        cur_val_level = int_val;
        break;
    case assign_dimen:
        cur_val = eqtb[m].b32.s1;
        cur_val_level = dimen_val;
        break;
    case assign_glue:
        cur_val = equiv(m);
        cur_val_level = glue_val;
        break;
    case assign_mu_glue:
        cur_val = equiv(m);
        cur_val_level = mu_val;
        break;

    case assign_font_dimen:
        find_font_dimen(false);
        // find_font_dimen answers fmem_ptr when the parameter does not exist. Clearing that first
        // free cell makes the read below return zero in that case, so it must come between the
        // two.
        font_info[fmem_ptr].v = 0;
        cur_val = font_info[cur_val].b32.s1;
        cur_val_level = dimen_val;
        break;

    case assign_font_int:
        scan_font_ident();
        if (m == 0) {
            cur_val = hyphen_char[cur_val];
        } else if (m == 1) {
            cur_val = skew_char[cur_val];
        } else {
            // The font moves to n because the glyph or character scan overwrites cur_val. Native
            // fonts index their protrusion codes by glyph, TFM fonts by character.
            n = cur_val;
            if (is_native_font(n))
                scan_glyph_number(n);
            else
                scan_char_num();
            int32_t k = cur_val;
            cur_val = get_cp_code(font_cache_key(n), (uint32_t) k, m == 2 ? left_side : right_side);
        }
        cur_val_level = int_val;
        break;

    case set_aux:
        // Inner modes are the negatives of the outer ones, so the absolute value lets \prevdepth
        // work in internal vertical mode and \spacefactor in restricted horizontal mode.
        if (abs(cur_list.mode) != m) {
            error_here_with_diagnostic("Improper ");
            print_cmd_chr(set_aux, m);
            capture_to_diagnostic(NULL);
            help_lines(4, "You can refer to \\spacefactor only in horizontal mode;",
                       "you can refer to \\prevdepth only in vertical mode; and",
                       "neither of these is meaningful inside \\write. So",
                       "I'm forgetting what you said and using zero instead.");
            error();
            cur_val = 0;
            // The level of the substitute decides how \the prints it: as an integer it reads 0, as
            // a dimension it would read 0.0pt. Numeric callers can lower a dimension to an integer
            // anyway.
            cur_val_level = (level != tok_val) ? dimen_val : int_val;
        } else if (m == vmode) {
            cur_val = prev_depth();
            cur_val_level = dimen_val;
        } else {
            cur_val = space_factor();
            cur_val_level = int_val;
        }
        break;

    case set_prev_graf:
        if (cur_list.mode == 0) {
            cur_val = 0;
        } else {
            // The top of the nest lives in cur_list, so it is stored first to make the array
            // complete. The search then goes down to the nearest vertical list, which owns the
            // paragraph count; it ends because the bottom level is vertical.
            nest[nest_ptr] = cur_list;
            int32_t p = nest_ptr;
            while (abs(nest[p].mode) != vmode)
                p--;
            cur_val = nest[p].pg;
        }
        cur_val_level = int_val;
        break;

    case set_page_int:
        if (m == 0)
            cur_val = dead_cycles;
        else if (m == 1)
            cur_val = insert_penalties;
        else
            cur_val = interaction;
        cur_val_level = int_val;
        break;

    case set_page_dimen:
        // Before anything is on the page, and outside an output routine, page_so_far is not yet
        // set up. The goal, m equal to 0, then reads as max_dimen and the other totals as 0.
        if (page_contents == 0 && !output_active)
            cur_val = (m == 0) ? max_dimen : 0;
        else
            cur_val = page_so_far[m];
        cur_val_level = dimen_val;
        break;

    case set_box_dimen:
        scan_register_num();
        if (cur_val < 256) {
            q = box_reg(cur_val);
        } else {
            find_sa_element(box_val, cur_val, false);
            q = (cur_ptr == TEX_NULL) ? TEX_NULL : sa_ptr(cur_ptr);
        }
        // The modifier is the offset of the wanted field within the box node, so one expression
        // serves width, height and depth. A void box has no node and gives 0.
        cur_val = (q == TEX_NULL) ? 0 : mem[q + m].b32.s1;
        cur_val_level = dimen_val;
        break;

    case set_shape:
        // Codes above par_shape_loc are the e-TeX penalty arrays, which take an index; \parshape
        // itself takes none and reports its number of lines.
        if (m > par_shape_loc) {
            scan_int();
            if (equiv(m) == TEX_NULL || cur_val < 0) {
                cur_val = 0;
            } else {
                // Entry 0 of a penalty array is its length and the entries follow it. Index 0
                // therefore returns the count, and an index past the end returns the last penalty.
                if (cur_val > penalty(equiv(m)))
                    cur_val = penalty(equiv(m));
                cur_val = penalty(equiv(m) + cur_val);
            }
        } else if (par_shape_ptr() == TEX_NULL) {
            cur_val = 0;
        } else {
            cur_val = info(par_shape_ptr());
        }
        cur_val_level = int_val;
        break;

    case char_given:
    case math_given:
    case XeTeX_math_given:
        cur_val = m;
        cur_val_level = int_val;
        break;

    case register_cmd:
        // A modifier outside the static low memory is a pointer to a sparse array element, whose
        // index also encodes the register kind in units of 64. Inside that range it gives the kind
        // as an offset from mem_bot, and the register number is still to be scanned.
        if (m < mem_bot || m > lo_mem_stat_max) {
            cur_val_level = (uint8_t) (sa_index(m) / 64);
            cur_val = (cur_val_level < glue_val) ? sa_int(m) : sa_ptr(m);
        } else {
            scan_register_num();
            cur_val_level = (uint8_t) (m - mem_bot);
            if (cur_val > 255) {
                find_sa_element(cur_val_level, cur_val, false);
                // A sparse register that was never set has no element. It reads as 0, or as
                // zero_glue for the two glue kinds, so that later code still gets a valid
                // specification.
                if (cur_ptr == TEX_NULL)
                    cur_val = (cur_val_level < glue_val) ? 0 : zero_glue;
                else
                    cur_val = (cur_val_level < glue_val) ? sa_int(cur_ptr) : sa_ptr(cur_ptr);
            } else {
                switch (cur_val_level) {
                case int_val: cur_val = count(cur_val); break;
                case dimen_val: cur_val = dimen(cur_val); break;
                case glue_val: cur_val = skip(cur_val); break;
                default: cur_val = mu_skip(cur_val); break;
                }
            }
        }
        break;

    case last_item:
        // The last_item codes are laid out in ascending blocks: last-node queries, integers,
        // dimensions, then glue conversions and expressions. These comparisons depend on that
        // order.
        if (m >= input_line_no_code) {
            if (m >= eTeX_glue) {
                /* Fresh glue: released as it is coerced, copied when negated. */
                if (m < eTeX_mu) {
                    // The conversion consists of scanning at one glue level and labelling the
                    // result with the other: the numbers stay the same and only the unit changes.
                    scan_glue(mu_val);
                    cur_val_level = glue_val;
                } else if (m < eTeX_expr) {
                    scan_glue(glue_val);
                    cur_val_level = mu_val;
                } else {
                    cur_val_level = (uint8_t) (m - eTeX_expr + int_val);
                    scan_expr();
                }
                while (cur_val_level > level) {
                    if (cur_val_level == glue_val) {
                        // The width has to be taken before the reference is dropped, since this
                        // may be the last one and the specification may then be freed.
                        q = cur_val;
                        cur_val = width(q);
                        delete_glue_ref(q);
                    } else if (cur_val_level == mu_val) {
                        mu_error();
                    }
                    cur_val_level--;
                }
                if (negative) {
                    if (cur_val_level >= glue_val) {
                        q = cur_val;
                        // Even freshly scanned glue may be shared with a register, so the signs
                        // are changed in a private copy and the scanned reference is released
                        // afterwards.
                        cur_val = new_spec(q);
                        delete_glue_ref(q);
                        width(cur_val) = -width(cur_val);
                        stretch(cur_val) = -stretch(cur_val);
                        shrink(cur_val) = -shrink(cur_val);
                    } else {
                        cur_val = negate_int(cur_val);
                    }
                }
                // The reference already belongs to the caller. Falling through to the common
                // ending would count it a second time and the specification would never be freed.
                return;
            } else if (m >= XeTeX_dim) {
                fetch_dimen_item(m);
            } else {
                fetch_int_item(m);
            }
        } else {
            fetch_last_node(m);
        }
        break;

    default:
    cant_use:
        error_here_with_diagnostic("You can't use `");
        print_cmd_chr(cur_cmd, cur_chr);
        print_cstr("' after ");
        print_esc_cstr("the");
        capture_to_diagnostic(NULL);
        help_lines(1, "I'm forgetting what you said and using zero instead.");
        error();
        cur_val = 0;
        cur_val_level = (level != tok_val) ? dimen_val : int_val;
        break;
    }

    // Each pass goes down one level. Math glue first reports mu_error and is then treated as glue,
    // glue gives its width, and a dimension becomes an integer by keeping its count of scaled
    // points: 1pt reads as 65536.
    while (cur_val_level > level) {
        if (cur_val_level == glue_val)
            cur_val = width(cur_val);
        else if (cur_val_level == mu_val)
            mu_error();
        cur_val_level--;
    }

    if (negative) {
        if (cur_val_level >= glue_val) {
            // The specification is still owned by a register or parameter, so negating it in place
            // would change that too. new_spec supplies a copy whose single reference passes to the
            // caller.
            cur_val = new_spec(cur_val);
            width(cur_val) = -width(cur_val);
            stretch(cur_val) = -stretch(cur_val);
            shrink(cur_val) = -shrink(cur_val);
        } else {
            cur_val = negate_int(cur_val);
        }
    } else if (cur_val_level >= glue_val && cur_val_level <= mu_val) {
        // The value is shared with its owner, so it gets another reference to balance the caller's
        // later release. The upper bound keeps identifiers and token lists out, as they are not
        // glue.
        add_glue_ref(cur_val);
    }
}

/* ---------------------------------------------------------------- token lists of values */

static inline int32_t store_token(int32_t p, int32_t t)
{
    int32_t q = get_avail();
    link(p) = q;
    info(q) = t;
    return q;
}

// Converts the pool text from b up to pool_ptr into tokens after temp_head and then discards that
// text. Returns the tail, or temp_head itself when the text is empty. With cat 0, spaces become
// space tokens and the rest other characters; a nonzero cat applies to spaces as well.
int32_t str_toks_cat(int32_t b, int32_t cat)
{
    str_room(1);
    int32_t p = temp_head;
    link(p) = TEX_NULL;
    int32_t k = b;
    while (k < pool_ptr) {
        int32_t t = str_pool[k];
        if (t == ' ' && cat == 0) {
            t = space_token;
        } else {
            // The pool stores UTF-16, so a surrogate pair has to become one token: 0xD83D followed
            // by 0xDE00 gives 0x10000 + 0x3D * 1024 + 0x200 = 0x1F600. The bound on k keeps the
            // lookahead within the text.
            if (t >= 0xD800 && t < 0xDC00 && k + 1 < pool_ptr && str_pool[k + 1] >= 0xDC00 &&
                str_pool[k + 1] < 0xE000) {
                k++;
                t = 0x10000 + (t - 0xD800) * 1024 + (str_pool[k] - 0xDC00);
            }
            if (cat == 0)
                t = other_token + t;
            else if (cat == active_char)
                t = cs_token_flag + active_base + t;
            else
                t = max_char_val * cat + t;
        }
        p = store_token(p, t);
        k++;
    }
    // Only the unfinished text at the top of the pool was consumed, so moving the pointer back is
    // enough to release it.
    pool_ptr = b;
    return p;
}

int32_t str_toks(int32_t b) { return str_toks_cat(b, 0); }

// Absorbs a braced text without expanding it and chains its tokens from temp_head. cur_val
// receives the tail, or temp_head for an empty text. The scanner state is saved and restored
// because this can run while another token list is being absorbed.
void scan_general_text(void)
{
    unsigned char s = scanner_status;
    int32_t w = warning_index;
    int32_t d = def_ref;
    int32_t p, q;
    int32_t unbalance = 1;

    scanner_status = absorbing;
    warning_index = cur_cs;
    def_ref = get_avail();
    token_ref_count(def_ref) = TEX_NULL;
    p = def_ref;
    scan_left_brace();
    while (true) {
        get_token();
        // Only brace tokens lie below right_brace_limit, so other tokens skip the counting. For
        // {a{b}c} the balance goes 1, 2, 1, 0 and a{b}c is stored; the final brace ends the loop
        // before it can be appended.
        if (cur_tok < right_brace_limit) {
            if (cur_cmd < right_brace) {
                unbalance++;
            } else {
                unbalance--;
                if (unbalance == 0)
                    break;
            }
        }
        p = store_token(p, cur_tok);
    }
    q = link(def_ref);
    // Only the reference-count cell is returned. The tokens behind it live on, now reachable
    // through temp_head.
    free_avail(def_ref);
    cur_val = (q == TEX_NULL) ? temp_head : p;
    link(temp_head) = q;
    scanner_status = s;
    warning_index = w;
    def_ref = d;
}

int32_t the_toks(void)
{
    int32_t p, q, r, b, c;
    int32_t save_selector;

    if (cur_chr & 1) {
        // The modifier is saved because absorbing the text replaces cur_chr.
        c = cur_chr;
        scan_general_text();
        if (c == unexpanded_code)
            return cur_val;
        save_selector = selector;
        selector = new_string;
        b = pool_ptr;
        // token_show prints what follows a head cell, so a temporary head is put in front of the
        // absorbed tokens. Flushing it then frees the tokens too, before str_toks reuses temp_head
        // for the result.
        p = get_avail();
        link(p) = link(temp_head);
        token_show(p);
        flush_list(p);
        selector = save_selector;
        return str_toks(b);
    }

    get_x_token();
    scan_something_internal(tok_val, false);
    if (cur_val_level >= ident_val) {
        p = temp_head;
        link(p) = TEX_NULL;
        if (cur_val_level == ident_val) {
            p = store_token(p, cs_token_flag + cur_val);
        } else if (cur_val != TEX_NULL) {
            // The first cell of a token list holds its reference count, so copying starts after
            // it. The tokens are copied because the register keeps its own list.
            r = link(cur_val);
            while (r != TEX_NULL) {
                p = store_token(p, info(r));
                r = link(r);
            }
        }
        return p;
    }

    save_selector = selector;
    // Printing is diverted to the string pool, so the normal print routines produce the text. The
    // old selector must be restored before anything else is printed, and b marks where the text
    // starts.
    selector = new_string;
    b = pool_ptr;
    switch (cur_val_level) {
    case int_val: print_int(cur_val); break;
    case dimen_val:
        print_scaled(cur_val);
        print_cstr("pt");
        break;
    case glue_val:
        print_spec(cur_val, "pt");
        // This releases the reference that scan_something_internal handed over with the glue.
        delete_glue_ref(cur_val);
        break;
    case mu_val:
        print_spec(cur_val, "mu");
        delete_glue_ref(cur_val);
        break;
    }
    selector = save_selector;
    q = str_toks(b);
    return q;
}

/* The text of a token list as a new pool string. */
static int32_t tokens_to_string(int32_t p)
{
    // Both the rendering and make_string use the open end of the pool. If another string were
    // being built there, its text would be swallowed into this one.
    if (selector == new_string)
        pdf_error("tokens", "tokens_to_string() called while selector = new_string");
    int32_t save_selector = selector;
    selector = new_string;
    show_token_list(link(p), TEX_NULL, pool_size - pool_ptr);
    selector = save_selector;
    return make_string();
}

// Expands two braced texts, turns each into a pool string and leaves -1, 0 or 1 in cur_val for
// less, equal or greater. The comparison goes by character code, unit by unit, with no regard to
// language or case.
void compare_strings(void)
{
    int32_t s1, s2, i1, i2, j1, j2;
    int32_t save_cur_cs = cur_cs;
    /* \strcmp is expanded inside other absorbing scans (\message, \edef):
     * their list and status must survive the two scans made here. */
    int32_t save_def_ref = def_ref;
    int32_t save_warning_index = warning_index;
    unsigned char save_scanner_status = scanner_status;

    scan_toks(false, true);
    s1 = tokens_to_string(def_ref);
    delete_token_ref(def_ref);
    // scan_toks takes cur_cs as the name to show in runaway messages, and the first scan has
    // changed it. Restoring it makes both scans report the same command.
    cur_cs = save_cur_cs;
    scan_toks(false, true);
    s2 = tokens_to_string(def_ref);
    delete_token_ref(def_ref);

    i1 = str_start_of(s1);
    // A string ends where the next one starts, so the start of s1 + 1 is the exclusive end of s1.
    j1 = str_start_of(s1 + 1);
    i2 = str_start_of(s2);
    j2 = str_start_of(s2 + 1);
    cur_val = 0;
    while (i1 < j1 && i2 < j2) {
        if (str_pool[i1] < str_pool[i2]) {
            cur_val = -1;
            break;
        }
        if (str_pool[i1] > str_pool[i2]) {
            cur_val = 1;
            break;
        }
        i1++;
        i2++;
    }
    if (cur_val == 0) {
        // With no differing unit found, at least one string has run out. Equal ends mean equal
        // strings; otherwise the longer one is greater, so ab against abc gives -1.
        if (i1 == j1 && i2 == j2)
            cur_val = 0;
        else if (i1 < j1)
            cur_val = 1;
        else
            cur_val = -1;
    }

    // Only the newest string can be removed from the pool, so s2 must go first to make s1 the top.
    // The test leaves a string alone if it is not the newest.
    if (s2 == str_ptr - 1)
        flush_string();
    if (s1 == str_ptr - 1)
        flush_string();
    def_ref = save_def_ref;
    warning_index = save_warning_index;
    scanner_status = save_scanner_status;
    cur_val_level = int_val;
}

/* ---------------------------------------------------------------- fonts */

void scan_font_ident(void)
{
    int32_t f, m;
    do {
        get_x_token();
    } while (cur_cmd == spacer);

    if (cur_cmd == def_font) {
        f = cur_font();
    } else if (cur_cmd == set_font) {
        f = cur_chr;
    } else if (cur_cmd == def_family) {
        // cur_chr gives the base for the chosen math size and must be saved before the family
        // number is scanned, since that scan reads further tokens.
        m = cur_chr;
        scan_math_fam_int();
        f = equiv(m + cur_val);
    } else {
        error_here_with_diagnostic("Missing font identifier");
        capture_to_diagnostic(NULL);
        help_lines(2, "I was looking for a control sequence whose", "current meaning has been defined by \\font.");
        // The token that was not a font is put back for later reading, and font 0, the null font,
        // stands in.
        back_error();
        f = 0;
    }
    cur_val = f;
}

// Scans a parameter number and a font, then leaves the font_info index of that parameter in
// cur_val. If there is no such parameter, an error is reported and cur_val equals fmem_ptr, the
// first unused cell.
void find_font_dimen(bool writing)
{
    int32_t f, n;
    scan_int();
    n = cur_val;
    scan_font_ident();
    f = cur_val;

    if (n <= 0) {
        cur_val = fmem_ptr;
    } else {
        // Parameters 2 to 4 are the interword space, its stretch and its shrink, from which
        // font_glue is built and cached. Writing one of them makes the cache stale, so it is
        // dropped and can be built again.
        if (writing && n <= 4 && n >= 2 && font_glue[f] != TEX_NULL) {
            delete_glue_ref(font_glue[f]);
            font_glue[f] = TEX_NULL;
        }
        if (n > font_params[f]) {
            // Parameters lie contiguously, and only the most recently loaded font ends where free
            // font memory begins. An older font cannot grow without running into its successor's
            // data.
            if (f < font_ptr) {
                cur_val = fmem_ptr;
            } else {
                // Each pass adds one zeroed cell to the newest font. Asking a font with 7
                // parameters for number 10 adds 3 cells, and fmem_ptr - 1 is then the index of the
                // tenth. Reading extends the font just as writing does.
                do {
                    if (fmem_ptr == font_mem_size)
                        overflow("font memory", font_mem_size);
                    font_info[fmem_ptr].v = 0;
                    fmem_ptr++;
                    font_params[f]++;
                } while (n != font_params[f]);
                cur_val = fmem_ptr - 1;
            }
        } else {
            cur_val = n + param_base[f];
        }
    }

    // Both failing paths set cur_val to fmem_ptr, and valid indices lie below it, so this one
    // comparison detects them.
    if (cur_val == fmem_ptr) {
        error_here_with_diagnostic("Font ");
        print_esc(text(font_id_base + f));
        print_cstr(" has only ");
        print_int(font_params[f]);
        print_cstr(" fontdimen parameters");
        capture_to_diagnostic(NULL);
        help_lines(2, "To increase the number of font parameters, you must",
                   "use \\fontdimen immediately after the \\font is loaded.");
        error();
    }
}

// Gives the character code to look up in a TFM font, after applying the font's mapping if it has
// one. The result is cut to 16 bits.
int32_t effective_char(bool err_p, int32_t f, int32_t c)
{
    (void) err_p;
    // When xtx_ligature_present is set, the mapping is skipped for this character. The flag counts
    // for one call and is cleared below, so the next character is mapped as usual.
    if (!xtx_ligature_present && font_mapping[f] != NULL)
        c = apply_tfm_font_mapping(font_mapping[f], c);
    xtx_ligature_present = false;
    return c & 0xFFFF;
}
