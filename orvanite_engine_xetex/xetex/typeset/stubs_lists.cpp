/* Placeholders for list building, packaging and box commands not built yet; each ends the run naming what is missing. */
#include "xetex.h"

/* ---------------------------------------------------------------- boxes */

void scan_box(int32_t box_context)
{
    // Spaces and \relax in front of the box are passed over; get_x_token expands macros on the
    // way, so a macro may supply the box command.
    do {
        get_x_token();
    } while (cur_cmd == spacer || cur_cmd == relax);
    if (cur_cmd == make_box) {
        begin_box(box_context);
    } else if (box_context >= 0x40010001 && (cur_cmd == hrule || cur_cmd == vrule)) {
        // A rule is accepted in place of a box only for contexts from 0x40010001 up. With
        // 0x40010000, the same \hrule falls through to the error below.
        typeset_not_built("leaders");
    } else {
        error_here_with_diagnostic("A <box> was supposed to be here");
        capture_to_diagnostic(NULL);
        help_lines(3, "I was expecting to see \\hbox or \\vbox or \\copy or \\box or",
                   "something like that. So you might find something missing in",
                   "your output. But keep trying; you can fix this later.");
        // The unexpected token goes back to the input, so it is read again as an ordinary command
        // after the error instead of being lost.
        back_error();
    }
}
void begin_box(int32_t box_context) { (void)box_context; command_not_built(); }
void package(int32_t c) { (void)c; typeset_not_built("box packaging"); }
void unpackage(void) { command_not_built(); }
void delete_last(void) { command_not_built(); }
void box_error(int32_t n) { (void)n; typeset_not_built("box_error"); }
// The value-returning placeholders have no return statement, so they depend on typeset_not_built
// not coming back; if it ever returned, the caller would receive an undefined node pointer.
int32_t hpack(int32_t p, int32_t w, int32_t m) { (void)p; (void)w; (void)m; typeset_not_built("hpack"); }
int32_t vpackage(int32_t p, int32_t h, int32_t m, int32_t l)
{
    (void)p; (void)h; (void)m; (void)l;
    typeset_not_built("vpackage");
}
void append_to_vlist(int32_t b) { (void)b; typeset_not_built("append_to_vlist"); }
int32_t new_choice(void) { typeset_not_built("new_choice"); }
void just_copy(int32_t p, int32_t h, int32_t t) { (void)p; (void)h; (void)t; typeset_not_built("just_copy"); }
void just_reverse(int32_t p) { (void)p; typeset_not_built("just_reverse"); }
/* ---------------------------------------------------------------- list building */

void new_graf(bool indented) { (void)indented; typeset_not_built("paragraphs"); }
// Here the text names the material that was met, because no single command stands for it;
// command_not_built is called without a text.
void main_loop_character(void) { typeset_not_built("characters in horizontal mode"); }
void app_space(void) { typeset_not_built("interword spaces"); }
void append_glue(void) { command_not_built(); }
void append_kern(void) { command_not_built(); }
void append_penalty(void) { command_not_built(); }
void begin_insert_or_adjust(void) { command_not_built(); }
void append_italic_correction(void) { command_not_built(); }
void append_discretionary(void) { command_not_built(); }
void build_discretionary(void) { typeset_not_built("discretionaries"); }
void make_accent(void) { command_not_built(); }
/* ---------------------------------------------------------------- fonts */

int32_t read_font_info(int32_t u, int32_t nom, int32_t aire, int32_t s)
{
    (void)u; (void)nom; (void)aire; (void)s;
    typeset_not_built("font loading (TFM and native fonts)");
}
int32_t new_character(int32_t f, int32_t c) { (void)f; (void)c; typeset_not_built("new_character"); }
void char_warning(int32_t f, int32_t c) { (void)f; (void)c; typeset_not_built("char_warning"); }
// Unlike its neighbours this one lets the run continue: the mapping is ignored and the character
// code comes back unchanged, so 65 stays 65.
int32_t apply_tfm_font_mapping(void *mapping, int32_t c) { (void)mapping; return c; }
