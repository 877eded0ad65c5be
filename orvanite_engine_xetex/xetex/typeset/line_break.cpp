/* Breaking a finished paragraph into lines: the total-fit algorithm over
 * active and passive break nodes with fitness classes and demerits, with the
 * last-line fit, margin protrusion, hyphenating passes and the choice of the
 * result for \looseness. The lines themselves are built by justify_lines
 * (justify.cpp). */
#include "xetex.h"

#include <stdlib.h>
#include <string.h>

/* ---------------------------------------------------------------- break nodes */

enum { very_loose_fit = 0, loose_fit = 1, decent_fit = 2, tight_fit = 3 };
// These are type values in the active list. The first two also serve as the break_type of
// try_break, which copies it into the new active node, so a later break can tell that the line
// before ended in a hyphen.
enum { unhyphenated = 0, hyphenated = 1, delta_node = 2 };
// One header word and six width differences, stored at offsets 1 to 6 to match the indices of the
// width arrays.
static const int32_t delta_node_size = 7;
static const int32_t passive_node_size = 2;
static const int32_t active_node_size_normal = 3;
// The two extra words hold active_short and active_glue. active_node_words fixes one size for the
// whole paragraph, and nodes must be freed with the size they were allocated with.
static const int32_t active_node_size_extended = 5;
// The active list is circular, its head also marking the end. The main loop of try_break returns
// only when the head's line_number exceeds old_l, which can be as high as max_halfword - 1.
static const int32_t last_active = active;

static inline uint16_t &fitness(int32_t p) { return subtype(p); }
static inline int32_t &line_number(int32_t p) { return mem[p + 1].b32.s0; }
static inline int32_t &break_node(int32_t p) { return mem[p + 1].b32.s1; }
static inline int32_t &total_demerits(int32_t p) { return mem[p + 2].b32.s1; }
static inline int32_t &active_short(int32_t p) { return mem[p + 3].b32.s1; }
static inline int32_t &active_glue(int32_t p) { return mem[p + 4].b32.s1; }
static inline int32_t &cur_break(int32_t p) { return mem[p + 1].b32.s1; }
static inline int32_t &prev_break(int32_t p) { return mem[p + 1].b32.s0; }

/* ---------------------------------------------------------------- state */

int32_t active_width[7];
// In the width arrays, index 1 is natural width, 2 to 5 are stretch by order of infinity, 6 is
// shrink, and 0 is unused. This one holds the totals from the active node being looked at to the
// cursor.
static int32_t running_width[7];
// What the margins add to every line: \leftskip plus \rightskip, and \emergencystretch once the
// last pass has begun.
static int32_t background_width[7];
// The totals a line starting at the current break begins with: the background, corrected for what
// vanishes or appears at the break.
static int32_t after_break_width[7];

int32_t break_cursor;
int32_t global_prev_p;
int32_t first_p;
static bool breaks_allowed;
// Chains the passive nodes through link so they can be freed together; the path of chosen breaks
// runs through prev_break instead.
int32_t passive_list;
// For each fitness class, the best way found so far to reach the cursor among the active nodes of
// the current group of line numbers. awful_bad marks a class with no candidate.
static int32_t best_class_demerits[4];
static int32_t best_class_break[4];
static int32_t best_class_line[4];
static int32_t best_class_shortfall[4];
static int32_t best_class_glue[4];
static int32_t least_demerits;
static int32_t badness_limit;
static bool hyphenating_pass;
static bool last_resort_pass;
int32_t last_shaped_line;
int32_t shaped_width, shaped_indent, plain_width, plain_indent;
// Active nodes with line numbers above this are treated as one group, since the lines they start
// have the same width and their number no longer matters.
static int32_t uniform_line_from;
int32_t chosen_break;
int32_t chosen_end_line;
static int32_t achieved_looseness;
bool fit_last_line;
int32_t par_fill_glue_node;
static int32_t par_fill_stretch[3];
static bool shrink_error_pending;
static int32_t par_language, par_left_hyphen_min, par_right_hyphen_min;
// Width of the pre-break text of the discretionary being tried. active_width includes it only
// during the call to try_break.
static int32_t disc_pre_width;
static int32_t active_node_words;

/* ---------------------------------------------------------------- widths */

static inline scaled tfm_char_width(int32_t f, int32_t c)
{
    // A character outside the font's range counts as zero width, which also keeps the table lookup
    // below within the font.
    if (f < 0 || f > font_ptr || c < font_bc[f] || c > font_ec[f])
        return 0;
    memory_cell i = font_info[char_base[f] + c];
    return font_info[width_base[f] + i.b16.s3].b32.s1;
}

/* Width of a character node, through the font's character mapping. */
scaled char_node_width(int32_t p)
{
    int32_t f = font(p);
    return tfm_char_width(f, effective_char(true, f, character(p)));
}

/* Width of a ligature's character, which was mapped when it was formed. */
scaled lig_node_width(int32_t p)
{
    int32_t f = font(lig_char(p));
    xtx_ligature_present = true;
    int32_t c = effective_char(true, f, character(lig_char(p)));
    return tfm_char_width(f, c);
}

// These whatsits take up width in a line. scan_paragraph passes over the others, while
// disc_node_width treats them as an internal error.
static inline bool is_native_width_whatsit(int32_t p)
{
    int32_t s = subtype(p);
    return s == native_word_node || s == native_word_node_AT || s == glyph_node || s == pic_node || s == pdf_node;
}

/* Width of a node of a discretionary's texts; `what` names the internal error. */
static scaled disc_node_width(int32_t s, const char *what_whatsit, const char *what_other)
{
    if (is_char_node(s))
        return char_node_width(s);
    switch (type(s)) {
    case ligature_node: return lig_node_width(s);
    case hlist_node:
    case vlist_node:
    case rule_node:
    case kern_node: return width(s);
    case whatsit_node:
        if (is_native_width_whatsit(s))
            return width(s);
        confusion(what_whatsit);
    default: confusion(what_other);
    }
}

/* ---------------------------------------------------------------- infinite shrink */

static int32_t finite_shrink(int32_t p)
{
    // The flag is raised by begin_breaking, so the error is reported once per paragraph and later
    // infinite shrinks are corrected without a message.
    if (shrink_error_pending) {
        shrink_error_pending = false;
        error_here_with_diagnostic("Infinite glue shrinkage found in a paragraph");
        capture_to_diagnostic(NULL);
        help_lines(5, "The paragraph just ended includes some glue that has",
                   "infinite shrinkability, e.g., `\\hskip 0pt minus 1fil'.",
                   "Such glue doesn't belong there---it allows a paragraph",
                   "of any length to fit on one line. But it's safe to proceed,",
                   "since the offensive shrinkability has been made finite.");
        error();
    }
    // The specification may be shared with other glue, so a copy is changed and the caller's
    // reference to the old one is released. The caller must store the returned pointer in its
    // place.
    int32_t q = new_spec(p);
    shrink_order(q) = normal;
    delete_glue_ref(p);
    return q;
}

// An infinite order with zero shrink does no harm and is not counted.
static inline bool has_infinite_shrink(int32_t g) { return shrink_order(g) != normal && shrink(g) != 0; }

/* ---------------------------------------------------------------- try_break */

