/* The extension command: the file-writing whatsits (\openout, \write,
 * \closeout, \special, \immediate), \setlanguage, \pdfsavepos, the timer and
 * random seed, pictures, single glyphs of native fonts, and the settings of
 * input encodings and the line-break locale.  `ov_insert_special` lets engine
 * code put a \special into the input to be read next. */
#include "xetex.h"

#include <stdlib.h>
#include <string.h>

// Set in do_extension, which makes the seed nonnegative and stores it here before init_randoms
// reads it.
extern int32_t random_seed;

// Appends a node of w words and makes it the tail, so callers fill the remaining fields through
// cur_list.tail straight afterwards. Only type and subtype are set here.
void new_whatsit(int32_t s, int32_t w)
{
    int32_t p = get_node(w);
    type(p) = whatsit_node;
    subtype(p) = (uint16_t) s;
    link(cur_list.tail) = p;
    cur_list.tail = p;
}

/* The stream of \write and \closeout: 0-15 and 18 as given, 17 for a
 * negative number (the log only), 16 for anything else (the terminal). */
static void new_write_whatsit(int32_t w)
{
    // cur_chr serves as the node's subtype, so the node must be made before the scans below
    // overwrite cur_chr.
    new_whatsit(cur_chr, w);
    // The node size tells the commands apart: \openout passes open_node_size and gets the strict
    // 0-15 scan, while \write and \closeout share the lenient one.
    if (w != write_node_size) {
        scan_four_bit_int();
    } else {
        scan_int();
        // For example, -1 becomes 17, 18 stays 18, and 16 or 200 becomes 16.
        if (cur_val < 0)
            cur_val = 17;
        else if (cur_val > 15 && cur_val != 18)
            cur_val = 16;
    }
    write_stream(cur_list.tail) = cur_val;
}

// Expects the rejected number still in cur_val, and leaves 0 there so that the caller can go on
// and store cur_val as usual.
static void bad_glyph_number(void)
{
    scan_range_error("Bad glyph number", cur_val, "A glyph number must be between 0 and 65535.",
                     "I changed this one to zero.");
    cur_val = 0;
}

