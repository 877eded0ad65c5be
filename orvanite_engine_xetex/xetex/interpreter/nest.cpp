/* The semantic nest: the list being built and the enclosing ones, each with
 * its mode and mode-dependent auxiliary value. */
#include "xetex.h"

// Keeps the innermost list in cur_list and the suspended outer ones in nest[0] to nest[nest_ptr -
// 1]. Each push_nest needs a matching pop_nest, and the two print routines turn a mode number into
// words.
list_state *nest;
int32_t nest_ptr;
int32_t max_nest_stack;
list_state cur_list;
int16_t shown_mode;

void push_nest(void)
{
    // Only a new record depth can reach nest_size, so the limit is tested here, before
    // nest[nest_ptr] is written.
    if (nest_ptr > max_nest_stack) {
        max_nest_stack = nest_ptr;
        if (nest_ptr == nest_size)
            overflow("semantic nest size", nest_size);
    }
    nest[nest_ptr] = cur_list;
    nest_ptr++;
    // The new list is a lone head node; fields not assigned here keep the enclosing list's values.
    cur_list.head = get_avail();
    cur_list.tail = cur_list.head;
    cur_list.pg = 0;
    cur_list.ml = line;
    cur_list.eTeX_aux = TEX_NULL;
    list_walk_forget();
}

void pop_nest(void)
{
    paragraph_closes();
    // Only the head node is freed, so the caller must already have taken the nodes behind it.
    free_avail(cur_list.head);
    dyn_used--;
    nest_ptr--;
    cur_list = nest[nest_ptr];
}

void print_mode(int32_t m)
{
    // The sign picks the family and the quotient the kind: 1 gives 0, vertical; max_command + 2
    // gives 1, horizontal.
    if (m > 0) {
        switch (m / (max_command + 1)) {
        case 0: print_cstr("vertical mode"); break;
        case 1: print_cstr("horizontal mode"); break;
        case 2: print_cstr("display math mode"); break;
        }
    } else if (m == 0) {
        print_cstr("no mode");
    } else {
        switch ((-m) / (max_command + 1)) {
        case 0: print_cstr("internal vertical mode"); break;
        case 1: print_cstr("restricted horizontal mode"); break;
        case 2: print_cstr("math mode"); break;
        }
    }
}

void print_in_mode(int32_t m)
{
    if (m > 0) {
        switch (m / (max_command + 1)) {
        case 0: print_cstr("' in vertical mode"); break;
        case 1: print_cstr("' in horizontal mode"); break;
        case 2: print_cstr("' in display math mode"); break;
        }
    } else if (m == 0) {
        print_cstr("' in no mode");
    } else {
        switch ((-m) / (max_command + 1)) {
        case 0: print_cstr("' in internal vertical mode"); break;
        case 1: print_cstr("' in restricted horizontal mode"); break;
        case 2: print_cstr("' in math mode"); break;
        }
    }
}