static void try_break(int32_t pi, int32_t break_type)
{
    // With semantic pagination only the break at the end of the paragraph is accepted, where the
    // cursor is null, so the whole paragraph becomes one line.
    if (semantic_pagination_enabled && break_cursor != TEX_NULL)
        return;
    // A penalty of inf_penalty or more forbids the break. One of -inf_penalty or less forces it
    // and is set to exactly eject_penalty, because the tests below compare for equality.
    if (abs(pi) >= inf_penalty) {
        if (pi > 0)
            return;
        pi = eject_penalty;
    }
    // after_break_width is the same for all nodes created in one call, so it is worked out once,
    // and only if some candidate exists.
    bool no_break_yet = true;
    int32_t prev_r = active;
    int32_t prev_prev_r = TEX_NULL;
    int32_t old_l = 0;
    int32_t line_width = 0;
    for (int k = 1; k <= 6; k++)
        running_width[k] = active_width[k];

    // Walks the active nodes in order of line number. Each is tried as the start of a line ending
    // at the cursor; when the line number rises, the best candidates of the finished group become
    // active nodes in front of r.
    for (;;) {
        int32_t r = link(prev_r);
        if (type(r) == delta_node) {
            for (int k = 1; k <= 6; k++)
                running_width[k] = wrap_add(running_width[k], mem[r + k].b32.s1);
            // While prev_r is a delta node, prev_prev_r is the node before it, which is needed if
            // that delta has to be removed.
            prev_prev_r = prev_r;
            prev_r = r;
            continue;
        }
        int32_t l = line_number(r);
        if (l > old_l) {
            // Breaks that end line uniform_line_from start lines of the uniform width, just like
            // those from later lines. Their insertion is therefore put off until the end of the
            // list, so that all of them compete.
            if (least_demerits < awful_bad && (old_l != uniform_line_from || r == last_active)) {
                if (no_break_yet) {
                    no_break_yet = false;
                    for (int k = 1; k <= 6; k++)
                        after_break_width[k] = background_width[k];
                    int32_t s = break_cursor;
                    // Cancels what the scan does to active_width after this call. With pre-break
                    // width 3, replaced text 5 and post-break text 2, the correction is -5 + 2 + 3
                    // = 0; the scan then subtracts 3 and adds 5, leaving 2, the width that opens
                    // the new line.
                    if (break_type > unhyphenated && break_cursor != TEX_NULL) {
                        int32_t t = replace_count(break_cursor);
                        int32_t v = break_cursor;
                        s = post_break(break_cursor);
                        while (t > 0 && link(v) != TEX_NULL) {
                            t--;
                            v = link(v);
                            after_break_width[1] = wrap_sub(after_break_width[1], disc_node_width(v, "disc1a", "disc1"));
                        }
                        while (s != TEX_NULL) {
                            after_break_width[1] = wrap_add(after_break_width[1], disc_node_width(s, "disc2a", "disc2"));
                            s = link(s);
                        }
                        after_break_width[1] = wrap_add(after_break_width[1], disc_pre_width);
                        // Post-break text protects what follows it, so s stays null and nothing
                        // more is discarded. Without it, discarding starts after the last replaced
                        // node.
                        if (post_break(break_cursor) == TEX_NULL)
                            s = link(v);
                    }
                    // Glue, penalties, math nodes and explicit kerns after the break vanish at the
                    // start of a line. The scan will still add their widths, so they are
                    // subtracted in advance.
                    while (s != TEX_NULL) {
                        if (is_char_node(s))
                            break;
                        bool stop = false;
                        switch (type(s)) {
                        case glue_node: {
                            int32_t v = glue_ptr(s);
                            after_break_width[1] = wrap_sub(after_break_width[1], width(v));
                            after_break_width[2 + stretch_order(v)] = wrap_sub(after_break_width[2 + stretch_order(v)], stretch(v));
                            after_break_width[6] = wrap_sub(after_break_width[6], shrink(v));
                            break;
                        }
                        case penalty_node: break;
                        case math_node: after_break_width[1] = wrap_sub(after_break_width[1], width(s)); break;
                        case kern_node:
                            if (subtype(s) != explicit_kern)
                                stop = true;
                            else
                                after_break_width[1] = wrap_sub(after_break_width[1], width(s));
                            break;
                        default: stop = true; break;
                        }
                        if (stop)
                            break;
                        s = link(s);
                    }
                }
                // The widths summed up to the new nodes must equal after_break_width. A delta just
                // before them is amended; at the head active_width itself is set; elsewhere a new
                // delta is inserted. With an old delta of 10, a running width of 50 and a target
                // of 5, the delta becomes 10 - 50 + 5 = -35.
                if (type(prev_r) == delta_node) {
                    for (int k = 1; k <= 6; k++)
                        mem[prev_r + k].b32.s1 = wrap_add(wrap_sub(mem[prev_r + k].b32.s1, running_width[k]), after_break_width[k]);
                } else if (prev_r == active) {
                    for (int k = 1; k <= 6; k++)
                        active_width[k] = after_break_width[k];
                } else {
                    int32_t q = get_node(delta_node_size);
                    link(q) = r;
                    type(q) = delta_node;
                    subtype(q) = 0;
                    for (int k = 1; k <= 6; k++)
                        mem[q + k].b32.s1 = wrap_sub(after_break_width[k], running_width[k]);
                    link(prev_r) = q;
                    prev_prev_r = prev_r;
                    prev_r = q;
                }
                // A class gets a node only if its demerits are within \adjdemerits of the best:
                // with a best of 2500 and 10000 allowed, up to 12500. The cap at awful_bad - 1
                // keeps empty classes out and prevents overflow.
                if (abs(int_par(adj_demerits_code)) >= awful_bad - least_demerits)
                    least_demerits = awful_bad - 1;
                else
                    least_demerits += abs(int_par(adj_demerits_code));
                for (int fit_class = very_loose_fit; fit_class <= tight_fit; fit_class++) {
                    if (best_class_demerits[fit_class] <= least_demerits) {
                        // The passive node records this break and the passive node of the best
                        // predecessor. It outlives the active nodes that refer to it, so the path
                        // can still be followed after those are deactivated.
                        int32_t q = get_node(passive_node_size);
                        link(q) = passive_list;
                        passive_list = q;
                        cur_break(q) = break_cursor;
                        prev_break(q) = best_class_break[fit_class];
                        q = get_node(active_node_words);
                        break_node(q) = passive_list;
                        // The number of the line that will start at this break, one more than that
                        // of the line it ends.
                        line_number(q) = best_class_line[fit_class] + 1;
                        fitness(q) = (uint16_t) fit_class;
                        type(q) = (uint16_t) break_type;
                        total_demerits(q) = best_class_demerits[fit_class];
                        if (fit_last_line) {
                            active_short(q) = best_class_shortfall[fit_class];
                            active_glue(q) = best_class_glue[fit_class];
                        }
                        link(q) = r;
                        link(prev_r) = q;
                        prev_r = q;
                    }
                    best_class_demerits[fit_class] = awful_bad;
                }
                least_demerits = awful_bad;
                // The delta placed before the new nodes changed the sum for the nodes after them,
                // so a second delta, the opposite of that change, brings it back to running_width.
                if (r != last_active) {
                    int32_t q = get_node(delta_node_size);
                    link(q) = r;
                    type(q) = delta_node;
                    subtype(q) = 0;
                    for (int k = 1; k <= 6; k++)
                        mem[q + k].b32.s1 = wrap_sub(running_width[k], after_break_width[k]);
                    link(prev_r) = q;
                    prev_prev_r = prev_r;
                    prev_r = q;
                }
            }
            if (r == last_active)
                return;
            if (l > uniform_line_from) {
                line_width = plain_width;
                // This value keeps all the remaining nodes in one group, as only the line number
                // of the list head is greater.
                old_l = max_halfword - 1;
            } else {
                old_l = l;
                if (l > last_shaped_line)
                    line_width = plain_width;
                else if (par_shape_ptr() == TEX_NULL)
                    line_width = shaped_width;
                else
                    line_width = mem[par_shape_ptr() + 2 * l].b32.s1;
            }
        }

        /* the demerits of a line from r to the cursor */
        bool artificial_demerits = false;
        // How much the line's glue must stretch, or shrink when negative, to reach line_width.
        int32_t shortfall;
        int32_t b = 0;
        int32_t fit_class = decent_fit;
        int32_t g = 0;
        bool node_r_stays_active;
        if (semantic_pagination_enabled) {
            shortfall = 0;
            artificial_demerits = true;
        } else {
            // Above 1, the protrusion setting also affects the choice of breaks: the characters at
            // both ends of the line hang into the margins, so the line has that much more to fill.
            shortfall = line_width - running_width[1];
            if (int_par(XeTeX_protrude_chars_code) > 1) {
                int32_t lb = (break_node(r) == TEX_NULL) ? first_p : cur_break(break_node(r));
                int32_t rp;
                // At a discretionary with pre-break text, the line ends with the last node of that
                // text, which is not in the main list yet.
                if (break_cursor != TEX_NULL && !is_char_node(break_cursor) && type(break_cursor) == disc_node &&
                    pre_break(break_cursor) != TEX_NULL) {
                    rp = pre_break(break_cursor);
                    while (link(rp) != TEX_NULL)
                        rp = link(rp);
                } else {
                    rp = find_protchar_right(lb, prev_rightmost(global_prev_p, break_cursor));
                }
                int32_t lp;
                // A line that began at a discretionary starts with its post-break text or, lacking
                // that, with the first node after the replaced ones.
                if (lb != TEX_NULL && !is_char_node(lb) && type(lb) == disc_node) {
                    if (post_break(lb) != TEX_NULL) {
                        lp = post_break(lb);
                    } else {
                        lp = link(lb);
                        for (int32_t k = replace_count(lb); k > 0 && lp != TEX_NULL; k--)
                            lp = link(lp);
                        lp = find_protchar_left(lp, true);
                    }
                } else {
                    lp = find_protchar_left(lb, true);
                }
                shortfall += char_pw(lp, left_side) + char_pw(rp, right_side);
            }
        }
        bool found = false;
        if (shortfall > 0) {
            // Infinite stretch fills any shortfall at no cost, so the badness is 0 unless the
            // last-line fit below applies.
            if (running_width[3] != 0 || running_width[4] != 0 || running_width[5] != 0) {
                if (fit_last_line) {
                    if (break_cursor == TEX_NULL) {
                        /* the last line: fit it to the one before */
                        if (active_short(r) != 0 && active_glue(r) > 0 && running_width[3] == par_fill_stretch[0] &&
                            running_width[4] == par_fill_stretch[1] && running_width[5] == par_fill_stretch[2]) {
                            // The sign of active_short tells whether the line before stretched or
                            // shrank, and so which of this line's totals is to be scaled.
                            g = (active_short(r) > 0) ? running_width[2] : running_width[6];
                            if (g > 0) {
                                arith_error = false;
                                // Applies the previous line's glue ratio to this line. If that
                                // line stretched by 4 out of 8 and this one can stretch by 6, g is
                                // 3; a \lastlinefit of 500 then halves it to 1.5.
                                g = fract(g, active_short(r), active_glue(r), max_dimen);
                                if (int_par(last_line_fit_code) < 1000)
                                    g = fract(g, int_par(last_line_fit_code), 1000, max_dimen);
                                // On overflow the largest dimension is used, with the sign g would
                                // have had.
                                if (arith_error)
                                    g = (active_short(r) > 0) ? max_dimen : -max_dimen;
                                if (g > 0) {
                                    if (g > shortfall)
                                        g = shortfall;
                                    if (g > 7230584 && running_width[2] < 1663497) {
                                        b = inf_bad;
                                        fit_class = very_loose_fit;
                                    } else {
                                        b = badness(g, running_width[2]);
                                        fit_class = b > 12 ? (b > 99 ? very_loose_fit : loose_fit) : decent_fit;
                                    }
                                    found = true;
                                } else if (g < 0) {
                                    // A last line cannot shrink by more than the shrink it has.
                                    if (-g > running_width[6])
                                        g = -running_width[6];
                                    b = badness(-g, running_width[6]);
                                    fit_class = b > 12 ? tight_fit : decent_fit;
                                    found = true;
                                }
                            }
                        }
                    }
                    // A zero shortfall stored in the active node means no fit was made; line_break
                    // then leaves \parfillskip as it is.
                    if (!found)
                        shortfall = 0;
                }
                if (!found) {
                    b = 0;
                    fit_class = decent_fit;
                }
            } else if (shortfall > 7230584 && running_width[2] < 1663497) {
                b = inf_bad;
                fit_class = very_loose_fit;
            } else {
                // Badness is about 100 times the cube of the stretch ratio. A shortfall of 3
                // against a stretch of 6 gives 12, still decent; a ratio of 1 gives 100, which is
                // very loose.
                b = badness(shortfall, running_width[2]);
                fit_class = b > 12 ? (b > 99 ? very_loose_fit : loose_fit) : decent_fit;
            }
        } else {
            // Shrink cannot go past its limit, so the line is overfull. inf_bad + 1 exceeds any
            // badness_limit that start_pass allows and makes r inactive below.
            if (-shortfall > running_width[6])
                b = inf_bad + 1;
            else
                b = badness(-shortfall, running_width[6]);
            fit_class = b > 12 ? tight_fit : decent_fit;
        }
        // Stores the shortfall and the glue available to meet it, from which a following last line
        // takes its ratio. A fitted last line already has its own g and keeps it.
        if (fit_last_line && !found) {
            if (break_cursor == TEX_NULL)
                shortfall = 0;
            if (shortfall > 0)
                g = running_width[2];
            else if (shortfall < 0)
                g = running_width[6];
            else
                g = 0;
        }

        bool deactivate = false;
        bool record = true;
        // If the line is overfull, later breaks only make it longer; if the break is forced, no
        // line may run past it. Either way r cannot start any further line.
        if (b > inf_bad || pi == eject_penalty) {
            // In the last pass, the only active node left with no candidate recorded is accepted
            // at zero added demerits. Otherwise the active list would become empty and the
            // paragraph would have no breaks.
            if (last_resort_pass && least_demerits == awful_bad && link(r) == last_active && prev_r == active)
                artificial_demerits = true;
            else if (b > badness_limit) {
                record = false;
            }
            node_r_stays_active = false;
            deactivate = true;
        } else {
            // r stays in the list, so the walk moves past it. In the other branch prev_r must
            // remain the node before r, since r is unlinked through it.
            prev_r = r;
            if (b > badness_limit)
                continue;
            node_r_stays_active = true;
        }

        if (record) {
            int32_t d;
            if (artificial_demerits) {
                d = 0;
            } else {
                // With \linepenalty 10 and badness 12 the line costs 22 * 22 = 484. A break
                // penalty of 50 adds 2500, one of -50 takes 2500 away, and a forced break adds
                // nothing here.
                d = int_par(line_penalty_code) + b;
                if (abs(d) >= 10000)
                    d = 100000000;
                else
                    d = d * d;
                if (pi != 0) {
                    if (pi > 0)
                        d += pi * pi;
                    else if (pi > eject_penalty)
                        d -= pi * pi;
                }
                // Two hyphenated breaks in a row. line_break passes hyphenated for the paragraph's
                // end too, where the cursor is null, so a hyphen closing the line before the last
                // costs \finalhyphendemerits.
                if (break_type == hyphenated && type(r) == hyphenated) {
                    if (break_cursor != TEX_NULL)
                        d += int_par(double_hyphen_demerits_code);
                    else
                        d += int_par(final_hyphen_demerits_code);
                }
                // Neighbouring classes may follow each other freely; a tight line (3) next to a
                // loose one (1) is charged.
                if (abs(fit_class - (int32_t) fitness(r)) > 1)
                    d += int_par(adj_demerits_code);
            }
            /* a long run of hopeless lines must not wrap the total around */
            int64_t total = (int64_t) d + total_demerits(r);
            d = total > awful_bad - 1 ? awful_bad - 1 : (int32_t) total;
            // On equal demerits the later candidate wins.
            if (d <= best_class_demerits[fit_class]) {
                best_class_demerits[fit_class] = d;
                best_class_break[fit_class] = break_node(r);
                best_class_line[fit_class] = l;
                if (fit_last_line) {
                    best_class_shortfall[fit_class] = shortfall;
                    best_class_glue[fit_class] = g;
                }
                if (d < least_demerits)
                    least_demerits = d;
            }
            if (node_r_stays_active)
                continue;
        }
        (void) deactivate;

        /* deactivate node r */
        link(prev_r) = link(r);
        // From here the list is repaired so that no delta node comes first or last and no two are
        // adjacent.
        free_node(r, active_node_words);
        // The first active node is gone. A delta after it is folded into active_width, which
        // always describes the distance from the first active node.
        if (prev_r == active) {
            r = link(active);
            if (type(r) == delta_node) {
                for (int k = 1; k <= 6; k++)
                    active_width[k] = wrap_add(active_width[k], mem[r + k].b32.s1);
                for (int k = 1; k <= 6; k++)
                    running_width[k] = active_width[k];
                link(active) = link(r);
                free_node(r, delta_node_size);
            }
        } else if (type(prev_r) == delta_node) {
            r = link(prev_r);
            // The delta now has no active node after it. Its effect on running_width is undone and
            // it is removed, with prev_r stepping back to the node before it.
            if (r == last_active) {
                for (int k = 1; k <= 6; k++)
                    running_width[k] = wrap_sub(running_width[k], mem[prev_r + k].b32.s1);
                link(prev_prev_r) = last_active;
                free_node(prev_r, delta_node_size);
                prev_r = prev_prev_r;
            } else if (type(r) == delta_node) {
                // Two deltas have met and are merged into the first: +5 and -3 become +2.
                // running_width takes in the second, which the walk has not passed yet.
                for (int k = 1; k <= 6; k++)
                    running_width[k] = wrap_add(running_width[k], mem[r + k].b32.s1);
                for (int k = 1; k <= 6; k++)
                    mem[prev_r + k].b32.s1 = wrap_add(mem[prev_r + k].b32.s1, mem[r + k].b32.s1);
                link(prev_r) = link(r);
                free_node(r, delta_node_size);
            }
        }
    }
}

