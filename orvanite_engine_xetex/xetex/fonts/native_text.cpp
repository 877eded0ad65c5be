/* Runs of text in a native font: the character loop hands them here; the
 * characters are collected as UTF-16 until a non-character token, passed
 * through the font's mapping, and turned into native word nodes, cut in a
 * paragraph at hyphens and at the line-break locale's opportunities, merged
 * with a preceding word of the same font so that a word is shaped as one
 * piece, and followed by a space-adjustment kern when the shaped space
 * differs from the font's interword space. */
#include "xetex.h"

#include <stdlib.h>
#include <string.h>

#include <unicode/ubrk.h>

#include "native_internal.h"

// Where the run's own text ended while a merged copy stood behind it in native_text; native_len is
// set back from here afterwards.
static int32_t save_native_len = 0;

// State of the run being built: main_h counts units from text_start through the next hyphen, 0
// when none is known yet; main_k counts the units still to place; main_pp is the list's tail
// before the next piece and main_ppp the node before that.
static int32_t main_f, main_h, main_k, main_pp, main_ppp;
static int32_t text_start;

// Grows in steps of 128 until the text ends strictly below the size: with 100 units held and a
// size of 128, asking for 28 more already gives 256. The buffer may move, so pointers into
// native_text must be taken after this call.
static void ensure_native_room(int32_t needed)
{
    while (native_len + needed >= native_text_size) {
        native_text_size += 128;
        native_text = (uint16_t *) xrealloc(native_text, (size_t) native_text_size * sizeof(uint16_t));
    }
}

static inline void tail_append(int32_t p)
{
    link(cur_list.tail) = p;
    cur_list.tail = p;
}

// A break may follow such a character. En and em dashes count only while the dash-break parameter
// is positive.
static bool is_hyph_char(int32_t f, int32_t c)
{
    return c == hyphen_char[f] || (int_par(XeTeX_dash_break_code) > 0 && (c == 0x2013 || c == 0x2014));
}

/* ---------------------------------------------------------------- locale line breaking */

static UBreakIterator *linebreak_iterator = nullptr;
// The locale string number the open iterator was asked for, even if the fallback was opened in its
// place.
static int32_t linebreak_locale = 0;
static bool graphite_breaking = false;

