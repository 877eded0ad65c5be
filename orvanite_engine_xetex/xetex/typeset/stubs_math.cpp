/* Placeholders for math typesetting not built yet; each ends the run naming what is missing. */
#include "xetex.h"

/* ---------------------------------------------------------------- run hooks with nothing to do */

void initialize_math_variables(void) {}
/* ---------------------------------------------------------------- math */

void init_math(void) { typeset_not_built("math formulas"); }
void after_math(void) { typeset_not_built("math formulas"); }
void resume_after_display(void) { typeset_not_built("display math"); }
void math_main_control(void) { command_not_built(); }
void math_ac(void) { command_not_built(); }
void math_left_right(void) { command_not_built(); }
void math_limit_switch(void) { command_not_built(); }
void math_fraction(void) { command_not_built(); }
void math_radical(void) { command_not_built(); }
void sub_sup(void) { command_not_built(); }
void append_choices(void) { command_not_built(); }
void build_choices(void) { typeset_not_built("\\mathchoice"); }
int32_t fin_mlist(int32_t p) { (void)p; typeset_not_built("math lists"); }