/* ---------------------------------------------------------------- line_break */

static void free_break_nodes(void)
{
    // Frees by node type, with active_node_words as the size of active nodes, so that variable
    // must still have the value they were allocated with. chosen_break is no longer valid
    // afterwards.
    int32_t q = link(active);
    while (q != last_active) {
        int32_t n = link(q);
        if (type(q) == delta_node)
            free_node(q, delta_node_size);
        else
            free_node(q, active_node_words);
        q = n;
    }
    q = passive_list;
    while (q != TEX_NULL) {
        int32_t n = link(q);
        free_node(q, passive_node_size);
        q = n;
    }
    link(active) = last_active;
    passive_list = TEX_NULL;
}

/* Try a break at glue or after an explicit kern or math node. */
static void kern_break(int32_t p)
{
    int32_t n = link(p);
    // The break comes before the kern or math width is added, so that width does not count in a
    // line ending here. It is allowed only when glue follows.
    if (n != TEX_NULL && !is_char_node(n) && breaks_allowed && type(n) == glue_node)
        try_break(0, unhyphenated);
    active_width[1] = wrap_add(active_width[1], width(p));
}

// Reaching the end or the stop leaves the breaks usable. A failed pass has run out of active nodes
// and calls for the next pass; giving up happens only when scanning ahead.
enum scan_end { scan_reached_end, scan_reached_stop, scan_pass_failed, scan_given_up };

