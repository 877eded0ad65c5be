/* Routines and state of hyphenation patterns and exceptions, line breaking, protrusion, reconstitution, justification,
 * shared with the other stages of the engine. */
#pragma once

#include <stdint.h>

/* ---------------------------------------------------------------- patterns and exceptions */

/* Letters of the word being hyphenated (or the pattern being entered) as
 * lowercase codes, and the hyphen values found for them. */
extern int32_t hc[4100];
extern uint8_t hyf[4100];
/* Base of the current language's saved lowercase codes in the packed trie
 * (0 when it has none), and the current hyphen minimums. */
extern int32_t hyph_index;
extern int32_t l_hyf, r_hyf;

/* INITEX run start: the linked pattern table is empty. */
void reset_pattern_state(void);
/* hyph_index for cur_lang. */
void set_hyph_index(void);
/* The lowercase code of c for hyphenation in the current language. */
int32_t hyph_lc_code(int32_t c);

/* ---------------------------------------------------------------- line breaking */

/* The width array shared by the line breaker and vert_break (entries 1..6). */
extern int32_t active_width[7];
extern int32_t best_height_plus_depth;

/* Hyphenate the word after glue node cur_p while breaking (hyphenating pass). */
void hyphenate_following_word(int32_t cur_p);

/* ---------------------------------------------------------------- protrusion */

int32_t find_protchar_left(int32_t l, bool d);
int32_t find_protchar_right(int32_t l, int32_t r);
extern int32_t last_leftmost_char, last_rightmost_char;

/* Per-paragraph results read by the line builder. */
extern int32_t chosen_break, chosen_end_line;
extern int32_t last_shaped_line, shaped_width, shaped_indent, plain_width, plain_indent;
extern int32_t break_cursor, global_prev_p, first_p;
extern int32_t hu[4100];
scaled char_node_width(int32_t p);
scaled lig_node_width(int32_t p);
/* Build the lines of the paragraph whose breaks were just chosen. */
void justify_lines(bool d);

/* Breaking the open paragraph so far, before a snapshot of the engine is
 * taken, so that the paragraph's end resumes from there in every copy. */
void break_paragraph_ahead(void);
/* The current list loses its tail node p, or closes without being broken. */
void paragraph_loses(int32_t p);
void paragraph_closes(void);
/* Run start: nothing is held from an earlier run's lists. */
void reset_paragraph_ahead(void);
/* Counted so that a paragraph broken ahead sees whether what hyphenation
 * reads changed before its end. */
extern uint64_t lc_code_changes;
extern uint64_t hyph_exception_changes;
