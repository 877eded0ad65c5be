/* Placeholders for line breaking, protrusion and hyphenation not built yet; each ends the run naming what is missing. */
#include "xetex.h"

/* With no patterns the packed trie is the empty one: 257 empty entries. */
void init_trie(void)
{
    trie_max = 256;
    for (int32_t r = 0; r <= 256; r++) {
        trie_trl[r] = 0;
        trie_tro[r] = min_quarterword;
        trie_trc[r] = 0;
    }
    hyph_start = 0;
    trie_not_ready = false;
}
int32_t char_pw(int32_t p, int32_t side) { (void)p; (void)side; typeset_not_built("char_pw"); }
int32_t new_margin_kern(int32_t w, int32_t p, int32_t side)
{
    (void)w; (void)p; (void)side;
    typeset_not_built("new_margin_kern");
}
void line_break(bool d) { (void)d; typeset_not_built("line breaking"); }
/* ---------------------------------------------------------------- hyphenation */

void new_patterns(void) { typeset_not_built("\\patterns"); }
void new_hyph_exceptions(void) { typeset_not_built("\\hyphenation"); }