/* Scan the paragraph on from break_cursor, up to stop (not scanned) or the
 * end. Ahead of the paragraph's end (stop not null) the scan gives up where
 * the list asks for what only the end may do: an error for infinite shrink. */
static scan_end scan_paragraph(int32_t stop)
{
    int32_t prev_p = global_prev_p;
    while (break_cursor != TEX_NULL && break_cursor != stop && link(active) != last_active) {
        // A run of characters holds no legal break, so its widths are added in one go. The stop is
        // a glue node and therefore ends the run, which is why the inner loop need not test for
        // it.
        if (is_char_node(break_cursor)) {
            prev_p = break_cursor;
            global_prev_p = break_cursor;
            do {
                active_width[1] = wrap_add(active_width[1], char_node_width(break_cursor));
                break_cursor = link(break_cursor);
            } while (break_cursor != TEX_NULL && is_char_node(break_cursor));
            if (break_cursor == TEX_NULL || break_cursor == stop)
                break;
        }
        int32_t p = break_cursor;
        switch (type(p)) {
        case hlist_node:
        case vlist_node:
        case rule_node: active_width[1] = wrap_add(active_width[1], width(p)); break;
        case whatsit_node:
            // A language change within the paragraph must reach the hyphenator before the next
            // word does.
            if (subtype(p) == language_node) {
                cur_lang = what_lang(p);
                l_hyf = what_lhm(p);
                r_hyf = what_rhm(p);
                set_hyph_index();
            } else if (is_native_width_whatsit(p)) {
                active_width[1] = wrap_add(active_width[1], width(p));
            }
            break;
        case glue_node: {
            if (breaks_allowed) {
                // Glue is a legal break only after something that is not discarded, so a second
                // glue in a row offers none.
                if (is_char_node(prev_p) || type(prev_p) < math_node ||
                    (type(prev_p) == kern_node && subtype(prev_p) != explicit_kern))
                    try_break(0, unhyphenated);
            }
            if (has_infinite_shrink(glue_ptr(p))) {
                if (stop != TEX_NULL)
                    return scan_given_up;
                glue_ptr(p) = finite_shrink(glue_ptr(p));
            }
            int32_t q = glue_ptr(p);
            active_width[1] = wrap_add(active_width[1], width(q));
            active_width[2 + stretch_order(q)] = wrap_add(active_width[2 + stretch_order(q)], stretch(q));
            active_width[6] = wrap_add(active_width[6], shrink(q));
            // Runs after the break at this glue has been tried, and before the scan enters the
            // word, so discretionaries put into it are met as the scan goes on.
            if (hyphenating_pass && breaks_allowed)
                hyphenate_following_word(p);
            break;
        }
        case kern_node:
            if (subtype(p) == explicit_kern)
                kern_break(p);
            else
                active_width[1] = wrap_add(active_width[1], width(p));
            break;
        case ligature_node: active_width[1] = wrap_add(active_width[1], lig_node_width(p)); break;
        case disc_node: {
            int32_t s = pre_break(p);
            disc_pre_width = 0;
            if (s == TEX_NULL) {
                try_break(int_par(ex_hyphen_penalty_code), hyphenated);
            } else {
                do {
                    disc_pre_width = wrap_add(disc_pre_width, disc_node_width(s, "disc3a", "disc3"));
                    s = link(s);
                } while (s != TEX_NULL);
                // The pre-break text counts only in a line that ends here, so its width is added
                // for the trial and taken off again.
                active_width[1] = wrap_add(active_width[1], disc_pre_width);
                try_break(int_par(hyphen_penalty_code), hyphenated);
                active_width[1] = wrap_sub(active_width[1], disc_pre_width);
            }
            int32_t r = replace_count(p);
            s = link(p);
            // The replaced nodes are measured here and stepped over, so no break is tried inside
            // them. The cursor is already past them, hence the continue, which skips the common
            // advance below.
            while (r > 0 && s != TEX_NULL) {
                active_width[1] = wrap_add(active_width[1], disc_node_width(s, "disc4a", "disc4"));
                r--;
                s = link(s);
            }
            prev_p = p;
            global_prev_p = p;
            break_cursor = s;
            continue;
        }
        case math_node:
            // An even subtype opens a formula and forbids breaks at glue and kerns; an odd one
            // closes it and allows them again. Direction nodes, from L_code up, leave the setting
            // alone.
            if (subtype(p) < L_code)
                breaks_allowed = (subtype(p) & 1) != 0;
            kern_break(p);
            break;
        case penalty_node: try_break(penalty(p), unhyphenated); break;
        case mark_node:
        case ins_node:
        case adjust_node: break;
        default: confusion("paragraph");
        }
        prev_p = break_cursor;
        global_prev_p = break_cursor;
        break_cursor = link(break_cursor);
    }
    // This is reported even if the active list has run empty; line_break checks the list itself
    // after the final try_break.
    if (break_cursor == TEX_NULL)
        return scan_reached_end;
    return link(active) == last_active ? scan_pass_failed : scan_reached_stop;
}

