/* Placeholders for extensions, shipping out, XDV, SyncTeX and pictures not built yet; each ends the run naming what is missing. */
#include "xetex.h"

void initialize_shipout_variables(void) {}
void deinitialize_shipout_variables(void) {}
void synctex_init_command(void) {}
void synctex_terminate(bool log_is_open) { (void)log_is_open; }
/* The PDF reader's table of picture files belongs to the converter, which
 * defines these when it is linked in; without it there is nothing to open. */
__attribute__((weak)) void pdf_files_init(void) {}
__attribute__((weak)) void pdf_files_close(void) {}
void synctex_start_input(void) {}
/* No page can be shipped out yet, so the XDV file is never begun. */
void finalize_dvi_file(void)
{
    if (total_pages == 0)
        print_nl_cstr("No pages of output.");
}
void new_whatsit(int32_t s, int32_t w) { (void)s; (void)w; typeset_not_built("new_whatsit"); }
void ov_insert_special(const char *text) { (void)text; typeset_not_built("ov_insert_special"); }
void do_extension(void) { command_not_built(); }
/* ---------------------------------------------------------------- pictures */

int32_t count_pdf_file_pages(void) { typeset_not_built("\\XeTeXpdfpagecount"); }