// Prepares the breaks of one text for linebreak_next. ICU's iterator keeps a pointer to the text
// instead of a copy, so the buffer must neither move nor change until the last break is fetched.
static void linebreak_start(int32_t f, int32_t locale, uint16_t *text, int32_t len)
{
    char *name = gettexstring(locale);
    graphite_breaking = false;
    // The locale name "G" asks for the font's own Graphite breaks; if the engine can't start them,
    // the name goes on to ICU like any other.
    if (font_area[f] == otgr_font_flag && strcmp(name, "G") == 0 &&
        initGraphiteBreaking(native_engine(f), text, (unsigned) len)) {
        graphite_breaking = true;
        free(name);
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    // Opening an iterator is costly, so one stays open from run to run and is replaced only when
    // the locale changes.
    if (linebreak_iterator != nullptr && linebreak_locale != locale) {
        ubrk_close(linebreak_iterator);
        linebreak_iterator = nullptr;
    }
    if (linebreak_iterator == nullptr) {
        linebreak_iterator = ubrk_open(UBRK_LINE, name, nullptr, 0, &status);
        if (U_FAILURE(status)) {
            begin_diagnostic();
            print_nl_cstr("Error ");
            print_int(status);
            print_cstr(" creating linebreak iterator for locale `");
            print_cstr(name);
            print_cstr("'; trying default locale `en_us'.");
            end_diagnostic(true);
            if (linebreak_iterator != nullptr)
                ubrk_close(linebreak_iterator);
            // ICU calls return at once when handed a failed status, so it must be cleared before
            // the second try.
            status = U_ZERO_ERROR;
            linebreak_iterator = ubrk_open(UBRK_LINE, "en_us", nullptr, 0, &status);
        }
        // Recorded after a fallback too, so later runs in the same unknown locale reuse the
        // iterator and don't repeat the diagnostic.
        linebreak_locale = locale;
        if (linebreak_iterator == nullptr)
            _ov_abort("failed to create linebreak iterator, status=%d", (int) status);
    }
    free(name);
    status = U_ZERO_ERROR;
    ubrk_setText(linebreak_iterator, (const UChar *) text, len, &status);
}

// Gives the next break as an offset from the start of the text, negative once there are no more.
static int32_t linebreak_next(int32_t f)
{
    if (graphite_breaking)
        return findNextGraphiteBreak(native_engine(f));
    return ubrk_next(linebreak_iterator);
}

// The text must be in the node before it is measured, since measuring shapes what the node holds.
static void append_native_word(int32_t start, int32_t len)
{
    int32_t p = new_native_word_node(main_f, len);
    tail_append(p);
    memcpy(native_node_text(p), native_text + start, (size_t) len * sizeof(uint16_t));
    measure_native_node(p, int_par(XeTeX_use_glyph_metrics_code) > 0);
}

// Appends n units from offset s of native_text as one word, or as several with a penalty, glue or
// both between them. Breaks at 4, 7 and 10 in a text of 10 give words of 4, 3 and 3 units with two
// separators.
void do_locale_linebreaks(int32_t s, int32_t n)
{
    if (int_par(XeTeX_linebreak_locale_code) == 0 || n == 1) {
        append_native_word(s, n);
        return;
    }
    bool use_skip = glue_par(XeTeX_linebreak_skip_code) != zero_glue;
    // With no skip set, a penalty goes in even when it is 0, as otherwise nothing between the
    // words would allow a break. With a skip and a penalty of 0, the glue alone does.
    bool use_penalty = int_par(XeTeX_linebreak_penalty_code) != 0 || !use_skip;
    linebreak_start(main_f, int_par(XeTeX_linebreak_locale_code), native_text + s, n);
    int32_t previous = 0;
    for (;;) {
        int32_t offset = linebreak_next(main_f);
        if (offset < 0)
            break;
        if (offset > 0) {
            // Separators go before every piece but the first, so none trails the text. The penalty
            // precedes the glue because TeX doesn't break at glue that follows a penalty, which
            // leaves the penalty to set the cost.
            if (previous != 0) {
                if (use_penalty)
                    tail_append(new_penalty(int_par(XeTeX_linebreak_penalty_code)));
                if (use_skip)
                    tail_append(new_param_glue(XeTeX_linebreak_skip_code));
            }
            append_native_word(s + previous, offset - previous);
            previous = offset;
        }
    }
}

/* ---------------------------------------------------------------- the run */

static void append_char_to_run(int32_t c)
{
    // Characters above 0xFFFF take two units: 0x1F600 less 0x10000 is 0xF600, which splits into
    // 0x3D and 0x200 and gives 0xD83D 0xDE00.
    if (c > 0xFFFF) {
        ensure_native_room(2);
        native_text[native_len++] = (uint16_t) ((c - 0x10000) / 1024 + 0xD800);
        native_text[native_len++] = (uint16_t) ((c - 0x10000) % 1024 + 0xDC00);
    } else {
        ensure_native_room(1);
        native_text[native_len++] = (uint16_t) c;
    }
}

// Equal pp and ppp mean that no predecessor was found, and without one the old word can't be
// unlinked. A word right behind a discretionary stays separate, which keeps the pieces cut at
// hyphens apart.
static bool mergeable(int32_t pp, int32_t ppp)
{
    return pp != cur_list.head && is_native_word_node(pp) && native_font(pp) == main_f && ppp != pp &&
           !is_char_node(ppp) && type(ppp) != disc_node;
}

/* main_ppp for main_pp = the tail: the node before it when the walk stands
 * there, else the tail itself, which rules out a merge. Only a native word of
 * the run's font can merge, so for any other tail the walk is not made. */
static void find_ppp(void)
{
    main_ppp = main_pp;
    if (main_pp == cur_list.head || !is_native_word_node(main_pp) || native_font(main_pp) != main_f)
        return;
    list_walk_point word;
    list_walk_point w = list_walk_to_tail_pred(&word);
    if (w.visited)
        main_ppp = w.node;
}

// Sets main_h for the text left at text_start: through its first hyphen, or all of it when there
// is none. With "b-c" left, main_h becomes 2.
static void next_segment_end(void)
{
    if (main_k == 0) {
        main_h = 0;
        return;
    }
    main_h = main_k;
    for (int32_t i = 0; i < main_k; i++) {
        if (is_hyph_char(main_f, native_text[text_start + i])) {
            main_h = i + 1;
            break;
        }
    }
}

static bool invisible_to_spacing(int32_t p)
{
    // Character nodes have no type field, so they must be ruled out before the switch.
    if (is_char_node(p))
        return false;
    switch (type(p)) {
    case penalty_node:
    case ins_node:
    case mark_node:
    case adjust_node: return true;
    case whatsit_node: return subtype(p) <= 4;
    default: return false;
    }
}

/* Returns whether a kern went in after the glue that follows `last`, the
 * last native word before the tail. */
static bool interword_space_shaping(int32_t last)
{
    if (last == TEX_NULL || native_font(last) != main_f)
        return false;
    int32_t p = link(last);
    while (p != cur_list.tail && invisible_to_spacing(p))
        p = link(p);
    if (p == cur_list.tail || is_char_node(p) || type(p) != glue_node)
        return false;
    int32_t glue = p;
    p = link(p);
    while (p != cur_list.tail && invisible_to_spacing(p))
        p = link(p);
    int32_t tail = cur_list.tail;
    if (p != tail || !is_native_word_node(tail))
        return false;
    if (font_glue[main_f] == TEX_NULL)
        return false;
    // The shaped space is what a throwaway word of both texts joined by a space measures beyond
    // the two words alone. Widths of 30, 20 and 54 make it 4; against a font space of 5, the kern
    // is -1.
    int32_t len = native_length(last) + 1 + native_length(tail);
    int32_t t = new_native_word_node(main_f, len);
    memcpy(native_node_text(t), native_node_text(last), native_length(last) * sizeof(uint16_t));
    native_node_text(t)[native_length(last)] = ' ';
    memcpy(native_node_text(t) + native_length(last) + 1, native_node_text(tail),
           native_length(tail) * sizeof(uint16_t));
    measure_native_node(t, int_par(XeTeX_use_glyph_metrics_code) > 0);
    scaled shaped = width(t) - width(last) - width(tail);
    // Freeing the node returns only its own memory, so the glyph block it holds is released first.
    free_glyph_info(native_glyph_info_ptr(t));
    free_node(t, native_size(t));
    scaled space = width(font_glue[main_f]);
    if (shaped != space) {
        int32_t k = new_kern(shaped - space);
        subtype(k) = space_adjustment;
        // The tail word always lies behind the glue, so this insertion leaves cur_list.tail valid.
        link(k) = link(glue);
        link(glue) = k;
        return true;
    }
    return false;
}

// Collects characters starting with cur_chr, then maps, cuts and appends them. Returns false when
// an inter-character insertion ended the run, true when another token did.
bool native_text_run(void)
{
    main_h = 0;
    main_f = cur_font();
    native_len = 0;
    bool is_hyph = false;
    bool inserted = false;
    for (;;) {
        adjust_space_factor();
        // Asked before the character is stored, so a character that triggers an insertion is not
        // part of this run.
        if (inter_char_insertion()) {
            inserted = true;
            break;
        }
        append_char_to_run(cur_chr);
        // After the loop this tells whether the last character, as typed, was a hyphen; the final
        // segment then gets a discretionary too.
        is_hyph = is_hyph_char(main_f, cur_chr);
        if (is_hyph && main_h == 0)
            main_h = native_len;

        // Plain characters are recognised straight from get_next; only other tokens go through
        // expansion, which may still yield a character.
        get_next();
        if (cur_cmd == letter || cur_cmd == other_char || cur_cmd == char_given)
            continue;
        x_token();
        if (cur_cmd == letter || cur_cmd == other_char || cur_cmd == char_given)
            continue;
        if (cur_cmd == char_num) {
            scan_usv_num();
            cur_chr = cur_val;
            continue;
        }
        inserted = inter_char_boundary_check();
        break;
    }

    if (font_mapping[main_f] != nullptr && native_len > 0) {
        main_k = apply_mapping(main_f, native_text, native_len);
        // Emptied first so that the room is counted from the start of the buffer. Mapping can
        // change lengths, so the hyphen position is searched for again.
        native_len = 0;
        ensure_native_room(main_k);
        main_h = 0;
        for (int32_t i = 0; i < main_k; i++) {
            native_text[i] = mapped_text[i];
            if (main_h == 0 && is_hyph_char(main_f, mapped_text[i]))
                main_h = i + 1;
        }
        native_len = main_k;
    }
    // Checked after mapping, because the mapped characters are the ones the font has to supply.
    if (int_par(tracing_lost_chars_code) > 0) {
        for (int32_t i = 0; i < native_len; i++) {
            int32_t c = native_text[i];
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < native_len) {
                c = 0x10000 + (c - 0xD800) * 0x400 + (native_text[i + 1] - 0xDC00);
                i++;
            }
            if (map_char_to_glyph(main_f, c) == 0)
                char_warning(main_f, c);
        }
    }

    main_k = native_len;
    main_pp = cur_list.tail;
    find_ppp();
    // Only a paragraph's own list can be broken into lines; in other modes the run becomes a
    // single word without discretionaries or locale breaks.
    if (cur_list.mode == hmode) {
        text_start = 0;
        while (main_k > 0) {
            if (main_h == 0)
                main_h = main_k;
            // The old word and the segment are joined behind the run's text, which later segments
            // still need. With 2 old units and "ab-cd", the old ones go to 5 and 6, "ab-" to 7
            // through 9, and 5 units from offset 5 are broken and appended.
            if (mergeable(main_pp, main_ppp)) {
                int32_t old_len = native_length(main_pp);
                main_k = main_h + old_len;
                ensure_native_room(main_k);
                save_native_len = native_len;
                memcpy(native_text + native_len, native_node_text(main_pp), (size_t) old_len * sizeof(uint16_t));
                memcpy(native_text + native_len + old_len, native_text + text_start,
                       (size_t) main_h * sizeof(uint16_t));
                do_locale_linebreaks(save_native_len, main_k);
                native_len = save_native_len;
                main_k = native_len - main_h - text_start;
                // Correct only because a merge happens in the first round, while text_start is 0:
                // each later round starts behind a discretionary.
                text_start = main_h;
                next_segment_end();
                // The old word is taken out only now, as the new nodes were appended behind it.
                // Its link is cut so that flushing frees it alone and not its successors.
                link(main_ppp) = link(main_pp);
                link(main_pp) = TEX_NULL;
                flush_node_list(main_pp);
                main_pp = cur_list.tail;
                // Locale breaks may have added several nodes, so the tail's predecessor has to be
                // found by walking.
                while (link(main_ppp) != main_pp)
                    main_ppp = link(main_ppp);
            } else {
                do_locale_linebreaks(text_start, main_h);
                text_start += main_h;
                main_k -= main_h;
                next_segment_end();
            }
            // A discretionary follows each segment that has text after it, and the last one if the
            // run ended in a hyphen.
            if (main_k > 0 || is_hyph) {
                tail_append(new_disc());
                main_pp = cur_list.tail;
            }
        }
    } else if (main_k > 0) {
        if (mergeable(main_pp, main_ppp)) {
            int32_t old_len = native_length(main_pp);
            int32_t p = new_native_word_node(main_f, main_k + old_len);
            // The new word is linked behind the old one first, so that the unlinking below joins
            // main_ppp directly to it.
            link(main_pp) = p;
            cur_list.tail = p;
            memcpy(native_node_text(p), native_node_text(main_pp), (size_t) old_len * sizeof(uint16_t));
            memcpy(native_node_text(p) + old_len, native_text, (size_t) main_k * sizeof(uint16_t));
            measure_native_node(p, int_par(XeTeX_use_glyph_metrics_code) > 0);
            link(main_ppp) = link(main_pp);
            link(main_pp) = TEX_NULL;
            flush_node_list(main_pp);
        } else {
            append_native_word(0, main_k);
        }
    }
    /* Move the remembered point up to the new tail; after a kern went in
     * behind the last word's glue, to that word, which precedes the kern. */
    if (is_native_word_node(cur_list.tail) || is_disc_node(cur_list.tail)) {
        list_walk_point word;
        list_walk_point w = list_walk_to_tail_pred(&word);
        if (int_par(XeTeX_interword_space_shaping_code) > 0 && is_native_word_node(cur_list.tail) &&
            interword_space_shaping(word.node))
            w = word;
        list_walk_remember(w, word);
    }
    return !inserted;
}
