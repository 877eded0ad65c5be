/* The walk over the current list from its head that steps over each
 * discretionary's replacement text (the nodes after it that its replace
 * count covers): it finds the node before the tail, and tells whether the
 * tail lies inside such a text, for the commands that take the last item off
 * a list and for runs of native text that merge with the word at the tail.
 *
 * The walk is a small automaton over the nodes, so it is resumed from a
 * point of the list remembered in the list's nest entry instead of from the
 * head. Native text runs remember that point, always one that has a native
 * word or a discretionary after it: no command takes those off a list but a
 * run's merge, which appends the new word before it unlinks the old one, so
 * the point is never unlinked nor the list before it changed. */
#include "xetex.h"

#include <cassert>

static list_walk_point walk_at_head(void)
{
    int32_t h = cur_list.head;
    return list_walk_point{h, is_disc_node(h) ? replace_count(h) : 0, true};
}

void list_walk_step(list_walk_point &w)
{
    w.node = link(w.node);
    if (w.skip > 0) {
        w.visited = false;
        w.skip--;
    } else {
        w.visited = true;
        w.skip = is_disc_node(w.node) ? replace_count(w.node) : 0;
    }
}

/* Walks from w (with the last native word met in word) to the node before
 * the tail; false when it ran off the end of the list instead. */
static bool walk_to_tail_pred(list_walk_point &w, list_walk_point &word)
{
    int32_t tail = cur_list.tail;
    for (;;) {
        if (w.node == tail)
            return true;
        int32_t next = link(w.node);
        if (next == tail)
            return true;
        if (next == TEX_NULL)
            return false;
        list_walk_step(w);
        if (is_native_word_node(w.node))
            word = w;
    }
}

static list_walk_point walk_from_head(list_walk_point *word)
{
    list_walk_point w = walk_at_head();
    *word = list_walk_point{TEX_NULL, 0, false};
    if (!walk_to_tail_pred(w, *word))
        confusion("walk");
    return w;
}

list_walk_point list_walk_to_tail_pred(list_walk_point *word)
{
    list_walk_point w = cur_list.walk;
    *word = cur_list.walk_word;
    if (w.node == TEX_NULL || w.node == cur_list.tail || !walk_to_tail_pred(w, *word))
        return walk_from_head(word); /* nothing remembered, or not in this list */
#ifndef NDEBUG
    /* The resumed walk must stand where the walk from the head stands. */
    list_walk_point head_word;
    list_walk_point from_head = walk_from_head(&head_word);
    assert(from_head.node == w.node && from_head.skip == w.skip && from_head.visited == w.visited);
    assert(head_word.node == word->node);
#endif
    return w;
}

void list_walk_forget(void)
{
    cur_list.walk = list_walk_point{TEX_NULL, 0, false};
    cur_list.walk_word = list_walk_point{TEX_NULL, 0, false};
}

void list_walk_remember(const list_walk_point &w, const list_walk_point &word)
{
    int32_t tail = cur_list.tail;
    if (w.node == tail || !(is_native_word_node(tail) || is_disc_node(tail)))
        return;
    cur_list.walk = w;
    cur_list.walk_word = word;
}