/* ---------------------------------------------------------------- one paragraph's breaking */

/* Everything the breaker derives from the parameters before its first pass:
 * the left and right skips, the last-line fit, the paragraph's shape and the
 * first pass's tolerance. par_fill is the \parfillskip glue the paragraph
 * ends with, hmode_pg the horizontal list's prev_graf (its language and
 * hyphen minimums). */
static void begin_breaking(int32_t par_fill, int32_t hmode_pg)
{
    // prev_graf of a horizontal list packs three values. Left minimum 2, right minimum 3 and
    // language 0 give 2 * 0x400000 + 3 * 65536 = 8585216, which these divisions take apart again.
    par_language = hmode_pg % 256;
    par_left_hyphen_min = hmode_pg / 0x400000;
    par_right_hyphen_min = (hmode_pg / 65536) % 64;

    shrink_error_pending = true;
    // Must come before the background widths are summed, because those use a single finite shrink
    // total.
    if (has_infinite_shrink(glue_par(left_skip_code)))
        glue_par(left_skip_code) = finite_shrink(glue_par(left_skip_code));
    if (has_infinite_shrink(glue_par(right_skip_code)))
        glue_par(right_skip_code) = finite_shrink(glue_par(right_skip_code));
    int32_t q = glue_par(left_skip_code);
    int32_t r = glue_par(right_skip_code);
    background_width[1] = wrap_add(width(q), width(r));
    for (int k = 2; k <= 5; k++)
        background_width[k] = 0;
    background_width[2 + stretch_order(q)] = wrap_add(background_width[2 + stretch_order(q)], stretch(q));
    background_width[2 + stretch_order(r)] = wrap_add(background_width[2 + stretch_order(r)], stretch(r));
    background_width[6] = wrap_add(shrink(q), shrink(r));

    fit_last_line = false;
    active_node_words = active_node_size_normal;
    if (int_par(last_line_fit_code) > 0) {
        q = par_fill;
        // The last-line fit needs \parfillskip to be the only source of infinite stretch in the
        // margins; infinite stretch in \leftskip or \rightskip would hide the ratio of ordinary
        // lines.
        if (stretch(q) > 0 && stretch_order(q) > normal && background_width[3] == 0 && background_width[4] == 0 &&
            background_width[5] == 0) {
            fit_last_line = true;
            active_node_words = active_node_size_extended;
            par_fill_stretch[0] = par_fill_stretch[1] = par_fill_stretch[2] = 0;
            // The infinite orders 1 to 3 go to entries 0 to 2, which try_break compares with
            // running_width[3] to [5].
            par_fill_stretch[stretch_order(q) - 1] = stretch(q);
        }
    }

    least_demerits = awful_bad;
    for (int k = very_loose_fit; k <= tight_fit; k++)
        best_class_demerits[k] = awful_bad;

    if (par_shape_ptr() == TEX_NULL) {
        if (dimen_par(hang_indent_code) == 0) {
            last_shaped_line = 0;
            plain_width = dimen_par(hsize_code);
            plain_indent = 0;
        } else {
            last_shaped_line = abs(int_par(hang_after_code));
            int32_t hi = dimen_par(hang_indent_code);
            if (int_par(hang_after_code) < 0) {
                shaped_width = dimen_par(hsize_code) - abs(hi);
                shaped_indent = hi >= 0 ? hi : 0;
                plain_width = dimen_par(hsize_code);
                plain_indent = 0;
            } else {
                shaped_width = dimen_par(hsize_code);
                shaped_indent = 0;
                plain_width = dimen_par(hsize_code) - abs(hi);
                plain_indent = hi >= 0 ? hi : 0;
            }
        }
    } else {
        // The last pair of a \parshape also serves all later lines. With 3 pairs, last_shaped_line
        // is 2 and the plain values come from offsets 5 and 6.
        last_shaped_line = info(par_shape_ptr()) - 1;
        plain_width = mem[par_shape_ptr() + 2 * (last_shaped_line + 1)].b32.s1;
        plain_indent = mem[par_shape_ptr() + 2 * last_shaped_line + 1].b32.s1;
    }
    // A nonzero \looseness needs paths with different line counts kept apart, so no group of line
    // numbers may be merged.
    uniform_line_from = (int_par(looseness_code) == 0) ? last_shaped_line : max_halfword;

    badness_limit = int_par(pretolerance_code);
    // A negative \pretolerance skips the pass without hyphenation.
    if (badness_limit >= 0) {
        hyphenating_pass = false;
        last_resort_pass = false;
    } else {
        badness_limit = int_par(tolerance_code);
        hyphenating_pass = true;
        last_resort_pass = (dimen_par(emergency_stretch_code) <= 0);
    }
    passive_list = TEX_NULL;
}

