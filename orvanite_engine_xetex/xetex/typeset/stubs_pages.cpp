/* Placeholders for the page builder, vertical breaking and alignment not built yet; each ends the run naming what is missing. */
#include "xetex.h"

void initialize_pagebuilder_variables(void) {}
/* Nothing is on the contribution list until a list builder exists, so the
 * page builder has nothing to do unless something was contributed. */
void build_page(void)
{
    if (link(contrib_head) == TEX_NULL || output_active)
        return;
    typeset_not_built("the page builder");
}
bool do_marks(int32_t a, int32_t l, int32_t q)
{
    (void)a;
    (void)l;
    (void)q;
    return true;
}
int32_t vert_break(int32_t p, int32_t h, int32_t d) { (void)p; (void)h; (void)d; typeset_not_built("vert_break"); }
int32_t prune_page_top(int32_t p, bool s) { (void)p; (void)s; typeset_not_built("prune_page_top"); }
void init_align(void) { command_not_built(); }
void fin_align(void) { typeset_not_built("alignments"); }
void align_peek(void) { typeset_not_built("alignments"); }
