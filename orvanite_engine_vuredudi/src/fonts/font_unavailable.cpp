/* The fatal reports of the font placeholders (stubs_*.cpp): a document that
 * needs a font the converter cannot load yet fails clearly instead of
 * producing a PDF without its text. */
#include "fonts/font_stubs.h"

#include "vdd_utils.h"

[[noreturn]] void font_unavailable(const char *font_name) {
  _ov_abort("Font embedding is not available in this converter yet: cannot use font \"%s\"",
            font_name ? font_name : "(unnamed)");
}

[[noreturn]] void font_id_unavailable(int font_id) {
  _ov_abort("Font embedding is not available in this converter yet: no font with id %d",
            font_id);
}


[[noreturn]] void font_file_unavailable(void) {
  _ov_abort("Font files cannot be read by this converter yet");
}