/* A pass over the list from its first node; first_line is the number of the
 * paragraph's first line. */
static void start_pass(int32_t first, int32_t first_line)
{
    // Keeps the limit below inf_bad + 1, the value try_break gives an overfull line.
    if (badness_limit > inf_bad)
        badness_limit = inf_bad;
    if (hyphenating_pass) {
        if (trie_not_ready)
            init_trie();
        cur_lang = par_language;
        l_hyf = par_left_hyphen_min;
        r_hyf = par_right_hyphen_min;
        set_hyph_index();
    }
    // Stands for the start of the paragraph: no passive node, no demerits, and a decent line
    // assumed before it.
    int32_t q = get_node(active_node_words);
    type(q) = unhyphenated;
    fitness(q) = decent_fit;
    link(q) = last_active;
    break_node(q) = TEX_NULL;
    line_number(q) = first_line;
    total_demerits(q) = 0;
    if (fit_last_line) {
        active_short(q) = 0;
        active_glue(q) = 0;
    }
    link(active) = q;
    for (int k = 1; k <= 6; k++)
        active_width[k] = background_width[k];
    // Only the pointer is cleared. Nodes of an earlier pass must have been freed before this call.
    passive_list = TEX_NULL;
    font_in_short_display = 0;
    break_cursor = first;
    breaks_allowed = true;
    global_prev_p = first;
    first_p = first;
}

/* The pass after one whose active breaks all died. */
static void next_pass(void)
{
    if (!hyphenating_pass) {
        badness_limit = int_par(tolerance_code);
        hyphenating_pass = true;
        last_resort_pass = (dimen_par(emergency_stretch_code) <= 0);
    } else {
        // The emergency stretch goes into the background, so every line of the next pass appears
        // to have that much more stretch. It is added once, as no caller asks for another pass
        // after the last resort.
        background_width[2] = wrap_add(background_width[2], dimen_par(emergency_stretch_code));
        last_resort_pass = true;
    }
}

/* ---------------------------------------------------------------- breaking ahead
 *
 * A snapshot taken inside a long paragraph is resumed by every keystroke
 * after it, and each would break the whole paragraph again at its end. The
 * breaker's choices up to a node depend only on the list before it and on
 * the parameters, so the snapshot breaks the paragraph so far before it is
 * taken, and the paragraph's end goes on from there when the parameters it
 * read are the same then. The scan stops at a glue whose text after it is
 * still open, so nothing it read can change while the paragraph goes on: a
 * list loses nodes only at its tail, and the stop is taken off first.
 *
 * A hyphenating pass changes the list it scans. What it scanned ahead is
 * kept as it was, so that a paragraph whose end does not resume (a changed
 * parameter, an \unskip of the stop) is broken from the list it would have
 * had. */

namespace {

// Holds pointers to the active and passive nodes, not copies of them, so a saved state and the
// running one must not both free the same nodes.
struct breaker_state {
    int32_t active_width[7], background_width[7];
    int32_t break_cursor, global_prev_p, first_p, active_list, passive_list;
    bool breaks_allowed, hyphenating_pass, last_resort_pass, fit_last_line, shrink_error_pending;
    int32_t best_class_demerits[4], best_class_break[4], best_class_line[4], best_class_shortfall[4],
        best_class_glue[4];
    int32_t least_demerits, badness_limit, last_shaped_line, shaped_width, shaped_indent, plain_width, plain_indent,
        uniform_line_from, par_fill_stretch[3], par_language, par_left_hyphen_min, par_right_hyphen_min,
        disc_pre_width, active_node_words, font_in_short_display, cur_lang, l_hyf, r_hyf, hyph_index;
};

/* What the breaker and the hyphenator read besides the list. */
struct break_settings {
    // Whole parameter tables are kept, so a change to any entry counts as different, whether or
    // not the breaker reads it.
    int32_t ints[int_pars];
    int32_t dimens[dimen_pars];
    int32_t glues[glue_pars];
    int32_t par_shape, hmode_pg, outer_pg, fonts;
    // Change counts and a digest stand in for tables too large to copy.
    uint64_t lc_codes, exceptions, hyphen_chars;
};

struct paragraph_ahead {
    bool held;
    int32_t head;          /* the list's head node; the list's first node is never scanned away */
    int32_t stop;          /* where the scan stopped: not yet scanned */
    int32_t kept, kept_tail; /* the list before stop as it was, once a hyphenating pass scanned it */
    int32_t kept_to;         /* the node the kept copy reaches up to */
    int32_t refused;         /* the head of a list dropped before its end: not scanned ahead again */
    break_settings settings;
    breaker_state breaker;
};

// The value of an empty scan: nothing held and no list refused.
const paragraph_ahead no_ahead = {false, TEX_NULL, TEX_NULL, TEX_NULL, TEX_NULL, TEX_NULL, TEX_NULL, {}, {}};
paragraph_ahead ahead = no_ahead;

// Saving and loading both expand this list, so a variable is carried over only if it is named here
// or among the arrays and has a field of the same name in breaker_state.
#define BREAKER_SCALARS(X)                                                                                           \
    X(break_cursor) X(global_prev_p) X(first_p) X(passive_list) X(breaks_allowed) X(hyphenating_pass)              \
    X(last_resort_pass) X(fit_last_line) X(shrink_error_pending) X(least_demerits) X(badness_limit)                \
    X(last_shaped_line) X(shaped_width) X(shaped_indent) X(plain_width) X(plain_indent) X(uniform_line_from)       \
    X(par_language) X(par_left_hyphen_min) X(par_right_hyphen_min) X(disc_pre_width) X(active_node_words)          \
    X(font_in_short_display) X(cur_lang) X(l_hyf) X(r_hyf) X(hyph_index)
#define BREAKER_ARRAYS(X)                                                                                            \
    X(active_width) X(background_width) X(best_class_demerits) X(best_class_break) X(best_class_line)             \
    X(best_class_shortfall) X(best_class_glue) X(par_fill_stretch)

void save_breaker(breaker_state &b)
{
// The leading :: picks the global variable, as opposed to the field of the same name in b.
#define SAVE_SCALAR(v) b.v = ::v;
#define SAVE_ARRAY(v) memcpy(b.v, ::v, sizeof b.v);
    BREAKER_SCALARS(SAVE_SCALAR)
    BREAKER_ARRAYS(SAVE_ARRAY)
    b.active_list = link(active);
}

// Overwrites the globals without freeing anything; breaks reachable only through them must have
// been saved or freed first.
void load_breaker(const breaker_state &b)
{
#define LOAD_SCALAR(v) ::v = b.v;
#define LOAD_ARRAY(v) memcpy(::v, b.v, sizeof b.v);
    BREAKER_SCALARS(LOAD_SCALAR)
    BREAKER_ARRAYS(LOAD_ARRAY)
    link(active) = b.active_list;
}

// The order of fonts affects the result, and only fonts up to the given number are included, so
// loading another font does not by itself count as a change.
uint64_t hyphen_chars_digest(int32_t fonts)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (int32_t f = 0; f <= fonts; f++)
        h = (h ^ (uint32_t) hyphen_char[f]) * 0x100000001b3ull;
    return h;
}