void do_extension(void)
{
    switch (cur_chr) {
    case open_code:
        new_write_whatsit(open_node_size);
        scan_optional_equals();
        scan_file_name();
        open_name(cur_list.tail) = cur_name;
        open_area(cur_list.tail) = cur_area;
        open_ext(cur_list.tail) = cur_ext;
        break;
    case write_code: {
        // Scanning the stream number changes cur_cs. It is restored because scan_toks uses it to
        // name the command if the text runs away.
        int32_t k = cur_cs;
        new_write_whatsit(write_node_size);
        cur_cs = k;
        // The text is stored unexpanded, since \write expands it only when the node is carried
        // out; \special below passes true and expands at once.
        scan_toks(false, false);
        write_tokens(cur_list.tail) = def_ref;
        break;
    }
    case close_code:
        new_write_whatsit(write_node_size);
        write_tokens(cur_list.tail) = TEX_NULL;
        break;
    case special_code:
        new_whatsit(special_node, write_node_size);
        write_stream(cur_list.tail) = TEX_NULL;
        scan_toks(false, true);
        write_tokens(cur_list.tail) = def_ref;
        break;
    case immediate_code:
        get_x_token();
        // Relies on \openout, \write and \closeout having the lowest codes. Any other token goes
        // back to the input and \immediate has no effect.
        if (cur_cmd == extension && cur_chr <= close_code) {
            int32_t p = cur_list.tail;
            // The recursive call appends an ordinary whatsit, which is carried out and freed at
            // once. p keeps the old tail, whose link must be cleared because it still points to
            // the freed node.
            do_extension();
            out_what(cur_list.tail);
            flush_node_list(cur_list.tail);
            cur_list.tail = p;
            link(p) = TEX_NULL;
        } else {
            back_input();
        }
        break;
    case set_language_code:
        // Restricted modes are the negated values, so abs accepts both kinds of horizontal mode.
        if (abs(cur_list.mode) != hmode) {
            report_illegal_case();
        } else {
            new_whatsit(language_node, small_node_size);
            scan_int();
            // 0, -3 and 256 all select language 0; 1 to 255 are kept.
            if (cur_val <= 0 || cur_val > 255)
                clang() = 0;
            else
                clang() = cur_val;
            what_lang(cur_list.tail) = clang();
            // The node records the hyphenation minima in force now, so later changes to the
            // parameters do not affect text already in the list.
            what_lhm(cur_list.tail) = (uint16_t) norm_min(int_par(left_hyphen_min_code));
            what_rhm(cur_list.tail) = (uint16_t) norm_min(int_par(right_hyphen_min_code));
        }
        break;
    case pdf_save_pos_code: new_whatsit(pdf_save_pos_node, small_node_size); break;
    case reset_timer_code: {
        int32_t secs = 0, micros = 0;
        get_seconds_and_micros(&secs, &micros);
        epochseconds = secs;
        microseconds = micros;
        break;
    }
    case set_random_seed_code:
        scan_int();
        // The seed is made nonnegative: -5 becomes 5. INT32_MIN has no positive counterpart in 32
        // bits, so it becomes INT32_MAX.
        if (cur_val < 0)
            cur_val = (cur_val == INT32_MIN) ? INT32_MAX : -cur_val;
        random_seed = cur_val;
        init_randoms(random_seed);
        break;
    case pic_file_code:
    case pdf_file_code:
        if (abs(cur_list.mode) == mmode)
            report_illegal_case();
        else
            load_picture(cur_chr == pdf_file_code);
        break;
    case glyph_code:
        if (abs(cur_list.mode) == mmode) {
            report_illegal_case();
        } else if (abs(cur_list.mode) == vmode) {
            // Pushes the command back and starts a paragraph, so that it is read again in
            // horizontal mode.
            back_input();
            new_graf(true);
        } else if (is_native_font(cur_font())) {
            new_whatsit(glyph_node, glyph_node_size);
            scan_int();
            if (cur_val < 0 || cur_val > 65535)
                bad_glyph_number();
            native_font(cur_list.tail) = (uint16_t) cur_font();
            native_glyph(cur_list.tail) = (uint16_t) cur_val;
            // Must come last, because it measures the glyph from the font and glyph fields just
            // stored.
            measure_native_glyph(cur_list.tail, int_par(XeTeX_use_glyph_metrics_code) > 0);
        } else {
            not_native_font_error(extension, glyph_code, cur_font());
        }
        break;
    case XeTeX_input_encoding_extension_code: {
        scan_and_pack_name();
        int32_t j = 0;
        int32_t i = get_encoding_mode_and_info(&j);
        if (i == AUTO) {
            error_here_with_diagnostic("Encoding mode `auto' is not valid for \\XeTeXinputencoding");
            capture_to_diagnostic(nullptr);
            help_lines(2, "You can't use `auto' encoding here, only for \\XeTeXdefaultencoding.",
                       "I'll ignore this and leave the current encoding unchanged.");
            error();
        } else if (in_open > 0) {
            // in_open is 0 when no file is being read, and then there is no encoding to switch.
            set_input_file_encoding(input_file[in_open], i, j);
        }
        break;
    }
    case XeTeX_default_encoding_extension_code: {
        scan_and_pack_name();
        int32_t j = 0;
        int32_t i = get_encoding_mode_and_info(&j);
        // Unlike the case above, AUTO is accepted here, as this only records the defaults.
        int_par(XeTeX_default_input_mode_code) = i;
        int_par(XeTeX_default_input_encoding_code) = j;
        break;
    }
    case XeTeX_linebreak_locale_extension_code:
        scan_file_name();
        // An empty name stores 0, so 0 stands for no locale; otherwise the string number itself is
        // the parameter's value.
        if (length(cur_name) == 0)
            int_par(XeTeX_linebreak_locale_code) = 0;
        else
            int_par(XeTeX_linebreak_locale_code) = cur_name;
        break;
    default: confusion("ext1");
    }
}

// Builds the token list \special{text} and pushes it on the input. The pool serves only as scratch
// space for turning the text into tokens.
void ov_insert_special(const char *text)
{
    size_t len = strlen(text);
    // Checked once for the whole text, before the loop appends anything.
    if ((int64_t) pool_ptr + (int64_t) len >= pool_size)
        _ov_abort("string pool overflow");
    pool_pointer b = pool_ptr;
    for (size_t k = 0; k < len; k++)
        append_char((unsigned char) text[k]);

    int32_t head = get_avail();
    // The frozen control sequence keeps its meaning even if the document redefines \special.
    info(head) = cs_token_flag + frozen_special;
    int32_t q = get_avail();
    link(head) = q;
    info(q) = left_brace_token + '{';
    int32_t tail = str_toks_cat(b, 0);
    link(q) = link(temp_head);
    // Empty text yields no tokens, so the closing brace must be linked directly after the opening
    // one.
    if (link(temp_head) == TEX_NULL)
        tail = q;
    int32_t r = get_avail();
    info(r) = right_brace_token + '}';
    link(tail) = r;
    begin_token_list(head, inserted);
}