void read_settings(break_settings &s, int32_t fonts)
{
    memset(&s, 0, sizeof s); /* compared whole, padding too */
    for (int k = 0; k < int_pars; k++)
        s.ints[k] = eqtb[int_base + k].b32.s1;
    for (int k = 0; k < dimen_pars; k++)
        s.dimens[k] = eqtb[dimen_base + k].b32.s1;
    // Glue parameters are compared by their specification pointers, not by value.
    for (int k = 0; k < glue_pars; k++)
        s.glues[k] = equiv(glue_base + k);
    s.par_shape = par_shape_ptr();
    s.hmode_pg = cur_list.pg;
    // The enclosing list's prev_graf determines the number of the paragraph's first line, so this
    // must run while the paragraph's own list level is still open.
    s.outer_pg = nest[nest_ptr - 1].pg;
    s.fonts = fonts;
    s.lc_codes = lc_code_changes;
    s.exceptions = hyph_exception_changes;
    s.hyphen_chars = hyphen_chars_digest(fonts);
}

bool same_settings(const break_settings &was)
{
    break_settings now;
    read_settings(now, was.fonts);
    return memcmp(&now, &was, sizeof now) == 0;
}

/* Whether the list can be broken ahead at all, with these parameters. */
bool breakable_ahead(void)
{
    // start_pass would build the hyphenation trie if it were not ready; here the scan ahead is
    // skipped instead.
    if (cur_list.mode != hmode || nest_ptr == 0 || semantic_pagination_enabled || trie_not_ready)
        return false;
    if (int_par(XeTeX_protrude_chars_code) > 1 || int_par(XeTeX_interword_space_shaping_code) > 0)
        return false;
    // begin_breaking would replace such a skip and report an error, which is left to the
    // paragraph's real end.
    return !has_infinite_shrink(glue_par(left_skip_code)) && !has_infinite_shrink(glue_par(right_skip_code));
}

/* The glue after from where a scan ahead may stop: the last one with more
 * glue after it (so the words around the tail, which text runs look back
 * at, are not scanned) whose node before it is a character or a native word
 * outside any discretionary's replacement text (so no scan from a node
 * before it looks past it). Null when there is none. */
int32_t stop_ahead(int32_t from)
{
    int32_t best = TEX_NULL, pending = TEX_NULL;
    int32_t pred = from;
    bool pred_visited = true;
    int32_t skip = is_disc_node(from) ? replace_count(from) : 0;
    for (int32_t p = link(from); p != TEX_NULL; p = link(p)) {
        bool visited = skip == 0;
        if (visited) {
            if (!is_char_node(p) && type(p) == glue_node) {
                // A candidate is accepted once another glue follows it. With three words' glues
                // g1, g2 and g3 that all qualify, g2 is returned and g3 is still pending.
                if (pending != TEX_NULL) {
                    best = pending;
                    pending = TEX_NULL;
                }
                if (pred_visited && (is_char_node(pred) || is_native_word_node(pred)))
                    pending = p;
            }
            // Counts off the nodes a discretionary replaces; glue among them is not considered.
            skip = is_disc_node(p) ? replace_count(p) : 0;
        } else {
            skip--;
        }
        pred = p;
        pred_visited = visited;
    }
    return best;
}

/* The node before stop in the list from p: the stop is in the list while a
 * scan ahead is held, since the list can lose it only at its tail. */
int32_t node_before(int32_t p, int32_t stop)
{
    while (p != TEX_NULL && link(p) != stop)
        p = link(p);
    if (p == TEX_NULL)
        confusion("ahead");
    return p;
}

/* Keep a copy of the list up to stop as it was before any hyphenating pass
 * scanned it. */
void keep_ahead(int32_t stop)
{
    // Only the stretch added since the last copy is taken. A further pass up to the same stop
    // finds kept_to equal to it and copies nothing.
    int32_t from = ahead.kept == TEX_NULL ? link(ahead.head) : ahead.kept_to;
    if (from == stop)
        return;
    int32_t q = node_before(from, stop);
    // The list is cut before the stop while it is copied, then joined again, so the copy covers
    // just that stretch.
    link(q) = TEX_NULL;
    int32_t c = copy_node_list(from);
    link(q) = stop;
    if (ahead.kept == TEX_NULL)
        ahead.kept = c;
    else
        link(ahead.kept_tail) = c;
    while (link(c) != TEX_NULL)
        c = link(c);
    ahead.kept_tail = c;
    ahead.kept_to = stop;
}

void free_kept(void)
{
    if (ahead.kept != TEX_NULL)
        flush_node_list(ahead.kept);
    ahead.kept = ahead.kept_tail = TEX_NULL;
}

/* The list loses what was scanned ahead: its breaks are freed and the list
 * before the stop is put back as it was. A list that goes on is not scanned
 * ahead again: what dropped it may well come again at every snapshot, and
 * each would scan the list from its start. */
void drop_ahead(void)
{
    if (!ahead.held)
        return;
    ahead.held = false;
    ahead.refused = ahead.head;
    breaker_state outer;
    save_breaker(outer);
    // The held breaks are loaded as the current ones so that free_break_nodes finds them with
    // their own node size; the caller's state is put back afterwards.
    load_breaker(ahead.breaker);
    free_break_nodes();
    load_breaker(outer);
    if (ahead.kept != TEX_NULL) {
        // Everything before the stop is freed and the kept copy takes its place. The stop itself
        // is the same node in both, so whatever follows it is untouched.
        int32_t q = node_before(link(ahead.head), ahead.stop);
        link(q) = TEX_NULL;
        flush_node_list(link(ahead.head));
        link(ahead.head) = ahead.kept;
        link(ahead.kept_tail) = ahead.stop;
        ahead.kept = ahead.kept_tail = TEX_NULL;
        list_walk_forget(); /* its remembered point may have been in what was scanned */
    }
}

} // namespace

// same_settings compares this count with the one at the scan's start, so it has to move whenever a
// lowercase code changes, or an outdated scan would be resumed.
uint64_t lc_code_changes;
uint64_t hyph_exception_changes;

// Forgets the scan without freeing its breaks or its kept copy, unlike drop_ahead.
void reset_paragraph_ahead(void) { ahead = no_ahead; }

// Extends the scan of the current paragraph, or starts one, and stores the result in ahead. The
// breaker's globals and the link of hold_head are put back as they were before it returns.
void break_paragraph_ahead(void)
{
    if (ahead.held && ahead.head != cur_list.head)
        return; /* an enclosing paragraph's, still open */
    if (ahead.held && !same_settings(ahead.settings))
        drop_ahead();
    if (!breakable_ahead() || (!ahead.held && ahead.refused == cur_list.head))
        return;
    // A held scan goes on from its old stop, which has not been scanned yet; a new one starts at
    // the first node.
    int32_t from = ahead.held ? ahead.stop : link(cur_list.head);
    if (from == TEX_NULL)
        return;
    int32_t stop = stop_ahead(from);
    if (stop == TEX_NULL)
        return;

    breaker_state outer;
    save_breaker(outer);
    int32_t outer_hold = link(hold_head);
    if (ahead.held) {
        load_breaker(ahead.breaker);
    } else {
        ahead.head = cur_list.head;
        ahead.kept = ahead.kept_tail = TEX_NULL;
        read_settings(ahead.settings, font_ptr);
        // The closing \parfillskip glue does not exist yet, so the parameter is used. line_break
        // resumes only if that parameter is still the same.
        begin_breaking(glue_par(par_fill_skip_code), cur_list.pg);
        start_pass(link(ahead.head), nest[nest_ptr - 1].pg + 1);
    }
    bool scanned = true;
    for (;;) {
        // The copy has to be taken before the scan, since this pass may hyphenate the words it
        // goes over.
        if (hyphenating_pass)
            keep_ahead(stop);
        scan_end e = scan_paragraph(stop);
        if (e == scan_reached_stop)
            break;
        // Neither a scan that gave up nor a failed last resort can be helped by another pass, so
        // the attempt is dropped below.
        if (e != scan_pass_failed || last_resort_pass) {
            scanned = false;
            break;
        }
        free_break_nodes();
        next_pass();
        start_pass(link(ahead.head), nest[nest_ptr - 1].pg + 1);
    }
    ahead.stop = stop;
    save_breaker(ahead.breaker);
    ahead.held = true;
    // The breaks now belong to ahead.breaker, and the running list is emptied so that they are not
    // reachable from both.
    link(active) = last_active;
    if (ahead.kept != TEX_NULL)
        list_walk_forget(); /* its remembered point may lie in what the pass hyphenated */
    // drop_ahead does nothing unless held is set, so a failed scan is first stored like a good one
    // and then undone.
    if (!scanned)
        drop_ahead();
    load_breaker(outer);
    link(hold_head) = outer_hold;
}

void paragraph_loses(int32_t p)
{
    // Must be called while p is still in the list, because drop_ahead looks for the node in front
    // of the stop.
    if (ahead.held && p == ahead.stop)
        drop_ahead();
}

void paragraph_closes(void)
{
    if (ahead.held && ahead.head == cur_list.head)
        drop_ahead();
    // Once the list is closed its head may be used by another paragraph, which must not inherit
    // the refusal.
    if (ahead.refused == cur_list.head)
        ahead.refused = TEX_NULL;
}

// Ends the paragraph's list, runs passes until one gives acceptable breaks, and has justify_lines
// build the lines from chosen_break; d tells that a display follows.
void line_break(bool d)
{
    pack_begin_line = mode_line();
    /* the paragraph goes on from its scan ahead, or gets its list back */
    bool resumed = false;
    if (ahead.held && ahead.head == cur_list.head) {
        if (same_settings(ahead.settings)) {
            resumed = true;
            ahead.held = false; /* taken: the list's close below must not drop it */
        } else {
            drop_ahead();
        }
    }
    // Taken only after a possible drop_ahead, which can replace the first nodes of the list.
    link(temp_head) = link(cur_list.head);
    int32_t tail = cur_list.tail;
    // A space at the end of the paragraph is turned into the infinite penalty in place; any other
    // tail gets a new one after it. Either way no break can fall just before \parfillskip.
    if (is_char_node(tail) || type(tail) != glue_node) {
        link(tail) = new_penalty(inf_penalty);
        tail = link(tail);
    } else {
        type(tail) = penalty_node;
        delete_glue_ref(glue_ptr(tail));
        flush_node_list(leader_ptr(tail));
        penalty(tail) = inf_penalty;
    }
    link(tail) = new_param_glue(par_fill_skip_code);
    par_fill_glue_node = link(tail);
    cur_list.tail = par_fill_glue_node;
    // prev_graf() refers to the current list, so the packed language data must be read before
    // pop_nest and the line count after it.
    int32_t hmode_pg = prev_graf();
    pop_nest();

    /* the same prev_graf the scan ahead read: the settings hold it */
    int32_t first_line = prev_graf() + 1;
    if (resumed) {
        // The paragraph goes on with the list as scanned, hyphens included, so the untouched copy
        // is no longer needed.
        free_kept();
        load_breaker(ahead.breaker);
    } else {
        begin_breaking(glue_ptr(par_fill_glue_node), hmode_pg);
    }
    int32_t r;
    for (;;) {
        if (!resumed)
            start_pass(link(temp_head), first_line);
        // Only the first turn continues the scan ahead; any further pass starts again from the
        // first node.
        resumed = false;
        if (scan_paragraph(TEX_NULL) == scan_reached_end) {
            // The forced break at the end deactivates the nodes before it, so the active nodes
            // left all end the paragraph and can be compared directly.
            try_break(eject_penalty, hyphenated);
            if (link(active) != last_active) {
                r = link(active);
                int32_t fewest = awful_bad;
                do {
                    if (type(r) != delta_node && total_demerits(r) < fewest) {
                        fewest = total_demerits(r);
                        chosen_break = r;
                    }
                    r = link(r);
                } while (r != last_active);
                chosen_end_line = line_number(chosen_break);
                if (int_par(looseness_code) == 0)
                    break;
                r = link(active);
                achieved_looseness = 0;
                do {
                    if (type(r) != delta_node) {
                        int32_t line_diff = line_number(r) - chosen_end_line;
                        // Moves toward the requested looseness without overshooting. With
                        // \looseness 2 and only one extra line possible, the difference reached is
                        // 1, which is accepted only in the last pass; earlier ones go on to the
                        // next.
                        if ((line_diff < achieved_looseness && int_par(looseness_code) <= line_diff) ||
                            (line_diff > achieved_looseness && int_par(looseness_code) >= line_diff)) {
                            chosen_break = r;
                            achieved_looseness = line_diff;
                            fewest = total_demerits(r);
                        } else if (line_diff == achieved_looseness && total_demerits(r) < fewest) {
                            chosen_break = r;
                            fewest = total_demerits(r);
                        }
                    }
                    r = link(r);
                } while (r != last_active);
                chosen_end_line = line_number(chosen_break);
                if (achieved_looseness == int_par(looseness_code) || last_resort_pass)
                    break;
            }
        }
        free_break_nodes();
        /* the last resort always keeps one active node, so it cannot fail */
        if (last_resort_pass)
            confusion("paragraph");
        next_pass();
    }

    if (fit_last_line) {
        if (active_short(chosen_break) == 0) {
            fit_last_line = false;
        } else {
            int32_t q = new_spec(glue_ptr(par_fill_glue_node));
            delete_glue_ref(glue_ptr(par_fill_glue_node));
            // The fill becomes a fixed width that leaves just active_glue for the line's own glue:
            // a shortfall of 40 with 3 to stretch gives a fill of 37. The specification is copied
            // first, as the parameter may share it.
            width(q) = wrap_add(width(q), wrap_sub(active_short(chosen_break), active_glue(chosen_break)));
            stretch(q) = 0;
            glue_ptr(par_fill_glue_node) = q;
        }
    }
    // The lines are built before the breaks are freed, because justify_lines follows the passive
    // nodes from chosen_break.
    justify_lines(d);
    free_break_nodes();
    pack_begin_line = 0;
}
